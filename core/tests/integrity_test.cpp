/*
 * Checks the BLAKE3 tree arithmetic and the file code built on it, mostly by comparing each result
 * with blake3_hash of the same bytes. The tests go upwards: chaining values of pieces, their merge
 * to a root, chunks read from files, the root task that fills gaps in a table, whole-file hashes,
 * and partial files committed under their final name. Test data comes from a seeded generator, so
 * failures repeat. Files live in a fresh folder for each test, and a fake file supplies short
 * reads and read errors.
 */
#include "core/integrity.hpp"
#include "core/integrity_aligned.hpp"
#include "tests/testkit/ci_skip.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace nilvo::core {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The same seed gives the same bytes on each platform, since the standard fixes the output of
// mt19937. Different seeds keep inputs distinct.
Bytes pattern(std::size_t n, std::uint32_t seed = 7) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

std::span<const std::uint8_t> slice(const Bytes& b, std::size_t off, std::size_t len) {
  return std::span<const std::uint8_t>(b).subspan(off, len);
}

// For inputs that must succeed: a failure is recorded and a zero hash returned, so the test goes
// on to its comparisons.
Hash32 cv(std::span<const std::uint8_t> in, std::uint64_t off) {
  auto r = subtree_cv(in, off);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.value_or(Hash32{});
}

// Gives each test its own folder and removes it afterwards with all it holds.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "nilvo-integrity-XXXXXX").string();
    // mkdtemp replaces the X characters in the string itself, so the string must be writable and
    // holds the real path afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const Bytes& data) {
    const fs::path p = dir_ / name;
    // The stream is a temporary that closes at the end of the statement, so the data is in the
    // file before the path is returned. An existing file of that name is replaced.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return p;
  }

  fs::path dir_;
};

// --- chaining values -------------------------------------------------------------------------

TEST(SubtreeCv, SmallShapes) {
  const Bytes a = pattern(1024, 1), b = pattern(1, 2);
  // A 1-byte input is chunk 0 without the root flag: not the hash of that byte, but the root
  // over it and a preceding chunk is the hash of both.
  EXPECT_NE(cv(b, 0), blake3_hash(b));
  Bytes ab = a;
  ab.push_back(b[0]);
  // The single byte sits at offset 1024 because it follows a full chunk; its value at offset 0
  // would give another root.
  EXPECT_EQ(parent_root_hash(cv(a, 0), cv(b, 1024)), blake3_hash(ab));
  // Offsets enter the value.
  EXPECT_NE(cv(a, 0), cv(a, 65536));
  // 2048 bytes = parent of its halves.
  const Bytes c = pattern(2048, 3);
  EXPECT_EQ(cv(c, 0), parent_cv(cv(slice(c, 0, 1024), 0), cv(slice(c, 1024, 1024), 1024)));
}

TEST(SubtreeCv, ChunkIsParentOfItsHalves) {
  const Bytes c = pattern(65536, 4);
  // The last factor puts the offset at 2^56, which is chunk number 2^46, so the counter must be
  // wider than 32 bits.
  for (std::uint64_t k : {0ull, 1ull, 7ull, 1ull << 40}) {
    const std::uint64_t off = 65536 * k;
    EXPECT_EQ(cv(c, off), parent_cv(cv(slice(c, 0, 32768), off),
                                    cv(slice(c, 32768, 32768), off + 32768)))
        << k;
  }
}

// The batched SIMD path must equal the plain recursive tree over per-chunk values, for inputs
// that cover whole batches, stack merges and partial tails.
TEST(SubtreeCv, MatchesRecursiveTreeOfChunks) {
  const Bytes data = pattern(256 * 1024 * 5 + 4096 + 777, 5);
  for (std::size_t len : {std::size_t{10000}, std::size_t{1024 * 256}, std::size_t{1024 * 256 + 1},
                          std::size_t{1024 * 512}, std::size_t{1024 * 768 + 3}, data.size()}) {
    // The shape of the tree depends on the length alone, counted from the start of the input. The
    // offset enters only through the chunk counters, so the same merge holds at each base.
    for (std::uint64_t off : {0ull, 131072ull, 1ull << 30}) {
      std::vector<Hash32> chunks;
      for (std::size_t p = 0; p < len; p += 1024) {
        chunks.push_back(cv(slice(data, p, std::min<std::size_t>(1024, len - p)), off + p));
      }
      EXPECT_EQ(cv(slice(data, 0, len), off), merge_cvs(chunks).value()) << len << "@" << off;
    }
  }
  // 10000 bytes at 131072: ten BLAKE3 chunks, the last 784 bytes.
  EXPECT_EQ(10000 % 1024, 784);
}

