// The end of a queued send, through the window's own session runner: a completed transfer of a
// connected queued session ends it and starts the next entry with its target and its list; the
// last one leaves "queue complete"; a session that did not complete, or did not come from the
// queue, keeps running; a start that fails leaves the rest queued.

#include "gui/app/send_queue.hpp"

#include "agent/send/host_state.hpp"
#include "gui/app/tests/support/app_fixture.hpp"
#include "tests/testkit/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace nilvo::gui {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessApp;

class SendQueue : public ::testing::Test {
 protected:
  void state(std::uint8_t s) {
    std::lock_guard lock(h.app->transfer_shared->mutex);
    h.app->transfer_shared->value.phase = s;
  }
  TransferState shared() {
    std::lock_guard lock(h.app->transfer_shared->mutex);
    return h.app->transfer_shared->value;
  }
  // A send list of its own file (none: an empty list, which no send starts with).
  agent::HostStatePtr list_of(const std::string& name) {
    auto list = agent::new_host_state();
    if (name.empty()) return list;
    const fs::path file = dir.path() / name;
    std::ofstream(file) << name;
    EXPECT_TRUE(agent::build_catalog(*list, file.string()).has_value());
    return list;
  }
  // The first queued send, started the way a view does.
  void start_queue(std::vector<std::pair<std::string, std::string>> targets) {
    for (auto& [target, file] : targets) h.app->send_queue.emplace_back(target, list_of(file));
    auto [target, list] = std::move(h.app->send_queue.front());
    h.app->send_queue.pop_front();
    h.app->code_field = target;
    h.app->send_list = list;
    h.app->queue_mode = true;
    ASSERT_TRUE(h.app->sessions->start_gui_session(*h.app));
  }
  void complete_transfer() { h.app->transfer_progress->completed_transfers.fetch_add(1); }

  testkit::ScratchDir dir{"gui-send-queue"};
  HeadlessApp h;
};

TEST_F(SendQueue, ThreeTargetsOneAfterAnotherEachWithItsList) {
  start_queue({{"12-alpha-bravo", "one.txt"}, {"t#room-2", "two.txt"}, {"34-charlie-delta", "three.txt"}});
  std::vector<std::pair<std::string, agent::HostStatePtr>> next(h.app->send_queue.begin(), h.app->send_queue.end());
  const std::vector<std::string> targets = {"12-alpha-bravo", "t#room-2", "34-charlie-delta"};
  for (std::size_t round = 0; round < 3; ++round) {
    state(kPhaseRunning);
    const auto session = shared().session;
    h.frame();  // connected, nothing completed yet: it keeps running
    EXPECT_EQ(shared().session, session) << round;
    EXPECT_EQ(shared().phase, kPhaseRunning) << round;
    EXPECT_EQ(h.app->code_field, targets[round]) << round;
    complete_transfer();
    h.frame();
    if (round < 2) {
      // The next entry's session runs: its target kept as the code, its list the send list.
      EXPECT_EQ(shared().phase, kPhaseConnecting) << round;
      EXPECT_GT(shared().session, session) << round;
      EXPECT_EQ(h.app->code_field, next[round].first) << round;
      EXPECT_EQ(h.app->send_list, next[round].second) << round;
      EXPECT_TRUE(h.app->queue_mode) << round;
    }
  }
  EXPECT_TRUE(h.app->send_queue.empty());
  EXPECT_FALSE(h.app->queue_mode);
  EXPECT_EQ(shared().phase, kPhaseDone);
  EXPECT_EQ(shared().status_line, "queue complete");
  h.frame();
  EXPECT_EQ(shared().status_line, "queue complete");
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
    app.app->send_list = list_of("first.txt");
    app.app->code_field = "12-alpha-bravo";
    app.app->queue_mode = true;
    ASSERT_TRUE(app.app->sessions->start_gui_session(*app.app));
    app.app->send_queue.emplace_back("56-echo-fox", list_of("next.txt"));
    app.app->queue_mode = c.queue_mode;
    if (c.completed) app.app->transfer_progress->completed_transfers = 1;
    {
      std::lock_guard lock(app.app->transfer_shared->mutex);
      app.app->transfer_shared->value.phase = c.state;
    }
    app.frame();
    EXPECT_EQ(app.app->send_queue.empty(), c.ends) << c.name;
    EXPECT_EQ(app.app->code_field, c.ends ? "56-echo-fox" : "12-alpha-bravo") << c.name;
    std::lock_guard lock(app.app->transfer_shared->mutex);
    EXPECT_EQ(app.app->transfer_shared->value.phase, c.ends ? kPhaseConnecting : c.state) << c.name;
  }
}

TEST_F(SendQueue, AStartThatFailsLeavesTheRestQueued) {
  // The second entry's list is empty: no send starts with it.
  start_queue({{"12-alpha-bravo", "one.txt"}, {"t#room-2", ""}, {"34-charlie-delta", "three.txt"}});
  state(kPhaseRunning);
  complete_transfer();
  h.frame();
  EXPECT_EQ(shared().phase, kPhaseDone);  // the completed one was ended
  EXPECT_EQ(shared().status_line, "disconnected");
  EXPECT_TRUE(h.app->queue_mode);
  EXPECT_EQ(h.app->send_queue.size(), 1u);
  EXPECT_EQ(h.app->code_field, "t#room-2");
}

}  // namespace
}  // namespace nilvo::gui
