/*
 * Checks the monthly archive files on real files in a temporary folder: their names, the gzip
 * member format, appends, repair after an interrupted append, and rewrites. The ArchiveTest
 * fixture gives each test a folder of its own and collects log lines in lines_, so a test can
 * check both the bytes on disk and the messages. Files are built through append or, where an exact
 * or damaged layout is needed, by writing gzip_member output directly. gunzip then reads the rows
 * back, and members counts the gzip members.
 */
#include "signal-server/history/archive.hpp"
#include "signal-server/history/archive_gzip.hpp"
#include "signal-server/history/tests/support/gunzip.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace nilvo::signal_server {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole file. The stream closes on return, so the bytes are written out before the
// test reads the path again.
void write_bytes(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

using testing::gunzip;

// Scans from byte 0 to the file's present size. The damaged flag is written only when the caller
// passes a pointer.
std::size_t members(const fs::path& p, bool* damaged = nullptr) {
  int fd = ::open(p.c_str(), O_RDONLY);
  auto scan = scan_members(fd, 0, fs::file_size(p), 8192, nullptr);
  ::close(fd);
  if (damaged) *damaged = scan->damaged;
  return scan->members;
}

// row(1) is {"id":1,"user_sub":"u"} plus a line break. The comma after the id keeps a search for
// row 1 from matching row 10. The user is inserted without JSON escaping, so pass plain text.
std::string row(int id, std::string_view user = "u") {
  return "{\"id\":" + std::to_string(id) + ",\"user_sub\":\"" + std::string(user) + "\"}\n";
}

class ArchiveTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, hence the mutable string, and dir_ takes the name
  // only afterwards. A fatal failure here keeps the test body from running.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "nilvo-archive-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::expected<void, core::IoError> append(const std::string& name, const std::string& text) {
    return append_archive_files(dir_, {{name, text}}, log_);
  }
  std::string logged() const {
    std::string all;
    for (auto& l : lines_) all += l + "\n";
    return all;
  }

  fs::path dir_;
  std::vector<std::string> lines_;
  // Captures this, so messages land in lines_ in the order logged. A test with several phases
  // clears lines_ between them if it checks positions or counts.
  ArchiveLog log_ = [this](const std::string& l) { lines_.push_back(l); };
};

// The first two cases are neighbouring seconds on either side of a month's end. For -1 the day
// must be rounded down: truncating -1 / 86400 gives day 0 and the wrong month, 1970-01.
TEST(ArchiveFileName, MonthOfTheUtcDate) {
  struct Case {
    std::int64_t t;
    const char* name;
  } cases[] = {
      {1764547199, "sessions-2025-11.jsonl.gz"},  // 2025-11-30 23:59:59 UTC
      {1764547200, "sessions-2025-12.jsonl.gz"},
      {0, "sessions-1970-01.jsonl.gz"},
      {-1, "sessions-1969-12.jsonl.gz"},
      {951782400, "sessions-2000-02.jsonl.gz"},  // 2000-02-29
  };
  for (auto& c : cases) EXPECT_EQ(archive_file_name(c.t), c.name) << c.t;
}

TEST(GzipMember, HeaderFieldsAndStandardDecoding) {
  auto m = gzip_member("hello\n");
  // 18 is the 10 header bytes compared below plus the 8 trailer bytes, the least a member can
  // have.
  ASSERT_GE(m.size(), 18u);
  const unsigned char want[10] = {31, 139, 8, 0, 0, 0, 0, 0, 0, 255};
  EXPECT_EQ(std::memcmp(m.data(), want, 10), 0);
  // Trailer: CRC-32 and length, little-endian.
  EXPECT_EQ(static_cast<unsigned char>(m[m.size() - 4]), 6);
  auto crc = crc32(0, reinterpret_cast<const Bytef*>("hello\n"), 6);
  EXPECT_EQ(std::memcmp(m.data() + m.size() - 8, &crc, 4), 0);  // x86-64 is little-endian
}

