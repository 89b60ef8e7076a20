// Folder transfers as storage jobs, the keys and local paths they make, and the job table
// they record into.
#include "s3/folders.hpp"

#include <gtest/gtest.h>

#include "s3/tests/support/test_files.hpp"
#include "tests/testkit/scratch_dir.hpp"

namespace nilvo::s3 {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

TEST(FolderNames, KeysAndLocalNames) {
  // Spaces and slashes around the second argument are trimmed, inner ones kept: "/a//b/" gives
  // "a//b". When nothing is left, as with "//", the base stands alone without a trailing slash.
  EXPECT_EQ(join_key_path("team", " /docs/2024/ "), "team/docs/2024");
  EXPECT_EQ(join_key_path("team", "//"), "team");
  EXPECT_EQ(join_key_path("", "/a//b/"), "a//b");
  // Parts that are empty once trimmed add nothing, not even a slash, so an empty prefix cannot
  // yield a key with a leading or doubled "/".
  EXPECT_EQ(join_key_parts({"backup", "/photos/2024/", "", "a.jpg"}), "backup/photos/2024/a.jpg");
  EXPECT_EQ(join_key_parts({"", "//"}), "");

  struct Name {
    std::string in, out;
  };
  // The text after the last slash of either kind is kept, spaces and dots are trimmed from its
  // ends, and characters such as ":" or "*" become one "_" apiece: the neighbours '>' and '"' in
  // the tenth row give two. A tab stays. A name with nothing left falls back to "download.bin".
  // The row with a NUL passes its length, since a plain literal would end at the NUL.
  for (const auto& [in, out] : std::vector<Name>{{"report.pdf", "report.pdf"},
                                                 {"C:\\Users\\x\\file.txt", "file.txt"},
                                                 {"a/b/c.txt", "c.txt"},
                                                 {"..", "download.bin"},
                                                 {"   ", "download.bin"},
                                                 {"", "download.bin"},
                                                 {" .report.pdf. ", "report.pdf"},
                                                 {"a:b?.txt", "a_b_.txt"},
                                                 {"a\tb", "a\tb"},
                                                 {"a|b<c>\"d\"", "a_b_c__d_"},
                                                 {std::string("n\0l", 3), "n_l"},
                                                 {"x\\..\\evil*.txt", "evil_.txt"}})
    EXPECT_EQ(sanitize_download_name(in), out) << in;

  const fs::path dest = "/dl";
  struct Mapping {
    std::string key, prefix;
    // No value means the entry makes no local file.
    std::optional<fs::path> local;
  };
  // The prefix is cut off, then the rest is split at "/" and its components are cleaned one by
  // one, with empty ones dropped: "2024//a.jpg" becomes "2024" and "a.jpg". A ".." turns into a
  // folder named "download.bin", so the path stays below dest. The prefix itself, keys outside it
  // and a final component that is exactly ".keep" are skipped; "a.keep" is an ordinary file.
  for (const auto& m : std::vector<Mapping>{{"photos/2024//a.jpg", "photos/", dest / "2024" / "a.jpg"},
                                            {"photos/../x", "photos/", dest / "download.bin" / "x"},
                                            {"photos/", "photos/", std::nullopt},
                                            {"other/a", "photos/", std::nullopt},
                                            {"photos/sub/.keep", "photos/", std::nullopt},
                                            {"photos/a.keep", "photos/", dest / "a.keep"},
                                            {"a:b/c", "", dest / "a_b" / "c"},
                                            {"", "", std::nullopt}})
    EXPECT_EQ(download_entry_mapping(m.key, m.prefix, dest), m.local) << m.key;
}

// A folder moves up to eight files at once, one on an S3 integration spread over addresses;
// each file keeps the integration's parallelism for its own parts or ranges.
TEST(FolderNames, FilesAtOnceAndRequestsPerFile) {
  StorageClient c;
  c.kind = BackendKind::S3;
  struct Case {
    std::size_t parallel;
    bool interfaces;
    // Files at once, then requests per file.
    std::pair<std::size_t, std::size_t> expected;
  };
  // A parallelism of 0 counts as 1. At 32 the files stop at 8 while requests per file stay 32;
  // with an interface address the files drop to 1 and the 32 remains.
  for (const auto& k : {Case{0, false, {1, 1}}, Case{1, false, {1, 1}}, Case{4, false, {4, 4}},
                        Case{32, false, {8, 32}}, Case{32, true, {1, 32}}, Case{0, true, {1, 1}}}) {
    c.parallel = k.parallel;
    c.interfaces = k.interfaces ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{};
    EXPECT_EQ(folder_concurrency(c), k.expected) << k.parallel << (k.interfaces ? " with interfaces" : "");
  }
  // The loop's last case leaves an interface address in c, so the 8 files here also show that
  // addresses hold back only the S3 kind.
  c.kind = BackendKind::GoogleDrive;
  c.parallel = 20;
  EXPECT_EQ(folder_concurrency(c), (std::pair<std::size_t, std::size_t>{8, 20}));
}

TEST(FolderNames, InterfaceAddressesAndMissingBuckets) {
  // Entries that are not plain addresses are dropped without an error: a device name, one with a
  // leading space, one with a zone suffix. IPv6 comes back in lower case.
  EXPECT_EQ(parse_interface_addrs({"192.168.1.5", "fe80::1", "eth0", " 10.0.0.1", "fe80::1%eth0", "2001:DB8::1"}),
            (std::vector<std::string>{"192.168.1.5", "fe80::1", "2001:db8::1"}));
  // Matching ignores case and accepts the S3 error code or the full sentence; "no such bucket"
  // written with spaces is neither.
  EXPECT_TRUE(is_missing_bucket_error("head e2e: HTTP 404 nOsUcHbUcKeT: gone"));
  EXPECT_TRUE(is_missing_bucket_error("THE BUCKET DOES NOT EXIST"));
  EXPECT_FALSE(is_missing_bucket_error("no such bucket"));
  EXPECT_FALSE(is_missing_bucket_error(""));
}

// The folder jobs over a folder integration: keys, local paths, markers, outcomes.
class FolderJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    Profile p = new_profile("folder", "local-mount");
    // For this kind of profile the bucket is a directory, so tests can read stored objects back as
    // files under store/backup.
    p.bucket = (dir_.path() / "store").string();
    p.prefix = "/backup/";
    auto opened = connect_profile(p, "");
    ASSERT_TRUE(opened) << opened.error();
    integration_ = std::move(*opened);
  }

  // Folds a job's state into one value to compare: the done message on success, otherwise the
  // error text. Active is tested first, so an unfinished job reads as "still active".
  std::expected<std::string, std::string> outcome(const std::string& id) {
    for (const auto& j : jobs_.job_progress()) {
      if (j.id != id) continue;
      if (j.active) return std::unexpected("still active");
      if (j.error) return std::unexpected(*j.error);
      return j.done_msg.value_or("");
    }
    return std::unexpected("no job");
  }

  // Declared first, so it is destroyed last, after the integration and the job table that work
  // under it.
  testkit::ScratchDir dir_{"nilvo-s3-folders"};
  StorageClient integration_;
  StorageJobs jobs_;
};

