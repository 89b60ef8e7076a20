// The modes of what the programs create for the user under the usual umask (022): the profile
// folders (users/, the profile, diagnostics/, s3_multipart/) are 0700 and their files 0600, the
// hub's stored objects 0600 in 0700 folders. Profile folders an earlier run left 0755 are
// narrowed, as the configuration root is; a folder the operator made keeps its mode.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/runner/ledger_files.hpp"
#include "agent/runner/ledger_rows.hpp"
#include "core/profile_key.hpp"
#include "core/userdirs.hpp"
#include "pg/pool.hpp"
#include "platform/keychain.hpp"
#include "s3/client.hpp"
#include "s3/tests/support/fake_s3.hpp"
#include "s3/tests/support/multipart_store.hpp"
#include "signal-server/storage/cloud.hpp"
#include "signal-server/storage/cloud_store.hpp"
#include "tests/testkit/scratch_dir.hpp"

namespace nilvo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAccount = "modes-user";
const fs::path kProfile = fs::path("users") / kAccount;

class PrivateModes : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    ::setenv("NILVO_CONFIG_ROOT", (root() / "config").c_str(), 1);
    keychain_.emplace(std::make_shared<platform::MemoryKeychain>());
    core::KeyBytes key{};
    key.fill(9);
    core::set_active_account(kAccount);
    core::derive_profile_key(core::AccountKey(key, 1, std::string(kAccount)));
    ASSERT_TRUE(core::held_profile_key().has_value());
  }
  void TearDown() override {
    (void)agent::ledger_clear();
    core::set_active_account(std::nullopt);
    keychain_.reset();
    ::unsetenv("NILVO_CONFIG_ROOT");
    ::umask(old_umask_);
  }
  const fs::path& root() const { return dir_.path(); }


 public:
  // The production paths, one per kind of thing created.
  void make_profile() { ASSERT_TRUE(core::profile_dir()); }
  void record_diagnostics_row() {
    agent::ledger_buffer_row(agent::ConnectRow{1, "sender", "quic-direct", false, false, false, 1, {}, "n"});
    agent::ledger_append();
    ASSERT_EQ(agent::ledger_buffered_count(), 0u) << "the row is stored";
  }
  // A multipart upload that stops at its second part leaves its journal in the profile.
  void start_multipart_journal() {
    constexpr std::uint64_t kPart = 5u << 20;
    const fs::path source = root() / "src.bin";
    std::ofstream(source, std::ios::binary) << std::string(2 * kPart + 10, 'j');
    s3::testing::MultipartStore store;
    store.failing_part = 2;
    s3::testing::FakeS3 fake{store.handler()};
    s3::TransferOptions options;
    options.part_size = kPart;
    options.multipart_threshold = kPart;
    options.parallelism = 1;
    ASSERT_FALSE(s3::Client(fake.profile(), "secret").upload_file(source, "obj", options));
  }
  // The hub's hosted storage on a local folder, configured as at start-up, storing one object.
  void store_hosted_object() {
    auto pool = pg::Pool::create("postgresql://nilvo@127.0.0.1:1/none");  // parses only
    ASSERT_TRUE(pool);
    signal_server::CloudSettings settings;
    settings.dir = (root() / "cloud").string();
    settings.public_url = "https://example.test/storage";
    auto cloud = signal_server::cloud_config_from_settings(settings, *pool);
    ASSERT_TRUE(cloud && cloud->store);
    boost::asio::io_context io;
    auto put = boost::asio::co_spawn(
        io, cloud->store->put(signal_server::StorePath::from_key("users/alice/docs/a.txt"), "hosted"),
        boost::asio::use_future);
    io.run();
    ASSERT_TRUE(put.get());
  }

 private:
  testkit::ScratchDir dir_{"nilvo-private-modes"};
  mode_t old_umask_ = 022;
  std::optional<platform::ScopedKeychainBackend> keychain_;
};

mode_t mode_of(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(PrivateModes, CreatedFoldersAndFilesArePrivate) {
  const fs::path profile = fs::path("config") / kProfile;
  struct Case {
    std::string what;
    std::vector<fs::path> earlier;  // folders an earlier run made 0755
    std::function<void(PrivateModes&)> act;
    // Paths under the scratch root with their modes; a path ending in "*" stands for every
    // entry of its folder.
    std::vector<std::pair<fs::path, mode_t>> modes;
  };
  const std::vector<Case> cases = {
      {"a new profile", {}, &PrivateModes::make_profile,
       {{"config/users", 0700}, {profile, 0700}}},
      {"a profile an earlier run left open", {"config", "config/users", profile}, &PrivateModes::make_profile,
       {{"config/users", 0700}, {profile, 0700}}},
      {"a diagnostics row", {}, &PrivateModes::record_diagnostics_row,
       {{profile / "diagnostics", 0700}, {profile / "diagnostics" / "*", 0600}}},
      {"diagnostics an earlier run left open", {"config", "config/users", profile, profile / "diagnostics"},
       &PrivateModes::record_diagnostics_row, {{profile / "diagnostics", 0700}, {profile / "diagnostics" / "*", 0600}}},
      {"a multipart journal", {}, &PrivateModes::start_multipart_journal,
       {{profile / "s3_multipart", 0700}, {profile / "s3_multipart" / "*", 0600}}},
      {"journals an earlier run left open", {"config", "config/users", profile, profile / "s3_multipart"},
       &PrivateModes::start_multipart_journal, {{profile / "s3_multipart", 0700}, {profile / "s3_multipart" / "*", 0600}}},
      {"a hosted object in a folder the hub makes", {}, &PrivateModes::store_hosted_object,
       {{"cloud", 0700}, {"cloud/users", 0700}, {"cloud/users/alice/docs", 0700}, {"cloud/users/alice/docs/a.txt", 0600}}},
      {"a hosted object in the operator's folder", {"cloud"}, &PrivateModes::store_hosted_object,
       {{"cloud", 0755}, {"cloud/users/alice", 0700}, {"cloud/users/alice/docs/a.txt", 0600}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& entry : fs::directory_iterator(root())) fs::remove_all(entry.path());
    for (const auto& folder : c.earlier) {
      ASSERT_EQ(::mkdir((root() / folder).c_str(), 0777), 0) << folder;
      ASSERT_EQ(mode_of(root() / folder), 0755u) << folder;
    }
    c.act(*this);
    for (const auto& [path, mode] : c.modes) {
      if (path.filename() == "*") {
        std::size_t seen = 0;
        for (const auto& entry : fs::directory_iterator(root() / path.parent_path())) {
          EXPECT_EQ(mode_of(entry.path()), mode) << entry.path();
          ++seen;
        }
        EXPECT_GT(seen, 0u) << path;
      } else {
        EXPECT_EQ(mode_of(root() / path), mode) << path;
      }
    }
  }
}

}  // namespace
}  // namespace nilvo
