// The storage page's model against a real store (a local folder integration) on a real runtime:
// the tab's results are applied on the test's thread as the frame applies them, and stale ones
// (an older connection, another folder, a closed editor) are dropped.

#include "gui/views/storage/storage_names.hpp"
#include "gui/views/storage/storage_tab.hpp"

#include "runtime/runtime.hpp"
#include "s3/profiles.hpp"
#include "tests/testkit/scratch_dir.hpp"
#include "tests/testkit/text_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace nilvo::gui::views::storage {
namespace {

namespace fs = std::filesystem;
using testkit::read_text;
using testkit::write_text_making_folders;

class StorageTabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NILVO_CONFIG_ROOT", (root_.path() / "config").c_str(), 1);
    ::setenv("NILVO_KEYCHAIN_DIR", (root_.path() / "keychain").c_str(), 1);
    runtime_.start();
    env_.executor = runtime_.executor();
    fs::create_directories(bucket());
    fs::create_directories(downloads());
  }
  void TearDown() override {
    tab_.reset();
    runtime_.stop();
    runtime_.join();
    ::unsetenv("NILVO_CONFIG_ROOT");
    ::unsetenv("NILVO_KEYCHAIN_DIR");
  }
  fs::path bucket() const { return root_.path() / "bucket"; }
  fs::path downloads() const { return root_.path() / "downloads"; }

  StorageTab& tab() {
    if (!tab_) {
      tab_ = init_storage_tab(env_, downloads().string(), {});
      settle();
    }
    return *tab_;
  }

  // Applies results until no busy flag is left (the frame's polling), within 20 s.
  void settle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      apply_storage_messages(*tab_, env_);
      if (!storage_busy(*tab_) && tab_->transfers.empty() && !tab_->picking) {
        // One more pass for results sent as the last flag fell.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!apply_storage_messages(*tab_, env_)) return;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the tab stayed busy";
  }

  void act(ActionKind kind, std::size_t index = 0, std::string text = {}) {
    run_storage_action(tab(), env_, StorageAction{kind, index, std::move(text)});
    settle();
  }

  std::size_t row(std::string_view name) {
    for (std::size_t i = 0; i < tab().entries.size(); ++i)
      if (tab().entries[i].name == name) return i;
    ADD_FAILURE() << "no row " << name;
    return 9999;
  }

  // A saved local-folder integration, connected.
  void connect_local() {
    act(ActionKind::NewIntegration);
    auto& d = *tab().editor;
    d.name = "nas";
    d.provider_id = "local-mount";
    d.bucket = bucket().string();
    act(ActionKind::SaveEditor);
    ASSERT_FALSE(tab().editor) << tab().editor->error.value_or("");
    ASSERT_EQ(tab().profiles.size(), 1u);
    act(ActionKind::Connect, 0);
    ASSERT_TRUE(tab().connected_id) << tab().error.value_or("");
  }

  testkit::ScratchDir root_{"nilvo-storage-tab"};
  runtime::Runtime runtime_{runtime::Runtime::Options{.worker_threads = 2}};
  StorageEnv env_;
  std::unique_ptr<StorageTab> tab_;
};

TEST_F(StorageTabTest, StartsEmptyAndSavesConnectsAndLists) {
  EXPECT_TRUE(tab().profiles.empty());
  EXPECT_FALSE(tab().selected_id);
  EXPECT_FALSE(tab().load_error);
  write_text_making_folders(bucket() / "docs" / "a.txt", "alpha");
  write_text_making_folders(bucket() / "b.bin", "bb");
  connect_local();
  EXPECT_EQ(tab().status, "Connected.");
  EXPECT_TRUE(tab().list_collapsed);
  ASSERT_EQ(tab().entries.size(), 2u);
  EXPECT_TRUE(tab().entries[0].is_dir);
  EXPECT_EQ(tab().entries[0].name, "docs");
  // Opening a folder, going up and a crumb keep the search and the sort.
  tab().search = "a";
  tab().sort_key = 1;
  tab().sort_ascending = true;
  const auto kept = [&] {
    EXPECT_EQ(tab().search, "a");
    EXPECT_EQ(tab().sort_key, 1);
    EXPECT_TRUE(tab().sort_ascending);
  };
  act(ActionKind::OpenFolder, 0, "docs");
  EXPECT_EQ(tab().prefix, "docs");
  ASSERT_EQ(tab().entries.size(), 1u);
  EXPECT_EQ(tab().entries[0].name, "a.txt");
  kept();
  act(ActionKind::FolderUp);
  EXPECT_EQ(tab().prefix, "");
  kept();
  act(ActionKind::Navigate, 0, "docs/");
  EXPECT_EQ(tab().prefix, "docs");
  kept();
  act(ActionKind::Navigate, 0, "");
  EXPECT_EQ(tab().prefix, "");
  // A rebuilt tab reads the integration back from the file, selected but not connected.
  tab_.reset();
  EXPECT_EQ(tab().profiles.size(), 1u);
  EXPECT_EQ(tab().selected_id, tab().profiles[0].id);
  EXPECT_FALSE(tab().connected_id);
}

