// Hashing an offer before it is offered: the chunk-size settings and rule, the two hashing
// paths (chunk chaining values or the whole file), list order and error order of the pool.

#include "agent/runner/offer_hashing.hpp"
#include "core/blake3_tree.hpp"
#include "core/integrity.hpp"
#include "core/positional_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

namespace nilvo::agent {
namespace {

namespace fs = std::filesystem;

// Checks how an offer is hashed, from the settings down to the pool. Two environment values become
// HashSettings, offer_chunk_size turns those and a file size into a chunk size,
// build_file_manifest hashes one file with it, and hash_offer does so for a whole list. The file
// tests write seeded random content to a temporary folder and keep a copy in memory, so that each
// expected hash comes from that copy and not from the code under test.
TEST(OfferHashing, SettingsFromTheTwoVariables) {
  using O = std::optional<std::string_view>;
  struct Case {
    O chunk, grain;
    bool explicit_chunk;
    std::int64_t chunk_size;
    bool grain_on;
  };
  // A chunk text that is not a whole number ("1MB", "+", a leading space) counts as unset, and the
  // grain is read instead. The grain is more lenient: " OFF " is off despite case and spaces,
  // while "2" is on. Zero becomes 4 MiB, but -5 is passed on as it is and only raised to the
  // minimum by offer_chunk_size.
  const Case cases[] = {
      {"0", std::nullopt, true, 4194304, false},
      {"+1048576", "1", true, 1048576, false},  // the grain is not read with an explicit chunk
      {"-5", std::nullopt, true, -5, false},
      {"", "1", false, 0, true},
      {"1MB", " OFF ", false, 0, false},
      {" 1048576", "no", false, 0, true},
      {"+", "2", false, 0, true},
      {std::nullopt, "False", false, 0, false},
      {std::nullopt, "", false, 0, false},
      {std::nullopt, std::nullopt, false, 0, false},
  };
  for (const auto& c : cases) {
    auto s = hash_settings_from(c.chunk, c.grain, true);
    const std::string name = std::string(c.chunk.value_or("(unset)")) + " / " + std::string(c.grain.value_or("(unset)"));
    EXPECT_EQ(s.explicit_chunk, c.explicit_chunk) << name;
    // Without an explicit chunk the field has no agreed value, so it is left unchecked.
    if (c.explicit_chunk) {
      EXPECT_EQ(s.chunk_size, c.chunk_size) << name;
    }
    EXPECT_EQ(s.cv_layer_grain, c.grain_on) << name;
    EXPECT_TRUE(s.relay_limited);
  }
}

TEST(OfferHashing, ChunkSizeRule) {
  const HashSettings defaults;
  HashSettings relay;
  relay.relay_limited = true;
  HashSettings grain;
  grain.cv_layer_grain = true;
  auto fixed = [](std::int64_t c) {
    HashSettings s;
    s.explicit_chunk = true;
    s.chunk_size = c;
    return s;
  };
  struct Case {
    const char* name;
    HashSettings s;
    std::uint64_t size;
    std::int64_t want;
  };
  // By default the size doubles from 4 MiB while the file needs more than 4,194,304 chunks: 2^44
  // bytes fit exactly, and one more byte gives 8 MiB. With the grain on the limit is 524,287
  // chunks, so 4 TiB (1,048,576 chunks at 4 MiB, 524,288 at 8 MiB) ends at 16 MiB. An explicit
  // size skips the doubling and is only clamped to 65,536 through 67,108,864; it need not be a
  // power of two.
  const Case cases[] = {
      {"20 GiB", defaults, 20ull << 30, 4194304},
      {"empty", defaults, 0, 4194304},
      {"4 Mi chunks of 4 MiB", defaults, 17592186044416ull, 4194304},
      {"one byte more", defaults, 17592186044417ull, 8388608},
      {"doubling stops at 16 MiB", defaults, 35184372088833ull * 4, 16777216},
      {"relay-limited 10 GiB", relay, 10ull << 30, 1048576},
      {"grain at the edge", grain, 524287ull * 4194304, 4194304},
      {"grain one byte more", grain, 524287ull * 4194304 + 1, 8388608},
      {"grain 4 TiB", grain, 4398046511104ull, 16777216},
      {"explicit 3,000,000", fixed(3000000), 1 << 20, 3000000},
      {"explicit 1,000", fixed(1000), 1 << 20, 65536},
      {"explicit -5", fixed(-5), 1 << 20, 65536},
      {"explicit 100,000,000", fixed(100000000), 1 << 20, 67108864},
  };
  for (const auto& c : cases) EXPECT_EQ(offer_chunk_size(c.s, c.size), c.want) << c.name;
}

class OfferFiles : public ::testing::Test {
 protected:
  fs::path root;
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/nilvo-offer-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    ::unsetenv("NILVO_MC_CHUNK");
    ::unsetenv("NILVO_CV_LAYER_GRAIN");
  }
  void TearDown() override {
    ::unsetenv("NILVO_MC_CHUNK");
    // With an error_code remove_all reports a failure here instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The same seed and size give the same bytes on every run. The content is kept under the full
  // path, which lets blake3_of work after the file itself has been removed.
  std::string make(const std::string& name, std::size_t size, unsigned seed = 1) {
    std::string content(size, '\0');
    std::mt19937 rng(seed);
    for (auto& c : content) c = static_cast<char>(rng());
    auto p = root / name;
    // The stream is a temporary, closed at the end of this statement, so the bytes are written out
    // before anything reads the file.
    std::ofstream(p, std::ios::binary) << content;
    contents[p.string()] = content;
    return p.string();
  }
  Hash32 blake3_of(const std::string& path) {
    const auto& c = contents.at(path);
    return core::blake3_hash(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()));
  }
  std::map<std::string, std::string> contents;
};

TEST_F(OfferFiles, ChunkValuesOrWholeFile) {
  struct Case {
    const char* name;
    std::size_t size;
    std::int64_t chunk;
    std::int64_t count;
    bool cvs;
  };
  // Chunk chaining values need at least two chunks and a chunk size that is a power of two. 65,537
  // bytes make two chunks and qualify; 200,000 bytes in chunks of 100,000 also make two, but these
  // do not line up with BLAKE3's tree, so the whole file is hashed.
  const Case cases[] = {
      {"empty", 0, 65536, 0, false},
      {"one chunk", 65536, 65536, 1, false},
      {"second chunk of one byte", 65537, 65536, 2, true},
      {"five chunks", 5 * 65536 + 7, 65536, 6, true},
      {"chunk size not a power of two", 200000, 100000, 2, false},
  };
  for (const auto& c : cases) {
    const auto path = make(std::string("f") + std::to_string(c.size) + "-" + std::to_string(c.chunk), c.size);
    HashSettings s;
    s.explicit_chunk = true;
    s.chunk_size = c.chunk;
    std::atomic<std::uint64_t> hashed{0};
    auto r = build_file_manifest(path, "dir/x", c.size, s, hashed);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->manifest.size, static_cast<std::int64_t>(c.size)) << c.name;
    EXPECT_EQ(r->manifest.chunk_size, c.chunk < 65536 ? 65536 : c.chunk) << c.name;
    EXPECT_EQ(r->manifest.chunk_count, c.count) << c.name;
    EXPECT_EQ(r->manifest.root_hash, blake3_of(path)) << c.name;
    EXPECT_EQ(r->manifest.rel_path, "dir/x");
    EXPECT_FALSE(r->manifest.pending);
    EXPECT_EQ(hashed.load(), c.size) << c.name;
    ASSERT_EQ(r->chunk_cvs != nullptr, c.cvs) << c.name;
    if (c.cvs) {
      EXPECT_EQ(r->chunk_cvs->size(), static_cast<std::size_t>(c.count));
      // Merging the chunk values must give the plain BLAKE3 hash of the file, so the root does not
      // reveal which path was taken.
      EXPECT_EQ(*core::root_from_cvs(*r->chunk_cvs), blake3_of(path)) << c.name;
    }
    ASSERT_TRUE(r->source);
  }
  std::atomic<std::uint64_t> hashed{0};
  auto missing = build_file_manifest((root / "nope").string(), "", 0, HashSettings{}, hashed);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "manifest " + (root / "nope").string() + ": No such file or directory");
}

