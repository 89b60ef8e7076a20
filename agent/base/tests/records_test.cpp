// Session records: rung keys, first rung of a reconnect, route labels, outcome records, the hub
// view of a link, the bonding selection rule and the connection settings read from the
// environment.

#include "agent/base/conn_env.hpp"
#include "agent/base/settings.hpp"
#include "agent/base/interfaces.hpp"
#include "agent/base/rung.hpp"
#include "agent/base/session_link.hpp"
#include "signal-server/tests/support/hub_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace nilvo::agent {
namespace {

using boost::asio::ip::make_address;
using signal_server::testing::ScopedEnv;

TEST(Rungs, KeysNamesAndFirstRungOfAReconnect) {
  struct Row {
    Rung rung;
    const char* key;
    const char* name;
  };
  for (const Row& r : {Row{Rung::Ice, "ice", "UDP/ICE"}, Row{Rung::HttpsDirect, "https", "HTTPS direct"},
                       Row{Rung::HttpsRelay, "https-relay", "the HTTPS rendezvous relay"},
                       Row{Rung::WsRelay, "relay", "the WS relay"}}) {
    EXPECT_EQ(rung_key(r.rung), r.key);
    EXPECT_EQ(rung_display_name(r.rung), r.name);
    EXPECT_EQ(rung_from_key(r.key), r.rung);
  }
  EXPECT_EQ(rung_from_key("ICE"), std::nullopt);
  EXPECT_EQ(rung_from_key("https-direct"), std::nullopt);

  struct RouteRow {
    std::optional<LastRoute> route;
    std::optional<Rung> first;
  };
  for (const RouteRow& r : {RouteRow{LastRoute{1, 1}, Rung::WsRelay}, RouteRow{LastRoute{0, 0}, Rung::Ice},
                            RouteRow{LastRoute{1, 0}, Rung::Ice}, RouteRow{LastRoute{2, 0}, Rung::HttpsDirect},
                            RouteRow{LastRoute{2, 1}, Rung::HttpsRelay}, RouteRow{LastRoute{3, 1}, Rung::HttpsRelay},
                            RouteRow{LastRoute{2, 2}, std::nullopt}, RouteRow{std::nullopt, std::nullopt}}) {
    EXPECT_EQ(first_rung_from_last_route(r.route), r.first);
  }
}

TEST(Rungs, OutcomeRecordsAndPhaseAnnouncement) {
  using namespace std::chrono_literals;
  auto ok = make_rung_outcome(Rung::HttpsDirect, 1500ms, "");
  EXPECT_EQ(ok, (RungOutcome{"https", 1500, ""}));
  EXPECT_EQ(make_rung_outcome(Rung::Ice, 2s, "something odd").err, "Unknown");
  EXPECT_EQ(make_rung_outcome(Rung::Ice, 2s, "timed out waiting for peer").err, "Timeout");
  EXPECT_EQ(make_rung_outcome(Rung::Ice, 1s, "version mismatch: the other side").err, "VersionMismatch");
  EXPECT_EQ(elapsed_ms(std::chrono::nanoseconds(1'999'999)), 1u);
  EXPECT_EQ(elapsed_ms(std::chrono::nanoseconds(-5)), 0u);
  EXPECT_EQ(elapsed_ms(std::chrono::nanoseconds::max()), 9223372036854u);

  PhaseBlock none;
  EXPECT_EQ(none.announcement(), std::nullopt);
  PhaseBlock empty;
  empty.phase = std::string();
  empty.epoch = 3;
  EXPECT_EQ(empty.announcement(), std::nullopt);
  PhaseBlock p;
  p.phase = "https-relay";
  p.epoch = 3;
  EXPECT_EQ(p.announcement(), (std::pair<std::string, std::uint32_t>("https-relay", 3)));
}

TEST(SessionLinkLabels, RouteLabelFollowsTheFlags) {
  struct Row {
    std::uint8_t transport;
    bool relayed;
    bool turn;
    std::uint8_t ipv6;
    const char* label;
  };
  for (const Row& r : {Row{1, false, false, 0, "quic-direct"}, Row{1, false, false, 1, "quic-direct-v6"},
                       Row{0, false, false, 3, "quic-direct-v6"}, Row{1, true, true, 1, "quic-turn"},
                       Row{1, true, false, 1, "ws-relay"}, Row{2, true, false, 1, "https-relay"},
                       Row{2, false, false, 2, "https-direct"}, Row{2, false, false, 1, "https-direct-v6"}}) {
    SessionLink link;
    link.transport = r.transport;
    link.relayed = r.relayed;
    link.turn = r.turn;
    link.ipv6 = r.ipv6;
    EXPECT_EQ(route_label(link), r.label) << int(r.transport) << r.relayed << r.turn << int(r.ipv6);
  }
  EXPECT_EQ(ipv6_flag(make_address("::ffff:192.0.2.1")), 0);
  EXPECT_EQ(ipv6_flag(make_address("2001:db8::1")), 1);
  EXPECT_EQ(ipv6_flag(make_address("192.0.2.1")), 0);
  EXPECT_EQ(ipv6_flag(std::nullopt), 2);
  SessionLink relayed_quic;
  relayed_quic.relayed = true;
  EXPECT_EQ(relayed_quic.last_route(), (LastRoute{1, 1}));
  EXPECT_EQ(first_rung_from_last_route(relayed_quic.last_route()), Rung::WsRelay);
}

// Each link's view answers from its own hub connection: another connection's dial (which empties
// the process-wide limits cell) and its limits change nothing in it. Its plan is its own limits'
// when they name one, else the account's.
TEST(SessionLinkHubView, FollowsItsOwnConnection) {
  signal::reset_session_cells();
  signal::clear_plan_cell();
  auto first = std::make_shared<signal::ConnectionSlots>();
  signal::Limits limits;
  limits.plan = "premium";
  limits.max_bytes = 1000;
  limits.disabled_caps = {"cv", "zstd"};
  first->limits.set(limits);
  signal::store_last_limits(limits);
  signal::session_cell_set("premium", 1000);
  const HubView view = hub_view_of(first);
  const std::vector<std::string> names{"redial", "zstd", "cv", "cvlayer"};

  signal::reset_session_cells();  // a second transfer dials
  auto second = std::make_shared<signal::ConnectionSlots>();
  signal::Limits other;
  other.plan = "free";
  other.max_bytes = 5;
  second->limits.set(other);
  signal::store_last_limits(other);
  signal::session_cell_set("free", 5);

  EXPECT_EQ(without_disabled_caps(view, names), (std::vector<std::string>{"redial", "cvlayer"}));
  EXPECT_EQ(hub_plan(view), (signal::PlanCell{"premium", 1000}));
  EXPECT_EQ(without_disabled_caps(hub_view_of(second), names), names);
  EXPECT_EQ(hub_plan(hub_view_of(second)), (signal::PlanCell{"free", 5}));
  // A connection that announced no plan, and a link without one, take the account's.
  auto planless = std::make_shared<signal::ConnectionSlots>();
  planless->limits.set(signal::Limits{});
  EXPECT_EQ(hub_plan(hub_view_of(planless)), (signal::PlanCell{"free", 5}));
  SessionLink lan;
  EXPECT_EQ(without_disabled_caps(lan.hub, names), names);
  EXPECT_EQ(hub_plan(lan.hub), (signal::PlanCell{"free", 5}));
  signal::reset_session_cells();
  signal::clear_plan_cell();
  EXPECT_FALSE(hub_plan(lan.hub));
}

TEST(BondingSelection, TheRuleOverAGivenEnumeration) {
  std::vector<AdapterAddress> adapters{
      {"Ethernet", make_address("192.168.1.20"), 4},
      {"Ethernet", make_address("2001:db8::20"), 4},
      {"Wi-Fi", make_address("2001:db8::30"), 7},
      {"lan0", make_address("10.0.0.5"), 0},
  };
  // Nothing requested: one address per adapter, IPv4 preferred.
  auto picked = select_usable_interfaces(
      {}, adapters, {make_address("192.168.1.20"), make_address("2001:db8::20"), make_address("2001:db8::30")});
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0], (BondInterface{make_address("192.168.1.20"), "Ethernet", 4}));
  EXPECT_EQ(picked[1], (BondInterface{make_address("2001:db8::30"), "Wi-Fi", 7}));
  // Requested: order kept, repeats and absent addresses dropped, index 0 means none.
  picked = select_usable_interfaces({make_address("10.0.0.5"), make_address("10.0.0.5"), make_address("192.168.7.7")},
                                    adapters, {});
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0], (BondInterface{make_address("10.0.0.5"), "lan0", std::nullopt}));
  picked = select_usable_interfaces({make_address("2001:db8::30"), make_address("10.0.0.5")}, adapters, {});
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].ip, make_address("2001:db8::30"));
  EXPECT_TRUE(select_usable_interfaces({make_address("10.9.9.9")}, adapters, {}).empty());
  EXPECT_TRUE(select_usable_interfaces({make_address("10.0.0.5")}, {}, {}).empty());
  EXPECT_TRUE(select_usable_interfaces({}, adapters, {}).empty());

  EXPECT_EQ(describe_interface(BondInterface{make_address("10.0.0.5"), "eth0", 3}), "10.0.0.5 [eth0 if#3]");
  EXPECT_EQ(describe_interface(BondInterface{make_address("10.0.0.5"), std::nullopt, std::nullopt}), "10.0.0.5 [?]");
}

