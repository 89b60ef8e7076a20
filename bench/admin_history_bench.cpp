// The admin history routes over a session history of 1,000,000 rows (a PostgreSQL test
// cluster, a hub on loopback): list queries by subject and by window, grouped queries, and the
// clearing of one month, and pairing (two peers meeting in a room on the same hub) with and
// without months being cleared beside it. Prints the plans of the list statements (they must
// use the indexes).
//
//   build/release/bench/admin_history_bench [--rows=N]
#include "signal-server/admin/admin.hpp"
#include "signal-server/hub.hpp"
#include "signal-server/history/session_store.hpp"

#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "pg/testing/temp_cluster.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "signal/client.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace {

using namespace nilvo;
namespace asio = boost::asio;

constexpr std::int64_t kStart = 1767225600;  // 2026-01-01 00:00:00 UTC
// Rows sit 60 seconds apart, so the default 1,000,000 cover 60,000,000 seconds, about 694 days.
// Set from the command line before the first `world()` call, which bakes it into the insert.
std::int64_t g_rows = 1'000'000;

// Members are destroyed in reverse order: the hub goes first, then the runtime, and the database
// cluster last, so nothing that may still hold a connection outlives the server it talks to.
struct World {
  std::optional<pg::testing::TempCluster> cluster;
  runtime::Runtime rt{runtime::Runtime::Options{4}};
  signal_server::HubRouter hub;
  std::uint16_t port = 0;

  // Runs one statement over the hub's own history store and blocks until it ends; any failure is
  // thrown. The lambda captures by reference, which holds because the closure and `statement` both
  // live until `block_on` returns.
  pg::Result sql(const std::string& statement) {
    return rt.block_on([&]() -> asio::awaitable<pg::Result> {
      auto store = signal_server::admin_history_store(*hub.state);
      auto conn = co_await signal_server::history_store(*store);
      if (!conn) throw std::runtime_error(conn.error());
      auto r = co_await conn->query(statement, {});
      if (!r) throw std::runtime_error(r.error());
      co_return std::move(*r);
    }());
  }
};

std::unique_ptr<World> g_world;

// Built on the first call and then shared by the benchmarks. Callers fetch it before their timed
// loop, so the setup is not measured. `g_world` owns the object and the static is a plain pointer,
// which lets `main` tear it down explicitly.
World& world() {
  static World* w = [] {
    g_world = std::make_unique<World>();
    auto* made = g_world.get();
    auto cluster = pg::testing::TempCluster::create();
    if (!cluster) throw std::runtime_error(cluster.error());
    made->cluster.emplace(std::move(*cluster));
    auto config = signal_server::HubConfig{};
    config.pg_url = made->cluster->url();
    config.admin_token = "bench-admin";
    auto built = signal_server::hub_router(config, {}, made->rt.executor());
    if (!built) throw std::runtime_error(built.error());
    made->hub = std::move(*built);
    // Port 0 lets the system pick a free port. It has to be read back here, before the acceptor is
    // moved into the server.
    asio::ip::tcp::acceptor acceptor(made->rt.context(), {asio::ip::make_address("127.0.0.1"), 0});
    made->port = acceptor.local_endpoint().port();
    made->rt.spawn_detached(net::serve_http(std::move(acceptor), made->hub.router, signal_server::hub_server_options()));
    made->rt.start();
    // 10,000 subjects, one session a minute or so over about two years, four plans and transports.
    made->sql("INSERT INTO sessions (session_id,user_sub,username,plan,ip,country,transport,bytes,connected_at,"
              "disconnected_at) SELECT g, 'user-' || (g % 10000), 'name-' || (g % 10000), "
              "(ARRAY['free','basic','premium','max'])[1 + g % 4], '127.0.0.1', (ARRAY['NL','DE','US'])[1 + g % 3], "
              "(ARRAY['quic-direct','https','quic-relay','lan'])[1 + g % 4], g % 100000, " +
              std::to_string(kStart) + " + g * 60, " + std::to_string(kStart) + " + g * 60 + 30 " +
              "FROM generate_series(1, " + std::to_string(g_rows) + ") g");
    // Gives the planner statistics for the rows just loaded; without them the plans printed below
    // could differ from those of a settled table.
    made->sql("ANALYZE sessions");
    for (const char* q :
         {"EXPLAIN SELECT id FROM sessions WHERE user_sub = 'user-42' ORDER BY connected_at DESC LIMIT 200",
          "EXPLAIN SELECT id FROM sessions WHERE connected_at >= 1770000000 AND connected_at < 1770086400 "
          "ORDER BY connected_at DESC LIMIT 200"}) {
      // EXPLAIN only plans the query, and each result row is one line of the plan. At the default
      // size user-42 has 100 rows, under the limit of 200, while the one-day window holds 1,440 (g
      // from 46240 to 47679).
      auto plan = made->sql(q);
      std::printf("%s\n", q);
      for (int i = 0; i < plan.rows(); ++i) std::printf("  %s\n", std::string(plan.text(i, 0)).c_str());
    }
    return made;
  }();
  return *w;
}

