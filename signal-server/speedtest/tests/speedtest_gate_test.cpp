/*
 * Checks the per-address stream and byte limits, the header and PROXY decoders, and the info
 * reply, all without opening a socket. The gate tests drive time through a fake clock, so a day
 * passes by adding to a number. The info test works through process-wide environment variables,
 * which it sets and clears itself.
 */
#include "signal-server/speedtest/speedtest_gate.hpp"
#include "signal-server/speedtest/speedtest_info.hpp"
#include "signal-server/speedtest/speedtest_wire.hpp"

#include "core/blake3_tree.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <vector>

namespace nilvo::signal_server {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;

// The returned function holds its own share of the counter, so it still works after the FakeClock
// is gone, as with the temporary in the first test, while a kept clock can move the time a gate
// sees. The start is a whole number of days (20000 times 86400 seconds), so adding 86400 lands
// exactly on the start of the next day.
struct FakeClock {
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(86400 * 20000);
  std::function<std::uint64_t()> fn() const {
    return [n = now] { return n->load(); };
  }
};

TEST(SpeedtestGate, StreamsPerAddressAreCountedAndGivenBack) {
  auto gate = std::make_shared<SpeedtestGate>(FakeClock{}.fn(), 1000);
  const auto a = make_address("192.0.2.1");
  std::vector<SpeedtestStreamGuard> held;
  // Forty streams are what one address may hold at once; the guards stay in the vector, so the
  // next acquire must fail.
  for (int i = 0; i < 40; ++i) {
    auto g = speedtest_stream_acquire(gate, a);
    ASSERT_TRUE(g) << i;
    held.push_back(std::move(*g));
  }
  EXPECT_FALSE(speedtest_stream_acquire(gate, a));
  // Another address, also one of the other family, has its own count.
  EXPECT_TRUE(speedtest_stream_acquire(gate, make_address("2001:db8::1")));
  // Destroying a guard gives its stream back, which makes room for exactly one more.
  held.pop_back();
  EXPECT_TRUE(speedtest_stream_acquire(gate, a));
  held.clear();
  // The guards returned inside the EXPECT lines were temporaries and are already gone. Zero
  // entries therefore shows that an address with no streams left is removed, not kept with a count
  // of 0.
  EXPECT_EQ(gate->stream_entries(), 0u);
}

TEST(SpeedtestGate, DailyBudgetIsChargedPerAddressAndDay) {
  FakeClock clock;
  SpeedtestGate gate(clock.fn(), 1000);
  const auto a = make_address("192.0.2.1");
  const auto b = make_address("192.0.2.2");
  // A take of 0 bytes asks whether any budget is left without using it, as serve_speedtest_op does
  // before it accepts a run. It still creates the address's entry.
  EXPECT_TRUE(speedtest_budget_take(gate, a, 0));
  EXPECT_EQ(gate.usage_of(a)->used, 0u);
  EXPECT_TRUE(speedtest_budget_take(gate, a, 600));
  EXPECT_TRUE(speedtest_budget_take(gate, a, 400));   // exactly the budget
  // 600 and 400 reach the limit of 1000 and pass. One more byte is refused but still counted,
  // giving 1001, and from then on even a take of 0 fails.
  EXPECT_FALSE(speedtest_budget_take(gate, a, 1));    // over, and recorded
  EXPECT_FALSE(speedtest_budget_take(gate, a, 0));
  EXPECT_EQ(gate.usage_of(a)->used, 1001u);
  EXPECT_TRUE(speedtest_budget_take(gate, b, 1000));  // another address is not affected
  clock.now->fetch_add(86400);                        // the next UTC day starts again
  EXPECT_TRUE(speedtest_budget_take(gate, a, 0));
  EXPECT_EQ(gate.usage_of(a)->used, 0u);
  SpeedtestGate unlimited(clock.fn(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(speedtest_budget_take(unlimited, a, std::numeric_limits<std::uint64_t>::max()));
  // The count is already at the largest 64-bit value. Wrapping would leave it at 4; it stays at
  // the maximum, which is not over this budget, so the take succeeds.
  EXPECT_TRUE(speedtest_budget_take(unlimited, a, 5));  // saturates, never wraps
  EXPECT_EQ(unlimited.usage_of(a)->used, std::numeric_limits<std::uint64_t>::max());
}

// Gives a distinct address for each index by writing it into the last four bytes under 2001:db8::.
// Index 258, for example, gives 2001:db8::102.
address nth_v6(std::uint32_t i) {
  boost::asio::ip::address_v6::bytes_type b{};
  b[0] = 0x20;
  b[1] = 0x01;
  b[2] = 0x0d;
  b[3] = 0xb8;
  b[12] = static_cast<std::uint8_t>(i >> 24);
  b[13] = static_cast<std::uint8_t>(i >> 16);
  b[14] = static_cast<std::uint8_t>(i >> 8);
  b[15] = static_cast<std::uint8_t>(i);
  return boost::asio::ip::address_v6(b);
}

TEST(SpeedtestGate, UsageMapStaysBounded) {
  FakeClock clock;
  SpeedtestGate gate(clock.fn(), 1 << 20);
  // With the heavy address added below, the map holds 4098 entries, just past the 4096 at which
  // entries of earlier days are cleared.
  for (std::uint32_t i = 0; i < 4097; ++i) speedtest_budget_take(gate, nth_v6(i), 1);
  const auto heavy = make_address("192.0.2.9");
  speedtest_budget_take(gate, heavy, 500);
  clock.now->fetch_add(86400);
  // The next day's first take past 4096 entries removes every entry of the earlier day.
  speedtest_budget_take(gate, heavy, 0);
  // Only the entry made by the new day's own take is left.
  EXPECT_EQ(gate.usage_entries(), 1u);
  // Many addresses on one day: the map stops at its cap, and the address that moved the most
  // keeps its count.
  speedtest_budget_take(gate, heavy, 700);
  for (std::uint32_t i = 0; i < kSpeedtestUsageCap + 100; ++i) speedtest_budget_take(gate, nth_v6(i), 1);
  EXPECT_LE(gate.usage_entries(), kSpeedtestUsageCap);
  // The lower bound shows that making room removes a limited share, less than an eighth of the
  // cap, and does not empty the map.
  EXPECT_GT(gate.usage_entries(), kSpeedtestUsageCap - kSpeedtestUsageCap / 8);
  ASSERT_TRUE(gate.usage_of(heavy));
  // Every other address moved one byte, so 700 is by far the largest count and must outlast the
  // trimming.
  EXPECT_EQ(gate.usage_of(heavy)->used, 700u);
}

TEST(SpeedtestGate, DailyBytesSetting) {
  // 64 GiB. It applies when the setting is unset and also for zero, a sign, suffix or exponent
  // that does not parse, and a number too large for 64 bits.
  const std::uint64_t def = 68719476736ULL;
  // The last two cases sit on either side of the 64-bit limit: the largest value is taken as it
  // is, one more falls back to the default. Outer spaces and a leading plus are accepted.
  const std::vector<std::pair<std::optional<std::string_view>, std::uint64_t>> cases = {
      {std::nullopt, def}, {"", def}, {"0", def}, {"-5", def}, {"64G", def}, {"1e9", def},
      {" 1000 ", 1000},    {"+1000", 1000}, {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", def}};
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parse_speedtest_daily_bytes(text), want) << (text ? *text : "unset");
  }
}

TEST(SpeedtestGate, FillerIsTheExtendedDigestOfItsSeed) {
  const auto fill = speedtest_garbage_fill();
  // Exactly four of the 262144-byte pieces that serve_down writes, so a full pass has no short
  // write.
  ASSERT_EQ(fill.size(), 1048576u);
  const std::string_view seed = "nilvo-speedtest-garbage";
  const auto digest = core::blake3_hash({reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()});
  // BLAKE3's extended output begins with the ordinary digest, so comparing that prefix ties the
  // filler to its seed.
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), fill.begin()));
  // The same pointer on a second call shows that the filler is shared, not built again for each
  // run.
  EXPECT_EQ(speedtest_garbage_fill().data(), fill.data());
}

