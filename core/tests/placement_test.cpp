// Placing a finished file without replacing what took its name meanwhile, and the names of
// the copies beside a taken one.
#include "core/placement.hpp"

#include "tests/testkit/scratch_dir.hpp"
#include "tests/testkit/text_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>

namespace nilvo::core {
namespace {

namespace fs = std::filesystem;

using testkit::read_text;
using testkit::write_text;

TEST(Placement, AFreeNameTakesTheFile) {
  testkit::ScratchDir dir("nilvo-placement");
  write_text(dir.path() / "part", "new");
  ASSERT_TRUE(move_no_replace(dir.path() / "part", dir.path() / "final"));
  EXPECT_EQ(read_text(dir.path() / "final"), "new");
  EXPECT_FALSE(fs::exists(dir.path() / "part"));
}

// Whatever holds the name (a file, a dangling link, a folder) stays as it was, and so does the
// finished file under its own name.
TEST(Placement, ATakenNameIsNeverReplaced) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::function<void(const fs::path&)> check;
  } cases[] = {
      {"file", [](const fs::path& p) { write_text(p, "theirs"); },
       [](const fs::path& p) { EXPECT_EQ(read_text(p), "theirs"); }},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); },
       [](const fs::path& p) { EXPECT_EQ(fs::read_symlink(p), "nowhere"); }},
      {"empty folder", [](const fs::path& p) { fs::create_directory(p); },
       [](const fs::path& p) { EXPECT_TRUE(fs::is_directory(p)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::ScratchDir dir("nilvo-placement");
    const fs::path part = dir.path() / "part", target = dir.path() / "final";
    write_text(part, "new");
    c.make(target);
    auto moved = move_no_replace(part, target);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().os_code(), EEXIST);
    c.check(target);
    EXPECT_EQ(read_text(part), "new");
  }
}

TEST(Placement, NumberedNamesKeepTheLastExtension) {
  struct Case {
    const char* name;
    std::uint64_t n;
    const char* expect;
  } cases[] = {
      {"notes.txt", 1, "notes (1).txt"},     {"archive.tar.gz", 1, "archive.tar (1).gz"},
      {"x.y.z", 12, "x.y (12).z"},           {".env", 1, ".env (1)"},
      {"README", 2, "README (2)"},           {"notes.", 1, "notes (1)."},
      {"report.pdf", 1700000000, "report (1700000000).pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(numbered_name(c.name, c.n), c.expect) << c.name;
  // A name at the limit gives up the end of its stem, never its number or its extension.
  const std::string longest = std::string(251, 'a') + ".txt";
  EXPECT_EQ(numbered_name(longest, 1), std::string(247, 'a') + " (1).txt");
  EXPECT_EQ(numbered_name(std::string(255, 'b'), 12), std::string(250, 'b') + " (12)");
  std::string wide;
  for (int i = 0; i < 125; ++i) wide += "\xD1\x84";  // 250 bytes of two-byte characters
  const auto cut = numbered_name(wide + ".bin", 1);
  EXPECT_LE(cut.size(), kFileNameMax);
  EXPECT_TRUE(cut.ends_with("\xD1\x84 (1).bin")) << "cut inside a character";
}

// A partial's name fits a file name's 255 bytes whatever the name's length, cut between
// characters, and is created on the file system for a 244-byte name of several-byte characters.
TEST(Placement, PartialNamesFitTheFileNameLimit) {
  struct Case {
    std::string name;
    std::string expect;
  } cases[] = {
      {"notes.txt", ".notes.txt.ab12.part"},
      {std::string(244, 'a'), "." + std::string(kFileNameMax - 2 - 4 - 5, 'a') + ".ab12.part"},
      // 123 two-byte characters: the cut falls between two of them.
      {[] {
         std::string s;
         for (int i = 0; i < 123; ++i) s += "\xD1\x84";
         return s;
       }(),
       [] {
         std::string s = ".";
         for (int i = 0; i < 122; ++i) s += "\xD1\x84";
         return s + ".ab12.part";
       }()},
  };
  for (const auto& c : cases) {
    const auto got = partial_name(c.name, "ab12", ".part");
    EXPECT_LE(got.size(), kFileNameMax) << c.name;
    EXPECT_EQ(got, c.expect) << c.name.size();
  }
  std::string wide;
  for (int i = 0; i < 81; ++i) wide += "\xE6\x96\x87";  // 243 bytes of three-byte characters
  wide += "x";
  const auto cut = partial_name(wide, "0123456789abcdef", ".nvpart");
  EXPECT_LE(cut.size(), kFileNameMax);
  EXPECT_EQ((cut.size() - 1 - 1 - 16 - 7) % 3, 0u) << "cut inside a character";
  testkit::ScratchDir dir{"nilvo-partial"};
  EXPECT_TRUE(std::ofstream(dir.path() / cut).good()) << cut.size();
}

// A companion's name sits beside its file, whatever form the file's path takes; the plain
// string is the path's own text.
TEST(Placement, CompanionsSitBesideTheirFile) {
  const std::string lng(250, 'n');
  const struct {
    fs::path file;
    std::string expect;
  } cases[] = {
      {"/dest/a.bin", "/dest/a.bin.nilvo"},
      {"/a.bin", "/a.bin.nilvo"},
      {"a.bin", "a.bin.nilvo"},
      {"dest/sub/a.bin", "dest/sub/a.bin.nilvo"},
      {"dest//a.bin", "dest/a.bin.nilvo"},
      {"dest/..", "dest/...nilvo"},
      {"/dest/" + lng, "/dest/" + companion_name(lng, ".nilvo")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(companion_native(c.file, ".nilvo"), c.expect) << c.file;
    EXPECT_EQ(companion_path(c.file, ".nilvo").native(), c.expect) << c.file;
  }
}

}  // namespace
}  // namespace nilvo::core
