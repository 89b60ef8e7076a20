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
#include "webd/shell/instance.hpp"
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
  settings::publish_storage_units(settings);
  const auto usage = share_usage_setting();
  const auto diagnostics = share_diagnostics_setting();
  in.switches = agent::engine_switches(settings, view(usage), view(diagnostics));
  in.download_dir = settings::default_download_dir();
  in.picked_dirs = seed_picked_dirs(in.download_dir, settings, home_folder());
  return in;
}

// How long a second start waits for the daemon that holds its configuration root to say where
// it is (that one may still be starting: its embedded hub, its profile key).
constexpr auto kClaimWait = 15s;

// The stored sign-in becomes the active account (or none); its outcome is not looked at.
asio::awaitable<void> activate_stored_account() {
  auto activating = runtime::run_blocking([] { return core::load_signed_in_account(); });
  (void)co_await std::move(activating);
}

// With an active account: the profile key, at most 5 s; the profile stays locked otherwise
// (and the profile-key loader tries again later).
asio::awaitable<void> fetch_profile_key_at_start(std::string signal_url) {
  if (!core::active_account()) co_return;
  // The request itself ends a second after the limit: the time-out could not cut it short.
  auto fetching = runtime::within(fetch_daemon_profile_key(std::move(signal_url), kProfileKeyLimit + 1s),
                                  kProfileKeyLimit);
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
  state.firewall = std::make_shared<FirewallState>(daemon_exception_ports());
  state.pending_sas = std::make_shared<PendingSas>();
  state.cloud = std::make_shared<CloudState>();
  state.staging = std::make_shared<StagingArea>();
  state.opener_page = std::make_shared<OpenerPage>();
  state.tag_peers = std::make_shared<tag::TagPeerTable>();
  state.storage = std::make_shared<s3::StorageState>();
  state.tag_status = std::make_shared<TagStatus>();
  return state;
}

