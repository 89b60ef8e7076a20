// The Drive client against the fake Drive server: tokens, look-ups, folders, uploads, downloads.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <tuple>

#include "drive/client.hpp"
#include "drive/drive_store.hpp"
#include "drive/tests/support/drive_fake.hpp"
#include "runtime/parallel_for.hpp"
#include "tests/testkit/ci_skip.hpp"
#include "tests/testkit/scratch_dir.hpp"

namespace nilvo::drive {
namespace {

namespace fs = std::filesystem;

std::string random_data(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

void write_file(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Files in a folder other than the ones named.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DriveText, EscapingSizesRangesAndLifetimes) {
  EXPECT_EQ(drive_query_escape("it's"), "it\\'s");
  EXPECT_EQ(drive_query_escape("a\\b"), "a\\\\b");
  EXPECT_EQ(drive_query_escape("\\'"), "\\\\\\'");
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{
           {"+12", 12}, {"007", 7}, {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", {}},
           {"-0", {}}, {"", {}}, {"+", {}}, {" 1", {}}, {"1.5", {}}}) {
    FileMeta m{.id = "i", .name = "n", .mime_type = {}, .size = text, .modified_time = {}};
    EXPECT_EQ(size_bytes(m), want) << text;
  }
  EXPECT_EQ(*parse_probe_range(std::nullopt), 0u);
  EXPECT_EQ(*parse_probe_range("bytes=0-99"), 100u);
  EXPECT_EQ(*parse_probe_range("99"), 100u);
  EXPECT_EQ(*parse_probe_range("bytes=0-+5"), 6u);
  EXPECT_EQ(parse_probe_range("bytes=0-").error(), "unparseable Range header on the status probe: bytes=0-");
  EXPECT_FALSE(parse_probe_range("bytes=0-9x"));
  EXPECT_EQ(token_lifetime(3600), std::chrono::seconds(3480));
  EXPECT_EQ(token_lifetime(150), std::chrono::seconds(60));
  EXPECT_EQ(token_lifetime(100), std::chrono::seconds(60));
  EXPECT_EQ(token_lifetime(std::nullopt), std::chrono::seconds(3480));
  std::string long_text;
  for (int i = 0; i < 700; ++i) long_text += "\xC3\xA9";  // é
  EXPECT_EQ(truncate_text(long_text).size(), 1200u);
  EXPECT_EQ(truncate_text("short"), "short");
}

// Drive's replies are read strictly: a member given twice, a missing id or name and a value of
// the wrong type fail to decode, with the JSON reader's own text after the label; a null
// optional member is absent and other members are skipped.
TEST(DriveReplies, FileMetadataIsDecodedStrictly) {
  const auto reply = [](std::string body) {
    net::HttpClientResponse r;
    r.status = 200;
    r.body = std::move(body);
    return r;
  };
  const struct {
    const char* body;
    const char* error;  // how the error begins after "files.get parse: "; none: decoded
  } metas[] = {
      {R"({"id":"a","name":"n","mimeType":null,"size":"7","extra":[1]})", nullptr},
      {R"({"id":"a","name":"n","id":"b"})", "duplicate field `id`"},
      {R"({"id":"a","name":"n","size":"1","size":"2"})", "duplicate field `size`"},
      {R"({"id":"a","name":"n","mimeType":null,"mimeType":"text/plain"})", "duplicate field `mimeType`"},
      {R"({"id":"a"})", "missing field `name`"},
      {R"({"id":"a","name":"n","size":7})", "size: invalid type: integer `7`, expected a string"},
      {R"(["a","n"])", "invalid type: sequence, expected struct FileMeta"},
  };
  for (const auto& m : metas) {
    SCOPED_TRACE(m.body);
    auto meta = drive_read_meta(reply(m.body), "files.get");
    if (!m.error) {
      ASSERT_TRUE(meta) << meta.error();
      EXPECT_EQ(meta->id, "a");
      EXPECT_FALSE(meta->mime_type);
      EXPECT_EQ(meta->size, "7");
      continue;
    }
    ASSERT_FALSE(meta);
    EXPECT_TRUE(meta.error().starts_with(std::string("files.get parse: ") + m.error)) << meta.error();
    EXPECT_TRUE(meta.error().ends_with(m.body)) << meta.error();
  }
  const struct {
    const char* body;
    const char* error;
  } lists[] = {
      {R"({"files":[{"id":"a","name":"n"}],"nextPageToken":"t"})", nullptr},
      {R"({"files":[{"id":"a","name":"n","name":"m"}]})", "files[0]: duplicate field `name`"},
      {R"({"files":[],"files":[{"id":"a","name":"n"}]})", "duplicate field `files`"},
      {R"({"files":[],"nextPageToken":"t","nextPageToken":"u"})", "duplicate field `nextPageToken`"},
  };
  for (const auto& l : lists) {
    SCOPED_TRACE(l.body);
    auto page = read_file_list(reply(l.body), "files.list");
    if (!l.error) {
      ASSERT_TRUE(page) << page.error();
      ASSERT_EQ(page->first.size(), 1u);
      EXPECT_EQ(page->second, "t");
      continue;
    }
    ASSERT_FALSE(page);
    EXPECT_TRUE(page.error().starts_with(std::string("files.list parse: ") + l.error)) << page.error();
  }
  EXPECT_EQ(*drive_read_id(reply(R"({"id":"a","name":"n"})"), "files.create (folder)"), "a");
  auto twice = drive_read_id(reply(R"({"id":"a","id":"b"})"), "files.create (folder)");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().starts_with("files.create (folder) parse: duplicate field `id`")) << twice.error();
}

class DriveClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = testing::DriveFake::start();
    if (!fake) {
      NILVO_SKIP_UNLESS_CI() << fake.error();
    }
    fake_ = std::move(*fake);
    refresh_ = fake_->refresh_token();
    ASSERT_FALSE(refresh_.empty());
  }

