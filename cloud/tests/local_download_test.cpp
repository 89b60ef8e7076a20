// Downloads onto the local disk against a scripted storage service: the bytes arrive in two
// halves, and between them the test can put a file where the download will land, as another
// program would. Nothing the download was not asked to replace is replaced or truncated, and no
// part file stays behind.
#include "cloud/local_download.hpp"

#include "cloud/staged_download.hpp"
#include "cloud/targets.hpp"
#include "runtime/runtime.hpp"
#include "tests/testkit/scratch_dir.hpp"
#include "tests/testkit/text_file.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>

namespace nilvo::cloud {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBase = "http://127.0.0.1:9/storage";

using testkit::read_text;
using testkit::write_text;

// GET /list?path=<folder> answers the listing; GET /file?path=<path> the file's bytes in two
// pieces, with `midway` called between them. Paths in tests use only characters the client
// sends unencoded.
class ScriptedStorage final : public net::HttpClient {
 public:
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> listings;  // folder -> {"entries": [...]}
  std::function<void(const std::string& path)> midway;

  std::expected<net::HttpClientResponse, net::HttpClientError> fetch(const net::HttpClientRequest& request,
                                                                     const net::HttpClientOptions& options) override {
    const std::string route = request.url.substr(kBase.size());
    if (route.starts_with("/list?path=")) {
      const auto it = listings.find(route.substr(11));
      if (it == listings.end()) return net::HttpClientResponse{404, {}, R"({"error":"no such folder"})", "HTTP/1.1"};
      return net::HttpClientResponse{200, {{"content-type", "application/json"}}, it->second, "HTTP/1.1"};
    }
    const std::string path = route.substr(11);  // "/file?path="
    const auto it = files.find(path);
    if (it == files.end()) return net::HttpClientResponse{404, {}, R"({"error":"no such file"})", "HTTP/1.1"};
    const std::vector<std::pair<std::string, std::string>> headers{{"content-length", std::to_string(it->second.size())}};
    const std::string_view body = it->second;
    if (!options.body_sink(200, headers, body.substr(0, body.size() / 2))) return std::unexpected(net::HttpClientError{});
    if (midway) midway(path);
    if (!options.body_sink(200, headers, body.substr(body.size() / 2))) return std::unexpected(net::HttpClientError{});
    return net::HttpClientResponse{200, headers, "", "HTTP/1.1"};
  }
};

class LocalDownload : public ::testing::Test {
 protected:
  LocalDownload() {
    client_.base_url = std::string(kBase);
    client_.http = storage_;
    client_.token = []() -> boost::asio::awaitable<std::expected<std::string, std::string>> { co_return "token"; };
  }
  CloudResult<void> file(const std::string& path, const fs::path& target, bool replace) {
    return rt_.block_on(download_file(client_, path, target, "c1", {}, replace));
  }
  // A staged download of job `job` into `destination` (its partial target chosen as the tab does).
  StagedResult<std::uint64_t> staged(const std::string& path, bool folder, const fs::path& destination,
                                     std::uint64_t job, bool replace, ProgressFn progress = {}) {
    StagedDownload item{path, folder, partial_target(destination, job), destination, job, replace};
    return rt_.block_on(download_staged(client_, std::move(item), std::move(progress)));
  }
  // Nothing but `names` in the folder (no part file left behind).
  void expect_only(const fs::path& folder, std::set<std::string> names) {
    std::set<std::string> found;
    for (const auto& e : fs::directory_iterator(folder)) found.insert(e.path().filename().string());
    EXPECT_EQ(found, names);
  }

  runtime::Runtime rt_{runtime::Runtime::Options{.worker_threads = 2}};
  std::shared_ptr<ScriptedStorage> storage_ = std::make_shared<ScriptedStorage>();
  CloudClient client_;
  testkit::ScratchDir dir_{"nilvo-cloud-download"};
};

TEST_F(LocalDownload, AFileThatAppearsWhileDownloadingStays) {
  storage_->files["docs/report.pdf"] = std::string(4096, 'n');
  const fs::path target = dir_.path() / "report.pdf";
  storage_->midway = [&](const std::string&) { write_text(target, "theirs"); };
  auto got = file("docs/report.pdf", target, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), destination_race_text(target));
  EXPECT_EQ(read_text(target), "theirs");
  expect_only(dir_.path(), {"report.pdf"});
}