TEST_F(ArchiveTest, AppendsOneMemberPerCallReadableByStandardReaders) {
  auto name = "sessions-2025-11.jsonl.gz";
  ASSERT_TRUE(append(name, row(1) + row(2)));
  ASSERT_TRUE(append(name, row(3)));
  ASSERT_TRUE(append_archive_files(dir_, {{name, row(4)}, {"sessions-2025-12.jsonl.gz", row(5)}}, log_));
  // Three calls touched this file, with two rows, one row and one row, so it has three members for
  // four rows. The last call also wrote to the December file, which does not count here.
  EXPECT_EQ(members(dir_ / name), 3u);
  EXPECT_EQ(gunzip(dir_ / name), row(1) + row(2) + row(3) + row(4));
  EXPECT_EQ(gunzip(dir_ / "sessions-2025-12.jsonl.gz"), row(5));
  EXPECT_TRUE(lines_.empty()) << logged();
}

// Each case writes rows 1 and 2 as separate members, damages the end of the file, then appends
// rows 2 and 3. The append must cut back to the end of the last complete member before it writes,
// or the new member would sit behind unreadable bytes.
TEST_F(ArchiveTest, TornTailIsCutAndItsRowsArchivedAgain) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string& whole, const std::string& last)> damage;
    std::size_t torn;  // bytes expected to be cut
  };
  // Used for its length: with the file cut by 10 bytes, this member's remaining size() - 10 bytes
  // are the torn part. That holds as long as append produces the same bytes as gzip_member for the
  // same text.
  auto last_member = gzip_member(row(2));
  std::vector<Case> cases = {
      {"last member cut short",
       [](const std::string& whole, const std::string&) { return whole.substr(0, whole.size() - 10); },
       last_member.size() - 10},
      {"garbage after the last member",
       [](const std::string& whole, const std::string&) { return whole + "garbage!"; }, 8},
      {"a lone header", [](const std::string& whole, const std::string&) {
         return whole + std::string("\x1f\x8b\x08\0", 4); }, 4},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    lines_.clear();
    auto path = dir_ / "sessions-2025-01.jsonl.gz";
    fs::remove(path);
    ASSERT_TRUE(append(path.filename(), row(1)));
    ASSERT_TRUE(append(path.filename(), row(2)));
    auto whole = read_bytes(path);
    write_bytes(path, c.damage(whole, last_member));

    ASSERT_TRUE(append(path.filename(), row(2) + row(3)));
    ASSERT_GE(lines_.size(), 1u) << logged();  // then, when row 2's member survived, a skip line
    EXPECT_EQ(lines_[0], "nilvo-signal: archive " + path.string() + ": truncating " +
                             std::to_string(c.torn) +
                             " torn trailing byte(s) left by an interrupted append (those rows "
                             "were never deleted from PostgreSQL)");
    // Starts as true, so the check passes only if the scan itself reports no damage.
    bool damaged = true;
    members(path, &damaged);
    EXPECT_FALSE(damaged);
    auto content = gunzip(path);
    // A cut member's rows are archived again; a complete member's rows never twice.
    EXPECT_EQ(content.find(row(1)), content.rfind(row(1)));
    EXPECT_NE(content.find(row(3)), std::string::npos);
    // Equal first and last positions mean that the row does not occur twice. Row 2 is the telling
    // one: its member is gone in the first case and must be written again, but survives in the
    // other two and must be skipped.
    EXPECT_EQ(content.find(row(2)), content.rfind(row(2)));
  }
}

TEST_F(ArchiveTest, RowsAlreadyInCompleteMembersAreNotWrittenAgain) {
  auto name = "sessions-2025-03.jsonl.gz";
  ASSERT_TRUE(append(name, row(1) + row(2)));
  // The same batch again (its delete had failed), now with one more row.
  ASSERT_TRUE(append(name, row(1) + row(2) + row(3)));
  EXPECT_EQ(gunzip(dir_ / name), row(1) + row(2) + row(3));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("2 row(s) already archived"), std::string::npos) << lines_[0];
  // Nothing new at all: the file stays as it is.
  auto before = read_bytes(dir_ / name);
  // Row 3 is already in the second member, so nothing is left to write; comparing raw bytes also
  // rules out an added empty member, which gunzip would not show.
  ASSERT_TRUE(append(name, row(3)));
  EXPECT_EQ(read_bytes(dir_ / name), before);
  // A row that differs in any byte is a different row.
  ASSERT_TRUE(append(name, row(3, "v")));
  EXPECT_EQ(gunzip(dir_ / name), row(1) + row(2) + row(3) + row(3, "v"));
}

