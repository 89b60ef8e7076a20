/*
 * Checks how emitted events reach subscribers, by level and through exceptions, concurrent churn
 * and moved handles. Emitting names no target, so subscribers are shared by the whole process, and
 * a handle that outlived its test would receive the next test's events. Each test therefore holds
 * its subscriptions in locals that end with it. EventRecorder is a subscriber that keeps what it
 * receives, as events and as joined text.
 */
#include "runtime/events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nilvo::runtime {
namespace {

TEST(Events, SubscribersGetEventsAtTheirLevelUntilTheirHandleGoes) {
  EXPECT_FALSE(events_wanted(EventLevel::error)) << "another test left a subscriber behind";
  // Goes to nobody: the recorder created next must not see it, so the count below is 2, not 3.
  emit("test", EventLevel::error, "before anyone listens");
  EventRecorder all;
  std::optional<EventRecorder> notices{std::in_place, EventLevel::notice};
  EXPECT_TRUE(events_wanted(EventLevel::debug));
  emit("connect", EventLevel::debug, "[mc-debug] hb", {{"chunk", "7"}});
  emit("connect", EventLevel::notice, "connect: falling back");
  ASSERT_EQ(all.events().size(), 2u);
  EXPECT_EQ(all.events()[0].field("chunk"), "7");
  EXPECT_EQ(all.events()[0].field("missing"), "");
  EXPECT_EQ(all.text(), "[mc-debug] hb\nconnect: falling back\n");
  EXPECT_EQ(notices->text(), "connect: falling back\n");
  notices.reset();
  emit("recv", EventLevel::warning, "w");
  EXPECT_EQ(all.events().size(), 3u);
}

TEST(Events, ASubscriberThatThrowsDoesNotStopTheOthers) {
  auto bad = subscribe_events([](const Event&) { throw std::runtime_error("boom"); });
  EventRecorder rec;
  emit("x", EventLevel::info, "still delivered");
  EXPECT_EQ(rec.text(), "still delivered\n");
  bad.reset();
  EXPECT_FALSE(bad);
}

TEST(Events, ALineKeepsItsBytesAndAPartialLineEndsWithoutANewline) {
  EventRecorder rec;
  emit_line("send", EventLevel::info, "[send] one\n");
  emit_line("send", EventLevel::info, "[send] two");
  // The partial marker makes text() add no newline here, so the next event's text follows directly
  // after the two trailing spaces.
  emit_line("send", EventLevel::info, "\r[send] hashing 5%  ", {{std::string(kLineField), std::string(kPartialLine)}});
  // One trailing newline belongs to the line's end and text() puts it back; the inner one and the
  // extra one are content.
  emit_line("send", EventLevel::info, "[send] inner\nlines\n\n");
  ASSERT_EQ(rec.events().size(), 4u);
  EXPECT_EQ(rec.events()[0].text, "[send] one");
  EXPECT_EQ(rec.text(), "[send] one\n[send] two\n\r[send] hashing 5%  [send] inner\nlines\n\n");
}

TEST(Events, ConcurrentEmittersAndSubscribersLoseNothingDelivered) {
  EventRecorder rec;
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      auto s = subscribe_events([](const Event&) {});
    }
  });
  std::vector<std::thread> emitters;
  for (int t = 0; t < 4; ++t)
    emitters.emplace_back([] {
      for (int i = 0; i < 2000; ++i) emit("load", EventLevel::info, "line");
    });
  for (auto& t : emitters) t.join();
  stop = true;
  churn.join();
  // The recorder subscribed before the emitters started, and they are joined by now, so 4 threads
  // times 2000 events must all be there.
  EXPECT_EQ(rec.events().size(), 8000u);
}

// A subscription kept in a container stays live as the container moves it about.
TEST(Events, AMovedSubscriptionStaysLive) {
  int seen = 0;
  std::vector<EventSubscription> subs;
  subs.push_back(subscribe_events([&](const Event& e) { seen += e.category == "moved"; }));
  for (int i = 0; i < 8; ++i) subs.push_back(subscribe_events([](const Event&) {}));  // reallocations
  emit("moved", EventLevel::info, "one");
  EXPECT_EQ(seen, 1);
  EventSubscription kept(std::move(subs.front()));
  // Destroys the moved-from handle too, which must not end the subscription now held by kept.
  subs.clear();
  emit("moved", EventLevel::info, "two");
  EXPECT_EQ(seen, 2);
  kept.reset();
  emit("moved", EventLevel::info, "three");
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace nilvo::runtime
