// The peer test panel: which address stands for the peer (LAN, relayed, reported), that only IP
// addresses are shown or looked up, that the token goes only to a trusted hub, that the lookup
// fills the panel's own cells (never a later panel's) and that the modal follows the session's
// progress record.
#include "gui/transfer/peer_test.hpp"

#include "gui/app/tests/support/app_fixture.hpp"
#include "runtime/runtime.hpp"
#include "speedtest/tests/support/http_stub.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace nilvo::gui {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using speedtest::testing::HttpStub;
using testing::HeadlessApp;

speedtest::TokenSource token(std::optional<std::string> value) {
  return [value]() -> asio::awaitable<std::optional<std::string>> { co_return value; };
}

TEST(PeerTest, PeerAddressByLinkKind) {
  const auto quic = std::optional(asio::ip::make_address("192.168.1.20"));
  struct Case {
    std::optional<std::string> reported;
    std::optional<asio::ip::address> remote;
    bool relayed, lan;
    std::optional<std::string> expected;
  } cases[] = {
      {"203.0.113.7", quic, false, false, "203.0.113.7"},
      {" 203.0.113.7", quic, false, false, "192.168.1.20"},  // not an address: the link's far end
      {"203.0.113.7", quic, false, true, "192.168.1.20"},    // LAN: the reported address is ignored
      {std::nullopt, quic, true, false, std::nullopt},        // relayed, nothing reported
      {"203.0.113.7", quic, true, false, "203.0.113.7"},
      {std::nullopt, std::nullopt, false, false, std::nullopt},
      {"2001:db8::1", std::nullopt, false, false, "2001:db8::1"},
      {"1.2.3.4&x=1", std::nullopt, false, false, std::nullopt},
      {std::nullopt, asio::ip::make_address("::1"), false, false, "::1"},  // no brackets, no port
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_test_address(c.reported, c.remote, c.relayed, c.lan), c.expected)
        << c.reported.value_or("-") << " relayed " << c.relayed << " lan " << c.lan;
  }
  EXPECT_EQ(ip_address_text("2001:0db8:0:0::1"), "2001:db8::1");
  EXPECT_EQ(ip_address_text("[::1]"), std::nullopt);
  EXPECT_EQ(ip_address_text("10.0.0.1:80"), std::nullopt);
}