TEST_F(LocalDownload, AFileLandsWholeAndReplacesOnlyWhenAsked) {
  storage_->files["a.txt"] = "fresh bytes";
  const fs::path target = dir_.path() / "a.txt";
  ASSERT_TRUE(file("a.txt", target, false));
  EXPECT_EQ(read_text(target), "fresh bytes");

  // While the download runs, the old file is whole (never truncated); replaced at the end.
  write_text(target, "old");
  std::string seen_midway;
  storage_->midway = [&](const std::string&) { seen_midway = read_text(target); };
  ASSERT_TRUE(file("a.txt", target, true));
  EXPECT_EQ(seen_midway, "old");
  EXPECT_EQ(read_text(target), "fresh bytes");

  // A failed download leaves what was there and no part file.
  auto missing = file("gone.txt", target, true);
  EXPECT_FALSE(missing);
  EXPECT_EQ(read_text(target), "fresh bytes");
  expect_only(dir_.path(), {"a.txt"});
}

// A folder download merges into what is there: a file that was there when its fetch began is
// replaced, one that appeared during it is kept (and ends the download); the names that would
// leave the folder are skipped.
TEST_F(LocalDownload, AFolderReplacesWhatWasThereButNotWhatAppeared) {
  storage_->listings["docs"] = R"({"entries":[{"name":"a.txt","size":1,"isDir":false},)"
                               R"({"name":"..","size":1,"isDir":false},{"name":"x\\y","size":1,"isDir":false},)"
                               R"({"name":"sub","isDir":true}]})";
  storage_->listings["docs/sub"] = R"({"entries":[{"name":"b.txt","size":1,"isDir":false}]})";
  storage_->files["docs/a.txt"] = "A";
  storage_->files["docs/sub/b.txt"] = "B";
  const fs::path local = dir_.path() / "docs";
  fs::create_directories(local / "sub");
  write_text(local / "a.txt", "old a");

  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  std::mutex progress_mu;
  auto record = [&](std::uint64_t done, std::uint64_t total) {
    std::lock_guard lock(progress_mu);
    progress.emplace_back(done, total);
  };
  auto saved = rt_.block_on(download_folder(client_, "/docs/", local, "c2", record));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(*saved, 2u);
  EXPECT_EQ(read_text(local / "a.txt"), "A");
  EXPECT_EQ(read_text(local / "sub" / "b.txt"), "B");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{2}, std::uint64_t{2}));

  fs::remove(local / "sub" / "b.txt");
  storage_->midway = [&](const std::string& path) {
    if (path == "docs/sub/b.txt") write_text(local / "sub" / "b.txt", "theirs");
  };
  auto raced = rt_.block_on(download_folder(client_, "docs", local, "c3", {}));
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().text(), destination_race_text(local / "sub" / "b.txt"));
  EXPECT_EQ(read_text(local / "sub" / "b.txt"), "theirs");
  expect_only(local / "sub", {"b.txt"});
  expect_only(local, {"a.txt", "sub"});
}

// --- staged downloads (the desktop's): nothing lands until the whole item is there ---------------

TEST_F(LocalDownload, AStagedFileGrowsUnderItsPartialNameAndTakesTheDestinationWhole) {
  storage_->files["docs/report.pdf"] = std::string(4096, 'n');
  const fs::path destination = dir_.path() / "report.pdf";
  bool partial_seen = false, destination_seen = true;
  storage_->midway = [&](const std::string&) {
    partial_seen = fs::exists(dir_.path() / ".report.pdf.nilvo-7.partial");
    destination_seen = fs::exists(destination);
  };
  auto saved = staged("docs/report.pdf", false, destination, 7, false);
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(*saved, 1u);
  EXPECT_TRUE(partial_seen);
  EXPECT_FALSE(destination_seen);
  EXPECT_EQ(read_text(destination), std::string(4096, 'n'));
  expect_only(dir_.path(), {"report.pdf"});

  // A partial name already taken: the next numbered one.
  write_text(dir_.path() / ".x.bin.nilvo-7.partial", "other");
  EXPECT_EQ(partial_target(dir_.path() / "x.bin", 7), dir_.path() / ".x.bin.nilvo-7-1.partial");
  EXPECT_EQ(backup_target(dir_.path() / "x.bin", 7), dir_.path() / ".x.bin.nilvo-7.backup");

  // Taken while it ran: nothing replaced, the partial gone, the race said as such.
  storage_->midway = [&](const std::string&) { write_text(destination, "theirs"); };
  fs::remove(destination);
  auto raced = staged("docs/report.pdf", false, destination, 8, false);
  ASSERT_FALSE(raced);
  EXPECT_TRUE(raced.error().destination_taken);
  EXPECT_EQ(raced.error().text, destination_race_text(destination));
  EXPECT_EQ(read_text(destination), "theirs");

  // Replace: the old file moves aside while the new one goes in, then it goes.
  storage_->midway = {};
  ASSERT_TRUE(staged("docs/report.pdf", false, destination, 9, true));
  EXPECT_EQ(read_text(destination), std::string(4096, 'n'));
  expect_only(dir_.path(), {"report.pdf", ".x.bin.nilvo-7.partial"});
}