// A secret that cannot be deleted does not undo or fail the removal: the record goes, the list is
// read again and the notice names the integration.
TEST_F(StorageTabTest, ARemovalGoesOnWhenTheSecretCannotBeDeleted) {
  connect_local();
  const std::string name = tab().profiles[0].name;
  // The keychain's item of the integration made a folder with something in it: its delete fails.
  bool blocked = false;
  for (const auto& e : fs::directory_iterator(root_.path() / "keychain")) {
    if (e.path().filename().string().find("s3") == std::string::npos) continue;
    fs::remove(e.path());
    fs::create_directories(e.path() / "held");
    blocked = true;
  }
  ASSERT_TRUE(blocked);
  act(ActionKind::Disconnect);
  act(ActionKind::AskRemoveIntegration, 0);
  ASSERT_TRUE(tab().remove_confirm_id);
  act(ActionKind::ConfirmRemoveIntegration);
  EXPECT_FALSE(tab().error) << *tab().error;
  EXPECT_TRUE(tab().profiles.empty());
  EXPECT_FALSE(tab().selected_id);
  EXPECT_EQ(tab().status, "Removed \xE2\x80\x9C" + name + "\xE2\x80\x9D.");
  auto saved = s3::load_profiles();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->empty());
}

// A connect leaves the list as the user set it and clears an old missing-bucket offer.
TEST_F(StorageTabTest, AConnectKeepsTheListAsSetAndClearsTheBucketOffer) {
  connect_local();
  act(ActionKind::Disconnect);
  EXPECT_FALSE(tab().list_collapsed);
  tab().missing_bucket_id = tab().profiles[0].id;
  run_storage_action(tab(), env_, StorageAction{ActionKind::Connect, 0, {}});
  EXPECT_FALSE(tab().missing_bucket_id);
  EXPECT_FALSE(tab().list_collapsed);
  settle();
  EXPECT_TRUE(tab().list_collapsed);  // the connect that opened collapses it
  tab().list_collapsed = false;
  run_storage_action(tab(), env_, StorageAction{ActionKind::Connect, 0, {}});
  EXPECT_FALSE(tab().list_collapsed);
  tab().list_collapsed = true;
  run_storage_action(tab(), env_, StorageAction{ActionKind::Connect, 0, {}});
  EXPECT_TRUE(tab().list_collapsed);
  settle();
}

