// The storage QUIC endpoint on loopback: its real accept loop, admission and stream handler,
// driven by real QUIC clients. Header frames good and bad, the header time limit, the speed-test
// streams with their per-address and budget limits, and the connection limits.

#include "signal-server/storage/cloud_quic.hpp"

#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "signal-server/speedtest/speedtest_gate.hpp"
#include "transport/byte_stream.hpp"
#include "transport/quic/udp_socket.hpp"
#include "transport/tls_policy.hpp"
#include "tests/testkit/eventually.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

namespace nilvo::signal_server {
namespace {

namespace asio = boost::asio;
namespace quic = transport::quic;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Compared byte for byte, so the member order matters. A bad length is answered with bare JSON:
// there is no status byte in front, unlike the text that `refusal` builds.
const std::string kBadLength = R"({"error":"bad header length","ok":false,"status":400})";

// Builds the wire form: four length bytes, highest first, then the JSON. `len` overrides the
// announced length without touching the body, so a test can lie about it: `frame("{}", 65537)`
// sends 00 01 00 01 and then two bytes.
std::vector<std::uint8_t> frame(std::string_view json, std::optional<std::uint32_t> len = std::nullopt) {
  const std::uint32_t n = len.value_or(static_cast<std::uint32_t>(json.size()));
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                   static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.reserve(out.size() + json.size());  // grown once: GCC 12 misreads a growing insert (-Warray-bounds)
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

// A speed-test refusal begins with a zero byte where an accepted stream begins with 0x01. The byte
// is made with `std::string(1, '\0')` because a "\0" literal converted to a string would be empty.
// `text` goes in unescaped, so it must hold no double quote or backslash.
std::string refusal(unsigned status, std::string_view text) {
  return std::string(1, '\0') + R"({"error":")" + std::string(text) + R"(","ok":false,"status":)" +
         std::to_string(status) + "}";
}

// Reads one upload count, highest byte first. The cast to `std::uint8_t` matters where `char` is
// signed: a byte such as 0xF0 would otherwise be sign-extended and set all the bits above it.
// Callers pass exactly eight bytes; with more, the oldest would be shifted out.
std::uint64_t be64(std::string_view b) {
  std::uint64_t v = 0;
  for (char c : b) v = (v << 8) | static_cast<std::uint8_t>(c);
  return v;
}

// One server with its own runtime, certificate and hub for each test, so charges and connection
// counts do not carry over between tests. `rt` is declared first and therefore destroyed last,
// after the server and the hub that ran on it.
struct Endpoint {
  runtime::Runtime rt{runtime::Runtime::Options{4}};
  transport::LocalCert cert = *transport::self_signed_cert();
  HubHandle hub = std::make_shared<HubState>(HubConfig{});
  quic::Endpoint server;
  asio::ip::udp::endpoint addr;

  // The default budget of 2^40 bytes is far above what these tests transfer, so it gets in the way
  // only where a test passes a small one.
  explicit Endpoint(CloudQuicLimits limits = {}, std::uint64_t budget = 1ULL << 40) {
    // The gate must be in place before the accept loop is spawned below, because the stream
    // handler charges through the same hub.
    hub->speedtest_gate = std::make_shared<SpeedtestGate>(std::function<std::uint64_t()>{}, budget);
    auto config = cloud_quic_server_config(cert);
    EXPECT_TRUE(config) << config.error();
    // Port 0 lets the system pick a free port, so tests can run side by side; `addr` then takes
    // the real port from `local_endpoint` for the clients to dial.
    auto bound = quic::Endpoint::bind_udp(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0}, *config);
    EXPECT_TRUE(bound) << bound.error();
    server = *bound;
    addr = server.local_endpoint();
    rt.spawn_detached(cloud_quic_accept_loop(server, hub, limits));
  }
  // Closing comes first, since `wait_idle` waits for the connections to be gone. Both run in the
  // destructor body, while the runtime they need is still alive.
  ~Endpoint() {
    server.close();
    rt.block_on(server.wait_idle());
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    return rt.block_on(std::move(work));
  }

  // A client connection from `from` (any 127.x address), offering `alpn`.
  asio::awaitable<std::expected<quic::Connection, std::string>> connect(std::string from = "127.0.0.1",
                                                                        std::string alpn = "nilvo-cloud/1") {
    // The client pins the server's certificate by fingerprint, so the self-signed one is accepted
    // without a certificate authority. An `alpn` the server does not offer makes the handshake
    // fail, which the admission test uses.
    auto tls = quic::QuicTls::build(transport::tls_client_pinned_policy(cert.fingerprint, alpn), nullptr);
    if (!tls) co_return std::unexpected(tls.error());
    auto ep = quic::Endpoint::bind_udp(co_await asio::this_coro::executor, {asio::ip::make_address(from), 0});
    if (!ep) co_return std::unexpected(ep.error());
    quic::ClientConfig config{*tls, quic::base_transport_config(), "nilvo-cloud"};
    // Two results are nested here: the outer one is empty when 5 s pass, the inner one is the
    // outcome of `connect` itself. Only the outer one is turned into "timeout"; a handshake error
    // is returned with its own text.
    auto connecting = runtime::within(ep->connect(addr, config), 5s);
    auto conn = co_await std::move(connecting);
    if (!conn) co_return std::unexpected(std::string("timeout"));
    co_return std::move(*conn);
  }

  // A stream on a new connection (the stream's halves keep the connection open).
  asio::awaitable<std::expected<quic::StreamPair, std::string>> open_stream() {
    auto connecting = connect();
    auto conn = co_await std::move(connecting);
    if (!conn) co_return std::unexpected("connect: " + conn.error());
    auto opening = conn->open_bi();
    co_return co_await std::move(opening);
  }
};

// Everything the server sends on one stream, to its end (at most 5 s; "no end" otherwise).
asio::awaitable<std::string> read_to_end(quic::RecvStream& recv, std::size_t keep = 1 << 16) {
  // `keep` limits what is stored, not what is read. A long download is still drained to its end,
  // but `out` stops growing at 65536 bytes by default, so its size is no measure of the bytes
  // sent.
  std::string out;
  std::vector<std::uint8_t> buf(65536);
  // One deadline covers the whole stream: each read gets just the time that is left, so a server
  // that keeps sending small pieces cannot stretch the wait.
  const auto until = Clock::now() + 5s;
  while (Clock::now() < until) {
    auto reading = runtime::within(recv.read_some(buf), until - Clock::now());
    auto n = co_await std::move(reading);
    // Three layers are unwrapped in order: no outer value is a timeout, no inner value is a read
    // error, and a count of zero is the clean end of the stream.
    if (!n) co_return "no end";
    if (!*n) co_return "error: " + n->error().message();
    if (**n == 0) co_return out;
    if (out.size() < keep) out.append(reinterpret_cast<const char*>(buf.data()), std::min(**n, keep - out.size()));
  }
  co_return "no end";
}

// Writes `bytes` on a new stream, finishes it, and reads the reply to its end.
asio::awaitable<std::string> exchange(quic::Connection conn, std::vector<std::uint8_t> bytes) {
  auto opening = conn.open_bi();
  auto pair = co_await std::move(opening);
  if (!pair) co_return "open: " + pair.error();
  // Write errors are dropped on purpose of the check: the server may answer and stop reading
  // before the bytes are all taken, and the reply is what callers compare. The stream is finished
  // before reading, so a header announcing 40 bytes with 13 behind it is seen as cut short rather
  // than still arriving.
  auto writing = pair->send.write_all(bytes);
  (void)co_await std::move(writing);
  (void)pair->send.finish();
  auto reading = read_to_end(pair->recv);
  co_return co_await std::move(reading);
}

// Sends the frames one after another, each on its own stream of a single connection, so a bad
// frame that broke the connection would spoil the replies after it. A failed connect gives an
// empty vector, which callers notice by its size or by comparison.
asio::awaitable<std::vector<std::string>> exchange_all(Endpoint& e, std::vector<std::vector<std::uint8_t>> frames) {
  auto connecting = e.connect();
  auto conn = co_await std::move(connecting);
  std::vector<std::string> out;
  if (!conn) co_return out;
  for (auto& f : frames) {
    auto exchanging = exchange(*conn, std::move(f));
    out.push_back(co_await std::move(exchanging));
  }
  co_return out;
}

TEST(CloudQuicEndpoint, HeaderFramesAndTheirReplies) {
  Endpoint e;
  std::string padded = R"({"op":"ping"})";
  // Pads the 13-byte object with 65523 spaces to exactly 65536, the largest length allowed.
  // Trailing whitespace is valid JSON, so the ping must still be served.
  padded.append(65536 - padded.size(), ' ');
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string reply;  // "" is the end of the stream without any byte
    // When set, only the start of the reply is compared; the detail after "invalid token: " is
    // left open.
    bool prefix = false;
  };
  // The replies fall into three kinds: an error JSON, the 0x01 of an accepted ping, and a silent
  // end for a header that cannot be read or parsed. Unknown members may hold any valid JSON, even
  // -1.5, while a known one such as `size` must be a non-negative whole number. An absent or null
  // `op` selects an upload, and `op` is matched with its case.
  const std::vector<Case> cases = {
      {"length 0", frame("", 0), kBadLength},
      {"length 65537", frame("{}", 65537), kBadLength},
      {"length 65536 is read whole", frame(padded), "\x01"},
      {"members of other names and nulls", frame(R"({"x":[[{"y":{}}],-1.5],"op":"ping","token":null})"), "\x01"},
      {"line breaks after the object", frame("{\"op\":\"ping\"}\r\n \t"), "\x01"},
      {"a null op is an upload", frame(R"({"op":null,"secs":3})"),
       R"({"error":"missing token/path/size","ok":false,"status":400})"},
      {"size 0 passes the first check", frame(R"({"token":"t","path":"a","size":0})"),
       R"({"error":"invalid token: )", true},
      {"op in another case", frame(R"({"op":"PING","token":"t"})"), refusal(400, "unknown speedtest op 'PING'")},
      {"a member twice", frame(R"({"op":"ping","op":"ping"})"), ""},
      {"negative size", frame(R"({"size":-1})"), ""},
      {"fraction secs", frame(R"({"op":"ping","secs":1.5})"), ""},
      {"exponent size", frame(R"({"size":1e3})"), ""},
      {"string size", frame(R"({"size":"5"})"), ""},
      {"a number", frame("5"), ""},
      {"a string", frame(R"("ping")"), ""},
      {"an array", frame(R"(["ping",1])"), ""},
      {"not JSON", frame("{op}"), ""},
      {"characters after the object", frame(R"({"op":"ping"} x)"), ""},
      {"two of the four length bytes", {0, 0}, ""},
      {"the body ends early", frame(R"({"op":"ping"})", 40), ""},
  };
  std::vector<std::vector<std::uint8_t>> frames;
  for (const auto& c : cases) frames.push_back(c.bytes);
  const auto replies = e.run(exchange_all(e, frames));
  // This has to stop the test on a mismatch, because the loop indexes `replies` by the position in
  // `cases`.
  ASSERT_EQ(replies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].prefix) {
      EXPECT_TRUE(replies[i].starts_with(cases[i].reply)) << cases[i].name << ": " << replies[i];
    } else {
      EXPECT_EQ(replies[i], cases[i].reply) << cases[i].name;
    }
  }
  // The connection still serves after all of them.
  EXPECT_EQ(e.run(exchange_all(e, {frame(R"({"op":"ping"})")})), std::vector<std::string>{"\x01"});
}

