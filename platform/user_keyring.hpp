#pragma once
// The kernel's per-user keyring (keyctl(2)): small secrets kept in kernel memory, never on
// disk, that every process of this user can read back until they expire or are dropped.
//
//   platform::keyring_put("nilvo:x", bytes, std::chrono::hours(1));
//   auto back = platform::keyring_get("nilvo:x");   // none once expired or dropped
//   platform::keyring_drop("nilvo:x");
//
// Keys are of the "user" type in the user keyring, readable by the possessor and by this
// user's processes only (no group, no other). Every call is a system call or two; a kernel
// without keyrings (or a sandbox that forbids them) makes put fail and get find nothing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nilvo::platform {

// Adds the key `description` (or replaces its payload), expiring `lifetime` from now.
// False when the kernel refuses it.
bool keyring_put(std::string_view description, std::span<const std::uint8_t> payload, std::chrono::seconds lifetime);

// The payload of the key `description`; none when there is no such key (expired, dropped,
// never made) or it cannot be read. The caller wipes it after use.
std::optional<std::string> keyring_get(std::string_view description);

// Invalidates the key `description` at once; nothing happens when there is none.
void keyring_drop(std::string_view description);

}  // namespace nilvo::platform
