// The storage state a front end keeps: a connect attempt records its outcome only while its
// generation is current, a reset after an account change empties everything and stops the
// tasks, the Drive sign-in slot belongs to its latest start, and jobs run with their progress,
// outcome and cancel.
#include "s3/storage_connect.hpp"
#include "s3/storage_state.hpp"

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace nilvo::s3 {
namespace {

using namespace std::chrono_literals;

// Gives a successful opening with a default-constructed connection; these tests check whose
// outcome gets recorded, not the store inside.
std::expected<StorageConnection, std::string> opened() { return StorageConnection{}; }

TEST(StorageState, OnlyTheCurrentAttemptRecordsItsOutcome) {
  StorageState s;
  int stopped_a = 0, stale = 0;
  const auto a = begin_connect(s, "a");
  attach_connect_abort(s, a, [&] { ++stopped_a; });
  const auto b = begin_connect(s, "b");  // overtakes a, and stops its task
  EXPECT_EQ(stopped_a, 1);
  attach_connect_abort(s, a, [&] { ++stale; });  // a's handle arriving late is not kept
  // The attempt is judged by its generation, so a successful opening under a's old number changes
  // nothing and b stays the one connecting.
  EXPECT_EQ(record_connect(s, "a", a, opened()).end, ConnectEnd::superseded);
  EXPECT_EQ(connection_view(s).connecting_id, "b");
  EXPECT_FALSE(connection_view(s).connected_id);

  // b's generation is still current, so its failure is recorded: the text is kept as it came and
  // the connecting id is cleared.
  auto failed = record_connect(s, "b", b, std::unexpected(std::string("NoSuchBucket")));
  EXPECT_EQ(failed.end, ConnectEnd::failed);
  auto view = connection_view(s);
  EXPECT_EQ(view.error, "NoSuchBucket");
  EXPECT_FALSE(view.connecting_id);

  // A cancelled attempt records nothing, not even when its connection comes after all.
  const auto c = begin_connect(s, "c");
  EXPECT_FALSE(connection_view(s).error);  // a new attempt clears the last failure
  EXPECT_TRUE(cancel_pending_connect(s));
  // The first cancel took the pending attempt away, so a second finds nothing and returns false.
  EXPECT_FALSE(cancel_pending_connect(s));
  // No later attempt has started here, so the cancel alone must have made c's generation stale.
  EXPECT_EQ(record_connect(s, "c", c, opened()).end, ConnectEnd::superseded);
  EXPECT_FALSE(active_connection(s));

  const auto d = begin_connect(s, "d");
  EXPECT_EQ(record_connect(s, "d", d, opened()).end, ConnectEnd::connected);
  EXPECT_EQ(connection_view(s).connected_id, "d");
  EXPECT_FALSE(disconnect_profile(s, "D"));  // byte for byte
  EXPECT_TRUE(active_connection(s));
  EXPECT_TRUE(disconnect_profile(s, "d"));
  EXPECT_FALSE(active_connection(s));
  // The handle attached late for a was neither run at that moment nor kept for b's end, the cancel
  // or the disconnect to run.
  EXPECT_EQ(stale, 0);
}

TEST(StorageState, AResetEmptiesTheConnectionAndTheSignInAndStopsTheirTasks) {
  StorageState s;
  (void)s.jobs.register_storage_job("Uploading a", true);
  const auto open = begin_connect(s, "a");
  ASSERT_EQ(record_connect(s, "a", open, opened()).end, ConnectEnd::connected);
  // Both tasks share this counter: one stop from the pending connect and one from the sign-in make
  // the 2 expected after the reset.
  int stopped = 0;
  const auto pending = begin_connect(s, "b");
  attach_connect_abort(s, pending, [&] { ++stopped; });
  const auto signin = begin_drive_sign_in(s);
  attach_drive_sign_in_task(s, signin, [&] { ++stopped; });

  reset_storage_connection(s);
  EXPECT_EQ(stopped, 2);
  const auto view = connection_view(s);
  EXPECT_FALSE(view.connected_id || view.connecting_id || view.error);
  const auto drive = drive_sign_in_view(s);
  EXPECT_FALSE(drive.running || drive.ready || drive.email || drive.error);
  // The sign-in finishing late writes nothing; the jobs are left alone.
  finish_drive_sign_in(s, signin, DriveGrant{"me@example.test", "token"});
  // The late finish carries a full grant, but the reset retired the sign-in's generation, so there
  // is no token to peek at.
  EXPECT_FALSE(peek_drive_grant(s));
  EXPECT_EQ(s.jobs.job_progress().size(), 1u);
}

TEST(StorageState, TheDriveSlotBelongsToItsLatestSignIn) {
  StorageState s;
  int stopped_first = 0;
  const auto first = begin_drive_sign_in(s);
  attach_drive_sign_in_task(s, first, [&] { ++stopped_first; });
  const auto second = begin_drive_sign_in(s);
  EXPECT_EQ(stopped_first, 1);
  // A result under the first number must not end the second sign-in, so the slot still reads as
  // running and not ready.
  finish_drive_sign_in(s, first, DriveGrant{"old@example.test", "old"});
  EXPECT_TRUE(drive_sign_in_view(s).running);
  EXPECT_FALSE(drive_sign_in_view(s).ready);

  finish_drive_sign_in(s, second, DriveGrant{"me@example.test", "token"});
  auto view = drive_sign_in_view(s);
  EXPECT_FALSE(view.running);
  EXPECT_TRUE(view.ready);
  EXPECT_EQ(view.email, "me@example.test");
  auto grant = peek_drive_grant(s);
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->refresh_token, "token");
  EXPECT_TRUE(peek_drive_grant(s));  // peeking leaves it
  drop_drive_token(s);
  EXPECT_FALSE(peek_drive_grant(s));
  // Dropping the token takes the grant away but leaves the account's address for the view to show.
  EXPECT_EQ(drive_sign_in_view(s).email, "me@example.test");

  const auto third = begin_drive_sign_in(s);
  // A failed sign-in leaves its error text, and the address shown after the previous success is
  // gone.
  finish_drive_sign_in(s, third, std::unexpected(std::string("state mismatch")));
  view = drive_sign_in_view(s);
  EXPECT_EQ(view.error, "state mismatch");
  EXPECT_FALSE(view.email);
}

// The opening runs as its own task: a cancel while the storage does not answer ends the attempt
// at once, and the connection that comes later is dropped.
TEST(StorageState, ACancelledConnectEndsAtOnceAndItsLateConnectionIsDropped) {
  // The second opening blocks its thread in answered.wait(), so another worker has to be free to
  // carry the attempt and act on the cancel.
  runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 2});
  auto s = std::make_shared<StorageState>();
  EXPECT_EQ(rt.block_on(connect_storage(s, "a", [] { return opened(); })).end, ConnectEnd::connected);
  EXPECT_EQ(connection_view(*s).connected_id, "a");

  // Two signals steer the opening: it sets opening once it runs, and then waits until the test
  // sets answer. The shared future is captured by value, so the late opening holds its own handle
  // on it.
  std::promise<void> answer;
  auto answered = answer.get_future().share();
  std::promise<void> opening;
  auto task = rt.spawn(connect_storage(s, "b", [answered, &opening] {
    opening.set_value();
    answered.wait();
    return opened();
  }));
  opening.get_future().wait();
  EXPECT_FALSE(connection_view(*s).connected_id);  // connecting drops what was open
  for (int i = 0; i < 500; ++i) {  // the attempt's stop handle is in place
    std::lock_guard lock(s->pending_mu);
    if (s->pending && s->pending->abort) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(cancel_pending_connect(*s));
  // The join returns while answer is still unset, which shows that the attempt ended without
  // waiting for the opening.
  auto outcome = rt.block_on(task.join());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->end, ConnectEnd::superseded);
  // Now the opening returns its connection. The 50 ms pause gives it time to arrive, so that a
  // connection wrongly kept would show in the checks below.
  answer.set_value();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(active_connection(*s));
  EXPECT_FALSE(connection_view(*s).error);

  // An exception from the opening ends the attempt as failed, with "task: " put before its
  // message, instead of reaching the caller.
  auto failed = rt.block_on(
      connect_storage(s, "c", []() -> std::expected<StorageConnection, std::string> { throw std::runtime_error("boom"); }));
  EXPECT_EQ(failed.end, ConnectEnd::failed);
  EXPECT_EQ(failed.error, "task: boom");
}