TEST(BondingSelection, MachineEnumerationAndRouteLookupOnLoopback) {
  for (const auto& a : enumerate_adapter_addresses()) {
    EXPECT_FALSE(a.addr.is_v4() && (a.addr.to_v4().to_uint() >> 16) == 0xA9FE) << a.addr;
    EXPECT_FALSE(a.addr.is_v6() && a.addr.to_v6().is_link_local()) << a.addr;
  }
  auto local = local_ip_toward({make_address("127.0.0.1"), 9});
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, make_address("127.0.0.1"));
}

TEST(ConnEnv, TurnServersFromTheEnvironment) {
  {
    ScopedEnv env{{"NILVO_TURN_URL", "   "}, {"NILVO_TURN_USER", "u"}, {"NILVO_TURN_PASS", "p"}};
    EXPECT_TRUE(turn_config_from_env().empty());
  }
  {
    ScopedEnv env{{"NILVO_TURN_URL", " turn:a:3478 ,, turns:b "},
                  {"NILVO_TURN_SECRET", "  "},
                  {"NILVO_TURN_USER", " user "},
                  {"NILVO_TURN_PASS", "pass"}};
    auto list = turn_config_from_env();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (TurnServer{"turn:a:3478", " user ", "pass"}));
    EXPECT_EQ(list[1], (TurnServer{"turns:b", " user ", "pass"}));
  }
  {
    ScopedEnv env{{"NILVO_TURN_URL", "turn:a"}, {"NILVO_TURN_SECRET", " s3cret "},
                  {"NILVO_TURN_USER", "ignored"}, {"NILVO_TURN_PASS", "ignored"}};
    const auto before = static_cast<std::uint64_t>(std::time(nullptr));
    auto list = turn_config_from_env();
    ASSERT_EQ(list.size(), 1u);
    const auto expiry = std::stoull(list[0].username);
    EXPECT_GE(expiry, before + 3600);
    EXPECT_LE(expiry, before + 3602);
    EXPECT_EQ(list[0].credential, turn_server_with_secret("", "s3cret", 3600, expiry - 3600).credential);
  }
  // RFC-style reference: HMAC-SHA1("secret", "3600") in padded base64.
  EXPECT_EQ(turn_server_with_secret("u", "secret", 3600, 0).username, "3600");
  EXPECT_EQ(turn_server_with_secret("u", "secret", 3600, 0).credential.size(), 28u);
}

