// The live tag inbox: the pauses between attempts (1, 2, 5, 15, 30, 30 s, in virtual time) with
// the attempt each failure reports, the subscription's capabilities, every message handed over
// once, the end on a stale generation (the event dropped) and on a front end that is gone.
#include "tag/live_inbox.hpp"

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "tag/tests/support/scripted_inbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace nilvo::tag {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::message_event;
using testing::ScriptedInbox;

// One line per report: "up <caps>", "event <kind> <id>[ replay]", "down <attempt> <error>".
std::string line_of(const InboxReport& report) {
  if (const auto* up = std::get_if<InboxUp>(&report)) {
    std::string caps;
    for (const auto& c : up->caps) caps += (caps.empty() ? "" : ",") + c;
    return "up " + caps;
  }
  if (const auto* e = std::get_if<signal::TagEvent>(&report)) {
    return "event " + e->kind + " " + e->id + (e->replay ? " replay" : "");
  }
  const auto& down = std::get<InboxDown>(report);
  return "down " + std::to_string(down.attempt) + " " + down.error;
}

// A run over `hub` for generation 0 of `generation`, its reports kept in `lines`; `answer`
// says what the front end answers to each.
LiveInbox run_over(ScriptedInbox& hub, const std::shared_ptr<std::atomic<std::uint64_t>>& generation,
                   std::vector<std::string>& lines, std::function<bool(const InboxReport&)> answer = {}) {
  LiveInbox run;
  run.signal_url = "ws://hub.invalid/ws";
  run.current = [generation] { return generation->load() == 0; };
  run.report = [&lines, answer](InboxReport report) -> asio::awaitable<bool> {
    lines.push_back(line_of(report));
    co_return !answer || answer(report);
  };
  run.connect = hub.connector();
  return run;
}

TEST(LiveInbox, PausesReportsAndEachMessageOnce) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  runtime::Runtime rt(runtime::Runtime::Options{}, clock);
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  ScriptedInbox hub;
  for (int i = 1; i <= 6; ++i) hub.script.emplace_back("refused " + std::to_string(i));
  hub.script.emplace_back(ScriptedInbox::Connection{
      {"tag", "tags"}, {message_event("m1"), message_event("m1", true), message_event("m2", true)}});
  hub.script.emplace_back("refused again");
  hub.when_done = [&] { generation->fetch_add(1); };  // the front end stops it
  std::vector<std::string> lines;

  const auto start = clock->now();
  rt.block_on(live_inbox_task(run_over(hub, generation, lines)));

  // Failed six times, subscribed, lost, failed twice more; the run ended at the next check.
  ASSERT_EQ(hub.attempts.size(), 9u);
  EXPECT_EQ(hub.attempts.front(), start);
  const std::vector<std::chrono::seconds> gaps{1s, 2s, 5s, 15s, 30s, 30s, 1s, 2s};
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(hub.attempts[i + 1] - hub.attempts[i]), gaps[i]) << i;
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "down 0 refused 1", "down 1 refused 2", "down 2 refused 3", "down 3 refused 4",
                       "down 4 refused 5", "down 4 refused 6", "up tag,tags", "event message m1",
                       "event message m2 replay", "down 0 ", "down 1 refused again", "down 2 script over"}));
}

TEST(LiveInbox, AnEventAfterTheGenerationMovedIsDroppedAndEndsTheRun) {
  runtime::Runtime rt;
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  ScriptedInbox hub;
  hub.script.emplace_back(ScriptedInbox::Connection{{"tag"}, {message_event("late")}});
  std::vector<std::string> lines;
  LiveInbox run = run_over(hub, generation, lines);
  run.connect = [&generation, connect = hub.connector()](std::string url, std::chrono::milliseconds wait) {
    generation->fetch_add(1);  // stopped while connecting
    return connect(std::move(url), wait);
  };
  rt.block_on(live_inbox_task(std::move(run)));
  EXPECT_EQ(hub.attempts.size(), 1u);
  EXPECT_EQ(lines, (std::vector<std::string>{"up tag"}));
}

// A front end that answers false (the desktop's frame is gone) ends the run at once, after an
// event as after a failure, without a pause or another attempt.
TEST(LiveInbox, AFrontEndThatIsGoneEndsTheRun) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  runtime::Runtime rt(runtime::Runtime::Options{}, clock);
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  struct Case {
    const char* name;
    std::vector<std::variant<std::string, ScriptedInbox::Connection>> script;
    std::string refused_at;
    std::vector<std::string> want;
  } cases[] = {
      {"at a failure", {std::string("refused")}, "down", {"down 0 refused"}},
      {"at the subscription", {ScriptedInbox::Connection{{"tag"}, {message_event("m1")}}}, "up", {"up tag"}},
      {"at an event",
       {ScriptedInbox::Connection{{"tag"}, {message_event("m1"), message_event("m2")}}},
       "event",
       {"up tag", "event message m1"}},
  };
  for (auto& c : cases) {
    ScriptedInbox hub;
    hub.script.assign(c.script.begin(), c.script.end());
    std::vector<std::string> lines;
    const auto start = clock->now();
    rt.block_on(live_inbox_task(run_over(hub, generation, lines, [&](const InboxReport&) {
      return !lines.back().starts_with(c.refused_at);
    })));
    EXPECT_EQ(lines, c.want) << c.name;
    EXPECT_EQ(hub.attempts.size(), 1u) << c.name;
    EXPECT_EQ(clock->now(), start) << c.name;
  }
}

TEST(LiveInbox, SeenMessagesRemembersTheNewestIds) {
  SeenMessages seen;
  EXPECT_TRUE(seen.first("m0"));
  EXPECT_FALSE(seen.first("m0"));
  for (std::size_t i = 1; i < kInboxSeenMessages; ++i) ASSERT_TRUE(seen.first("m" + std::to_string(i)));
  EXPECT_FALSE(seen.first("m0"));  // still among the newest 4096
  EXPECT_TRUE(seen.first("new"));  // the oldest, m0, goes
  EXPECT_TRUE(seen.first("m0"));
  EXPECT_FALSE(seen.first("new"));
}

}  // namespace
}  // namespace nilvo::tag