  static DriveTimings quick() {
    DriveTimings t;
    t.retry_wait = std::chrono::milliseconds(10);
    t.upload_retry_wait = std::chrono::milliseconds(10);
    return t;
  }
  DriveClient client(DriveTimings timings = quick()) const {
    return DriveClient(OAuthConfig{testing::kClientId, testing::kClientSecret}, refresh_, nullptr, fake_->endpoints(),
                       timings);
  }
  // Stall guards of one second.
  DriveClient impatient_client() const {
    auto t = quick();
    t.reply_wait = std::chrono::seconds(1);
    t.stall_limit = std::chrono::seconds(1);
    t.upload_retries = 1;
    return client(t);
  }

  std::string upload(const DriveClient& c, const std::string& drive_path, const std::string& data) {
    const fs::path local = dir_.path() / "up" / std::to_string(uploads_++);
    write_file(local, data);
    auto id = drive_upload_file(c, local, drive_path);
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }

  std::unique_ptr<testing::DriveFake> fake_;
  std::string refresh_;
  testkit::ScratchDir dir_{"nilvo-drive"};
  int uploads_ = 0;
};

TEST_F(DriveClientTest, AccessTokenCachedRefreshedAfter401AndRevocationExplained) {
  auto c = client();
  // Four requests at once on copies of one handle with an empty cache: one refresh.
  std::atomic<int> answered{0};
  runtime::parallel_for(4, 4, [&](std::size_t, std::size_t) {
    DriveClient copy = c;
    if (auto email = drive_about(copy); email && *email == "drive-user@example.test") ++answered;
  });
  EXPECT_EQ(answered.load(), 4);
  EXPECT_EQ(*drive_about(c), "drive-user@example.test");
  EXPECT_EQ(fake_->stats()["tokenRefresh"], 1);
  fake_->control("expireTokens=1");
  EXPECT_EQ(*drive_about(c), "drive-user@example.test");
  auto stats = fake_->stats();
  EXPECT_EQ(stats["tokenRefresh"], 2);
  EXPECT_EQ(stats["unauthorized"], 1);

  fake_->control("expireTokens=1&failToken=1");
  auto refused = drive_about(c);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Google token refresh: HTTP 400 Bad Request {\"error\":\"invalid_grant\""))
      << refused.error();
  EXPECT_TRUE(refused.error().ends_with("\nIf the grant was revoked, edit the integration and sign in again."));

  // Server errors are retried (three sends in all), then reported with the label.
  fake_->control("failToken=0&failStatus=503,3");
  auto failed = drive_about(c);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("about.get: HTTP 503 Service Unavailable ")) << failed.error();
  fake_->control("failStatus=503,2");
  EXPECT_TRUE(drive_about(c));
  // A second 401 in a row is handed on (after one forced refresh).
  const int refreshes = fake_->stats()["tokenRefresh"];
  fake_->control("failStatus=401,2");
  auto unauthorized = drive_about(c);
  ASSERT_FALSE(unauthorized);
  EXPECT_TRUE(unauthorized.error().starts_with("about.get: HTTP 401 Unauthorized {")) << unauthorized.error();
  EXPECT_EQ(fake_->stats()["tokenRefresh"].get<int>() - refreshes, 1);
}

