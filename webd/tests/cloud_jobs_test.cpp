// The hosted-cloud job table on its own: ids and tokens from one counter, eviction to 20,
// finishing, cancelling (also before the task's handle is attached), the progress figures, the
// error replies and the free-name rule of downloads.
#include "webd/cloud_state.hpp"
#include "webd/cloud_transfers.hpp"

#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

namespace nilvo::webd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests below call the job functions directly on a CloudState of their own, so ids start at c1
// in each block and can be written out in the expectations. This helper lists the ids in table
// order, oldest registration first, which lets the eviction test see which jobs went and not just
// how many.
std::vector<std::string> ids_of(CloudState& c) {
  std::vector<std::string> out;
  for (const auto& j : c.jobs) out.push_back(j.id);
  return out;
}

TEST(CloudJobs, IdsAndTokensShareOneCounter) {
  CloudState c;
  EXPECT_EQ(register_cloud_job(c, "a", true).id, "c1");
  // The token repeats the 1 of the job before it but still uses up a step of the counter: the next
  // job is c3, not c2.
  EXPECT_EQ(next_upload_token(c), "u1");
  EXPECT_EQ(register_cloud_job(c, "b", false).id, "c3");
}

TEST(CloudJobs, EvictionKeepsTwentyAndNeverAnActiveJob) {
  {  // 20 ended, one more: the oldest goes
    CloudState c;
    // Fills the table with c1 to c20, all ended. The next registration makes 21, so one job has to
    // go: c1, leaving c2 to c21.
    for (int i = 0; i < 20; ++i) finish_cloud_job(c, register_cloud_job(c, "x", true).id, CloudJobOutcome::done("ok"));
    register_cloud_job(c, "new", true);
    ASSERT_EQ(c.jobs.size(), 20u);
    EXPECT_EQ(c.jobs.front().id, "c2");
    EXPECT_EQ(c.jobs.back().id, "c21");
  }
  {  // 25 active: nothing goes
    CloudState c;
    // Twenty is a limit for ended jobs to make way, not a hard cap: with nothing ended, all 26
    // stay.
    for (int i = 0; i < 26; ++i) register_cloud_job(c, "x", true);
    EXPECT_EQ(c.jobs.size(), 26u);
  }
  {  // the three oldest active, the rest ended: ended ones go from the fourth on
    CloudState c;
    for (int i = 0; i < 20; ++i) {
      auto id = register_cloud_job(c, "x", true).id;
      // c1 to c3 stay active and c4 to c20 are ended. Registering c21 pushes out c4 and c22 pushes
      // out c5, so the table begins c1, c2, c3, c6.
      if (i >= 3) finish_cloud_job(c, id, CloudJobOutcome::failed("e"));
    }
    register_cloud_job(c, "y", true);
    register_cloud_job(c, "z", true);
    auto ids = ids_of(c);
    ASSERT_EQ(ids.size(), 20u);
    EXPECT_EQ((std::vector<std::string>{ids[0], ids[1], ids[2], ids[3]}),
              (std::vector<std::string>{"c1", "c2", "c3", "c6"}));
  }
  {  // eviction waits for a registration
    CloudState c;
    std::vector<std::string> ids;
    for (int i = 0; i < 25; ++i) ids.push_back(register_cloud_job(c, "x", true).id);
    // Finishing alone does not shrink the table. The registration after it makes 26 and then drops
    // six at once, so eviction has to repeat until 20 are left, not remove one job per call.
    for (const auto& id : ids) finish_cloud_job(c, id, CloudJobOutcome::done("ok"));
    EXPECT_EQ(c.jobs.size(), 25u);
    register_cloud_job(c, "x", true);
    EXPECT_EQ(c.jobs.size(), 20u);
  }
}

TEST(CloudJobs, FinishingOnceWithTheRateAndNeverAfterACancel) {
  CloudState c;
  auto quick = register_cloud_job(c, "q", true);
  // The callback takes bytes done, then the total. Total 0 means not known yet, and finishing
  // fills it in with the 10 bytes done.
  cloud_progress_callback(quick.progress)(10, 0);
  finish_cloud_job(c, quick.id, CloudJobOutcome::done("Uploaded q"));
  // The first outcome stands: this late failure must neither set an error nor replace the message.
  finish_cloud_job(c, quick.id, CloudJobOutcome::failed("late"));
  EXPECT_EQ(c.jobs[0].done_msg, "Uploaded q");  // within 50 ms: the bare text
  EXPECT_FALSE(c.jobs[0].error);
  EXPECT_EQ(c.jobs[0].progress->total, 10u);  // a total never reported becomes the count done

  auto slow = register_cloud_job(c, "s", true);
  // Moving the start back two seconds gives a rate without waiting: 10 MiB in 2 s is 5.0 MB/s,
  // with 1024 * 1024 bytes to the MB. One decimal hides the few milliseconds the test itself
  // takes.
  c.jobs[1].started -= 2s;
  cloud_progress_callback(slow.progress)(10 * 1024 * 1024, 10 * 1024 * 1024);
  finish_cloud_job(c, slow.id, CloudJobOutcome::done("Uploaded a.bin"));
  EXPECT_EQ(c.jobs[1].done_msg, "Uploaded a.bin \xC2\xB7 5.0 MB/s");

  auto gone = register_cloud_job(c, "g", false);
  // Blanks and tabs around the id are trimmed before the lookup.
  EXPECT_TRUE(cancel_cloud_job(c, "  " + gone.id + "\t"));
  // A task may still report its end after the cancel. The job stays cancelled, with neither a
  // message nor an error.
  finish_cloud_job(c, gone.id, CloudJobOutcome::done("late"));
  EXPECT_TRUE(c.jobs[2].cancelled);
  EXPECT_FALSE(c.jobs[2].done_msg);
  EXPECT_FALSE(c.jobs[2].error);
  EXPECT_FALSE(cancel_cloud_job(c, "C3"));
}

