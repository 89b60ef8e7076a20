/*
 * Runs the release check, the download and the installation as coroutines on the app's runtime,
 * with the blocking calls moved to the pool. Each stores its outcome in shared cells first and
 * asks for a repaint last, so the frame that follows finds it. The check's result supplies the
 * version and asset for the download, which records the staged installer that the installation
 * needs. A started installer raises a flag that the frame step turns into a close command.
 */
#include "gui/app/update_tasks.hpp"

#include "core/version.hpp"
#include "gui/settings.hpp"
#include "runtime/blocking_pool.hpp"
#include "update/install.hpp"

namespace nilvo::gui {

namespace {

using Phase = UpdateStatus::Phase;

// Built from an empty status, so the version, error and path of the phase before do not linger.
UpdateStatus phase(Phase p) {
  UpdateStatus s;
  s.phase = p;
  return s;
}

UpdateStatus failed(std::string text) {
  UpdateStatus s;
  s.phase = Phase::Failed;
  s.error = std::move(text);
  return s;
}

// Finished tasks are dropped at each addition; install_staged_update reads the same list to see
// whether something still runs.
void keep_task(GuiApp& app, runtime::Task<void> task) {
  std::erase_if(app.update_tasks, [](const runtime::Task<void>& t) { return t.is_finished(); });
  app.update_tasks.push_back(std::move(task));
}

// The parameters are taken by value because the coroutine runs on after the function that spawned
// it has returned.
boost::asio::awaitable<void> check_task(SharedPtr<UpdateStatus> cell, std::shared_ptr<net::HttpClient> http,
                                        UpdateSite site, std::shared_ptr<RepaintSignal> repaint) {
  auto result = co_await runtime::run_blocking([&] {
    const update::UpdateTarget target{.platform = kUpdatePlatform, .kind = kUpdateKind, .site_base = site.base};
    return update::check_latest_release(*http, target, site.options, core::kProgramVersion);
  });
  cell->set(update_check_outcome(result));
  if (repaint) repaint->request(std::chrono::milliseconds(0));
}

boost::asio::awaitable<void> download_update(SharedPtr<UpdateStatus> cell,
                                           SharedPtr<std::optional<update::StagedInstaller>> staged,
                                           std::shared_ptr<net::HttpClient> http, UpdateSite site,
                                           UpdateStatus available, std::shared_ptr<RepaintSignal> repaint) {
  auto result = co_await runtime::run_blocking([&]() -> std::expected<update::StagedInstaller, std::string> {
    std::filesystem::path folder;
    // update_site() leaves the folder unset, so the default folder is looked up here on the pool,
    // and a failure to get it becomes the Failed text.
    if (site.folder) {
      folder = *site.folder;
    } else {
      auto f = update::updates_folder();
      if (!f) return std::unexpected(f.error());
      folder = *f;
    }
    const update::UpdateTarget target{.platform = kUpdatePlatform, .kind = kUpdateKind, .site_base = site.base};
    return update::download_installer(*http, available.version, available.asset, target, site.options, folder);
  });
  if (!result) {
    cell->set(failed(result.error()));
  } else {
    // Recorded before Ready is stored: whoever sees Ready can start install_task, which reads this
    // cell.
    staged->set(*result);
    UpdateStatus ready;
    ready.phase = Phase::Ready;
    ready.version = available.version;
    ready.path = result->path.string();
    cell->set(std::move(ready));
  }
  if (repaint) repaint->request(std::chrono::milliseconds(0));
}

boost::asio::awaitable<void> install_task(SharedPtr<UpdateStatus> cell,
                                          SharedPtr<std::optional<update::StagedInstaller>> staged,
                                          std::string path, std::shared_ptr<std::atomic<bool>> started,
                                          std::shared_ptr<RepaintSignal> repaint) {
  // A copy of the record, possibly empty, goes to run_staged_installer together with the path
  // shown as ready.
  const auto record = staged->copy();
  auto result = co_await runtime::run_blocking([&] { return update::run_staged_installer(record, path); });
  if (!result) {
    cell->set(failed(result.error()));
  } else {
    // Success leaves the status as it was; the flag alone tells update_install_step.
    started->store(true);
  }
  if (repaint) repaint->request(std::chrono::milliseconds(0));
}

}  // namespace

UpdateSite update_site() {
  UpdateSite site;
  site.base = update_site_setting();
  site.options.ca_file = update_ca_file_setting();
  // An unset stall time or cap leaves the value FetchOptions starts with.
  if (auto stall = update_stall_setting()) site.options.stall_timeout = *stall;
  if (auto cap = update_cap_setting()) site.options.installer_cap = *cap;
  return site;
}

UpdateStatus update_check_outcome(const std::expected<std::optional<update::UpdateCandidate>, std::string>& result) {
  if (!result) return failed(result.error());
  UpdateStatus s;
  // Two levels: the outer one holds an error, the inner one is empty when the check succeeded
  // without finding a candidate.
  if (!*result) {
    s.phase = Phase::UpToDate;
    return s;
  }
  s.phase = Phase::Available;
  s.version = (*result)->version;
  s.notes_url = (*result)->notes_url;
  s.asset = (*result)->asset;
  return s;
}

void start_update_check(GuiApp& app) {
  // Set before the spawn, so that it cannot overwrite the task's result, and so that
  // maybe_start_update_check finds a check under way.
  app.update_status->set(phase(Phase::Checking));
  if (!app.services.runtime || !app.services.http) {
    app.update_status->set(failed("no network client"));
    return;
  }
  keep_task(app, app.services.runtime->spawn(check_task(app.update_status, app.services.http, update_site(),
                                                        app.services.repaint)));
}

// `available` must not refer into the status cell, as the first line replaces the cell's value
// before the version and asset are copied into the task.
void start_update_download(GuiApp& app, const UpdateStatus& available) {
  app.update_status->set(phase(Phase::Downloading));
  if (!app.services.runtime || !app.services.http) {
    app.update_status->set(failed("no network client"));
    return;
  }
  keep_task(app, app.services.runtime->spawn(download_update(app.update_status, app.staged_installer, app.services.http,
                                                           update_site(), available, app.services.repaint)));
}

// The list holds checks and downloads too, so one of those still unfinished also makes this call
// return without effect.
void install_staged_update(GuiApp& app, const UpdateStatus& ready) {
  if (!app.services.runtime) return;
  // One installation at a time: a second click while the first is checking does nothing.
  for (const auto& t : app.update_tasks)
    if (!t.is_finished()) return;
  keep_task(app, app.services.runtime->spawn(install_task(app.update_status, app.staged_installer, ready.path,
                                                          app.install_started, app.services.repaint)));
}

void update_install_step(GuiApp& app, Frame& frame) {
  // Reads and clears the flag in one step, so one start asks for one close.
  if (!app.install_started->exchange(false)) return;
  frame.output.viewport_commands.push_back(CloseWindow{});
}

}  // namespace nilvo::gui
