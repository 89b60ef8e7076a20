/*
 * Checks how session rows leave the table: deleted once they are past the retention window, or
 * written to monthly gzip files first and deleted afterwards. The setting and cutoff checks are
 * pure and need no database. The cases that run a retention_pass insert rows with chosen connect
 * times, set a config, run the pass against the fixture's fixed clock, then compare row counts,
 * log lines and unpacked archive files. Two failure cases repair what they broke and run a second
 * pass, to show that no row is lost or archived twice.
 */
#include "signal-server/history/retention.hpp"

#include "signal-server/history/tests/support/gunzip.hpp"
#include "signal-server/history/tests/support/history_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <set>

namespace nilvo::signal_server {
namespace {

namespace fs = std::filesystem;
using testing::HistoryFixture;

// Each text goes through both parsers, which differ in default and lower bound: 90 days with 0
// allowed for retention, 30 days with a floor of 7 for the archive. So "3" gives 3 and 7, while
// "-5" gives the default 90 for one and the floor 7 for the other. Text that is no whole number,
// or overflows 64 bits, gives the default.
TEST(RetentionConfig, ReadsTheVariablesWithTheirDefaultsAndBounds) {
  struct Days {
    std::optional<std::string_view> text;
    std::int64_t retain, archive;
  } days[] = {
      {std::nullopt, 90, 30}, {"0", 0, 7},    {" 45 ", 45, 45}, {"-5", 90, 7},
      {"abc", 90, 30},        {"1.5", 90, 30}, {"+10", 10, 10},  {"3", 3, 7},
      {"", 90, 30},           {"99999999999999999999", 90, 30},
  };
  for (auto& d : days) {
    EXPECT_EQ(retain_days_from_text(d.text), d.retain) << d.text.value_or("(unset)");
    EXPECT_EQ(archive_days_from_text(d.text), d.archive) << d.text.value_or("(unset)");
  }
  // A blank folder counts as unset, so whitespace alone cannot switch archiving on.
  EXPECT_EQ(archive_dir_from_text(std::nullopt), std::nullopt);
  EXPECT_EQ(archive_dir_from_text(" \t "), std::nullopt);
  EXPECT_EQ(archive_dir_from_text(" /var/nilvo/archive \n"), fs::path("/var/nilvo/archive"));
}

// The cutoff is now minus days times 86400, so 90 days take off 7,776,000 seconds. Both the
// multiplication (maximum days) and the subtraction (five seconds above the minimum, less a day)
// can leave the 64-bit range; the result then stays at the minimum, which has no earlier time
// below it, so nothing becomes due by wrapping round.
TEST(RetentionConfig, CutoffSaturatesInsteadOfWrapping) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(retention_cutoff(10'000'000, 90), 10'000'000 - 7'776'000);
  EXPECT_EQ(retention_cutoff(10'000'000, 0), 10'000'000);
  EXPECT_EQ(retention_cutoff(10'000'000, std::numeric_limits<std::int64_t>::max()), kMin);
  EXPECT_EQ(retention_cutoff(kMin + 5, 1), kMin);
}

using testing::gunzip;
using testing::lines_of;

class RetentionDb : public HistoryFixture {
 protected:
  void SetUp() override {
    HistoryFixture::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked again
    // before this one goes on.
    if (IsSkipped()) return;
    std::string pattern = (fs::temp_directory_path() / "nilvo-retention-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, which is why the pattern is a mutable string
    // and is read back afterwards. The archive folder is only named here, not created.
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    tmp_ = pattern;
    archive_ = tmp_ / "archive";
  }
  // GoogleTest calls this after a skipped or failed SetUp too; tmp_ is then still empty and there
  // is nothing to remove.
  void TearDown() override {
    if (!tmp_.empty()) fs::remove_all(tmp_);
  }

  // `n` rows connected at start, start + step, ... (session_id 1..n).
  void add_rows(std::int64_t n, std::int64_t start, std::int64_t step) {
    std::vector<pg::Param> p{pg::int8(start), pg::int8(step), pg::int8(n)};
    // The column id is left to the table's sequence, so repeated calls reuse session_id values
    // from 1 but get distinct ids. A step of 0 puts all n rows at the same second.
    sql("INSERT INTO sessions (session_id, connected_at, disconnected_at, ip, role, bytes) "
        "SELECT g, $1 + (g - 1) * $2, $1 + (g - 1) * $2 + 60, '198.51.100.1', 'sender', g "
        "FROM generate_series(1, $3::bigint) g",
        std::move(p));
  }
  void archive_mode(int days = 30) {
    RetentionConfig c;
    c.archive_dir = archive_;
    c.archive_days = days;
    c.retain_days = 1;  // ignored in archive mode
    set_config(c);
  }
  // Every archived line over all month files, and a check that none is there twice.
  std::vector<std::string> archived() {
    std::vector<std::string> all;
    std::set<std::string> seen;
    if (!fs::exists(archive_)) return all;
    std::set<fs::path> files;
    // directory_iterator has no defined order; the set sorts the paths, and the year-month names
    // then sort by date.
    for (auto& e : fs::directory_iterator(archive_)) files.insert(e.path());
    for (auto& f : files) {
      for (auto& l : lines_of(gunzip(f))) {
        // An archived line carries the row's id, so two equal lines can only be the same row
        // written twice.
        EXPECT_TRUE(seen.insert(l).second) << "archived twice: " << l;
        all.push_back(l);
      }
    }
    return all;
  }

  fs::path tmp_, archive_;
};

// With the clock fixed, the cutoff is exactly 90 days back. The rows aged 100 and 95 days go, the
// one aged exactly 90 days stays, and with the two recent rows that leaves 3.
TEST_F(RetentionDb, PurgeModeDeletesRowsPastTheWindow) {
  const std::int64_t day = 86400;
  add_rows(3, now_ - 100 * day, 5 * day);  // 100, 95, 90 days old
  add_rows(2, now_ - 10 * day, day);
  RetentionConfig c;  // retain 90 days
  set_config(c);
  run(retention_pass(store_));
  EXPECT_EQ(count(), 3) << "rows of exactly 90 days are not strictly before the cutoff";
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_EQ(log_lines()[0], "nilvo-signal: db: pruned 2 session row(s) past the retention window");

  clear_log();
  run(retention_pass(store_));
  EXPECT_TRUE(log_lines().empty()) << "no line when nothing was pruned";

  c.retain_days = 0;
  set_config(c);
  // Moving the clock 1000 days on makes the remaining rows far older than the earlier window, so
  // only the 0 setting can keep them.
  now_ += 1000 * day;
  run(retention_pass(store_));
  EXPECT_EQ(count(), 3) << "0 days: no purge at all";
}

TEST_F(RetentionDb, ArchivesInBatchesInConnectedAtThenIdOrder) {
  // 12001 due rows over November and December 2025, plus recent ones that stay.
  const std::int64_t nov15 = 1763164800;  // 2025-11-15 00:00:00 UTC
  // The last row lies 12000 * 200 = 2,400,000 seconds, almost 28 days, after the first. That
  // crosses the month boundary and still ends before the 7-day cutoff of 2025-12-25.
  add_rows(12001, nov15, 200);            // up to 2025-12-12
  add_rows(2, nov15, 0);                  // same connected_at as the first: id breaks the tie
  add_rows(5, now_ - 86400, 60);
  archive_mode(7);
  run(retention_pass(store_));
  ASSERT_EQ(log_lines().size(), 1u) << log_lines()[0];
  EXPECT_EQ(log_lines()[0], "nilvo-signal: db: archived 12003 session row(s) to " + archive_.string());
  EXPECT_EQ(count(), 5);

  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(archive_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"sessions-2025-11.jsonl.gz", "sessions-2025-12.jsonl.gz"}));
  auto nov = lines_of(gunzip(archive_ / "sessions-2025-11.jsonl.gz"));
  auto dec = lines_of(gunzip(archive_ / "sessions-2025-12.jsonl.gz"));
  EXPECT_EQ(nov.size() + dec.size(), 12003u);
  std::int64_t last_at = 0, last_id = 0;
  // last_at and last_id carry over from November to December, so the order is checked across the
  // file boundary as well.
  for (auto* month : {&nov, &dec}) {
    for (auto& l : *month) {
      auto j = nlohmann::json::parse(l);
      auto at = j["connected_at"].get<std::int64_t>(), id = j["id"].get<std::int64_t>();
      EXPECT_TRUE(at > last_at || (at == last_at && id > last_id)) << l;
      last_at = at;
      last_id = id;
    }
  }
  // Called only for the duplicate check inside it; the returned lines are not needed.
  archived();  // no line twice
}

