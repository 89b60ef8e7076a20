// `send --mirror-s3` refusals that need no server (each ends the send before any upload), and
// how the mirror's entries and the --web-seed values make one table.
#include "cli/mirror_s3.hpp"

#include "s3/profiles.hpp"
#include "tests/testkit/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace nilvo::cli {
namespace {

namespace fs = std::filesystem;

// Gives each test its own config and keychain directories through two environment variables, so
// the profiles and the secret saved in SetUp are the ones found by integration name, next to a
// folder and two files to send.
class MirrorS3 : public ::testing::Test {
 protected:
  // The variables must be set before the profiles and the secret are stored, or those would go
  // elsewhere.
  void SetUp() override {
    ::setenv("NILVO_CONFIG_ROOT", (root_.path() / "config").c_str(), 1);
    ::setenv("NILVO_KEYCHAIN_DIR", (root_.path() / "keychain").c_str(), 1);
    auto s3 = s3::new_profile("box", "minio");
    s3.bucket = "bucket";
    s3.endpoint = "http://127.0.0.1:9";
    s3.allow_http = true;
    s3.path_style = true;
    s3.access_key = "AK";
    auto drive = s3::new_profile("drive", "google-drive");
    ASSERT_TRUE(s3::save_profiles({s3, drive}));
    ASSERT_TRUE(s3::store_secret(s3, "secret"));
    fs::create_directories(root_.path() / "folder");
    std::ofstream(root_.path() / "a.bin") << "a";
    // The byte 0xff never occurs in valid UTF-8, which gives a real file whose name must be
    // refused.
    std::ofstream(root_.path() / "bad\xff.bin") << "b";
  }
  void TearDown() override {
    ::unsetenv("NILVO_CONFIG_ROOT");
    ::unsetenv("NILVO_KEYCHAIN_DIR");
  }
  std::string path(const char* rel) const { return (root_.path() / rel).string(); }
  // A member is built before SetUp and destroyed after TearDown, so the directory exists
  // throughout the test.
  testkit::ScratchDir root_{"nilvo-mirror"};
};

TEST_F(MirrorS3, RefusesBeforeAnyUpload) {
  struct Case {
    const char* name;
    std::string integration;
    std::vector<std::string> paths;
    std::string notes;
    std::string error;
  };
  const std::string folder_note = "note: --mirror-s3 skips '" + path("folder") + "' (folders aren't mirrored yet)\n";
  // The notes show how far each send got. The bad name stops it after the folder note, with no
  // "mirroring" line even though a.bin is valid; the Drive profile is refused only after that
  // line.
  const std::vector<Case> cases = {
      {"unknown integration", "nobox", {path("a.bin")}, "", "no integration named 'nobox' (see `nilvo s3 ls`)"},
      {"only a folder", "box", {path("folder")}, folder_note, "--mirror-s3: no regular files to mirror"},
      {"a missing path is skipped too", "box", {path("gone.bin")},
       "note: --mirror-s3 skips '" + path("gone.bin") + "' (folders aren't mirrored yet)\n",
       "--mirror-s3: no regular files to mirror"},
      {"a name that is not UTF-8", "box", {path("folder"), path("bad\xff.bin"), path("a.bin")}, folder_note,
       "bad file name: " + path("bad\xff.bin")},
      {"a Drive integration", "drive", {path("a.bin"), path("folder")},
       folder_note + "mirroring 1 file(s) to S3 'drive'…\n", "web-seed mirroring needs an S3 backend (presigned URLs)"},
  };
  for (const auto& c : cases) {
    std::string notes;
    // Notes are gathered in call order, so the comparison checks their sequence as well as their
    // text.
    auto r = mirror_send_to_s3(c.integration, c.paths, [&](std::string_view line) { notes += line; });
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(notes, c.notes) << c.name;
  }
}

TEST(MirrorSeeds, WebSeedValuesReplaceMirroredEntriesOfTheSameName) {
  const MirrorSeeds mirrored = {{"a.bin", "https://s3/a?sig"}, {"b.bin", "https://s3/b?sig"}};
  const MirrorSeeds given = {{"b.bin", "https://cdn/b"}, {"c.bin", "https://cdn/c"}};
  // b.bin is in both tables and takes the given URL; a.bin and c.bin each occur in one and are
  // kept.
  EXPECT_EQ(merge_web_seeds(mirrored, given),
            (MirrorSeeds{{"a.bin", "https://s3/a?sig"}, {"b.bin", "https://cdn/b"}, {"c.bin", "https://cdn/c"}}));
  EXPECT_EQ(merge_web_seeds({}, {}), MirrorSeeds{});
}

}  // namespace
}  // namespace nilvo::cli