// An empty input and an offset that is not a multiple of 1024 are errors for subtree_cv, while
// verify_subtree_cv answers plain false for them.
TEST(SubtreeCv, PreconditionsAndVerify) {
  const Bytes d = pattern(5000, 6);
  EXPECT_EQ(subtree_cv({}, 0).error(), "subtree_cv: empty input");
  EXPECT_EQ(subtree_cv(d, 1000).error(), "subtree_cv: offset 1000 is not a multiple of 1024");
  const Hash32 good = cv(d, 4096);
  Hash32 bad = good;
  // One changed bit in the last byte shows that the whole value is compared.
  bad[31] ^= 1;
  EXPECT_TRUE(verify_subtree_cv(d, 4096, good));
  EXPECT_FALSE(verify_subtree_cv(d, 4096, bad));
  EXPECT_FALSE(verify_subtree_cv(d, 0, good));
  EXPECT_FALSE(verify_subtree_cv({}, 0, good));
  EXPECT_FALSE(verify_subtree_cv(d, 1, good));
}

// Chunk values merge to the file's hash because each full chunk is a complete subtree, which needs
// a power of two of at least 1024. Only the last chunk may be short: 2'500'000 bytes in 1 MiB
// chunks leave 402'848, and 1025 bytes in 1 KiB chunks leave one.
TEST(RootFromCvs, EqualsFileHashForPowerOfTwoChunkSizes) {
  struct Case {
    std::size_t size, chunk;
  };
  const Case cases[] = {
      {2 * 1024, 1024},          {3 * 1024 * 1024, 1 << 20}, {5 * 1024 * 1024 - 1, 1 << 20},
      {2 * 1024 * 1024, 1 << 20}, {2'500'000, 1 << 20},      {9 * 4096 + 1, 4096},
      {1025, 1024},              {700'000, 1 << 19},         {1 << 21, 1 << 18},
  };
  const Bytes data = pattern(5 * 1024 * 1024, 8);
  for (const auto& c : cases) {
    const auto file = slice(data, 0, c.size);
    std::vector<Hash32> cvs;
    // Runs once for each started chunk, so a size that is an exact multiple gets no empty chunk at
    // the end.
    for (std::size_t i = 0; i * c.chunk < c.size; ++i) {
      auto v = chunk_value(ChunkValueMode::ChainingValue,
                           file.subspan(i * c.chunk, std::min(c.chunk, c.size - i * c.chunk)), i,
                           c.chunk);
      ASSERT_TRUE(v.has_value()) << v.error();
      cvs.push_back(*v);
    }
    EXPECT_EQ(root_from_cvs(cvs).value(), blake3_hash(file)) << c.size << "/" << c.chunk;
  }
}

// The left side of a node takes the largest power of two that leaves something for the right.
// Three values pair as (a b) c, and five as ((a b)(c d)) e.
TEST(RootFromCvs, ShapesAndErrors) {
  const Hash32 a{1}, b{2}, c{3}, d{4}, e{5};
  EXPECT_EQ(root_from_cvs(std::vector{a, b, c}).value(), parent_root_hash(parent_cv(a, b), c));
  EXPECT_EQ(root_from_cvs(std::vector{a, b, c, d, e}).value(),
            parent_root_hash(parent_cv(parent_cv(a, b), parent_cv(c, d)), e));
  EXPECT_EQ(root_from_cvs(std::vector{a, b}).value(), parent_root_hash(a, b));
  // One chaining value cannot become a root: the root flag goes into the last compression, which
  // is already done.
  EXPECT_EQ(root_from_cvs(std::vector{a}).error(), "root_from_cvs needs >= 2 chunks");
  EXPECT_EQ(root_from_cvs({}).error(), "root_from_cvs needs >= 2 chunks");
  EXPECT_EQ(merge_cvs(std::vector{a}).value(), a);
  EXPECT_FALSE(merge_cvs({}).has_value());
}

// Hash mode ignores the index and gives the plain hash of the chunk, while a chaining value
// depends on index times chunk size.
TEST(ChunkValue, Modes) {
  const Bytes d = pattern(3000, 9);
  EXPECT_EQ(chunk_value(ChunkValueMode::Hash, d, 5, 4096).value(), blake3_hash(d));
  EXPECT_EQ(chunk_value(ChunkValueMode::ChainingValue, d, 5, 4096).value(), cv(d, 5 * 4096));
  EXPECT_FALSE(chunk_value(ChunkValueMode::ChainingValue, d, 1, 1000).has_value());
  // 2^60 * 2^20 is 2^80 and does not fit in 64 bits. Wrapped, it would be 0 and pass as the offset
  // of the first chunk.
  EXPECT_FALSE(chunk_value(ChunkValueMode::ChainingValue, d, 1ull << 60, 1 << 20).has_value());
  EXPECT_TRUE(is_cv_chunk_size(1024));
  EXPECT_TRUE(is_cv_chunk_size(1 << 26));
  EXPECT_FALSE(is_cv_chunk_size(512));
  // 3072 is a multiple of 1024 but not a power of two, so it is refused as well.
  EXPECT_FALSE(is_cv_chunk_size(3 << 10));
}

// --- chunk sources -----------------------------------------------------------------------------

using ChunkSourceTest = TempDir;

TEST_F(ChunkSourceTest, GeometryAndEdges) {
  const Bytes data = pattern(2'500'000, 10);
  const auto p = write("f", data);
  const auto g = ChunkGeometry::of(data.size(), 1 << 20);
  EXPECT_EQ(g.chunk_count, 3u);
  auto src = open_chunk_source(p, g);
  ASSERT_TRUE(src.has_value());
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto c = read_chunk_at(*src, i);
    ASSERT_TRUE(c.has_value()) << c.error().text;
    // 2'500'000 - 2 * 1'048'576 = 402'848 bytes remain for the third chunk.
    const std::size_t len = i == 2 ? 402'848 : 1 << 20;
    ASSERT_EQ(c->size(), len);
    EXPECT_TRUE(std::equal(c->begin(), c->end(), data.begin() + i * (1 << 20)));
  }
  // An index past the end gives an empty chunk, not an error. 2^63 is among them because
  // multiplied by the chunk size it wraps to offset 0, where real data lies.
  for (std::uint64_t i : {3ull, 1ull << 63, ~0ull}) {
    auto c = read_chunk_at(*src, i);
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(c->empty()) << i;
  }
  EXPECT_EQ(open_chunk_source(dir_ / "missing", g).error().os_code(), ENOENT);
}

