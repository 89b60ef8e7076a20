// nilvod as a real process hosting its embedded hub, with session history in a real
// PostgreSQL: two peers meet in a room through the hub, their session rows reach the
// `sessions` table after they leave, the access token stays out of every file but its own,
// and SIGTERM ends the daemon.
#include "webd/tests/support/daemon_process.hpp"

#include "core/atomic_file.hpp"
#include "core/version.hpp"
#include "pg/pool.hpp"
#include "pg/testing/temp_cluster.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/tests/support/co_assert.hpp"
#include "signal/client.hpp"
#include "signal/send.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include <sys/stat.h>

namespace nilvo::e2e {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using webd::testing::DaemonProcess;
using webd::testing::TempDir;

constexpr std::string_view kEntryPrefix = "nilvod: authorized entry point: ";
constexpr std::string_view kHubPrefix = "embedded signaling on ";
constexpr std::string_view kHubSuffix = " (relay enabled)";

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The client's next event, or nullopt when none came within `limit` (or the reader ended).
asio::awaitable<std::optional<signal::SignalEvent>> recv_within(signal::SignalClient& client,
                                                                std::chrono::milliseconds limit) {
  auto receiving = client.recv();
  auto sleeping = sleep_for(limit);
  auto selecting = runtime::select(runtime::on_await(std::move(receiving)), runtime::on_await(std::move(sleeping)));
  auto r = co_await std::move(selecting);
  if (r.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

// A sender and a receiver meet in `room` on the hub at `url`; the sender reports its transfer
// and sends a candidate that the receiver gets; then both leave (their connections drop).
asio::awaitable<void> meet_and_leave(std::string url, std::string room, signal::Stats stats) {
  auto connecting_sender = signal::signal_connect(url, room, signal::Role::Sender);
  auto sender = co_await std::move(connecting_sender);
  CO_ASSERT(sender.has_value());
  auto connecting_receiver = signal::signal_connect(url, room, signal::Role::Receiver);
  auto receiver = co_await std::move(connecting_receiver);
  CO_ASSERT(receiver.has_value());

  for (auto* peer : {&*sender, &*receiver}) {
    auto waiting = recv_within(*peer, 10s);
    auto ev = co_await std::move(waiting);
    CO_ASSERT(ev.has_value());
    EXPECT_TRUE(std::holds_alternative<signal::event::PeerJoined>(*ev)) << "event index " << ev->index();
  }

  // The hub reads one connection's messages in order: once the candidate has been relayed,
  // the stats before it have been recorded.
  EXPECT_TRUE(signal::encode_stats(*sender, stats).has_value());
  signal::Candidate candidate{"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host"};
  EXPECT_TRUE(sender->send(signal::MsgType::Candidate, signal::candidate_payload(candidate)).has_value());
  auto waiting = recv_within(*receiver, 10s);
  auto got = co_await std::move(waiting);
  CO_ASSERT(got.has_value());
  const auto* relayed = std::get_if<signal::event::Candidate>(&*got);
  CO_ASSERT(relayed != nullptr);
  EXPECT_EQ(relayed->candidate, candidate.candidate);
  // Leaving: the clients go out of scope here and their connections close.
}

struct SessionRow {
  std::optional<std::string> role, transport, app_version, platform, rungs, user_sub, ip;
  std::int64_t bytes = -1, connected_at = 0;
  std::optional<std::int64_t> disconnected_at;
  std::string plan;
};

// The rows of sessions that started at or after `since`, ordered by role; waits up to `limit`
// for `expected` rows (the hub writes them in tasks of their own after the sessions end).
asio::awaitable<std::vector<SessionRow>> session_rows(std::shared_ptr<pg::Pool> pool, std::int64_t since,
                                                      std::size_t expected, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<SessionRow> rows;
  std::string last_error;
  while (std::chrono::steady_clock::now() < until) {
    auto acquiring = pool->acquire();
    auto conn = co_await std::move(acquiring);
    if (conn) {
      auto querying = conn->query(
          "SELECT role, transport, bytes, connected_at, disconnected_at, app_version, platform, rungs, "
          "user_sub, plan, ip FROM sessions WHERE connected_at >= $1 ORDER BY role",
          {pg::int8(since)});
      auto res = co_await std::move(querying);
      if (res) {
        rows.clear();
        for (int i = 0; i < res->rows(); ++i) {
          SessionRow r;
          r.role = res->opt_text(i, 0);
          r.transport = res->opt_text(i, 1);
          r.bytes = res->int8(i, 2).value_or(-1);
          r.connected_at = res->int8(i, 3).value_or(0);
          r.disconnected_at = res->int8(i, 4);
          r.app_version = res->opt_text(i, 5);
          r.platform = res->opt_text(i, 6);
          r.rungs = res->opt_text(i, 7);
          r.user_sub = res->opt_text(i, 8);
          r.plan = std::string(res->text(i, 9));
          r.ip = res->opt_text(i, 10);
          rows.push_back(std::move(r));
        }
        if (rows.size() >= expected) co_return rows;
      } else {
        last_error = res.error();  // the table appears with the first row
      }
    } else {
      last_error = conn.error();
    }
    auto pausing = sleep_for(100ms);
    co_await std::move(pausing);
  }
  if (rows.size() < expected) ADD_FAILURE() << "rows: " << rows.size() << ", last error: " << last_error;
  co_return rows;
}

// Every regular file below `root` whose content holds `needle`.
std::vector<fs::path> files_containing(const fs::path& root, const std::string& needle) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream f(it->path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (content.find(needle) != std::string::npos) found.push_back(it->path());
  }
  return found;
}

// The daemon's environment: every folder below `t`, session history in the database at `pg`.
std::map<std::string, std::optional<std::string>> daemon_env(const TempDir& t, const std::string& pg) {
  fs::create_directories(t.path / "tmp");
  return {{"NILVO_CONFIG_ROOT", (t.path / "cfg").string()},
          {"NILVO_KEYCHAIN_DIR", (t.path / "keychain").string()},
          {"HOME", (t.path / "home").string()},
          {"XDG_RUNTIME_DIR", (t.path / "run").string()},
          {"XDG_CONFIG_HOME", (t.path / "home" / ".config").string()},
          {"XDG_STATE_HOME", (t.path / "home" / ".local" / "state").string()},
          {"XDG_DATA_HOME", (t.path / "home" / ".local" / "share").string()},
          {"TMPDIR", (t.path / "tmp").string()},
          {"NILVO_PG", pg},
          {"NILVO_BROWSER_CMD", "none"},
          {"NILVO_WEBD_TOKEN", std::nullopt},
          {"NILVO_WEBD_ALLOWED_HOSTS", std::nullopt},
          {"NILVO_REQUIRE_AUTH", std::nullopt},
          {"NILVO_WORKER_THREADS", "2"}};
}

TEST(NilvodHubHistory, PeersMeetThroughTheEmbeddedHubAndLeaveSessionRows) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  TempDir t;
  ASSERT_FALSE(t.path.empty());
  const fs::path config_root = t.path / "cfg";
  const auto env = daemon_env(t, cluster.url());
  const std::int64_t started = static_cast<std::int64_t>(std::time(nullptr));

  DaemonProcess d({"--embed-signal", "--no-open", "--addr", "127.0.0.1:0", "--signal-addr", "127.0.0.1:0"}, env);

  // The hub's URL and the entry URL, as printed on the terminal.
  auto hub_line = d.wait_line(std::string(kHubPrefix));
  ASSERT_TRUE(hub_line) << ::testing::PrintToString(d.lines());
  ASSERT_TRUE(hub_line->ends_with(kHubSuffix)) << *hub_line;
  const std::string hub_url =
      hub_line->substr(kHubPrefix.size(), hub_line->size() - kHubPrefix.size() - kHubSuffix.size());
  const auto hub_port = webd::testing::port_after(*hub_line, "signaling on");
  ASSERT_NE(hub_port, 0);
  EXPECT_EQ(hub_url, "ws://127.0.0.1:" + std::to_string(hub_port) + "/ws");

  // The entry point's line names the address and the token file, never the token.
  auto entry_line = d.wait_line(std::string(kEntryPrefix));
  ASSERT_TRUE(entry_line) << ::testing::PrintToString(d.lines());
  const auto port = webd::testing::port_after(*entry_line, "http://");
  ASSERT_NE(port, 0);
  ASSERT_NE(port, hub_port);
  const fs::path token_file = config_root / "webd-token";
  EXPECT_EQ(*entry_line, std::string(kEntryPrefix) + "http://127.0.0.1:" + std::to_string(port) +
                             "/?token=\xE2\x80\xA6 (the token is in " + token_file.string() + ")");

  // The published token: the token alone, 0600, in the 0700 configuration root.
  EXPECT_EQ(d.wait_line("nilvod: local access token in "), "nilvod: local access token in " + token_file.string());
  const std::string token = core::read_file_text(token_file).value_or("<unreadable>");
  ASSERT_EQ(token.size(), 64u);
  for (const auto& line : d.lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
  EXPECT_EQ(mode_of(token_file), 0600u);
  EXPECT_EQ(mode_of(config_root), 0700u);

  // The daemon hands the embedded hub to its own transfers.
  auto [status, body] = webd::testing::http_get(port, "/api/defaults", {{"x-nilvo-token", token}});
  EXPECT_EQ(status, 200);
  EXPECT_NE(body.find("\"signalUrl\":\"" + hub_url + "\""), std::string::npos) << body;

  // Two peers meet through the hub and leave.
  signal::Stats stats;
  stats.transport = "quic-direct";
  stats.bytes = 1048576;
  stats.rungs = {{"quic-direct", 850, "timed out"}, {"quic-turn", 0, ""}};
  runtime::Runtime rt;
  rt.block_on(meet_and_leave(hub_url, "e2e-history-room", stats));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  // Their rows, read back with a parameterised query.
  auto pool = pg::Pool::create(cluster.url());
  ASSERT_TRUE(pool) << pool.error();
  const auto rows = rt.block_on(session_rows(*pool, started, 2, 20s));
  ASSERT_EQ(rows.size(), 2u) << ::testing::PrintToString(d.lines());
  const SessionRow& receiver = rows[0];
  const SessionRow& sender = rows[1];
  EXPECT_EQ(receiver.role, "receiver");
  EXPECT_EQ(sender.role, "sender");
  EXPECT_EQ(sender.transport, "quic-direct");
  EXPECT_EQ(sender.bytes, 1048576);
  EXPECT_EQ(sender.rungs, R"([{"rung":"quic-direct","ms":850,"err":"timed out"},{"rung":"quic-turn"}])");
  EXPECT_EQ(receiver.transport, std::nullopt);
  EXPECT_EQ(receiver.bytes, 0);
  EXPECT_EQ(receiver.rungs, std::nullopt);
  for (const SessionRow* r : {&receiver, &sender}) {
    SCOPED_TRACE(r->role.value_or("<no role>"));
    EXPECT_EQ(r->app_version, std::string(core::kProgramVersion));
    EXPECT_EQ(r->platform, std::string(signal::kPlatform));
    EXPECT_EQ(r->user_sub, std::nullopt) << "anonymous session";
    EXPECT_EQ(r->plan, "unknown") << "anonymous sessions have no plan";
    EXPECT_EQ(r->ip, "127.0.0.1");
    ASSERT_TRUE(r->disconnected_at.has_value());
    EXPECT_GE(*r->disconnected_at, r->connected_at);
    EXPECT_LE(*r->disconnected_at, static_cast<std::int64_t>(std::time(nullptr)));
  }

  // The entry URL went to the terminal only: no file the daemon can write holds the token,
  // apart from the token file itself.
  EXPECT_EQ(files_containing(t.path, token), std::vector<fs::path>{token_file});
  for (const auto& line : d.lines()) {
    EXPECT_FALSE(line.starts_with("nilvo-signal: db insert failed")) << line;
    if (line.find(token) != std::string::npos) {
      EXPECT_EQ(line, *entry_line) << "the token in another line";
    }
  }

  // SIGTERM ends the daemon at once. It installs no handler of its own, so the ending is the
  // signal's default one; no sanitizer report (checked when the runner goes).
  d.send_signal(SIGTERM);
  const auto exit_status = d.wait_exit(10s);
  ASSERT_TRUE(exit_status.has_value()) << "still running 10 s after SIGTERM";
  EXPECT_TRUE(*exit_status == 128 + SIGTERM || *exit_status == 0) << "status " << *exit_status;
  // The token file stays for the next start's probe.
  EXPECT_TRUE(fs::exists(token_file));
}

// `pairs` pairs of peers meet in rooms of their own at the same time and leave.
asio::awaitable<void> pairing_load(std::string url, std::string prefix, int pairs) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<runtime::Task<void>> tasks;
  for (int i = 0; i < pairs; ++i) {
    signal::Stats stats;
    stats.transport = "https";
    stats.bytes = 4096 + static_cast<std::uint64_t>(i);
    tasks.push_back(runtime::spawn(ex, meet_and_leave(url, prefix + "-" + std::to_string(i), stats)));
  }
  for (auto& t : tasks) {
    auto joining = t.join();
    auto joined = co_await std::move(joining);
    EXPECT_TRUE(joined.has_value());
  }
}

struct RowCount {
  std::int64_t rows = -1, distinct_sessions = -1;
};

// The rows of the sessions table and their distinct session ids, once `expected` rows are there
// or `limit` has passed (the last count).
asio::awaitable<RowCount> count_rows(std::shared_ptr<pg::Pool> pool, std::int64_t expected,
                                     std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  RowCount c;
  do {
    auto acquiring = pool->acquire();
    auto conn = co_await std::move(acquiring);
    if (conn) {
      auto querying = conn->query("SELECT count(*), count(DISTINCT session_id) FROM sessions", {});
      auto res = co_await std::move(querying);
      if (res && res->rows() == 1) {
        c.rows = res->int8(0, 0).value_or(-1);
        c.distinct_sessions = res->int8(0, 1).value_or(-1);
        if (c.rows >= expected) co_return c;
      }
    }
    auto pausing = sleep_for(100ms);
    co_await std::move(pausing);
  } while (std::chrono::steady_clock::now() < until);
  co_return c;
}

std::size_t insert_failures(DaemonProcess& d) {
  std::size_t n = 0;
  for (const auto& line : d.lines()) n += line.starts_with("nilvo-signal: db insert failed: ") ? 1 : 0;
  return n;
}

// PostgreSQL goes away under the hub between two rounds of pairing and comes back: pairing goes
// on while it is down, the store writes again once it is back, no row is written twice, and the
// only rows missing are those of sessions that ended while the database was down, each of which
// logged its failure.
TEST(NilvodHubHistory, StoreOutageLosesOnlyTheRowsOfSessionsEndedWhileDown) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  TempDir t;
  ASSERT_FALSE(t.path.empty());
  DaemonProcess d({"--embed-signal", "--no-open", "--addr", "127.0.0.1:0", "--signal-addr", "127.0.0.1:0"},
                  daemon_env(t, cluster.url()));
  auto hub_line = d.wait_line(std::string(kHubPrefix));
  ASSERT_TRUE(hub_line) << ::testing::PrintToString(d.lines());
  ASSERT_TRUE(hub_line->ends_with(kHubSuffix)) << *hub_line;
  const std::string hub_url =
      hub_line->substr(kHubPrefix.size(), hub_line->size() - kHubPrefix.size() - kHubSuffix.size());
  auto pool = pg::Pool::create(cluster.url());
  ASSERT_TRUE(pool) << pool.error();
  runtime::Runtime rt;
  constexpr int kPairs = 6;  // per round; two sessions (rows) each