TEST_F(DriveClientTest, ListsPageByPageAndFindsNamesThatNeedEscaping) {
  auto c = client();
  const std::string tricky = "it's a \\ 'quoted' name.txt";
  upload(c, "box/" + tricky, "tricky");
  for (int i = 0; i < 4; ++i) upload(c, "box/f" + std::to_string(i), std::string(static_cast<std::size_t>(i), 'x'));
  upload(c, "box/sub/inner.bin", "inner");
  fake_->control("maxPage=2");
  auto folder = drive_ensure_folder(c, "box", false);
  ASSERT_TRUE(folder && *folder);
  const int lists_before = fake_->stats()["list"];
  auto listed = drive_list(c, **folder);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 6u);
  EXPECT_EQ(fake_->stats()["list"].get<int>() - lists_before, 3);  // three pages of two

  // A fresh handle has no cache: the tricky name is found through the search expression.
  auto fresh = client();
  auto found = drive_resolve_path(fresh, "/box/" + tricky + "/", DriveKind::File);
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error());
  const std::string query = fake_->stats()["lastQuery"];
  EXPECT_TRUE(query.starts_with(R"(name = 'it\'s a \\ \'quoted\' name.txt' and ')")) << query;
  EXPECT_FALSE(*drive_resolve_path(fresh, "box/sub", DriveKind::File));  // a folder is no file
  EXPECT_FALSE(*drive_resolve_path(fresh, "box/missing/x", DriveKind::Any));
  EXPECT_FALSE(*drive_resolve_path(fresh, "///", DriveKind::Any));

  auto walked = drive_walk_folder(fresh, "box");
  ASSERT_TRUE(walked) << walked.error();
  std::vector<std::string> paths;
  for (const auto& w : *walked) paths.push_back(w.path + ":" + std::to_string(w.size));
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"box/f0:0", "box/f1:1", "box/f2:2", "box/f3:3", "box/it's a \\ 'quoted' name.txt:6",
                                             "box/sub/inner.bin:5"}));
}

TEST_F(DriveClientTest, FoldersAreCreatedOnceAndCached) {
  auto c = client();
  auto made = drive_ensure_folder(c, "/docs/2024/", true);
  ASSERT_TRUE(made && *made) << (made ? "none" : made.error());
  auto stats = fake_->stats();
  EXPECT_EQ(stats["create"], 2);
  const int lists = stats["list"];
  auto again = drive_ensure_folder(c, "docs//2024", true);
  EXPECT_EQ(*again, *made);
  EXPECT_EQ(fake_->stats()["list"], lists);  // answered from the cache
  EXPECT_EQ(*drive_ensure_folder(c, "", false), std::optional<std::string>("root"));
  EXPECT_FALSE(*drive_ensure_folder(c, "nothing/here", false));
  EXPECT_EQ(fake_->stats()["create"], 2);

  // Another handle finds the folders instead of making new ones.
  auto other = client();
  EXPECT_EQ(*drive_ensure_folder(other, "docs/2024", true), *made);
  EXPECT_EQ(fake_->stats()["create"], 2);
  c.folder_cache_forget("docs");
  EXPECT_FALSE(c.folder_cache_lookup("docs/2024", DriveKind::Any));
}