TEST_F(StorageTabTest, StaleResultsAreDropped) {
  connect_local();
  const std::string id = *tab().connected_id;
  const auto gen = tab().conn_gen;
  // A listing for a folder the user has left, and one of an older connection.
  tab().listing = true;
  apply_storage_message(tab(), env_, msg::Listing{std::vector<StorageEntry>(3), id, "elsewhere", gen});
  apply_storage_message(tab(), env_, msg::Listing{std::vector<StorageEntry>(4), id, "", gen - 1});
  EXPECT_TRUE(tab().listing);
  EXPECT_TRUE(tab().entries.empty());
  apply_storage_message(tab(), env_, msg::Listing{std::vector<StorageEntry>(2), id, "", gen});
  EXPECT_FALSE(tab().listing);
  EXPECT_EQ(tab().entries.size(), 2u);
  // An editor result after the editor closed; an autotune of another connection.
  act(ActionKind::NewIntegration);
  const auto editor_gen = tab().editor_gen;
  act(ActionKind::CancelEditor);
  apply_storage_message(tab(), env_, msg::Tested{Outcome<void>{}, editor_gen});
  EXPECT_FALSE(tab().editor);
  apply_storage_message(tab(), env_, msg::Autotuned{id, std::pair{std::vector<AutotunePoint>{}, std::uint64_t{64}}, gen + 1});
  EXPECT_EQ(tab().parallel, 8u);
  // The current connection's autotune: limited to 1..32, the measured choice shown.
  apply_storage_message(tab(), env_,
                        msg::Autotuned{id, std::pair{std::vector<AutotunePoint>{{1, 1e6}, {2, 2e6}}, std::uint64_t{64}}, gen});
  EXPECT_EQ(tab().parallel, 32u);
  EXPECT_NE(tab().status->find("64"), std::string::npos) << *tab().status;
  // A transfer's end is applied whatever the connection: its row goes, its notice shows.
  StorageTransfer running;
  running.id = 7;
  tab().transfers.push_back(std::move(running));
  run_storage_action(tab(), env_, StorageAction{ActionKind::Disconnect, 0, {}});
  apply_storage_message(tab(), env_, msg::TransferDone{std::string("Uploaded x"), id, 7});
  EXPECT_TRUE(tab().transfers.empty());
  EXPECT_EQ(tab().status, "Uploaded x");
  EXPECT_FALSE(tab().listing);
}

TEST_F(StorageTabTest, UploadConflictAnswers) {
  connect_local();
  const fs::path local = root_.path() / "src" / "report.pdf";
  write_text_making_folders(local, "new bytes");
  write_text_making_folders(bucket() / "report.pdf", "old");
  env_.pick = [&](bool) { return std::vector<std::filesystem::path>{local}; };
  struct Case {
    ActionKind answer;
    std::string remote_after;  // report.pdf's bytes afterwards
    const char* copy;          // the copy's name, when one is made
  };
  const Case cases[] = {
      {ActionKind::CancelRemoteConflict, "old", nullptr},
      {ActionKind::KeepBothRemote, "old", "report (2).pdf"},
      {ActionKind::ReplaceRemote, "new bytes", nullptr},
  };
  // "report (1).pdf" exists on the server but not in the listing: Keep both asks the server.
  write_text_making_folders(bucket() / "report (1).pdf", "someone else's");
  for (const auto& c : cases) {
    act(ActionKind::UploadFile);
    ASSERT_TRUE(tab().pending_upload) << tab().error.value_or("no conflict");
    act(c.answer);
    EXPECT_FALSE(tab().pending_upload);
    EXPECT_EQ(read_text(bucket() / "report.pdf"), c.remote_after);
    if (c.copy) {
      EXPECT_EQ(read_text(bucket() / c.copy), "new bytes");
    }
  }
  EXPECT_EQ(read_text(bucket() / "report (1).pdf"), "someone else's");
  // A name that is free goes up at once.
  fs::remove(bucket() / "report.pdf");
  act(ActionKind::Refresh);
  act(ActionKind::UploadFile);
  EXPECT_FALSE(tab().pending_upload);
  EXPECT_EQ(read_text(bucket() / "report.pdf"), "new bytes");
}

// Every file the dialog hands over goes up, one destination check after another; one whose
// name is taken waits in the conflict dialog and holds the rest back until it is answered.
TEST_F(StorageTabTest, EveryPickedFileIsUploaded) {
  connect_local();
  std::vector<fs::path> picked;
  for (const char* name : {"one.bin", "two.bin", "taken.bin", "four.bin"}) {
    picked.push_back(root_.path() / "src" / name);
    write_text_making_folders(picked.back(), std::string("bytes of ") + name);
  }
  write_text_making_folders(bucket() / "taken.bin", "old");
  env_.pick = [&](bool) { return picked; };
  act(ActionKind::UploadFile);
  ASSERT_TRUE(tab().pending_upload) << tab().error.value_or("no conflict");
  EXPECT_EQ(tab().pending_upload->remote_name, "taken.bin");
  EXPECT_EQ(tab().upload_queue.size(), 1u);
  EXPECT_EQ(read_text(bucket() / "one.bin"), "bytes of one.bin");
  EXPECT_EQ(read_text(bucket() / "two.bin"), "bytes of two.bin");
  EXPECT_FALSE(fs::exists(bucket() / "four.bin"));
  act(ActionKind::ReplaceRemote);
  EXPECT_FALSE(tab().pending_upload);
  EXPECT_TRUE(tab().upload_queue.empty());
  EXPECT_EQ(read_text(bucket() / "taken.bin"), "bytes of taken.bin");
  EXPECT_EQ(read_text(bucket() / "four.bin"), "bytes of four.bin");
  // A disconnect forgets what still waits.
  env_.pick = [&](bool) { return std::vector<fs::path>{picked[2], picked[0]}; };
  act(ActionKind::UploadFile);
  ASSERT_TRUE(tab().pending_upload);
  act(ActionKind::Disconnect);
  EXPECT_FALSE(tab().pending_upload);
  EXPECT_TRUE(tab().upload_queue.empty());
}

