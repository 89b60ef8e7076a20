// Where a download lands: the free name beside a taken one, the choice a conflict mode makes
// with its reservation, the part file's name and life, and the placement that replaces only
// when asked to.
#include "cloud/targets.hpp"

#include "tests/testkit/scratch_dir.hpp"
#include "tests/testkit/text_file.hpp"

#include <gtest/gtest.h>

#include <set>

namespace nilvo::cloud {
namespace {

namespace fs = std::filesystem;

using testkit::read_text;
using testkit::write_text;

TEST(CloudTargets, FreeNamesBesideATakenOne) {
  struct Case {
    const char* taken;
    std::set<std::string> also;
    const char* expect;
  } cases[] = {
      {"/d/report.pdf", {}, "/d/report (1).pdf"},
      {"/d/report.pdf", {"/d/report (1).pdf"}, "/d/report (2).pdf"},
      {"/d/notes", {}, "/d/notes (1)"},
      {"/d/.env", {}, "/d/.env (1)"},
      {"/d/archive.tar.gz", {}, "/d/archive.tar (1).gz"},
      {"/d/", {}, "/d/download (1)"},
  };
  for (const auto& c : cases) {
    auto got = cloud_download_target(c.taken, [&](const fs::path& p) { return c.also.contains(p.string()); });
    EXPECT_EQ(got, c.expect) << c.taken;
  }
  // Every numbered name taken: the time stands in for the number.
  auto last = cloud_download_target("/d/a.txt", [](const fs::path& p) { return p != "/d/a (1000).txt"; });
  EXPECT_NE(last.string().find("/d/a ("), std::string::npos);
  EXPECT_NE(last, "/d/a (1000).txt");
}

TEST(CloudTargets, ConflictModesAndReservations) {
  testkit::ScratchDir dir("nilvo-cloud-targets");
  auto targets = std::make_shared<DownloadTargets>();
  const fs::path taken = dir.path() / "report.pdf", free = dir.path() / "new.pdf";
  write_text(taken, "mine");

  EXPECT_EQ(choose_target(targets, taken, false, ConflictMode::ask).kind, TargetChoice::Kind::ask);
  EXPECT_TRUE(targets->reserved.empty());
  {
    auto replacing = choose_target(targets, taken, false, ConflictMode::replace);
    ASSERT_EQ(replacing.kind, TargetChoice::Kind::start);
    EXPECT_EQ(replacing.target, taken);
    EXPECT_TRUE(replacing.replace);
    // A second download into the same file while the first runs: busy, or another name.
    EXPECT_EQ(choose_target(targets, taken, false, ConflictMode::replace).kind, TargetChoice::Kind::busy);
    auto both = choose_target(targets, taken, false, ConflictMode::keep_both);
    ASSERT_EQ(both.kind, TargetChoice::Kind::start);
    EXPECT_EQ(both.target, dir.path() / "report (1).pdf");
    EXPECT_FALSE(both.replace);
    EXPECT_EQ(targets->reserved.size(), 2u);
  }
  EXPECT_TRUE(targets->reserved.empty());  // released with their choices

  // A free target never replaces, whatever the mode; a folder's target is not looked at.
  auto fresh = choose_target(targets, free, false, ConflictMode::replace);
  ASSERT_EQ(fresh.kind, TargetChoice::Kind::start);
  EXPECT_FALSE(fresh.replace);
  auto folder = choose_target(targets, taken, true, ConflictMode::ask);
  EXPECT_EQ(folder.kind, TargetChoice::Kind::start);
  EXPECT_FALSE(folder.replace);
}

TEST(CloudTargets, PlacementReplacesOnlyWhenAsked) {
  testkit::ScratchDir dir("nilvo-cloud-targets");
  const fs::path target = dir.path() / "report.pdf";
  const fs::path part = part_path(target, "c7");
  EXPECT_EQ(part, dir.path() / ".report.pdf.c7.nilvo-part");

  write_text(part, "new");
  ASSERT_TRUE(place_download(part, target, false));
  EXPECT_EQ(read_text(target), "new");
  EXPECT_FALSE(fs::exists(part));

  write_text(part, "newer");
  auto refused = place_download(part, target, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "The destination " + target.string() + " appeared while downloading. Nothing was replaced.");
  EXPECT_EQ(read_text(target), "new");

  ASSERT_TRUE(place_download(part, target, true));
  EXPECT_EQ(read_text(target), "newer");
  EXPECT_FALSE(fs::exists(part));
}

TEST(CloudTargets, APartFileGoesUnlessPlaced) {
  testkit::ScratchDir dir("nilvo-cloud-targets");
  const fs::path kept = dir.path() / "kept", dropped = dir.path() / "dropped";
  write_text(kept, "x");
  write_text(dropped, "x");
  {
    PartFile a(kept), b(dropped);
    a.placed();
  }
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(dropped));
}

}  // namespace
}  // namespace nilvo::cloud
