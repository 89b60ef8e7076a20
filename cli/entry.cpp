#include "cli/entry.hpp"

#include "settings/app_settings.hpp"
#include "cli/speedtest_command.hpp"
#include "cli/console.hpp"

#include "cli/account_commands.hpp"
#include "cli/config_command.hpp"
#include "cli/diagnostics_command.hpp"
#include "cli/family_runners.hpp"
#include "cli/json_lines.hpp"
#include "cli/local_commands.hpp"
#include "cli/net_checks.hpp"
#include "cli/parse.hpp"
#include "cli/profile_commands.hpp"
#include "cli/room_code.hpp"
#include "cli/transfer_commands.hpp"
#include "agent/runner/ledger_record.hpp"
#include "agent/runner/stop_signals.hpp"
#include "auth/access_token.hpp"
#include "auth/token_store.hpp"
#include "signal/cells.hpp"
#include "runtime/events.hpp"
#include "runtime/named_thread.hpp"
#include "runtime/runtime.hpp"
#include "transport/quic/connection.hpp"
#include "transport/quic/io_thread.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>

namespace nilvo::cli {

namespace asio = boost::asio;

namespace {

// Help, version and usage errors: printed as the parser made them; the process ends.
[[noreturn]] void end_with(const ParseExit& exit) {
  if (!exit.out.empty()) print_stdout(exit.out);
  if (!exit.err.empty()) {
    (void)std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
    (void)std::fflush(stderr);
  }
  std::_Exit(exit.code);
}

// The result of a command that reports texts (the engine's, a peer's, a server's): its failure
// classed by its words.
template <class T>
asio::awaitable<std::expected<void, core::Failure>> by_words(asio::awaitable<std::expected<T, std::string>> work) {
  auto done = co_await std::move(work);
  if (!done) co_return std::unexpected(core::Failure::from_words(std::move(done.error())));
  co_return std::expected<void, core::Failure>{};
}

std::unexpected<core::Failure> refused(std::string text) { return std::unexpected(core::Failure::refusal(std::move(text))); }

// What a transfer command was given that it refuses before anything else runs: a room code
// given with --code or NILVO_CODE, a --web-seed value.
std::optional<std::string> transfer_refusal(const Commands& cmd) {
  if (const auto* c = std::get_if<Send>(&cmd)) {
    if (auto refusal = given_code_refusal(c->path)) return refusal;
    if (auto seeds = parse_web_seeds(c->web_seed); !seeds) return std::move(seeds.error());
  }
  if (const auto* c = std::get_if<Recv>(&cmd)) return given_code_refusal(c->path);
  return std::nullopt;
}

// `speedtest` reads its transport word before anything else: "quic", or "https"/"tcp".
// The answer is true for the HTTPS plane.
std::expected<bool, std::string> check_speedtest_transport(const std::string& word) {
  std::string lowered = word;
  for (auto& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "quic") return false;
  if (lowered == "https" || lowered == "tcp") return true;
  return std::unexpected("--transport must be quic or https (got '" + lowered + "')");
}

}  // namespace

asio::awaitable<std::expected<void, core::Failure>> dispatch_command(Cli cli) {
  using Done = std::expected<void, core::Failure>;
  Commands& cmd = cli.command;
  if (auto* c = std::get_if<Code>(&cmd)) {
    print_stdout(code_command_output(c->words));
    co_return Done{};
  }
  if (std::holds_alternative<Interfaces>(cmd)) {
    print_stdout(interfaces_table(agent::list_interfaces()));
    co_return Done{};
  }
  if (auto* c = std::get_if<EgressCheck>(&cmd)) co_return co_await by_words(run_egress_check(std::move(*c)));
  if (auto* c = std::get_if<SpeedCheck>(&cmd)) co_return co_await by_words(run_speed_check(std::move(*c)));
  if (std::holds_alternative<Send>(cmd) || std::holds_alternative<Recv>(cmd) ||
      std::holds_alternative<Batch>(cmd) || std::holds_alternative<Tag>(cmd)) {
    // What the user gave is checked before anything touches the network.
    if (auto refusal = transfer_refusal(cmd)) co_return refused(std::move(*refusal));
    std::vector<BatchJob> jobs;
    if (auto* c = std::get_if<Batch>(&cmd)) {
      auto loaded = co_await load_batch_queue(c->queue);
      if (!loaded) co_return refused(std::move(loaded.error()));
      jobs = std::move(*loaded);
    }
    // The account's token goes to trusted hubs only (the signalling client's rule); a refresh
    // that fails is not an error here. Signed out there is no provider at all, so the dial does
    // not warn about holding back a token from an untrusted hub when there is none.
    if (auto stored = auth::load_tokens(); stored && *stored) {
      install_hub_token_provider();
      auto refreshing = auth::access_token();
      auto token = co_await std::move(refreshing);
      if (token) signal::signal_cell_set(std::move(*token));
    }
    auto cert = transfer_setup(cli);
    if (!cert) co_return std::unexpected(core::Failure::from_words(std::move(cert.error())));
    if (auto* c = std::get_if<Send>(&cmd)) co_return co_await by_words(run_send_command(std::move(*c), std::move(*cert)));
    if (auto* c = std::get_if<Recv>(&cmd)) co_return co_await by_words(run_recv_command(std::move(*c), std::move(*cert)));
    if (auto* c = std::get_if<Tag>(&cmd)) co_return co_await by_words(run_tag_command(std::move(*c), std::move(*cert)));
    co_return co_await by_words(run_batch_command(std::move(std::get<Batch>(cmd)), std::move(jobs), std::move(*cert)));
  }
  if (auto* c = std::get_if<Speedtest>(&cmd)) {
    auto https = check_speedtest_transport(c->transport);
    if (!https) co_return refused(std::move(https.error()));
    co_return co_await by_words(run_speedtest_command(std::move(*c), *https));
  }
  if (auto* c = std::get_if<Benchmark>(&cmd)) {
    auto hardware = std::get<BenchmarkCommand::Hardware>(std::move(c->command.command));
    co_return co_await by_words(run_hardware_benchmark(std::move(hardware), cli.json));
  }
  if (auto* c = std::get_if<S3>(&cmd)) co_return co_await by_words(run_s3_command(std::move(c->command)));
  if (auto* c = std::get_if<Cloud>(&cmd)) co_return co_await by_words(run_cloud_command(std::move(*c)));
  if (auto* c = std::get_if<Login>(&cmd)) {
    auto running = run_login(*c);
    co_return co_await by_words(std::move(running));
  }
  if (std::holds_alternative<Logout>(cmd)) co_return co_await by_words(run_logout());
  if (std::holds_alternative<Whoami>(cmd)) co_return co_await by_words(run_whoami());
  if (auto* c = std::get_if<ProfileReset>(&cmd)) {
    auto resetting = run_profile_reset(*c);
    co_return co_await by_words(std::move(resetting));
  }
  if (auto* c = std::get_if<Diagnostics>(&cmd)) co_return co_await by_words(run_diagnostics_command(std::move(c->command)));
  co_return co_await run_config_command(std::move(std::get<Config>(cmd).command));
}

asio::awaitable<std::expected<void, core::Failure>> cli_async_main(std::vector<std::string> args) {
  auto parsed = parse_command_line(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) end_with(*exit);
  Cli cli = std::move(std::get<Cli>(parsed));
  set_json_mode(cli.json);
  const bool was_locked = profile_locked();
  auto unlocking = unlock_profile_at_start();
  co_await std::move(unlocking);
  // The defaults of the command line came from a profile that could not be read yet; opened
  // now, its saved hub is the default of --signal.
  if (was_locked && !profile_locked()) {
    auto again = parse_command_line(args);
    if (auto* opened = std::get_if<Cli>(&again)) cli = std::move(*opened);
  }
  // Sizes in the units the settings choose, as the window and the page show them.
  settings::publish_storage_units(settings::load_settings_with_defaults());
  co_return co_await dispatch_command(std::move(cli));
}

int cli_runtime_entry(const std::vector<std::string>& args) {
  // The QUIC engine's I/O threads, before the runtime: it goes after everything the runtime holds.
  transport::quic::Engine quic_engine;
  quic_engine.install();
  restore_signed_in_account();
  // A runtime that cannot be built (a malformed NILVO_WORKER_THREADS) stops the worker thread
  // with a fatal error: the process ends with 101.
  auto built = [] {
    try {
      return std::make_unique<runtime::Runtime>(runtime::Runtime::Options{.default_cap = runtime::kOneTransferWorkerCap});
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("starting the runtime failed: ") + e.what());
    }
  }();
  runtime::Runtime& rt = *built;
  rt.make_global();
  rt.start();
  // A stop says what a receive under way has kept before the links close.
  rt.spawn_detached(agent::stop_on_signal(tell_receive_kept));
  auto work = cli_async_main(args);
  std::expected<void, core::Failure> result = rt.block_on(std::move(work));
  // Ledger rows of a finished transfer are written in the background: let them reach disk.
  (void)agent::ledger_wait_flushes(kExitFlushLimit);
  if (result) {
    rt.stop();
    rt.join();
    return 0;
  }
  const int code = report_failure(result.error());
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  // The peer of a link closed on the way out (a refused SAS) learns why, not a time-out.
  (void)transport::quic::wait_for_unsent_closes(kCloseFlushLimit);
  std::_Exit(code);
}