// Saving a new integration chooses it the way a click does: the connected one's listing does
// not stay under the new one's header.
// Saving another integration chooses it and leaves the open connection alone (nothing of it is
// shown under the new choice); saving the connected one disconnects it.
TEST_F(StorageTabTest, SavingAnotherIntegrationLeavesNoListingOfTheConnectedOne) {
  write_text_making_folders(bucket() / "mine.txt", "m");
  connect_local();
  ASSERT_FALSE(tab().entries.empty());
  act(ActionKind::NewIntegration);
  auto& d = *tab().editor;
  d.name = "second";
  d.provider_id = "local-mount";
  d.bucket = (root_.path() / "other").string();
  fs::create_directories(root_.path() / "other");
  act(ActionKind::SaveEditor);
  ASSERT_FALSE(tab().editor);
  ASSERT_EQ(tab().profiles.size(), 2u);
  EXPECT_NE(tab().selected_id, tab().profiles[0].id);
  // The first stays connected, but nothing of it is active under the new selection.
  EXPECT_EQ(tab().connected_id, tab().profiles[0].id);
  EXPECT_FALSE(active_connection(tab()));
  // Saving the connected one disconnects it: its new settings take effect at the next connect.
  act(ActionKind::SelectIntegration, 0);
  ASSERT_TRUE(active_connection(tab()));
  act(ActionKind::EditIntegration, 0);
  ASSERT_TRUE(tab().editor);
  tab().editor->name = "renamed";
  act(ActionKind::SaveEditor);
  ASSERT_FALSE(tab().editor);
  EXPECT_FALSE(tab().connected_id);
  EXPECT_TRUE(tab().entries.empty());
  EXPECT_EQ(tab().profiles[0].name, "renamed");
}

TEST_F(StorageTabTest, DownloadConflictAnswersNeverLoseTheLocalFile) {
  write_text_making_folders(bucket() / "data.bin", "remote");
  connect_local();
  write_text_making_folders(downloads() / "data.bin", "local");
  act(ActionKind::DownloadFile, row("data.bin"));
  ASSERT_TRUE(tab().pending_download);
  act(ActionKind::CancelLocalConflict);
  EXPECT_EQ(read_text(downloads() / "data.bin"), "local");
  act(ActionKind::DownloadFile, row("data.bin"));
  act(ActionKind::KeepBothLocal);
  EXPECT_EQ(read_text(downloads() / "data.bin"), "local");
  EXPECT_EQ(read_text(downloads() / "data (1).bin"), "remote");
  act(ActionKind::DownloadFile, row("data.bin"));
  act(ActionKind::ReplaceLocal);
  EXPECT_EQ(read_text(downloads() / "data.bin"), "remote");
  // No partial names are left beside the targets.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(downloads())) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);
}

TEST_F(StorageTabTest, DownloadDestinationChecks) {
  write_text_making_folders(bucket() / "f.txt", "x");
  connect_local();
  tab().download_dir = "  ";
  act(ActionKind::DownloadFile, row("f.txt"));
  EXPECT_EQ(tab().error, "Choose a download folder before starting the download.");
  write_text_making_folders(root_.path() / "plain-file", "");
  tab().download_dir = (root_.path() / "plain-file").string();
  act(ActionKind::DownloadFile, row("f.txt"));
  EXPECT_EQ(tab().error, "The download destination must be a folder.");
  // A destination that does not exist yet is made.
  tab().error.reset();
  tab().download_dir = (root_.path() / "fresh" / "dir").string();
  act(ActionKind::DownloadFile, row("f.txt"));
  EXPECT_FALSE(tab().error) << *tab().error;
  EXPECT_EQ(read_text(root_.path() / "fresh" / "dir" / "f.txt"), "x");
}

