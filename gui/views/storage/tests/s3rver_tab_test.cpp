// The storage page's model against a real S3 server (s3rver on loopback): a missing bucket is
// offered and created, uploads and downloads are byte-exact, a second upload asks and Replace
// only overwrites then, and a rename onto the same key keeps the object.

#include "gui/views/storage/storage_tab.hpp"

#include "runtime/runtime.hpp"
#include "s3/tests/support/s3rver.hpp"
#include "s3/tests/support/test_files.hpp"
#include "tests/testkit/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace nilvo::gui::views::storage {
namespace {

namespace fs = std::filesystem;
using s3::testing::read_file;
using s3::testing::write_file;

// Runs the storage tab through its actions against a server started for each test, with config,
// keychain and downloads under one scratch folder. act() starts an action and settle() applies
// results on the test's thread until nothing is running, so a test can read tab_ right after each
// step. remote() reads through the tab's own connection and so needs a connected tab. Setup starts
// the runtime and sets the environment before it makes the tab; teardown drops the tab before it
// stops the runtime.
class S3rverTabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = s3::testing::S3rver::start();
    // The skip returns from SetUp at once, but GoogleTest still calls TearDown, then with tab_
    // null and the runtime never started.
    if (!server) GTEST_SKIP() << server.error();
    server_ = std::move(*server);
    ::setenv("NILVO_CONFIG_ROOT", (root_.path() / "config").c_str(), 1);
    ::setenv("NILVO_KEYCHAIN_DIR", (root_.path() / "keychain").c_str(), 1);
    runtime_.start();
    env_.executor = runtime_.executor();
    tab_ = init_storage_tab(env_, (root_.path() / "downloads").string(), {});
    settle();
  }
  void TearDown() override {
    tab_.reset();
    runtime_.stop();
    runtime_.join();
    ::unsetenv("NILVO_CONFIG_ROOT");
    ::unsetenv("NILVO_KEYCHAIN_DIR");
  }
  void settle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      apply_storage_messages(*tab_, env_);
      if (!storage_busy(*tab_) && tab_->transfers.empty() && !tab_->picking) {
        // A result can arrive just as the last flag falls. If the second pass applies one, it may
        // have started new work, so the loop checks again instead of returning.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!apply_storage_messages(*tab_, env_)) return;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // FAIL leaves only settle(); act() then returns normally and the test goes on with its next
    // line.
    FAIL() << "the tab stayed busy";
  }
  void act(ActionKind kind, std::size_t index = 0, std::string text = {}) {
    run_storage_action(*tab_, env_, StorageAction{kind, index, std::move(text)});
    settle();
  }
  std::size_t row(std::string_view name) {
    for (std::size_t i = 0; i < tab_->entries.size(); ++i)
      if (tab_->entries[i].name == name) return i;
    ADD_FAILURE() << "no row " << name;
    // ADD_FAILURE does not end the test, so the caller goes on with this index, which lies past
    // the end of the short listings here.
    return 9999;
  }
  std::string remote(const std::string& key) {
    std::string out;
    const auto& c = *tab_->connection;
    auto read = c.store->read(key, std::nullopt, [&](std::string_view chunk) {
      out.append(chunk);
      return true;
    });
    EXPECT_TRUE(read) << read.error();
    return out;
  }

  // Members are destroyed in reverse order, so the scratch folder outlives the tab, the runtime
  // and the server that use it.
  testkit::ScratchDir root_{"nilvo-storage-s3rver"};
  std::unique_ptr<s3::testing::S3rver> server_;
  runtime::Runtime runtime_{runtime::Runtime::Options{.worker_threads = 2}};
  StorageEnv env_;
  std::unique_ptr<StorageTab> tab_;
};

TEST_F(S3rverTabTest, MissingBucketUploadsDownloadsAndRename) {
  act(ActionKind::NewIntegration);
  tab_->editor->provider_id = "minio";
  act(ActionKind::ProviderChanged);  // path-style, as MinIO-like servers want
  // This refers into the editor, which a successful SaveEditor closes, so it must not be used
  // after that action.
  auto& d = *tab_->editor;
  d.name = "s3rver";
  d.endpoint = server_->endpoint();
  d.allow_http = true;
  d.bucket = "gui-bucket";
  d.access_key = s3::testing::kS3rverKey;
  d.secret = s3::testing::kS3rverKey;
  d.secret_touched = true;
  act(ActionKind::SaveEditor);
  ASSERT_FALSE(tab_->editor) << tab_->editor->error.value_or("");
  // The bucket does not exist yet: offered, created, then connected.
  act(ActionKind::Connect, 0);
  ASSERT_EQ(tab_->missing_bucket_id, tab_->profiles[0].id) << tab_->error.value_or("no error");
  act(ActionKind::CreateBucket);
  ASSERT_TRUE(tab_->connected_id) << tab_->error.value_or("");
  EXPECT_FALSE(tab_->missing_bucket_id);

  // The first size, 6291473 bytes, is no whole number of MiB, so a lost or padded tail would show.
  // The second is shorter, so leftovers of the first after Replace would show too.
  const std::string first = s3::testing::random_data(6 * 1024 * 1024 + 17, 1);
  const std::string second = s3::testing::random_data(3 * 1024 * 1024, 2);
  const fs::path local = root_.path() / "up" / "blob.bin";
  write_file(local, first);
  env_.pick = [&](bool) { return std::vector<std::filesystem::path>{local}; };
  act(ActionKind::UploadFile);
  ASSERT_FALSE(tab_->error) << *tab_->error;
  EXPECT_EQ(remote("blob.bin"), first);
  // The second upload of the name asks; Cancel keeps the object, Replace overwrites it.
  write_file(local, second);
  act(ActionKind::UploadFile);
  ASSERT_TRUE(tab_->pending_upload);
  act(ActionKind::CancelRemoteConflict);
  EXPECT_EQ(remote("blob.bin"), first);
  // Cancel dropped the waiting upload, so it has to be started again before Replace has a question
  // to answer.
  act(ActionKind::UploadFile);
  act(ActionKind::ReplaceRemote);
  EXPECT_EQ(remote("blob.bin"), second);

  // A rename onto its own key moves nothing (copy-then-delete would lose the object).
  act(ActionKind::StartRename, row("blob.bin"));
  act(ActionKind::ConfirmRename);
  ASSERT_FALSE(tab_->error) << *tab_->error;
  EXPECT_EQ(remote("blob.bin"), second);

  act(ActionKind::DownloadFile, row("blob.bin"));
  ASSERT_FALSE(tab_->error) << *tab_->error;
  EXPECT_EQ(read_file(root_.path() / "downloads" / "blob.bin"), second);
}

}  // namespace
}  // namespace nilvo::gui::views::storage
