// The hosted storage's environment variables, read in this one place.
#include "signal-server/storage/cloud.hpp"

#include "core/env.hpp"
#include "core/text.hpp"

namespace nilvo::signal_server {

namespace env = core::env;

std::optional<std::string> env_nonempty(const char* name) {
  auto raw = env::get(name);  // nullopt when unset or not UTF-8
  if (!raw) return std::nullopt;
  auto trimmed = core::trim_unicode_space(*raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::uint64_t parse_inflight_limit(std::optional<std::string_view> text, std::uint64_t fallback) {
  if (!text) return fallback;
  return env::parse_u64(*text).value_or(fallback);
}

CloudSettings cloud_settings_from_env() {
  CloudSettings s;
  s.dir = env_nonempty("NILVO_CLOUD_DIR");
  if (!s.dir) {
    s.s3_endpoint = env_nonempty("NILVO_CLOUD_S3_ENDPOINT");
    if (s.s3_endpoint) {
      s.s3_key = env_nonempty("NILVO_CLOUD_S3_KEY");
      s.s3_secret = env_nonempty("NILVO_CLOUD_S3_SECRET");
      s.s3_bucket = env_nonempty("NILVO_CLOUD_S3_BUCKET").value_or("nilvo-cloud");
      s.s3_region = env_nonempty("NILVO_CLOUD_S3_REGION").value_or("us-east-1");
    }
  }
  s.limits = env_nonempty("NILVO_CLOUD_LIMITS");
  std::string url = env_nonempty("NILVO_CLOUD_PUBLIC_URL").value_or(std::string());
  while (!url.empty() && url.back() == '/') url.pop_back();
  s.public_url = std::move(url);
  if (auto geometry = env_nonempty("NILVO_CLOUD_PART_GEOMETRY")) {
    std::string lower = *geometry;
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    s.fixed_part_size = lower == "fixed";
  }
  auto user = env_nonempty("NILVO_CLOUD_INFLIGHT_PARTS_USER");
  auto global = env_nonempty("NILVO_CLOUD_INFLIGHT_PARTS_GLOBAL");
  s.inflight_parts_user = parse_inflight_limit(user ? std::optional<std::string_view>(*user) : std::nullopt, 16);
  s.inflight_parts_global = parse_inflight_limit(global ? std::optional<std::string_view>(*global) : std::nullopt, 64);
  return s;
}

}  // namespace nilvo::signal_server
