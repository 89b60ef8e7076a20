#include "webd/daemon/daemon.hpp"

#include "agent/runner/engine_switches.hpp"
#include "agent/runner/stop_signals.hpp"
#include "auth/access_token.hpp"
#include "core/identity.hpp"
#include "core/userdirs.hpp"
#include "net/http_server.hpp"
#include "platform/browser_launch.hpp"
#include "platform/named_mutex.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "s3/storage_state.hpp"
#include "settings/app_settings.hpp"
#include "signal/cells.hpp"
#include "tag/peer_table.hpp"
#include "transport/quic/io_thread.hpp"
#include "webd/shell/account_routes.hpp"
#include "webd/cloud/cloud_state.hpp"
#include "webd/shell/console.hpp"
#include "webd/shell/embedded_hub.hpp"
#include "webd/machine/firewall_routes.hpp"
#include "webd/shell/listener.hpp"
#include "webd/daemon/router.hpp"
#include "webd/transfers/sas_confirm.hpp"
#include "webd/shell/settings.hpp"
#include "webd/transfers/staging.hpp"
#include "webd/shell/startup_settings.hpp"
#include "webd/tags/tag_inbox.hpp"
#include "webd/tags/tag_status.hpp"
#include "webd/tags/tag_sync.hpp"
#include "webd/shell/tokens.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

namespace nilvo::webd {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kProfileKeyLimit = 5s;

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The parts of WebdState that come from the settings store, the environment and the file
// system: read on the blocking pool.
struct StartupInputs {
  agent::EngineSwitches switches;
  std::string download_dir;
  std::set<std::filesystem::path> picked_dirs;
};

StartupInputs read_startup_inputs() {
  StartupInputs in;
  const auto settings = settings::load_settings_with_defaults();
  const auto usage = share_usage_setting();
  const auto diagnostics = share_diagnostics_setting();
  in.switches = agent::engine_switches(settings, view(usage), view(diagnostics));
  in.download_dir = settings::default_download_dir();
  in.picked_dirs = seed_picked_dirs(in.download_dir, settings, home_folder());
  return in;
}

// The marker other programs look for to tell that a daemon runs: a shared lock on a file in
// the user's private runtime folder, held for the life of the process. Failures are ignored.
void hold_daemon_marker() {
  if (auto dir = core::user_temp_dir()) (void)platform::hold_running_marker(*dir / "nilvod-running.lock");
}

// The stored sign-in becomes the active account (or none); its outcome is not looked at.
asio::awaitable<void> activate_stored_account() {
  auto activating = runtime::run_blocking([] { return core::load_signed_in_account(); });
  (void)co_await std::move(activating);
}

// With an active account: the profile key, at most 5 s; the profile stays locked otherwise
// (and the profile-key loader tries again later).
asio::awaitable<void> fetch_profile_key_at_start(std::string signal_url) {
  if (!core::active_account()) co_return;
  auto fetching = runtime::within(fetch_daemon_profile_key(std::move(signal_url)), kProfileKeyLimit);
  const auto outcome = co_await std::move(fetching);
  if (!outcome) {
    say("nilvod: profile key fetch timed out \xE2\x80\x94 profile stays locked until the supervisor retries");
  } else if (outcome->kind == tag::ProfileKeyOutcome::Kind::Failed) {
    say("nilvod: profile key fetch failed (" + outcome->text +
        ") \xE2\x80\x94 profile stays locked until the supervisor retries");
  }
}

// The signed-in account's token for the hub, when one can be had.
asio::awaitable<void> hand_bearer_token_to_hub() {
  auto asking = auth::access_token();
  auto token = co_await std::move(asking);
  if (token) signal::signal_cell_set(std::move(*token));
}

// The listener was stopped by the stop handler, which ends the process: nothing else may end it.
asio::awaitable<void> wait_for_the_stop() {
  for (;;) co_await runtime::sleep_for(std::chrono::hours(1));
}

}  // namespace

WebdState make_webd_state() {
  WebdState state;
  state.allowed_hosts = std::make_shared<const std::vector<std::string>>();
  state.live = std::make_shared<LiveSessions>();
  state.picked_paths = std::make_shared<PathSet>();
  state.picked_dirs = std::make_shared<PathSet>();
  state.picker_busy = std::make_shared<std::atomic<bool>>(false);
  state.account = std::make_shared<AccountState>();
  state.profile_write_lock = std::make_shared<runtime::Mutex>();
  state.firewall = std::make_shared<FirewallState>(platform::firewall_backend());
  state.pending_sas = std::make_shared<PendingSas>();
  state.cloud = std::make_shared<CloudState>();
  state.tag_peers = std::make_shared<tag::TagPeerTable>();
  state.storage = std::make_shared<s3::StorageState>();
  state.tag_status = std::make_shared<TagStatus>();
  return state;
}