// A rename onto another object's name waits for the remote-conflict dialog: Cancel keeps both,
// Replace renames over it. Onto a folder's name it goes at once (a folder is not replaced).
TEST_F(StorageTabTest, ARenameOntoAnotherObjectWaitsForItsAnswer) {
  write_text_making_folders(bucket() / "a.txt", "a");
  write_text_making_folders(bucket() / "b.bin", "b");
  write_text_making_folders(bucket() / "sub" / "in.txt", "i");
  connect_local();
  const auto rename_a = [&](const char* name) {
    act(ActionKind::StartRename, row("a.txt"));
    tab().rename_text = name;
    act(ActionKind::ConfirmRename);
  };
  rename_a(" b.bin ");
  ASSERT_TRUE(tab().pending_rename);
  EXPECT_EQ(tab().pending_rename->name, "b.bin");
  act(ActionKind::CancelRemoteConflict);
  EXPECT_FALSE(tab().pending_rename);
  EXPECT_EQ(read_text(bucket() / "a.txt"), "a");
  EXPECT_EQ(read_text(bucket() / "b.bin"), "b");

  rename_a("b.bin");
  act(ActionKind::ReplaceRemote);
  EXPECT_FALSE(tab().pending_rename);
  EXPECT_FALSE(fs::exists(bucket() / "a.txt"));
  EXPECT_EQ(read_text(bucket() / "b.bin"), "a");

  write_text_making_folders(bucket() / "a.txt", "a2");
  act(ActionKind::Refresh);
  rename_a("sub");
  EXPECT_FALSE(tab().pending_rename);
  EXPECT_EQ(read_text(bucket() / "sub" / "in.txt"), "i");
}

TEST_F(StorageTabTest, FolderOperationsAndTheirGuards) {
  write_text_making_folders(bucket() / "keep.txt", "k");
  connect_local();
  tab().new_folder_text = "a/b";
  act(ActionKind::CreateFolder);
  EXPECT_EQ(tab().error, "Use a single name without “/” or “\\”.");
  act(ActionKind::DismissError);
  EXPECT_FALSE(tab().error) << "the notice's Dismiss clears it";
  tab().new_folder_text = " pics ";
  act(ActionKind::CreateFolder);
  EXPECT_TRUE(fs::is_directory(bucket() / "pics")) << tab().error.value_or("");
  EXPECT_EQ(tab().entries.size(), 2u);
  const auto created = tab().status;
  ASSERT_TRUE(created);
  // A folder is not renamed: its input closes and nothing runs.
  act(ActionKind::StartRename, row("pics"));
  tab().rename_text = "photos";
  act(ActionKind::ConfirmRename);
  EXPECT_FALSE(tab().rename_index);
  EXPECT_EQ(tab().status, created);
  EXPECT_FALSE(tab().error) << *tab().error;
  EXPECT_TRUE(fs::is_directory(bucket() / "pics"));
  EXPECT_FALSE(fs::exists(bucket() / "photos"));
  // Renaming onto the same name keeps the object.
  act(ActionKind::StartRename, row("keep.txt"));
  act(ActionKind::ConfirmRename);
  EXPECT_EQ(read_text(bucket() / "keep.txt"), "k");
  act(ActionKind::StartRename, row("keep.txt"));
  tab().rename_text = "kept.txt";
  act(ActionKind::ConfirmRename);
  EXPECT_FALSE(fs::exists(bucket() / "keep.txt"));
  EXPECT_EQ(read_text(bucket() / "kept.txt"), "k");
  // A folder row whose path is empty is refused, not the whole bucket deleted.
  tab().entries.push_back(StorageEntry{std::nullopt, "", "", 0, true});
  act(ActionKind::AskDelete, tab().entries.size() - 1);
  act(ActionKind::ConfirmDelete);
  EXPECT_EQ(tab().error, "refusing to delete the whole bucket");
  EXPECT_TRUE(fs::exists(bucket() / "kept.txt"));
  act(ActionKind::AskDelete, row("kept.txt"));
  act(ActionKind::ConfirmDelete);
  EXPECT_FALSE(fs::exists(bucket() / "kept.txt"));
}

