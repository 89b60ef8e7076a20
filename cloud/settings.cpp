#include "cloud/settings.hpp"

#include "core/env.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <string_view>

namespace nilvo::cloud {

namespace {

std::string lowered_trimmed(std::string_view v) {
  std::string s(core::trim_unicode_space(v));
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return s;
}

}  // namespace

bool env_flag(const char* name) {
  auto v = core::env::get(name);
  if (!v) return false;
  auto s = lowered_trimmed(*v);
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

std::optional<std::string> cloud_url_setting() {
  auto v = core::env::get("NILVO_CLOUD_URL");
  if (!v) return std::nullopt;
  std::string_view t = core::trim_unicode_space(*v);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> cloud_http_setting() { return core::env::get("NILVO_CLOUD_HTTP"); }

bool speedtest_tuning_enabled() {
  auto v = core::env::get("NILVO_CLOUD_SPEEDTEST_TUNE");
  if (!v) return true;
  auto s = lowered_trimmed(*v);
  return !(s == "0" || s == "no" || s == "off" || s == "false");
}

std::uint64_t busy_retry_window() {
  auto v = core::env::get("NILVO_CLOUD_BUSY_RETRY_SECS");
  if (!v) return 120;
  return core::env::parse_u64(core::trim_unicode_space(*v)).value_or(120);
}

bool quic_debug() { return env_flag("NILVO_CLOUD_QUIC_DEBUG"); }

std::uint64_t inflight_budget_bytes() { return core::inflight_budget_mb().value_or(64ull * 1024 * 1024); }

}  // namespace nilvo::cloud