// The send half is not finished in either mode, so an empty result means the server ended the
// stream by itself. Failures give non-empty text, such as "no end", and cannot pass for that.
asio::awaitable<std::string> slow_header(Endpoint& e, bool slow_length) {
  auto opening = e.open_stream();
  auto pair = co_await std::move(opening);
  if (!pair) co_return pair.error();
  const auto bytes = frame(R"({"op":"ping","secs":0})");
  if (slow_length) {
    // Half of the length makes the stream known to the server; the rest comes too late.
    auto starting = pair->send.write_all(std::span(bytes.data(), 2));
    (void)co_await std::move(starting);
    // Longer than the 400 ms limit the test sets, so the limit has run out before the other two
    // length bytes are sent.
    auto pausing = runtime::sleep_for(600ms);
    co_await std::move(pausing);
    auto writing = pair->send.write_all(std::span(bytes).subspan(2));
    (void)co_await std::move(writing);
  } else {
    // Every piece arrives quickly, the whole JSON does not within the limit.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      auto writing = pair->send.write_all(std::span(&bytes[i], 1));
      (void)co_await std::move(writing);
      // The four length bytes go out without a pause; the 22 bytes of JSON are then followed by 40
      // ms each, about 880 ms in all. No single gap comes near 400 ms, so this fails only if the
      // limit covers the whole header and does not restart with each piece.
      if (i >= 4) {
        auto pausing = runtime::sleep_for(40ms);
        co_await std::move(pausing);
      }
    }
  }
  auto reading = read_to_end(pair->recv);
  co_return co_await std::move(reading);
}

