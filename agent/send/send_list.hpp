#pragma once
// A front end's send list over its HostState: chosen paths walked in (build_catalog, one path at
// a time), the plan's per-file limit, one file taken out or the whole list emptied, and the
// hashing of what was added. The daemon's host basket and hosting task, its tag offers and the
// desktop's send list all go through these; each front end words the outcome its own way.
//
//   auto added = co_await add_host_paths(host, paths);    // the walk, on the blocking pool
//   runtime::spawn_detached(ex, hash_pending_files(host, std::move(added.jobs)));
//
// Every change raises the HostState's change signal, so the receivers get the new catalog.

#include "agent/send/host_state.hpp"
#include "signal/cells.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::agent {

inline constexpr std::string_view kPricingPage = "nilvo.app/pricing";

// One chosen path of an addition: the walk's failure (nothing of the path was added), else the
// entries of a folder it left out (links, unusable names, paths too long).
struct AddedPath {
  std::string path;
  std::optional<std::string> failure;
  std::vector<std::string> skipped;
};

// A file the plan's per-file limit took out of the list.
struct OversizeFile {
  std::string name;
  std::uint64_t size = 0;
};

struct SendListAddition {
  std::vector<HashJob> jobs;       // the files this addition entered, pending, in order
  std::vector<AddedPath> paths;    // one per chosen path, in order
  std::vector<OversizeFile> oversize;  // the whole list's files above the limit, in list order
  std::optional<signal::PlanCell> plan;  // the plan whose limit was applied; none: no limit
};


// "<name> (<size>) exceeds your <plan> plan limit (<limit>) — upgrade at nilvo.app/pricing".
std::string oversize_notice(const OversizeFile& file, const signal::PlanCell& plan);

// Takes every file above `plan`'s per-file limit out of the list (a file of exactly the limit
// stays), in list order; nothing without a plan or with a limit of 0.
std::vector<OversizeFile> drop_oversize_files(HostState& host, const std::optional<signal::PlanCell>& plan);

// Walks each path into the list (a failing path adds nothing and the others go on), then takes
// out, on the whole list, the files above the limit of `plan`. Blocking: folder walks and file
// metadata.
SendListAddition walk_host_paths(HostState& host, const std::vector<std::string>& paths,
                                 const std::optional<signal::PlanCell>& plan);

// walk_host_paths on the blocking pool, under the plan the hub announced last.
boost::asio::awaitable<SendListAddition> add_host_paths(HostStatePtr host, std::vector<std::string> paths);

// The notices of an addition in the order they arose: per path its skipped entries, or
// "<path>: <failure>"; then one oversize_notice per file the limit took out.
std::vector<std::string> addition_notices(const SendListAddition& added);

// Hashes the files of `jobs` (several at once, up to one thread per processor: hash_files) on
// the blocking pool; files taken out meanwhile are skipped.
boost::asio::awaitable<void> hash_pending_files(HostStatePtr host, std::vector<HashJob> jobs);

// Takes the first file with `id` out; false (and no change signalled) when there is none.
bool remove_host_file(HostState& host, std::uint64_t id);
// Takes the empty folder `rel_path` out; false (and no change signalled) when it is not listed.
bool remove_host_empty_dir(HostState& host, std::string_view rel_path);
// Empties files and empty folders and signals the change (also when already empty); ids go on.
void clear_host_basket(HostState& host);

}  // namespace nilvo::agent