// Finds a job's row by id. An unknown id records a test failure and yields a default row, so the
// caller goes on without a crash.
core::JobProgress row_of(const StorageJobs& jobs, const std::string& id) {
  for (const auto& row : jobs.job_progress())
    if (row.id == id) return row;
  ADD_FAILURE() << "no job " << id;
  return {};
}

// Polls up to 500 times with 10 ms between, about 5 seconds, and returns false if the job is still
// active after that.
bool ended(const StorageJobs& jobs, const std::string& id) {
  for (int i = 0; i < 500 && row_of(jobs, id).active; ++i) std::this_thread::sleep_for(10ms);
  return !row_of(jobs, id).active;
}

TEST(StorageState, JobsReportTheirBytesAndOutcomeAndStopWhenCancelled) {
  runtime::Runtime rt(runtime::Runtime::Options{.worker_threads = 2});
  // This test never calls block_on, so the runtime has to be started for its workers to run the
  // jobs while the test thread polls.
  rt.start();
  auto s = std::make_shared<StorageState>();
  const auto ok = start_job(jobs_of(s), rt.executor(), "Uploading a", true, [](TransferProgress& p) {
    p.total = 10;
    p.bytes = 10;
    return std::expected<std::string, std::string>("Uploaded a");
  });
  // Job ids count up from "t1" in a fresh state.
  EXPECT_EQ(ok, "t1");
  ASSERT_TRUE(ended(s->jobs, ok));
  auto row = row_of(s->jobs, ok);
  EXPECT_EQ(row.done_msg, "Uploaded a");
  EXPECT_EQ(row.done, 10u);

  const auto bad = start_job(jobs_of(s), rt.executor(), "Downloading b", false,
                             [](TransferProgress&) -> std::expected<std::string, std::string> {
                               throw std::runtime_error("disk gone");
                             });
  ASSERT_TRUE(ended(s->jobs, bad));
  EXPECT_EQ(row_of(s->jobs, bad).error, "task: disk gone");

  // The slow job writes this flag by reference, so the test waits for it below before it goes on.
  std::atomic<bool> saw_cancel{false};
  const auto slow = start_job(jobs_of(s), rt.executor(), "Downloading c", false, [&](TransferProgress& p) {
    while (!p.cancel.load()) std::this_thread::sleep_for(5ms);
    saw_cancel = true;
    return std::expected<std::string, std::string>("Saved c");
  });
  EXPECT_TRUE(s->jobs.cancel_storage_job(slow));
  for (int i = 0; i < 500 && !saw_cancel; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(saw_cancel);
  // The job returns a success after it saw the cancel. The pause lets that result reach the row,
  // which must stay cancelled and take no done message.
  std::this_thread::sleep_for(150ms);
  row = row_of(s->jobs, slow);
  EXPECT_TRUE(row.cancelled);
  EXPECT_FALSE(row.done_msg);

  const auto own = job_connection(StorageConnection{}, 0, {"192.168.1.5", "eth0", " 10.0.0.1", "fe80::1"});
  EXPECT_EQ(own.parallel, 1u);
  EXPECT_EQ(own.interfaces, (std::vector<std::string>{"192.168.1.5", "fe80::1"}));
  EXPECT_EQ(job_options(own).parallelism, 1u);
}

}  // namespace
}  // namespace nilvo::s3