// Polls every 10 ms until the task has ended or the limit is up. The state is read once more at
// the end, so a task that ends during the last sleep still counts.
bool ends_within(const runtime::Task<void>& t, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!t.is_finished() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  return t.is_finished();
}

TEST(CloudJobs, ACancelBeforeTheHandleStopsTheTaskWhenItArrives) {
  runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 2});
  // The test thread waits by sleeping, not inside block_on, so the runtime's own workers have to
  // be running.
  rt.start();
  CloudState c;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The captured flag lives in the lambda object, not in the coroutine's frame, so sleeper has to
  // outlive the tasks made from it. Its 30 s are far beyond the 5 s limits below: a task that ends
  // in time was stopped, and the flag staying false confirms it.
  const auto sleeper = [finished]() -> boost::asio::awaitable<void> {
    co_await runtime::sleep_for(30s);
    finished->store(true);
  };
  // cancelled before attach: stopped
  auto early = register_cloud_job(c, "early", true);
  // The job has no task handle yet, so the cancel can only be noted; attaching the handle
  // afterwards must act on it.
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
  // Cancelled jobs no longer count as active, so there is nothing left to cancel.
  EXPECT_EQ(cancel_all_cloud_jobs(c), 0u);
}

TEST(CloudJobs, ProgressFigures) {
  CloudState c;
  EXPECT_EQ(cloud_progress_json(c, CloudJob::Clock::now()).dump(), R"({"transfers":[]})");
  auto a = register_cloud_job(c, "Uploading a", true);
  auto b = register_cloud_job(c, "Downloading b", false);
  auto fresh = register_cloud_job(c, "fresh", true);
  // The time is passed in, so the figures are exact and need no waiting. All three jobs get the
  // same start to share the 5 s.
  const auto now = c.jobs[0].started + 5s;
  c.jobs[1].started = c.jobs[0].started;
  c.jobs[2].started = c.jobs[0].started;
  // 25 bytes in 5 s is 5 bytes per second; the 75 left take 15 s, hence etaMs 15000.
  cloud_progress_callback(a.progress)(25, 100);
  cloud_progress_callback(b.progress)(50, 10);  // total below done: no estimate
  auto j = cloud_progress_json(c, now)["transfers"];
  EXPECT_EQ(j[0]["bytesPerSec"], 5.0);
  EXPECT_EQ(j[0]["etaMs"], 15000);
  EXPECT_EQ(j[0]["doneMsg"], nullptr);
  EXPECT_EQ(j[1]["etaMs"], -1);
  // Nothing done yet gives a rate of 0, and no time left can be worked out from that, so etaMs is
  // -1 as for an unusable total.
  EXPECT_EQ(j[2]["bytesPerSec"], 0.0);
  EXPECT_EQ(j[2]["etaMs"], -1);
  EXPECT_TRUE(j[0].dump().starts_with(R"({"active":true,"bytesPerSec":)")) << j[0].dump();
  (void)fresh;
}

TEST(CloudJobs, ErrorRepliesCarryTheKindsMember) {
  using cloud::CloudError;
  EXPECT_EQ(cloud_error_json(CloudError::not_signed_in("x")).dump(),
            R"j({"error":"not signed in: x","ok":false,"signedOut":true})j");
  // The raw string needs the delimiter j because the message itself contains a closing bracket
  // followed by a quote, which would end a plain one.
  EXPECT_EQ(cloud_error_json(CloudError::quota(5, 9)).dump(),
            R"j({"error":"storage quota exceeded (5 B of 9 B used)","ok":false,"quota":{"limit":9,"used":5}})j");
  EXPECT_EQ(cloud_error_json(CloudError::traffic("egress", 1, 2)).dump(),
            R"j({"error":"monthly egress limit exceeded (1 B of 2 B)","ok":false,"traffic":{"kind":"egress","limit":2,"used":1}})j");
  // A plain message adds no member of its own: the reply is just error and ok.
  EXPECT_EQ(cloud_error_json(CloudError::message("503: down")).dump(), R"j({"error":"503: down","ok":false})j");
}

TEST(CloudJobs, FreeNamesBesideATakenOne) {
  struct Case {
    const char* taken;
    std::set<std::string> also;
    const char* expect;
  } cases[] = {
      {"/d/report.pdf", {}, "/d/report (1).pdf"},
      {"/d/report.pdf", {"/d/report (1).pdf"}, "/d/report (2).pdf"},
      {"/d/notes", {}, "/d/notes (1)"},
      {"/d/.env", {}, "/d/.env (1)"},
      {"/d/archive.tar.gz", {}, "/d/archive.tar (1).gz"},
  };
  for (const auto& c : cases) {
    // The check reports only the names in also, not taken itself, and a numbered name is still
    // expected: the caller is taken to know that the first name is in use, and the search starts
    // at (1). The number goes before the last extension, so archive.tar.gz becomes "archive.tar
    // (1).gz", and the leading dot of .env does not start an extension.
    auto got = cloud_download_target(c.taken, [&](const fs::path& p) { return c.also.contains(p.string()); });
    EXPECT_EQ(got, c.expect) << c.taken;
  }
  // The outer slashes of the folder are dropped before joining. For the root nothing remains of
  // the folder, but the joining slash stays, giving "/a.txt".
  EXPECT_EQ(cloud_join("/docs/", "a.txt"), "docs/a.txt");
  EXPECT_EQ(cloud_join("/", "a.txt"), "/a.txt");
}

}  // namespace
}  // namespace nilvo::webd
