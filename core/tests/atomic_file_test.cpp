/*
 * Exercises atomic file replacement, whole-file reads and private folders on the real file system.
 * Each test works in its own temporary folder, made in SetUp and removed with its contents in
 * TearDown. Results are checked by reading files back, by their mode bits and by the number of
 * entries, where a leftover temporary file would show as one too many.
 */
#include "core/atomic_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace nilvo::core {
namespace {
namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = make_private_temp_dir(fs::temp_directory_path(), "nilvo-atomic-");
    ASSERT_TRUE(d) << d.error().text;
    dir_ = *d;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Uses lstat, so a symbolic link would report its own mode, not its target's. The mask drops the
  // file type bits.
  mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::size_t entries() { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }
  fs::path dir_;
};

TEST_F(AtomicFile, WritesReplacesAndKeepsMode) {
  fs::path f = dir_ / "state.json";
  // With this umask a plain create asking for 0644 would end up as 0600, so the check below can
  // tell whether the mode was set exactly.
  mode_t old_umask = ::umask(0077);
  ASSERT_TRUE(write_file_atomic(f, "first", {.mode = 0644}));
  ::umask(old_umask);
  EXPECT_EQ(mode_of(f), 0644u);  // exact mode, umask not applied
  ASSERT_TRUE(write_file_atomic(f, std::string_view("second")));
  EXPECT_EQ(*read_file_text(f), "second");
  // No mode was given this time, so the default applies; the 0644 of the replaced file is not
  // carried over.
  EXPECT_EQ(mode_of(f), 0600u);
  EXPECT_EQ(entries(), 1u);  // no temporary file left behind
  ASSERT_TRUE(write_file_atomic(f, ""));
  EXPECT_EQ(*read_file_text(f), "");
}

TEST_F(AtomicFile, ReadersNeverSeeAHalfWrittenFile) {
  fs::path f = dir_ / "big";
  // Each text repeats a single letter, so a truncated file or a mix of two writes equals neither.
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  // The file must exist before the reader starts, because a failed read also counts as bad.
  ASSERT_TRUE(write_file_atomic(f, a, {.sync = false}));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      auto r = read_file_text(f);
      if (!r || (*r != a && *r != b)) ++bad;
    }
  });
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(write_file_atomic(f, i % 2 ? a : b, {.sync = false}));
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
}

TEST_F(AtomicFile, FailureLeavesTargetUntouched) {
  fs::path f = dir_ / "keep";
  ASSERT_TRUE(write_file_atomic(f, "old"));
  // A folder in the target's place makes the rename fail.
  fs::path as_dir = dir_ / "sub";
  fs::create_directory(as_dir);
  // The entry inside lets the test notice if the folder were replaced or emptied.
  fs::create_directory(as_dir / "x");
  auto r = write_file_atomic(as_dir, "new");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("rename"), std::string::npos) << r.error().text;
  EXPECT_EQ(entries(), 2u);  // "keep" and "sub", no temporary file
  auto missing = write_file_atomic(dir_ / "nope" / "f", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_EQ(*read_file_text(f), "old");
}

TEST_F(AtomicFile, ReadErrors) {
  auto r = read_file_bytes(dir_ / "absent");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().not_found());
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(r.error().text.rfind("read " + (dir_ / "absent").string() + ": ", 0), 0u);
  ASSERT_TRUE(write_file_atomic(dir_ / "f", "12345"));
  // The file has 5 bytes and the limit is 4, so the read fails instead of returning the first 4.
  auto big = read_file_bytes(dir_ / "f", 4);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, std::errc::file_too_large);
  EXPECT_FALSE(read_file_bytes(dir_));
}

TEST_F(AtomicFile, PrivateDirs) {
  fs::path p = dir_ / "a" / "b";
  ASSERT_TRUE(ensure_private_dir(p));
  EXPECT_EQ(mode_of(p), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  // Loosens an existing folder to show that a second call tightens it again, not only a newly made
  // one.
  fs::permissions(p, fs::perms(0755));
  ASSERT_TRUE(ensure_private_dir(p));
  EXPECT_EQ(mode_of(p), 0700u);

  // The link leads to a folder that was just accepted under its own path, so the refusal is due to
  // the link itself.
  fs::create_symlink(p, dir_ / "link");
  auto l = ensure_private_dir(dir_ / "link");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().code, std::errc::too_many_symbolic_link_levels);
  std::ofstream(dir_ / "file") << "x";
  auto f = ensure_private_dir(dir_ / "file");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().code, std::errc::not_a_directory);
  EXPECT_EQ(mode_of(dir_), 0700u);  // made by make_private_temp_dir
}

}  // namespace
}  // namespace nilvo::core
