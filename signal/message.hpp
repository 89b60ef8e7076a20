#pragma once
// The signalling envelope, its sixteen message types and the small payload records.
//
// One `Envelope` travels as one WebSocket text frame between a client and the hub. The
// writer is byte-exact: no white space, envelope members in the order type, code, role,
// payload, payload members sorted by name (payloads are built as `nlohmann::json`, whose
// objects keep their keys in byte order). The reader is strict about the envelope (exact
// type names, duplicate envelope members refused, nothing but white space after it, at most
// 127 nesting levels) and lenient about payload members as the protocol requires: other
// names skipped, a member given twice counts with its last value, the positional array form
// accepted. Shared by the client (signal/client.hpp) and the hub (signal-server/).
//
// The larger payloads live beside this file: `Offer` (signal/offer.hpp), `Limits` and
// `SignalError` (signal/notices.hpp), `TagEvent`, `TagFile`, `RelayData` (signal/tag_event.hpp).

#include "core/text.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nilvo::signal {

// The sixteen message types, in protocol order; the wire carries only the names.
enum class MsgType : std::uint8_t {
  Join,         // "join"
  PeerJoined,   // "peerJoined"
  Offer,        // "offer"
  Answer,       // "answer"
  Candidate,    // "candidate"
  Fingerprint,  // "fingerprint"
  Bye,          // "bye"
  Error,        // "error"
  RelayData,    // "relayData"
  Assign,       // "assign"
  Turn,         // "turn"
  Limits,       // "limits"
  Stats,        // "stats"
  SasCommit,    // "sasCommit"
  TagSub,       // "tagSub"
  TagEvent,     // "tagEvent"
};
inline constexpr std::size_t kMsgTypeCount = 16;

enum class Role : std::uint8_t { Sender, Receiver };

// "join", "peerJoined", ...
std::string_view msg_type_name(MsgType type);
// Exactly one of the sixteen names (case-sensitive), else nullopt.
std::optional<MsgType> decode_msg_type(std::string_view name);
// "sender" / "receiver".
std::string_view role_name(Role role);
// Exactly "sender" or "receiver", else nullopt.
std::optional<Role> decode_role(std::string_view name);

struct Envelope {
  MsgType type = MsgType::Join;
  std::string code;                        // room code; empty for messages of no room
  std::optional<Role> role;                // absent on everything the hub writes
  std::optional<nlohmann::json> payload;   // absent on types that carry none

  bool operator==(const Envelope&) const = default;
};

// The envelope as compact JSON text. Fails only when the payload cannot be written (never
// with the records of this system); the error is the writer's text.
std::expected<std::string, std::string> encode_envelope(const Envelope& envelope);

// Reads the text of one WebSocket text frame: an object (or the positional array form) with
// `type` and `code` required, `role` and `payload` optional (null = absent), other members
// skipped, an envelope member given twice refused. The error is the strict reader's text
// (for example "duplicate field `type` at line 1 column 24").
std::expected<Envelope, std::string> decode_envelope(std::string_view text);

// JSON string literal escaped as the protocol writes it (quote, backslash, \b \t \n \f \r,
// other control characters as \u00xx, everything else unchanged): core::quote, JSON style.
using core::quote;

// Payload of "join" (7 members).
struct Join {
  std::string code;
  Role role = Role::Sender;
  bool allow_fanout = false;   // allowFanout
  std::string app_version;     // appVersion
  std::string platform;
  std::uint32_t sig_rev = 0;   // sigRev
  std::uint32_t wire_rev = 0;  // wireRev

  bool operator==(const Join&) const = default;
};

// Payload of "candidate" (1 member).
struct Candidate {
  std::string candidate;
  bool operator==(const Candidate&) const = default;
};

// Payload of "fingerprint" (1 member).
struct Fingerprint {
  std::string fingerprint;
  bool operator==(const Fingerprint&) const = default;
};

// Payload of "assign" (1 member).
struct Assign {
  std::string room;
  bool operator==(const Assign&) const = default;
};

// Payload of "turn" (3 members, all required).
struct TurnConfig {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const TurnConfig&) const = default;
};