// The keys come out sorted by name, inside rungs too: the stored text has "rung" before "ms", the
// line has them the other way round. The stored rungs text is embedded as JSON, not as a quoted
// string.
TEST_F(RetentionDb, ArchiveLineHasEveryColumnInNameOrder) {
  std::vector<pg::Param> p{pg::text(std::string_view("[{\"rung\":\"quic-direct\",\"ms\":850}]"))};
  sql("INSERT INTO sessions (session_id, user_sub, username, plan, ip, country, city, role, "
      "transport, bytes, connected_at, disconnected_at, app_version, platform, sig_rev, wire_rev, "
      "rejected, rungs) VALUES (9, 'sub', 'ann \"the\" user', 'max', '::1', 'NL', 'Delft', "
      "'sender', 'quic-direct', 1048576, 1000, 1060, '1.2.3', 'windows', 4, 5, NULL, $1)",
      std::move(p));
  // These rows leave nearly all columns to their defaults. An empty rungs list stays an empty
  // array, while text that does not parse becomes null instead of failing the line.
  sql("INSERT INTO sessions (connected_at, rungs) VALUES (1001, '[]'), (1002, 'not json')");
  auto rows = sql(std::string(kSelectArchiveBatch), {pg::int8(5000), pg::int8(10)});
  ASSERT_EQ(rows.rows(), 3);
  auto id = std::string(rows.text(0, 0));
  EXPECT_EQ(archive_line(rows, 0),
            R"({"app_version":"1.2.3","bytes":1048576,"city":"Delft","connected_at":1000,)"
            R"("country":"NL","disconnected_at":1060,"id":)" + id +
            R"(,"ip":"::1","plan":"max","platform":"windows","rejected":null,"role":"sender",)"
            R"("rungs":[{"ms":850,"rung":"quic-direct"}],"session_id":9,"sig_rev":4,)"
            R"("transport":"quic-direct","user_sub":"sub","username":"ann \"the\" user","wire_rev":5})");
  auto empty = nlohmann::json::parse(archive_line(rows, 1));
  EXPECT_EQ(empty["rungs"], nlohmann::json::array());
  // Null columns keep their keys, so a sparse row has the same 19 as a full one.
  EXPECT_EQ(empty.size(), 19u);
  EXPECT_EQ(empty["plan"], "free");
  EXPECT_TRUE(empty["session_id"].is_null());
  EXPECT_TRUE(nlohmann::json::parse(archive_line(rows, 2))["rungs"].is_null());
}

