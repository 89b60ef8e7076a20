// The daemon's tag inbox over the live inbox (tag/live_inbox.hpp, whose own tests hold the
// pauses and the generation): one printed line per run of failures, the "inbox" frames and the
// status they set, every event forwarded once; the offer bookkeeping of accepted, declined and
// cancelled offers; and the real connection against a scripted hub (no limits, no "tag"
// capability, the subscription).
#include "webd/tags/tag_inbox.hpp"
#include "webd/daemon/daemon.hpp"

#include "agent/send/host_state.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "signal/tests/support/test_hub.hpp"
#include "tag/tests/support/scripted_inbox.hpp"
#include "webd/transfers/sas_confirm.hpp"
#include "webd/shell/session_table.hpp"
#include "webd/tags/tag_status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <variant>

#include "tests/testkit/regex.hpp"

namespace nilvo::webd {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tag::testing::message_event;
using tag::testing::ScriptedInbox;

WebdState inbox_state() {
  WebdState state = make_webd_state();
  if (!state.tag_status) state.tag_status = std::make_shared<TagStatus>();
  return state;
}

// Every Tag frame published so far, as JSON text.
std::vector<std::string> tag_frames(runtime::BroadcastReceiver<WsEvent>& events) {
  std::vector<std::string> out;
  while (auto e = events.try_recv()) {
    if (std::holds_alternative<WsTagEvent>(*e)) out.push_back(encode_ws_event(*e));
  }
  return out;
}

TEST(TagInbox, PrintsOnceAndForwardsEachMessageOnce) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  runtime::Runtime rt(runtime::Runtime::Options{}, clock);
  WebdState state = inbox_state();
  auto events = state.live->subscribe();
  ScriptedInbox hub;
  for (int i = 1; i <= 6; ++i) hub.script.emplace_back("refused " + std::to_string(i));
  hub.script.emplace_back(ScriptedInbox::Connection{
      {"tag", "tags"}, {message_event("m1"), message_event("m1", true), message_event("m2", true)}});
  hub.script.emplace_back("refused again");
  hub.when_done = [&] { state.tag_status->inbox_generation.fetch_add(1); };  // the sync loop stops it

  TagInboxOptions options;
  options.connect = hub.connector();
  ::testing::internal::CaptureStderr();
  rt.block_on(tag_inbox_task(state, "ws://hub.invalid/ws", 0, options));
  const std::string err = ::testing::internal::GetCapturedStderr();

  // Failed six times, subscribed, lost, failed twice more; the task ended at the next check.
  ASSERT_EQ(hub.attempts.size(), 9u);
  // Only the first failure of the first run is printed; the loss and the failures after it are not.
  EXPECT_EQ(err, "[tag] inbox: refused 1\n");

  const std::string down = R"({"kind":"Tag","event":"inbox","up":false})";
  std::vector<std::string> want(6, down);
  want.push_back(R"({"kind":"Tag","event":"inbox","up":true,"caps":["tag","tags"]})");
  want.push_back(R"({"kind":"Tag","event":"message","id":"m1","from":"alice","body":"hi m1","ts":1700000000})");
  want.push_back(
      R"({"kind":"Tag","event":"message","id":"m2","from":"alice","body":"hi m2","ts":1700000000,"replay":true})");
  want.insert(want.end(), 3, down);
  EXPECT_EQ(tag_frames(events), want);
  std::lock_guard lock(state.tag_status->mu);
  EXPECT_FALSE(state.tag_status->fields.inbox_up);
  EXPECT_EQ(state.tag_status->fields.server_caps, (std::vector<std::string>{"tag", "tags"}));  // kept after a loss
}

