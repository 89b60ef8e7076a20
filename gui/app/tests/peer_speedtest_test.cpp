// The peer speed test as the session panel starts it and the dialog follows it: the button asks
// the session and opens the dialog waiting on the result it had before; the dialog follows the
// session's own test record (running, then a new result) to the average; closing it while the
// test runs asks the session to stop.
#include "gui/app/peer_speedtest.hpp"

#include "gui/app/i18n.hpp"
#include "gui/app/tests/support/app_fixture.hpp"

#include <gtest/gtest.h>

namespace nilvo::gui {
namespace {

using testing::HeadlessApp;

struct PeerSpeedtestPanel : ::testing::Test {
  HeadlessApp h;
  GuiApp& app = *h.app;
  void SetUp() override {
    app.overlay_start = false;
    app.selected_tab = Page::Send;
    app.session_role = 0;
    app.transfer_shared->value.phase = kPhaseRunning;
    app.transfer_progress->peer_accepts_speedtest = true;
    app.transfer_progress->speedtest_bps = 777;  // an earlier test's result
    // The content (the speed-test family's) as a probe: what it is given, and its button.
    app.modal_contents.speedtest = [this](const PeerSpeedtestDialog& in, bool& close) {
      shown = in;
      close = press_button;
    };
    for (int i = 0; i < 3; ++i) h.frame();
  }
  std::optional<PeerSpeedtestDialog> shown;
  bool press_button = false;
};

TEST_F(PeerSpeedtestPanel, TheButtonOpensTheDialogAndItFollowsTheSession) {
  ASSERT_TRUE(testing::click_traced(h, "button", tr("client.speedtest")));
  EXPECT_TRUE(app.transfer_progress->host_speedtest_requested.load()) << "the session is asked for the test";
  EXPECT_EQ(app.speedtest_modal, 0);
  EXPECT_EQ(app.speedtest_baseline, 777u);
  EXPECT_FALSE(app.speedtest_seen_running);
  EXPECT_EQ(app.speedtest_opened_at, h.clock.now());
  h.frame();
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->started || shown->finished || shown->overdue);
  EXPECT_TRUE(shown->first_is_host);

  // The session runs the test, then ends it with a new result: the dialog shows the average.
  app.transfer_progress->speedtest_active = true;
  h.frame();
  EXPECT_TRUE(app.speedtest_seen_running);
  EXPECT_TRUE(shown->started);
  app.transfer_progress->speedtest_active = false;
  app.transfer_progress->speedtest_bps = 125000000;
  h.frame();
  h.frame();
  EXPECT_EQ(app.speedtest_modal, 1);
  EXPECT_EQ(app.speedtest_modal_value, 125000000.0);
  EXPECT_TRUE(shown->finished);
  EXPECT_EQ(shown->rate_bps, 125000000.0);
  press_button = true;
  h.frame();
  EXPECT_EQ(app.speedtest_modal, 2);
  EXPECT_FALSE(app.transfer_progress->speedtest_cancel_requested.load()) << "a finished test is not stopped";
}

TEST_F(PeerSpeedtestPanel, ReopeningStartsAfreshAndCancelStopsARunningTest) {
  // What an earlier dialog's lookup left is not shown again, nor what it writes later: each
  // opening has cells of its own.
  for (auto& text : app.peer_speedtest->texts) text->set("stale");
  app.peer_speedtest->own_place->set("stale");
  const auto earlier = app.peer_speedtest->texts[0];
  open_peer_speedtest(app);
  for (auto& text : app.peer_speedtest->texts) EXPECT_EQ(text->copy(), std::nullopt);
  EXPECT_EQ(app.peer_speedtest->own_place->copy(), std::nullopt);
  earlier->set("198.51.100.77");  // the first opening's lookup answers late
  EXPECT_NE(app.peer_speedtest->texts[0], earlier);
  EXPECT_EQ(app.peer_speedtest->texts[0]->copy(), std::nullopt);
  app.transfer_progress->speedtest_active = true;
  h.frame();
  press_button = true;
  h.frame();
  EXPECT_EQ(app.speedtest_modal, 2);
  EXPECT_TRUE(app.transfer_progress->speedtest_cancel_requested.load());
}

}  // namespace
}  // namespace nilvo::gui

namespace nilvo::gui {
namespace {

// The lookups: the addresses the session knows fill the dialog's texts; the account's token is
// asked for only when the hub passes the signalling trust rule (an https hub that the geo client
// alone would ask is not enough), and without a token nothing is placed.
TEST(PeerEndpointLookups, AddressesThenPlacesOnlyFromATrustedHub) {
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  struct Case {
    std::string hub;
    bool token_asked;
  } cases[] = {
      {"ws://127.0.0.1:9/ws", true},
      {"wss://hub.example.org/ws", false},
      {"https://hub.example.org", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    auto progress = agent::make_transfer_progress();
    ASSERT_TRUE(agent::progress_set_public_ip(*progress, "198.51.100.2"));
    agent::progress_set_list(*progress, "203.0.113.9");
    auto test = std::make_shared<PeerSpeedtest>();
    int asked = 0;
    PeerLookupInputs in{c.hub, progress, nullptr, false, fresh_peer_cells(*test), nullptr,
                        [&asked]() -> boost::asio::awaitable<std::optional<std::string>> {
                          ++asked;
                          co_return std::nullopt;
                        }};
    in.own_address = []() -> boost::asio::awaitable<std::optional<std::string>> {
      ADD_FAILURE() << "the session knew this side's address";
      co_return std::nullopt;
    };
    rt.block_on(peer_locations_task(std::move(in)));
    EXPECT_EQ(test->texts[0]->copy(), "198.51.100.2") << c.hub;
    EXPECT_EQ(test->texts[1]->copy(), "203.0.113.9") << c.hub;
    EXPECT_EQ(test->texts[2]->copy(), std::nullopt) << c.hub;
    EXPECT_EQ(test->own_place->copy(), std::nullopt) << c.hub;
    EXPECT_EQ(asked, c.token_asked ? 2 : 0) << c.hub;
  }
}

// The session's link-up lookup left no address of this side: the dialog looks it up itself, and
// its location is asked of the hub; the session's record is not written. No answer leaves it
// empty, and the far end is still placed.
TEST(PeerEndpointLookups, ThisSidesAddressIsLookedUpWhenTheSessionHasNone) {
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  for (const std::optional<std::string>& answer : {std::optional<std::string>("198.51.100.8"), std::optional<std::string>()}) {
    auto progress = agent::make_transfer_progress();
    agent::progress_set_list(*progress, "203.0.113.9");
    auto test = std::make_shared<PeerSpeedtest>();
    int lookups = 0, places = 0;  // a place is asked with the account's token, none here
    PeerLookupInputs in{"ws://127.0.0.1:9/ws", progress, nullptr, false, fresh_peer_cells(*test), nullptr,
                        [&places]() -> boost::asio::awaitable<std::optional<std::string>> {
                          ++places;
                          co_return std::nullopt;
                        }};
    in.own_address = [&lookups, answer]() -> boost::asio::awaitable<std::optional<std::string>> {
      ++lookups;
      co_return answer;
    };
    rt.block_on(peer_locations_task(std::move(in)));
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(test->texts[0]->copy(), answer);
    EXPECT_EQ(test->texts[1]->copy(), "203.0.113.9");
    EXPECT_EQ(places, answer ? 2 : 1) << "this side's place is asked only for an address";
    EXPECT_EQ(agent::progress_optional_text(*progress), std::nullopt) << "the session's record stays as it was";
  }
}

}  // namespace
}  // namespace nilvo::gui
