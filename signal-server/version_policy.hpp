#pragma once
// The client version policy: which client versions the hub refuses or warns, per platform.
//
// The operator's JSON document (`VersionPolicy`) names a minimum version (one for all
// platforms or one per platform key), a moment from which clients below it are refused, a
// list of versions refused outright, whether clients without a usable version are refused,
// and information passed on to clients in the limits message. `VersionPolicyCell` holds the
// base policy of the hub's configuration and the operators' override; it is the hub's
// `VersionGate`.
//
// Platform keys: "windows", "linux", "macos", "android", "ios", "other", "*" (any platform
// without an entry of its own). This Linux build joins with the platform text "linux"
// (`kClientPlatform`).

#include "signal-server/hub_state.hpp"
#include "signal/notices.hpp"

#include <nlohmann/json.hpp>

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nilvo::signal_server {

// The platform text that this build's clients send in their join message.
inline constexpr std::string_view kClientPlatform = "linux";
// The download page named in refusals and limits when the policy names none.
inline constexpr std::string_view kBuiltinUpdateUrl = "https://nilvo.app/download";

// One text for every platform, or a map from platform key to text (ordered by key).
using PerPlatform = std::variant<std::string, std::map<std::string, std::string>>;

struct VersionPolicy {
  std::optional<PerPlatform> minApp;
  std::optional<PerPlatform> graceUntil;
  std::vector<std::string> blockedApps;
  bool rejectUnversioned = false;
  std::string latestApp;
  std::string updateUrl;
  std::string notice;
  std::vector<std::string> disabledCaps;

  bool operator==(const VersionPolicy&) const = default;
};

struct AppVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const AppVersion&) const = default;
};

// Reads a policy text; every version and date in it is checked. Errors begin
// "NILVO_VERSION_POLICY: ".
std::expected<VersionPolicy, std::string> parse_version_policy(std::string_view text);
// Reads a policy file (the hub's base policy); an unreadable file gives
// "NILVO_VERSION_POLICY: cannot read <path>: <reason>".
std::expected<VersionPolicy, std::string> load_version_policy_file(const std::string& path);
// The JSON form: fields in record order; empty and absent optional fields left out,
// `rejectUnversioned` always written.
nlohmann::ordered_json version_policy_json(const VersionPolicy& policy);

// "1.4.2", "1.4" (patch 0), " 2.0.1-beta.3 " -> (2, 0, 1); fields after the third are ignored.
std::optional<AppVersion> parse_app_version(std::string_view text);
// RFC 3339 subset: "YYYY-MM-DD" (midnight UTC) or "YYYY-MM-DD[Tt ]hh:mm:ss" + "Z"/"z"/"±hh:mm";
// Unix seconds.
std::optional<std::int64_t> parse_policy_date(std::string_view text);
// Days since 1970-01-01 in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
// The text for `platform`: a single text, else the exact key, else "*", else none.
std::optional<std::string> resolve_for_platform(const PerPlatform& value, std::string_view platform);

// The decision for one joining client; `now` is Unix seconds.
PolicyVerdict evaluate_client_version(const VersionPolicy& policy, std::string_view app_version,
                                      std::string_view platform, std::int64_t now);

// The refusal record and its message for a reason (the update URL empty: the built-in page).
VersionRefusal build_version_refusal(std::string_view update_url, RefusalReason reason,
                                     std::string_view app_version, std::string_view min_app);

// The policy's members of the limits message for a client of `platform` (plan, maxBytes and
// serverCaps are the session loop's).
signal::Limits policy_limits(const VersionPolicy& policy, std::string_view platform);

// The hub's holder of the policy: a fixed base and an override set through the admin API.
class VersionPolicyCell final : public VersionGate {
 public:
  explicit VersionPolicyCell(std::optional<VersionPolicy> base = std::nullopt) : base_(std::move(base)) {}

  // A copy of the override when set, else of the base, else none.
  std::optional<VersionPolicy> effective_version_policy() const;
  // Replaces the override (none clears it).
  void set_version_policy_override(std::optional<VersionPolicy> policy);
  bool has_override() const;

  // VersionGate: the verdict under the effective policy; none when no policy is in force.
  std::optional<PolicyVerdict> evaluate(std::string_view app_version, std::string_view platform,
                                        std::int64_t now) const override;
  std::optional<signal::Limits> limits_for(std::string_view platform) const override;

 private:
  const std::optional<VersionPolicy> base_;
  mutable std::shared_mutex lock_;
  std::optional<VersionPolicy> override_;
};

}  // namespace nilvo::signal_server
