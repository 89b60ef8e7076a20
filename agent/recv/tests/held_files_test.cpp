// What a receiver says of a file it holds whole, and which catalog entry such a file is.

#include "agent/recv/held_files.hpp"

#include "core/crypto.hpp"

#include <gtest/gtest.h>

namespace nilvo::agent {
namespace {

// The bitmap a ResumeState body carries, decoded (empty for null).
std::vector<std::uint8_t> bitmap_of(const std::string& body) {
  // Null is taken first because it has no quoted text to cut out; the zero-chunk case returns
  // here.
  if (body == R"({"haveBitmap":null})") return {};
  const std::string head = R"({"haveBitmap":")";
  EXPECT_TRUE(body.starts_with(head) && body.ends_with("\"}")) << body;
  // The 2 drops the closing quote and brace, leaving just the base64 text between them and the
  // head.
  auto bytes = core::base64_decode(std::string_view(body).substr(head.size(), body.size() - head.size() - 2));
  EXPECT_TRUE(bytes.has_value()) << body;
  return bytes ? std::vector<std::uint8_t>(bytes->begin(), bytes->end()) : std::vector<std::uint8_t>{};
}

TEST(HeldFiles, AWholeFileHoldsEveryChunkAndNoBitPastTheLast) {
  struct Case {
    std::int64_t chunks;
    std::vector<std::uint8_t> bitmap;
  };
  // Chunk 0 is the top bit of the first byte, so 5 chunks give 11111000 = 0xf8, and 9 fill one
  // byte and set the top bit of a second. Unused low bits must stay zero.
  const Case cases[] = {
      {0, {}},  // an empty file: nothing to hold, written as null
      {1, {0x80}},
      {5, {0xf8}},
      {8, {0xff}},
      {9, {0xff, 0x80}},
      {15, {0xff, 0xfe}},
      {16, {0xff, 0xff}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunks);
    EXPECT_EQ(bitmap_of(whole_file_resume_state(c.chunks)), c.bitmap);
  }
}

TEST(HeldFiles, OnlyTheSameHashedFileIsTheOneHeld) {
  // 300000 bytes in chunks of 65536 round up to 5; the other chunking below, 131072, rounds up to
  // 3, so both manifests are consistent.
  FileManifest held{.name = "a.bin", .size = 300000, .chunk_size = 65536, .chunk_count = 5, .rel_path = "set/a.bin"};
  held.root_hash[0] = 7;
  struct Case {
    const char* what;
    void (*change)(FileManifest&);
    bool same;
  };
  const Case cases[] = {
      {"itself", [](FileManifest&) {}, true},
      {"its estimate of hashing", [](FileManifest& m) { m.hash_eta_ms = 40; }, true},
      {"another root", [](FileManifest& m) { m.root_hash[0] = 8; }, false},
      {"another size", [](FileManifest& m) { m.size += 1; }, false},
      {"another folder", [](FileManifest& m) { m.rel_path = "other/a.bin"; }, false},
      {"another name", [](FileManifest& m) { m.name = "b.bin"; }, false},
      {"another chunking", [](FileManifest& m) { m.chunk_size = 131072, m.chunk_count = 3; }, false},
      {"still being hashed", [](FileManifest& m) { m.pending = true; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so that a mismatch comes from that case's change alone.
    FileManifest offered = held;
    c.change(offered);
    EXPECT_EQ(is_held_file(offered, held), c.same);
  }

  HeldFiles files;
  files.note(held);
  files.note(held);  // noted once
  FileManifest other = held;
  // Size and root hash stay equal to the first file's: the same content at another path is still
  // an entry of its own.
  other.name = other.rel_path = "b.bin";
  files.note(other);
  ASSERT_EQ(files.unconfirmed().size(), 2u);
  // Confirming takes out the matching entry and leaves the other waiting.
  files.confirm(held);
  ASSERT_EQ(files.unconfirmed().size(), 1u);
  EXPECT_EQ(files.unconfirmed().front().name, "b.bin");
  files.confirm(other);
  EXPECT_TRUE(files.empty());
  EXPECT_TRUE(is_unconfirmed_error(unconfirmed_error(1)));
}

}  // namespace
}  // namespace nilvo::agent
