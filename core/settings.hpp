#pragma once
// The core layer's settings: every environment variable of core/, read here and nowhere else.
//
//   variable                  meaning                                        default          read
//   NILVO_CONFIG_ROOT         the configuration root folder (any bytes, not  roaming app data each call
//                             empty)                                         folder + "nilvo"
//   NILVO_KEYCHAIN_INTERACTIVE  the keychain may ask the user (a boolean)   false          once
//   NILVO_INFLIGHT_BUDGET_MB  in-flight byte budget in MiB: trimmed of       none             each call
//                             Unicode white space, decimal with one "+";
//                             bytes saturate at 2^64 - 1
//   XDG_RUNTIME_DIR           the user's own runtime folder (used when       <root>/tmp       each call
//                             absolute) for per-user temporary files

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace nilvo::core {

// NILVO_CONFIG_ROOT when set and not empty.
std::optional<std::filesystem::path> config_root_setting();
// NILVO_KEYCHAIN_INTERACTIVE as a boolean; false when unset or malformed.
bool keychain_interactive_setting();
// NILVO_INFLIGHT_BUDGET_MB in bytes (saturating); none when unset or malformed.
std::optional<std::uint64_t> inflight_budget_mb();
// XDG_RUNTIME_DIR when set, valid UTF-8 and not empty (not trimmed).
std::optional<std::string> runtime_dir_setting();

}  // namespace nilvo::core
