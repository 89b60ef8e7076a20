#include "signal-server/version_policy.hpp"

#include "core/strict_json.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace nilvo::signal_server {

namespace {

constexpr std::string_view kPrefix = "NILVO_VERSION_POLICY: ";
constexpr std::array<std::string_view, 7> kPlatformKeys = {"windows", "linux", "macos", "android", "ios", "other", "*"};

// A text in double quotes, with quotes and backslashes escaped and control characters written
// as backslash escapes.
std::string debug_quoted(std::string_view s) { return core::quote(s, core::QuoteStyle::Debug); }

// A non-empty run of digits within 64 bits.
std::optional<std::uint64_t> digits_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Exactly `n` digits at `pos`.
std::optional<unsigned> fixed_digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return v;
}

unsigned month_length(std::int64_t year, unsigned month) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 400 == 0) || (year % 4 == 0 && year % 100 != 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

core::JsonResult<std::optional<PerPlatform>> read_per_platform(const core::JsonNode& v) {
  using core::JsonNode;
  if (v.is_null()) return std::optional<PerPlatform>{};
  if (v.is_string()) return std::optional<PerPlatform>{PerPlatform{v.string}};
  if (v.is_object()) {
    std::map<std::string, std::string> map;
    bool all_strings = true;
    for (const auto& m : v.members) all_strings = all_strings && m.value.is_string();
    if (all_strings) {
      for (const auto& m : v.members) map.insert_or_assign(m.key, m.value.string);
      return std::optional<PerPlatform>{PerPlatform{std::move(map)}};
    }
  }
  return std::unexpected(core::json_data_error("data did not match any variant of untagged enum PerPlatform", v.end));
}

core::JsonField per_platform_field(std::string_view key, std::optional<PerPlatform>& out) {
  return core::custom_field(key, false, [&out](const core::JsonNode& v) -> std::expected<void, core::JsonError> {
    auto r = read_per_platform(v);
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
  });
}

template <class Check>
std::optional<std::string> validate_per_platform(const std::optional<PerPlatform>& value, std::string_view field,
                                                 std::string_view expected, Check check) {
  if (!value) return std::nullopt;
  if (const auto* single = std::get_if<std::string>(&*value)) {
    if (!check(*single)) return fmt::format("{}{} is not {}: {}", kPrefix, field, expected, debug_quoted(*single));
    return std::nullopt;
  }
  for (const auto& [key, text] : std::get<std::map<std::string, std::string>>(*value)) {
    bool known = false;
    for (auto k : kPlatformKeys) known = known || k == key;
    if (!known) {
      return fmt::format("{}{} has unknown platform key {} (known: windows/linux/macos/android/ios/other/*)", kPrefix,
                         field, debug_quoted(key));
    }
    if (!check(text)) return fmt::format("{}{} for {} is not {}: {}", kPrefix, field, debug_quoted(key), expected, debug_quoted(text));
  }
  return std::nullopt;
}

nlohmann::ordered_json per_platform_json(const PerPlatform& value) {
  if (const auto* single = std::get_if<std::string>(&value)) return *single;
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  for (const auto& [k, v] : std::get<std::map<std::string, std::string>>(value)) obj[k] = v;
  return obj;
}

}  // namespace

// --- reading -------------------------------------------------------------------------------

std::expected<VersionPolicy, std::string> parse_version_policy(std::string_view text) {
  VersionPolicy p;
  core::JsonStructSpec spec{"VersionPolicy", false, core::UnknownFields::Refuse};
  auto read = core::read_struct_text(text, spec,
                                     {
                                         per_platform_field("minApp", p.minApp),
                                         per_platform_field("graceUntil", p.graceUntil),
                                         core::default_field("blockedApps", p.blockedApps),
                                         core::default_field("rejectUnversioned", p.rejectUnversioned),
                                         core::default_field("latestApp", p.latestApp),
                                         core::default_field("updateUrl", p.updateUrl),
                                         core::default_field("notice", p.notice),
                                         core::default_field("disabledCaps", p.disabledCaps),
                                     });
  if (!read) return std::unexpected(fmt::format("{}bad JSON: {}", kPrefix, read.error().text()));
  auto is_version = [](const std::string& s) { return parse_app_version(s).has_value(); };
  auto is_date = [](const std::string& s) { return parse_policy_date(s).has_value(); };
  if (auto e = validate_per_platform(p.minApp, "minApp", "a version", is_version)) return std::unexpected(*e);
  if (auto e = validate_per_platform(p.graceUntil, "graceUntil", "RFC 3339", is_date)) return std::unexpected(*e);
  for (const auto& entry : p.blockedApps) {
    if (!is_version(entry)) return std::unexpected(fmt::format("{}blockedApps entry is not a version: {}", kPrefix, debug_quoted(entry)));
  }
  return p;
}

