// Start-up pieces: tokens, the token file, the allowed hosts, the seeded destination folders,
// the staging folder. (The engine's switches are tested with agent/runner/engine_switches.)
#include "webd/shell/embedded_hub.hpp"
#include "webd/shell/listener.hpp"
#include "webd/transfers/staging.hpp"
#include "webd/shell/startup_settings.hpp"
#include "webd/shell/tokens.hpp"

#include "core/atomic_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace nilvo::webd {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    auto made = core::make_private_temp_dir(fs::temp_directory_path(), "webd-test-");
    EXPECT_TRUE(made);
    path = *made;
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
};

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

bool is_token(std::string_view t) {
  return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(LocalToken, FromEnvironmentOrRandom) {
  const std::string a = random_token(), b = random_token();
  EXPECT_TRUE(is_token(a)) << a;
  EXPECT_NE(a, b);
  for (auto env : {std::optional<std::string_view>(), std::optional<std::string_view>(""),
                   std::optional<std::string_view>(" \t\n ")}) {
    auto made = create_local_token(env);
    ASSERT_TRUE(made);
    EXPECT_TRUE(is_token(*made));
  }
  const std::string fixed(40, 'k');
  EXPECT_EQ(create_local_token(" " + fixed + "\t"), fixed);
  // A fixed token must be long and plain: it is the only key to the daemon's page.
  for (std::string bad : {std::string(31, 'k'), std::string(20, 'k') + " " + std::string(20, 'k'),
                          std::string(32, 'k') + "\xC3\xA9"}) {
    auto refused = create_local_token(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().starts_with("nilvod: NILVO_WEBD_TOKEN must be at least 32")) << refused.error();
  }
}

TEST(AllowedHosts, SplitTrimLowerCase) {
  EXPECT_TRUE(parse_allowed_hosts(std::nullopt).empty());
  EXPECT_TRUE(parse_allowed_hosts(" , ,").empty());
  EXPECT_EQ(parse_allowed_hosts(" MyBox.Local ,,nas, Ünï "),
            (std::vector<std::string>{"mybox.local", "nas", "Ünï"}));
  EXPECT_TRUE(exposure_refusal("0.0.0.0:7777", {}).has_value());
  EXPECT_TRUE(exposure_refusal("0.0.0.0:7777", {}).value().starts_with(
      "nilvod: refusing to bind non-loopback address 0.0.0.0:7777 without NILVO_WEBD_ALLOWED_HOSTS set — "));
  EXPECT_FALSE(exposure_refusal("0.0.0.0:7777", {"nas"}));
  EXPECT_FALSE(exposure_refusal("[::1]:7777", {}));
}

TEST(TokenFile, PrivateFileInPrivateFolderReplacedEachStart) {
  TempDir t;
  const fs::path root = t.path / "cfg";
  fs::create_directories(root);
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // A symbolic link where the file goes is replaced, never written through.
  const fs::path victim = t.path / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, root / "webd-token");

  auto published = publish_token(root, "tok1");
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(*published, root / "webd-token");
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(*published), 0600u);
  EXPECT_FALSE(fs::is_symlink(*published));
  EXPECT_EQ(*core::read_file_text(*published), "tok1");  // no line end
  EXPECT_EQ(*core::read_file_text(victim), "keep");

  ASSERT_TRUE(publish_token(root, "tok2"));
  EXPECT_EQ(read_published_token(root), "tok2");
  EXPECT_EQ(mode_of(*published), 0600u);
}

TEST(TokenFile, FailuresGiveTheReason) {
  TempDir t;
  // The root cannot be found: its own error text.
  auto no_root = publish_token(std::unexpected(std::string("cannot locate a config directory for this platform")), "x");
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error(), "cannot locate a config directory for this platform");
  EXPECT_EQ(read_published_token(std::unexpected(std::string("x"))), std::nullopt);
  // The root is a file: "write <path>: <error>".
  std::ofstream(t.path / "file") << "x";
  auto bad = publish_token(t.path / "file", "x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("write " + (t.path / "file" / "webd-token").string() + ": ")) << bad.error();
  // Missing or blank file: no token.
  EXPECT_EQ(read_published_token(t.path), std::nullopt);
  std::ofstream(t.path / "webd-token") << "  \n";
  EXPECT_EQ(read_published_token(t.path), std::nullopt);
  std::ofstream(t.path / "webd-token") << " abc \n";
  EXPECT_EQ(read_published_token(t.path), "abc");
}

