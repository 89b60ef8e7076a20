// The TLS-over-TCP speed-test plane end to end inside one process: the hub's real port on
// loopback and the client's streams and phases against it, good and bad input.

#include "speedtest/job.hpp"
#include "speedtest/phase.hpp"
#include "speedtest/speedtest.hpp"
#include "speedtest/tests/support/http_stub.hpp"

#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "signal-server/speedtest/speedtest_tcp.hpp"
#include "transport/byte_stream.hpp"
#include "transport/tls.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <thread>

namespace nilvo::speedtest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct Port {
  runtime::Runtime rt{runtime::Runtime::Options{4}};
  std::shared_ptr<signal_server::SpeedtestGate> gate;
  transport::LocalCert cert = *transport::self_signed_cert();
  tcp::endpoint server;

  explicit Port(std::uint64_t budget = 1ULL << 40, std::vector<signal_server::AddressRange> trusted = {}) {
    gate = std::make_shared<signal_server::SpeedtestGate>(std::function<std::uint64_t()>{}, budget);
    ::setenv("NILVO_SPEEDTEST_TCP_ADDR", "127.0.0.1:0", 1);
    signal_server::SpeedtestTcpSettings s;
    s.gate = gate;
    s.trusted_proxies = std::move(trusted);
    s.stage_timeout = 2s;
    auto addr = rt.block_on(signal_server::start_speedtest_tcp(cert, std::move(s)));
    ::unsetenv("NILVO_SPEEDTEST_TCP_ADDR");
    EXPECT_TRUE(addr);
    const auto colon = addr->rfind(':');
    server = tcp::endpoint(asio::ip::make_address(addr->substr(0, colon)),
                           static_cast<std::uint16_t>(std::stoi(addr->substr(colon + 1))));
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    return rt.block_on(std::move(work));
  }

  // The status byte and what follows, read to the end of the stream (at most `limit` bytes kept).
  asio::awaitable<std::expected<std::string, std::string>> op(std::string name, std::uint64_t secs,
                                                              std::optional<transport::EgressInterface> egress = {}) {
    auto opening = speedtest_tcp_stream(server, cert.fingerprint, "nilvo-cloud", name, std::move(egress), secs);
    auto s = co_await std::move(opening);
    if (!s) co_return std::unexpected(s.error());
    auto reading = read_to_end(s->reader);
    co_return co_await std::move(reading);
  }

  static asio::awaitable<std::expected<std::string, std::string>> read_to_end(transport::TlsReadHalf& rd) {
    std::string out;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto reading = rd.read_some(buf);
      auto n = co_await std::move(reading);
      if (!n) co_return std::unexpected(n.error().message());
      if (*n == 0) co_return out;
      if (out.size() < 4096) out.append(reinterpret_cast<const char*>(buf.data()), std::min<std::size_t>(*n, 4096));
    }
  }
};

TEST(SpeedtestTcpPlane, PingDownloadUploadAndTheirCharges) {
  Port port;
  auto ping = port.run(port.op("ping", 0));
  ASSERT_TRUE(ping) << ping.error();
  EXPECT_EQ(*ping, std::string(1, '\x01'));

  TcpPlane plane{"nilvo-cloud", port.cert.fingerprint, {EgressChoice{}}, port.server, 2};
  SpeedtestControl control;
  auto down = port.run(speedtest_multi_stream(plane, 1, control, false));
  ASSERT_TRUE(down) << down.error();
  EXPECT_GT(down->rate_bps, 1e6);
  const auto charged = port.gate->usage_of(asio::ip::make_address("127.0.0.1"));
  ASSERT_TRUE(charged);
  EXPECT_GE(charged->used, 2u * 1048576u);
  auto up = port.run(speedtest_multi_stream(plane, 1, control, true));
  ASSERT_TRUE(up) << up.error();
  EXPECT_GT(up->rate_bps, 1e6);
  EXPECT_LT(up->rate_bps, 1e11);  // acknowledgements are totals, never garbage
  ASSERT_EQ(up->per_slot_bps.size(), 1u);
  EXPECT_GT(port.gate->usage_of(asio::ip::make_address("127.0.0.1"))->used, charged->used);
  EXPECT_EQ(port.gate->stream_entries(), 0u);
}