TEST(CloudQuicEndpoint, AHeaderMustArriveWithinItsLimit) {
  Endpoint e(CloudQuicLimits{.header_timeout = 400ms});
  EXPECT_EQ(e.run(slow_header(e, true)), "");
  EXPECT_EQ(e.run(slow_header(e, false)), "");
  EXPECT_EQ(e.run(exchange_all(e, {frame(R"({"op":"ping"})")})), std::vector<std::string>{"\x01"});
}

// Sends the header and then `bytes` of payload on the same stream, and reads afterwards. The
// result is the acceptance byte followed by the server's running counts, eight bytes each.
asio::awaitable<std::string> upload_test(Endpoint& e, std::size_t bytes) {
  auto opening = e.open_stream();
  auto pair = co_await std::move(opening);
  if (!pair) co_return pair.error();
  auto header = frame(R"({"op":"up","secs":3})");
  auto writing = pair->send.write_all(header);
  (void)co_await std::move(writing);
  std::vector<std::uint8_t> chunk(bytes, 0x5A);
  auto sending = pair->send.write_all(chunk);
  (void)co_await std::move(sending);
  (void)pair->send.finish();
  auto reading = read_to_end(pair->recv);
  co_return co_await std::move(reading);
}

TEST(CloudQuicEndpoint, SpeedtestStreamsPingDownloadAndUpload) {
  Endpoint e;
  const auto ip = asio::ip::make_address("127.0.0.1");
  EXPECT_EQ(e.run(exchange_all(e, {frame(R"({"op":"ping","secs":0})")})), std::vector<std::string>{"\x01"});
  EXPECT_FALSE(e.hub->speedtest_gate->usage_of(ip)) << "a ping charges nothing";

  // A one-second download: the acceptance byte, then filler until the server ends the stream.
  const auto started = Clock::now();
  // `secs` of 0 still gives a download of about a second. The result is cut at 64 KiB by
  // `read_to_end`, so the amount sent is checked through the gate's charge instead.
  const auto down = e.run(exchange_all(e, {frame(R"({"op":"down","secs":0})")}));
  ASSERT_EQ(down.size(), 1u);
  ASSERT_FALSE(down[0].empty());
  EXPECT_EQ(down[0][0], '\x01');
  EXPECT_GT(down[0].size(), 1000u);
  EXPECT_LT(Clock::now() - started, 10s) << "the server ends a one-second download by itself";
  const auto charged = e.hub->speedtest_gate->usage_of(ip);
  ASSERT_TRUE(charged);
  EXPECT_EQ(charged->used % 1048576, 0u) << "charged per pass of the 1 MiB buffer";
  EXPECT_GE(charged->used, 1048576u);

  // An upload that ends its stream: counts never go down, and the last one is every byte sent.
  constexpr std::size_t kSent = 3u << 20;
  const auto up = e.run(upload_test(e, kSent));
  ASSERT_GE(up.size(), 9u) << up;
  EXPECT_EQ(up[0], '\x01');
  // After the acceptance byte the reply must be whole eight-byte counts: 9 bytes hold one count,
  // 17 hold two. A remainder would mean a torn count and make the loop below read the wrong bytes.
  ASSERT_EQ((up.size() - 1) % 8, 0u);
  std::uint64_t last = 0;
  for (std::size_t off = 1; off < up.size(); off += 8) {
    const auto v = be64(std::string_view(up).substr(off, 8));
    EXPECT_GE(v, last);
    last = v;
  }
  EXPECT_EQ(last, kSent);
  // Usage belongs to the address, so the upload adds to the download's charge although it came
  // over another connection. Uploads are charged by exact bytes: 3145728 more than before.
  EXPECT_EQ(e.hub->speedtest_gate->usage_of(ip)->used, charged->used + kSent);
  // The server lets its stream slot go once its own side is finished, which may come just
  // after the client has read the end.
  EXPECT_TRUE(testkit::eventually([&] { return e.hub->speedtest_gate->stream_entries() == 0; }, 5s));
}

