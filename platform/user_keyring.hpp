#pragma once
// The kernel's per-user keyring (keyctl(2)): small secrets kept in kernel memory, never on
// disk, that every process of this user can read back until they expire or are dropped.
//
//   platform::keyring_put("nilvo:x", bytes, std::chrono::hours(1));
//   auto back = platform::keyring_get("nilvo:x");   // none once expired or dropped
//   platform::keyring_drop("nilvo:x");
//
// Keys are of the "user" type in the user keyring, readable by the possessor and by this
// user's processes only (no group, no other). With NILVO_KEYRING=session they go to the
// process's session keyring instead (platform/settings.hpp): a login session's, or one a test
// program made for itself and the programs it starts. Every call is a system call or two; a
// kernel without keyrings (or a sandbox that forbids them) makes put fail and get find nothing.
//
// Alongside: a folder in memory (a tmpfs) for the same kind of short-lived secret where the
// keyring cannot hold it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::platform {

// Adds the key `description` (or replaces its payload), expiring `lifetime` from now. The
// kernel's refusal as a text: "the user's quota of kernel keys is full", or the system's words
// ("Operation not permitted" where a sandbox forbids keyrings).
std::expected<void, std::string> keyring_put(std::string_view description, std::span<const std::uint8_t> payload,
                                             std::chrono::seconds lifetime);

// The payload of the key `description`; none when there is no such key (expired, dropped,
// never made) or it cannot be read. The caller wipes it after use.
std::optional<std::string> keyring_get(std::string_view description);

// Invalidates the key `description` at once; nothing happens when there is none.
void keyring_drop(std::string_view description);

// Where this user's short-lived secrets may live in memory, in order of preference: "nilvo" in
// the user's runtime folder (XDG_RUNTIME_DIR), and "nilvo-<uid>" in /dev/shm. Each with the
// folder it goes into, which must be on a memory file system for it to be used.
struct MemoryFolderCandidate {
  std::filesystem::path parent;
  std::filesystem::path folder;
};
std::vector<MemoryFolderCandidate> memory_folder_candidates();

// True when `path` lies on a file system held in memory (tmpfs, ramfs).
bool on_memory_filesystem(const std::filesystem::path& path);

}  // namespace nilvo::platform