TEST(SpeedtestTcpPlane, RefusalsCarryTheirTexts) {
  Port port(/*budget=*/1);
  auto unknown = port.run(port.op("zap", 1));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, std::string(1, '\0') + R"({"error":"unknown speedtest op 'zap'","ok":false,"status":400})");
  // A download spends the tiny budget; the next one is refused.
  auto first = port.run(port.op("down", 1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->front(), '\x01');
  TcpPlane plane{"nilvo-cloud", port.cert.fingerprint, {EgressChoice{}}, port.server, 1};
  SpeedtestControl control;
  auto refused = port.run(speedtest_multi_stream(plane, 1, control, true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "server refused: speedtest daily budget spent");
}

// Raw bytes through TLS: what a client writes after the handshake.
asio::awaitable<std::expected<std::string, std::string>> raw_after_tls(tcp::endpoint server, std::string pin,
                                                                        std::string prefix, std::vector<std::uint8_t> bytes,
                                                                        std::string_view alpn = kSpeedtestAlpn) {
  auto connecting = transport::tcp_connect_pinned(server, std::nullopt);
  auto sock = co_await std::move(connecting);
  if (!sock) co_return std::unexpected(sock.error().message());
  if (!prefix.empty()) {
    auto writing = asio::async_write(*sock, asio::buffer(prefix), asio::as_tuple(asio::use_awaitable));
    (void)co_await std::move(writing);
  }
  auto handshaking = transport::tls_connect_pinned(
      std::move(*sock), pin, {reinterpret_cast<const std::uint8_t*>(alpn.data()), alpn.size()}, "nilvo-cloud");
  auto tls = co_await std::move(handshaking);
  if (!tls) co_return std::unexpected(tls.error());
  auto [rd, wr] = std::move(*tls).split();
  auto writing = transport::write_all(wr, bytes);
  (void)co_await std::move(writing);
  auto reading = runtime::within(Port::read_to_end(rd), 5s);
  auto got = co_await std::move(reading);
  if (!got) co_return std::unexpected(std::string("no end"));
  co_return std::move(*got);
}

std::vector<std::uint8_t> framed(std::string_view json, std::optional<std::uint32_t> len = std::nullopt) {
  const std::uint32_t n = len.value_or(static_cast<std::uint32_t>(json.size()));
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                   static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.reserve(out.size() + json.size());  // grown once: GCC 12 misreads a growing insert (-Warray-bounds)
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

TEST(SpeedtestTcpPlane, BadInputClosesThatConnectionOnly) {
  Port port;
  const auto& pin = port.cert.fingerprint;
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string reply;  // what the client reads before the end of the stream; "" = no reply at all
  };
  const std::vector<Case> cases = {
      {"missing op", framed(R"({"secs":1})"), std::string(1, '\0') + R"({"error":"missing op","ok":false,"status":400})"},
      {"zero length", framed("", 0), ""},
      {"oversized", framed(std::string(4097, ' ')), ""},
      {"not json", framed("{op:"), ""},
      {"duplicate op", framed(R"({"op":"ping","op":"down"})"), ""},
      {"short body", framed("{}", 50), ""},
  };
  for (const auto& c : cases) {
    auto got = port.run(raw_after_tls(port.server, pin, "", c.bytes));
    if (c.reply.empty()) {
      EXPECT_TRUE(!got || got->empty()) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.reply) << c.name;
    }
  }
  auto other_alpn = port.run(raw_after_tls(port.server, pin, "", framed(R"({"op":"ping"})"), "h2"));
  EXPECT_FALSE(other_alpn);
  // A PROXY line from a peer that is not a configured proxy is not read: the handshake fails.
  auto untrusted = port.run(raw_after_tls(port.server, pin, "PROXY TCP4 198.51.100.7 127.0.0.1 1 2\r\n",
                                          framed(R"({"op":"ping"})")));
  EXPECT_FALSE(untrusted);
  EXPECT_FALSE(port.gate->usage_of(asio::ip::make_address("198.51.100.7")));
  auto ping = port.run(port.op("ping", 0));
  ASSERT_TRUE(ping) << ping.error();
  EXPECT_EQ(*ping, std::string(1, '\x01'));
}

TEST(SpeedtestTcpPlane, ProxyLineFromAConfiguredProxyNamesTheClient) {
  auto lo = signal_server::parse_address_range("127.0.0.1/32");
  ASSERT_TRUE(lo);
  Port port(1ULL << 40, {*lo});
  auto got = port.run(raw_after_tls(port.server, port.cert.fingerprint, "PROXY TCP4 198.51.100.7 127.0.0.1 1 2\r\n",
                                    framed(R"({"op":"down","secs":1})")));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->front(), '\x01');
  const auto charged = port.gate->usage_of(asio::ip::make_address("198.51.100.7"));
  ASSERT_TRUE(charged);
  EXPECT_GE(charged->used, 1048576u);
  EXPECT_FALSE(port.gate->usage_of(asio::ip::make_address("127.0.0.1")));
  // A line too long ends that connection; the port goes on.
  auto too_long = port.run(raw_after_tls(port.server, port.cert.fingerprint, "PROXY " + std::string(120, 'x') + "\r\n",
                                         framed(R"({"op":"ping"})")));
  EXPECT_FALSE(too_long);
  auto ping = port.run(port.op("ping", 0));
  EXPECT_TRUE(ping);
}

