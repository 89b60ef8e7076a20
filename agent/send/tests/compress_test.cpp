/*
 * Checks how a chunk's compression is decided and carried out. compress_gate_seed builds a gate
 * from the file name, compress_step consults and updates that gate on each chunk, and
 * auto_level_step works out the next zstd level from stage timings. The gate remembers earlier
 * results, so the order of compress_step calls within a test is part of what is tested.
 */
#include "agent/send/compress.hpp"

#include <gtest/gtest.h>
#include <lz4.h>
#include <stdlib.h>
#include <zstd.h>

#include <random>

namespace nilvo::agent {
namespace {

// The phrase is 12 bytes long, so the index wraps before the terminator and the output is pure
// repetition, which both codecs shrink easily.
std::vector<std::uint8_t> text_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>("hello nilvo "[i % 12]);
  return v;
}

// The fixed seed gives the same noise on every run, so the tests that expect compression to fail
// cannot flip by chance.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

TEST(SendCompress, GateExtensions) {
  EXPECT_EQ(extension_of("movie.MP4"), "mp4");
  // A dot that starts the name does not begin an extension, which is why .mp4 is also seeded as
  // compressible below.
  EXPECT_EQ(extension_of(".mp4"), "");
  EXPECT_EQ(extension_of("name."), "");
  EXPECT_EQ(extension_of("dir.d/file"), "");
  EXPECT_EQ(extension_of("a\\b.Tar.GZ"), "gz");
  EXPECT_TRUE(compress_gate_seed("movie.MP4", true)->incompressible);
  EXPECT_FALSE(compress_gate_seed(".mp4", true)->incompressible);
  // With false as the second argument the extension is ignored: the same name that is marked
  // incompressible under true comes out forced and unmarked.
  EXPECT_TRUE(compress_gate_seed("movie.mp4", false)->forced);
  EXPECT_FALSE(compress_gate_seed("movie.mp4", false)->incompressible);

  // Only the last extension of the last component counts, after ASCII lower-casing.
  struct Seed {
    const char* name;
    bool skip;
  };
  for (const auto& c : {Seed{"PHOTO.JPG", true}, Seed{"backup.TGZ", true}, Seed{"src.tar.gz", true},
                        Seed{"clip.mp4.part", false}, Seed{"README", false}, Seed{"trailing.", false},
                        Seed{"doc.pdf", false}, Seed{"notes.txt", false}, Seed{".zip", false},
                        Seed{"archive.zip/inner", false}, Seed{"c:\\x.7z\\plain", false}, Seed{"dir/slides.pptx", true},
                        Seed{"win\\app.APK", true}}) {
    const auto gate = compress_gate_seed(c.name, true);
    EXPECT_EQ(gate->incompressible.load(), c.skip) << c.name;
    EXPECT_FALSE(gate->forced.load()) << c.name;
    // The name decides only the incompressible mark; the gate starts with no probes or failures
    // behind it.
    EXPECT_EQ(gate->probe_counter.load() + gate->failures.load(), 0u) << c.name;
    EXPECT_FALSE(gate->sniffed.load() || gate->helped.load()) << c.name;
  }
}

TEST(SendCompress, MagicNumbers) {
  EXPECT_TRUE(sniff_incompressible(std::vector<std::uint8_t>{0x1f, 0x8b, 0x08}));
  EXPECT_FALSE(sniff_incompressible(std::vector<std::uint8_t>{0x1f, 0x8b}));
  EXPECT_FALSE(sniff_incompressible(std::vector<std::uint8_t>{0x50, 0x4b, 0x03}));  // 3 bytes: gzip/JPEG only
  EXPECT_TRUE(sniff_incompressible(std::vector<std::uint8_t>{0x28, 0xb5, 0x2f, 0xfd}));
  // The signature here starts at offset 4, after four other bytes, so a check of the first bytes
  // alone would miss it.
  EXPECT_TRUE(sniff_incompressible(std::vector<std::uint8_t>{0, 0, 0, 0x18, 0x66, 0x74, 0x79, 0x70}));
  // This pair turns on the last size bytes: 0x10 and 0x7f have the high bit clear and pass, while
  // 0x80 has it set and the header is refused.
  EXPECT_TRUE(sniff_incompressible(std::vector<std::uint8_t>{0x49, 0x44, 0x33, 3, 0, 0, 0, 0, 0x10, 0x7f}));
  EXPECT_FALSE(sniff_incompressible(std::vector<std::uint8_t>{0x49, 0x44, 0x33, 3, 0, 0, 0, 0, 0x80, 0}));
  EXPECT_TRUE(sniff_incompressible(std::vector<std::uint8_t>{'B', 'Z', 'h', '9', 0x31, 0x41, 0x59, 0x26, 0x53, 0x59}));
  // RIFF alone is not enough; the four letters at offset 8 decide, so WEBP counts as compressed
  // and WAVE does not.
  EXPECT_TRUE(sniff_incompressible(std::vector<std::uint8_t>{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}));
  EXPECT_FALSE(sniff_incompressible(std::vector<std::uint8_t>{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}));
}

TEST(SendCompress, ProbeAndBackOff) {
  std::atomic<std::uint8_t> level{3};
  auto gate = compress_gate_seed("noise.bin", true);
  auto noise = random_bytes(4096);
  std::vector<std::uint64_t> tried;
  // The step receives i but the list stores i - 1. The entry 64 therefore comes from i = 65: the
  // back-off matches calls on this gate counted from zero, not the chunk number passed in.
  for (std::uint64_t i = 1; i <= 200; ++i)
    if (compress_step(i, noise, Codec::Zstd, *gate, level).tried) tried.push_back(i - 1);
  // Decisions 0..7 try (failing), then only multiples of 64.
  EXPECT_EQ(tried, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 64, 128, 192}));

  // An incompressible-marked file: a probe that helps clears the mark.
  auto mp4 = compress_gate_seed("x.mp4", true);
  auto text = text_bytes(65536);
  // Although the name marks the file, the first decision on a fresh gate is a probe, whatever
  // chunk number it carries.
  auto first = compress_step(5, text, Codec::Lz4, *mp4, level);
  ASSERT_TRUE(first.tried);
  ASSERT_TRUE(first.compressed);
  EXPECT_FALSE(mp4->incompressible);
  // With the mark gone, the very next chunk is tried instead of waiting for a later probe.
  EXPECT_TRUE(compress_step(6, text, Codec::Lz4, *mp4, level).tried);
}