namespace {

// Another daemon holds this configuration root: say where it is, point the browser there the
// way the first start would have (through the running daemon's own page file, which that
// daemon removes), and end with status 0 (the user has the daemon they asked for).
asio::awaitable<void> refuse_second_start(const DaemonOptions& options, RunningDaemon running) {
  if (running.addr.empty()) leave("nilvod: already running (it has not finished starting)");
  auto reading = runtime::run_blocking([] {
    const auto root = core::config_root();
    return std::pair(read_published_token(root), root ? *root / kTokenFileName : std::filesystem::path());
  });
  const auto [token, token_file] = co_await std::move(reading);
  const bool opening = should_open_browser(options) && !running.opener_page.empty();
  const auto note = already_running_note(running, token, token_file, opening);
  if (opening) {
    auto writing = runtime::run_blocking([&running, &note] { return write_opener_page(running.opener_page, note.url); });
    if (auto written = co_await std::move(writing)) (void)platform::open_browser_file(running.opener_page);
  }
  leave(note.line);
}

// The state every handler shares, from the tokens, the allowed hosts and the start-up inputs.
WebdState assemble_state(std::shared_ptr<const std::string> token, std::string signal_url,
                         std::vector<std::string> allowed_hosts, StartupInputs inputs) {
  WebdState state = make_webd_state();
  state.csrf_token = random_token();
  state.local_token = std::move(token);
  state.page_cookie = std::make_shared<const std::string>(random_token());
  state.signal_url = std::move(signal_url);
  state.download_dir = std::move(inputs.download_dir);
  state.allowed_hosts = std::make_shared<const std::vector<std::string>>(std::move(allowed_hosts));
  state.picked_dirs->paths = std::move(inputs.picked_dirs);
  state.switches = inputs.switches;
  return state;
}

// The signalling URL (the embedded hub's when asked for), the profile key, the engine's
// switches and the hub's bearer token; the state every handler shares.
asio::awaitable<WebdState> prepare(const DaemonOptions& options) {
  std::string signal_url = options.signal;
  std::string speedtest_hub;
  bool without_sign_in = false;
  if (options.embed_signal) {
    auto starting = start_embedded_hub(options.signal_addr);
    auto hub = co_await std::move(starting);
    if (!hub) fatal(hub.error());
    signal_url = hub->signal_url;
    if (hub->speedtest) speedtest_hub = hub->signal_url;
    without_sign_in = !hub->sign_in;
  }
  auto unlocking = fetch_profile_key_at_start(signal_url);
  co_await std::move(unlocking);

  auto reading = runtime::run_blocking(read_startup_inputs);
  StartupInputs inputs = co_await std::move(reading);
  agent::apply_engine_switches(inputs.switches);
  auto handing = hand_bearer_token_to_hub();
  co_await std::move(handing);

  auto allowed_hosts = parse_allowed_hosts(view(allowed_hosts_setting()));
  if (auto refusal = exposure_refusal(options.addr, allowed_hosts)) fatal(*refusal);
  if (!allowed_hosts.empty()) {
    say("nilvod: warning: NILVO_WEBD_ALLOWED_HOSTS is set \xE2\x80\x94 the page, its access token and cookie "
        "travel over plain HTTP to those names; use it only on a network you trust");
  }
  auto created = create_local_token(view(webd_token_setting()));
  if (!created) fatal(created.error());
  auto state = assemble_state(std::make_shared<const std::string>(std::move(*created)), signal_url,
                              std::move(allowed_hosts), std::move(inputs));
  state.speedtest_hub_url = std::move(speedtest_hub);
  state.hub_embedded = options.embed_signal;
  state.hub_without_sign_in = without_sign_in;
  co_return state;
}

// The staging folders nobody holds, the token file, the entry point on standard error, the
// running marker's text; then the browser, on a page file that forwards to the entry URL (a
// command line is readable by every user of the machine, so the URL never stands in one).
asio::awaitable<void> publish_and_open(const DaemonOptions& options, const std::string& addr,
                                       std::shared_ptr<const std::string> token,
                                       std::shared_ptr<OpenerPage> opener, platform::RunningMarker& marker) {
  const std::string entry = entry_url(addr, *token);
  auto preparing = runtime::run_blocking([token, addr] {
    std::vector<std::string> lines;
    if (auto staging = clear_abandoned_staging()) lines.push_back(std::move(*staging));
    auto published = publish_token(core::config_root(), *token);
    if (published) {
      lines.push_back("nilvod: local access token in " + published->string());
    } else {
      lines.push_back("nilvod: could not publish the local access token (" + published.error() +
                      ") \xE2\x80\x94 only the page this process opens will be authorized");
    }
    lines.push_back(entry_point_line(addr, published ? std::optional(*published) : std::nullopt));
    return lines;
  });
  const auto prepared = co_await std::move(preparing);
  for (const auto& line : prepared) say(line);

  const bool opening = should_open_browser(options);
  auto writing = runtime::run_blocking([&]() -> std::filesystem::path {
    auto dir = core::user_temp_dir();
    const auto file = dir ? opener_page_path(*dir, static_cast<long>(::getpid())) : std::filesystem::path();
    // A second start writes the page there too (it learns the path from the marker), for this
    // daemon to remove.
    if (!file.empty()) opener->adopt(file);
    (void)marker.publish(marker_text(RunningDaemon{addr, file}));
    if (!opening || file.empty() || !opener->write(file, entry)) return {};
    return file;
  });
  const auto page = co_await std::move(writing);
  // A failure to start the browser is not reported. There is no console window to hide here.
  if (!page.empty()) (void)platform::open_browser_file(page);
}

// Serves until the listener fails, or until SIGINT or SIGTERM: then the listener stops, the live
// peer links close with "stopped by <signal>", the page file goes, and the process ends as the
// signal ends it once those closes had their grace.
asio::awaitable<void> serve_until_stopped(boost::asio::ip::tcp::acceptor listener,
                                          std::shared_ptr<const net::Router> router,
                                          std::shared_ptr<OpenerPage> opener) {
  std::string failure = "the listener stopped accepting connections";
  const auto ex = co_await asio::this_coro::executor;
  auto serving = runtime::spawn(ex, net::serve_http(std::move(listener), std::move(router), daemon_server_options()));
  const auto stopping = std::make_shared<std::atomic<bool>>(false);
  runtime::spawn_detached(ex, agent::stop_on_signal([serving, stopping, opener]() mutable {
                            stopping->store(true);
                            serving.abort();
                            opener->remove();
                          }));
  try {
    auto joining = serving.join();
    (void)co_await std::move(joining);
    if (stopping->load()) co_await wait_for_the_stop();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  opener->remove();
  fatal("nilvod: server error: " + failure);
}

}  // namespace

net::HttpServerOptions daemon_server_options() {
  net::HttpServerOptions options;
  // Connections that have not shown the token (nor become the events socket): a local process
  // without the token can hold no more than these, each refused on its head and closed; when
  // they are all taken, the one idle longest makes room for a new one.
  options.pending.total = kUnauthorizedConnections;
  options.pending.shed_after = std::chrono::milliseconds(250);
  options.pending_until_head_checked = true;
  return options;
}

asio::awaitable<void> webd_run(std::vector<std::string> words) {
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

  // One daemon per configuration root, before anything is bound, published or cleared.
  auto claiming = runtime::run_blocking([] { return claim_instance(core::config_root(), kClaimWait); });
  InstanceClaim claim = co_await std::move(claiming);
  if (claim.running) {
    auto refusing = refuse_second_start(options, std::move(*claim.running));
    co_await std::move(refusing);
  }

  auto preparing = prepare(options);
  WebdState state = co_await std::move(preparing);
  // Whether the firewall is on and the exception present: read once, nothing added unasked.
  runtime::spawn_detached(co_await asio::this_coro::executor, firewall_rule_thread(state.firewall));
  // The page answers the engine's SAS questions. The profile-key loader is installed here with
  // the tag handlers.
  install_sas_confirmation(state);
  // The tag sync loop starts this inbox while the account's tag is usable.
  install_tag_inbox(state, co_await asio::this_coro::executor);

  auto binding = bind_or_probe(options);
  auto bound = co_await std::move(binding);
  if (!bound) fatal(bound.error());
  if (auto* running = std::get_if<AlreadyRunning>(&*bound)) {
    // Something that answers like a daemon holds the address (a daemon of another profile).
    if (running->open_url) (void)platform::open_browser(*running->open_url);
    leave(running->line);
  }
  auto& listener = std::get<BoundListener>(*bound);
  boost::system::error_code ec;
  state.port = listener.listener.local_endpoint(ec).port();
  const auto token = state.local_token;
  const auto opener = state.opener_page;
  WebdState sync_state = state;
  auto router = build_router(std::move(state));
  // The tag sync loop follows the signed-in account from here on (the routes' modules have
  // installed their hooks in the state by now).
  runtime::spawn_detached(co_await asio::this_coro::executor, tag_sync_task(std::move(sync_state)));

  say("nilvo web UI on " + interface_url(listener.addr) + "  (nilvod, C++ engine over QUIC/ngtcp2)");
  auto publishing = publish_and_open(options, listener.addr, token, opener, claim.marker);
  co_await std::move(publishing);
  auto serving = serve_until_stopped(std::move(listener.listener), std::move(router), opener);
  co_await std::move(serving);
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