TEST_F(FolderJobs, UploadThenDownloadRecordsEachOutcome) {
  write_file(dir_.path() / "photos" / "a.jpg", "aaa");
  write_file(dir_.path() / "photos" / "2024" / "b.jpg", "bbbbb");
  fs::create_directories(dir_.path() / "photos" / "empty");
  auto [up, up_cell] = jobs_.register_storage_job("Uploading photos", true);
  // The fixture is built anew for every test, so the first job registered has the first id.
  EXPECT_EQ(up, "t1");
  TransferProgress up_progress;
  // The object path is built from the profile's prefix, the trimmed destination, the folder name
  // and the path inside the folder: backup/trip/photos/2024/b.jpg. The outcome is read straight
  // after the call, so the task must have finished the job by the time it returns.
  upload_stream_task(integration_, dir_.path() / "photos", "//trip/", "photos", jobs_, up, set_job_progress(up_cell),
                     up_progress);
  EXPECT_EQ(outcome(up), "Uploaded 2 file(s) from photos/");
  EXPECT_EQ(read_file(dir_.path() / "store" / "backup" / "trip" / "photos" / "2024" / "b.jpg"), "bbbbb");
  // Progress counts bytes, not files: 3 for a.jpg and 5 for b.jpg. The empty folder adds nothing.
  EXPECT_EQ(jobs_.job_progress()[0].done, 8u);
  EXPECT_EQ(jobs_.job_progress()[0].total, 8u);
  // The store takes the full key, profile prefix included, whereas the tasks take paths below that
  // prefix.
  ASSERT_TRUE(integration_.store->put("backup/trip/photos/new/.keep", ""));

  auto [down, down_cell] = jobs_.register_storage_job("Downloading photos/", false);
  TransferProgress down_progress;
  const fs::path out = dir_.path() / "out";
  // The name "photos" only appears in the message; files land directly in out, with no photos
  // folder between.
  download_stream_task(integration_, "/trip/photos/", "photos", out, jobs_, down, set_job_progress(down_cell),
                       down_progress);
  EXPECT_EQ(outcome(down), "Saved 2 object(s) from photos/ \xE2\x86\x92 " + out.string());
  EXPECT_EQ(read_file(out / "a.jpg"), "aaa");
  EXPECT_EQ(read_file(out / "2024" / "b.jpg"), "bbbbb");
  EXPECT_FALSE(fs::exists(out / "new"));  // the marker is not a file to save

  auto [markers, markers_cell] = jobs_.register_storage_job("Downloading new/", false);
  TransferProgress marker_progress;
  // A folder holding just its marker exists, so this succeeds with 0 objects, unlike a prefix with
  // no objects, which fails.
  download_stream_task(integration_, "trip/photos/new", "new", dir_.path() / "m", jobs_, markers,
                       set_job_progress(markers_cell), marker_progress);
  EXPECT_EQ(outcome(markers), "Saved 0 object(s) from new/ \xE2\x86\x92 " + (dir_.path() / "m").string());
}

