// The end of a queued send: a completed transfer of a connected queued session ends it and
// starts the next entry; the last one leaves "queue complete".

#include "gui/app/send_queue.hpp"

#include "gui/app/tests/support/app_fixture.hpp"
#include "gui/app/tests/support/fake_sessions.hpp"

#include <gtest/gtest.h>

namespace nilvo::gui {
namespace {

using testing::FakeSessions;
using testing::HeadlessApp;

class SendQueue : public ::testing::Test {
 protected:
  void SetUp() override { h.app->sessions = sessions; }

  void state(std::uint8_t s) {
    std::lock_guard lock(h.app->transfer_shared->mutex);
    h.app->transfer_shared->value.phase = s;
  }
  TransferState shared() {
    std::lock_guard lock(h.app->transfer_shared->mutex);
    return h.app->transfer_shared->value;
  }
  // The first queued send, started the way a view does.
  void start_queue(std::vector<std::string> targets) {
    for (auto& target : targets) h.app->send_queue.emplace_back(std::move(target), agent::new_host_state());
    auto [target, list] = std::move(h.app->send_queue.front());
    h.app->send_queue.pop_front();
    h.app->code_field = target;
    h.app->send_list = list;
    h.app->queue_mode = true;
    ASSERT_TRUE(sessions->start_gui_session(*h.app));
  }
  void complete_transfer() { h.app->transfer_progress->completed_transfers.fetch_add(1); }

  HeadlessApp h;
  std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
};

TEST_F(SendQueue, ThreeTargetsOneAfterAnotherEachWithItsList) {
  start_queue({"12-alpha-bravo", "t#room-2", "34-charlie-delta"});
  std::vector<agent::HostStatePtr> lists;
  for (const auto& entry : h.app->send_queue) lists.push_back(entry.second);
  for (int round = 0; round < 3; ++round) {
    state(2);
    h.frame();  // connected, nothing completed yet: it keeps running
    EXPECT_EQ(sessions->ends, round);
    complete_transfer();
    h.frame();
    EXPECT_EQ(sessions->ends, round + 1);
  }
  ASSERT_EQ(sessions->starts.size(), 3u);
  EXPECT_EQ(sessions->starts[1].code, "t#room-2");
  EXPECT_EQ(sessions->starts[1].send_list, lists[0]);
  EXPECT_EQ(sessions->starts[2].code, "34-charlie-delta");
  EXPECT_EQ(sessions->starts[2].send_list, lists[1]);
  EXPECT_FALSE(h.app->queue_mode);
  EXPECT_EQ(shared().phase, kPhaseDone);
  EXPECT_EQ(shared().status_line, "queue complete");
  h.frame();
  EXPECT_EQ(sessions->ends, 3);
}

TEST_F(SendQueue, OnlyAConnectedQueuedSessionThatCompletedEnds) {
  struct Case {
    const char* name;
    bool queue_mode;
    std::uint8_t state;
    bool completed;
    bool ends;
  };
  const Case cases[] = {
      {"completed", true, 2, true, true},
      {"connected, nothing completed", true, 2, false, false},
      {"still setting up", true, 1, true, false},
      {"not from the queue", false, 2, true, false},
  };
  for (const auto& c : cases) {
    HeadlessApp app;
    auto s = std::make_shared<FakeSessions>();
    app.app->sessions = s;
    app.app->send_queue.emplace_back("56-echo-fox", agent::new_host_state());
    ASSERT_TRUE(s->start_gui_session(*app.app));
    app.app->queue_mode = c.queue_mode;
    if (c.completed) app.app->transfer_progress->completed_transfers = 1;
    {
      std::lock_guard lock(app.app->transfer_shared->mutex);
      app.app->transfer_shared->value.phase = c.state;
    }
    app.frame();
    EXPECT_EQ(s->ends, c.ends ? 1 : 0) << c.name;
    EXPECT_EQ(app.app->send_queue.empty(), c.ends) << c.name;
  }
}

TEST_F(SendQueue, AStartThatFailsLeavesTheRestQueued) {
  start_queue({"12-alpha-bravo", "t#room-2", "34-charlie-delta"});
  state(2);
  complete_transfer();
  sessions->refuse = true;
  h.frame();
  EXPECT_EQ(sessions->ends, 1);
  EXPECT_TRUE(h.app->queue_mode);
  EXPECT_EQ(h.app->send_queue.size(), 1u);
  EXPECT_EQ(h.app->code_field, "t#room-2");
}

}  // namespace
}  // namespace nilvo::gui
