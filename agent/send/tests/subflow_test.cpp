#include "agent/send/subflow.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/blake3_tree.hpp"

namespace nilvo::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kChunk = 1 << 20;

// A file of 2.5 chunks (pieces of several read segments per chunk) and the context of one of
// its subflows.
class ChunkPrepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nilvo-subflow-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    data_.resize(2 * kChunk + kChunk / 2);
    for (std::size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    const auto path = dir_ / "f.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data_.data()),
                                                static_cast<std::streamsize>(data_.size()));
    const auto g = core::ChunkGeometry::of(data_.size(), kChunk);
    auto src = core::open_chunk_source(path, g);
    ASSERT_TRUE(src.has_value());
    ctx_.source = std::make_shared<core::ChunkSource>(std::move(*src));
    ctx_.schedule = std::make_shared<FileSchedule>(static_cast<std::int64_t>(g.size), static_cast<std::int64_t>(kChunk),
                                                   static_cast<std::int64_t>(g.chunk_count), new_subflow_table(),
                                                   std::vector<std::uint64_t>{0, 1, 2}, SteadyClock::now());
    ctx_.progress = std::make_shared<TransferProgress>();
    ctx_.gate = new_compress_gate("f.bin", false);
    ctx_.zstd_level = std::make_shared<std::atomic<std::uint8_t>>(1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::span<const std::uint8_t> chunk(std::uint64_t i) const {
    const auto from = i * kChunk;
    return std::span<const std::uint8_t>(data_).subspan(from, std::min<std::uint64_t>(kChunk, data_.size() - from));
  }

  fs::path dir_;
  std::vector<std::uint8_t> data_;
  SubflowContext ctx_;
};

TEST_F(ChunkPrepTest, HashesWhatItReadsInBothModes) {
  for (bool cv : {false, true}) {
    ctx_.cv = cv;
    for (std::uint64_t i : {0, 1, 2}) {
      auto prepared = compress_chunk_task(ctx_, i);
      ASSERT_TRUE(prepared.has_value()) << prepared.error();
      const auto want = chunk(i);
      EXPECT_TRUE(std::equal(prepared->data.begin(), prepared->data.end(), want.begin(), want.end()));
      const auto expected = cv ? core::subtree_cv(want, i * kChunk).value() : core::blake3_hash(want);
      EXPECT_EQ(prepared->hash, expected) << "cv " << cv << " chunk " << i;
      ctx_.schedule->recycle_buffer(std::move(prepared->data));
    }
  }
  EXPECT_EQ(ctx_.progress->read_bytes.load(), 2 * data_.size());
}

// Known chaining values go out as they are (the receiver checks the bytes against them); they
// are not used for plain hashes.
TEST_F(ChunkPrepTest, KnownChainingValuesReplaceTheSecondHashing) {
  auto known = std::make_shared<std::vector<Hash32>>();
  for (std::uint64_t i = 0; i < 3; ++i) known->push_back(core::subtree_cv(chunk(i), i * kChunk).value());
  (*known)[1][0] ^= 0xff;  // shows which value went out
  ctx_.known_values = known;

  ctx_.cv = true;
  auto prepared = compress_chunk_task(ctx_, 1);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->hash, (*known)[1]);
  const auto want = chunk(1);
  EXPECT_TRUE(std::equal(prepared->data.begin(), prepared->data.end(), want.begin(), want.end()));
  EXPECT_EQ(ctx_.progress->hash_ns.load(), 0u);

  ctx_.cv = false;
  prepared = compress_chunk_task(ctx_, 1);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->hash, core::blake3_hash(want));
}

TEST_F(ChunkPrepTest, ReadErrorIsReported) {
  ctx_.cv = true;
  fs::resize_file(dir_ / "f.bin", kChunk + 10);
  auto prepared = compress_chunk_task(ctx_, 1);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error(), "short chunk read");
}

}  // namespace
}  // namespace nilvo::agent
