#pragma once
// The walk of a folder chosen for sending, shared by the sender's catalog building
// (build_catalog, agent/send/host_state.hpp) and the desktop's send list, which runs it on a
// worker with the folder's own name as the prefix and shows its notices:
//
//   SendFolderWalk walk;
//   if (auto ok = walk_send_folder("/home/u/docs", "docs", walk); !ok) report(ok.error());
//   // walk.files: {"/home/u/docs/a.txt", "docs/a.txt"}, ...
//
// Entries are visited in the byte order of their names (upper case before lower case), every
// entry of a folder read before the first is looked at. An entry whose name the receiver would
// refuse (valid_name_component), a symbolic link (never followed), an entry whose relative path
// would pass 4096 bytes, and anything that is neither a folder nor a regular file (a pipe,
// socket or device has no fixed content, and opening a pipe waits for a writer) is left out
// with one notice: the relative path and " (name not usable on the receiver)", " (symlink)",
// " (path too long)" or " (not a regular file)". A folder under which no file and no empty
// folder was added is an empty folder itself (its prefix, when at most 4096 bytes).
// Relative paths are the prefix, "/" and the name at every level.
//
// A folder that cannot be listed ends the whole walk with its error, at once; what was added
// before stays in the accumulator. Blocking (directory reads); no size or time is read.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace nilvo::agent {

inline constexpr std::size_t kMaxWalkRelPath = 4096;

// Filled across the whole recursion.
struct SendFolderWalk {
  std::vector<std::pair<std::string, std::string>> files;  // full local path, relative path
  std::vector<std::string> empty_folders;                  // relative paths
  std::vector<std::string> notices;
};

std::expected<void, std::error_code> walk_send_folder(const std::filesystem::path& folder,
                                                      const std::string& prefix, SendFolderWalk& walk);

}  // namespace nilvo::agent
