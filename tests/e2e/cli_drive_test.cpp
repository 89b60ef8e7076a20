// `nilvo s3` with a Google Drive integration end to end: the real program against the fake Drive
// server, the sign-in of `add` completed by a scripted browser that follows the authorization
// redirect back to the program's loopback listener.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

#include "drive/signin.hpp"
#include "drive/tests/support/drive_fake.hpp"
#include "tests/testkit/ci_skip.hpp"
#include "tests/testkit/netns.hpp"
#include "tests/testkit/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nilvo::testkit::EnvList;

std::string random_data(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class CliDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = nilvo::drive::testing::DriveFake::start();
    if (!fake) {
      NILVO_SKIP_UNLESS_CI() << fake.error();
    }
    fake_ = std::move(*fake);
    base_env_ = {{"NILVO_CONFIG_ROOT", (dir_.path() / "config").string()},
                 {"NILVO_KEYCHAIN_DIR", (dir_.path() / "keychain").string()},
                 {"HOME", dir_.path().string()},
                 {"NILVO_BROWSER_CMD",
                  (nilvo::drive::testing::source_root() / "tests/tools/drive-fake/open-url.sh").string()},
                 {"DRIVE_BROWSER_LOG", (dir_.path() / "browser.log").string()}};
    env_ = base_env_;
    for (auto& entry : fake_->env()) env_.push_back(entry);
  }

  nilvo::testkit::CommandOutput nilvo(std::vector<std::string> args, const EnvList* env = nullptr) {
    args.insert(args.begin(), NILVO_BIN);
    auto r = nilvo::testkit::run_command(args, env ? *env : env_);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : nilvo::testkit::CommandOutput{};
  }

  std::unique_ptr<nilvo::drive::testing::DriveFake> fake_;
  nilvo::testkit::ScratchDir dir_{"nilvo-cli-drive"};
  EnvList base_env_;
  EnvList env_;
};