TEST(SpeedtestTcpPlane, AConnectionFloodFromOneAddressLeavesOthersServed) {
  Port port;
  // 40 idle connections from 127.0.0.1 fill its share; the next is closed before TLS.
  auto connect_many = [](tcp::endpoint server) -> asio::awaitable<std::vector<tcp::socket>> {
    std::vector<tcp::socket> out;
    for (int i = 0; i < 40; ++i) {
      auto connecting = transport::tcp_connect_pinned(server, std::nullopt);
      auto s = co_await std::move(connecting);
      if (s) out.push_back(std::move(*s));
    }
    co_return out;
  };
  auto idle = port.run(connect_many(port.server));
  ASSERT_EQ(idle.size(), 40u);
  port.run(runtime::sleep_for(200ms));
  auto refused = port.run(port.op("ping", 0));
  EXPECT_FALSE(refused);
  transport::EgressInterface other{std::nullopt, std::nullopt, asio::ip::make_address("127.0.0.2")};
  auto served = port.run(port.op("ping", 0, other));
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(*served, std::string(1, '\x01'));
  idle.clear();
}

TEST(SpeedtestTcpPlane, CancelEndsThePhaseWithCancelled) {
  Port port;
  TcpPlane plane{"nilvo-cloud", port.cert.fingerprint, {EgressChoice{}}, port.server, 2};
  SpeedtestControl control;
  const auto started = std::chrono::steady_clock::now();
  auto phase = [&]() -> asio::awaitable<std::expected<PhaseResult, std::string>> {
    auto ex = co_await asio::this_coro::executor;
    runtime::spawn_detached(ex, [](SpeedtestControl c) -> asio::awaitable<void> {
      auto sleeping = runtime::sleep_for(500ms);
      co_await std::move(sleeping);
      c.cancel->store(true);
    }(control));
    auto running = speedtest_multi_stream(plane, 10, control, false);
    co_return co_await std::move(running);
  };
  auto r = port.run(phase());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// A download stream whose server goes quiet with the connection open: the stream's loop ends
// when its end (the deadline and 3 s of grace) passes, or soon after a cancel, though no byte
// comes to end the read it waits in.
TEST(SpeedtestPhase, AQuietDownloadStreamEndsAtItsEndOrSoonAfterACancel) {
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline_from_now;
    std::optional<std::chrono::milliseconds> cancel_after;
    std::chrono::milliseconds at_least, at_most;
  };
  const Case cases[] = {
      {"its end passes", -2500ms, std::nullopt, 400ms, 1500ms},
      {"a cancel", 60s, 200ms, 150ms, 1200ms},
  };
  runtime::Runtime rt{runtime::Runtime::Options{4}};
  const auto server_cert = *transport::self_signed_cert();
  const auto client_cert = *transport::self_signed_cert();
  const auto server_config = *transport::tls_server_config(server_cert, client_cert.fingerprint);
  const auto client_config = *transport::tls_client_config(client_cert, server_cert.fingerprint);
  for (const auto& c : cases) {
    tcp::acceptor acceptor(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    std::optional<transport::TlsStream> quiet_server;  // held open, never written to
    auto pair = [&]() -> asio::awaitable<std::expected<transport::TlsStream, std::string>> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto serve = [&]() -> asio::awaitable<void> {
        auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto accepted = co_await transport::tls_accept(std::move(sock), server_config);
        if (accepted) quiet_server = std::move(*accepted);
      };
      auto dial = [&]() -> asio::awaitable<std::expected<transport::TlsStream, std::string>> {
        tcp::socket sock(co_await asio::this_coro::executor);
        auto [ec] = co_await sock.async_connect(acceptor.local_endpoint(), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(ec.message());
        co_return co_await transport::tls_connect(std::move(sock), client_config, "");
      };
      auto both = serve() && dial();  // void && T: the T
      co_return co_await std::move(both);
    };
    auto client = rt.block_on(pair());
    ASSERT_TRUE(client) << c.name << ": " << client.error();
    ASSERT_TRUE(quiet_server) << c.name;
    auto [rd, wr] = std::move(*client).split();
    SpeedtestControl control;
    phase::Counters counters(1);
    const auto started = std::chrono::steady_clock::now();
    auto loop = [&]() -> asio::awaitable<void> {
      if (c.cancel_after) {
        runtime::spawn_detached(co_await asio::this_coro::executor,
                                [](SpeedtestControl k, std::chrono::milliseconds after) -> asio::awaitable<void> {
                                  auto sleeping = runtime::sleep_for(after);
                                  co_await std::move(sleeping);
                                  k.cancel->store(true);
                                }(control, *c.cancel_after));
      }
      auto reading = phase::download_loop(rd, started + c.deadline_from_now, control, counters, 0);
      co_await std::move(reading);
    };
    rt.block_on(loop());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, c.at_most) << c.name;
    EXPECT_EQ(counters.total.load(), 0u) << c.name;
  }
}