TEST_F(DriveClientTest, UploadsEmptySmallAndChunkedFilesAndResumesAfterACutChunk) {
  auto c = client();
  const std::vector<std::pair<std::string, std::string>> files{
      {"up/empty.bin", ""}, {"up/small.txt", "hello drive"}, {"up/chunks.bin", random_data(3 * kUploadChunk + 17, 7)}};
  for (const auto& [path, data] : files) {
    ASSERT_FALSE(upload(c, path, data).empty()) << path;
    const fs::path out = dir_.path() / "down" / path;
    auto got = drive_download(c, path, out, {}, 4);
    ASSERT_TRUE(got) << path << ": " << got.error();
    EXPECT_EQ(read_file(out), data) << path;
  }
  // The same name again replaces the content of the one file.
  upload(c, "up/small.txt", "second content");
  auto listed = drive_list(c, **drive_ensure_folder(c, "up", false));
  EXPECT_EQ(listed->size(), 3u);
  ASSERT_TRUE(drive_download(c, "up/small.txt", dir_.path() / "second.txt", {}, 1));
  EXPECT_EQ(read_file(dir_.path() / "second.txt"), "second content");

  // The connection drops after 300000 bytes; the server kept the first whole chunk, and the
  // upload goes on from there.
  const std::string big = random_data(5 * kUploadChunk + 3, 9);
  fake_->control("cutUpload=300000");
  const int puts_before = fake_->stats()["uploadPuts"];
  std::vector<std::uint64_t> seen;
  const fs::path local = dir_.path() / "resume.bin";
  write_file(local, big);
  auto id = drive_upload_file(c, local, "up/resume.bin", [&](std::uint64_t done, std::uint64_t) { seen.push_back(done); });
  ASSERT_TRUE(id) << id.error();
  auto stats = fake_->stats();
  EXPECT_EQ(stats["uploadPuts"].get<int>() - puts_before, 2);
  const auto& offsets = stats["putOffsets"];
  EXPECT_EQ(offsets[offsets.size() - 1], kUploadChunk);
  EXPECT_GE(stats["probes"].get<int>(), 1);
  ASSERT_TRUE(drive_download(c, "up/resume.bin", dir_.path() / "resume.out", {}, 1));
  EXPECT_EQ(read_file(dir_.path() / "resume.out"), big);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), big.size());

  // A session the server no longer knows is reported as expired, not retried without end.
  fake_->control("cutUpload=300000&forgetCut=1");
  auto expired = drive_upload_file(c, local, "up/expired.bin");
  EXPECT_EQ(expired.error(), "the upload session expired — retry the upload");
  fake_->control("forgetCut=0");
}

