/*
 * Turns chosen paths into send list entries in two stages: the window's thread records the paths
 * and spawns a task, then a pool thread walks them, stores notices and regular files, and starts
 * the hashing. Results cross between the threads in two lists, each under its own mutex. Every
 * kept file carries a weak reference to the list it joined, which lets files of earlier lists be
 * swept or passed over.
 */
#include "gui/app/send_list.hpp"

#include "agent/send/host_state.hpp"
#include "agent/send/send_list.hpp"
#include "core/env.hpp"
#include "gui/app/send_notices.hpp"
#include "runtime/blocking_pool.hpp"
#include "signal/cells.hpp"

#include <filesystem>
#include <system_error>
#include <unordered_set>

namespace nilvo::gui {

namespace {

namespace fs = std::filesystem;

// The regular files among the entries `jobs` entered (not a link, a name the receiver can take).
void keep_send_files(const agent::HostStatePtr& host, const std::vector<agent::HashJob>& jobs,
                     Shared<std::vector<GuiApp::SendFile>>& files) {
  // Collected without the lock, so the file system calls below do not hold up a thread that wants
  // the list.
  std::vector<GuiApp::SendFile> regular;
  for (const auto& job : jobs) {
    std::error_code ec;
    const fs::path path(job.path);
    // symlink_status does not follow links, so a link to a regular file is left out. A path whose
    // status cannot be read is not regular either and is passed over without a notice.
    if (!fs::is_regular_file(fs::symlink_status(path, ec)) || !core::env::valid_utf8(path.filename().string())) continue;
    regular.push_back({host, job.id, job.path});
  }
  std::lock_guard lock(files.mutex);
  // Drops the files whose send list no longer exists.
  std::erase_if(files.value, [](const GuiApp::SendFile& f) { return f.list.expired(); });
  for (auto& f : regular) files.value.push_back(std::move(f));
}

void walk_paths(const agent::HostStatePtr& host, const std::vector<std::string>& paths,
                Shared<std::vector<std::string>>& notices, Shared<std::vector<GuiApp::SendFile>>& files) {
  // The walk, then the plan's per-file limit on the whole list (entries of earlier additions too).
  agent::SendListAddition added = agent::walk_host_paths(*host, paths, signal::session_cell_get());
  std::vector<std::string> texts = send_list_notices(added);
  if (!texts.empty()) {
    std::lock_guard lock(notices.mutex);
    for (auto& t : texts) notices.value.push_back(std::move(t));
  }
  keep_send_files(host, added.jobs, files);
  // Comes last because it moves away the jobs that keep_send_files reads.
  if (!added.jobs.empty()) agent::hash_files(host, std::move(added.jobs));
}

// Shares the host by value: when the window switches to another list, as queued_send_step does, a
// walk under way still fills the list it began with.
boost::asio::awaitable<void> send_walk(agent::HostStatePtr host, std::vector<std::string> paths,
                                       SharedPtr<std::vector<std::string>> notices,
                                       SharedPtr<std::vector<GuiApp::SendFile>> files,
                                       std::shared_ptr<RepaintSignal> repaint) {
  // Named awaitable: GCC 12 destroys a temporary of a co_await expression twice.
  auto walking = runtime::run_blocking(
      [host, paths = std::move(paths), notices, files] { walk_paths(host, paths, *notices, *files); });
  co_await std::move(walking);
  if (repaint) repaint->request();
}

}  // namespace

void add_to_send_list(GuiApp& app, std::vector<std::string> paths) {
  if (paths.empty()) return;
  // Copied here because the spawn below moves the paths away. Without a runtime or a list they
  // stay recorded, but no walk starts.
  for (const auto& p : paths) app.pending_send_paths.push_back(p);
  if (!app.services.runtime || !app.send_list) return;
  std::erase_if(app.send_walks, [](const runtime::Task<void>& t) { return t.is_finished(); });
  app.send_walks.push_back(app.services.runtime->spawn(
      send_walk(app.send_list, std::move(paths), app.send_walk_notices, app.send_files, app.services.repaint)));
}

std::vector<std::string> send_file_paths(GuiApp& app) {
  if (!app.send_list) return {};
  std::unordered_set<std::uint64_t> listed;
  // Read before the mutex is taken, so the lock is not held during the catalog call.
  for (const auto& e : agent::catalog_file_list(*app.send_list)) listed.insert(e.id);
  std::vector<std::string> out;
  std::lock_guard lock(app.send_files->mutex);
  for (const auto& f : app.send_files->value) {
    // Both tests are needed: the file must belong to the current list and its id must still be in
    // the catalog. With files 4, 5 and 6 kept and 5 gone from the catalog, the paths of 4 and 6
    // are returned.
    if (f.list.lock() == app.send_list && listed.contains(f.id)) out.push_back(f.path);
  }
  return out;
}

}  // namespace nilvo::gui