TEST(SpeedtestWire, HeaderLengthAndJson) {
  // 0x1000 is 4096, the longest header allowed, and 0x1001 is the first length refused. Zero is
  // refused as well.
  const std::vector<std::pair<std::array<std::uint8_t, 4>, bool>> lengths = {
      {{0, 0, 0, 0}, false}, {{0, 0, 0, 1}, true}, {{0, 0, 0x10, 0}, true}, {{0, 0, 0x10, 1}, false},
      {{0xff, 0xff, 0xff, 0xff}, false}};
  for (const auto& [bytes, ok] : lengths) {
    auto len = tcp_header_length(bytes);
    EXPECT_EQ(len.has_value(), ok);
    if (!ok) {
      EXPECT_EQ(len.error(), "bad header length");
    }
  }
  // Members the header does not know are skipped, whatever their type.
  auto h = parse_tcp_header(R"({"op":"down","secs":7,"other":[1]})");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h->op, "down");
  EXPECT_EQ(*h->secs, 7u);
  // The array form goes by position: op first, then secs.
  auto arr = parse_tcp_header(R"(["up", 3])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr->op, "up");
  // A null op reads as absent, not as an error, so serve_stream can answer it with "missing op".
  auto empty = parse_tcp_header(R"({"op":null})");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->op);
  EXPECT_FALSE(empty->secs);
  // In order: a repeated member, a wrong type, a negative and a fractional duration, text after
  // the object, empty input, a cut-off object and a bare string.
  for (std::string_view bad : {R"({"op":"up","op":"down"})", R"({"op":1})", R"({"secs":-1})",
                               R"({"secs":1.5})", R"({"op":"up"} x)", "", "{", R"("up")"}) {
    auto r = parse_tcp_header(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("header json: ")) << r.error();
  }
}

