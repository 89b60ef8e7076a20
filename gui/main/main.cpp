// nilvo_gui: the desktop client's entry. Reads the command line, takes the presence marker,
// writes the launcher entry, installs the QUIC engine, builds the runtime, and hands over to the
// window.
#include "gui/app/cards.hpp"
#include "gui/main/compose.hpp"
#include "gui/app/launch.hpp"
#include "gui/app/services.hpp"
#include "gui/main/window.hpp"
#include "gui/settings.hpp"
#include "core/keychain.hpp"
#include "core/userdirs.hpp"
#include "net/http_client.hpp"
#include "platform/descriptors.hpp"
#include "platform/file_picker.hpp"
#include "runtime/events.hpp"
#include "runtime/free_memory.hpp"
#include "runtime/runtime.hpp"
#include "transport/quic/io_thread.hpp"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace nilvo;

// SIGTERM and SIGINT end the loop as a closed window does; SIGUSR1 asks for a screenshot,
// SIGUSR2 for the test drop.
void watch_signals(boost::asio::signal_set& set, gui::LoopSignals& signals) {
  set.async_wait([&set, &signals](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    if (sig == SIGUSR1) {
      signals.screenshot = true;
    } else if (sig == SIGUSR2) {
      signals.drop = true;
    } else {
      signals.quit = true;
    }
    gui::wake_window_loop();
    watch_signals(set, signals);
  });
}

// The program: the launch request from the command line, the process-wide set-up, the window
// with the composed application, and the orderly stop after it closes.
int gui_launch(int argc, char** argv) {
  // The library's lines reach standard error as the command line and the daemon print them: the
  // profile's and the secrets' failures, the links' and routes' notes, the hub's refusals, the
  // tag tasks' warnings and, with NILVO_DEBUG_MC, the multiconnect debug lines.
  const auto printing = runtime::print_events_to_stderr();
  // Before any thread: the window hosts transfer after transfer, and what it keeps between them
  // should not depend on which of its threads' arenas a transfer's chunk buffers went to.
  runtime::map_large_blocks(std::size_t{1} << 20);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (gui::asks_for_help(args)) {
    std::fputs(std::string(gui::launch_usage()).c_str(), stdout);
    return 0;
  }
  if (gui::asks_for_version(args)) {
    std::fputs(gui::launch_version().c_str(), stdout);
    return 0;
  }
  gui::LaunchRequest request = gui::launch_request_from_args(args);
  platform::raise_open_file_limit();
  core::reserve_descriptors(core::kDescriptorsAtStart);

  core::keychain_init();
  // The QUIC engine's I/O threads, as the command line and the daemon have them (without them
  // every endpoint's packets ran on the runtime's pool, crossing its threads), made before the
  // runtime so that they go after everything the runtime holds.
  transport::quic::Engine quic_engine;
  quic_engine.install();
  // One session at a time, as the command line: its default worker count is capped the same way
  // (runtime/runtime.hpp). With a worker per processor, a speed test over eight TLS streams took a
  // quarter more processor time than with two, for the same bytes.
  auto runtime = std::make_shared<runtime::Runtime>(runtime::Runtime::Options{.default_cap = runtime::kOneTransferWorkerCap});
  runtime->start();
  runtime->make_global();
  gui::LoopSignals signals;
  boost::asio::signal_set signal_set(runtime->context(), SIGTERM, SIGINT, SIGUSR1);
  signal_set.add(SIGUSR2);
  watch_signals(signal_set, signals);

  auto platform = gui::linux_platform_services();
  // The presence marker and the launcher entry: a failure does not stop the start.
  (void)platform->hold_running_marker();
  if (auto registered = platform->register_app_identity(); !registered) {
    std::fprintf(stderr, "nilvo: launcher entry: %s\n", registered.error().c_str());
  }

  gui::WindowOptions options;
  options.trace_file = gui::trace_file_setting();
  options.screenshot_file = gui::screenshot_file_setting();
  options.test_drop_file = gui::test_drop_file_setting();
  if (auto root = core::config_root()) options.ini_file = *root / "imgui.ini";

  const int status = gui::run_window(options, signals, runtime->clock(), [&](std::shared_ptr<gui::RepaintSignal> repaint, float pixels_per_point) {
    gui::AppServices services;
    services.runtime = runtime;
    services.http = net::make_pooled_curl_http_client();
    services.processes = gui::system_process_runner();
    services.platform = platform;
    services.repaint = std::move(repaint);
    gui::CreateOptions create;
    create.pixels_per_point = pixels_per_point;
    auto app = gui::compose_gui_app(std::move(request), std::move(services), create);
    // A routine the program calls left unset is a step that would silently not happen.
    for (const auto& hook : gui::unset_hooks(*app)) std::fprintf(stderr, "nilvo: composition: %s is not set\n", hook.c_str());
    if (auto card = gui::test_card_setting()) gui::notify(*app, *card, "", gui::NotifyTarget{});
    return app;
  });
  signal_set.cancel();
  // A file dialog still open is closed: the blocking job that waits for it would hold the end.
  platform::close_file_dialogs();
  runtime->stop();
  runtime->join();
  return status;
}

}  // namespace

int main(int argc, char** argv) { return gui_launch(argc, argv); }
