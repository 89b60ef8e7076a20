/*
 * Carries a dialog's answer from a worker to the frame through one mutex-guarded cell. start_pick
 * empties the cell, notes the purpose and spawns pick_job, which fills the cell; take_pick empties
 * it again and acts on what it held. The task never touches pick_for, so only the cell needs the
 * lock.
 */
#include "gui/app/picker.hpp"

#include "gui/app/send_list.hpp"
#include "runtime/blocking_pool.hpp"

#include <utility>

namespace nilvo::gui {

namespace {

boost::asio::awaitable<void> pick_job(std::shared_ptr<PlatformServices> platform, bool folders,
                                      std::shared_ptr<PickAnswerCell> cell, std::shared_ptr<RepaintSignal> repaint) {
  auto asking = runtime::run_blocking([platform, folders] { return platform->pick_paths(folders); });
  auto answer = co_await std::move(asking);
  {
    std::lock_guard lock(cell->mutex);
    cell->answer = std::move(answer);
  }
  // Asked for after the answer is stored and the lock released, so the frame it brings can find
  // the answer.
  if (repaint) repaint->request();
}

}  // namespace

bool picking(const GuiApp& app) {
  return app.transfer_views.pick_task && !app.transfer_views.pick_task->is_finished();
}

bool start_pick(GuiApp& app, PickFor what) {
  if (picking(app) || !app.services.runtime || !app.services.platform) return false;
  auto& v = app.transfer_views;
  {
    std::lock_guard lock(v.picked->mutex);
    // An answer still waiting from an earlier dialog would otherwise be applied under the new
    // pick_for.
    v.picked->answer.reset();
  }
  v.pick_for = what;
  v.pick_task = app.services.runtime->spawn(
      pick_job(app.services.platform, what != PickFor::SendFiles, v.picked, app.services.repaint));
  return true;
}

void take_pick(GuiApp& app) {
  auto& v = app.transfer_views;
  std::optional<std::expected<std::vector<std::string>, std::string>> answer;
  {
    std::lock_guard lock(v.picked->mutex);
    answer = std::exchange(v.picked->answer, std::nullopt);
  }
  if (!answer) return;
  if (!*answer) {
    app.add_notice(std::move(answer->error()));
    return;
  }
  std::vector<std::string> paths = std::move(**answer);
  if (paths.empty()) return;  // cancelled
  switch (v.pick_for) {
    case PickFor::SendFiles: add_to_send_list(app, std::move(paths)); return;
    // Cannot grow the list, since an empty one has returned above; of three paths the first stays.
    case PickFor::SendFolder: paths.resize(1); add_to_send_list(app, std::move(paths)); return;
    case PickFor::OutDir: app.settings.out_dir = std::move(paths.front()); return;
  }
}

}  // namespace nilvo::gui