TEST_F(DriveClientTest, RangedDownloadIsByteExactAndTruncatedBodiesLeaveNothing) {
  auto c = client();
  const std::string big = random_data(kRangeLength + 5, 3);
  upload(c, "big.bin", big);
  const fs::path out = dir_.path() / "out" / "big.bin";
  auto got = drive_download(c, "big.bin", out, {}, 2);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(read_file(out), big);
  auto ranges = fake_->stats()["ranges"];
  std::vector<std::string> asked(ranges.begin(), ranges.end());
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"bytes=0-16777215", "bytes=16777216-16777220"}));

  const std::string small = random_data(100000, 4);
  upload(c, "small.bin", small);
  const fs::path dest = dir_.path() / "trunc" / "small.bin";
  write_file(dest, "the previous file");
  struct Case {
    std::string control;
    std::size_t parallel;
    std::string path;
    std::string error_start;
  };
  for (const auto& k : std::vector<Case>{
           {"shortDownload=1", 1, "small.bin", "download: got 50000 bytes of the 100000 expected"},
           {"dropDownload=3", 1, "small.bin", "download: "},
           {"shortDownload=1", 2, "big.bin", "ranged download: got "}}) {
    fake_->control(k.control);
    const fs::path target = k.path == "small.bin" ? dest : dir_.path() / "trunc" / "big.bin";
    auto cut = drive_download(c, k.path, target, {}, k.parallel);
    ASSERT_FALSE(cut) << k.control;
    EXPECT_TRUE(cut.error().starts_with(k.error_start)) << cut.error();
  }
  fake_->control("shortDownload=0&dropDownload=0");
  // The earlier file is untouched, and no partial file is left beside it.
  EXPECT_EQ(read_file(dest), "the previous file");
  EXPECT_EQ(leftovers(dest.parent_path()), std::vector<std::string>{"small.bin"});

  // A Google-native document has no binary content: refused before anything is created.
  const std::string url = fake_->endpoints().api + "/files?fields=id";
  auto made = drive_send(
      c,
      [&] {
        return make_request("POST", url, {{"Content-Type", "application/json"}},
                            R"({"mimeType":"application/vnd.google-apps.document","name":"notes","parents":["root"]})");
      },
      drive_options(), "create");
  ASSERT_TRUE(made && made->status == 200);
  auto native = drive_download(c, "notes", dir_.path() / "native" / "notes", {}, 1);
  EXPECT_EQ(native.error(),
            "this is a Google-native document (Docs/Sheets/…) with no binary content — download it from Google Drive "
            "itself");
  EXPECT_FALSE(fs::exists(dir_.path() / "native"));

  auto missing = drive_download(c, "/nope/x.bin", dir_.path() / "x.bin", {}, 1);
  EXPECT_EQ(missing.error(), "no such file in Drive: /nope/x.bin");
  EXPECT_FALSE(fs::exists(dir_.path() / "x.bin"));
}

using Clock = std::chrono::steady_clock;

// An upload attempt whose bytes stop moving fails with the stall text; the next attempt goes
// on from what the session's status probe reports.
TEST_F(DriveClientTest, StalledUploadAttemptsEndAndTheNextGoesOnFromTheProbe) {
  auto c = impatient_client();
  const std::string data = random_data(24 * 1024 * 1024 + 5, 11);
  const fs::path local = dir_.path() / "stall.bin";
  write_file(local, data);
  constexpr std::uint64_t kHeld = 4 * kUploadChunk;

  // The server reads the first 1 MiB of the first attempt, then stops reading and answering.
  fake_->control("stallUpload=" + std::to_string(kHeld) + ",1");
  std::vector<std::uint64_t> seen;
  auto started = Clock::now();
  auto id = drive_upload_file(c, local, "stall/resumed.bin", [&](std::uint64_t done, std::uint64_t total) {
    EXPECT_LE(done, total);
    seen.push_back(done);
  });
  ASSERT_TRUE(id) << id.error();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(15));
  auto stats = fake_->stats();
  auto offsets = stats["putOffsets"].get<std::vector<std::uint64_t>>();
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, kHeld}));
  EXPECT_GE(stats["probes"].get<int>(), 1);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), data.size());
  // While the attempt hung, the ticks kept reporting the same count.
  bool repeated = false;
  for (std::size_t i = 1; i < seen.size(); ++i) repeated = repeated || (seen[i] == seen[i - 1] && seen[i] < data.size());
  EXPECT_TRUE(repeated);
  ASSERT_TRUE(drive_download(c, "stall/resumed.bin", dir_.path() / "resumed.out", {}, 1));
  EXPECT_EQ(read_file(dir_.path() / "resumed.out"), data);

  // Every attempt hangs: after its retry the upload ends with the stall text, and no file is
  // made in Drive.
  fake_->control("stallUpload=" + std::to_string(kHeld) + ",2");
  started = Clock::now();
  auto failed = drive_upload_file(c, local, "stall/failed.bin");
  const auto took = Clock::now() - started;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "upload stalled (no bytes moved for 2 minutes)");
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(15));
  offsets = fake_->stats()["putOffsets"].get<std::vector<std::uint64_t>>();
  EXPECT_EQ(std::vector<std::uint64_t>(offsets.end() - 2, offsets.end()), (std::vector<std::uint64_t>{0, kHeld}));
  EXPECT_FALSE(*drive_resolve_path(client(), "stall/failed.bin", DriveKind::Any));
}