TEST_F(ChunkSourceTest, TruncatedFileGivesShortRead) {
  const Bytes data = pattern(3 * 65536, 11);
  const auto p = write("f", data);
  auto src = open_chunk_source(p, ChunkGeometry::of(data.size(), 65536));
  ASSERT_TRUE(src.has_value());
  // Leaves chunk 0 whole, 100 bytes of chunk 1 and nothing of chunk 2. The lengths come from the
  // geometry given at opening, so both later chunks are errors and the 100 bytes are not handed
  // out.
  fs::resize_file(p, 65536 + 100);
  EXPECT_TRUE(read_chunk_at(*src, 0).has_value());
  for (std::uint64_t i : {1, 2}) {
    auto c = read_chunk_at(*src, i);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().kind, IoError::Kind::UnexpectedEof);
    EXPECT_EQ(c.error().text, "short chunk read");
  }
}

TEST_F(ChunkSourceTest, ReadChunkValueMatchesTwoSteps) {
  const Bytes data = pattern(2 * (1 << 20) + 300'000, 17);
  const auto p = write("f", data);
  for (std::uint64_t chunk : {std::uint64_t{1} << 20, std::uint64_t{1} << 19, std::uint64_t{4096}}) {
    const auto g = ChunkGeometry::of(data.size(), chunk);
    auto src = open_chunk_source(p, g);
    ASSERT_TRUE(src.has_value());
    // Both buffers are used again for all chunks and modes, so each read must also set the size,
    // or a short last chunk would keep old bytes behind it.
    Bytes fused, plain;
    for (std::uint64_t i : {std::uint64_t{0}, std::uint64_t{1}, g.chunk_count - 1}) {
      for (auto mode : {ChunkValueMode::Hash, ChunkValueMode::ChainingValue}) {
        auto v = read_chunk_value(*src, i, mode, fused);
        ASSERT_TRUE(v.has_value()) << v.error().text;
        ASSERT_TRUE(read_chunk_into(*src, i, plain).has_value());
        EXPECT_EQ(fused, plain);
        EXPECT_EQ(*v, chunk_value(mode, plain, i, chunk).value()) << chunk << " " << i;
        // The same value read through one small buffer, and with the stage times measured.
        Bytes scratch;
        EXPECT_EQ(chunk_value_at(*src, i, mode, scratch).value(), *v);
        // chunk_value_at reads piece by piece, so its memory stays at one batch even for a 1 MiB
        // chunk.
        EXPECT_LE(scratch.size(), SubtreeCvBuilder::kBatchBytes);
        ReadHashTimes times;
        EXPECT_EQ(read_chunk_value(*src, i, mode, fused, &times).value(), *v);
        // Only the sum is checked, since one stage alone may be too short for the clock to see.
        EXPECT_GT(times.read_ns + times.hash_ns, 0u);
      }
    }
    // A value needs bytes, so the index past the end is an error here, although read_chunk_at
    // gives an empty chunk for it.
    auto none = read_chunk_value(*src, g.chunk_count, ChunkValueMode::Hash, fused);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().text, "empty chunk");
    EXPECT_EQ(chunk_value_at(*src, g.chunk_count, ChunkValueMode::Hash, fused).error().text, "empty chunk");
  }
  // A chunk size that is not a multiple of 1024 cannot give chaining values past chunk 0.
  auto src = open_chunk_source(p, ChunkGeometry::of(data.size(), 1000));
  Bytes buf;
  EXPECT_EQ(read_chunk_value(*src, 1, ChunkValueMode::ChainingValue, buf).error().text,
            "subtree_cv: offset 1000 is not a multiple of 1024");
}