// With a budget of one byte the first download is still accepted, as nothing has been spent yet.
// What it sends overruns the budget, so the next upload and download are refused while the ping on
// the same connection is served.
TEST(CloudQuicEndpoint, TheBudgetRefusesTransfersButNotPings) {
  Endpoint e({}, /*budget=*/1);
  const auto first = e.run(exchange_all(e, {frame(R"({"op":"down","secs":1})")}));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_FALSE(first[0].empty());
  EXPECT_EQ(first[0][0], '\x01');
  const auto again = e.run(exchange_all(e, {frame(R"({"op":"up","secs":1})"), frame(R"({"op":"down"})"),
                                            frame(R"({"op":"ping"})")}));
  EXPECT_EQ(again, (std::vector<std::string>{refusal(429, "speedtest daily budget spent"),
                                            refusal(429, "speedtest daily budget spent"), "\x01"}));
}

// 40 running uploads from one address over three connections; the 41st stream is refused; the
// 40 end when their client ends them.
asio::awaitable<std::string> forty_and_one(Endpoint& e) {
  std::vector<quic::Connection> conns;
  for (int i = 0; i < 3; ++i) {
    auto connecting = e.connect();
    auto conn = co_await std::move(connecting);
    if (!conn) co_return "connect failed";
    conns.push_back(*conn);
  }
  std::vector<quic::StreamPair> running;
  for (std::size_t i = 0; i < 40; ++i) {
    // Streams 0 to 14 go to the first connection, 15 to 29 to the second and 30 to 39 to the
    // third. No connection carries more than 15, so the refusal that follows must come from a
    // count per address.
    auto opening = conns[i / 15].open_bi();
    auto pair = co_await std::move(opening);
    if (!pair) co_return "open failed: " + pair.error();
    const auto header = frame(R"({"op":"up","secs":5})");
    auto writing = pair->send.write_all(header);
    (void)co_await std::move(writing);
    // Waiting for the acceptance byte before opening the next stream makes sure this one already
    // holds its place. It also takes the byte off the stream, so the later read sees counts alone.
    std::array<std::uint8_t, 1> accepted{};
    auto reading = runtime::within(transport::read_exact(pair->recv, accepted), 5s);
    auto got = co_await std::move(reading);
    if (!got || !*got || accepted[0] != 1) co_return "stream " + std::to_string(i) + " not accepted";
    running.push_back(std::move(*pair));
  }
  // The extra stream is a ping, which shows that pings need a place too, although they are free of
  // the budget.
  auto exchanging = exchange(conns[2], frame(R"({"op":"ping"})"));
  auto refused = co_await std::move(exchanging);
  // All the streams are finished before any is read, so they wind down together instead of one
  // after another. None carried payload, so the last count of each must be 0.
  for (auto& s : running) (void)s.send.finish();
  for (auto& s : running) {
    auto reading = read_to_end(s.recv);
    auto rest = co_await std::move(reading);
    if (rest.size() < 8 || be64(std::string_view(rest).substr(rest.size() - 8)) != 0) co_return "bad end: " + rest;
  }
  co_return refused;
}