void request(benchmark::State& state, const std::string& method, const std::string& target) {
  auto& w = world();
  auto client = net::make_curl_http_client();
  for (auto _ : state) {
    net::HttpClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(w.port) + target;
    req.headers.emplace_back("Authorization", "Bearer bench-admin");
    auto reply = client->fetch(req, net::HttpClientOptions{});
    // Two kinds of failure end the run: no reply at all, reported by its error text, and a status
    // other than 200, reported by the response body.
    if (!reply || reply->status != 200) {
      state.SkipWithError(reply ? reply->body.c_str() : reply.error().text.c_str());
      return;
    }
    benchmark::DoNotOptimize(reply->body.size());
  }
}

void BM_ListBySubject(benchmark::State& s) { request(s, "GET", "/admin/history?user=user-42"); }
void BM_ListByWindow(benchmark::State& s) { request(s, "GET", "/admin/history?from=1770000000&to=1770086400"); }
void BM_ListNewest5000(benchmark::State& s) { request(s, "GET", "/admin/history?limit=5000"); }
void BM_GroupByPlan(benchmark::State& s) { request(s, "GET", "/admin/history?group_by=plan"); }
void BM_GroupBySubject(benchmark::State& s) { request(s, "GET", "/admin/history?group_by=user_sub&limit=100"); }
// Clears the next month (about 43,000 rows); false when the hub refused.
bool clear_next_month(World& w, std::string* failure) {
  // Shared by the whole process and never reset, so no month is asked for twice, even across
  // benchmarks. A refused request uses up its month too.
  static std::atomic<std::int64_t> month = 0;
  // The third call has month 2: from 1772409600 to 1775001600. At 43,200 rows a month the default
  // history lasts 24 calls, the last finding only 6,401 rows; later windows are empty.
  const auto from = kStart + month++ * 30 * 86400;
  auto client = net::make_curl_http_client();
  net::HttpClientRequest req;
  req.method = "DELETE";
  req.url = "http://127.0.0.1:" + std::to_string(w.port) + "/admin/history?from=" + std::to_string(from) +
            "&to=" + std::to_string(from + 30 * 86400);
  req.headers.emplace_back("Authorization", "Bearer bench-admin");
  auto reply = client->fetch(req, net::HttpClientOptions{});
  if (reply && reply->status == 200) return true;
  if (failure) *failure = reply ? reply->body : reply.error().text;
  return false;
}

void BM_ClearOneMonth(benchmark::State& s) {
  auto& w = world();
  for (auto _ : s) {
    std::string failure;
    if (!clear_next_month(w, &failure)) {
      s.SkipWithError(failure.c_str());
      return;
    }
  }
}

// Looks at one event only: true when `recv` finishes before the timer and yields PeerJoined. A
// different event arriving first gives false, as does a timeout. `client` is held by reference and
// must outlive the wait.
asio::awaitable<bool> joined_within(signal::SignalClient& client, std::chrono::milliseconds limit) {
  auto receiving = client.recv();
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto sleeping = timer.async_wait(asio::use_awaitable);
  auto selecting = runtime::select(runtime::on_await(std::move(receiving)), runtime::on_await(std::move(sleeping)));
  auto r = co_await std::move(selecting);
  co_return r.index() == 0 && std::get<0>(r) && std::holds_alternative<signal::event::PeerJoined>(*std::get<0>(r));
}