// Any attempt that does not bring the file's id is tried again from what the session holds, a
// refused status (a 4xx included) as much as a cut connection; a probe answer that says nothing
// usable leaves the offset as it was. Progress starts at (0, size). After the last retry the
// attempt's own text is the error.
TEST_F(DriveClientTest, RefusedAttemptsAreRetriedAndTheLastOneNamesItsStatus) {
  auto c = client();
  const std::string data = random_data(3 * kUploadChunk + 9, 13);
  const fs::path local = dir_.path() / "refused.bin";
  write_file(local, data);

  fake_->control("failSessionPut=400,1");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  auto id = drive_upload_file(c, local, "refused/once.bin",
                              [&](std::uint64_t done, std::uint64_t total) { seen.emplace_back(done, total); });
  ASSERT_TRUE(id) << id.error();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), (std::pair<std::uint64_t, std::uint64_t>{0, data.size()}));
  EXPECT_EQ(seen.back(), (std::pair<std::uint64_t, std::uint64_t>{data.size(), data.size()}));
  ASSERT_TRUE(drive_download(c, "refused/once.bin", dir_.path() / "once.out", {}, 1));
  EXPECT_EQ(read_file(dir_.path() / "once.out"), data);

  // The first attempt is cut after one chunk; the probe's Range is unreadable, so the next
  // attempt goes again from 0, which the session refuses; the probe after it is read and the
  // upload ends from the offset it gives.
  const int puts_before = fake_->stats()["uploadPuts"];
  fake_->control("cutUpload=300000&badProbeRange=1");
  auto resumed = drive_upload_file(c, local, "refused/resumed.bin");
  ASSERT_TRUE(resumed) << resumed.error();
  auto stats = fake_->stats();
  EXPECT_EQ(stats["uploadPuts"].get<int>() - puts_before, 3);
  auto offsets = stats["putOffsets"].get<std::vector<std::uint64_t>>();
  EXPECT_EQ(std::vector<std::uint64_t>(offsets.end() - 3, offsets.end()),
            (std::vector<std::uint64_t>{0, 0, kUploadChunk}));
  ASSERT_TRUE(drive_download(c, "refused/resumed.bin", dir_.path() / "resumed.out", {}, 1));
  EXPECT_EQ(read_file(dir_.path() / "resumed.out"), data);

  // Refused every time: five attempts, then the fifth's text with its status number.
  const int before_all = fake_->stats()["uploadPuts"];
  fake_->control("failSessionPut=403,5");
  auto refused = drive_upload_file(c, local, "refused/never.bin");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("upload stream: HTTP 403 {")) << refused.error();
  EXPECT_NE(refused.error().find("injected session failure"), std::string::npos) << refused.error();
  EXPECT_EQ(fake_->stats()["uploadPuts"].get<int>() - before_all, 5);
}

