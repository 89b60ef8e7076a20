#pragma once
// The records the tag client reads from the hub's tag API. Replies are read strictly: members
// matched by exact name, other members ignored, a member given twice or of the wrong JSON type
// refused, required members required. Optional texts may be absent or null; defaulted members
// take false, 0, the empty text or the empty list when absent (null is a type fault).

#include "core/strict_json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::tag {

// The reply of GET /tag/profile-key: the account key as hexadecimal text and its generation.
struct ProfileKeyReply {
  std::string key;
  std::uint32_t gen = 0;
};

// The caller's own tag state (GET /me, POST /claim).
struct TagProfile {
  std::optional<std::string> tag;
  bool claimed = false;
  bool has_key = false;
  bool enabled = false;
};

struct Availability {
  bool available = false;
  std::vector<std::string> suggestions;
};

struct ResolveReply {
  std::string tag;
  std::optional<std::string> pubkey;
};

struct ContactEntry {
  std::string tag;
  std::string state;  // "trusted", "pendingOut", "pendingIn" (the hub's snake-case forms are read as these)
  std::optional<std::string> pubkey;
  bool online = false;
  std::int64_t since = 0;
};

struct OfferFile {
  std::string n;
  std::uint64_t s = 0;
};

struct IncomingOffer {
  std::string id;
  std::string from;
  bool is_contact = false;
  std::optional<std::string> from_key;
  std::vector<OfferFile> files;
  std::uint64_t total_bytes = 0;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
};

struct OutgoingOffer {
  std::string id;
  std::string to;
  std::optional<std::string> room;
  std::uint64_t total_bytes = 0;
  std::int64_t expires_at = 0;
  std::string state;
};

struct OfferList {
  std::vector<IncomingOffer> incoming;
  std::vector<OutgoingOffer> outgoing;
  // Incoming offers left out of `incoming` because their file list breaks the name rules
  // (core/catalog_names.hpp): their ids, so a front end can say so and decline them.
  std::vector<std::string> refused;
};

struct Created {
  std::string offer_id;
  std::int64_t expires_at = 0;
};

struct AcceptResult {
  std::string room;
  bool sender_online = false;
};

struct SentMessage {
  std::string id;
  std::int64_t ts = 0;
};

struct ChatMessage {
  std::string id;
  std::string body;
  std::int64_t seq = 0;
  std::int64_t ts = 0;
  bool outgoing = false;  // "dir" exactly "out"
};

using JsonRead = core::JsonError;

std::expected<ProfileKeyReply, JsonRead> read_profile_key_reply(std::string_view body);
std::expected<TagProfile, JsonRead> read_tag_profile(std::string_view body);
std::expected<Availability, JsonRead> read_availability(std::string_view body);
// {"suggestions": [...]} -> the list.
std::expected<std::vector<std::string>, JsonRead> read_suggestions(std::string_view body);
// {"enabled": flag} -> the flag.
std::expected<bool, JsonRead> read_enabled(std::string_view body);
std::expected<ResolveReply, JsonRead> read_resolve(std::string_view body);
// A JSON array of contact entries. Entries whose state is none of the three known ones are
// dropped.
std::expected<std::vector<ContactEntry>, JsonRead> read_contacts(std::string_view body);
// The incoming offers whose names break the rules go to `refused`, never to `incoming`.
std::expected<OfferList, JsonRead> read_offer_list(std::string_view body);
std::expected<Created, JsonRead> read_created(std::string_view body);
std::expected<AcceptResult, JsonRead> read_accept_result(std::string_view body);
std::expected<SentMessage, JsonRead> read_sent_message(std::string_view body);
// One chat message: `id` and `body` required, `seq`, `ts` and `dir` defaulted; `outgoing` when
// `dir` is exactly "out".
std::expected<ChatMessage, JsonRead> chat_message_json(const core::JsonNode& value);
// {"messages": [...]} in the hub's order, each read by chat_message_json.
std::expected<std::vector<ChatMessage>, JsonRead> read_chat_messages(std::string_view body);

}  // namespace nilvo::tag
