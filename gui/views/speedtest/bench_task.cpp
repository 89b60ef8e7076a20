/*
 * Runs the hardware benchmark as a coroutine on the app's runtime and hands progress and result
 * back through shared cells. start_benchmark resets the page's cells and spawns the task; the task
 * then writes to those cells and requests repaints, so it holds no reference to GuiApp.
 */
#include "gui/views/speedtest/bench_task.hpp"

#include "gui/settings.hpp"
#include "settings/app_settings.hpp"
#include "speedtest/benchmark.hpp"

namespace nilvo::gui::views {

std::string bench_dir(const SettingsMirror& settings) {
  if (!settings.out_dir.empty()) return settings.out_dir;
  return settings::default_download_dir();
}

const char* bench_stage_name(speedtest::BenchStep step) {
  switch (step) {
    case speedtest::BenchStep::DiskStart: return "disk";
    case speedtest::BenchStep::HashStart: return "hash";
    case speedtest::BenchStep::AesStart: return "crypto";
    default: return nullptr;
  }
}

namespace {

boost::asio::awaitable<void> bench_task(std::string dir, std::uint64_t mib, SharedPtr<std::string> stage,
                                        std::shared_ptr<std::atomic<bool>> stop, SharedPtr<BenchOutcome> outcome,
                                        std::shared_ptr<RepaintSignal> repaint) {
  speedtest::BenchRun run;
  run.dir = dir;
  run.mib = mib;
  run.cancel = stop;
  run.on_step = [stage, repaint](speedtest::BenchStep step, const settings::BenchReport&) {
    // Steps without a stage name give null here and leave the previous stage text standing.
    if (const char* name = bench_stage_name(step)) {
      stage->set(name);
      if (repaint) repaint->request();
    }
  };
  auto running = speedtest::benchmark_report(std::move(run));
  auto report = co_await std::move(running);
  BenchOutcome news;
  if (report) {
    // Cleared before the conversion, so the JSON is built from a report without a loopback figure.
    report->loopback_bps.reset();
    news.result = nlohmann::json(settings::bench_report_json(*report));
  } else {
    news.error = report.error();
  }
  outcome->set(std::move(news));
  // The outcome is set before this request, so the frame it wakes can already find it.
  if (repaint) repaint->request();
}

}  // namespace

bool benchmark_running(const GuiApp& app) { return app.bench_task_handle && !app.bench_task_handle->is_finished(); }

void start_benchmark(GuiApp& app) {
  if (benchmark_running(app) || !app.services.runtime) return;
  auto& page = app.speedtest_page;
  page.bench_error.reset();
  // Flag and stage are reset before the spawn because the task shares both: a later reset could
  // wipe out a stop request or a newer stage name.
  page.bench_stop->store(false);
  page.bench_stage->set("disk");
  app.bench_task_handle = app.services.runtime->spawn(bench_task(bench_dir(app.settings), bench_mib_setting(), page.bench_stage,
                                                          page.bench_stop, page.bench_outcome, app.services.repaint));
}

}  // namespace nilvo::gui::views