TEST_F(CliDrive, SignsInThenUploadsListsDownloadsMovesAndDeletes) {
  EXPECT_TRUE(contains(nilvo({"s3", "providers"}).out, "google-drive"));
  auto added = nilvo({"s3", "add", "--name", "gd", "--provider", "google-drive", "--bucket", "ignored", "--access-key",
                      "ignored", "--prefix", "/nilvo/"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_TRUE(added.out.starts_with("Saved integration 'gd' (s3-")) << added.out;
  EXPECT_TRUE(added.err.starts_with(
      "Opening your browser for the Google sign-in\xE2\x80\xA6\nIf it doesn't open, visit:\n  http://127.0.0.1:"))
      << added.err;
  EXPECT_TRUE(added.err.ends_with("Signed in as drive-user@example.test.\n")) << added.err;
  EXPECT_TRUE(contains(read_file(dir_.path() / "browser.log"), std::string(nilvo::drive::kConnectedMessage)));
  // No token in anything the program printed.
  EXPECT_FALSE(contains(added.err + added.out, "ya29.")) << added.err;
  EXPECT_FALSE(contains(added.err + added.out, "1//")) << added.err;
  auto listed_integrations = nilvo({"s3", "ls"});
  EXPECT_TRUE(contains(listed_integrations.out, "Google Drive")) << listed_integrations.out;

  EXPECT_EQ(nilvo({"s3", "test", "gd"}).out, "OK — 'gd' is reachable.\n");

  const auto data = random_data(3 * 262144 + 1234, 5);
  const fs::path local = dir_.path() / "in" / "report.bin";
  fs::create_directories(local.parent_path());
  std::ofstream(local, std::ios::binary) << data;
  auto up = nilvo({"s3", "up", "gd", local.string(), "docs"});
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.out, "Uploaded " + local.string() + " -> nilvo/docs/report.bin\n");

  auto listed = nilvo({"s3", "list", "gd", "docs"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(listed.out.ends_with("  report.bin\n")) << listed.out;
  EXPECT_EQ(nilvo({"s3", "list", "gd"}).out, "             -  docs/\n");

  // One file comes down by its path exactly as typed: the integration's folder is not put before it.
  const fs::path out = dir_.path() / "out" / "report.bin";
  auto down = nilvo({"s3", "down", "gd", "nilvo/docs/report.bin", out.string()});
  ASSERT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(down.out, "Saved nilvo/docs/report.bin -> " + out.string() + "\n");
  EXPECT_EQ(read_file(out), data);

  // A body cut short is an error, and nothing lands under the final name.
  fake_->control("shortDownload=3");
  const fs::path cut = dir_.path() / "cut" / "report.bin";
  auto short_down = nilvo({"s3", "down", "gd", "nilvo/docs/report.bin", cut.string()});
  EXPECT_EQ(short_down.status, 1);
  EXPECT_TRUE(contains(short_down.err, "download: got ")) << short_down.err;
  EXPECT_FALSE(fs::exists(cut));
  EXPECT_TRUE(fs::is_empty(cut.parent_path()));
  fake_->control("shortDownload=0");

  // A folder goes up with its sub-folders (created once, several files at a time) and comes back.
  std::map<std::string, std::string> tree;
  for (int i = 0; i < 9; ++i) tree["tree/sub" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt"] = random_data(100 + i, i);
  for (const auto& [rel, content] : tree) {
    fs::create_directories((dir_.path() / rel).parent_path());
    std::ofstream(dir_.path() / rel, std::ios::binary) << content;
  }
  auto folder_up = nilvo({"s3", "up", "gd", (dir_.path() / "tree").string(), "--parallel", "4"});
  ASSERT_EQ(folder_up.status, 0) << folder_up.err;
  EXPECT_EQ(folder_up.out, "Uploaded 9 file(s) from " + (dir_.path() / "tree").string() + "/\n");
  EXPECT_EQ(nilvo({"s3", "list", "gd", "tree"}).out, "             -  sub0/\n             -  sub1/\n             -  sub2/\n");
  auto folder_down = nilvo({"s3", "down", "gd", "tree/", (dir_.path() / "back").string()});
  ASSERT_EQ(folder_down.status, 0) << folder_down.err;
  for (const auto& [rel, content] : tree)
    EXPECT_EQ(read_file(dir_.path() / "back" / std::string_view(rel).substr(5)), content) << rel;
  auto folder_gone = nilvo({"s3", "delete", "gd", "tree/"});
  ASSERT_EQ(folder_gone.status, 0) << folder_gone.err;
  EXPECT_EQ(folder_gone.out, "Deleted 9 object(s) under tree/\n");

  EXPECT_EQ(nilvo({"s3", "mkdir", "gd", "empty/a"}).out, "Created folder empty/a/\n");
  EXPECT_EQ(nilvo({"s3", "list", "gd", "empty"}).out, "             -  a/\n");
  // One file is moved and deleted by its path as typed too, the integration's folder included.
  auto mv = nilvo({"s3", "mv", "gd", "nilvo/docs/report.bin", "nilvo/docs/moved.bin"});
  ASSERT_EQ(mv.status, 0) << mv.err;
  EXPECT_EQ(mv.out, "Moved nilvo/docs/report.bin -> nilvo/docs/moved.bin\n");
  EXPECT_TRUE(nilvo({"s3", "list", "gd", "docs"}).out.ends_with("  moved.bin\n"));
  auto deleted = nilvo({"s3", "delete", "gd", "nilvo/docs/moved.bin"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "Deleted nilvo/docs/moved.bin\n");
  EXPECT_EQ(nilvo({"s3", "list", "gd", "docs"}).out, "(empty)\n");
  EXPECT_EQ(fake_->stats()["deletes"], 2);  // the folder in one request, then the file
  // A Drive path that names nothing is no silent success; one typed below the integration's
  // folder is told the whole path it wants.
  auto gone_twice = nilvo({"s3", "delete", "gd", "nilvo/docs/moved.bin"});
  EXPECT_EQ(gone_twice.status, 1);
  EXPECT_TRUE(contains(gone_twice.err, "nilvo: error: no such file in Drive: nilvo/docs/moved.bin\n")) << gone_twice.err;
  auto below = nilvo({"s3", "delete", "gd", "docs/moved.bin"});
  EXPECT_EQ(below.status, 1);
  EXPECT_TRUE(contains(below.err, "nilvo: error: no such file in Drive: docs/moved.bin (one object is named by its "
                                  "whole key, with the prefix nilvo/ of this integration: nilvo/docs/moved.bin)\n"))
      << below.err;
  EXPECT_EQ(fake_->stats()["deletes"], 2);
  // Drive folders are real: a file named .keep is the user's own and listed.
  const fs::path keep = dir_.path() / "keep" / ".keep";
  fs::create_directories(keep.parent_path());
  std::ofstream(keep, std::ios::binary) << "mine";
  ASSERT_EQ(nilvo({"s3", "up", "gd", keep.string(), "docs"}).status, 0);
  EXPECT_EQ(nilvo({"s3", "list", "gd", "docs"}).out, "           4 B  .keep\n");
  ASSERT_EQ(nilvo({"s3", "delete", "gd", "nilvo/docs/.keep"}).status, 0);
  // A folder delete never reaches the Drive root.
  ASSERT_EQ(nilvo({"s3", "add", "--name", "whole", "--provider", "google-drive"}).status, 0);
  auto root = nilvo({"s3", "delete", "whole", "/"});
  EXPECT_EQ(root.status, 1);
  EXPECT_TRUE(contains(root.err, "nilvo: error: refusing to delete the Drive root\n")) << root.err;
  EXPECT_EQ(fake_->stats()["deletes"], 3);

  // The measuring commands place their probe file, read it back in ranges and remove it.
  auto tuned = nilvo({"s3", "autotune", "gd", "--mb", "1"});
  ASSERT_EQ(tuned.status, 0) << tuned.err;
  EXPECT_TRUE(contains(tuned.out, "Recommended: --parallel ")) << tuned.out;
  auto measured = nilvo({"s3", "speedtest", "gd", "--mb", "1"});
  ASSERT_EQ(measured.status, 0) << measured.err;
  EXPECT_TRUE(contains(measured.out, "\nDownload: ")) << measured.out;
  EXPECT_EQ(nilvo({"s3", "list", "gd"}).out, "             -  docs/\n             -  empty/\n") << "no probe file stays";

  // Without the OAuth client, Drive is neither offered nor opened.
  EXPECT_FALSE(contains(nilvo({"s3", "providers"}, &base_env_).out, "google-drive"));
  auto unavailable = nilvo({"s3", "add", "--name", "gd2", "--provider", "google-drive"}, &base_env_);
  EXPECT_EQ(unavailable.status, 1);
  EXPECT_TRUE(contains(unavailable.err, "'Google Drive' is not available in this build")) << unavailable.err;
  auto unconfigured = nilvo({"s3", "test", "gd"}, &base_env_);
  EXPECT_EQ(unconfigured.status, 1);
  EXPECT_TRUE(contains(unconfigured.err, "Google Drive is not configured in this build")) << unconfigured.err;
}

}  // namespace
