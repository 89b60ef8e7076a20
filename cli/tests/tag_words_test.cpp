// How the tag commands word tag arguments, tag-service failures and points in time.
#include "cli/tag_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace nilvo::cli {
namespace {

// One leading "@" is optional and comes off, and letters are lowered. In "@@robot" a second "@" is
// left over and falls to the character rule.
TEST(TagWords, TagArgumentsAreNormalisedOrRefusedWithTheReason) {
  EXPECT_EQ(parse_tag_arg("@Robot").value(), "robot");
  EXPECT_EQ(parse_tag_arg("Robot").value(), "robot");
  const std::string tail = ") \xE2\x80\x94 3-32 characters, a-z 0-9 _, starting with a letter";
  const std::vector<std::pair<std::string, std::string>> refused{
      {"@", "empty"},           {"", "empty"},
      {"@@robot", "invalid character"}, {"ab", "too short"},
      {"9lives", "must start with a letter"}, {std::string(33, 'a'), "too long"}};
  for (const auto& [typed, reason] : refused) {
    EXPECT_EQ(parse_tag_arg(typed).error(), "'" + typed + "' is not a valid @tag (" + reason + tail) << typed;
  }
  EXPECT_EQ(parse_tag_arg("a\tb").error(), "'a\\u{9}b' is not a valid @tag (invalid character" + tail);
}

TEST(TagWords, ServiceFailures) {
  using K = tag::TagError::Kind;
  EXPECT_EQ(tag_error_text(tag::TagError::of(K::NotSignedIn)), "not signed in \xE2\x80\x94 run `nilvo login` first");
  EXPECT_EQ(tag_error_text(tag::TagError::of(K::Unsupported)),
            "this signaling server has no nilvotag directory (self-hosted without it, or an older build)");
  // The service's own text goes through the same escaping: the ESC byte that would start a
  // clear-screen sequence comes out as plain characters.
  EXPECT_EQ(tag_error_text(tag::TagError::of(K::Other, "bad\x1b[2Jthing")), "bad\\u{1b}[2Jthing");
  tag::TagError taken = tag::TagError::of(K::Taken);
  taken.suggestions = {"robot1", "robot_2"};
  EXPECT_EQ(tag_error_text(taken), "that tag is taken (try: robot1, robot_2)");
}

TEST(TagWords, RelativeTimes) {
  // Past times round down (86399 s is 23.99 h, told as 23h), while times to come round to the
  // nearest unit: 150 s is 2.5 minutes, told as 3m. Zero and negative times give a dash.
  const std::int64_t now = 1'000'000;
  const std::vector<std::pair<std::int64_t, std::string>> cases{
      {now, "0s ago"},          {now - 59, "59s ago"}, {now - 60, "1m ago"},   {now - 3600, "1h ago"},
      {now - 86399, "23h ago"}, {now - 86400, "1d ago"}, {now + 30, "30s from now"}, {now + 2 * 86400, "2d from now"},
      // To come, as core::time_left_text says it: an offer's expiry 89 s ahead is not "1m", a
      // week's not "6d".
      {now + 89, "89s from now"}, {now + 150, "3m from now"}, {now + 7 * 86400 - 3, "7d from now"},
      {0, "\xE2\x80\x94"},      {-5, "\xE2\x80\x94"}};
  for (const auto& [t, text] : cases) EXPECT_EQ(relative_time(t, now), text) << t;
}

// An offered folder's size: everything below it, links neither followed nor counted.
TEST(TagWords, FolderSizeCountsStoredBytesOnly) {
  namespace fs = std::filesystem;
  // The process id keeps test programs running side by side out of one another's folder.
  const fs::path root = fs::temp_directory_path() / ("nilvo-folder-size-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "offer" / "a" / "b");
  fs::create_directories(root / "offer" / "empty");
  fs::create_directories(root / "big");
  // The temporary stream closes at the end of the statement, so the file has its full size before
  // folder_size looks.
  const auto write = [](const fs::path& p, std::size_t n) { std::ofstream(p, std::ios::binary) << std::string(n, 'x'); };
  write(root / "offer" / "top.bin", 100);
  write(root / "offer" / "a" / "mid.bin", 20);
  write(root / "offer" / "a" / "b" / "deep.bin", 3);
  write(root / "big" / "huge.bin", 5000);
  fs::create_directory_symlink(root / "big", root / "offer" / "link-to-big");
  fs::create_symlink(root / "big" / "huge.bin", root / "offer" / "link-to-file");
  // 100 + 20 + 3. Following link-to-big would add 5000, and counting a link itself would add the
  // length of its target path.
  EXPECT_EQ(folder_size(root / "offer"), 123u);
  EXPECT_EQ(folder_size(root / "offer" / "empty"), 0u);
  EXPECT_EQ(folder_size(root / "offer" / "top.bin"), 0u) << "not a folder";
  EXPECT_EQ(folder_size(root / "missing"), 0u);
  fs::remove_all(root);
}

}  // namespace
}  // namespace nilvo::cli
