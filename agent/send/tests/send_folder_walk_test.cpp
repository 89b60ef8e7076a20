// The walk of a folder chosen for sending: what it offers, what it leaves out and why, and
// where it stops.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/send/send_folder_walk.hpp"

namespace nilvo::agent {
namespace {

namespace fs = std::filesystem;

class SendFolderWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nilvo-send-walk-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void file(const fs::path& rel) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << "x";
  }
  void folder(const fs::path& rel) { fs::create_directories(root / rel); }
  std::vector<std::string> rel_paths() const {
    std::vector<std::string> out;
    for (const auto& [full, rel] : walk.files) out.push_back(rel);
    return out;
  }
  fs::path root;
  SendFolderWalk walk;
};

using Texts = std::vector<std::string>;

TEST_F(SendFolderWalkTest, OffersFilesInByteOrderWithFullAndRelativePaths) {
  file("docs/b.txt");
  file("docs/A.txt");
  file("docs/a.txt");
  file("docs/sub/deep/c.bin");
  file("docs/Z/z.txt");
  ASSERT_TRUE(walk_send_folder(root / "docs", "docs", walk));
  EXPECT_EQ(rel_paths(), (Texts{"docs/A.txt", "docs/Z/z.txt", "docs/a.txt", "docs/b.txt", "docs/sub/deep/c.bin"}));
  EXPECT_EQ(walk.files[0].first, (root / "docs/A.txt").string());
  EXPECT_EQ(walk.files[4].first, (root / "docs/sub/deep/c.bin").string());
  EXPECT_TRUE(walk.empty_folders.empty());
  EXPECT_TRUE(walk.notices.empty());
}

TEST_F(SendFolderWalkTest, EmptyFoldersAreTheOnesUnderWhichNothingWasAdded) {
  struct Case {
    const char* what;
    std::vector<fs::path> folders;
    std::vector<fs::path> files;
    Texts empty;
    Texts notices;
  };
  const std::vector<Case> cases = {
      {"an empty chosen folder is one empty folder, its own name", {"top"}, {}, {"top"}, {}},
      {"only the innermost of nested empty folders", {"top/a/b"}, {"top/f.txt"}, {"top/a/b"}, {}},
      {"notices do not count: a folder of unusable names is empty",
       {"top/bad"}, {"top/bad/con.txt", "top/bad/trail."}, {"top/bad"},
       {"top/bad/con.txt (name not usable on the receiver)", "top/bad/trail. (name not usable on the receiver)"}},
      {"siblings in name order", {"top/b", "top/a", "top/c/d"}, {"top/c/x"}, {"top/a", "top/b", "top/c/d"}, {}},
  };
  for (const auto& c : cases) {
    fs::remove_all(root / "top");
    for (const auto& f : c.folders) folder(f);
    for (const auto& f : c.files) file(f);
    SendFolderWalk w;
    ASSERT_TRUE(walk_send_folder(root / "top", "top", w)) << c.what;
    EXPECT_EQ(w.empty_folders, c.empty) << c.what;
    EXPECT_EQ(w.notices, c.notices) << c.what;
  }
}

TEST_F(SendFolderWalkTest, EntriesTheReceiverCannotTakeAreLeftOutWithANotice) {
  file("s/ok.txt");
  for (const char* bad : {"dot.", "space ", "CON", "aux.txt", "Com1.log", "lpt9", "colon:name", "back\\slash"})
    file(fs::path("s") / bad);
  folder("s/nul");  // a reserved name as a folder is not walked either
  file("s/nul/inside.txt");
  fs::create_symlink(root / "s/ok.txt", root / "s/link");
  fs::create_directory_symlink(root / "s", root / "s/loop");  // never followed
  ASSERT_EQ(::mkfifo((root / "s/pipe").c_str(), 0600), 0);
  ASSERT_TRUE(walk_send_folder(root / "s", "s", walk));
  EXPECT_EQ(rel_paths(), (Texts{"s/ok.txt"}));
  EXPECT_EQ(walk.notices, (Texts{
                              "s/CON (name not usable on the receiver)",
                              "s/Com1.log (name not usable on the receiver)",
                              "s/aux.txt (name not usable on the receiver)",
                              "s/back\\slash (name not usable on the receiver)",
                              "s/colon:name (name not usable on the receiver)",
                              "s/dot. (name not usable on the receiver)",
                              "s/link (symlink)",
                              "s/loop (symlink)",
                              "s/lpt9 (name not usable on the receiver)",
                              "s/nul (name not usable on the receiver)",
                              "s/pipe (not a regular file)",
                              "s/space  (name not usable on the receiver)",
                          }));
  EXPECT_TRUE(walk.empty_folders.empty());
}

