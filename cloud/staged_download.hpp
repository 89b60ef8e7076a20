#pragma once
// A hosted-cloud file or folder onto the local disk, staged: every byte goes into a partial
// target beside the destination (".<name>.nilvo-<job>.partial", a file or a folder), and only
// once the whole item has arrived is it put in place, in one step. So a download never writes
// into its destination while it runs: a folder download that fails halfway leaves the
// destination as it was, with none of its files replaced and no file of the failed download in
// it.
//
// Placement: a free destination takes the partial target by a move that never replaces (what
// appeared there meanwhile stays, and the download fails with the destination-race text). Only
// a download asked to replace moves what is there aside first (".<name>.nilvo-<job>.backup"),
// puts the new item in its place and then removes the old one; when the new item cannot go in,
// the old one is moved back. Every failure removes the partial target, and a download stopped
// while it runs removes it as it unwinds.

#include "cloud/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace nilvo::cloud {

// The partial target of job `job` for `destination`: ".<name>.nilvo-<job>.partial" in the
// destination's folder ("." when it has none; the name "download" when the path has none),
// else ".<name>.nilvo-<job>-<i>.partial" for the first free i of 1..9999, else
// ".<name>.nilvo-<job>-new.partial" unchecked. A name too long for the file system is cut at a
// character boundary. Blocking (looks at the disk; a failed look counts as free).
std::filesystem::path partial_target(const std::filesystem::path& destination, std::uint64_t job);
// The same with ".backup": where a replaced item waits until the new one is in place.
std::filesystem::path backup_target(const std::filesystem::path& destination, std::uint64_t job);

// Keep both: `path` itself while nothing is there; else the first free "<stem> (<i>)[.<ext>]"
// beside it for i = 1..9999 (a folder's whole name is its stem; a file's extension follows its
// last "." unless that dot starts the name, and ".." has none), else "<stem> (copy)" unchecked.
// Blocking.
std::filesystem::path keep_both_destination(const std::filesystem::path& path, bool folder);

// Removes what is at `path`: a folder (not a link) with everything below it, else the entry
// itself; nothing when nothing is there. Failures are ignored. Blocking.
void remove_local_target(const std::filesystem::path& path);

// How a staged download failed: the text, and whether the destination was taken while it ran
// (then `text` is destination_race_text, which a front end may say in its own words).
struct StagedFailure {
  std::string text;
  bool destination_taken = false;
};
template <class T>
using StagedResult = std::expected<T, StagedFailure>;

// Puts the finished partial target in place (see above). Texts: "save {dest}: {why}",
// "prepare replacement for {dest}: {why}", "replace {dest}: {why}; original restored",
// "replace {dest}: {why}; could not restore original from {backup}: {why}". Blocking.
StagedResult<void> place_staged(const std::filesystem::path& partial, const std::filesystem::path& destination,
                                std::uint64_t job, bool replace);

struct StagedDownload {
  std::string cloud_path;             // the cloud file or folder
  bool folder = false;
  std::filesystem::path partial;      // partial_target of the destination
  std::filesystem::path destination;  // where the item lands
  std::uint64_t job = 0;              // names the backup
  bool replace = false;               // the user chose to replace what is at the destination
};

// Downloads the item into its partial target and places it. A folder is listed whole first
// (cloud/local_download.hpp's plan_folder: depth first, names that would leave the folder
// skipped), then its files come one after the other below the partial folder; progress runs
// over the listed total and ends at (total, total). The number of files saved (1 for a file).
boost::asio::awaitable<StagedResult<std::uint64_t>> download_staged(const CloudClient& client, StagedDownload item,
                                                                    ProgressFn progress);

}  // namespace nilvo::cloud
