#include "runtime/blocking_job.hpp"

#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>

namespace nilvo::runtime {
namespace {

using namespace std::chrono_literals;
using testing::is_aborted;

// A job runs from its start, before anyone joins it; its joiner gets the value once and resumes
// on the runtime; what the job throws reaches the joiner.
TEST(BlockingJob, RunsFromItsStartAndHandsItsValueOrErrorToOneJoin) {
  Runtime rt(testing::test_options());
  rt.start();
  std::atomic<bool> ran{false};
  auto job = start_blocking_job(rt.executor(), [&] {
    ran = true;
    return std::string(rt.context().get_executor().running_in_this_thread() ? "on the runtime" : "off it");
  });
  ASSERT_TRUE(testing::eventually_blocking([&] { return ran.load(); }));
  ASSERT_TRUE(testing::eventually_blocking([&] { return job.is_finished(); }));
  struct Joined {
    JoinResult<std::string> first;
    JoinResult<std::string> second;
    bool resumed_on_runtime = false;
  };
  auto joined = rt.block_on([](BlockingJob<std::string> job, boost::asio::io_context& io) -> boost::asio::awaitable<Joined> {
    Joined j;
    j.first = co_await job.join();
    j.resumed_on_runtime = io.get_executor().running_in_this_thread();
    j.second = co_await job.join();
    co_return j;
  }(job, rt.context()));
  ASSERT_TRUE(joined.first);
  EXPECT_EQ(*joined.first, "off it");
  EXPECT_TRUE(joined.resumed_on_runtime);
  ASSERT_FALSE(joined.second);
  EXPECT_EQ(joined.second.error(), JoinError::already_joined);

  auto failing = start_blocking_job(rt.executor(), []() -> int { throw std::runtime_error("disk"); });
  EXPECT_THROW(rt.block_on(failing.join()), std::runtime_error);
}

// A joiner that waits while the job runs is woken by its end; one cancelled meanwhile leaves
// the job running, and another handle of it still takes the value. A dropped handle leaves the
// job to finish unseen, and the runtime's end waits for it.
TEST(BlockingJob, AJoinerCancelledOrGoneLeavesTheJobToFinish) {
  auto release = std::make_shared<std::latch>(1);
  std::atomic<int> finished{0};
  {
    Runtime rt(testing::test_options());
    rt.start();
    auto job = start_blocking_job(rt.executor(), [release, &finished] {
      release->wait();
      ++finished;
      return 7;
    });
    auto cancelled = spawn(rt.executor(), [](BlockingJob<int> job) -> boost::asio::awaitable<int> {
      auto r = co_await job.join();
      co_return r ? *r : -1;
    }(job));
    auto waiting = spawn(rt.executor(), [](BlockingJob<int> job) -> boost::asio::awaitable<int> {
      auto r = co_await job.join();
      co_return r ? *r : -1;
    }(job));
    rt.block_on(testing::sleep_for(50ms));
    cancelled.abort();
    EXPECT_TRUE(is_aborted(rt.block_on(cancelled.join())));
    EXPECT_FALSE(job.is_finished());
    release->count_down();
    auto got = rt.block_on(waiting.join());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 7);

    auto unseen_release = std::make_shared<std::latch>(1);
    {
      auto dropped = start_blocking_job(rt.executor(), [unseen_release, &finished] {
        unseen_release->wait();
        ++finished;
        return std::make_unique<int>(8);  // dropped with the job's state, unseen
      });
    }
    unseen_release->count_down();
  }  // the runtime's end waits for the dropped job
  EXPECT_EQ(finished.load(), 2);
}

}  // namespace
}  // namespace nilvo::runtime
