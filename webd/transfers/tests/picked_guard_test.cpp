// The picked-path guard on a real folder tree: exact matches for paths to send, folders below
// a picked one for destinations, and the spellings that must not get out of a picked folder
// (relative, "..", links in the part still to be made).
#include "webd/transfers/picked_guard.hpp"

#include "webd/tests/support/daemon_process.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace nilvo::webd {
namespace {

namespace fs = std::filesystem;

struct Tree {
  testing::TempDir t;
  fs::path root = fs::canonical(t.path);
  fs::path picked = root / "picked";
  fs::path outside = root / "outside";
  fs::path file = picked / "a.txt";
  PathSet dirs;
  PathSet paths;
  Tree() {
    fs::create_directories(picked / "sub");
    fs::create_directories(outside);
    std::ofstream(file) << "a";
    std::ofstream(picked / "b.txt") << "b";
    fs::create_directory_symlink(outside, picked / "to-outside");
    fs::create_directory_symlink(outside / "not-yet", picked / "dangling");
    record_picked(dirs, picked);
    record_picked(paths, picked);
    record_picked(paths, file);
  }
};

TEST(PickedGuard, PathsToSend) {
  Tree tr;
  struct Case {
    std::vector<std::string> paths;
    std::optional<std::string> refused;
  } cases[] = {
      {{}, std::nullopt},
      {{tr.file.string()}, std::nullopt},
      {{tr.picked.string(), tr.file.string()}, std::nullopt},  // a picked folder is hosted as a path
      {{(tr.picked / "sub" / ".." / "a.txt").string()}, std::nullopt},  // canonicalises to the pick
      {{tr.picked.string() + "/"}, std::nullopt},
      {{tr.file.string(), (tr.picked / "b.txt").string()}, (tr.picked / "b.txt").string()},  // inside, not picked
      {{(tr.picked / "gone.txt").string()}, (tr.picked / "gone.txt").string()},
      {{tr.outside.string()}, tr.outside.string()},
  };
  for (const auto& c : cases) EXPECT_EQ(require_picked_paths(tr.paths, c.paths), c.refused) << ::testing::PrintToString(c.paths);
  fs::remove(tr.file);
  EXPECT_EQ(require_picked_paths(tr.paths, {tr.file.string()}), tr.file.string()) << "deleted since it was picked";
}

TEST(PickedGuard, DestinationFolders) {
  Tree tr;
  const std::string p = tr.picked.string();
  struct Case {
    std::string dir;
    bool approved;
  } cases[] = {
      {p, true},
      {p + "/", true},
      {p + "/sub", true},
      {p + "/new/deeper", true},             // still to be made
      {p + "/./sub/./x", true},
      {p + "/new/../../outside", false},     // lexically inside, lands outside
      {p + "/sub/..", false},                // any ".." is refused
      {"picked/sub", false},                 // relative
      {"", false},
      {p + "/to-outside", false},            // an existing link out of the folder
      {p + "/to-outside/new", false},
      {p + "/dangling", false},              // a dangling link: making it would write outside
      {p + "/dangling/new", false},
      {p + "/a.txt/new", false},             // below a file
      {tr.outside.string(), false},
      {tr.root.string(), false},             // an ancestor of a picked folder
  };
  for (const auto& c : cases) {
    const auto refused = require_picked_dir(tr.dirs, c.dir);
    if (c.approved) {
      EXPECT_FALSE(refused) << c.dir;
    } else {
      EXPECT_EQ(refused, c.dir) << "the refusal is the caller's text";
    }
  }
  // Files chosen in the file dialog never approve a destination.
  EXPECT_EQ(require_picked_dir(tr.dirs, tr.file.string()), tr.file.string());
}

TEST(PickedGuard, CreateChecksAgainAfterMaking) {
  Tree tr;
  auto made = create_picked_dir(tr.dirs, (tr.picked / "new" / "deeper").string());
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, tr.picked / "new" / "deeper");
  EXPECT_TRUE(fs::is_directory(*made));
  auto refused = create_picked_dir(tr.dirs, (tr.picked / "dangling" / "x").string());
  ASSERT_FALSE(refused);
  EXPECT_FALSE(fs::exists(tr.outside / "not-yet")) << "nothing made outside the picked folder";
  auto escaped = create_picked_dir(tr.dirs, (tr.picked / "n" / ".." / ".." / "outside" / "y").string());
  ASSERT_FALSE(escaped);
  EXPECT_FALSE(fs::exists(tr.outside / "y"));
  EXPECT_FALSE(fs::exists(tr.picked / "n"));
}

}  // namespace
}  // namespace nilvo::webd