TEST(SpeedtestWire, ProxyLineAndTrust) {
  EXPECT_EQ(parse_proxy_v1("PROXY TCP4 198.51.100.7 192.0.2.1 5000 443\r"), make_address("198.51.100.7"));
  EXPECT_EQ(parse_proxy_v1("PROXY TCP6 2001:db8::5 2001:db8::1 5000 443"), make_address("2001:db8::5"));
  EXPECT_FALSE(parse_proxy_v1("PROXY UNKNOWN"));
  EXPECT_FALSE(parse_proxy_v1("PROXY TCP4 not-an-address 1.2.3.4 1 2"));
  EXPECT_FALSE(parse_proxy_v1("PROXY TCP4  198.51.100.7"));  // a double space makes an empty field
  EXPECT_EQ(canonical_ip(make_address("::ffff:192.0.2.1")), make_address("192.0.2.1"));
  AddressRange lo;
  lo.bytes = {127, 0, 0, 1};
  lo.prefix = 32;
  EXPECT_TRUE(is_trusted_proxy_peer(make_address("::ffff:127.0.0.1"), {lo}));
  EXPECT_FALSE(is_trusted_proxy_peer(make_address("127.0.0.2"), {lo}));
  // Private and loopback peers are not trusted by their range alone.
  EXPECT_FALSE(is_trusted_proxy_peer(make_address("10.0.0.1"), {}));
  EXPECT_FALSE(is_trusted_proxy_peer(make_address("127.0.0.1"), {}));
  // Comparing the whole text also fixes the member order and the absence of spaces.
  EXPECT_EQ(speedtest_error_json(400, "missing op"), R"({"error":"missing op","ok":false,"status":400})");
}

// The texts are read again at every call, so the test can change a variable between two replies on
// the same hub.
TEST(SpeedtestInfo, PlanesDecideTheReply) {
  ::setenv("NILVO_SPEEDTEST_NAME", "  far hub \t", 1);
  ::setenv("NILVO_SPEEDTEST_TCP_ALT", "alt.example:443", 1);
  ::setenv("NILVO_SPEEDTEST_QUIC_ALT", "alt.example:4433", 1);
  ::setenv("NILVO_SPEEDTEST_TCP_ALT_SNI", "alt.example", 1);
  ::unsetenv("NILVO_SPEEDTEST_LOCATION");
  HubState hub{HubConfig{}};
  const auto client = make_address("::ffff:192.0.2.1");
  EXPECT_EQ(speedtest_info_body(hub, client).dump(), R"({"enabled":false})");
  hub.quic_plane = SpeedtestPlane{"192.0.2.10:4433", std::string(64, 'a')};
  auto quic_only = speedtest_info_body(hub, client);
  EXPECT_EQ(quic_only.size(), 15u);
  EXPECT_TRUE(quic_only["tcp"].is_null());
  // An alternative address is configured, yet it is held back because its plane is missing.
  // tcpAltSni depends on no plane and is sent here all the same.
  EXPECT_TRUE(quic_only["tcpAlt"].is_null());
  EXPECT_EQ(quic_only["quicAlt"], "alt.example:4433");
  EXPECT_EQ(quic_only["tcpAltSni"], "alt.example");
  EXPECT_EQ(quic_only["certSha256"], std::string(64, 'a'));
  EXPECT_EQ(quic_only["clientIp"], "192.0.2.1");
  EXPECT_EQ(quic_only["name"], "far hub");
  EXPECT_TRUE(quic_only["serverLocation"].is_null());
  EXPECT_TRUE(quic_only["clientCountry"].is_null());
  // Leaves TCP as the only plane, with a different hash, so the pin has to follow the plane that
  // is present.
  hub.quic_plane.reset();
  hub.tcp_plane = SpeedtestPlane{"192.0.2.10:443", std::string(64, 'b')};
  ::setenv("NILVO_SPEEDTEST_NAME", "   ", 1);
  auto tcp_only = speedtest_info_body(hub, client);
  EXPECT_TRUE(tcp_only["quic"].is_null());
  EXPECT_TRUE(tcp_only["quicAlt"].is_null());
  EXPECT_EQ(tcp_only["tcpAlt"], "alt.example:443");
  EXPECT_EQ(tcp_only["certSha256"], std::string(64, 'b'));
  // A name of nothing but blanks counts as unset and gives the default.
  EXPECT_EQ(tcp_only["name"], "nilvo server");
  std::string last;
  for (const auto& [k, v] : tcp_only.items()) {
    // Strictly rising names prove both the sorted order and that none appears twice; the empty
    // start sorts before any name.
    EXPECT_LT(last, k);
    last = k;
  }
  // The environment belongs to the whole process, so values left here would reach tests that run
  // later.
  for (const char* v : {"NILVO_SPEEDTEST_NAME", "NILVO_SPEEDTEST_TCP_ALT", "NILVO_SPEEDTEST_QUIC_ALT",
                        "NILVO_SPEEDTEST_TCP_ALT_SNI"})
    ::unsetenv(v);
}

}  // namespace
}  // namespace nilvo::signal_server
