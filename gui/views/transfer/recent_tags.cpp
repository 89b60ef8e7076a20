/*
 * Reads the pins in the background and hands their tags to the picker through a shared cell
 * guarded by a mutex. recent_tags_step never waits for the read: it returns a copy of what the
 * cell holds, which is empty until the first read is done.
 */
#include "gui/views/transfer/recent_tags.hpp"

#include "runtime/blocking_pool.hpp"

#include <algorithm>

namespace nilvo::gui {

namespace {

// The cell is held by shared pointer, so a read outlives its replacement in recent_tags_stale and
// writes harmlessly into the old cell. A failed read replaces the earlier names with none.
boost::asio::awaitable<void> read_recent_tags(std::shared_ptr<RecentTagsCell> cell,
                                              std::shared_ptr<RepaintSignal> repaint) {
  auto reading = runtime::run_blocking([] { return tag::load_pins(); });
  auto pins = co_await std::move(reading);
  std::vector<std::string> tags = pins ? recent_tags_of(*pins) : std::vector<std::string>{};
  {
    std::lock_guard lock(cell->mutex);
    cell->tags = std::move(tags);
  }
  if (repaint) repaint->request();
}

}  // namespace

std::vector<std::string> recent_tags_of(const tag::PinFile& pins) {
  std::vector<std::pair<std::string, std::int64_t>> rows;
  for (const auto& [key, pin] : pins.pins) rows.emplace_back(key, pin.last_verified);
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (auto& r : rows) out.push_back(std::move(r.first));
  return out;
}

std::vector<std::string> recent_tags_step(GuiApp& app, runtime::SteadyTime now) {
  auto& v = app.transfer_views;
  const bool running = v.recent_tags_task && !v.recent_tags_task->is_finished();
  const bool due = !v.recent_tags_read_at || now - *v.recent_tags_read_at >= kRecentTagsAge;
  if (!running && due && app.services.runtime) {
    // The time is taken at the start, so a failed read is not tried again in every frame.
    v.recent_tags_read_at = now;
    v.recent_tags_task = app.services.runtime->spawn(read_recent_tags(v.recent_tags, app.services.repaint));
  }
  std::lock_guard lock(v.recent_tags->mutex);
  return v.recent_tags->tags;
}

void recent_tags_stale(GuiApp& app, bool forget) {
  auto& v = app.transfer_views;
  v.recent_tags_read_at.reset();
  if (!forget) return;
  // Dropping the task as well lets the next step start a read at once. Without forget, a read
  // still running has to finish first.
  v.recent_tags = std::make_shared<RecentTagsCell>();
  v.recent_tags_task.reset();
}

}  // namespace nilvo::gui
