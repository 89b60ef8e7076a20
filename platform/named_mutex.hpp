#pragma once
// A marker that tells other programs a process of some kind runs on this machine (the
// platform's named mutex): a lock file held with a shared flock() for as long as the process
// lives. Several holders may hold it at once (two daemons on two ports); a program that wants
// to know whether any runs tries an exclusive lock without waiting.
//
// The file lives in a per-user private folder chosen by the caller; it is created 0600, never
// through a symbolic link, and never deleted.

#include <filesystem>

namespace nilvo::platform {

// Takes the shared lock on `lock_file` and keeps it (the descriptor stays open) until the
// process ends. False when the file cannot be opened or locked; the caller goes on.
bool hold_running_marker(const std::filesystem::path& lock_file);

// True when some process holds the marker.
bool running_marker_held(const std::filesystem::path& lock_file);

}  // namespace nilvo::platform