TEST_F(ArchiveTest, DamageInTheMiddleIsNeverCutAway) {
  auto name = "sessions-2025-04.jsonl.gz";
  auto path = dir_ / name;
  std::string a = gzip_member(row(1)), b = gzip_member(row(2)), c = gzip_member(row(3));
  // The CRC takes the bytes from size() - 8 to size() - 5, so this flips bits inside it and leaves
  // the compressed data intact.
  b[b.size() - 6] ^= 0x55;  // the middle member's CRC no longer matches
  write_bytes(path, a + b + c);
  auto before = read_bytes(path);

  auto r = append(name, row(4));
  ASSERT_FALSE(r);
  EXPECT_EQ(read_bytes(path), before) << "the file is left exactly as it was";
  ASSERT_EQ(lines_.size(), 1u);
  // The reported position is the start of the damaged member, which is the length of the complete
  // member before it. Complete data follows the damage, so cutting there as for a torn tail would
  // lose row 3.
  EXPECT_NE(lines_[0].find("damaged at byte " + std::to_string(a.size())), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[0].find("rows stay in PostgreSQL"), std::string::npos);

  // A rewrite keeps the complete members after the damage.
  lines_.clear();
  auto n = rewrite_session_archives(dir_, [](const nlohmann::json& row) {
    return row["id"] == 1 ? ArchiveEdit::drop() : ArchiveEdit::keep();
  }, log_);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1u);
  auto content = gunzip(path);
  EXPECT_NE(content.find(row(3)), std::string::npos) << content;
  EXPECT_EQ(content.find(row(1)), std::string::npos);
  EXPECT_EQ(members(path), 1u);
  EXPECT_NE(logged().find("damaged gzip member"), std::string::npos) << logged();
}

TEST_F(ArchiveTest, FailedWriteLeavesTheFileAtItsFormerLength) {
  auto name = "sessions-2025-05.jsonl.gz";
  ASSERT_TRUE(append(name, row(1)));
  auto size = fs::file_size(dir_ / name);
  std::string big;
  std::mt19937_64 rng(7);
  // Random ids compress badly, so 2000 of them need far more than the 100 bytes allowed below; the
  // fixed seed makes each run the same.
  for (int i = 0; i < 2000; ++i) big += "{\"id\":" + std::to_string(rng()) + "}\n";

  // A file-size limit makes the write fail part-way, as a full disk would.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ would kill the test process at the limit; when it is ignored, the write
  // returns an error instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = old;
  // Only the soft limit is lowered, so the process may raise it again. It is restored before the
  // assertions, because a failing ASSERT returns at once and would leave the limit on later tests.
  tight.rlim_cur = size + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  auto r = append(name, big);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r);
  EXPECT_EQ(fs::file_size(dir_ / name), size);
  EXPECT_EQ(gunzip(dir_ / name), row(1));
}

