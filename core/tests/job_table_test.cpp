// The job table of the daemon's cloud and storage routes: ids, eviction to twenty without ever
// dropping an active job, one outcome per job, cancels before and after the task's handle, and
// the listing's rates and estimates (on a virtual clock).
#include "core/job_table.hpp"

#include "runtime/clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace nilvo::core {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> ids_of(const JobTable& t) {
  std::vector<std::string> out;
  for (const auto& j : t.progress()) out.push_back(j.id);
  return out;
}

TEST(JobTable, IdsFromOneCounterAndEvictionToTwenty) {
  {  // ids count on from the prefix; other tokens draw from the same counter
    JobTable t({.id_prefix = "c"});
    EXPECT_EQ(t.add("a", true).first, "c1");
    EXPECT_EQ(t.take_number(), 1u);
    EXPECT_EQ(t.add("b", false).first, "c3");
  }
  {  // 20 ended, one more: the oldest goes
    JobTable t({.id_prefix = "t"});
    for (int i = 0; i < 20; ++i) t.finish(t.add("x", true).first, std::string("ok"));
    t.add("new", true);
    const auto ids = ids_of(t);
    ASSERT_EQ(ids.size(), 20u);
    EXPECT_EQ(ids.front(), "t2");
    EXPECT_EQ(ids.back(), "t21");
  }
  {  // active jobs are all kept
    JobTable t({.id_prefix = "t"});
    for (int i = 0; i < 26; ++i) t.add("x", true);
    EXPECT_EQ(t.progress().size(), 26u);
  }
  {  // the three oldest active, the rest ended: ended ones go from the fourth on
    JobTable t({.id_prefix = "c"});
    for (int i = 0; i < 20; ++i) {
      auto id = t.add("x", true).first;
      if (i >= 3) t.finish(id, std::unexpected(std::string("e")));
    }
    t.add("y", true);
    t.add("z", true);
    const auto ids = ids_of(t);
    ASSERT_EQ(ids.size(), 20u);
    EXPECT_EQ((std::vector<std::string>(ids.begin(), ids.begin() + 4)), (std::vector<std::string>{"c1", "c2", "c3", "c6"}));
  }
  {  // eviction waits for a registration, then drops ended ones down to twenty
    JobTable t({.id_prefix = "t"});
    std::vector<std::string> ids;
    for (int i = 0; i < 25; ++i) ids.push_back(t.add("x", true).first);
    for (const auto& id : ids) t.finish(id, std::string("ok"));
    EXPECT_EQ(t.progress().size(), 25u);
    t.add("x", true);
    const auto listed = t.progress();
    ASSERT_EQ(listed.size(), 20u);
    EXPECT_EQ(listed.back().id, "t26");
    EXPECT_TRUE(listed.back().active);
  }
}

TEST(JobTable, OneOutcomePerJob) {
  JobTable t({.id_prefix = "t"});
  auto [first, cell] = t.add("Downloading a", false);
  set_job_progress(cell)(500, 0);
  t.finish(first, std::string("Saved"));
  t.finish(first, std::unexpected(std::string("late")));  // already ended: ignored
  t.finish("t99", std::string("nobody"));
  auto [failed, failed_cell] = t.add("Uploading b", true);
  t.finish(failed, std::unexpected(std::string("boom")));
  const auto listed = t.progress();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_FALSE(listed[0].active);
  EXPECT_EQ(listed[0].done_msg, "Saved");  // no rate unless the table asks for it
  EXPECT_EQ(listed[0].error, std::nullopt);
  EXPECT_EQ(listed[0].total, 500u);  // a success without a total shows complete
  EXPECT_EQ(listed[0].eta_ms, -1);
  EXPECT_EQ(listed[1].error, "boom");
  EXPECT_EQ(listed[1].done_msg, std::nullopt);
}

