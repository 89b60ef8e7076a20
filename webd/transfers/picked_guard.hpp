#pragma once
// The picked-path guard: the one gate between the browser and the file system. Every route that
// hosts, offers, uploads or writes a local path asks it first; a refusal gives back the caller's
// own path text (or "picker state unavailable"), and the route words the reply around it.
//
//   require_picked_paths  every path, canonicalised (realpath), is itself in the set: a file
//                         inside a picked folder is not picked.
//   require_picked_dir    a destination folder that may not exist yet: it must be absolute and
//                         hold no ".." component; the part of it that exists is resolved (links
//                         followed), the rest appended, and the result must be a picked folder or
//                         lie below one. A link anywhere in the part still to be made refuses it.
//   create_picked_dir     require_picked_dir, the missing folders made, then the check again on
//                         the folder as it now resolves (a link put in place meanwhile is caught).
//
// The sets only grow; each is locked for one check or one insertion, never two at once.

#include "webd/shell/state.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::webd {

inline constexpr std::string_view kPickerStateUnavailable = "picker state unavailable";

// Nothing when every path is picked (an empty list passes); else the first refused path as the
// caller spelled it.
std::optional<std::string> require_picked_paths(PathSet& set, const std::vector<std::string>& paths);

// The folder as it will resolve when it is made, when it is approved; else the caller's text.
std::expected<std::filesystem::path, std::string> resolve_picked_dir(PathSet& set, std::string_view dir);
// Nothing when the folder is approved; else the caller's text.
std::optional<std::string> require_picked_dir(PathSet& set, std::string_view dir);

// The approved folder, made with any missing parents, as it resolves after making it. Errors:
// the caller's text (refused, before or after making it), or "<dir>: <system error>".
std::expected<std::filesystem::path, std::string> create_picked_dir(PathSet& set, std::string_view dir);

// Records the canonical form of `path`; false when it cannot be canonicalised.
bool record_picked(PathSet& set, const std::filesystem::path& path);

}  // namespace nilvo::webd