// A reply that does not come within the reply wait, a body that stops, and a parallel transfer
// whose ranges stop moving all fail with their texts, leaving the earlier file as it was.
TEST_F(DriveClientTest, StalledDownloadsFailWithTheirTextsAndLeaveTheFileAlone) {
  auto c = impatient_client();
  const std::string small = random_data(100000, 5);
  const std::string big = random_data(kRangeLength + 5, 6);
  upload(c, "small.bin", small);
  upload(c, "big.bin", big);
  const fs::path dest = dir_.path() / "stalls" / "file.bin";
  write_file(dest, "the previous file");
  struct Case {
    std::string control;
    std::string path;
    std::size_t parallel;
    std::string error;
  };
  for (const auto& k : std::vector<Case>{
           {"slowReply=5000,1", "small.bin", 1, "download stalled waiting for Drive's response"},
           {"stallDownload=1", "small.bin", 1, "download stalled (no bytes for 2 minutes)"},
           {"slowReply=5000,1", "big.bin", 1, "download stalled waiting for Drive's response"},
           {"stallDownload=1", "big.bin", 2, "download stalled (no bytes for 2 minutes)"},
           {"stallDownload=2", "big.bin", 2, "download stalled (no bytes for 2 minutes)"}}) {
    const int media_before = fake_->stats()["media"];
    fake_->control(k.control);
    std::uint64_t last = 0;
    const auto started = Clock::now();
    auto got = drive_download(c, k.path, dest, [&](std::uint64_t done, std::uint64_t) { last = done; }, k.parallel);
    const auto took = Clock::now() - started;
    ASSERT_FALSE(got) << k.control << " " << k.path;
    EXPECT_EQ(got.error(), k.error) << k.control << " " << k.path;
    EXPECT_GE(took, std::chrono::seconds(1)) << k.control;
    EXPECT_LT(took, std::chrono::seconds(5)) << k.control;
    // A stalled request is not sent again.
    EXPECT_EQ(fake_->stats()["media"].get<int>() - media_before, k.parallel == 1 ? 1 : 2) << k.control;
    EXPECT_LT(last, k.path == "small.bin" ? small.size() : big.size()) << k.control;
    EXPECT_EQ(read_file(dest), "the previous file") << k.control;
    EXPECT_EQ(leftovers(dest.parent_path()), std::vector<std::string>{"file.bin"}) << k.control;
  }
  // The same guards on the store's streamed reads, whole and ranged.
  const DriveStore store(c);
  for (const auto& [control, range, error] : std::vector<std::tuple<std::string, std::optional<s3::ByteRange>, std::string>>{
           {"slowReply=5000,1", std::nullopt, "download stalled waiting for Drive's response"},
           {"stallDownload=1", std::nullopt, "download stalled (no bytes for 2 minutes)"},
           {"stallDownload=1", s3::ByteRange{10, 90009}, "download stalled (no bytes for 2 minutes)"}}) {
    fake_->control(control);
    const auto started = Clock::now();
    auto read = store.read("small.bin", range, [](std::string_view) { return true; });
    ASSERT_FALSE(read) << control;
    EXPECT_EQ(read.error(), error) << control;
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5)) << control;
  }

  // A missing file: the download says so in Drive's words, the existence check in the store's.
  auto missing = store.read("nothere.bin", std::nullopt, [](std::string_view) { return true; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no such file in Drive: nothere.bin");
  auto absent = store.head("nothere.bin");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(s3::is_no_such_object_error(absent.error(), "nothere.bin")) << absent.error();

  // A reply slower than usual but within the wait is fine.
  fake_->control("slowReply=300,1");
  ASSERT_TRUE(drive_download(c, "small.bin", dest, {}, 1));
  EXPECT_EQ(read_file(dest), small);
}

TEST_F(DriveClientTest, DeletesFilesAndFoldersAndReportsMissingOnes) {
  auto c = client();
  const std::string id = upload(c, "trash/a.txt", "a");
  upload(c, "trash/deep/b.txt", "b");
  ASSERT_TRUE(drive_delete(c, id));
  auto gone = drive_delete(c, id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("files.delete: HTTP 404 Not Found {")) << gone.error();
  auto folder = drive_ensure_folder(c, "trash", false);
  ASSERT_TRUE(drive_delete(c, **folder));
  auto fresh = client();
  EXPECT_FALSE(*drive_resolve_path(fresh, "trash/deep/b.txt", DriveKind::Any));

  auto moved_from = upload(c, "m/one.txt", "one");
  ASSERT_TRUE(drive_move(c, "m/one.txt", "n/two.txt"));
  auto after = client();
  EXPECT_EQ(*drive_resolve_path(after, "n/two.txt", DriveKind::File), std::optional<std::string>(moved_from));
  EXPECT_FALSE(*drive_resolve_path(after, "m/one.txt", DriveKind::File));
}

// A rename in place is one update with no folder look-up; a folder takes its content along; the
// cache follows the item; a refused update and a missing item give the rename's own texts.
TEST_F(DriveClientTest, RenamesInPlaceMovesFoldersAndKeepsTheCacheInStep) {
  auto c = client();
  const std::string file = upload(c, "docs/2024/report.txt", "report");
  upload(c, "docsx/other.txt", "other");
  const int creates = fake_->stats()["create"];
  ASSERT_TRUE(drive_move(c, "docs/2024/report.txt", "/docs/2024/final.txt/"));
  auto stats = fake_->stats();
  EXPECT_EQ(stats["create"].get<int>() - creates, 0);  // no parent made, none named in the update
  EXPECT_EQ(stats["lastPatch"], "/files/" + file + "?fields=id");
  EXPECT_EQ(*drive_resolve_path(client(), "docs/2024/final.txt", DriveKind::File), std::optional<std::string>(file));

  // The folder: one update; its old path and everything below leave the cache, docsx stays.
  const std::string docs = **drive_ensure_folder(c, "docs", false);
  const int patches = stats["patches"];
  ASSERT_TRUE(drive_move(c, "docs", "papers"));
  EXPECT_EQ(fake_->stats()["patches"].get<int>() - patches, 1);
  EXPECT_EQ(c.folder_cache_lookup("papers", DriveKind::Folder), std::optional<std::string>(docs));
  EXPECT_FALSE(c.folder_cache_lookup("docs", DriveKind::Any));
  EXPECT_FALSE(c.folder_cache_lookup("docs/2024", DriveKind::Any));
  EXPECT_TRUE(c.folder_cache_lookup("docsx", DriveKind::Folder));
  EXPECT_EQ(*drive_resolve_path(c, "papers/2024/final.txt", DriveKind::File), std::optional<std::string>(file));
  EXPECT_FALSE(*drive_resolve_path(client(), "docs/2024/final.txt", DriveKind::Any));

  // A move out of the root names "root" as the parent it leaves.
  const std::string top = upload(c, "top.txt", "top");
  const std::string papers = **drive_ensure_folder(c, "papers", false);
  ASSERT_TRUE(drive_move(c, "top.txt", "papers/top.txt"));
  EXPECT_EQ(fake_->stats()["lastPatch"], "/files/" + top + "?fields=id&addParents=" + papers + "&removeParents=root");

  for (const auto& [control, from, error] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"failStatus=404,1", "papers/top.txt", "rename: HTTP 404 Not Found {"},
           {"failStatus=403,1", "papers/top.txt", "rename: HTTP 403 Forbidden {"},
           {"failStatus=503,3", "papers/top.txt", "rename: HTTP 503 Service Unavailable {"},
           {"", "/", "no such file in Drive: "},
           {"", "/nowhere/x.txt/", "no such file in Drive: nowhere/x.txt"}}) {
    if (!control.empty()) fake_->control(control);
    auto refused = drive_move(c, from, "papers/renamed.txt");
    ASSERT_FALSE(refused) << control << from;
    if (control.empty()) EXPECT_EQ(refused.error(), error);
    else EXPECT_TRUE(refused.error().starts_with(error)) << refused.error();
  }
  EXPECT_EQ(*drive_resolve_path(client(), "papers/top.txt", DriveKind::File), std::optional<std::string>(top));
}

}  // namespace
}  // namespace nilvo::drive
