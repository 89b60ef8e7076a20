// The storage page's Google Drive road against the fake Drive server: the sign-in through the
// loopback listener with a scripted browser (curl), its address shown with a cancel while it
// waits, the signed-in integration saved, connected and used, and a download cancelled while the
// server holds its last bytes.

#include "gui/views/storage/storage_tab.hpp"

#include "drive/drive_store.hpp"
#include "drive/tests/support/drive_fake.hpp"
#include "runtime/runtime.hpp"
#include "s3/tests/support/test_files.hpp"
#include "tests/testkit/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace nilvo::gui::views::storage {
namespace {

namespace fs = std::filesystem;

class DriveTabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = drive::testing::DriveFake::start();
    if (!fake) GTEST_SKIP() << fake.error();
    fake_ = std::move(*fake);
    for (const auto& [name, value] : fake_->env()) ::setenv(name.c_str(), value.c_str(), 1);
    ::setenv("NILVO_CONFIG_ROOT", (root_.path() / "config").c_str(), 1);
    ::setenv("NILVO_KEYCHAIN_DIR", (root_.path() / "keychain").c_str(), 1);
    runtime_.start();
    env_.executor = runtime_.executor();
    env_.drive_available = true;
    env_.connect_options.google_drive = drive::open_drive_store;
    tab_ = init_storage_tab(env_, (root_.path() / "downloads").string(), {});
    settle();
  }
  void TearDown() override {
    tab_.reset();
    runtime_.stop();
    runtime_.join();
    {
      std::lock_guard lock(browsers_mutex_);
      for (auto& b : browsers_) (void)b->wait(std::chrono::seconds(20));
    }
    if (fake_) {
      for (const auto& [name, value] : fake_->env()) ::unsetenv(name.c_str());
    }
    ::unsetenv("NILVO_CONFIG_ROOT");
    ::unsetenv("NILVO_KEYCHAIN_DIR");
  }
  void settle(std::function<bool()> done = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      apply_storage_messages(*tab_, env_);
      const bool idle = done ? done() : (!storage_busy(*tab_) && tab_->transfers.empty() && !tab_->picking);
      if (idle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!apply_storage_messages(*tab_, env_)) return;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the tab stayed busy";
  }
  void act(ActionKind kind, std::size_t index = 0, std::string text = {}) {
    run_storage_action(*tab_, env_, StorageAction{kind, index, std::move(text)});
    settle();
  }
  // A signed-in integration saved and connected.
  void connect_signed_in() {
    env_.open_url = [this](const std::string& url) { return browse(url); };
    act(ActionKind::NewIntegration);
    tab_->editor->name = "drive";
    tab_->editor->provider_id = "google-drive";
    act(ActionKind::DriveSignIn);
    act(ActionKind::SaveEditor);
    ASSERT_FALSE(tab_->editor);
    act(ActionKind::Connect, 0);
    ASSERT_TRUE(tab_->connected_id) << tab_->error.value_or("");
  }
  // The names in the download folder, hidden partial files included.
  std::vector<std::string> downloaded() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_.path() / "downloads", ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The browser: curl follows the sign-in address to the loopback listener.
  bool browse(const std::string& url) {
    auto child = testkit::spawn_child({"curl", "-sS", "-L", "--max-redirs", "3", "--max-time", "20", url});
    if (!child) return false;
    std::lock_guard lock(browsers_mutex_);
    browsers_.push_back(std::move(*child));
    return true;
  }

  testkit::ScratchDir root_{"nilvo-storage-drive"};
  std::unique_ptr<drive::testing::DriveFake> fake_;
  runtime::Runtime runtime_{runtime::Runtime::Options{.worker_threads = 2}};
  StorageEnv env_;
  std::unique_ptr<StorageTab> tab_;
  std::mutex browsers_mutex_;
  std::vector<std::unique_ptr<testkit::Child>> browsers_;
};

TEST_F(DriveTabTest, NoBrowserShowsTheAddressAndCancels) {
  env_.open_url = [](const std::string&) { return false; };
  act(ActionKind::NewIntegration);
  tab_->editor->provider_id = "google-drive";
  run_storage_action(*tab_, env_, StorageAction{ActionKind::DriveSignIn, 0, {}});
  settle([&] { return tab_->editor->signin_url.has_value(); });
  EXPECT_TRUE(tab_->editor->signin_waiting);
  EXPECT_TRUE(tab_->editor->signin_url->starts_with("http")) << *tab_->editor->signin_url;
  act(ActionKind::CancelDriveSignIn);
  EXPECT_FALSE(tab_->editor->signin_waiting);
  EXPECT_FALSE(tab_->editor->signin_url);
  EXPECT_TRUE(tab_->editor->secret.empty());
}