TEST(TagInbox, OffersThisDaemonServes) {
  runtime::Runtime rt;
  WebdState state = inbox_state();
  auto o1 = agent::new_host_state(), o2 = agent::new_host_state(), o3 = agent::new_host_state();
  {
    std::lock_guard lock(state.tag_status->mu);
    state.tag_status->fields.staged_offers["o1"] = StagedOffer{"bob", o1};
    state.tag_status->fields.staged_offers["o2"] = StagedOffer{"carol", o2};
    state.tag_status->fields.staged_offers["o3"] = StagedOffer{"dave", o3};
  }
  auto staged = [&] {
    std::lock_guard lock(state.tag_status->mu);
    std::vector<std::string> ids;
    for (const auto& [id, offer] : state.tag_status->fields.staged_offers) ids.push_back(id);
    return ids;
  };
  std::vector<AcceptedOffer> hosted;
  OfferHosting host = [&](const WebdState&, AcceptedOffer offer) -> asio::awaitable<void> {
    hosted.push_back(std::move(offer));
    co_return;
  };
  auto handle = [&](std::string kind, std::string id, std::string room) {
    signal::TagEvent e;
    e.kind = std::move(kind);
    e.id = std::move(id);
    e.from = "bob";
    e.room = std::move(room);
    return rt.block_on(handle_tag_event(state, std::move(e), host));
  };

  // Accepted with a room: hosted under a new transfer id, the room's peer stored, the catalog
  // registered; the forwarded event names the transfer and not the room.
  WsTagEvent accepted = handle("offerAccepted", "o1", "t#room1");
  EXPECT_TRUE(testkit::regex_matches(accepted.transfer_id, "[0-9a-f]{32}")) << accepted.transfer_id;
  EXPECT_EQ(encode_ws_event(accepted),
            R"({"kind":"Tag","event":"offerAccepted","id":"o1","from":"bob","transferId":")" + accepted.transfer_id + R"("})");
  ASSERT_EQ(hosted.size(), 1u);
  EXPECT_EQ(hosted[0].transfer_id, accepted.transfer_id);
  EXPECT_EQ(hosted[0].offer_id, "o1");
  EXPECT_EQ(hosted[0].room, "t#room1");
  EXPECT_EQ(hosted[0].peer_tag, "bob");
  EXPECT_EQ(hosted[0].host, o1);
  {
    // Held by the hosting until it ends (here, by the stand-in's record of it).
    const auto peer = state.tag_peers->find("t#room1");
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->room_token, "t#room1");
    EXPECT_EQ(peer->peer_tag, "bob");
    EXPECT_EQ(peer->detail, "o1");
  }
  EXPECT_EQ(rt.block_on(lookup_host_catalog(state.live, accepted.transfer_id)), o1);
  EXPECT_EQ(staged(), (std::vector<std::string>{"o2", "o3"}));

  // A replayed acceptance of the same offer, one for an unknown offer, one without a room:
  // forwarded, nothing started, the staged offer kept.
  EXPECT_TRUE(handle("offerAccepted", "o1", "t#room1").transfer_id.empty());
  EXPECT_TRUE(handle("offerAccepted", "zz", "t#room9").transfer_id.empty());
  EXPECT_TRUE(handle("offerAccepted", "o2", "").transfer_id.empty());
  EXPECT_EQ(hosted.size(), 1u);
  EXPECT_EQ(staged(), (std::vector<std::string>{"o2", "o3"}));

  // Declined and cancelled offers are forgotten; a later acceptance starts nothing.
  EXPECT_EQ(handle("offerDeclined", "o2", "").event, "offerDeclined");
  handle("offerCanceled", "o3", "");
  EXPECT_TRUE(staged().empty());
  EXPECT_TRUE(handle("offerAccepted", "o3", "t#room3").transfer_id.empty());
  EXPECT_EQ(hosted.size(), 1u);
}

// The hub's side of one connection attempt.
asio::awaitable<std::shared_ptr<signal::testing::TestSession>> accept_with(signal::testing::TestHub& hub,
                                                                          std::string first) {
  auto accepting = hub.accept();
  auto session = co_await std::move(accepting);
  if (!first.empty()) {
    auto sending = session->send_text(first);
    co_await std::move(sending);
  }
  co_return session;
}

TEST(TagInbox, RealConnectionNeedsLimitsAndTheTagCapability) {
  runtime::Runtime rt;
  WebdState state = inbox_state();
  auto events = state.live->subscribe();
  ::testing::internal::CaptureStderr();
  const std::string sub = rt.block_on([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    signal::testing::TestHub hub(ex);
    TagInboxOptions options;
    options.limits_wait = 300ms;
    auto task = runtime::spawn(ex, tag_inbox_task(state, hub.url(), 0, options));
    // No limits: the attempt fails after the wait. Then "tags" is not "tag".
    auto silent = co_await accept_with(hub, "");
    auto wrong = co_await accept_with(hub, R"({"type":"limits","code":"","payload":{"plan":"free","serverCaps":["tags"]}})");
    auto good = co_await accept_with(hub, R"({"type":"limits","code":"","payload":{"plan":"free","serverCaps":["tag"]}})");
    auto reading = good->read();
    auto frame = co_await std::move(reading);
    auto pushing = good->send_text(R"({"type":"tagEvent","code":"","payload":{"kind":"contactRequest","from":"carol"}})");
    co_await std::move(pushing);
    co_await runtime::sleep_for(300ms);
    state.tag_status->inbox_generation.fetch_add(1);
    auto late = good->send_text(R"({"type":"tagEvent","code":"","payload":{"kind":"message","id":"x","body":"late"}})");
    co_await std::move(late);
    auto joining = task.join();
    co_await std::move(joining);
    co_return frame ? frame->data : std::string("<none>");
  }());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(sub, R"({"type":"tagSub","code":""})");
  EXPECT_EQ(err,
            "[tag] inbox: no tag capability: the signaling server sent no connect-time limits (an older or anonymous "
            "server)\n");
  const std::string down = R"({"kind":"Tag","event":"inbox","up":false})";
  EXPECT_EQ(tag_frames(events), (std::vector<std::string>{down, down, R"({"kind":"Tag","event":"inbox","up":true,"caps":["tag"]})",
                                                         R"({"kind":"Tag","event":"contactRequest","from":"carol"})"}));
}

TEST(TagInbox, NotAdvertisingTagIsTheFirstFailureText) {
  runtime::Runtime rt;
  WebdState state = inbox_state();
  ::testing::internal::CaptureStderr();
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    signal::testing::TestHub hub(ex);
    auto task = runtime::spawn(ex, tag_inbox_task(state, hub.url(), 0, {}));
    auto wrong = co_await accept_with(hub, R"({"type":"limits","code":"","payload":{"plan":"free","serverCaps":["tags"]}})");
    co_await runtime::sleep_for(200ms);
    state.tag_status->inbox_generation.fetch_add(1);  // ends at the check after the pause
    auto joining = task.join();
    co_await std::move(joining);
  }());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[tag] inbox: no tag capability: the signaling server does not advertise \"tag\"\n");
}

}  // namespace
}  // namespace nilvo::webd