TEST_F(FolderJobs, FailuresAndCancellation) {
  auto [missing, cell] = jobs_.register_storage_job("Downloading nothing", false);
  TransferProgress progress;
  download_stream_task(integration_, "nothing/", "nothing", dir_.path() / "n", jobs_, missing, set_job_progress(cell),
                       progress);
  EXPECT_EQ(outcome(missing), std::unexpected(std::string("no objects under 'nothing/'")));

  // Subfolders alone do not count as content: the upload ends in an error instead of reporting 0
  // files.
  fs::create_directories(dir_.path() / "hollow" / "sub");
  auto [hollow, hollow_cell] = jobs_.register_storage_job("Uploading hollow", true);
  upload_stream_task(integration_, dir_.path() / "hollow", "", "hollow", jobs_, hollow, set_job_progress(hollow_cell),
                     progress);
  EXPECT_EQ(outcome(hollow),
            std::unexpected((dir_.path() / "hollow").string() + " has no files to upload"));

  // A job stopped through its progress flag records nothing and leaves the job to its canceller.
  write_file(dir_.path() / "one" / "f", "x");
  auto [stopped, stopped_cell] = jobs_.register_storage_job("Uploading one", true);
  TransferProgress cancelled;
  // Set before the task starts, so the flag has to be seen before the first file is stored.
  cancelled.cancel = true;
  upload_stream_task(integration_, dir_.path() / "one", "", "one", jobs_, stopped, set_job_progress(stopped_cell),
                     cancelled);
  EXPECT_EQ(outcome(stopped), std::unexpected(std::string("still active")));
  EXPECT_FALSE(fs::exists(dir_.path() / "store" / "backup" / "one" / "f"));
}

}  // namespace
}  // namespace nilvo::s3