TEST_F(StorageTabTest, FolderUploadAndDownloadRoundTrip) {
  connect_local();
  const fs::path src = root_.path() / "album";
  for (int i = 0; i < 30; ++i) write_text_making_folders(src / ("sub" + std::to_string(i % 3)) / ("f" + std::to_string(i)), std::string(i + 1, 'a' + i % 26));
  env_.pick = [&](bool) { return std::vector<std::filesystem::path>{src}; };
  act(ActionKind::UploadFolder);
  ASSERT_FALSE(tab().error) << *tab().error;
  act(ActionKind::UploadFolder);
  ASSERT_TRUE(tab().pending_upload);
  act(ActionKind::KeepBothRemote);
  EXPECT_TRUE(fs::exists(bucket() / "album (1)" / "sub0" / "f0"));
  act(ActionKind::DownloadFolder, row("album"));
  ASSERT_FALSE(tab().error) << *tab().error;
  for (int i = 0; i < 30; ++i) {
    const fs::path rel = fs::path("sub" + std::to_string(i % 3)) / ("f" + std::to_string(i));
    EXPECT_EQ(read_text(downloads() / "album" / rel), read_text(src / rel)) << rel;
  }
}

TEST_F(StorageTabTest, FailedSaveKeepsTheEditorAndNoSecret) {
  // The profile folder cannot be written: the save fails, the editor keeps its input.
  const fs::path config = root_.path() / "config";
  fs::create_directories(config);
  write_text_making_folders(config / "blocker", "");
  ::setenv("NILVO_CONFIG_ROOT", (config / "blocker").c_str(), 1);
  act(ActionKind::NewIntegration);
  auto& d = *tab().editor;
  d.name = "b";
  d.provider_id = "minio";
  d.endpoint = "https://127.0.0.1:1";
  d.bucket = "bk";
  d.access_key = "AK";
  d.secret = "SECRET";
  d.secret_touched = true;
  act(ActionKind::SaveEditor);
  ASSERT_TRUE(tab().editor);
  EXPECT_TRUE(tab().editor->error);
  EXPECT_FALSE(tab().editor->busy);
  EXPECT_EQ(tab().editor->secret, "SECRET");
  EXPECT_TRUE(tab().profiles.empty());
  // Nothing of the secret is left in the keychain folder (the locked profile's store).
  const fs::path keychain = root_.path() / "keychain";
  auto holding = [&] {
    std::size_t n = 0;
    if (fs::exists(keychain)) {
      for (const auto& e : fs::recursive_directory_iterator(keychain))
        n += e.is_regular_file() && read_text(e.path()).find("SECRET") != std::string::npos;
    }
    return n;
  };
  EXPECT_EQ(holding(), 0u);
  // Once the folder can be written the same save goes through, the secret beside it.
  ::setenv("NILVO_CONFIG_ROOT", config.c_str(), 1);
  act(ActionKind::SaveEditor);
  EXPECT_FALSE(tab().editor);
  EXPECT_EQ(tab().profiles.size(), 1u);
  EXPECT_EQ(holding(), 1u);
}

TEST_F(StorageTabTest, SpeedTestAndAutotuneLeaveNoScratchObjects) {
  connect_local();
  act(ActionKind::RunSpeedTest);
  ASSERT_TRUE(tab().speedtest_result) << tab().error.value_or("");
  EXPECT_EQ(tab().speedtest_result->bytes, 16u * 1024 * 1024);
  EXPECT_GT(tab().speedtest_result->upload_rate, 0);
  EXPECT_GT(tab().speedtest_result->download_rate, 0);
  tab().parallel = 3;
  act(ActionKind::Autotune);
  ASSERT_FALSE(tab().error) << *tab().error;
  EXPECT_TRUE(tab().status->starts_with("Autotune \xE2\x86\x92 parallel ")) << *tab().status;
  EXPECT_NE(tab().parallel, 3u);
  EXPECT_LE(tab().parallel, 8u);
  act(ActionKind::Refresh);
  EXPECT_TRUE(tab().entries.empty());
}

