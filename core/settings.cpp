/*
 * Turns environment variables into typed values for the core layer; nothing is cached, so a later
 * change of the environment shows on the next call.
 */
#include "core/settings.hpp"

#include "core/env.hpp"
#include "core/userdirs.hpp"

#include <limits>

namespace nilvo::core {

std::optional<std::filesystem::path> config_root_setting() {
  auto value = env::get_path_bytes("NILVO_CONFIG_ROOT");
  if (!value) return std::nullopt;
  return std::filesystem::path(std::move(*value));
}

bool keychain_interactive_setting() {
  auto text = env::get_nonempty("NILVO_KEYCHAIN_INTERACTIVE");
  return text && env::parse_bool(*text).value_or(false);
}

std::optional<std::uint64_t> inflight_budget_mb() {
  auto text = env::get("NILVO_INFLIGHT_BUDGET_MB");
  if (!text) return std::nullopt;
  auto mb = env::parse_u64(trim_unicode_space(*text));
  if (!mb) return std::nullopt;
  constexpr std::uint64_t kMiB = 1048576;
  // Saturates before multiplying: 17592186044416 MiB (2^44) would wrap to 0 bytes, so it returns
  // 2^64 - 1 instead.
  if (*mb > std::numeric_limits<std::uint64_t>::max() / kMiB) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return *mb * kMiB;
}

std::optional<std::string> runtime_dir_setting() { return env::get_nonempty("XDG_RUNTIME_DIR", env::Trim::No); }

}  // namespace nilvo::core