TEST_F(OfferFiles, FilesTheCallerOpenedAreReadThroughTheirDescriptors) {
  ::setenv("NILVO_MC_CHUNK", "65536", 1);
  // One file of one chunk and one of three, opened and then removed from the folder (only their
  // descriptors lead to them), and a third left to be opened by its path.
  std::vector<OfferFile> files{{make("small", 1000, 3), "d/small", {}},
                               {make("large", 3 * 65536 - 5, 4), "d/large", {}},
                               {make("by-path", 5000, 5), "d/by-path", {}}};
  // Matched to files by index and allowed to be shorter: entries 0 and 1 have a descriptor, entry
  // 2 falls back to its path.
  std::vector<std::unique_ptr<core::FdFile>> opened;
  for (std::size_t i = 0; i < 2; ++i) {
    auto f = core::FdFile::open_read(files[i].path);
    ASSERT_TRUE(f);
    opened.push_back(std::move(*f));
    fs::remove(files[i].path);
  }
  auto ok = hash_offer(files, false, nullptr, std::move(opened));
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 3u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& m = (*ok)[i].manifest;
    EXPECT_EQ(m.size, static_cast<std::int64_t>(contents.at(files[i].path).size())) << i;
    EXPECT_EQ(m.root_hash, blake3_of(files[i].path)) << i;
    // The source must still be readable after hashing, even for a removed file. Chunk 0 is all
    // 1,000 bytes of the small file but only the first 65,536 of the large one.
    auto first = core::read_chunk_at(*(*ok)[i].source, 0);
    ASSERT_TRUE(first) << i;
    EXPECT_EQ(std::string(first->begin(), first->end()), contents.at(files[i].path).substr(0, 65536)) << i;
  }
}