TEST_F(ArchiveTest, RewriteChangesOnlyFilesWithEdits) {
  auto nov = dir_ / "sessions-2025-11.jsonl.gz";
  auto dec = dir_ / "sessions-2025-12.jsonl.gz";
  auto jan = dir_ / "sessions-2026-01.jsonl.gz";
  write_bytes(nov, gzip_member(row(1, "gone") + row(2)) + gzip_member(row(3, "gone")));
  write_bytes(dec, gzip_member(row(4, "blank") + "\n  \n") + gzip_member(row(5)));
  write_bytes(jan, gzip_member(row(6) + "   \n"));
  // The name lacks the .gz ending, so the rewrite must pass it over; trying to read it as gzip
  // would fail.
  write_bytes(dir_ / "sessions-2025-10.jsonl", "not gzip, not ours");
  auto jan_before = read_bytes(jan);

  auto keep_all = rewrite_session_archives(dir_, [](const nlohmann::json&) { return ArchiveEdit::keep(); }, log_);
  ASSERT_TRUE(keep_all);
  EXPECT_EQ(*keep_all, 0u);
  EXPECT_EQ(members(nov), 2u);

  auto n = rewrite_session_archives(dir_, [](const nlohmann::json& r) {
    if (r["user_sub"] == "gone") return ArchiveEdit::drop();
    if (r["user_sub"] == "blank") return ArchiveEdit::replace(R"({"id":4,"user_sub":null})");
    return ArchiveEdit::keep();
  }, log_);
  ASSERT_TRUE(n) << n.error().message();
  // Two drops in November and one replacement in December; kept rows and removed blank lines are
  // not counted.
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(gunzip(nov), row(2));
  EXPECT_EQ(gunzip(dec), "{\"id\":4,\"user_sub\":null}\n" + row(5));  // blank lines gone too
  EXPECT_EQ(members(nov), 1u);
  EXPECT_EQ(members(dec), 1u);
  EXPECT_EQ(read_bytes(jan), jan_before) << "untouched, blank line and all";
  EXPECT_EQ(read_bytes(dir_ / "sessions-2025-10.jsonl"), "not gzip, not ours");
  // A leftover name with .tmp- would mean that a rewrite did not finish replacing its file.
  for (auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }

  // Dropping every row leaves a valid file with one empty member.
  auto all = rewrite_session_archives(dir_, [](const nlohmann::json&) { return ArchiveEdit::drop(); }, log_);
  ASSERT_TRUE(all);
  EXPECT_TRUE(fs::exists(nov));
  EXPECT_EQ(gunzip(nov), "");
  EXPECT_TRUE(lines_.empty()) << logged();
}

TEST_F(ArchiveTest, RewriteStopsAtAnUnparseableLineAndMissingFolderIsNoRows) {
  auto path = dir_ / "sessions-2025-07.jsonl.gz";
  // A syntax fault, and a number beyond a double (the JSON reader's out-of-range fault).
  for (std::string bad : {"{not json\n", "{\"id\":1e99999}\n"}) {
    // Row 1 comes first and is dropped by the callback, so an edit is already pending when the bad
    // line is met. The unchanged bytes show that it is discarded with the rest.
    write_bytes(path, gzip_member(row(1) + bad));
    auto before = read_bytes(path);
    auto r = rewrite_session_archives(dir_, [](const nlohmann::json&) { return ArchiveEdit::drop(); }, log_);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("archive " + path.string() + ": unparseable JSON line: "),
              std::string::npos) << r.error().message();
    EXPECT_EQ(read_bytes(path), before);
  }

  auto none = rewrite_session_archives(dir_ / "missing", [](const nlohmann::json&) { return ArchiveEdit::drop(); }, log_);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

TEST_F(ArchiveTest, RewriteDropsATornTailWithALogLine) {
  auto path = dir_ / "sessions-2025-08.jsonl.gz";
  auto whole = gzip_member(row(1) + row(2)) + gzip_member(row(3));
  // Removes 5 of the last member's 8 trailer bytes: its compressed data is whole, but the member
  // is incomplete.
  write_bytes(path, whole.substr(0, whole.size() - 5));
  auto n = rewrite_session_archives(dir_, [](const nlohmann::json& r) {
    return r["id"] == 2 ? ArchiveEdit::drop() : ArchiveEdit::keep();
  }, log_);
  ASSERT_TRUE(n);
  // Only the drop of row 2 counts; the torn tail is reported in the log and not in the result.
  EXPECT_EQ(*n, 1u);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].starts_with("nilvo-signal: archive " + path.string() + ": torn gzip tail ("))
      << lines_[0];
  EXPECT_TRUE(lines_[0].ends_with("); anything past the tear was already unreadable and is dropped by this rewrite"));
  // Lines decoded completely before the tear are kept.
  auto content = gunzip(path);
  EXPECT_EQ(content.substr(0, row(1).size()), row(1));
  EXPECT_EQ(content.find(row(2)), std::string::npos);
}

}  // namespace
}  // namespace nilvo::signal_server