TEST_F(ChunkSourceTest, ReadChunkValuesInParallelMatchesOneByOne) {
  // Chunks of several read pieces each, the last one short.
  constexpr std::uint64_t kChunk = 4 * SubtreeCvBuilder::kBatchBytes;
  const Bytes data = pattern(9 * kChunk + 777, 23);
  const auto p = write("f", data);
  const auto g = ChunkGeometry::of(data.size(), kChunk);
  for (auto mode : {ChunkValueMode::Hash, ChunkValueMode::ChainingValue}) {
    auto src = open_chunk_source(p, g);
    ASSERT_TRUE(src.has_value());
    std::vector<Hash32> one_by_one;
    Bytes buf;
    for (std::uint64_t i = 0; i < g.chunk_count; ++i) one_by_one.push_back(read_chunk_value(*src, i, mode, buf).value());
    // The file has ten chunks. A thread count of 0 must work too, and 64 is more threads than
    // there are chunks.
    for (std::size_t threads : {0, 1, 4, 64}) {
      // Atomic because the callback may run on several threads at once.
      std::atomic<std::uint64_t> bytes{0};
      auto all = read_chunk_values(*src, mode, threads, [&](std::uint64_t n) { bytes += n; });
      // The values come back in chunk order whatever thread made them, and the amounts reported
      // add up to the file size.
      ASSERT_TRUE(all.has_value()) << all.error().text;
      EXPECT_EQ(*all, one_by_one) << threads;
      EXPECT_EQ(bytes.load(), data.size());
    }
  }
  auto src = open_chunk_source(p, g);
  EXPECT_EQ(root_from_cvs(read_chunk_values(*src, ChunkValueMode::ChainingValue, 3).value()).value(),
            blake3_hash(data));
  // A file of no bytes has no chunks, so the result is an empty list and not the "empty chunk"
  // error.
  auto empty = open_chunk_source(p, ChunkGeometry::of(0, 65536));
  EXPECT_TRUE(read_chunk_values(*empty, ChunkValueMode::Hash, 4).value().empty());
  // A file cut short: the error of the first chunk that cannot be read whole.
  fs::resize_file(p, 4 * kChunk + 10);
  auto cut = read_chunk_values(*src, ChunkValueMode::Hash, 4);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, IoError::Kind::UnexpectedEof);
  EXPECT_EQ(cut.error().text, "short chunk read");
}