TEST(StartupSwitches, SeededDestinationFolders) {
  TempDir t;
  const fs::path home = t.path / "home";
  fs::create_directories(home / "Downloads");
  fs::create_directories(home / "out");
  fs::create_directories(t.path / "elsewhere");
  settings::AppSettings s;
  s.out_dir = "  " + (home / "out").string() + "  ";
  s.cloud_dest_dir = home.string();           // the home folder itself
  s.s3_dest_dir = (home / "missing").string();  // does not exist
  auto dirs = seed_picked_dirs((home / "Downloads").string(), s, fs::canonical(home));
  EXPECT_EQ(dirs, (std::set<fs::path>{fs::canonical(home / "Downloads"), fs::canonical(home / "out")}));

  s = {};
  s.out_dir = "/";
  s.cloud_dest_dir = t.path.string();  // contains the home folder
  s.s3_dest_dir = (t.path / "elsewhere").string();
  dirs = seed_picked_dirs("", s, fs::canonical(home));
  EXPECT_EQ(dirs, (std::set<fs::path>{fs::canonical(t.path / "elsewhere")}));
}

// Each daemon stages into a folder of its own that it holds for its life; a start clears only
// what nobody holds: the folders of daemons that have ended, an earlier layout's uploads,
// stray files and links (removed, never followed).
TEST(Staging, ClearedInTheUsersOwnTemporaryFolderExceptWhatARunningDaemonHolds) {
  TempDir t;
  const fs::path run = t.path / "run";
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  auto drop = upload_drop_dir();
  ASSERT_TRUE(drop) << drop.error();
  EXPECT_EQ(*drop, run / ("nilvo-" + std::to_string(::geteuid())) / "nilvo-webd-drop");
  EXPECT_EQ(mode_of(run), 0700u);
  EXPECT_EQ(clear_abandoned_staging(), std::nullopt);  // not there: nothing to say

  StagingArea running, other;
  auto mine = running.folder();
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_EQ(*mine, *drop / running.instance());
  EXPECT_EQ(running.folder(), mine) << "made once";
  EXPECT_NE(other.instance(), running.instance());
  std::ofstream(*mine / "kept.bin") << "x";
  {
    StagingArea ended;  // a daemon that has gone: its lock went with it
    ASSERT_TRUE(ended.folder());
    std::ofstream(*ended.folder() / "f") << "x";
  }
  fs::create_directories(*drop / "0123456789abcdef");  // the earlier layout: an upload's folder
  std::ofstream(*drop / "0123456789abcdef" / "f") << "x";
  std::ofstream(*drop / "stray") << "x";
  fs::create_directories(t.path / "keep");
  std::ofstream(t.path / "keep" / "f") << "x";
  fs::create_directory_symlink(t.path / "keep", *drop / "link");

  EXPECT_EQ(clear_abandoned_staging(), std::nullopt);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(*drop)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{running.instance()});
  EXPECT_TRUE(fs::exists(*mine / "kept.bin"));
  EXPECT_TRUE(fs::exists(t.path / "keep" / "f"));
  ::unsetenv("XDG_RUNTIME_DIR");
}

// How the daemon reaches its own hub: an address without a host (every address) over loopback.
TEST(EmbeddedHubAddress, HostlessAddressIsReachedOverLoopback) {
  struct Case {
    const char* addr;
    std::optional<unsigned short> bound;
    const char* reached;
  };
  const Case cases[] = {
      {":8080", 8080, "127.0.0.1:8080"},     {":+0", 4321, "127.0.0.1:4321"},
      {":0000080", 80, "127.0.0.1:80"},      {":+8080", std::nullopt, "127.0.0.1:8080"},
      {"0.0.0.0:8080", 8080, "0.0.0.0:8080"}, {"[::1]:0", 4321, "[::1]:4321"},
      {"127.0.0.1:0", 4321, "127.0.0.1:4321"}, {"localhost:7777", 7777, "localhost:7777"},
  };
  for (const auto& c : cases) EXPECT_EQ(embedded_hub_address(c.addr, c.bound), c.reached) << c.addr;
}

}  // namespace
}  // namespace nilvo::webd
