// The sizes a transfer is cut into when its caller leaves them to the route: S3 sends a file of
// up to 16 MiB in one request and a larger one in 16 MiB parts, and fetches in 16 MiB ranges;
// the other object stores put a file of up to 8 MiB at once and a larger one in 5 MiB parts,
// and fetch objects above 16 MiB in 16 MiB ranges.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "s3/client.hpp"
#include "s3/store.hpp"
#include "s3/tests/support/fake_s3.hpp"
#include "s3/tests/support/multipart_bucket.hpp"
#include "tests/testkit/scratch_dir.hpp"

namespace nilvo::s3 {
namespace {

namespace fs = std::filesystem;
using testing::FakeRequest;
using testing::FakeS3;
using testing::MultipartBucket;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kSixteen = 16 * kMiB;

// One repeated byte is enough, since these tests compare sizes and not contents.
void write_bytes(const fs::path& path, std::uint64_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'g');
}

// An object store in memory that notes every put, part and read it is asked for.
class RecordingStore final : public ObjectStore {
 public:
  // Holds a reference to the store, so the noted sizes outlive the writer; the store must outlive
  // it in turn.
  struct Write final : MultipartWrite {
    explicit Write(RecordingStore& store) : store(store) {}
    std::expected<void, std::string> put_part(std::uint32_t, std::uint64_t, std::string data) override {
      std::lock_guard lock(store.mutex);
      // Part number and offset are ignored: `parts` lists sizes in order of arrival.
      store.parts.push_back(data.size());
      return {};
    }
    std::expected<void, std::string> complete(std::uint32_t, std::uint64_t) override { return {}; }
    void abort() override {}
    RecordingStore& store;
  };

  BackendKind kind() const override { return BackendKind::LocalMount; }
  std::expected<void, std::string> check() const override { return {}; }
  // Gives the same size for any key.
  std::expected<ObjectInfo, std::string> head(const std::string&) const override {
    ObjectInfo info;
    info.size = size;
    return info;
  }
  std::expected<std::uint64_t, std::string> read(const std::string&, std::optional<ByteRange> range,
                                                 const ChunkSink& sink) const override {
    // `last` is inclusive, so the length is last - first + 1. For an empty object size - 1 wraps
    // round to the largest value, and the + 1 brings the length back to 0.
    const std::uint64_t first = range ? range->first : 0, last = range ? range->last : size - 1;
    {
      std::lock_guard lock(mutex);
      // "whole" keeps a read without a range apart from a range that happens to span the entire
      // object.
      reads.push_back(range ? fmt::format("{}-{}", first, last) : "whole");
    }
    // The bytes go out as one chunk; a sink that returns false ends the read with an error.
    if (!sink(std::string(last - first + 1, 'g'))) return std::unexpected("stopped");
    return last - first + 1;
  }
  std::expected<void, std::string> put(const std::string&, std::string body) const override {
    std::lock_guard lock(mutex);
    puts.push_back(body.size());
    return {};
  }
  std::expected<std::unique_ptr<MultipartWrite>, std::string> start_multipart(const std::string&,
                                                                             std::uint64_t) const override {
    // The interface makes this method const while Write needs a mutable reference. Write touches
    // only the mutable members `mutex` and `parts`.
    return std::make_unique<Write>(const_cast<RecordingStore&>(*this));
  }
  std::expected<ListPage, std::string> list(const std::string&, const std::string&) const override { return ListPage{}; }
  std::expected<void, std::string> remove(const std::string&) const override { return {}; }
  std::expected<void, std::string> copy(const std::string&, const std::string&) const override { return {}; }