// The whole run against the real port, its information from a stub: the public address of the
// echo service becomes myIp only when the information names no client address, and the end of
// the run waits for the lookup 300 ms at most.
TEST(SpeedtestRun, PublicAddressOnlyWhenTheServerNamesNone) {
  Port port;
  testing::HttpStub stub({"/storage/speedtest-info", "/"});
  ::setenv("NILVO_PUBLIC_IP_URL", stub.url().c_str(), 1);
  ::setenv("NILVO_SPEEDTEST_URL", stub.url().c_str(), 1);
  const std::string tcp = port.server.address().to_string() + ":" + std::to_string(port.server.port());
  struct Case {
    const char* name;
    std::optional<std::string> client_ip;
    std::chrono::milliseconds echo_delay;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"no client address: the lookup's", std::nullopt, 0ms, "198.51.100.23"},
      {"the server's client address wins", "203.0.113.5", 0ms, "203.0.113.5"},
      {"a lookup slower than the run and 300 ms: none", std::nullopt, 6000ms, std::nullopt},
  };
  for (const auto& c : cases) {
    nlohmann::json info{{"enabled", true}, {"name", "stub"}, {"tcp", tcp}, {"certSha256", port.cert.fingerprint}};
    if (c.client_ip) info["clientIp"] = *c.client_ip;
    stub.set("/storage/speedtest-info", {boost::beast::http::status::ok, info.dump()});
    stub.set("/", {boost::beast::http::status::ok, "198.51.100.23\n", c.echo_delay});
    SpeedtestOptions options;
    options.server = "http://unused.invalid";
    options.https = true;
    options.streams = 1;
    options.secs = 1;
    const auto start = std::chrono::steady_clock::now();
    auto report = port.run(speedtest_run(options, SpeedtestControl{}));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(report) << c.name << ": " << report.error();
    EXPECT_EQ(report->my_ip, c.want) << c.name;
    EXPECT_LT(took, 5000ms) << c.name;
  }
  EXPECT_EQ(stub.requests("/"), 3u) << "every run asks";
  ::unsetenv("NILVO_PUBLIC_IP_URL");
  ::unsetenv("NILVO_SPEEDTEST_URL");
}

// A TLS-over-TCP candidate that takes the connection and never answers the handshake is given
// 10 s for connection and handshake together, then the run says the network may block it.
TEST(SpeedtestRun, ASilentTcpCandidateTimesOutAsAConnection) {
  Port port;
  asio::io_context io;
  tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  testing::HttpStub stub({"/storage/speedtest-info", "/"});
  ::setenv("NILVO_PUBLIC_IP_URL", stub.url().c_str(), 1);
  ::setenv("NILVO_SPEEDTEST_URL", stub.url().c_str(), 1);
  const nlohmann::json info{{"enabled", true},
                            {"tcp", "127.0.0.1:" + std::to_string(silent.local_endpoint().port())},
                            {"certSha256", port.cert.fingerprint}};
  stub.set("/storage/speedtest-info", {boost::beast::http::status::ok, info.dump()});
  stub.set("/", {boost::beast::http::status::ok, "198.51.100.23\n"});
  SpeedtestOptions options;
  options.server = "http://unused.invalid";
  options.https = true;
  const auto start = std::chrono::steady_clock::now();
  auto report = port.run(speedtest_run(options, SpeedtestControl{}));
  const auto took = std::chrono::steady_clock::now() - start;
  ::unsetenv("NILVO_PUBLIC_IP_URL");
  ::unsetenv("NILVO_SPEEDTEST_URL");
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "connect: timeout \u2014 this network may be blocking the speedtest ports");
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 15s);
}