TEST_F(OfferFiles, PoolKeepsListOrderAndReportsTheFirstFailureInIt) {
  ::setenv("NILVO_MC_CHUNK", "65536", 1);
  std::vector<OfferFile> files;
  for (int i = 0; i < 10; ++i) {
    // Large files first, so that later, smaller ones finish before them.
    files.push_back({make("f" + std::to_string(i), static_cast<std::size_t>((10 - i) * 70000), i), "", {}});
  }
  auto ok = hash_offer(files, false);
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ((*ok)[i].manifest.name, "f" + std::to_string(i));
    EXPECT_EQ((*ok)[i].manifest.root_hash, blake3_of(files[i].path));
  }
  // An empty list is a success with no entries, not an error.
  EXPECT_TRUE(hash_offer({}, false)->empty());

  // Two missing files: the one listed first is reported.
  auto first_missing = (root / "missing-a").string();
  // The missing files sit at positions 1 and 3, each after a good one, so the expected error
  // depends on list order and not on which task fails first.
  std::vector<OfferFile> bad{files[0], {first_missing, "", {}}, files[1], {(root / "missing-b").string(), "dir/b", {}}};
  auto failed = hash_offer(bad, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "manifest " + first_missing + ": No such file or directory");

  // Counted on a progress record: the totals, every byte and file, each file's end.
  TransferProgress p;
  EXPECT_FALSE(hash_offer(bad, false, &p));
  // The two good files are 700,000 and 630,000 bytes, and the missing ones add nothing, giving
  // 1,330,000.
  const std::uint64_t sizes = 10 * 70000 + 9 * 70000;
  EXPECT_EQ(p.hash_total_bytes.load(), sizes);
  EXPECT_EQ(p.hash_done_bytes.load(), sizes);
  EXPECT_EQ(p.hash_total_files.load(), 4u);
  // A failed file counts as done too, so the count reaches the total even when the offer fails.
  EXPECT_EQ(p.hash_done_files.load(), 4u);
  EXPECT_FALSE(p.hash_active.load());
  const auto states = progress_hash_files(p);
  ASSERT_EQ(states.size(), 4u);
  // An entry without a relative path is shown under its full path; the last one has "dir/b" and is
  // shown under that.
  EXPECT_EQ(states[0].name, files[0].path);
  EXPECT_EQ(states[0].hashed, states[0].size);
  EXPECT_EQ(states[0].state, HashState::done);
  EXPECT_EQ(states[1].state, HashState::failed);
  // This file comes after the first missing one and is still hashed to its end: a failure does not
  // stop the rest of the list.
  EXPECT_EQ(states[2].state, HashState::done);
  EXPECT_EQ(states[3].name, "dir/b");
  EXPECT_EQ(states[3].size, 0u);
  EXPECT_EQ(states[3].state, HashState::failed);
}

}  // namespace
}  // namespace nilvo::agent