TEST(CloudQuicEndpoint, FortyStreamsPerAddressAtOnce) {
  Endpoint e;
  EXPECT_EQ(e.run(forty_and_one(e)), refusal(429, "too many speedtest streams from this address"));
  // The hub's side of a stream lets go of its place once it has sent its last bytes: the
  // client can have read them first.
  EXPECT_TRUE(testkit::eventually([&] { return e.hub->speedtest_gate->stream_entries() == 0; }, 5s));
  EXPECT_EQ(e.run(exchange_all(e, {frame(R"({"op":"ping"})")})), std::vector<std::string>{"\x01"});
}

// A ping on the connection: "\x01" when it is served, else what ended it.
asio::awaitable<std::string> ping_on(std::expected<quic::Connection, std::string> conn) {
  if (!conn) co_return conn.error();  // the refusal may end the handshake wait itself
  auto exchanging = runtime::within(exchange(*conn, frame(R"({"op":"ping"})")), 3s);
  auto reply = co_await std::move(exchanging);
  if (reply && *reply == "\x01") co_return *reply;
  auto reason = conn->close_reason();
  co_return reason ? reason->text() : "no reply";
}

asio::awaitable<std::vector<std::string>> admission_round(Endpoint& e) {
  std::vector<std::string> out;
  std::vector<quic::Connection> held;
  for (const char* from : {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    auto connecting = e.connect(from);
    auto conn = co_await std::move(connecting);
    if (conn) held.push_back(*conn);
    auto pinging = ping_on(std::move(conn));
    out.push_back(co_await std::move(pinging));
  }
  // One of the first address's connections ends: that address is admitted again.
  held.front().close(0, std::string_view("done"));
  // The close has to reach the server and be taken off its counts before the next connect, or the
  // address would still appear full.
  auto pausing = runtime::sleep_for(300ms);
  co_await std::move(pausing);
  auto connecting = e.connect("127.0.0.1");
  auto pinging = ping_on(co_await std::move(connecting));
  out.push_back(co_await std::move(pinging));
  co_return out;
}

TEST(CloudQuicEndpoint, ConnectionsPerAddressAndInAll) {
  // The three failed handshakes below match `max_conns`, so if they were counted the first ping of
  // the round would already be refused.
  Endpoint e(CloudQuicLimits{.max_conns = 3, .conns_per_address = 2});
  // Handshakes that fail leave nothing counted.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(e.run(e.connect("127.0.0.1", "nilvo-st/1")));
  const std::string refused = "closed by peer: connection refused (code 2)";
  EXPECT_EQ(e.run(admission_round(e)), (std::vector<std::string>{"\x01", "\x01", refused, "\x01", refused, "\x01"}));
}

TEST(CloudQuicWire, HeaderLengthAndAddressRules) {
  auto len = [](std::uint32_t n) {
    const std::array<std::uint8_t, 4> b{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                        static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    return stream_header_length(b);
  };
  // Checks both edges of the range 1 to 65536 from each side, and the largest 32-bit value, whose
  // top bit must not turn it into a negative number.
  EXPECT_FALSE(len(0));
  EXPECT_EQ(len(1).value(), 1u);
  EXPECT_EQ(len(65536).value(), 65536u);
  EXPECT_EQ(len(65537).error(), "bad header length");
  EXPECT_EQ(len(0xFFFFFFFF).error(), "bad header length");

  // An empty host means the IPv6 wildcard address.
  EXPECT_EQ(parse_cloud_quic_addr(":4433")->address(), asio::ip::address_v6::any());
  EXPECT_EQ(parse_cloud_quic_addr(":4433")->port(), 4433);
  EXPECT_EQ(parse_cloud_quic_addr("127.0.0.1:0")->address().to_string(), "127.0.0.1");
  EXPECT_EQ(parse_cloud_quic_addr("[::1]:9")->address().to_string(), "::1");
  EXPECT_EQ(parse_cloud_quic_addr(":+1")->port(), 1) << "a colon and a port may sign the port";
  // Host names are not resolved, an IPv6 address needs brackets and a port, a port must fit 16
  // bits, and a sign is refused once a host is given.
  for (const char* bad : {"", "4433", "localhost:4433", ":", ":+", ":65536", "1.2.3.4:x", "1.2.3.4:+9", "::1:9", "[::1]", ":++1"})
    EXPECT_FALSE(parse_cloud_quic_addr(bad)) << bad;

  // The status is chosen from the error's wording, so changing a message can change the reply.
  // Matching respects case: "quota 90/100" gives 507 while "Quota" falls to 500.
  EXPECT_EQ(upload_error_status("quota 90/100"), 507);
  EXPECT_EQ(upload_error_status("ingress 5/4"), 429);
  EXPECT_EQ(upload_error_status("body shorter than the declared size"), 400);
  EXPECT_EQ(upload_error_status("'.uploads' is a reserved name"), 400);
  EXPECT_EQ(upload_error_status("put: no space"), 500);
  EXPECT_EQ(upload_error_status("Quota"), 500);
}

}  // namespace
}  // namespace nilvo::signal_server
