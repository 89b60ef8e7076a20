// A folder download cancelled in its middle (what Cancel and Cancel all do: the transfer's
// gate shut): once the cancel has returned no further file of the folder takes its name, the
// files placed before it stay, and no temporary file is left. Over both roads a folder's files
// take: an S3 store (s3rver on loopback), whose finished files wait for their batch's flush
// before their rename, and a store without a download of its own (a local folder behind a
// stand-in), whose files are placed one by one. Each store holds the folder's last file back
// until the test has cancelled.

#include "gui/views/storage/storage_tasks.hpp"

#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "s3/local_store.hpp"
#include "s3/tests/support/s3rver.hpp"
#include "tests/testkit/scratch_dir.hpp"
#include "tests/testkit/text_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

namespace nilvo::gui::views::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kFiles = 6;

// Lets the first `kFiles - 1` requests of the folder's files through and holds the next one
// until released.
class Hold {
 public:
  void enter() {
    std::unique_lock lock(mutex_);
    if (++seen_ < kFiles) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, 30s, [&] { return released_; });
  }
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int seen_ = 0;
  bool held_ = false;
  bool released_ = false;
};

// The S3 road: the client's requests, the GETs of the folder's files counted and the last held.
class HoldingHttp final : public net::HttpClient {
 public:
  explicit HoldingHttp(Hold& hold) : hold_(hold) {}
  std::expected<net::HttpClientResponse, net::HttpClientError> fetch(const net::HttpClientRequest& request,
                                                                     const net::HttpClientOptions& options) override {
    if (request.method == "GET" && request.url.find("/docs/f") != std::string::npos) hold_.enter();
    return inner_->fetch(request, options);
  }

 private:
  Hold& hold_;
  std::shared_ptr<net::HttpClient> inner_ = net::make_curl_http_client();
};

// The other road: a local folder whose reads of the folder's files are counted, the last held.
class HoldingStore final : public s3::ObjectStore {
 public:
  HoldingStore(std::shared_ptr<s3::LocalStore> inner, Hold& hold) : inner_(std::move(inner)), hold_(hold) {}
  s3::BackendKind kind() const override { return s3::BackendKind::LocalMount; }
  std::expected<void, std::string> check() const override { return inner_->check(); }
  std::expected<s3::ObjectInfo, std::string> head(const std::string& key) const override { return inner_->head(key); }
  std::expected<std::uint64_t, std::string> read(const std::string& key, std::optional<s3::ByteRange> range,
                                                 const s3::ChunkSink& sink) const override {
    hold_.enter();
    return inner_->read(key, range, sink);
  }
  std::expected<void, std::string> put(const std::string& key, std::string body) const override {
    return inner_->put(key, std::move(body));
  }
  std::expected<std::unique_ptr<s3::MultipartWrite>, std::string> start_multipart(const std::string& key,
                                                                                 std::uint64_t size) const override {
    return inner_->start_multipart(key, size);
  }
  std::expected<s3::ListPage, std::string> list(const std::string& prefix,
                                                const std::string& delimiter = {}) const override {
    return inner_->list(prefix, delimiter);
  }
  std::expected<void, std::string> remove(const std::string& key) const override { return inner_->remove(key); }
  std::expected<void, std::string> copy(const std::string& from, const std::string& to) const override {
    return inner_->copy(from, to);
  }

 private:
  std::shared_ptr<s3::LocalStore> inner_;
  Hold& hold_;
};

// Every entry below `dir` (files, folders, temporary files), relative to it.
std::set<std::string> entries_below(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.insert(it->path().lexically_relative(dir).string());
  return out;
}

class FolderCancelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NILVO_CONFIG_ROOT", (root_.path() / "config").c_str(), 1);
    runtime_.start();
    env_.executor = runtime_.executor();
  }
  void TearDown() override {
    runtime_.stop();
    runtime_.join();
    ::unsetenv("NILVO_CONFIG_ROOT");
  }

  // Starts the folder "docs" of `c` downloading into downloads/docs, waits for its last file to
  // be held, cancels as the page does, then lets the file go: what was below the destination
  // when the cancel returned and once the task answered.
  struct Outcome {
    std::set<std::string> at_cancel, after;
    std::optional<msg::TransferDone> done;
  };
  Outcome cancel_in_the_middle(StorageConnection c, Hold& hold) {
    c.parallel = 1;  // one file after the other: the held one comes last
    auto results = std::make_shared<StorageResults>();
    auto progress = std::make_shared<s3::TransferProgress>();
    auto gate = std::make_shared<PlacementGate>();
    const fs::path downloads = root_.path() / "downloads";
    fs::create_directories(downloads);
    DownloadRequest request;
    request.entry.name = "docs";
    request.entry.key = "docs/";
    request.entry.is_dir = true;
    request.target = downloads / "docs";
    request.folder_path = "docs";
    start_detached(env_, storage_download_task(results, c, "held", 1, request, Placement::New, progress, gate));
    Outcome out;
    if (!hold.wait_held()) {
      ADD_FAILURE() << "the folder's last file was never asked for";
      hold.release();
      return out;
    }
    gate->cancel(*progress);
    out.at_cancel = entries_below(downloads);
    hold.release();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!out.done && std::chrono::steady_clock::now() < deadline) {
      for (auto& m : results->take())
        if (auto* d = std::get_if<msg::TransferDone>(&m)) out.done = std::move(*d);
      std::this_thread::sleep_for(10ms);
    }
    out.after = entries_below(downloads);
    return out;
  }

  testkit::ScratchDir root_{"nilvo-storage-folder-cancel"};
  runtime::Runtime runtime_{runtime::Runtime::Options{.worker_threads = 2}};
  StorageEnv env_;
};

void expect_nothing_placed_after_the_cancel(const std::set<std::string>& at_cancel, const std::set<std::string>& after,
                                            const std::optional<msg::TransferDone>& done) {
  ASSERT_TRUE(done) << "the task never answered";
  EXPECT_FALSE(done->notice) << *done->notice;
  // Only what was there when the cancel returned, and no temporary file.
  for (const auto& name : after) {
    EXPECT_TRUE(at_cancel.contains(name)) << name << " appeared after the cancel returned";
    EXPECT_EQ(name.find(".nvpart"), std::string::npos) << name;
  }
  EXPECT_FALSE(after.contains("docs/f5"));
}

TEST_F(FolderCancelTest, NoFileOfAFolderTakesItsNameOnceTheCancelReturned) {
  auto server = s3::testing::S3rver::start();
  if (!server) GTEST_SKIP() << server.error();
  Hold hold;
  auto http = std::make_shared<HoldingHttp>(hold);
  auto s3_client = std::make_shared<const s3::Client>((*server)->profile("folders"), s3::testing::kS3rverKey, http);
  ASSERT_TRUE(s3_client->create_bucket());
  for (int i = 0; i < kFiles; ++i)
    ASSERT_TRUE(s3_client->put_object("docs/f" + std::to_string(i), "file " + std::to_string(i)));
  StorageConnection on_s3;
  on_s3.store = std::make_shared<s3::S3Store>(s3_client);
  on_s3.kind = s3::BackendKind::S3;
  auto s3_run = cancel_in_the_middle(on_s3, hold);
  ASSERT_NO_FATAL_FAILURE(expect_nothing_placed_after_the_cancel(s3_run.at_cancel, s3_run.after, s3_run.done));
  // The finished files waited for their batch: none had its name yet, none gets it.
  for (int i = 0; i < kFiles; ++i) EXPECT_FALSE(s3_run.after.contains("docs/f" + std::to_string(i))) << i;

  fs::remove_all(root_.path() / "downloads");
  const fs::path bucket = root_.path() / "bucket";
  for (int i = 0; i < kFiles; ++i)
    testkit::write_text_making_folders(bucket / "docs" / ("f" + std::to_string(i)), "file " + std::to_string(i));
  auto local = s3::LocalStore::open(bucket);
  ASSERT_TRUE(local) << local.error();
  Hold local_hold;
  StorageConnection on_folder;
  on_folder.store = std::make_shared<HoldingStore>(*local, local_hold);
  on_folder.kind = s3::BackendKind::LocalMount;
  auto folder_run = cancel_in_the_middle(on_folder, local_hold);
  ASSERT_NO_FATAL_FAILURE(
      expect_nothing_placed_after_the_cancel(folder_run.at_cancel, folder_run.after, folder_run.done));
  // Placed one by one: the files before the held one had their names before the cancel and keep
  // them, byte for byte.
  for (int i = 0; i + 1 < kFiles; ++i)
    EXPECT_EQ(testkit::read_text(root_.path() / "downloads" / "docs" / ("f" + std::to_string(i))),
              "file " + std::to_string(i))
        << i;
}

}  // namespace
}  // namespace nilvo::gui::views::storage