TEST_F(RetentionDb, FailedDeleteAfterTheWriteNeitherLosesNorDuplicatesRows) {
  const std::int64_t nov1 = 1761955200;
  add_rows(30, nov1, 3600);
  archive_mode();
  sql("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'deletes are off'; END $$");
  // The trigger fires on deletes only, so the pass can still read the rows and write the file
  // before its DELETE fails.
  sql("CREATE TRIGGER no_delete BEFORE DELETE ON sessions FOR EACH ROW EXECUTE FUNCTION refuse()");

  run(retention_pass(store_));
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_EQ(log_lines()[0], "nilvo-signal: db: archive delete failed: deletes are off");
  EXPECT_EQ(count(), 30) << "the rows stay in the table";
  EXPECT_EQ(archived().size(), 30u);

  // The next pass writes nothing twice and deletes the rows.
  sql("DROP TRIGGER no_delete ON sessions");
  clear_log();
  // This row sorts between the first two archived ones (nov1 and nov1 + 3600). The second pass
  // therefore has to tell archived rows apart one by one; skipping up to the last archived time
  // would lose it.
  add_rows(1, nov1 + 7, 0);
  run(retention_pass(store_));
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(archived().size(), 31u);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("30 row(s) already archived by an earlier pass"), std::string::npos) << lines[0];
  // The total counts the 30 rows recognised as already archived plus the new one, because all 31
  // are deleted by this pass.
  EXPECT_EQ(lines[1], "nilvo-signal: db: archived 31 session row(s) to " + archive_.string());
}

TEST_F(RetentionDb, FailedWriteOfTheSecondMonthKeepsTheBatchAndArchivesItOnce) {
  const std::int64_t nov30 = 1764460800;  // 2025-11-30 00:00:00 UTC
  // The last row is at 23:00 on 1 December, one hour before the 30-day cutoff, so all 48 are due.
  add_rows(48, nov30, 3600);              // 24 rows in November, 24 in December
  archive_mode();
  fs::create_directories(archive_ / "sessions-2025-12.jsonl.gz");  // cannot be opened for writing

  run(retention_pass(store_));
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_TRUE(log_lines()[0].starts_with("nilvo-signal: db: archive write failed: ")) << log_lines()[0];
  EXPECT_TRUE(log_lines()[0].ends_with(" \u2014 NOT deleting; rows stay in PostgreSQL for the next pass"));
  // November's 24 lines are already on disk, yet its rows stay as well: no delete happens until
  // the whole batch is written.
  EXPECT_EQ(count(), 48);
  EXPECT_EQ(lines_of(gunzip(archive_ / "sessions-2025-11.jsonl.gz")).size(), 24u);

  fs::remove(archive_ / "sessions-2025-12.jsonl.gz");
  clear_log();
  run(retention_pass(store_));
  EXPECT_EQ(count(), 0);
  // The retry adds only December's 24 lines; writing November again would give 72 and trip the
  // duplicate check.
  EXPECT_EQ(archived().size(), 48u);
}

TEST_F(RetentionDb, UnusableArchiveFolderKeepsEveryRow) {
  add_rows(3, 1000, 1);
  { std::ofstream(tmp_ / "file") << "x"; }
  RetentionConfig c;
  // A path below a regular file can never become a folder, so creating it fails whatever rights
  // the test runs with.
  c.archive_dir = tmp_ / "file" / "archive";
  set_config(c);
  run(retention_pass(store_));
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_TRUE(log_lines()[0].starts_with("nilvo-signal: db: archive dir " + c.archive_dir->string() + " unusable: "))
      << log_lines()[0];
  EXPECT_TRUE(log_lines()[0].ends_with(" \u2014 NOT deleting; rows stay in PostgreSQL"));
  EXPECT_EQ(count(), 3);
}

}  // namespace
}  // namespace nilvo::signal_server