  rt.block_on(pairing_load(hub_url, "before", kPairs));
  const RowCount before = rt.block_on(count_rows(*pool, 2 * kPairs, 20s));
  ASSERT_EQ(before.rows, 2 * kPairs) << ::testing::PrintToString(d.lines());
  ASSERT_EQ(insert_failures(d), 0u);

  ASSERT_TRUE(cluster.stop().has_value());
  rt.block_on(pairing_load(hub_url, "down", kPairs));
  ASSERT_FALSE(::testing::Test::HasFailure()) << "pairing stopped with the database down";
  // Each session that ended while the database was down logs its lost row.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       insert_failures(d) < 2u * kPairs && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
  }
  const std::size_t failed_while_down = insert_failures(d);
  ASSERT_TRUE(cluster.start().has_value());

  rt.block_on(pairing_load(hub_url, "after", kPairs));
  const std::size_t failed = insert_failures(d);
  const std::int64_t expected = 6 * kPairs - static_cast<std::int64_t>(failed);
  const RowCount after = rt.block_on(count_rows(*pool, expected, 30s));
  std::cout << "[ store outage ] sessions ended while the database was down: " << 2 * kPairs
            << ", rows lost: " << 6 * kPairs - after.rows << " (insert failures logged: " << failed << ")\n";
  EXPECT_EQ(failed, failed_while_down) << "inserts failed after the database came back\n"
                                       << ::testing::PrintToString(d.lines());
  EXPECT_LE(failed, 2u * kPairs);
  EXPECT_EQ(after.rows, expected) << "rows missing or written twice\n" << ::testing::PrintToString(d.lines());
  EXPECT_EQ(after.distinct_sessions, after.rows) << "a session written twice";
  EXPECT_GE(after.rows, 4 * kPairs) << "rows of sessions that ended while the database was up are missing";
  for (const auto& line : d.lines()) {
    if (line.starts_with("nilvo-signal: db insert failed: ")) {
      EXPECT_TRUE(line.starts_with("nilvo-signal: db insert failed: pg pool: ")) << line;
    }
  }
}

}  // namespace
}  // namespace nilvo::e2e
