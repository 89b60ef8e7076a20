/*
 * Fetches a cloud item into a partial target and hands it to a separate placement step that works
 * only with local moves. The caller chooses the partial name beforehand and passes it in
 * StagedDownload; the backup name is chosen during placement, when something has to move aside.
 * download_staged joins the two steps: fetch errors and placement errors end in the same removal
 * of the partial target, and a guard covers a coroutine destroyed midway. Disk work goes to the
 * blocking pool, except for the guard's removal while unwinding.
 */
#include "cloud/staged_download.hpp"

#include "cloud/local_download.hpp"
#include "cloud/targets.hpp"
#include "cloud/transfer.hpp"
#include "core/placement.hpp"
#include "core/text.hpp"
#include "runtime/blocking_pool.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

namespace nilvo::cloud {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Whether something answers a look at `p` (links followed, as the partial names are chosen).
bool taken_following(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// A bare "a.txt" has an empty parent; "." keeps the partial and backup names beside it.
fs::path parent_of(const fs::path& p) {
  fs::path parent = p.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::string name_of(const fs::path& p) {
  std::string name = final_name(p);
  return name.empty() ? std::string("download") : name;
}

// ".<name>.nilvo-<job>[-<i>|-new]<suffix>", the first free one.
fs::path staged_name(const fs::path& destination, std::uint64_t job, std::string_view suffix) {
  const fs::path parent = parent_of(destination);
  const std::string name = name_of(destination);
  const std::string tag = fmt::format("nilvo-{}", job);
  fs::path candidate = parent / core::partial_name(name, tag, suffix);
  if (!taken_following(candidate)) return candidate;
  // The bound keeps the search finite in a folder full of leftovers. For job 7 the tags run
  // "nilvo-7", "nilvo-7-1", "nilvo-7-2" and so on.
  for (int i = 1; i <= 9999; ++i) {
    candidate = parent / core::partial_name(name, fmt::format("{}-{}", tag, i), suffix);
    if (!taken_following(candidate)) return candidate;
  }
  return parent / core::partial_name(name, tag + "-new", suffix);
}

std::string os_text(int err) { return core::IoError::from_errno(err).text; }

// A plain rename; 0 or the errno.
int rename_path(const fs::path& from, const fs::path& to) {
  // Unlike the no-replace move used for placement, rename may overwrite an existing file at `to`.
  // errno is read at once, before another call can change it.
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// For ordinary failures. The cases where the destination was taken build their StagedFailure
// directly with the flag set.
StagedFailure failure(std::string text) { return StagedFailure{std::move(text), false}; }

// Removes the partial target when it goes unplaced, also when the download is stopped and its
// coroutine unwinds without reaching its own clean-up.
class PartialGuard {
 public:
  explicit PartialGuard(fs::path path) : path_(std::move(path)) {}
  PartialGuard(const PartialGuard&) = delete;
  PartialGuard& operator=(const PartialGuard&) = delete;
  // Removes on whichever thread destroys the coroutine, which can block it. download_staged
  // therefore does its regular removal on the pool and leaves this for an early stop.
  ~PartialGuard() {
    if (!path_.empty()) remove_local_target(path_);
  }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

asio::awaitable<CloudResult<std::uint64_t>> fetch_folder(const CloudClient& client, const std::string& cloud_path,
                                                         const fs::path& partial, ProgressFn progress) {
  // The folder is made before the listing, so an empty cloud folder still leaves something to
  // place. Only the error code counts: a folder that already exists is accepted.
  auto making = runtime::run_blocking([&partial]() -> std::error_code {
    std::error_code ec;
    fs::create_directories(partial, ec);
    return ec;
  });
  if (const std::error_code ec = co_await std::move(making); ec) {
    co_return std::unexpected(
        CloudError::message(fmt::format("create {}: {}", partial.string(), core::IoError::from_code(ec).text)));
  }
  // "/a/b/" becomes "a/b", and the same root serves both the listing and the local paths derived
  // from it.
  const std::string root(core::trim(cloud_path, "/"));
  auto planning = plan_folder(client, root);
  auto files = co_await std::move(planning);
  if (!files) co_return std::unexpected(std::move(files.error()));
  std::uint64_t total = 0;
  for (const auto& f : *files) total += f.size;
  std::uint64_t base = 0;
  for (const auto& f : *files) {
    auto fetching =
        cloud_download(client, f.cloud_path, folder_file_path(partial, root, f.cloud_path),
                       folder_file_progress(progress, base, total));
    if (auto r = co_await std::move(fetching); !r) co_return std::unexpected(std::move(r.error()));
    // Advances only after a file is complete. With files of 10 and 30 bytes, the second one
    // reports from base 10 out of 40.
    base += f.size;
  }
  // Also gives an empty folder its closing report, as (0, 0).
  if (progress) progress(total, total);
  co_return files->size();
}

}  // namespace

fs::path partial_target(const fs::path& destination, std::uint64_t job) {
  return staged_name(destination, job, ".partial");
}

fs::path backup_target(const fs::path& destination, std::uint64_t job) {
  return staged_name(destination, job, ".backup");
}

fs::path keep_both_destination(const fs::path& path, bool folder) {
  if (!core::exists_nofollow(path)) return path;
  const fs::path parent = parent_of(path);
  const std::string name = name_of(path);
  // numbered_name splits at the last dot unless it starts the name; ".." and a folder have no
  // extension.
  const bool whole = folder || name == "..";
  // "a.txt" becomes "a (1).txt", while a folder "v1.2" becomes "v1.2 (1)".
  const auto numbered = [&](std::uint64_t i) {
    return whole ? fmt::format("{} ({})", name, i) : core::numbered_name(name, i);
  };
  for (std::uint64_t i = 1; i <= 9999; ++i) {
    fs::path candidate = parent / numbered(i);
    if (!core::exists_nofollow(candidate)) return candidate;
  }
  const std::size_t dot = name.rfind('.');
  // A dot at position 0 is part of the name, so ".profile" gives ".profile (copy)".
  const bool has_ext = !whole && dot != std::string::npos && dot != 0;
  return parent / ((has_ext ? name.substr(0, dot) : name) + " (copy)");
}

void remove_local_target(const fs::path& path) {
  std::error_code ec;
  // Looks at the link itself. A link to a folder is thus removed as a single entry, and the folder
  // it points to keeps its contents.
  const auto st = fs::symlink_status(path, ec);
  if (ec || st.type() == fs::file_type::not_found) return;
  if (st.type() == fs::file_type::directory) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
}

// Needs a complete partial target and leaves it where it is on failure; download_staged removes it
// afterwards.
StagedResult<void> place_staged(const fs::path& partial, const fs::path& destination, std::uint64_t job,
                                bool replace) {
  const std::string dest = destination.string();
  if (!core::exists_nofollow(destination)) {
    // A move that never replaces: what took the name a moment ago stays.
    const int err = core::move_no_replace_at(AT_FDCWD, partial.c_str(), AT_FDCWD, destination.c_str());
    if (err == 0) return {};
    // Something took the name between the look above and the move. The flag lets a front end tell
    // this from a disk error.
    if (err == EEXIST) return std::unexpected(StagedFailure{destination_race_text(destination), true});
    return std::unexpected(failure(fmt::format("save {}: {}", dest, os_text(err))));
  }
  if (!replace) return std::unexpected(StagedFailure{destination_race_text(destination), true});
  const fs::path backup = backup_target(destination, job);
  // The old item is only renamed, so it can come back. From here until the next move succeeds,
  // nothing of ours stands at the destination.
  if (const int err = rename_path(destination, backup); err != 0) {
    return std::unexpected(failure(fmt::format("prepare replacement for {}: {}", dest, os_text(err))));
  }
  // Still a move that never replaces, because another program may create the destination in that
  // gap.
  const int err = core::move_no_replace_at(AT_FDCWD, partial.c_str(), AT_FDCWD, destination.c_str());
  if (err == 0) {
    // The old item is given up only now that the new one is in place.
    remove_local_target(backup);
    return {};
  }
  // The way back does not replace either. If a newcomer holds the name, it stays, the old item
  // remains under its backup name, and the text says where to find it.
  if (const int back = core::move_no_replace_at(AT_FDCWD, backup.c_str(), AT_FDCWD, destination.c_str()); back != 0) {
    return std::unexpected(failure(fmt::format("replace {}: {}; could not restore original from {}: {}", dest,
                                               os_text(err), backup.string(), os_text(back))));
  }
  return std::unexpected(failure(fmt::format("replace {}: {}; original restored", dest, os_text(err))));
}

asio::awaitable<StagedResult<std::uint64_t>> download_staged(const CloudClient& client, StagedDownload item,
                                                             ProgressFn progress) {
  // Armed before the first wait, so a stop at any later point finds it. `item` is held by value in
  // this frame, which the lambdas below refer to.
  PartialGuard guard(item.partial);
  // 1 is the count for a single file; that branch overwrites it only with an error.
  CloudResult<std::uint64_t> fetched = 1;
  if (item.folder) {
    auto fetching = fetch_folder(client, item.cloud_path, item.partial, std::move(progress));
    fetched = co_await std::move(fetching);
  } else {
    auto fetching = cloud_download(client, item.cloud_path, item.partial, std::move(progress));
    if (auto r = co_await std::move(fetching); !r) fetched = std::unexpected(std::move(r.error()));
  }
  StagedResult<void> placed;
  if (fetched) {
    auto placing = runtime::run_blocking([&item] { return place_staged(item.partial, item.destination, item.job, item.replace); });
    placed = co_await std::move(placing);
  } else {
    placed = std::unexpected(failure(fetched.error().text()));
  }
  if (placed) {
    // The partial target has become the destination. An armed guard would remove whatever held the
    // old name next.
    guard.release();
    co_return *fetched;
  }
  // The guard stays armed during this wait, so stopping here still cleans up; a second removal
  // finds nothing and returns.
  auto removing = runtime::run_blocking([&item] { remove_local_target(item.partial); });
  co_await std::move(removing);
  guard.release();
  co_return std::unexpected(std::move(placed.error()));
}

}  // namespace nilvo::cloud
