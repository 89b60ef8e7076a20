#include "webd/daemon.hpp"
#include "webd/settings.hpp"

#include "core/env.hpp"
#include "core/userdirs.hpp"
#include "net/http_server.hpp"
#include "platform/browser_launch.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "s3/settings.hpp"
#include "webd/console.hpp"
#include "webd/embedded_hub.hpp"
#include "webd/listener.hpp"
#include "webd/router.hpp"
#include "webd/staging.hpp"
#include "webd/startup_settings.hpp"
#include "webd/tokens.hpp"
#include "transport/quic/io_thread.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <exception>

// GCC 12 pairs asio's aligned coroutine-frame allocation with its matching delete wrongly
// when both are inlined here (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace nilvo::webd {

namespace asio = boost::asio;

namespace {

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The parts of WebdState that come from the settings store, the environment and the file
// system: read on the blocking pool.
struct StartupInputs {
  EngineSwitches switches;
  std::string download_dir;
  std::set<std::filesystem::path> picked_dirs;
};

StartupInputs read_startup_inputs() {
  StartupInputs in;
  const auto settings = s3::load_settings_with_defaults();
  const auto usage = share_usage_setting();
  const auto diagnostics = share_diagnostics_setting();
  in.switches = engine_switches(settings, view(usage), view(diagnostics));
  in.download_dir = s3::default_download_dir();
  in.picked_dirs = seed_picked_dirs(in.download_dir, settings, home_folder());
  return in;
}

}  // namespace

asio::awaitable<void> webd_run(std::vector<std::string> words) {
  // Account activation, the signalling token source and the firewall thread come here, before
  // the command line is read, with the account and firewall subsystems.
  auto parsed = parse_options(words);
  if (std::holds_alternative<HelpRequested>(parsed)) {
    say(kUsageLine);
    co_return;
  }
  const DaemonOptions options = std::get<DaemonOptions>(std::move(parsed));

  std::string signal_url = options.signal;
  if (options.embed_signal) {
    auto starting = start_embedded_hub(options.signal_addr);
    auto hub = co_await std::move(starting);
    if (!hub) fatal(hub.error());
    signal_url = hub->signal_url;
  }
  // The profile-key fetch (5 s limit) comes here with the tag client; the bearer token for the
  // signalling client after the switches, with the account client.

  auto reading = runtime::run_blocking(read_startup_inputs);
  StartupInputs inputs = co_await std::move(reading);

  const auto allowed_hosts = parse_allowed_hosts(view(allowed_hosts_setting()));
  if (auto refusal = exposure_refusal(options.addr, allowed_hosts)) fatal(*refusal);

  const auto token = std::make_shared<const std::string>(
      create_local_token(view(webd_token_setting())));

  WebdState state;
  state.csrf_token = random_token();
  state.local_token = token;
  state.signal_url = signal_url;
  state.download_dir = std::move(inputs.download_dir);
  state.allowed_hosts = std::make_shared<const std::vector<std::string>>(allowed_hosts);
  state.picked_paths = std::make_shared<PathSet>();
  state.picked_dirs = std::make_shared<PathSet>();
  state.picked_dirs->paths = std::move(inputs.picked_dirs);
  state.switches = inputs.switches;
  // The SAS handler and the profile-key supervisor are installed here with the transfer and
  // tag handlers.
  auto router = build_router(state);

  auto binding = bind_or_probe(options);
  auto bound = co_await std::move(binding);
  if (!bound) fatal(bound.error());
  if (auto* running = std::get_if<AlreadyRunning>(&*bound)) {
    say(running->line);
    if (running->open_url) (void)platform::open_browser(*running->open_url);
    co_return;
  }
  auto& listener = std::get<BoundListener>(*bound);

  say("nilvo web UI on " + interface_url(listener.addr) + "  (nilvod, C++ engine over QUIC/ngtcp2)");
  auto preparing = runtime::run_blocking([token] {
    std::vector<std::string> lines;
    if (auto staging = clear_upload_staging()) lines.push_back(std::move(*staging));
    auto published = publish_token(core::config_root(), *token);
    if (published) {
      lines.push_back("nilvod: local access token in " + published->string());
    } else {
      lines.push_back("nilvod: could not publish the local access token (" + published.error() +
                      ") — only the page this process opens will be authorized");
    }
    return lines;
  });
  const auto prepared = co_await std::move(preparing);
  for (const auto& line : prepared) say(line);

  const std::string entry = entry_url(listener.addr, *token);
  say("nilvod: authorized entry point (carries this session's token): " + entry);
  if (should_open_browser(options)) {
    // A failure to start the browser is not reported. There is no console window to hide here.
    (void)platform::open_browser(entry);
  }

  std::string failure = "the listener stopped accepting connections";
  try {
    auto serving = net::serve_http(std::move(listener.listener), std::move(router), net::HttpServerOptions{});
    co_await std::move(serving);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  fatal("nilvod: server error: " + failure);
}

int webd_main(int argc, char** argv) {
  // The library's lines (the transfers', the embedded hub's) reach standard error through the
  // event sink.
  const auto printing = runtime::print_events_to_stderr();
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  // The QUIC engine's I/O threads, before the runtime: it goes after everything the runtime holds.
  transport::quic::Engine quic_engine;
  quic_engine.install();
  std::optional<runtime::Runtime> rt;
  try {
    rt.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::abort();
  }
  rt->make_global();
  try {
    rt->block_on(webd_run(std::move(words)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nilvod: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace nilvo::webd
