#include "gui/app/send_list.hpp"

#include "agent/send/send_list.hpp"
#include "gui/app/send_notices.hpp"
#include "runtime/blocking_pool.hpp"
#include "signal/cells.hpp"

namespace nilvo::gui {

namespace {

void walk_paths(const agent::HostStatePtr& host, const std::vector<std::string>& paths,
                Shared<std::vector<std::string>>& notices) {
  // The walk, then the plan's per-file limit on the whole list (entries of earlier additions too).
  agent::SendListAddition added = agent::walk_host_paths(*host, paths, signal::session_cell_get());
  std::vector<std::string> texts = send_list_notices(added);
  if (!texts.empty()) {
    std::lock_guard lock(notices.mutex);
    for (auto& t : texts) notices.value.push_back(std::move(t));
  }
  if (!added.jobs.empty()) agent::hash_files(host, std::move(added.jobs));
}

boost::asio::awaitable<void> send_walk(agent::HostStatePtr host, std::vector<std::string> paths,
                                       SharedPtr<std::vector<std::string>> notices,
                                       std::shared_ptr<RepaintSignal> repaint) {
  // Named awaitable: GCC 12 destroys a temporary of a co_await expression twice.
  auto walking = runtime::run_blocking([host, paths = std::move(paths), notices] { walk_paths(host, paths, *notices); });
  co_await std::move(walking);
  if (repaint) repaint->request();
}

}  // namespace

void add_to_send_list(GuiApp& app, std::vector<std::string> paths) {
  if (paths.empty()) return;
  for (const auto& p : paths) app.pending_send_paths.push_back(p);
  if (!app.services.runtime || !app.send_list) return;
  std::erase_if(app.send_walks, [](const runtime::Task<void>& t) { return t.is_finished(); });
  app.send_walks.push_back(app.services.runtime->spawn(
      send_walk(app.send_list, std::move(paths), app.send_walk_notices, app.services.repaint)));
}

}  // namespace nilvo::gui