TEST(ConnEnv, TransportAndCompressionWords) {
  EXPECT_EQ(parse_transport_kind(" https "), TransportKind::Https);
  EXPECT_EQ(parse_transport_kind("QUIC"), TransportKind::Quic);
  EXPECT_EQ(parse_transport_kind("udp"), TransportKind::Quic);
  EXPECT_EQ(parse_transport_kind("tcp"), TransportKind::Https);
  EXPECT_EQ(parse_transport_kind("auto"), TransportKind::Auto);
  EXPECT_EQ(parse_transport_kind(""), TransportKind::Auto);

  using C = CompressCodec;
  using L = CompressLevel;
  struct Row {
    const char* text;
    CompressSetting want;
  };
  for (const Row& r : {Row{"ZSTD:Fast", {C::Zstd, L::Fast}}, Row{"lz4", {C::Lz4, L::Default}},
                       Row{":max", {C::Off, L::Max}}, Row{"zstd:3", {C::Zstd, L::Default}},
                       Row{"zstd:best", {C::Zstd, L::Max}}, Row{"off", {C::Off, L::Default}}}) {
    EXPECT_EQ(parse_compress_setting(r.text), r.want) << r.text;
  }
  {
    ::unsetenv("NILVO_COMPRESS");
    EXPECT_EQ(compress_override_from_env(), (CompressSetting{C::Off, L::Default}));
    ScopedEnv env{{"NILVO_COMPRESS", "zstd"}};
    EXPECT_EQ(compress_override_from_env(), (CompressSetting{C::Zstd, L::Default}));
    EXPECT_EQ(host_compress_setting(" off ", "max"), (CompressSetting{C::Zstd, L::Default}));
    EXPECT_EQ(host_compress_setting("lz4", " fast "), (CompressSetting{C::Lz4, L::Fast}));
  }
  EXPECT_EQ(bandwidth_cap_from_mbps(8), 1'000'000u);
  EXPECT_EQ(bandwidth_cap_from_mbps(~std::uint64_t{0}), ~std::uint64_t{0});
}

}  // namespace
}  // namespace nilvo::agent
