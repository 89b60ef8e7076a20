// The storage page's road through the other object stores (Azurite for Azure Blob Storage, the
// GCS fake for Google Cloud Storage): a saved integration connects, a file goes up and comes
// back byte for byte, a second upload asks before overwriting.

#include "gui/views/storage/storage_tab.hpp"

#include "runtime/runtime.hpp"
#include "s3/azure_store.hpp"
#include "s3/tests/support/azurite.hpp"
#include "s3/tests/support/gcs_fake.hpp"
#include "s3/tests/support/test_files.hpp"
#include "tests/testkit/ci_skip.hpp"
#include "tests/testkit/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace nilvo::gui::views::storage {
namespace {

namespace fs = std::filesystem;

// Drives the storage page from end to end against a local server, Azurite or the GCS fake, as the
// test parameter says. SetUp points the configuration and keychain at a scratch directory, starts
// the server, saves one profile for it and only then creates the tab, which has to find that
// profile when it loads. Work runs on the runtime's threads and comes back as messages, which
// settle() applies on the test's own thread. Each act() therefore runs one action to its end
// before the test looks at the tab.
class ObjectStoresTabTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ::setenv("NILVO_CONFIG_ROOT", (root_.path() / "config").c_str(), 1);
    ::setenv("NILVO_KEYCHAIN_DIR", (root_.path() / "keychain").c_str(), 1);
    s3::Profile profile;
    std::string secret;
    if (GetParam() == "azure") {
      auto server = s3::testing::Azurite::start();
      if (!server) {
        NILVO_SKIP_UNLESS_CI() << server.error();
      }
      azurite_ = std::move(*server);
      ::setenv("NILVO_AZURE_EMULATOR_URL", azurite_->endpoint().c_str(), 1);
      profile = azurite_->profile("gui-container");
      auto opened = s3::connect_profile(profile, "");
      ASSERT_TRUE(opened) << opened.error();
      // Azurite starts without the container, so it is made here through a direct connection; the
      // GCS fake is given its bucket's name at the start. The cast to a reference throws if the
      // profile opened another kind of store.
      ASSERT_TRUE(dynamic_cast<s3::AzureStore&>(*opened->store).create_container());
    } else {
      auto server = s3::testing::GcsFake::start("gui-bucket");
      ASSERT_TRUE(server) << server.error();
      gcs_ = std::move(*server);
      ::setenv("NILVO_GCS_TOKEN_URL", gcs_->token_url().c_str(), 1);
      profile = gcs_->profile("gui-bucket");
      secret = gcs_->service_account_json();
    }
    profile.id = "s3-test-" + GetParam();
    profile.name = GetParam();
    ASSERT_TRUE(s3::add_profile(profile, secret));
    runtime_.start();
    env_.executor = runtime_.executor();
    tab_ = init_storage_tab(env_, (root_.path() / "downloads").string(), {});
    settle();
  }
  void TearDown() override {
    // The tab goes first, then the workers are stopped and joined, and only then is the
    // environment changed: unsetenv must not run while another thread may be reading it.
    tab_.reset();
    runtime_.stop();
    runtime_.join();
    for (const char* name : {"NILVO_CONFIG_ROOT", "NILVO_KEYCHAIN_DIR", "NILVO_AZURE_EMULATOR_URL", "NILVO_GCS_TOKEN_URL"})
      ::unsetenv(name);
  }
  void settle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      apply_storage_messages(*tab_, env_);
      // Being idle once is not enough, as a message may just be arriving. The loop ends only if a
      // second look 20 ms later finds nothing to apply.
      if (!storage_busy(*tab_) && tab_->transfers.empty() && !tab_->picking) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!apply_storage_messages(*tab_, env_)) return;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // This leaves settle() only; the test's body runs on with the failure recorded.
    FAIL() << "the tab stayed busy";
  }
  void act(ActionKind kind, std::size_t index = 0) {
    run_storage_action(*tab_, env_, StorageAction{kind, index, {}});
    settle();
  }

  // Members are destroyed in reverse order, so the scratch directory outlasts the servers, the
  // runtime and the tab.
  testkit::ScratchDir root_{"nilvo-storage-stores"};
  std::unique_ptr<s3::testing::Azurite> azurite_;
  std::unique_ptr<s3::testing::GcsFake> gcs_;
  runtime::Runtime runtime_{runtime::Runtime::Options{.worker_threads = 2}};
  StorageEnv env_;
  std::unique_ptr<StorageTab> tab_;
};

TEST_P(ObjectStoresTabTest, UploadAskAndDownload) {
  ASSERT_EQ(tab_->profiles.size(), 1u);
  act(ActionKind::Connect, 0);
  ASSERT_TRUE(tab_->connected_id) << tab_->error.value_or("");
  // 5 MiB and 3 bytes, so the size is no whole number of mebibytes and a lost tail would show.
  const std::string bytes = s3::testing::random_data(5 * 1024 * 1024 + 3, 9);
  const fs::path local = root_.path() / "up" / "data.bin";
  s3::testing::write_file(local, bytes);
  // Stands in for the file dialog and returns the same file each time, which makes the second
  // upload collide with the first.
  env_.pick = [&](bool) { return std::vector<std::filesystem::path>{local}; };
  act(ActionKind::UploadFile);
  ASSERT_FALSE(tab_->error) << *tab_->error;
  ASSERT_EQ(tab_->entries.size(), 1u);
  EXPECT_EQ(tab_->entries[0].size, bytes.size());
  // The tab counts as idle while its question is open, so act() returns with the upload still
  // pending.
  act(ActionKind::UploadFile);
  EXPECT_TRUE(tab_->pending_upload);
  // Answers the question without overwriting, so the first upload is what gets downloaded.
  act(ActionKind::CancelRemoteConflict);
  act(ActionKind::DownloadFile, 0);
  ASSERT_FALSE(tab_->error) << *tab_->error;
  EXPECT_EQ(s3::testing::read_file(root_.path() / "downloads" / "data.bin"), bytes);
}

// SetUp compares only with "azure"; any other value would take the GCS branch.
INSTANTIATE_TEST_SUITE_P(Stores, ObjectStoresTabTest, ::testing::Values("azure", "gcs"));

}  // namespace
}  // namespace nilvo::gui::views::storage