asio::awaitable<void> webd_run(std::vector<std::string> words) {
  hold_daemon_marker();
  auto activating = activate_stored_account();
  co_await std::move(activating);
  signal::signal_set_token_provider(auth::access_token_or_none);

  std::vector<std::string> skipped;
  auto parsed = parse_options(words, &skipped);
  if (std::holds_alternative<HelpRequested>(parsed)) {
    say(help_text());
    co_return;
  }
  if (!skipped.empty()) say(skipped_words_line(skipped));
  const DaemonOptions options = std::get<DaemonOptions>(std::move(parsed));

  std::string signal_url = options.signal;
  if (options.embed_signal) {
    auto starting = start_embedded_hub(options.signal_addr);
    auto hub = co_await std::move(starting);
    if (!hub) fatal(hub.error());
    signal_url = hub->signal_url;
  }
  auto unlocking = fetch_profile_key_at_start(signal_url);
  co_await std::move(unlocking);

  auto reading = runtime::run_blocking(read_startup_inputs);
  StartupInputs inputs = co_await std::move(reading);
  agent::apply_engine_switches(inputs.switches);
  auto handing = hand_bearer_token_to_hub();
  co_await std::move(handing);

  const auto allowed_hosts = parse_allowed_hosts(view(allowed_hosts_setting()));
  if (auto refusal = exposure_refusal(options.addr, allowed_hosts)) fatal(*refusal);
  if (!allowed_hosts.empty()) {
    say("nilvod: warning: NILVO_WEBD_ALLOWED_HOSTS is set \xE2\x80\x94 the page, its access token and cookie "
        "travel over plain HTTP to those names; use it only on a network you trust");
  }

  auto created = create_local_token(view(webd_token_setting()));
  if (!created) fatal(created.error());
  const auto token = std::make_shared<const std::string>(std::move(*created));

  WebdState state = make_webd_state();
  state.csrf_token = random_token();
  state.local_token = token;
  state.signal_url = signal_url;
  state.download_dir = std::move(inputs.download_dir);
  state.allowed_hosts = std::make_shared<const std::vector<std::string>>(allowed_hosts);
  state.picked_dirs->paths = std::move(inputs.picked_dirs);
  state.switches = inputs.switches;
  // Whether the firewall is on and the exception present: read once, nothing added unasked.
  runtime::spawn_detached(co_await asio::this_coro::executor, firewall_startup_check(state.firewall));
  // The page answers the engine's SAS questions. The profile-key loader is installed here with
  // the tag handlers.
  install_sas_confirmation(state);
  // The tag sync loop starts this inbox while the account's tag is usable.
  install_tag_inbox(state, co_await asio::this_coro::executor);

  auto binding = bind_or_probe(options);
  auto bound = co_await std::move(binding);
  if (!bound) fatal(bound.error());
  if (auto* running = std::get_if<AlreadyRunning>(&*bound)) {
    say(running->line);
    if (running->open_url) (void)platform::open_browser(*running->open_url);
    co_return;
  }
  auto& listener = std::get<BoundListener>(*bound);
  boost::system::error_code ec;
  state.port = listener.listener.local_endpoint(ec).port();
  WebdState sync_state = state;
  auto router = build_router(std::move(state));
  // The tag sync loop follows the signed-in account from here on (the routes' modules have
  // installed their hooks in the state by now).
  runtime::spawn_detached(co_await asio::this_coro::executor, tag_sync_task(std::move(sync_state)));

  say("nilvo web UI on " + interface_url(listener.addr) + "  (nilvod, C++ engine over QUIC/ngtcp2)");
  auto preparing = runtime::run_blocking([token] {
    std::vector<std::string> lines;
    if (auto staging = clear_upload_staging()) lines.push_back(std::move(*staging));
    auto published = publish_token(core::config_root(), *token);
    if (published) {
      lines.push_back("nilvod: local access token in " + published->string());
    } else {
      lines.push_back("nilvod: could not publish the local access token (" + published.error() +
                      ") \xE2\x80\x94 only the page this process opens will be authorized");
    }
    return lines;
  });
  const auto prepared = co_await std::move(preparing);
  for (const auto& line : prepared) say(line);

  // Standard error only: the daemon keeps no log file, and this line carries the token.
  const std::string entry = entry_url(listener.addr, *token);
  say("nilvod: authorized entry point (carries this session's token): " + entry);
  if (should_open_browser(options)) {
    // A failure to start the browser is not reported. There is no console window to hide here.
    (void)platform::open_browser(entry);
  }

  std::string failure = "the listener stopped accepting connections";
  const auto ex = co_await asio::this_coro::executor;
  auto serving = runtime::spawn(ex, net::serve_http(std::move(listener.listener), std::move(router),
                                                    net::HttpServerOptions{}));
  // SIGINT, SIGTERM: the listener stops, the live peer links close with "stopped by <signal>",
  // and the process ends as the signal ends it once those closes had their grace.
  const auto stopping = std::make_shared<std::atomic<bool>>(false);
  runtime::spawn_detached(ex, agent::stop_on_signal([serving, stopping]() mutable {
                            stopping->store(true);
                            serving.abort();
                          }));
  try {
    auto joining = serving.join();
    (void)co_await std::move(joining);
    if (stopping->load()) co_await wait_for_the_stop();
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