// What a side takes in this session, told beside its SAS commitment so that two sides whose
// settings leave no route open to both can say so at once, and a side that walks a ladder of
// routes can go straight to one the other takes. Route keys: "ice" (QUIC over a direct ICE
// path), "turn" (QUIC over ICE through a TURN relay), "https", "https-relay" (through the hub's
// TCP relay), "relay" (QUIC over the hub's WebSocket relay); keys this build does not know are
// kept and match nothing. `forced`: "quic" or "https" when the side's transport is forced, else
// empty.
struct RouteOffer {
  std::vector<std::string> routes;
  std::string forced;
  bool operator==(const RouteOffer&) const = default;
};
// At most this many route keys of at most kMaxRouteKeyBytes bytes each are read; an offer past
// either is read as none (the sender is then taken as a build that tells nothing).
inline constexpr std::size_t kMaxRouteKeys = 16;
inline constexpr std::size_t kMaxRouteKeyBytes = 32;

// Payload of "sasCommit": 3 members, and the optional route offer ("routes", "forced").
// Absent, the peer is an older build: nothing is known of what it takes.
struct SasCommit {
  std::string commit;       // standard padded base64 of 32 bytes (44 characters)
  std::string phase;        // omitted when empty
  std::uint32_t epoch = 0;  // omitted when 0
  std::optional<RouteOffer> offer;  // "routes" (array of keys) and "forced" (omitted when empty)
  bool operator==(const SasCommit&) const = default;
};

// Element of `Stats::rungs` (3 members, all optional).
struct RungOutcome {
  std::string rung;       // omitted when empty
  std::uint64_t ms = 0;   // omitted when 0
  std::string err;        // omitted when empty
  bool operator==(const RungOutcome&) const = default;
};

// Payload of "stats" (4 members, all optional).
struct Stats {
  std::string transport;            // omitted when empty
  std::uint64_t bytes = 0;          // always written
  std::uint32_t files = 0;          // omitted when 0
  std::vector<RungOutcome> rungs;   // omitted when empty
  bool operator==(const Stats&) const = default;
};

// Payload objects (members sorted by name on the wire).
nlohmann::json join_payload(const Join& join);
nlohmann::json candidate_payload(const Candidate& candidate);
nlohmann::json fingerprint_payload(const Fingerprint& fingerprint);
nlohmann::json assign_payload(const Assign& assign);
nlohmann::json turn_payload(const TurnConfig& turn);
nlohmann::json sas_commit_payload(const SasCommit& commit);
nlohmann::json rung_outcome_payload(const RungOutcome& rung);
nlohmann::json stats_payload(const Stats& stats);

// Payload readers: an object (members by name, others skipped) or the positional array.
// The error text names the fault ("missing field `commit`", "invalid value: integer
// `4294967296`, expected u32", ...); receivers drop the message and discard it.
std::expected<Join, std::string> decode_join(const nlohmann::json& payload);
std::expected<Candidate, std::string> decode_candidate(const nlohmann::json& payload);
std::expected<Fingerprint, std::string> decode_fingerprint(const nlohmann::json& payload);
std::expected<Assign, std::string> decode_assign(const nlohmann::json& payload);
std::expected<TurnConfig, std::string> decode_turn(const nlohmann::json& payload);
std::expected<SasCommit, std::string> decode_sas_commit(const nlohmann::json& payload);
std::expected<RungOutcome, std::string> decode_rung_outcome(const nlohmann::json& payload);
std::expected<Stats, std::string> decode_stats(const nlohmann::json& payload);

// The client's fixed join values (its "appVersion" is core::kProgramVersion).
// The platform key of this build: the hub's per-platform statistics and version-policy rules
// select on it.
#if defined(_WIN32)
inline constexpr std::string_view kPlatform = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view kPlatform = "macos";
#else
inline constexpr std::string_view kPlatform = "linux";
#endif
inline constexpr std::uint32_t kSigRev = 1;
inline constexpr std::uint32_t kWireRev = 1;

}  // namespace nilvo::signal