TEST(SendCompress, OutputsDecodeWithStandardDecoders) {
  std::atomic<std::uint8_t> level{19};
  auto text = text_bytes(200000);
  auto gate = compress_gate_seed("a.txt", false);
  auto z = compress_step(0, text, Codec::Zstd, *gate, level);
  ASSERT_TRUE(z.compressed);
  std::vector<std::uint8_t> back(text.size());
  // On failure ZSTD_decompress returns an error code as a size, which cannot equal the text size,
  // so this one comparison covers both errors and short output.
  ASSERT_EQ(ZSTD_decompress(back.data(), back.size(), z.compressed->data(), z.compressed->size()), text.size());
  EXPECT_EQ(back, text);
  auto l = compress_step(1, text, Codec::Lz4, *gate, level);
  ASSERT_TRUE(l.compressed);
  // This call reads a bare LZ4 block, which does not carry its decoded size; the output capacity
  // has to come from the caller.
  ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(l.compressed->data()),
                                reinterpret_cast<char*>(back.data()), static_cast<int>(l.compressed->size()),
                                static_cast<int>(back.size())),
            static_cast<int>(text.size()));
  EXPECT_EQ(back, text);
  // Incompressible data comes out plain and counts as a failure.
  auto noise = random_bytes(1000);
  auto n = compress_step(2, noise, Codec::Zstd, *gate, level);
  EXPECT_TRUE(n.tried);
  EXPECT_FALSE(n.compressed);
  // All three steps share one gate, so a count of 1 also shows that the two successful ones added
  // no failure.
  EXPECT_EQ(gate->failures.load(), 1u);
}

TEST(SendCompress, LevelLadder) {
  // Each result is fed back in, so the list holds the whole ladder and the loop ends only once
  // level 1 is reached.
  int l = 19;
  std::vector<int> down;
  while (l > 1) down.push_back(l = zstd_step_down(l));
  EXPECT_EQ(down, (std::vector<int>{15, 12, 9, 6, 3, 1}));
  EXPECT_EQ(zstd_step_up(0), 1);
  EXPECT_EQ(zstd_step_up(1), 3);
  EXPECT_EQ(zstd_step_up(15), 19);

  // Compression is the bottleneck: 1 s ticks, slow compression, fast sending and reading.
  const StageSample slow{100'000'000, 100'000'000, 1'000'000'000, 100'000'000, 100'000'000, 50'000'000};
  AutoLevelState st{19, 19, 2};
  std::vector<int> walk;
  for (int tick = 0; tick < 20; ++tick)
    if (auto next = auto_level_step(st, slow, 1.0, 1)) walk.push_back(*next);
  // Six moves in 20 ticks: each goes down one rung, and at level 1 the remaining ticks report no
  // further change.
  EXPECT_EQ(walk, (std::vector<int>{15, 12, 9, 6, 3, 1}));
  // A preset of 1 never rises; too little data or a short tick changes nothing.
  const StageSample ample{100'000'000, 100'000'000, 20'000'000, 100'000'000, 1'000'000'000, 10'000'000};
  AutoLevelState low{1, 1, 2};
  EXPECT_FALSE(auto_level_step(low, ample, 1.0, 1));
  AutoLevelState mid{19, 3, 2};
  // The level rises one rung, from 3 to 6, and does not jump to the preset of 19.
  EXPECT_EQ(auto_level_step(mid, ample, 1.0, 1), 6);
  AutoLevelState quiet{19, 3, 2};
  // State and sample equal the case above, so the 0.9 s tick alone suppresses the change.
  EXPECT_FALSE(auto_level_step(quiet, ample, 0.9, 1));
}

}  // namespace
}  // namespace nilvo::agent
