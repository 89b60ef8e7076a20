// The recommendation rule, the speed test's fixed payload, and a run over a folder store whose
// reads take virtual time: the scratch object's name and removal, and the time limit of a level
// that only Google Drive has.
#include "s3/autotune.hpp"

#include "runtime/clock.hpp"
#include "s3/local_store.hpp"
#include "s3/tests/support/forwarding_store.hpp"
#include "tests/testkit/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

namespace nilvo::s3 {
namespace {

using namespace std::chrono_literals;

TEST(Autotune, RecommendsTheSmallestLevelNearTheBest) {
  auto mbps = [](double m) { return m * 1e6; };
  EXPECT_EQ(recommend_parallelism({{1, mbps(10)}, {2, mbps(19)}, {4, mbps(20)}, {8, mbps(20.5)}}), 2u);
  EXPECT_EQ(recommend_parallelism({{1, mbps(10)}, {2, mbps(12)}, {4, mbps(30)}, {8, mbps(31)}}), 4u);
  EXPECT_EQ(recommend_parallelism({}), 8u);
}

TEST(Autotune, SpeedtestPayloadIsFixed) {
  const auto p = speedtest_payload(4);
  EXPECT_EQ(static_cast<unsigned char>(p[0]), 0x42);
  EXPECT_EQ(static_cast<unsigned char>(p[1]), 0xE9);
  EXPECT_EQ(static_cast<unsigned char>(p[2]), 0x3F);
  EXPECT_EQ(static_cast<unsigned char>(p[3]), 0x60);
  EXPECT_EQ(speedtest_payload(1000), speedtest_payload(1000));
}

// A folder store that reports `kind` and whose every read takes `per_read` of virtual time.
class SlowStore final : public testing::ForwardingStore {
 public:
  SlowStore(std::shared_ptr<LocalStore> inner, BackendKind kind, runtime::VirtualClock& clock,
            std::chrono::seconds per_read)
      : ForwardingStore(std::move(inner)), kind_(kind), clock_(clock), per_read_(per_read) {}

  BackendKind kind() const override { return kind_; }
  std::expected<std::uint64_t, std::string> read(const std::string& key, std::optional<ByteRange> range,
                                                 const ChunkSink& sink) const override {
    {
      std::lock_guard lock(mutex_);
      clock_.advance(per_read_);
    }
    return inner_->read(key, range, sink);
  }
  std::expected<void, std::string> put(const std::string& key, std::string body) const override {
    written_ = key;
    return inner_->put(key, std::move(body));
  }

  mutable std::string written_;

 private:
  BackendKind kind_;
  runtime::VirtualClock& clock_;
  std::chrono::seconds per_read_;
  mutable std::mutex mutex_;
};

TEST(Autotune, OnlyDriveLevelsHaveATimeLimitAndTheScratchObjectGoes) {
  testkit::ScratchDir dir("autotune");
  auto folder = LocalStore::open(dir.path());
  ASSERT_TRUE(folder) << folder.error();
  runtime::VirtualClock clock;
  runtime::ClockScope scope(clock);
  // Two 4 MiB ranges a level, each read taking 700 s: a level takes 1,400 s.
  constexpr std::uint64_t kBytes = 5ull * 1024 * 1024;
  SlowStore bucket(*folder, BackendKind::S3, clock, 700s);
  auto tuned = autotune_parallelism(bucket, "base", kBytes);
  ASSERT_TRUE(tuned) << tuned.error();
  ASSERT_EQ(tuned->samples.size(), 4u);
  EXPECT_EQ(tuned->samples[3].parallelism, 8u);
  EXPECT_TRUE(bucket.written_.starts_with("base/.nilvo-autotune-") && bucket.written_.ends_with(".tmp"))
      << bucket.written_;

  SlowStore drive(*folder, BackendKind::GoogleDrive, clock, 700s);
  auto timed = autotune_parallelism(drive, "base", kBytes);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error(), "autotune probe timed out");
  auto left = (*folder)->list("base/");
  ASSERT_TRUE(left) << left.error();
  EXPECT_TRUE(left->objects.empty()) << left->objects.front().key;
}

}  // namespace
}  // namespace nilvo::s3
