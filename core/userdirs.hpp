#pragma once
// Configuration root, per-account profile folders and the active account.
//
// Process-wide cell: the active account (an optional account id behind a read-write lock,
// see core/keychain.hpp for every cell of the local-secrets layer).

#include "core/text.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::core {

// NILVO_CONFIG_ROOT when set and not empty (read at every call), else the user's roaming
// application-data folder joined with "nilvo". Created (with parents) on every call, the root
// itself private (0700; an own root found wider is narrowed to 0700).
// Errors: "cannot locate a config directory for this platform", "create config dir: <error>".
std::expected<std::filesystem::path, std::string> config_root();

// The user's own folder for temporary files, never a predictable name in a shared /tmp:
// "nilvo-<effective uid>" inside $XDG_RUNTIME_DIR when that is an absolute path, else (or when
// that folder cannot be this user's: a symbolic link, a non-folder, another user's folder) "tmp"
// in the configuration root; made private first (core::ensure_private_dir: created 0700, an own
// folder found wider narrowed). The runtime folder itself is never changed (it may be shared, as
// a /tmp is). Errors: config_root's, or ensure_private_dir's text.
std::expected<std::filesystem::path, std::string> user_temp_dir();

// The root with no active account; otherwise <root>/users/<sanitised id>, created private
// (users/ and the profile folder 0700, as ensure_private_dir makes them).
// Error: config_root's error, or "create user state dir: <error>".
std::expected<std::filesystem::path, std::string> profile_dir();

// The id itself when it is 1..64 bytes of [A-Za-z0-9._-] not starting with '.', else the
// lower-case hex of the first 16 bytes of its SHA-256 (32 characters).
std::string sanitize_account_id(std::string_view id);

std::optional<std::string> active_account();
// Trims Unicode white space; an empty id counts as none. A real change clears the held
// profile key (after the account lock is released).
void set_active_account(std::optional<std::string_view> id);

// True when an account is active and `path` lies inside its profile folder (component-wise).
bool in_profile_dir(const std::filesystem::path& path);

// Renames `from` to `to` unless `to` exists or `from` does not; a failure is printed as
// "nilvo: adopt: move <from>: <error>".
void move_if_absent(const std::filesystem::path& from, const std::filesystem::path& to);

// Whole-file replacement of a profile state file: the bytes go to a new temporary file named
// `temp_name` plus a random suffix in the target's folder (created exclusively, 0600, never
// through a symbolic link), are flushed, and the temporary file is renamed over `target`.
// Two writers of one target never share a temporary file. On failure the temporary file is
// removed and the target is unchanged.
struct ReplaceError {
  enum class Stage { Write, Rename };
  Stage stage = Stage::Write;
  std::filesystem::path path;  // the temporary file (Write) or the target (Rename)
  std::string os_text;
  // "write <temporary path>: <error>" or "rename <target path>: <error>".
  std::string text() const;
};
std::expected<void, ReplaceError> replace_file(const std::filesystem::path& target,
                                               std::string_view temp_name,
                                               std::string_view bytes);

// Writes all bytes to `fd`, retrying interrupted writes; false (errno set) on failure.
bool write_fully(int fd, const void* data, std::size_t size);

// True when `path` equals `dir` or lies below it, compared component by component.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& dir);

}  // namespace nilvo::core
