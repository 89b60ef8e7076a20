// The multipart upload's journal and its resume, against a scripted store that keeps its
// uploads' parts: a part or a completion that fails leaves the upload to be resumed with only
// the parts the store lacks; a changed file has its old upload aborted; a listing that fails, a
// journal that cannot be written and two profiles of one bucket each take their own road.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "s3/client.hpp"
#include "s3/journal.hpp"
#include "s3/tests/support/multipart_bucket.hpp"
#include "tests/testkit/scratch_dir.hpp"

namespace nilvo::s3 {
namespace {

namespace fs = std::filesystem;
using testing::MultipartBucket;

constexpr std::uint64_t kPart = 5u << 20;
constexpr std::uint32_t kParts = 3;
constexpr std::uint64_t kSize = 2 * kPart + 4321;  // parts of 5, 5 MiB and 4321 bytes

class MultipartJournal : public ::testing::Test, protected MultipartBucket {
 protected:
  MultipartJournal() : MultipartBucket("nilvo-s3-journal") {}
  void SetUp() override {
    std::ofstream(source, std::ios::binary) << std::string(kSize, 'j');
    options.part_size = kPart;
    options.multipart_threshold = kPart;
  }

  std::expected<void, std::string> upload(const std::string& profile_id = "fake", const std::string& key = "obj") {
    return client(profile_id).upload_file(source, key, options);
  }
  std::optional<MpJournal> journal(const std::string& profile_id = "fake", const std::string& key = "obj") {
    auto path = journal_path(options.journal_dir, profile_id, key);
    return path ? load_journal(*path) : std::nullopt;
  }
  std::size_t journals() const {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(options.journal_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
  }
  // The first attempt ends at its second part; the store holds part 1 of "up-1".
  void fail_at_part_two() {
    store.failing_part = 2;
    auto first = upload();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "upload part 2: 500 Internal Server Error <Error><Code>InternalError</Code></Error>");
    store.failing_part.reset();
    ASSERT_TRUE(journal()) << "the journal of the interrupted upload";
    EXPECT_EQ(journal()->upload_id, "up-1");
  }