TEST_F(SendFolderWalkTest, AFolderHoldingOnlyALinkIsAnEmptyFolder) {
  file("target.txt");
  folder("top/links");
  fs::create_symlink(root / "target.txt", root / "top/links/l");
  ASSERT_TRUE(walk_send_folder(root / "top", "top", walk));
  EXPECT_TRUE(walk.files.empty());
  EXPECT_EQ(walk.notices, (Texts{"top/links/l (symlink)"}));
  EXPECT_EQ(walk.empty_folders, (Texts{"top/links"}));
}

TEST_F(SendFolderWalkTest, RelativePathsUpTo4096Bytes) {
  // The prefix stands for the folders above: 4090 bytes, so "/a.txt" ends at exactly 4096.
  file("p/a.txt");
  file("p/ab.txt");
  folder("p/emptyfolder");
  const std::string prefix(4090, 'p');
  ASSERT_TRUE(walk_send_folder(root / "p", prefix, walk));
  ASSERT_EQ(walk.files.size(), 1u);
  EXPECT_EQ(walk.files[0].second.size(), 4096u);
  EXPECT_EQ(walk.files[0].second, prefix + "/a.txt");
  EXPECT_EQ(walk.notices, (Texts{prefix + "/ab.txt (path too long)", prefix + "/emptyfolder (path too long)"}));
  EXPECT_TRUE(walk.empty_folders.empty());

  // An empty folder is recorded only while its own path fits.
  folder("q");
  for (const std::size_t length : {4096u, 4097u}) {
    SendFolderWalk w;
    ASSERT_TRUE(walk_send_folder(root / "q", std::string(length, 'q'), w));
    EXPECT_EQ(w.empty_folders.size(), length == 4096u ? 1u : 0u) << length;
  }
}

TEST_F(SendFolderWalkTest, AFolderThatCannotBeListedEndsTheWalk) {
  // The chosen folder itself: its error, nothing added.
  auto missing = walk_send_folder(root / "missing", "missing", walk);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(walk.files.empty() && walk.empty_folders.empty() && walk.notices.empty());

  // A subfolder whose local path is past the system's limit cannot be opened (whoever runs the
  // test): the files found before it stay, nothing after it is visited.
  file("top/a.txt");
  file("top/z.txt");
  const int top = ::open((root / "top").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(top, 0);
  std::vector<int> fds{top};
  std::vector<std::string> names;
  // Folders of 200-byte names, the last one ending its path at 4096 bytes (one past the limit
  // with its terminator); "t" as the prefix keeps every relative path within 4096 bytes.
  std::size_t full = (root / "top").string().size();
  for (char c = 'b'; full < 4096; ++c) {
    names.push_back(std::string(4096 - full > 202 ? 200 : 4096 - full - 1, c));
    ASSERT_EQ(::mkdirat(fds.back(), names.back().c_str(), 0700), 0);
    const int fd = ::openat(fds.back(), names.back().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    full += 1 + names.back().size();
  }
  SendFolderWalk w;
  auto stopped = walk_send_folder(root / "top", "t", w);
  EXPECT_FALSE(stopped);
  EXPECT_EQ(w.files.size(), 1u);
  if (!w.files.empty()) {
    EXPECT_EQ(w.files[0].second, "t/a.txt");
  }
  // The relative paths of the deep folders fit up to the failing one: no notice was needed.
  EXPECT_TRUE(w.notices.empty());

  // The tree is taken down from the bottom, by handles (its paths are too long to name).
  for (std::size_t i = names.size(); i-- > 0;) {
    ::close(fds[i + 1]);
    EXPECT_EQ(::unlinkat(fds[i], names[i].c_str(), AT_REMOVEDIR), 0);
  }
  ::close(top);
}

}  // namespace
}  // namespace nilvo::agent
