/*
 * Puts the speed-test views into the app's hook slots through small lambdas that forward to them,
 * so the shell can draw the page and the peer modal's content.
 */
#include "gui/views/speedtest/page.hpp"

#include "gui/views/speedtest/bench_view.hpp"
#include "gui/views/speedtest/history_view.hpp"
#include "gui/views/speedtest/peer_dialog.hpp"
#include "gui/views/speedtest/run_view.hpp"

namespace nilvo::gui::views {

void register_speedtest_page(GuiApp& app) {
  app.hooks.speedtest_run_view = [](GuiApp& a, const SpeedtestComposition& view) {
    // Before each draw, a finished history export hands over its result here.
    take_export_news(a, a.services.clock().now());
    speedtest_run_view(a, view);
  };
  app.hooks.bench_view = [](GuiApp& a, const SpeedtestComposition& view) { bench_view(a, view); };
  app.hooks.speedtest_history_view = [](GuiApp& a, const SpeedtestComposition& view) {
    speedtest_history_view(a, view);
  };
  app.modal_contents.speedtest = [](const PeerSpeedtestDialog& in, bool& close_requested) { peer_speedtest_dialog(in, close_requested); };
}

}  // namespace nilvo::gui::views