  fs::path source = dir.path() / "src.bin";
};

TEST_F(MultipartJournal, AFailedPartResumesTheSameUploadWithOnlyTheMissingParts) {
  fail_at_part_two();
  EXPECT_TRUE(store.aborted.empty()) << "a failed part aborts nothing";
  TransferProgress progress;
  auto again = client().upload_file(source, "obj", options, &progress);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(store.started, 1) << "no second upload";
  EXPECT_EQ(store.listed, std::vector<std::string>{"up-1"});
  EXPECT_EQ(store.parts_of("up-1"), (std::vector<std::uint32_t>{1, 2, 2, 3}));
  EXPECT_EQ(progress.parts_reused.load(), 1u);
  EXPECT_EQ(progress.bytes_reused.load(), kPart);
  EXPECT_EQ(store.completed, std::vector<std::string>{"up-1"});
  EXPECT_EQ(store.object("obj"), std::string(kSize, 'j'));
  EXPECT_EQ(journals(), 0u) << "a completed upload drops its journal";
}

// A completion answered with an error status is a failed request, whatever its body: a proxy's
// page, or a 503 SlowDown or a 500 with an Error document. The upload and its journal stay, and
// the next attempt sends no part again and completes the same upload.
TEST_F(MultipartJournal, AFailedCompletionIsResumedWithoutSendingAgain) {
  const struct {
    int status;
    std::string body, error;
  } cases[] = {
      {502, "<html><body>Bad Gateway</body></html>", "complete multipart failed: 502 Bad Gateway <html>"},
      {503, "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>",
       "complete multipart failed: 503 Service Unavailable <Error><Code>SlowDown</Code>"},
      {500, "<Error><Code>InternalError</Code><Message>try again</Message></Error>",
       "complete multipart failed: 500 Internal Server Error <Error><Code>InternalError</Code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    store.reset();
    fs::remove_all(options.journal_dir);
    store.complete_status = c.status;
    store.complete_body = c.body;
    auto first = upload();
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().starts_with(c.error)) << first.error();
    EXPECT_TRUE(store.aborted.empty()) << "a failed completion aborts nothing";
    ASSERT_TRUE(journal()) << "the journal stays for the resume";
    EXPECT_EQ(store.stored_parts("up-1"), kParts);
    store.complete_status = 200;
    store.complete_body = "<CompleteMultipartUploadResult/>";
    auto again = upload();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(store.started, 1);
    EXPECT_EQ(store.listed, std::vector<std::string>{"up-1"});
    EXPECT_EQ(store.parts_of("up-1").size(), kParts) << "no part sent twice";
    EXPECT_EQ(store.completed, (std::vector<std::string>{"up-1", "up-1"}));
    EXPECT_EQ(store.object("obj"), std::string(kSize, 'j'));
    EXPECT_EQ(journals(), 0u);
  }
}

// A completion answered 200 with an Error document: that upload is aborted and forgotten, and
// the error gives the reply without its surrounding white space.
TEST_F(MultipartJournal, ACompletionRefusedInItsBodyIsAbortedAndForgotten) {
  const std::string refusal = "<Error><Code>InvalidPart</Code><Message>bad</Message></Error>";
  store.complete_status = 200;
  store.complete_body = "\n  " + refusal + "\r\n";
  auto up = upload();
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error(), "complete multipart error: " + refusal);
  EXPECT_EQ(store.aborted, std::vector<std::string>{"up-1"});
  EXPECT_EQ(journals(), 0u);
}

// A file touched or resized since its journal was written: the old upload is aborted and a new
// one starts, with a new journal.
TEST_F(MultipartJournal, AChangedFileAbortsTheOldUploadAndStartsOver) {
  for (const bool resized : {false, true}) {
    SCOPED_TRACE(resized ? "resized" : "touched");
    store.reset();
    fs::remove_all(options.journal_dir);
    std::ofstream(source, std::ios::binary) << std::string(kSize, 'j');
    fail_at_part_two();
    if (resized) {
      std::ofstream(source, std::ios::binary | std::ios::app) << "more";
    } else {
      fs::last_write_time(source, fs::last_write_time(source) + std::chrono::seconds(3));
    }
    store.failing_part = 1;  // the new upload stops at once, its journal written
    ASSERT_FALSE(upload());
    EXPECT_EQ(store.aborted, std::vector<std::string>{"up-1"});
    EXPECT_TRUE(store.listed.empty()) << "a journal that does not fit is not resumed";
    ASSERT_TRUE(journal());
    EXPECT_EQ(journal()->upload_id, "up-2");
    EXPECT_EQ(journal()->size, fs::file_size(source));
    EXPECT_EQ(journal()->mtime_ns, file_mtime_ns(source));
    store.failing_part.reset();
    ASSERT_TRUE(upload());
    EXPECT_EQ(store.completed, std::vector<std::string>{"up-2"});
  }
}

// A stored upload the server cannot list (gone, refused, no answer): the journal is dropped and
// a fresh upload starts; the old one is left alone.
TEST_F(MultipartJournal, AListingThatFailsStartsAFreshUpload) {
  for (const int status : {404, 500, 0}) {
    SCOPED_TRACE(status);
    store.reset();
    fs::remove_all(options.journal_dir);
    fail_at_part_two();
    store.list_status = status;
    auto again = upload();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(store.listed, std::vector<std::string>{"up-1"});
    EXPECT_TRUE(store.aborted.empty());
    EXPECT_EQ(store.parts_of("up-2"), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(store.completed, std::vector<std::string>{"up-2"});
    EXPECT_EQ(journals(), 0u);
  }
}

// Without a folder for the journal, or with a journal that cannot be written, the upload goes
// on without one (and so cannot resume).
TEST_F(MultipartJournal, AJournalThatCannotBeWrittenDoesNotStopTheUpload) {
  std::ofstream(dir.path() / "a-file") << "x";
  const auto blocked = *journal_path(options.journal_dir, "fake", "obj");
  fs::create_directories(blocked / "held");  // a folder where the journal's file would go
  for (const auto& [name, folder] : {std::pair{"no folder", dir.path() / "a-file" / "journal"},
                                     std::pair{"unwritable journal", options.journal_dir}}) {
    SCOPED_TRACE(name);
    store.reset();
    options.journal_dir = folder;
    store.failing_part = 2;
    ASSERT_FALSE(upload());
    store.failing_part.reset();
    auto again = upload();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(store.started, 2) << "nothing to resume from";
    EXPECT_EQ(store.completed, std::vector<std::string>{"up-2"});
  }
  EXPECT_TRUE(fs::is_directory(blocked));
}

// One bucket through two profiles: two journals, and neither profile takes up the other's upload.
TEST_F(MultipartJournal, TwoProfilesOfOneBucketKeepTwoJournals) {
  fail_at_part_two();
  ASSERT_TRUE(upload("other"));
  EXPECT_TRUE(store.listed.empty()) << "the other profile does not resume this one's upload";
  EXPECT_EQ(store.completed, std::vector<std::string>{"up-2"});
  ASSERT_TRUE(journal()) << "the first profile's journal stays";
  ASSERT_TRUE(upload());
  EXPECT_EQ(store.completed, (std::vector<std::string>{"up-2", "up-1"}));
  EXPECT_NE(journal_path(options.journal_dir, "fake", "obj"), journal_path(options.journal_dir, "other", "obj"));
  EXPECT_NE(journal_path(options.journal_dir, "fake", "obj"), journal_path(options.journal_dir, "fake", "obj2"));
}

TEST(MultipartJournalFile, FormatAndReading) {
  MpJournal j{.v = 1, .endpoint = "", .bucket = "b", .key = "k\"ey", .upload_id = "u", .size = 16777217,
              .part_size = 16777216, .mtime_ns = (MtimeNs{1} << 64) + 5};
  const std::string text = journal_to_json(j);
  EXPECT_EQ(text, "{\"v\":1,\"endpoint\":\"\",\"bucket\":\"b\",\"key\":\"k\\\"ey\",\"upload_id\":\"u\",\"size\":16777217,"
                  "\"part_size\":16777216,\"mtime_ns\":18446744073709551621}");
  auto back = parse_journal(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, j);
  EXPECT_TRUE(journal_fits(*back, 16777217, 16777216, (MtimeNs{1} << 64) + 5));
  EXPECT_FALSE(journal_fits(*back, 16777217, 16777216, (MtimeNs{1} << 64) + 4));
  EXPECT_FALSE(journal_fits(*back, 16777217, 8388608, (MtimeNs{1} << 64) + 5));
  EXPECT_TRUE(parse_journal(" {\"mtime_ns\" : 7, \"v\":1,\"endpoint\":\"\",\"bucket\":\"b\",\"key\":\"k\",\"upload_id\":\"u\","
                            "\"size\":1,\"part_size\":2, \"x\":null}\n"));
  const std::string rest = ",\"endpoint\":\"\",\"bucket\":\"b\",\"key\":\"k\",\"upload_id\":\"u\",\"size\":1,\"part_size\":2";
  for (const std::string& bad : {"{" + rest.substr(1) + ",\"mtime_ns\":1}",                       // no v
                                "{\"v\":1" + rest + "}",                                          // no mtime_ns
                                "{\"v\":1,\"v\":1" + rest + ",\"mtime_ns\":1}",                   // v twice
                                "{\"v\":1" + rest + ",\"mtime_ns\":1.5}",                         // a fraction
                                "{\"v\":1" + rest + ",\"mtime_ns\":-1}",                          // a sign
                                "{\"v\":1" + rest + ",\"mtime_ns\":1e3}",                         // an exponent
                                "{\"v\":1" + rest + ",\"mtime_ns\":340282366920938463463374607431768211456}",
                                "{\"v\":\"1\"" + rest + ",\"mtime_ns\":1}", std::string("[1]")}) {
    EXPECT_FALSE(parse_journal(bad)) << bad;
  }
  EXPECT_TRUE(parse_journal("{\"v\":1" + rest + ",\"mtime_ns\":340282366920938463463374607431768211455}"));
  // The name: the SHA-256 of "<profile id>|<key>".
  testkit::ScratchDir dir("nilvo-s3-journal-name");
  const auto digest = core::sha256(std::string_view("p1|a/b"));
  EXPECT_EQ(journal_path(dir.path() / "s3_multipart", "p1", "a/b"),
            dir.path() / "s3_multipart" / (core::hex_encode(core::ByteView(digest.data(), digest.size())) + ".json"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "s3_multipart"));
}

}  // namespace
}  // namespace nilvo::s3
