// The notices of an addition to the send list: a failed path, a folder with skipped entries (two
// named, the rest counted), the files the plan's limit took out, in that order; and a real walk
// that gives them (a missing path, a folder with three links, a file above the limit).
#include "gui/app/send_notices.hpp"

#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "tests/testkit/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace nilvo::gui {
namespace {

namespace fs = std::filesystem;

TEST(SendNotices, WordsAndOrder) {
  agent::SendListAddition added;
  added.paths = {
      {"/home/u/gone", std::string("/home/u/gone: No such file or directory"), {}},
      {"/home/u/photos", std::nullopt, {"photos/a (symlink)", "photos/b (symlink)", "photos/c (path too long)"}},
      {"/home/u/two", std::nullopt, {"two/x (symlink)", "two/y (symlink)"}},
      {"/home/u/fine", std::nullopt, {}},
  };
  added.plan = signal::PlanCell{"free", 1000};
  added.oversize = {{"big.iso", 2048}, {"{size}.bin", 4096}};
  const auto texts = send_list_notices(added);
  const std::vector<std::string> want = {
      fill_placeholders(tr("notices.add_failed"),
                        {{"{path}", "/home/u/gone"}, {"{error}", "/home/u/gone: No such file or directory"}}),
      fill_placeholders(tr("notices.skipped"),
                        {{"{name}", "photos"}, {"{n}", "3"},
                         {"{items}", "photos/a (symlink), photos/b (symlink)" + fill_placeholder(tr("notices.more"), "{n}", "1")}}),
      fill_placeholders(tr("notices.skipped"), {{"{name}", "two"}, {"{n}", "2"}, {"{items}", "two/x (symlink), two/y (symlink)"}}),
      fill_placeholders(tr("plan.file_too_big"),
                        {{"{name}", "big.iso"}, {"{size}", format_size(2048)}, {"{plan}", "free"}, {"{limit}", format_size(1000)}}),
      fill_placeholders(tr("plan.file_too_big"),
                        {{"{name}", "{size}.bin"}, {"{size}", format_size(4096)}, {"{plan}", "free"}, {"{limit}", format_size(1000)}}),
  };
  EXPECT_EQ(texts, want);
  EXPECT_NE(texts[4].find("{size}.bin ("), std::string::npos) << "a name is never filled in again";
}

TEST(SendNotices, FromARealWalk) {
  testkit::ScratchDir dir{"gui-send-notices"};
  const fs::path folder = dir.path() / "photos";
  fs::create_directories(folder);
  std::ofstream(folder / "real.jpg") << "x";
  for (const char* l : {"l1", "l2", "l3"}) fs::create_symlink(folder / "real.jpg", folder / l);
  std::ofstream(dir.path() / "big.bin") << std::string(2000, 'b');
  std::ofstream(dir.path() / "small.bin") << std::string(1000, 's');
  auto host = agent::new_host_state();
  const auto added = agent::walk_host_paths(
      *host, {(dir.path() / "missing").string(), folder.string(), (dir.path() / "big.bin").string(), (dir.path() / "small.bin").string()},
      signal::PlanCell{"free", 1000});
  const auto texts = send_list_notices(added);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_NE(texts[0].find((dir.path() / "missing").string()), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find("photos: 3"), std::string::npos) << texts[1];
  EXPECT_NE(texts[2].find("big.bin"), std::string::npos) << "one byte above the limit goes";
  std::vector<std::string> names;
  for (const auto& e : agent::catalog_file_list(*host)) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"real.jpg", "small.bin"})) << "a file of exactly the limit stays";
}

// A name with a line feed in a dropped folder: its notice stays one line, the line feed shown.
TEST(SendNotices, ANameWithALineFeedStaysOnOneLine) {
  testkit::ScratchDir dir{"gui-send-notices-lf"};
  const fs::path folder = dir.path() / "notes";
  fs::create_directories(folder);
  std::ofstream(folder / "ok.txt") << "x";
  std::ofstream(folder / "a\nb.txt") << "x";
  auto host = agent::new_host_state();
  const auto texts = send_list_notices(agent::walk_host_paths(*host, {folder.string()}, std::nullopt));
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].find('\n'), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find("notes/a\\nb.txt"), std::string::npos) << texts[0];
}

}  // namespace
}  // namespace nilvo::gui