TEST(SubtreeCvBuilder, SegmentsEqualWhole) {
  constexpr std::size_t kB = SubtreeCvBuilder::kBatchBytes;
  const Bytes data = pattern(3 * kB + 5000, 18);
  for (std::size_t len : {kB, 2 * kB, 3 * kB, 3 * kB + 5000}) {
    const auto whole = slice(data, 0, len);
    // The builder starts at a BLAKE3 chunk number, not a byte offset: 64 stands for byte 64 *
    // 1024, the offset used for the comparison.
    SubtreeCvBuilder b(64);
    const std::size_t batches = len / kB;  // whole batches first, even when nothing follows
    b.add_batches(whole.first(batches * kB));
    // For exact multiples the tail is empty, and finish must then close the tree from the batches
    // alone.
    EXPECT_EQ(b.finish(whole.subspan(batches * kB)), cv(whole, 64 * 1024)) << len;
  }
  // An empty input is one empty chunk: with the root flag it would be the hash of "".
  EXPECT_NE(SubtreeCvBuilder(0).finish({}), blake3_hash({}));
}

// A file whose reads fail from a given offset on.
class FailingFile : public PositionalFile {
 public:
  // fail_from is a byte offset. The tests pass ~0ull for a file that does not fail.
  FailingFile(Bytes data, std::uint64_t fail_from) : data_(std::move(data)), fail_from_(fail_from) {}
  std::expected<std::size_t, IoError> read_at(std::span<std::uint8_t> buf,
                                              std::uint64_t offset) override {
    // Tested before the end of the data, so a read past both limits reports EIO and not the end of
    // the file.
    if (offset >= fail_from_) return std::unexpected(IoError::from_errno(EIO));
    // Zero bytes mean the end of the file, which callers turn into a short chunk read.
    if (offset >= data_.size()) return 0;
    // Short reads: at most 1000 bytes a call, to exercise the read loop.
    const std::size_t n = std::min<std::size_t>({buf.size(), data_.size() - offset, 1000});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(offset), n, buf.begin());
    return n;
  }
  std::expected<std::size_t, IoError> write_at(std::span<const std::uint8_t>,
                                               std::uint64_t) override {
    return std::unexpected(IoError::other("read only"));
  }
  std::expected<void, IoError> set_len(std::uint64_t) override { return {}; }
  std::expected<void, IoError> sync_all() override { return {}; }
  std::expected<void, IoError> sync_data() override { return {}; }

 private:
  Bytes data_;
  std::uint64_t fail_from_;
};

