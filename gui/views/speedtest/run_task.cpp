/*
 * Turns the page state into run options, claims the live record, and spawns the shared task with
 * the page's job and a repaint callback.
 */
#include "gui/views/speedtest/run_task.hpp"

#include "core/text.hpp"

namespace nilvo::gui::views {

speedtest::SpeedtestOptions speedtest_config(const SpeedtestPageState& page) {
  speedtest::SpeedtestOptions o;
  o.server = std::string(core::trim_unicode_space(page.server));
  o.https = page.https;
  o.streams = static_cast<std::size_t>(page.streams);
  o.secs = page.secs;
  o.multiconnect = page.multiconnect;
  if (page.multiconnect) o.interfaces = speedtest::bind_addresses(page.st_ifaces);
  return o;
}

bool start_speedtest(GuiApp& app) {
  if (!app.services.runtime) return false;
  auto& page = app.speedtest_page;
  {
    // The check and the move to stage 1 share one lock, so two starts cannot both pass; the lock
    // is released before the spawn.
    std::lock_guard lock(*page.job->control.lock);
    auto& live = *page.job->control.live;
    if (live.stage >= 1 && live.stage <= 4) return false;
    live.stage = 1;  // connecting; the task starts the record afresh
    live.live_bps = 0;
  }
  // Drops the picked history row.
  page.selected_run.reset();
  std::shared_ptr<RepaintSignal> repaint = app.services.repaint;
  app.speedtest_task = app.services.runtime->spawn(speedtest::service_speedtest_task(speedtest_config(page), page.job, [repaint] {
    if (repaint) repaint->request();
  }));
  // The next frame shows the run (the central panel paces the frames from then on).
  if (repaint) repaint->request();
  return true;
}

// Only raises the flag; the task ends the run itself.
void stop_speedtest(GuiApp& app) { app.speedtest_page.job->control.cancel->store(true); }

}  // namespace nilvo::gui::views