TEST_F(StorageTabTest, ACancelledDownloadLeavesNothingUnderItsName) {
  write_text_making_folders(bucket() / "big.bin", std::string(48u * 1024 * 1024, 'b'));
  connect_local();
  run_storage_action(tab(), env_, StorageAction{ActionKind::DownloadFile, row("big.bin"), {}});
  // The destination check, then the transfer's row; cancelled as soon as it is listed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (tab().transfers.empty() && std::chrono::steady_clock::now() < deadline) {
    apply_storage_messages(tab(), env_);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(tab().transfers.size(), 1u);
  act(ActionKind::CancelTransfer, tab().transfers[0].id);
  EXPECT_TRUE(tab().transfers.empty());
  EXPECT_EQ(tab().status, "Transfer canceled");
  // The stopped work ends without placing anything or leaving its partial file.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::size_t left = 0;
  for (const auto& e : fs::directory_iterator(downloads())) {
    ++left;
    ADD_FAILURE() << "left behind: " << e.path();
  }
  EXPECT_EQ(left, 0u);
}

TEST_F(StorageTabTest, AnUnreachableEndpointFailsTheConnectWithItsText) {
  act(ActionKind::NewIntegration);
  auto& d = *tab().editor;
  d.name = "gone";
  d.provider_id = "minio";
  d.endpoint = "http://127.0.0.1:1";
  d.allow_http = true;
  d.path_style = true;
  d.bucket = "b";
  d.access_key = "AK";
  d.secret = "S";
  d.secret_touched = true;
  act(ActionKind::TestConnection);
  ASSERT_TRUE(tab().editor);
  EXPECT_EQ(tab().editor->test_result, false);
  EXPECT_TRUE(tab().editor->error);
  act(ActionKind::SaveEditor);
  act(ActionKind::Connect, 0);
  EXPECT_FALSE(tab().connected_id);
  EXPECT_FALSE(tab().connecting);
  ASSERT_TRUE(tab().error);
  EXPECT_FALSE(tab().error->empty());
  EXPECT_FALSE(tab().missing_bucket_id);
  // The stored secret is tried only where it was saved for: an edited endpoint asks for it again.
  act(ActionKind::EditIntegration, 0);
  tab().editor->endpoint = "http://127.0.0.2:1";
  act(ActionKind::TestConnection);
  ASSERT_TRUE(tab().editor);
  EXPECT_EQ(tab().editor->error, std::string(s3::kRetypeSecretText));
}

// A local folder that is not there: Test connection and Connect say so and make nothing; the
// bucket row's Create makes it, and the connection opens.
TEST_F(StorageTabTest, AMissingLocalFolderIsReportedNotMade) {
  env_.connect_options.make_local_folder = false;  // as the desktop's page has it
  const fs::path folder = root_.path() / "nas" / "share";
  act(ActionKind::NewIntegration);
  auto& d = *tab().editor;
  d.name = "nas";
  d.provider_id = "local-mount";
  d.bucket = folder.string();
  act(ActionKind::TestConnection);
  ASSERT_TRUE(tab().editor);
  EXPECT_EQ(tab().editor->test_result, false);
  EXPECT_EQ(tab().editor->error, "no such folder: " + folder.string());
  EXPECT_FALSE(fs::exists(root_.path() / "nas"));
  act(ActionKind::SaveEditor);
  act(ActionKind::Connect, 0);
  EXPECT_FALSE(tab().connected_id);
  EXPECT_FALSE(fs::exists(root_.path() / "nas"));
  ASSERT_TRUE(tab().missing_bucket_id);
  act(ActionKind::CreateBucket);
  EXPECT_TRUE(fs::is_directory(folder));
  act(ActionKind::Connect, 0);
  EXPECT_TRUE(tab().connected_id) << tab().error.value_or("");
}

TEST_F(StorageTabTest, CancelAllWithNothingRunningStillSays) {
  act(ActionKind::CancelAllTransfers);
  EXPECT_EQ(tab().status, "All transfers canceled");
  act(ActionKind::CancelTransfer, 5);
  EXPECT_EQ(tab().status, "All transfers canceled");
}

}  // namespace
}  // namespace nilvo::gui::views::storage