  // Not guarded by the mutex: set it before a transfer starts.
  std::uint64_t size = 0;  // of the object every read and head names
  mutable std::mutex mutex;
  mutable std::vector<std::uint64_t> puts, parts;
  mutable std::vector<std::string> reads;
};

TEST(TransferGeometry, ObjectStoresPutUpToEightMiBAndSendFiveMiBParts) {
  testkit::ScratchDir dir("nilvo-geometry");
  struct Case {
    std::uint64_t size;
    std::vector<std::uint64_t> puts, parts;
  };
  // 8 MiB is the largest single put. One byte more is cut into 5 MiB and the remaining 3 MiB + 1,
  // and 12 MiB into 5 + 5 + 2.
  const std::vector<Case> cases = {
      {8 * kMiB, {8 * kMiB}, {}},
      {8 * kMiB + 1, {}, {5 * kMiB, 3 * kMiB + 1}},
      {12 * kMiB, {}, {5 * kMiB, 5 * kMiB, 2 * kMiB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    RecordingStore store;
    const fs::path source = dir.path() / std::to_string(c.size);
    write_bytes(source, c.size);
    TransferOptions options;
    // One part at a time, so that the sizes are noted in file order and can be compared unsorted.
    options.parallelism = 1;
    // RecordingStore does not override upload_file, so this runs ObjectStore's own cutting, which
    // comes back through put() or start_multipart().
    ASSERT_TRUE(store.upload_file(source, "k", options));
    EXPECT_EQ(store.puts, c.puts);
    EXPECT_EQ(store.parts, c.parts);
  }
}

TEST(TransferGeometry, ObjectStoresFetchAboveSixteenMiBInSixteenMiBRanges) {
  testkit::ScratchDir dir("nilvo-geometry");
  struct Case {
    std::uint64_t size;
    std::size_t parallel;
    std::vector<std::string> reads;
  };
  // Both ends are inclusive: 0-16777215, 16777216-33554431 and the 8 MiB left over,
  // 33554432-41943039.
  const std::string r1 = fmt::format("0-{}", 16 * kMiB - 1), r2 = fmt::format("{}-{}", 16 * kMiB, 32 * kMiB - 1),
                    r3 = fmt::format("{}-{}", 32 * kMiB, 40 * kMiB - 1);
  // Ranges need both an object above 16 MiB and parallelism above 1: 40 MiB with one worker is
  // still read whole.
  const std::vector<Case> cases = {
      {16 * kMiB, 3, {"whole"}},
      {40 * kMiB, 1, {"whole"}},
      {40 * kMiB, 3, {r1, r2, r3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} B, parallel {}", c.size, c.parallel));
    RecordingStore store;
    store.size = c.size;
    TransferOptions options;
    options.parallelism = c.parallel;
    const fs::path target = dir.path() / fmt::format("{}-{}", c.size, c.parallel);
    auto got = store.download_file("k", target, options);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(fs::file_size(target), c.size);
    // Parallel reads may be noted in any order. Sorting as text gives r1, r2, r3 here because
    // their first digits are 0, 1 and 3.
    std::sort(store.reads.begin(), store.reads.end());
    EXPECT_EQ(store.reads, c.reads);
  }
}

TEST(TransferGeometry, S3SendsUpToSixteenMiBAtOnceAndSixteenMiBParts) {
  MultipartBucket bucket("nilvo-geometry");
  const Client client = bucket.client();
  const fs::path whole = bucket.dir.path() / "whole.bin", split = bucket.dir.path() / "split.bin";
  write_bytes(whole, kSixteen);
  // One byte past two full parts, so the third part holds a single byte.
  write_bytes(split, 2 * kSixteen + 1);
  auto up = client.upload_file(whole, "whole", bucket.options);
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(bucket.store.started, 0) << "16 MiB go up in one request";
  up = client.upload_file(split, "split", bucket.options);
  ASSERT_TRUE(up) << up.error();
  // The counter still stood at 0 after the first file, so this upload is the bucket's first and
  // has the id "up-1".
  EXPECT_EQ(bucket.store.started, 1);
  // The numbers are compared in the order the parts came, not sorted.
  EXPECT_EQ(bucket.store.parts_of("up-1"), (std::vector<std::uint32_t>{1, 2, 3}));
  ASSERT_TRUE(bucket.store.object("split"));
  EXPECT_EQ(bucket.store.object("split")->size(), 2 * kSixteen + 1);
}

TEST(TransferGeometry, S3FetchesInSixteenMiBRanges) {
  // Two full ranges and a last one of 1000 bytes, 33554432-33555431.
  const std::uint64_t size = 2 * kSixteen + 1000;
  std::mutex mutex;
  std::vector<std::string> ranges;
  FakeS3 fake([&](const FakeRequest& r) {
    // The object's size is told through Content-Length alone; the reply has no body.
    if (r.method == "HEAD") return FakeS3::reply(200, "", {{"Content-Length", std::to_string(size)}});
    // at() throws when the header is absent, so this fake serves only GETs that name a range.
    const auto& v = r.headers.at("range");  // bytes=a-b
    {
      std::lock_guard lock(mutex);
      ranges.push_back(v);
    }
    // "bytes=" is six characters long, so the first number lies between index 6 and the dash:
    // "bytes=0-16777215" gives 0 and 16777215.
    const auto dash = v.find('-');
    const auto a = std::stoull(v.substr(6, dash - 6)), b = std::stoull(v.substr(dash + 1));
    return FakeS3::reply(206, std::string(b - a + 1, 'g'), {{"Content-Range", fmt::format("bytes {}-{}/{}", a, b, size)}});
  });
  testkit::ScratchDir dir("nilvo-geometry");
  TransferOptions options;
  // Keeps the requests in order for the comparison below. Unlike the other stores above, S3 is
  // expected to use ranges even with one worker.
  options.parallelism = 1;
  Client client(fake.profile(), "secret");
  auto got = client.download_file("obj", dir.path() / "obj", options);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(fs::file_size(dir.path() / "obj"), size);
  EXPECT_EQ(ranges, (std::vector<std::string>{fmt::format("bytes=0-{}", kSixteen - 1),
                                              fmt::format("bytes={}-{}", kSixteen, 2 * kSixteen - 1),
                                              fmt::format("bytes={}-{}", 2 * kSixteen, size - 1)}));
}

}  // namespace
}  // namespace nilvo::s3