// A read that must not wait gives the whole chunk when the system holds it in memory: always on
// a memory file system, on others as their reads can tell (a file just written is in memory).
// A chunk the file no longer reaches, and a file form that cannot tell, give nothing.
TEST_F(ChunkSourceTest, ChunkReadOnlyFromMemory) {
  // 40 KiB in chunks of 16 KiB gives two full chunks and one of 8 KiB.
  const Bytes data = pattern(40 * 1024, 21);
  const auto g = ChunkGeometry::of(data.size(), 16 * 1024);
  // The flag marks files on a memory file system, where the read must succeed. For the others a
  // refusal is accepted, but data that is returned must be right.
  std::vector<std::pair<fs::path, bool>> files{{write("f", data), false}};
  std::string shm = "/dev/shm/nilvo-integrity-XXXXXX";
  // The folder is made only if /dev/shm exists, and shm then holds its real name.
  if (fs::is_directory("/dev/shm") && ::mkdtemp(shm.data())) {
    std::ofstream(fs::path(shm) / "f", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    files.emplace_back(fs::path(shm) / "f", true);
  }
  for (const auto& [path, memory] : files) {
    SCOPED_TRACE(path.string());
    auto src = open_chunk_source(path, g);
    ASSERT_TRUE(src.has_value());
    PageAlignedBytes out;
    for (std::uint64_t i = 0; i < g.chunk_count; ++i) {
      const bool got = read_chunk_if_cached(*src, i, out);
      if (memory) {
        EXPECT_TRUE(got) << i;
      }
      if (got) {
        const auto from = data.begin() + static_cast<std::ptrdiff_t>(i * g.chunk_size);
        const auto to = data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), (i + 1) * g.chunk_size));
        EXPECT_TRUE(std::equal(out.begin(), out.end(), from, to)) << i;
      }
    }
    // Chunk 2 starts at 32 KiB, beyond the new end at 20 KiB.
    fs::resize_file(path, 20 * 1024);
    EXPECT_FALSE(read_chunk_if_cached(*src, 2, out));
  }
  // A second entry exists only if the folder was made; otherwise shm is still the unfilled
  // template.
  if (files.size() > 1) fs::remove_all(fs::path(shm));
  ChunkSource unknown{g, std::make_unique<FailingFile>(data, data.size())};
  PageAlignedBytes out;
  EXPECT_FALSE(read_chunk_if_cached(unknown, 0, out));
  // The same chunk reads normally, so the refusal above is about not knowing and not about a
  // broken file.
  EXPECT_TRUE(read_chunk_into(unknown, 0, out).has_value());
}

// The task reads the listed chunks, puts their values into the table and merges the table to the
// root. An entry that is still empty after that is an error naming its index.
TEST(RootHashTask, RecomputesListedChunks) {
  const std::size_t C = 4096;
  const Bytes data = pattern(5 * C + 123, 12);
  const auto g = ChunkGeometry::of(data.size(), C);
  ASSERT_EQ(g.chunk_count, 6u);
  CvTable full(g.chunk_count);
  for (std::size_t i = 0; i < full.size(); ++i) {
    full[i] = cv(slice(data, i * C, std::min(C, data.size() - i * C)), i * C);
  }
  const Hash32 want = blake3_hash(data);

  // All known: no source needed.
  CvTable t = full;
  // With nothing to recompute, a null source is allowed.
  EXPECT_EQ(root_hash_task(nullptr, {}, t).value(), want);

  // Missing entries recomputed from the file, with short reads.
  ChunkSource src{g, std::make_unique<FailingFile>(data, ~0ull)};
  t = full;
  t[1].reset();
  t[5].reset();
  const std::vector<std::uint64_t> missing{1, 5};
  EXPECT_EQ(root_hash_task(&src, missing, t).value(), want);
  // The recomputed value is stored in the caller's table. Chunk 5 is the short one, of 123 bytes.
  EXPECT_EQ(t[5], full[5]);

  // A wrong value in the table gives another root.
  t = full;
  (*t[2])[0] ^= 1;
  EXPECT_NE(root_hash_task(nullptr, {}, t).value(), want);

  t = full;
  t[3].reset();
  // The list covers 1 and 5 but not the empty entry 3, and gaps that are not listed are not
  // filled.
  EXPECT_EQ(root_hash_task(&src, missing, t).error(), "chaining value of chunk 3 missing");
  EXPECT_EQ(root_hash_task(nullptr, missing, t).error(), "chaining value of chunk 3 missing");
  const std::vector<std::uint64_t> out_of_range{6};
  EXPECT_EQ(root_hash_task(&src, out_of_range, t).error(), "cv read 6: chunk out of range");

  // Reads fail from byte 8192 on. Chunk 0 ends at 4096 and succeeds; chunk 3 starts at 12288 and
  // fails, so the message names 3.
  ChunkSource failing{g, std::make_unique<FailingFile>(data, 2 * C)};
  t = full;
  const std::vector<std::uint64_t> list{0, 3};
  EXPECT_EQ(root_hash_task(&failing, list, t).error(),
            "cv read 3: " + IoError::from_errno(EIO).text);

  // Holds the first two chunks only, so reading chunk 3 meets the end of the file at once.
  ChunkSource truncated{g, std::make_unique<FailingFile>(Bytes(data.begin(), data.begin() + 2 * C), ~0ull)};
  EXPECT_EQ(root_hash_task(&truncated, list, t).error(), "cv read 3: short chunk read");

  CvTable single{full[0]};
  EXPECT_EQ(root_hash_task(nullptr, {}, single).error(), "root_from_cvs needs >= 2 chunks");
}

