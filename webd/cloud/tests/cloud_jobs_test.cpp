// The hosted-cloud job table (core/job_table.hpp does the table's rules): ids and tokens from
// one counter, the rate in a finished row, cancels of a task before and after its handle is
// attached, the error replies and the cloud path join (the free-name rule of downloads is
// cloud/tests/targets_test.cpp's).
#include "webd/cloud/cloud_state.hpp"
#include "webd/cloud/cloud_transfers.hpp"

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace nilvo::webd {
namespace {

using namespace std::chrono_literals;

TEST(CloudJobs, IdsAndTokensShareOneCounter) {
  CloudState c;
  EXPECT_EQ(register_cloud_job(c, "a", true).id, "c1");
  EXPECT_EQ(next_upload_token(c), "u1");
  EXPECT_EQ(register_cloud_job(c, "b", false).id, "c3");
}

TEST(CloudJobs, FinishedRowsCarryTheRateAndCancelsTrimTheId) {
  runtime::VirtualClock clock;
  runtime::ClockScope scope(clock);
  CloudState c;
  EXPECT_EQ(cloud_progress_json(c).dump(), R"({"transfers":[]})");
  auto slow = register_cloud_job(c, "Uploading a.bin", true);
  cloud_progress_callback(slow.progress)(10 * 1024 * 1024, 10 * 1024 * 1024);
  clock.advance(2s);
  finish_cloud_job(c, slow.id, std::string("Uploaded a.bin"));
  auto gone = register_cloud_job(c, "Downloading g", false);
  EXPECT_TRUE(cancel_cloud_job(c, "  " + gone.id + "\t"));
  EXPECT_FALSE(cancel_cloud_job(c, "C3"));
  const auto rows = cloud_progress_json(c)["transfers"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].dump(),
            R"({"active":false,"bytesPerSec":5242880.0,"cancelled":false,"done":10485760,)"
            R"("doneMsg":"Uploaded a.bin )" "\xC2\xB7" R"( 5.2 MB/s","error":null,"etaMs":-1,"id":"c1",)"
            R"("label":"Uploading a.bin","total":10485760,"uploading":true})");
  EXPECT_EQ(rows[1]["cancelled"], true);
  EXPECT_EQ(rows[1]["doneMsg"], nullptr);
}

bool ends_within(const runtime::Task<void>& t, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!t.is_finished() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  return t.is_finished();
}

TEST(CloudJobs, ACancelBeforeTheHandleStopsTheTaskWhenItArrives) {
  runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 2});
  rt.start();
  CloudState c;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  const auto sleeper = [finished]() -> boost::asio::awaitable<void> {
    co_await runtime::sleep_for(30s);
    finished->store(true);
  };
  // cancelled before attach: stopped
  auto early = register_cloud_job(c, "early", true);
  EXPECT_EQ(cancel_all_cloud_jobs(c), 1u);
  auto task = runtime::spawn(rt.executor(), sleeper());
  auto probe = task;  // a second handle to watch it
  attach_cloud_job_abort(c, early.id, std::move(task));
  EXPECT_TRUE(ends_within(probe, 5s));
  // attached, then cancelled: stopped
  auto late = register_cloud_job(c, "late", true);
  auto task2 = runtime::spawn(rt.executor(), sleeper());
  auto probe2 = task2;
  attach_cloud_job_abort(c, late.id, std::move(task2));
  EXPECT_TRUE(cancel_cloud_job(c, late.id));
  EXPECT_TRUE(ends_within(probe2, 5s));
  EXPECT_FALSE(finished->load());
  EXPECT_EQ(cancel_all_cloud_jobs(c), 0u);
}

TEST(CloudJobs, ErrorRepliesCarryTheKindsMember) {
  using cloud::CloudError;
  EXPECT_EQ(cloud_error_json(CloudError::not_signed_in("x")).dump(),
            R"j({"error":"not signed in: x","ok":false,"signedOut":true})j");
  EXPECT_EQ(cloud_error_json(CloudError::quota(5, 9)).dump(),
            R"j({"error":"storage quota exceeded (5 B of 9 B used)","ok":false,"quota":{"limit":9,"used":5}})j");
  EXPECT_EQ(cloud_error_json(CloudError::traffic("egress", 1, 2)).dump(),
            R"j({"error":"monthly egress limit exceeded (1 B of 2 B)","ok":false,"traffic":{"kind":"egress","limit":2,"used":1}})j");
  EXPECT_EQ(cloud_error_json(CloudError::message("503: down")).dump(), R"j({"error":"503: down","ok":false})j");
}

TEST(CloudJobs, CloudPathsJoinUnderTheFolder) {
  EXPECT_EQ(cloud_join("/docs/", "a.txt"), "docs/a.txt");
  EXPECT_EQ(cloud_join("/", "a.txt"), "/a.txt");
}

}  // namespace
}  // namespace nilvo::webd