TEST(JobTable, ARateEndsTheMessageOfATableThatAsksForIt) {
  runtime::VirtualClock clock;
  runtime::ClockScope scope(clock);
  JobTable t({.id_prefix = "c", .rate_in_message = true});
  auto [quick, quick_cell] = t.add("q", true);
  set_job_progress(quick_cell)(10, 0);
  t.finish(quick, std::string("Uploaded q"));  // within 50 ms: the bare text
  auto [slow, slow_cell] = t.add("s", true);
  set_job_progress(slow_cell)(10 * 1024 * 1024, 10 * 1024 * 1024);
  clock.advance(2s);
  t.finish(slow, std::string("Uploaded a.bin"));
  auto [empty, empty_cell] = t.add("e", true);
  clock.advance(2s);
  t.finish(empty, std::string("Uploaded e"));  // no bytes: no rate
  const auto listed = t.progress();
  EXPECT_EQ(listed[0].done_msg, "Uploaded q");
  EXPECT_EQ(listed[0].total, 10u);
  EXPECT_EQ(listed[1].done_msg, "Uploaded a.bin \xC2\xB7 5.2 MB/s");
  EXPECT_EQ(listed[2].done_msg, "Uploaded e");
}

TEST(JobTable, CancelsBeforeAndAfterTheHandle) {
  JobTable t({.id_prefix = "t"});
  int aborted = 0;
  auto [running, cell] = t.add("Uploading x", true);
  t.attach_abort(running, [&] { ++aborted; });
  set_job_progress(cell)(1'000'000, 3'000'000);
  auto early = t.add("early", false).first;
  auto done = t.add("done", false).first;
  t.finish(done, std::string("fine"));

  EXPECT_TRUE(t.cancel(early));                          // before its handle came
  t.attach_abort(early, [&] { aborted += 100; });        // stopped as it comes
  t.finish(early, std::string("ran on"));                // ignored
  EXPECT_TRUE(t.cancel(done));                           // ended: unchanged
  EXPECT_FALSE(t.cancel("T1"));
  EXPECT_EQ(t.cancel_all(), 1u);
  EXPECT_EQ(t.cancel_all(), 0u);
  EXPECT_EQ(aborted, 101);
  t.attach_abort(done, [&] { aborted += 1000; });  // ended on its own: dropped
  t.attach_abort("t77", [&] { aborted += 1000; });  // unknown: dropped
  EXPECT_EQ(aborted, 101);
  const auto listed = t.progress();
  EXPECT_TRUE(listed[0].cancelled);
  EXPECT_EQ(listed[0].done, 1'000'000u);
  EXPECT_TRUE(listed[1].cancelled);
  EXPECT_EQ(listed[1].done_msg, std::nullopt);
  EXPECT_EQ(listed[1].error, std::nullopt);
  EXPECT_FALSE(listed[2].cancelled);
  EXPECT_EQ(listed[2].done_msg, "fine");
}

TEST(JobTable, RatesAndEstimates) {
  runtime::VirtualClock clock;
  runtime::ClockScope scope(clock);
  JobTable t({.id_prefix = "t"});
  auto [a, a_cell] = t.add("Uploading a", true);
  auto [b, b_cell] = t.add("Downloading b", false);
  auto fresh = t.add("fresh", true).first;
  set_job_progress(a_cell)(25, 100);
  set_job_progress(b_cell)(50, 10);  // total below done: no estimate
  clock.advance(5s);
  auto listed = t.progress();
  EXPECT_EQ(listed[0].bytes_per_sec, 5.0);
  EXPECT_EQ(listed[0].eta_ms, 15000);
  EXPECT_EQ(listed[1].eta_ms, -1);
  EXPECT_EQ(listed[2].bytes_per_sec, 0.0);
  EXPECT_EQ(listed[2].eta_ms, -1);

  t.cancel(a);  // an ended job's rate stays as it was when it ended
  clock.advance(5s);
  listed = t.progress();
  EXPECT_EQ(listed[0].bytes_per_sec, 5.0);
  EXPECT_EQ(listed[0].eta_ms, -1);
  EXPECT_EQ(listed[1].bytes_per_sec, 5.0);
  (void)fresh;
}

}  // namespace
}  // namespace nilvo::core