// --- whole files -----------------------------------------------------------------------------

using HashFileTest = TempDir;

// The sizes include nothing at all, one byte, both sides of 16 KiB, and a length that ends 5 bytes
// into a new block.
TEST_F(HashFileTest, SizesAroundBlockBoundaries) {
  const Bytes data = pattern(3 * 256 * 1024 + 5, 13);
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{16383}, std::size_t{16384},
                        std::size_t{65536}, std::size_t{256 * 1024}, data.size()}) {
    const auto p = write("f" + std::to_string(n), Bytes(data.begin(), data.begin() + n));
    auto h = hash_file_blake3(p);
    ASSERT_TRUE(h.has_value()) << h.error().text;
    EXPECT_EQ(*h, blake3_hash(slice(data, 0, n))) << n;
    // Through a file already open: the size it is expected to have only sizes the reads; a
    // file longer or shorter than that is still hashed whole.
    auto open = FdFile::open_read(p);
    ASSERT_TRUE(open.has_value());
    // Tried as the true size, as half of it, and as 5000 bytes too many.
    for (std::uint64_t expected : {std::uint64_t{n}, std::uint64_t{n / 2}, std::uint64_t{n} + 5000}) {
      auto o = hash_open_file(**open, expected);
      ASSERT_TRUE(o.has_value()) << o.error().text;
      EXPECT_EQ(*o, *h) << n << " read as " << expected;
    }
  }
  auto missing = hash_file_blake3(dir_ / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IoError::Kind::Os);
  EXPECT_EQ(missing.error().os_code(), ENOENT);
  auto directory = hash_file_blake3(dir_);
  ASSERT_FALSE(directory.has_value());
  // Linux lets a directory be opened for reading and fails the first read, so this also checks
  // that read errors come through.
  EXPECT_EQ(directory.error().os_code(), EISDIR);
}

// Large files are hashed in pieces side by side; the result is still the file's plain hash,
// whatever the size's position against the pieces.
TEST_F(HashFileTest, LargeFilesHashedInPiecesGiveThePlainHash) {
  constexpr std::size_t kPiece = 16 * 1024 * 1024;
  const Bytes data = pattern(3 * kPiece + 1025, 29);
  // One byte short of two pieces, exactly two, and three pieces plus 1025 bytes, which leaves a
  // tail of one full BLAKE3 chunk and a single byte.
  for (std::size_t n : {2 * kPiece - 1, 2 * kPiece, 3 * kPiece + 1025}) {
    const auto p = write("big", Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)));
    EXPECT_EQ(hash_file_blake3(p).value(), blake3_hash(slice(data, 0, n))) << n;
  }
}