std::expected<VersionPolicy, std::string> load_version_policy_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{}cannot read {}: {}", kPrefix, path, std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("{}cannot read {}: read error", kPrefix, path));
  return parse_version_policy(text.str());
}

nlohmann::ordered_json version_policy_json(const VersionPolicy& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (p.minApp) out["minApp"] = per_platform_json(*p.minApp);
  if (p.graceUntil) out["graceUntil"] = per_platform_json(*p.graceUntil);
  if (!p.blockedApps.empty()) out["blockedApps"] = p.blockedApps;
  out["rejectUnversioned"] = p.rejectUnversioned;
  if (!p.latestApp.empty()) out["latestApp"] = p.latestApp;
  if (!p.updateUrl.empty()) out["updateUrl"] = p.updateUrl;
  if (!p.notice.empty()) out["notice"] = p.notice;
  if (!p.disabledCaps.empty()) out["disabledCaps"] = p.disabledCaps;
  return out;
}

// --- versions, dates, platforms ------------------------------------------------------------

std::optional<AppVersion> parse_app_version(std::string_view text) {
  auto s = core::trim_ascii(text);
  s = s.substr(0, s.find_first_of("-+"));
  std::array<std::string_view, 3> fields;
  std::size_t count = 0;
  while (count < 3) {
    auto dot = s.find('.');
    fields[count++] = s.substr(0, dot);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  if (count < 2) return std::nullopt;
  auto major = digits_u64(fields[0]);
  auto minor = digits_u64(fields[1]);
  auto patch = count == 3 ? digits_u64(fields[2]) : std::optional<std::uint64_t>(0);
  if (!major || !minor || !patch) return std::nullopt;
  return AppVersion{*major, *minor, *patch};
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<std::int64_t> parse_policy_date(std::string_view text) {
  auto s = core::trim_ascii(text);
  auto year = fixed_digits(s, 0, 4);
  auto month = fixed_digits(s, 5, 2);
  auto day = fixed_digits(s, 8, 2);
  if (!year || !month || !day || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > month_length(*year, *month)) return std::nullopt;
  std::int64_t t = days_from_civil(*year, *month, *day) * 86400;
  if (s.size() == 10) return t;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  auto hh = fixed_digits(s, 11, 2);
  auto mm = fixed_digits(s, 14, 2);
  auto ss = fixed_digits(s, 17, 2);
  if (!hh || !mm || !ss || s[13] != ':' || s[16] != ':' || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
  t += *hh * 3600 + *mm * 60 + *ss;
  if (s.size() == 20 && (s[19] == 'Z' || s[19] == 'z')) return t;
  if (s.size() != 25 || (s[19] != '+' && s[19] != '-') || s[22] != ':') return std::nullopt;
  auto oh = fixed_digits(s, 20, 2);
  auto om = fixed_digits(s, 23, 2);
  if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
  std::int64_t offset = *oh * 3600 + *om * 60;
  return s[19] == '+' ? t - offset : t + offset;
}

std::optional<std::string> resolve_for_platform(const PerPlatform& value, std::string_view platform) {
  if (const auto* single = std::get_if<std::string>(&value)) return *single;
  const auto& map = std::get<std::map<std::string, std::string>>(value);
  if (auto it = map.find(std::string(platform)); it != map.end()) return it->second;
  if (auto it = map.find("*"); it != map.end()) return it->second;
  return std::nullopt;
}

// --- decision ------------------------------------------------------------------------------

VersionRefusal build_version_refusal(std::string_view update_url, RefusalReason reason, std::string_view app_version,
                                     std::string_view min_app) {
  VersionRefusal r;
  r.reason = reason;
  r.update_url = std::string(update_url.empty() ? kBuiltinUpdateUrl : update_url);
  std::string label = app_version.empty() ? std::string("(unversioned)") : "nilvo " + std::string(app_version);
  switch (reason) {
    case RefusalReason::Blocked:
      r.message = fmt::format("version mismatch: {} has a known critical defect and is refused \u2014 update at {}",
                              label, r.update_url);
      break;
    case RefusalReason::BelowFloor:
      r.min_app = std::string(min_app);
      r.message = fmt::format("version mismatch: {} is below the supported minimum {} \u2014 update at {}", label,
                              min_app, r.update_url);
      break;
    case RefusalReason::Unversioned:
      r.message = fmt::format("version mismatch: {} predates the supported baseline \u2014 update at {}", label,
                              r.update_url);
      break;
  }
  return r;
}

PolicyVerdict evaluate_client_version(const VersionPolicy& policy, std::string_view app_version,
                                      std::string_view platform, std::int64_t now) {
  auto refuse = [&](RefusalReason reason, std::string_view min_app) {
    return PolicyVerdict{PolicyVerdict::Kind::Refuse, build_version_refusal(policy.updateUrl, reason, app_version, min_app)};
  };
  if (!app_version.empty()) {
    for (const auto& blocked : policy.blockedApps) {
      if (blocked == app_version) return refuse(RefusalReason::Blocked, "");
    }
  }
  auto version = parse_app_version(app_version);
  if (!version) return policy.rejectUnversioned ? refuse(RefusalReason::Unversioned, "") : PolicyVerdict::allow();
  if (!policy.minApp) return PolicyVerdict::allow();
  auto min_text = resolve_for_platform(*policy.minApp, platform);
  if (!min_text) return PolicyVerdict::allow();
  auto min = parse_app_version(*min_text);
  if (!min || *version >= *min) return PolicyVerdict::allow();
  if (!policy.graceUntil) return PolicyVerdict::grace();
  auto deadline_text = resolve_for_platform(*policy.graceUntil, platform);
  if (!deadline_text) return PolicyVerdict::grace();
  auto deadline = parse_policy_date(*deadline_text);
  if (!deadline || now <= *deadline) return PolicyVerdict::grace();
  return refuse(RefusalReason::BelowFloor, *min_text);
}

signal::Limits policy_limits(const VersionPolicy& policy, std::string_view platform) {
  signal::Limits l;
  if (policy.minApp) l.min_app = resolve_for_platform(*policy.minApp, platform).value_or("");
  l.latest_app = policy.latestApp;
  if (policy.graceUntil) l.hard_after = resolve_for_platform(*policy.graceUntil, platform).value_or("");
  l.update_url = policy.updateUrl.empty() ? std::string(kBuiltinUpdateUrl) : policy.updateUrl;
  l.notice = policy.notice;
  l.disabled_caps = policy.disabledCaps;
  return l;
}

// --- holder --------------------------------------------------------------------------------

std::optional<VersionPolicy> VersionPolicyCell::effective_version_policy() const {
  {
    std::shared_lock lock(lock_);
    if (override_) return override_;
  }
  return base_;
}

void VersionPolicyCell::set_version_policy_override(std::optional<VersionPolicy> policy) {
  std::unique_lock lock(lock_);
  override_ = std::move(policy);
}

bool VersionPolicyCell::has_override() const {
  std::shared_lock lock(lock_);
  return override_.has_value();
}

std::optional<PolicyVerdict> VersionPolicyCell::evaluate(std::string_view app_version, std::string_view platform,
                                                         std::int64_t now) const {
  auto policy = effective_version_policy();
  if (!policy) return std::nullopt;
  return evaluate_client_version(*policy, app_version, platform, now);
}

std::optional<signal::Limits> VersionPolicyCell::limits_for(std::string_view platform) const {
  auto policy = effective_version_policy();
  if (!policy) return std::nullopt;
  return policy_limits(*policy, platform);
}

}  // namespace nilvo::signal_server