// The one run task of the daemon's routes and the desktop's page: each outcome as it lands in
// the job, and the history's bound.
TEST(SpeedtestJob, OutcomesAsTheFrontEndsSeeThem) {
  Port port;
  testing::HttpStub stub({"/storage/speedtest-info", "/"});
  ::setenv("NILVO_PUBLIC_IP_URL", stub.url().c_str(), 1);
  const std::string tcp = port.server.address().to_string() + ":" + std::to_string(port.server.port());
  auto info = [&](const char* name) {
    return nlohmann::json{{"enabled", true}, {"name", name}, {"tcp", tcp}, {"certSha256", port.cert.fingerprint}}.dump();
  };
  stub.set("/", {boost::beast::http::status::ok, "198.51.100.23\n"});
  SpeedtestOptions options;
  options.server = stub.url();
  options.https = true;
  options.streams = 1;
  options.secs = 1;
  auto job = std::make_shared<SpeedtestJob>();
  job->history_cap = 2;
  int finished = 0;
  auto run = [&] { port.run(service_speedtest_task(options, job, [&] { ++finished; })); };
  auto live = [&] { return job->control.snapshot(); };

  struct Case {
    const char* name;
    std::string info;
    bool cancel_during = false;
    std::uint8_t stage;
    std::string error;
    std::size_t history;
  };
  const Case cases[] = {
      {"a run", info("run 1"), false, 5, "", 1},
      {"a second run goes to the front", info("run 2"), false, 5, "", 2},
      {"the bound drops the oldest", info("run 3"), false, 5, "", 2},
      {"a service that is off fails with its text", R"({"enabled":false})", false, 6,
       "this server has no speedtest service", 2},
      {"a cancel before a phase is idle and keeps nothing", info("run 4"), true, 0, "", 2},
  };
  for (const auto& c : cases) {
    stub.set("/storage/speedtest-info", {boost::beast::http::status::ok, c.info});
    job->control.cancel->store(true);  // a flag left from before: the run lowers it
    std::optional<std::thread> canceller;
    if (c.cancel_during) {
      canceller.emplace([&] {
        for (auto st = live().stage; st < 2 || st > 4; st = live().stage) std::this_thread::sleep_for(1ms);
        job->control.cancel->store(true);
      });
    }
    run();
    if (canceller) canceller->join();
    const auto seen = live();
    EXPECT_EQ(seen.stage, c.stage) << c.name;
    EXPECT_EQ(seen.error, c.error) << c.name;
    EXPECT_EQ(seen.live_bps, 0) << c.name;
    std::lock_guard lock(job->history_mu);
    EXPECT_EQ(job->history.size(), c.history) << c.name;
  }
  EXPECT_EQ(finished, 5);
  EXPECT_FALSE(job->figures.down_bps.has_value()) << "the figures of the last success go with the next start";
  ::unsetenv("NILVO_PUBLIC_IP_URL");
  std::lock_guard lock(job->history_mu);
  ASSERT_EQ(job->history.size(), 2u);
  EXPECT_EQ(job->history[0].server_name, "run 3");
  EXPECT_EQ(job->history[1].server_name, "run 2");
  EXPECT_EQ(job->history[0].my_ip, "198.51.100.23");
}

TEST(SpeedtestJob, BindAddressesSkipWhatIsNoAddress) {
  const std::vector<std::string> entries{"eth0", "10.0.0.5", "2001:db8::5", "10.0.0.5 ", "", "::1"};
  std::vector<std::string> got;
  for (const auto& a : bind_addresses(entries)) got.push_back(a.to_string());
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.5", "2001:db8::5", "::1"}));
}

TEST(SpeedtestWire, ClientHeaderBytes) {
  const auto ping = stream_header("ping", 0);
  ASSERT_EQ(ping.size(), 26u);
  EXPECT_EQ(std::vector<std::uint8_t>(ping.begin(), ping.begin() + 4), (std::vector<std::uint8_t>{0, 0, 0, 22}));
  EXPECT_EQ(std::string(ping.begin() + 4, ping.end()), R"({"op":"ping","secs":0})");
  EXPECT_EQ(stream_header("down", 10).size(), 27u);
  EXPECT_EQ(stream_header("up", 10).size(), 25u);
}

TEST(SpeedtestInfo, ReadsTheReplyStrictly) {
  auto info = parse_info(R"({"enabled":true,"name":"hub","tcp":"127.0.0.1:1","certSha256":"ab","maxSecs":20,"quic":null})");
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(info->enabled);
  EXPECT_EQ(*info->tcp, "127.0.0.1:1");
  EXPECT_FALSE(info->quic);
  auto missing = parse_info(R"({"name":"hub"})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("missing field `enabled`")) << missing.error();
  EXPECT_FALSE(parse_info(R"({"enabled":true,"enabled":false})"));
  EXPECT_FALSE(parse_info(R"({"enabled":"yes"})"));
}

}  // namespace
}  // namespace nilvo::speedtest