// The chunk values of a file merged to a root, against the b3sum tool.
TEST_F(HashFileTest, RootFromChunksMatchesB3sum) {
  if (::access("/usr/bin/b3sum", X_OK) != 0) NILVO_SKIP_UNLESS_CI() << "b3sum not installed";
  const Bytes data = pattern(3 * (1 << 20) + 4321, 14);
  const auto p = write("big", data);
  const auto g = ChunkGeometry::of(data.size(), 1 << 20);
  auto src = open_chunk_source(p, g);
  ASSERT_TRUE(src.has_value());
  // The table starts empty and all four chunks are listed, so each value is computed from the
  // file.
  CvTable table(g.chunk_count);
  const std::vector<std::uint64_t> all{0, 1, 2, 3};
  auto root = root_hash_task(&*src, all, table);
  ASSERT_TRUE(root.has_value()) << root.error();

  // The path is quoted because the temporary folder may have spaces in its name.
  FILE* pipe = ::popen(("/usr/bin/b3sum --no-names '" + p.string() + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
  ::pclose(pipe);
  // The first 64 characters are the hash; the line end after them must not reach the parser.
  const auto expected = parse_hash_hex(std::string_view(line, 64));
  ASSERT_TRUE(expected.has_value()) << expected.error();
  EXPECT_EQ(*root, *expected);
  EXPECT_EQ(hash_file_blake3(p).value(), *expected);
  EXPECT_EQ(hash_hex(*root), std::string_view(line, 64));
}

// Wrong length and upper case share one message, while 64 characters with a stray one among them
// are reported as not hex.
TEST(ParseHashHex, Table) {
  const std::string good = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
  auto ok = parse_hash_hex(good);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->front(), 0xaf);
  EXPECT_EQ(ok->back(), 0x62);
  EXPECT_EQ(hash_hex(*ok), good);
  std::string upper = good;
  upper[10] = 'F';
  std::string g = good;
  g[63] = 'g';
  std::string space = good;
  space[0] = ' ';
  const std::pair<std::string, std::string> bad[] = {
      {upper, "invalid hash: want 64 lowercase hex chars"},
      {good.substr(0, 63), "invalid hash: want 64 lowercase hex chars"},
      {good + "0", "invalid hash: want 64 lowercase hex chars"},
      {"", "invalid hash: want 64 lowercase hex chars"},
      {g, "invalid hash: not hex"},
      {space, "invalid hash: not hex"},
  };
  for (const auto& [text, err] : bad) EXPECT_EQ(parse_hash_hex(text).error(), err) << text;
}

// --- partial files -----------------------------------------------------------------------------

class MapSink : public DestinationSink {
 public:
  // Keys match exactly, and an unknown one gives nothing, which the callers report as a
  // destination not reserved.
  std::optional<fs::path> reserved_destination(std::string_view key) const override {
    auto it = table.find(std::string(key));
    if (it == table.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, fs::path> table;
};

using PartialFileTest = TempDir;

// The parts of a key are joined with '/' to look up the destination. The data waits beside it
// under the same name plus ".nilvo", and the commit renames it over any older file.
TEST_F(PartialFileTest, HashAndCommit) {
  MapSink sink;
  sink.table["dir/a.txt"] = dir_ / "a.txt";
  const std::vector<std::string> key{"dir", "a.txt"};
  const Bytes data = pattern(40000, 15);
  write("a.txt.nilvo", data);
  write("a.txt", pattern(10, 16));  // an older file of that name is replaced

  EXPECT_EQ(hash_partial_file(sink, key).value(), blake3_hash(data));
  EXPECT_EQ(commit_partial_file(sink, key).value(), dir_ / "a.txt");
  EXPECT_FALSE(fs::exists(dir_ / "a.txt.nilvo"));
  EXPECT_EQ(hash_file_blake3(dir_ / "a.txt").value(), blake3_hash(data));

  // Committed already: the partial file is gone.
  auto again = commit_partial_file(sink, key);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().os_code(), ENOENT);

  // The lookup takes the full key, so the file name without "dir" finds nothing, although that
  // file exists by now.
  const std::vector<std::string> unknown{"a.txt"};
  for (auto err : {hash_partial_file(sink, unknown).error(),
                   commit_partial_file(sink, unknown).error()}) {
    EXPECT_EQ(err.kind, IoError::Kind::Other);
    EXPECT_EQ(err.text, "destination was not reserved");
  }
}

}  // namespace
}  // namespace nilvo::core