class PeerLocations : public ::testing::Test {
 protected:
  void SetUp() override {
    stub.set("/", {http::status::ok, "198.51.100.9\n"});
    stub.set("/geo", {http::status::ok, R"({"city":"Lyon","country":"France"})"});
    ::setenv("NILVO_PUBLIC_IP_URL", stub.url().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("NILVO_PUBLIC_IP_URL"); }
  std::string loopback_hub() const { return "ws" + stub.url().substr(4) + "/ws"; }
  PeerLocationsInput input(std::shared_ptr<PeerSpeedtest> panel, std::string signal) {
    return {.signal_url = std::move(signal),
            .peer_address = "203.0.113.7",
            .panel = std::move(panel),
            .http = net::make_curl_http_client(),
            .token = token("tok"),
            .timeout = std::chrono::milliseconds(3000)};
  }
  HttpStub stub{{"/", "/geo"}};
  runtime::Runtime rt{runtime::Runtime::Options{.worker_threads = 2}};
};

TEST_F(PeerLocations, FillsTheCellsFromTheEchoAndTheHub) {
  auto panel = std::make_shared<PeerSpeedtest>();
  rt.block_on(peer_locations_task(input(panel, loopback_hub())));
  EXPECT_EQ(panel->texts[0]->copy(), "198.51.100.9");
  EXPECT_EQ(panel->own_location->copy(), "Lyon, France");
  EXPECT_EQ(panel->texts[2]->copy(), "Lyon, France");
  EXPECT_EQ(stub.requests("/geo"), 2u);
  EXPECT_EQ(stub.last_request("/geo").target, "/geo?ip=203.0.113.7");
  EXPECT_EQ(stub.last_request("/geo").authorization, "Bearer tok");

  // A known own address is not asked again; an echo that is no address is not kept.
  auto known = std::make_shared<PeerSpeedtest>();
  known->texts[0]->set("192.0.2.1");
  rt.block_on(peer_locations_task(input(known, loopback_hub())));
  EXPECT_EQ(stub.requests("/"), 1u);
  EXPECT_EQ(stub.last_request("/geo").target, "/geo?ip=203.0.113.7");
  stub.set("/", {http::status::ok, "<html>"});
  stub.set("/geo", {http::status::ok, R"({"country":"France"})"});
  auto odd = std::make_shared<PeerSpeedtest>();
  rt.block_on(peer_locations_task(input(odd, loopback_hub())));
  EXPECT_EQ(odd->texts[0]->copy(), std::nullopt);
  EXPECT_EQ(odd->own_location->copy(), std::nullopt);
  EXPECT_EQ(odd->texts[2]->copy(), "France") << "a missing own address skips only its own step";
}

TEST_F(PeerLocations, TheTokenGoesOnlyToATrustedHubAndOnlyWithAnAddress) {
  // A wss:// hub of a host nobody listed: the own address is still found, no place asked.
  ::unsetenv("NILVO_SIGNAL_TRUSTED_HOSTS");
  auto panel = std::make_shared<PeerSpeedtest>();
  rt.block_on(peer_locations_task(input(panel, "wss://hub.example.invalid/ws")));
  EXPECT_EQ(panel->texts[0]->copy(), "198.51.100.9");
  EXPECT_EQ(panel->own_location->copy(), std::nullopt);
  EXPECT_EQ(panel->texts[2]->copy(), std::nullopt);
  // Something that is not an address never reaches the query.
  EXPECT_EQ(rt.block_on(geo_lookup("1.2.3.4&x=1", loopback_hub(), token("tok"))), std::nullopt);
  EXPECT_EQ(rt.block_on(geo_lookup("203.0.113.7", loopback_hub(), token(std::nullopt))), std::nullopt);
  EXPECT_EQ(stub.requests("/geo"), 0u);
  EXPECT_EQ(rt.block_on(geo_lookup("203.0.113.7", loopback_hub(), token("tok"))), "Lyon, France");
}

TEST(PeerTestPanel, OpensOnFreshCellsAndFollowsTheProgressRecord) {
  HeadlessApp h;
  GuiApp& app = *h.app;
  agent::progress_set_public_ip(*app.transfer_progress, "198.51.100.9");
  agent::progress_set_list(*app.transfer_progress, std::string("203.0.113.7"));
  app.transfer_progress->speedtest_bps = 500;
  auto old = app.peer_speedtest;
  start_peer_test_panel(app);
  ASSERT_NE(app.peer_speedtest, old) << "a new panel has cells of its own";
  EXPECT_EQ(app.speedtest_modal, 0);
  EXPECT_EQ(app.speedtest_baseline, 500u);
  EXPECT_EQ(app.peer_speedtest->texts[0]->copy(), "198.51.100.9");
  EXPECT_EQ(app.peer_speedtest->texts[1]->copy(), "203.0.113.7");
  old->texts[2]->set("Old, Place");  // an earlier panel's lookup finishing late
  std::optional<std::string> shown_place;
  std::optional<std::string> shown_own;
  h.app->modal_contents.speedtest = [&](const SpeedtestModalInput& in, bool&) {
    shown_place = in.texts[2];
    shown_own = in.own_text;
  };
  h.frame();
  EXPECT_EQ(shown_place, std::nullopt);
  app.peer_speedtest->own_location->set("Lyon, France");
  app.transfer_progress->speedtest_active = true;
  h.frame();
  EXPECT_EQ(shown_own, "Lyon, France");
  EXPECT_TRUE(app.speedtest_seen_running);
  app.transfer_progress->speedtest_active = false;
  app.transfer_progress->speedtest_bps = 12'000'000;
  h.frame();
  EXPECT_EQ(app.speedtest_modal, 1);
  EXPECT_EQ(app.speedtest_modal_value, 12'000'000);
}

}  // namespace
}  // namespace nilvo::gui
