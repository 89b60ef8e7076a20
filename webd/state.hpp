#pragma once
// `WebdState`: what every route handler of the local web API shares. Built once by the
// daemon's start-up before the router exists; handlers get copies, which copy the plain texts
// and share every handle.
//
// Handles that the transfer, picker, storage, cloud, tag, speed-test and benchmark handlers
// own join this record together with those handlers.

#include "webd/startup_settings.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace nilvo::webd {

// A set of paths behind a mutex held only for a lookup or an update.
struct PathSet {
  std::mutex mu;
  std::set<std::filesystem::path> paths;
};

struct WebdState {
  std::string csrf_token;                                  // immutable
  std::shared_ptr<const std::string> local_token;          // immutable
  std::string signal_url;                                  // --signal, or the embedded hub's URL
  std::string download_dir;                                // s3::default_download_dir()
  std::shared_ptr<const std::vector<std::string>> allowed_hosts;  // lower-case host names
  std::shared_ptr<PathSet> picked_paths;                   // files and folders chosen by the user
  std::shared_ptr<PathSet> picked_dirs;                    // destination folders, seeded at start
  EngineSwitches switches;                                 // as start-up read them
};

}  // namespace nilvo::webd
