#pragma once
// Payloads that carry data rather than connection set-up: tag events pushed by the hub's tag
// service ("tagEvent") and relayed datagrams ("relayData"; the client itself sends relayed
// datagrams as binary WebSocket frames, which carry the bytes with no envelope).

#include "core/crypto.hpp"
#include "signal/message.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nilvo::signal {

// One offered file: name and size, both required.
struct TagFile {
  std::string n;
  std::uint64_t s = 0;
  bool operator==(const TagFile&) const = default;
};

// Payload of "tagEvent" (11 members, positional order as declared). Every member but `kind`
// is written only when non-empty / non-zero / true.
struct TagEvent {
  std::string kind;  // "message", "messageDeleted", "offer", "offerCanceled", "offerDeclined",
                     // "offerAccepted", "offerAnswered" (to the recipient's own sessions: `body`
                     // "accepted" or "declined"), "contactRequest", "contactAccepted"
  std::string id{};
  std::string from{};
  std::vector<TagFile> files{};
  std::uint64_t total_bytes = 0;  // totalBytes
  std::string key{};
  std::string room{};
  std::int64_t expires_at = 0;    // expiresAt (Unix seconds)
  std::string body{};
  std::int64_t ts = 0;            // Unix seconds
  bool replay = false;

  bool operator==(const TagEvent&) const = default;
};

// Payload of "relayData" (1 member): the bytes as standard padded base64.
struct RelayData {
  core::Bytes data;
  bool operator==(const RelayData&) const = default;
};

// Hub side: the complete "tagEvent" message (empty code, no role); nullopt when it cannot be
// written.
std::optional<std::string> encode_tag_event(const TagEvent& event);
nlohmann::json encode_tag_files(const std::vector<TagFile>& files);
nlohmann::json tag_event_payload(const TagEvent& event);

// nullopt when the payload is absent or unreadable.
std::optional<TagEvent> decode_tag_event(const std::optional<nlohmann::json>& payload);
std::expected<TagEvent, std::string> read_tag_event(const nlohmann::json& payload);
std::expected<std::vector<TagFile>, std::string> decode_tag_files(const nlohmann::json& value);

// The `data` member: a JSON string of strict standard base64.
std::expected<core::Bytes, std::string> decode_relay_data(const nlohmann::json& value);
// A RelayData payload: an object with `data` or an array of exactly one element.
std::expected<RelayData, std::string> read_relay_data(const nlohmann::json& payload);
nlohmann::json relay_data_payload(const RelayData& relay);

}  // namespace nilvo::signal
