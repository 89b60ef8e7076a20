#pragma once
// Hub notices: the "limits" payload (what the account and the hub allow) and the "error"
// payload, with the hub's writers and the client's readers. The process-wide cells that keep
// the last notices are in signal/cells.hpp.

#include "signal/message.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nilvo::signal {

// Payload of "limits" (9 members, positional order as declared).
struct Limits {
  std::string plan;                       // required; always written
  std::uint64_t max_bytes = 0;            // maxBytes; always written; 0 = no limit
  std::string min_app{};                    // minApp
  std::string latest_app{};                 // latestApp
  std::string hard_after{};                 // hardAfter
  std::string update_url{};                 // updateUrl
  std::string notice{};
  std::vector<std::string> disabled_caps{}; // disabledCaps
  std::vector<std::string> server_caps{};   // serverCaps

  bool operator==(const Limits&) const = default;
};

// Payload of "error" (4 members).
struct SignalError {
  std::string message;     // required
  std::string code;        // "upgradeRequired" or empty
  std::string min_app;     // minApp
  std::string update_url;  // updateUrl

  bool operator==(const SignalError&) const = default;
};

inline constexpr std::string_view kUpgradeRequired = "upgradeRequired";

// Hub side.
nlohmann::json encode_limits(const Limits& limits);
// The complete "error" message with code "upgradeRequired" (minApp/updateUrl only when
// non-empty); falls back to error_frame() when it cannot be written.
std::string encode_signal_error(std::string_view room_code, std::string_view message,
                                std::string_view min_app, std::string_view update_url);
// The plain error frame: {"type":"error","code":<code>,"payload":{"message":<message>}}.
std::string error_frame(std::string_view room_code, std::string_view message);

// Client side. nullopt when the payload is absent or unreadable.
std::optional<Limits> decode_limits(const std::optional<nlohmann::json>& payload);
std::optional<SignalError> decode_signal_error(const std::optional<nlohmann::json>& payload);
// The same with the reason of a refusal.
std::expected<Limits, std::string> read_limits(const nlohmann::json& payload);
std::expected<SignalError, std::string> read_signal_error(const nlohmann::json& payload);

// The fixed text of an upgrade refused with HTTP 401.
inline constexpr std::string_view kSignalUnauthorizedText =
    "signal dial: 401 Unauthorized \xE2\x80\x94 your session expired or you are not signed in. "
    "Sign out and sign in again, then retry.";

}  // namespace nilvo::signal
