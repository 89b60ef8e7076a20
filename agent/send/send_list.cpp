/*
 * Edits the lists of a HostState, each under its own mutex, and raises the change signal after the
 * removals made here. Additions run in two stages: the walk enters files and returns their hash
 * jobs, and the caller then passes those jobs on for hashing. Both stages block, so their
 * coroutine wrappers run them on the blocking pool with captures that own the host and the input.
 */
#include "agent/send/send_list.hpp"
#include "core/format_bytes.hpp"

#include "runtime/blocking_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <mutex>

namespace nilvo::agent {

namespace asio = boost::asio;

std::string oversize_notice(const OversizeFile& file, const signal::PlanCell& plan) {
  return fmt::format("{} ({}) exceeds your {} plan limit ({}) — upgrade at {}", file.name, core::format_bytes(file.size),
                     plan.plan, core::format_bytes(plan.max_bytes), kPricingPage);
}

std::vector<OversizeFile> drop_oversize_files(HostState& host, const std::optional<signal::PlanCell>& plan) {
  std::vector<OversizeFile> out;
  if (!plan || plan->max_bytes == 0) return out;
  for (auto& [name, size] : retain_catalog_entries(host, plan->max_bytes)) out.push_back({std::move(name), size});
  return out;
}

SendListAddition walk_host_paths(HostState& host, const std::vector<std::string>& paths,
                                 const std::optional<signal::PlanCell>& plan) {
  SendListAddition out;
  for (const auto& path : paths) {
    AddedPath one{path, std::nullopt, {}};
    auto built = build_catalog(host, path);
    if (built) {
      std::move(built->jobs.begin(), built->jobs.end(), std::back_inserter(out.jobs));
      one.skipped = std::move(built->skipped);
    } else {
      one.failure = std::move(built.error());
    }
    out.paths.push_back(std::move(one));
  }
  // Runs once after the last path, so files from earlier additions are held to the limit too. Jobs
  // of files dropped here remain in out.jobs.
  out.oversize = drop_oversize_files(host, plan);
  // Set just when a limit applied; addition_notices needs it to word the oversize files.
  if (plan && plan->max_bytes != 0) out.plan = plan;
  // Set even when every path failed or none was given.
  host.walked.store(true);
  return out;
}

asio::awaitable<SendListAddition> add_host_paths(HostStatePtr host, std::vector<std::string> paths) {
  // The plan is read on the worker when the walk starts, not when this coroutine is called.
  auto walking = runtime::run_blocking([host = std::move(host), paths = std::move(paths)] {
    return walk_host_paths(*host, paths, signal::session_cell_get());
  });
  co_return co_await std::move(walking);
}

std::vector<std::string> addition_notices(const SendListAddition& added) {
  std::vector<std::string> out;
  for (const auto& p : added.paths) {
    if (p.failure) {
      out.push_back(p.path + ": " + *p.failure);
    } else {
      out.insert(out.end(), p.skipped.begin(), p.skipped.end());
    }
  }
  if (added.plan) {
    for (const auto& f : added.oversize) out.push_back(oversize_notice(f, *added.plan));
  }
  return out;
}

asio::awaitable<void> hash_pending_files(HostStatePtr host, std::vector<HashJob> jobs) {
  if (jobs.empty()) co_return;
  // Mutable so that the job list can be moved into hash_files instead of copied.
  auto hashing = runtime::run_blocking(
      [host = std::move(host), jobs = std::move(jobs)]() mutable { hash_files(host, std::move(jobs)); });
  co_await std::move(hashing);
}

bool remove_host_file(HostState& host, std::uint64_t id) {
  std::optional<CatalogEntry> removed;  // released after the lock
  {
    std::lock_guard lock(host.entries_mutex);
    auto it = find_entry(host.entries, id);
    if (it == host.entries.end()) return false;
    // Moved out before the erase, so the entry's resources are not released while other threads
    // wait for the mutex.
    removed = std::move(*it);
    host.entries.erase(it);
  }
  host.raise_changed();
  return true;
}

bool remove_host_empty_dir(HostState& host, std::string_view rel_path) {
  {
    std::lock_guard lock(host.dirs_mutex);
    const auto it = std::find(host.empty_dirs.begin(), host.empty_dirs.end(), rel_path);
    if (it == host.empty_dirs.end()) return false;
    host.empty_dirs.erase(it);
  }
  host.raise_changed();
  return true;
}

// The three locks are taken in turn and never nested, so no lock order arises here. Another thread
// can see the files gone while the folders are still listed; the one signal follows the last step.
void clear_host_basket(HostState& host) {
  std::vector<CatalogEntry> files;  // released after the lock
  {
    std::lock_guard lock(host.entries_mutex);
    files.swap(host.entries);
  }
  {
    std::lock_guard lock(host.dirs_mutex);
    host.empty_dirs.clear();
  }
  {
    std::lock_guard lock(host.items_mutex);
    host.items.clear();
  }
  host.raise_changed();
}

}  // namespace nilvo::agent