TEST_F(DriveTabTest, SignInSaveConnectAndUpload) {
  env_.open_url = [this](const std::string& url) { return browse(url); };
  act(ActionKind::NewIntegration);
  tab_->editor->name = "drive";
  tab_->editor->provider_id = "google-drive";
  ASSERT_TRUE(validate_draft(*tab_->editor));  // not before the sign-in
  act(ActionKind::DriveSignIn);
  auto& d = *tab_->editor;
  ASSERT_FALSE(d.error) << *d.error;
  EXPECT_EQ(d.access_key, "drive-user@example.test");
  EXPECT_FALSE(d.secret.empty());
  EXPECT_FALSE(validate_draft(d));
  act(ActionKind::SaveEditor);
  ASSERT_FALSE(tab_->editor) << tab_->editor->error.value_or("");
  EXPECT_EQ(tab_->profiles[0].bucket, "Google Drive");
  act(ActionKind::Connect, 0);
  ASSERT_TRUE(tab_->connected_id) << tab_->error.value_or("");
  const fs::path local = root_.path() / "doc.txt";
  s3::testing::write_file(local, "to drive");
  env_.pick = [&](bool) { return std::vector<std::filesystem::path>{local}; };
  act(ActionKind::UploadFile);
  ASSERT_FALSE(tab_->error) << *tab_->error;
  ASSERT_EQ(tab_->entries.size(), 1u);
  EXPECT_EQ(tab_->entries[0].name, "doc.txt");
  act(ActionKind::DownloadFile, 0);
  ASSERT_FALSE(tab_->error) << *tab_->error;
  EXPECT_EQ(s3::testing::read_file(root_.path() / "downloads" / "doc.txt"), "to drive");
  // A body cut halfway: the text names the file (Drive's own texts do not), nothing is placed.
  fs::remove(root_.path() / "downloads" / "doc.txt");
  fake_->control("dropDownload=3");
  act(ActionKind::DownloadFile, 0);
  fake_->control("dropDownload=0");
  ASSERT_TRUE(tab_->error);
  EXPECT_TRUE(tab_->error->starts_with("doc.txt: download: ")) << *tab_->error;
  EXPECT_TRUE(fs::is_empty(root_.path() / "downloads"));
}

// Cancel all while the server holds a download's last bytes, then the bytes released: the cancel
// wins. Replace over a file that is there leaves that file as it was, a new name is never taken,
// no partial file stays, the tab shows no notice of the transfer, and the held reply is not
// waited out (the download stops within about a second of the cancel).
TEST_F(DriveTabTest, ACancelBeforeTheLastBytesWinsOverThePlacement) {
  ASSERT_NO_FATAL_FAILURE(connect_signed_in());
  const fs::path local = root_.path() / "held.bin";
  const std::string body(256 * 1024, 'h');
  s3::testing::write_file(local, body);
  env_.pick = [&](bool) { return std::vector<std::filesystem::path>{local}; };
  act(ActionKind::UploadFile);
  ASSERT_EQ(tab_->entries.size(), 1u) << tab_->error.value_or("");
  const fs::path target = root_.path() / "downloads" / "held.bin";
  int held = 0;
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "Replace over a file that is there" : "a new name");
    std::error_code ec;
    fs::remove(target, ec);
    if (existing) s3::testing::write_file(target, "mine");
    fake_->control("holdDownload=1");
    run_storage_action(*tab_, env_, StorageAction{ActionKind::DownloadFile, 0, {}});
    if (existing) {
      settle([&] { return tab_->pending_download.has_value(); });
      ASSERT_TRUE(tab_->pending_download);
      run_storage_action(*tab_, env_, StorageAction{ActionKind::ReplaceLocal, 0, {}});
    }
    ++held;
    settle([&] {
      return !tab_->transfers.empty() && tab_->transfers[0].progress->bytes.load() >= body.size() - 1024;
    });
    ASSERT_EQ(tab_->transfers.size(), 1u);
    const auto cancelled_at = std::chrono::steady_clock::now();
    run_storage_action(*tab_, env_, StorageAction{ActionKind::CancelAllTransfers, 0, {}});
    // The download notices the cancel while its reply is held (no byte moves meanwhile).
    const std::vector<std::string> left =
        existing ? std::vector<std::string>{"held.bin"} : std::vector<std::string>{};
    while (downloaded() != left && std::chrono::steady_clock::now() - cancelled_at < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(downloaded(), left);
    fake_->control("release=1");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fake_->stats()["heldEnded"].get<int>() < held && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fake_->stats()["heldEnded"].get<int>(), held);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a late placement
    settle();
    EXPECT_EQ(downloaded(), left);
    if (existing) {
      EXPECT_EQ(s3::testing::read_file(target), "mine");
    }
    EXPECT_TRUE(tab_->transfers.empty());
    EXPECT_FALSE(tab_->error) << tab_->error.value_or("");
    EXPECT_EQ(tab_->status.value_or(""), "All transfers canceled");
  }
}

}  // namespace
}  // namespace nilvo::gui::views::storage
