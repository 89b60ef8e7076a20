#pragma once
// Small builders of the chat preferences tests (the module's and the daemon's routes').

#include "tag/chat_prefs.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace nilvo::tag::testing {

// The entries of `dir` whose names begin with `prefix` (the files moved aside, say).
std::vector<std::filesystem::path> entries_named(const std::filesystem::path& dir, const std::string& prefix);

// A ChatPref with the members `set` gives it, the others at their defaults.
template <class Set>
ChatPref pref(Set set) {
  ChatPref p;
  set(p);
  return p;
}
inline const ChatPref kMuted = pref([](ChatPref& p) { p.muted = true; });
inline const ChatPref kPinned = pref([](ChatPref& p) { p.pinned = true; });

}  // namespace nilvo::tag::testing