// The folder a download fails in the middle of is left as it was: no file of it replaced, no file
// of the download in it, no partial folder beside it. Only a finished folder replaces it, whole.
TEST_F(LocalDownload, AStagedFolderThatFailsHalfwayLeavesTheDestinationAsItWas) {
  storage_->listings["docs"] = R"({"entries":[{"name":"a.txt","size":1,"isDir":false},)"
                               R"({"name":"..","size":1,"isDir":false},{"name":"sub","isDir":true},)"
                               R"({"name":"z.txt","size":1,"isDir":false}]})";
  storage_->listings["docs/sub"] = R"({"entries":[{"name":"b.txt","size":1,"isDir":false}]})";
  storage_->files["docs/a.txt"] = "A";
  storage_->files["docs/sub/b.txt"] = "B";  // docs/z.txt is missing: the download fails there
  const fs::path local = dir_.path() / "docs";
  fs::create_directories(local);
  write_text(local / "a.txt", "mine");
  write_text(local / "keep.txt", "keep");

  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replace" : "no replace");
    auto failed = staged("/docs/", true, local, 3, replace);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().destination_taken);
    EXPECT_NE(failed.error().text.find("404"), std::string::npos) << failed.error().text;
    EXPECT_EQ(read_text(local / "a.txt"), "mine");
    expect_only(local, {"a.txt", "keep.txt"});
    expect_only(dir_.path(), {"docs"});
  }

  // Complete: without Replace the taken folder stays and nothing else is left; with it the new
  // folder takes the place of the old one whole.
  storage_->files["docs/z.txt"] = "Z";
  auto refused = staged("docs", true, local, 4, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().destination_taken);
  expect_only(local, {"a.txt", "keep.txt"});
  expect_only(dir_.path(), {"docs"});

  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  std::mutex progress_mu;
  auto record = [&](std::uint64_t done, std::uint64_t total) {
    std::lock_guard lock(progress_mu);
    progress.emplace_back(done, total);
  };
  auto saved = staged("docs", true, local, 5, true, record);
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(*saved, 3u);
  EXPECT_EQ(read_text(local / "a.txt"), "A");
  EXPECT_EQ(read_text(local / "sub" / "b.txt"), "B");
  EXPECT_EQ(read_text(local / "z.txt"), "Z");
  expect_only(local, {"a.txt", "sub", "z.txt"});
  expect_only(dir_.path(), {"docs"});
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{3}, std::uint64_t{3}));

  // A folder with no file below it is saved as an empty folder.
  storage_->listings["empty"] = R"({"entries":[]})";
  auto empty = staged("empty", true, dir_.path() / "empty", 6, false);
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_EQ(*empty, 0u);
  EXPECT_TRUE(fs::is_directory(dir_.path() / "empty"));
}

TEST(StagedNames, KeepBothNamesTheNextFreeCopy) {
  testkit::ScratchDir dir("nilvo-cloud-keep-both");
  const auto at = [&](const char* name) { return dir.path() / name; };
  for (const char* taken : {"report.pdf", "report (1).pdf", "archive.tar.gz", ".profile", "notes."}) write_text(at(taken), "x");
  fs::create_directories(at("photos.2024"));
  EXPECT_EQ(keep_both_destination(at("report.pdf"), false), at("report (2).pdf"));
  EXPECT_EQ(keep_both_destination(at("archive.tar.gz"), false), at("archive.tar (1).gz"));
  EXPECT_EQ(keep_both_destination(at(".profile"), false), at(".profile (1)"));
  EXPECT_EQ(keep_both_destination(at("photos.2024"), true), at("photos.2024 (1)"));
  EXPECT_EQ(keep_both_destination(at("notes."), false), at("notes (1)."));
  EXPECT_EQ(keep_both_destination(at("free.txt"), false), at("free.txt"));
}

}  // namespace
}  // namespace nilvo::cloud