namespace {

struct WorkerArgs {
  std::vector<std::string> args;
  int exit_code = 0;
  bool faulted = false;
};

void* worker_main(void* p) {
  auto* w = static_cast<WorkerArgs*>(p);
  try {
    w->exit_code = cli_runtime_entry(w->args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thread 'nilvo' panicked: %s\n", e.what());
    w->faulted = true;
  } catch (...) {
    std::fprintf(stderr, "thread 'nilvo' panicked\n");
    w->faulted = true;
  }
  return nullptr;
}

}  // namespace

int cli_main_thread(int argc, char** argv) {
  // The library's lines reach the terminal through the event sink, and through the console, so
  // that none lands on a progress meter's line.
  const auto printing = runtime::subscribe_events([](const runtime::Event& e) { print_stderr(runtime::terminal_line(e)); },
                                                  runtime::EventLevel::debug);
  WorkerArgs w;
  for (int i = 1; i < argc; ++i) w.args.emplace_back(argv[i]);
  runtime::NamedThread thread;
  try {
    thread = runtime::NamedThread("nilvo", [&w] { (void)worker_main(&w); },
                                  runtime::NamedThread::Options{kWorkerStackSize});
  } catch (const std::system_error& e) {
    const int rc = e.code().value();
    std::fprintf(stderr, "spawn the worker thread: %s\n", std::strerror(rc));
    return 101;
  }
  if (!thread.join()) {
    std::fprintf(stderr, "join the worker thread failed\n");
    return 101;
  }
  return w.faulted ? 101 : w.exit_code;
}

}  // namespace nilvo::cli
