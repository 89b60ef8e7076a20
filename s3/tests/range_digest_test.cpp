#include "s3/range_digest.hpp"

#include "core/crypto.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace nilvo::s3 {
namespace {

namespace fs = std::filesystem;

std::string md5_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  return core::hex_encode(core::ByteView(digest, len));
}

class RangeDigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("nilvo-range-digest-" + std::to_string(::getpid()));
    fd_ = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    ::close(fd_);
    fs::remove(path_);
  }
  void write(const std::string& data) { ASSERT_EQ(::pwrite(fd_, data.data(), data.size(), 0), static_cast<ssize_t>(data.size())); }

  fs::path path_;
  int fd_ = -1;
};

// Ranges reported out of order from several threads hash to the MD5 of the whole file, for
// sizes that are and are not whole ranges, and for an empty file.
TEST_F(RangeDigestTest, OutOfOrderRangesGiveTheWholeFilesDigest) {
  std::mt19937 rng(7);
  for (const std::uint64_t size : {0ull, 1ull, 4096ull, 3ull * 1024 * 1024 + 17, 5ull * 1024 * 1024}) {
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    ASSERT_EQ(::ftruncate(fd_, 0), 0);
    write(data);
    constexpr std::uint64_t kRange = 256 * 1024;
    RangeDigest digest(fd_, size, kRange, path_);
    std::vector<std::size_t> order((size + kRange - 1) / kRange);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = t; i < order.size(); i += 4) digest.completed(order[i]);
      });
    }
    for (auto& t : threads) t.join();
    auto got = digest.finish();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, md5_hex(data)) << size;
  }
}

// Ranges never reported are hashed by the finish; a file shorter than its size is an error.
TEST_F(RangeDigestTest, FinishCoversTheRestAndShortFilesFail) {
  const std::string data(1000, 'x');
  write(data);
  RangeDigest partial(fd_, data.size(), 300, path_);
  partial.completed(2);
  partial.completed(0);
  auto whole = partial.finish();
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(*whole, md5_hex(data));

  RangeDigest longer(fd_, 2000, 300, path_);
  auto failed = longer.finish();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "read " + path_.string() + ": the file is shorter than its 2000 bytes");
}

// Waits (up to 10 s) until the digest holds `bytes` bytes; whether it did.
bool hashed_reaches(RangeDigest& digest, std::uint64_t bytes) {
  for (int i = 0; i < 1000 && digest.hashed() < bytes; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return digest.hashed() == bytes;
}

// The hasher follows what the ranges have written, partial ranges included, and stops at the
// first gap; bytes it has hashed are not read again by the finish (changing them afterwards
// does not change the digest), and a short last range is followed alike.
TEST_F(RangeDigestTest, HasherFollowsTheWrittenPrefixWhileRangesArrive) {
  std::string data(9000, '\0');
  std::mt19937 rng(11);
  for (auto& c : data) c = static_cast<char>(rng());
  write(data);
  RangeDigest digest(fd_, data.size(), 4000, path_);  // 4000, 4000, 1000
  digest.start_hashing();
  digest.written(1, 4000);  // range 1 complete, range 0 not yet: nothing to hash
  digest.written(2, 600);
  digest.written(0, 60);
  ASSERT_TRUE(hashed_reaches(digest, 60));
  digest.completed(0);  // 0 and 1 complete, 2 up to 8600
  ASSERT_TRUE(hashed_reaches(digest, 8600));
  ASSERT_EQ(::pwrite(fd_, "garbage", 7, 10), 7);  // already in the digest
  digest.completed(2);
  ASSERT_TRUE(hashed_reaches(digest, 9000));
  auto got = digest.finish();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, md5_hex(data));
}

// A range that ends short lets the hasher go (the digest is dropped without a finish, as a
// failed download drops it); a stopped digest hashes nothing more.
TEST_F(RangeDigestTest, HasherLetsGoOfRangesThatEndShortAndOfStops) {
  write(std::string(1000, 'y'));
  {
    RangeDigest failed(fd_, 1000, 500, path_);
    failed.start_hashing();
    failed.written(0, 200);
    failed.ended(0);
    failed.ended(1);
    ASSERT_TRUE(hashed_reaches(failed, 200));
  }
  RangeDigest stopped(fd_, 1000, 500, path_);
  stopped.start_hashing();
  stopped.stop();
  stopped.completed(0);
  stopped.completed(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stopped.hashed(), 0u);
  auto whole = stopped.finish();  // the finish still gives the whole file's digest
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(*whole, md5_hex(std::string(1000, 'y')));
}

// The hasher keeps up through files of many pieces (more than it reads ahead) filled range by
// range out of order, each range in steps that do not match the hasher's pieces: it holds the whole file before the finish, which then reads
// nothing (the file changed afterwards does not change the digest).
TEST_F(RangeDigestTest, HasherFollowsManyPiecesOfRangesFilledOutOfOrder) {
  constexpr std::uint64_t kSize = 11ull * 1024 * 1024 + 5;
  std::string data(kSize, '\0');
  std::mt19937 rng(13);
  for (auto& c : data) c = static_cast<char>(rng());
  write(data);
  constexpr std::uint64_t kRange = 2 * 1024 * 1024;
  RangeDigest digest(fd_, kSize, kRange, path_);
  digest.start_hashing();
  std::vector<std::size_t> order((kSize + kRange - 1) / kRange);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);
  for (const std::size_t i : order) {
    const std::uint64_t length = std::min(kRange, kSize - i * kRange);
    for (std::uint64_t at = 0; at < length; at += 300 * 1024) digest.written(i, at);
    digest.completed(i);
  }
  ASSERT_TRUE(hashed_reaches(digest, kSize));
  ASSERT_EQ(::pwrite(fd_, "garbage", 7, kSize - 7), 7);
  auto got = digest.finish();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, md5_hex(data));
}

}  // namespace
}  // namespace nilvo::s3