// A sender and a receiver meet in `room`: both dial, join, and see each other.
asio::awaitable<bool> pair_once(std::string url, std::string room) {
  auto connecting_sender = signal::signal_connect(url, room, signal::Role::Sender);
  auto sender = co_await std::move(connecting_sender);
  auto connecting_receiver = signal::signal_connect(url, room, signal::Role::Receiver);
  auto receiver = co_await std::move(connecting_receiver);
  if (!sender || !receiver) co_return false;
  auto first = joined_within(*sender, std::chrono::seconds(10));
  if (!co_await std::move(first)) co_return false;
  auto second = joined_within(*receiver, std::chrono::seconds(10));
  co_return co_await std::move(second);
}

// Clears month after month on the blocking pool until `stop` is set or the hub refuses.
asio::awaitable<void> clear_months(World* w, std::shared_ptr<std::atomic<bool>> stop,
                                   std::shared_ptr<std::atomic<std::int64_t>> cleared) {
  // The flag is read between requests, so a clear already under way runs to its end.
  while (!*stop) {
    // `clear_next_month` blocks its thread until the reply arrives; run directly in the coroutine
    // it would hold up a runtime thread that the hub and the pairing also use.
    auto clearing = runtime::run_blocking([w] { return clear_next_month(*w, nullptr); });
    if (!co_await std::move(clearing)) break;
    ++*cleared;
  }
}

// Pairing on the hub whose history is being cleared month after month beside it (argument 1)
// or left alone (argument 0): the two times side by side show whether clearing holds it up.
void BM_PairWhileClearing(benchmark::State& s) {
  auto& w = world();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto cleared = std::make_shared<std::atomic<std::int64_t>>(0);
  std::optional<runtime::Task<void>> clearer;
  if (s.range(0) != 0) clearer.emplace(runtime::spawn(w.rt.executor(), clear_months(&w, stop, cleared)));
  const std::string url = "ws://127.0.0.1:" + std::to_string(w.port) + "/ws";
  std::int64_t round = 0;
  for (auto _ : s) {
    // The argument and the round make each room name distinct, such as `7-bench-pairing-room-1-0`,
    // so a pairing cannot meet peers left from an earlier one.
    const std::string room = "7-bench-pairing-room-" + std::to_string(s.range(0)) + "-" + std::to_string(round++);
    if (!w.rt.block_on(pair_once(url, room))) {
      s.SkipWithError("pairing failed");
      // Leaves the loop rather than the function, because the clearer still has to be stopped and
      // joined below.
      break;
    }
  }
  *stop = true;
  // Waits out the last clear, so that none runs on into later work or the teardown of the world it
  // points to.
  if (clearer) w.rt.block_on(clearer->join());
  // Stays 0 for argument 0; for argument 1 it shows how much clearing really went on beside the
  // pairings.
  s.counters["months_cleared"] = static_cast<double>(cleared->load());
}

BENCHMARK(BM_ListBySubject)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListByWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListNewest5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupByPlan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupBySubject)->Unit(benchmark::kMillisecond);
// Registered after the list and group queries because benchmarks run in this order and the second
// month cleared contains the window BM_ListByWindow reads. The fixed count keeps the library from
// choosing its own and using up the history.
BENCHMARK(BM_ClearOneMonth)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PairWhileClearing)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // `--rows=50000` matches on its first 7 characters and the number is read from what follows.
    if (std::strncmp(argv[i], "--rows=", 7) == 0) g_rows = std::atoll(argv[i] + 7);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Null when no selected benchmark needed the world. The runtime's threads are stopped and joined
  // before the reset, since they serve the hub that it destroys.
  if (g_world) {
    g_world->rt.stop();
    g_world->rt.join();
    g_world.reset();  // stops the cluster
  }
}
