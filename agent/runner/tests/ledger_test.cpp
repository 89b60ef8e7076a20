// Ledger rows, files and recording: the row JSON both ways, the sealed ledger files with their
// names, retention and status, the salt, and the rows a session and a transfer leave.

#include "agent/base/sas_gate.hpp"
#include "agent/runner/connect_ladder.hpp"
#include "agent/runner/ledger_files.hpp"
#include "agent/session/connect.hpp"
#include "agent/runner/ledger_record.hpp"
#include "agent/runner/ledger_rows.hpp"
#include "core/crypto.hpp"
#include "core/keychain.hpp"
#include "core/profile_key.hpp"
#include "core/sealed.hpp"
#include "core/userdirs.hpp"
#include "platform/keychain.hpp"
#include "runtime/runtime.hpp"
#include "signal-server/tests/support/hub_fixture.hpp"
#include "transport/cert.hpp"

#include "transport/testing/memory_link.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

namespace nilvo::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Role 1 and transport 1 with ipv6 0 are what the row tests below read back as "receiver" and
// "quic-direct". Each entry of `subflows` is the byte count of one path, so {100, 200} gives two
// paths, while `lanes` is set apart from them and need not match.
SessionLink session_with(std::size_t lanes, std::vector<std::uint64_t> subflows) {
  SessionLink s;
  // A link that only answers the questions the ledger asks.
  transport::testing::MemoryLinkOptions facts;
  facts.lanes = lanes;
  for (auto b : subflows) facts.subflows.push_back(transport::SubflowEntry{"lane", b});
  // Only the first end of the pair is kept; no bytes cross this link, so the test has no use for
  // the other end.
  s.link = transport::testing::memory_link_pair(std::move(facts)).first;
  s.role = 1;
  s.transport = 1;
  s.ipv6 = 0;
  return s;
}

// EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a function
// that has a result. A body that fails to parse is reported here and comes back as an empty list,
// so the caller's comparison fails as well instead of reading a missing value.
std::vector<LedgerRow> parse_body(const std::string& text) {
  auto rows = parse_ledger_file_body(text);
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error());
  return rows ? *rows : std::vector<LedgerRow>{};
}

TEST(LedgerRows, WriteOrderAndOptionalFields) {
  // The row has no rungs, and the expected text has no "rungs" member at all between "subflows"
  // and "net".
  ConnectRow c{5, "sender", "quic-direct", false, false, true, 1, {}, "00112233445566ff"};
  EXPECT_EQ(ledger_row_json(c),
            R"({"kind":"connect","ts":5,"role":"sender","transport":"quic-direct","relayed":false,"turn":false,)"
            R"("multiconnect":true,"subflows":1,"net":"00112233445566ff"})");
  // A rung writes only the members that are set: a default one becomes {}, the full one carries
  // all three. A default rung still keeps its place in the list.
  c.rungs = {LedgerRung{}, LedgerRung{"quic", 12, "timeout"}};
  EXPECT_NE(ledger_row_json(c).find(R"("rungs":[{},{"rung":"quic","ms":12,"err":"timeout"}])"), std::string::npos);

  TransferRow t;
  t.role = "receiver";
  t.transport = "ws-relay";
  t.achieved_bps = 0.1;
  t.net = "n";
  // JSON has no infinity, so a rate that is set but not finite is written as null, whereas an
  // optional that was never set is left out.
  t.read_bps = std::numeric_limits<double>::infinity();
  // The first link's rate is set, but to 0.0, and the expected text leaves "bps" out for it; only
  // the 2.5 of the second is written. A zero rate therefore does not survive a write and a read.
  t.links = {LinkRow{0, 7, 0.0}, LinkRow{1, 8, 2.5}};
  // The fifth ceiling is unset and must vanish from the text, while the whole numbers 1 to 4 are
  // written as 1.0 to 4.0, since they are floating-point rates.
  t.hw = HwCeilings{1, 2, 3, 4, std::nullopt};
  const std::string json = ledger_row_json(t);
  EXPECT_NE(json.find(R"("achieved_bps":0.1,"read_bps":null,"links":[{"index":0,"bytes":7},{"index":1,"bytes":8,"bps":2.5}])"),
            std::string::npos) << json;
  EXPECT_NE(json.find(R"("hw":{"disk_read_bps":1.0,"disk_write_bps":2.0,"hash_bps":3.0,"crypto_bps":4.0},"net":"n"})"),
            std::string::npos) << json;
  EXPECT_EQ(ledger_file_body({}), R"({"v":1,"rows":[]})");
}

TEST(LedgerRows, RoundTripAndReaderRules) {
  // Set and unset optionals alternate here, so a reader that shifted a value into its neighbour's
  // place would break the comparison. The link's rate is not zero, because a zero would be dropped
  // by the writer.
  TransferRow t{9, "sender", "https-direct-v6", false, false, true, false, 2, 65536, 4, 1500, 1 << 20, 3.5,
                1.0, 2.0, std::nullopt, 4.0, std::nullopt, 6.0, "network", {LinkRow{0, 5, 1.5}},
                HwCeilings{1, 2, 3, 4, 5}, "abcdef0123456789"};
  ConnectRow c{1, "receiver", "quic-turn", true, true, false, 1, {LedgerRung{"", 0, ""}}, "x"};
  const std::vector<LedgerRow> rows{c, t};
  // Comparing the whole vector checks the kind of each row, its members and the order of the rows
  // in one step.
  EXPECT_EQ(parse_body(ledger_file_body(rows)), rows);

  struct Case {
    std::string body;
    bool ok;
  };
  const std::string net = R"("net":"n")";
  // A valid connect row up to its last required member. It ends in a comma so a case can go on
  // with more members; the "no net" case cuts that comma off, so that it fails for the missing
  // member and not for its syntax.
  const std::string conn = R"({"kind":"connect","ts":1,"role":"r","transport":"t","relayed":false,"turn":false,"multiconnect":false,"subflows":0,)";
  // The refused bodies each differ from an accepted one in one respect. With "kind" last, the
  // reader meets the other members before it knows which row type they belong to, and must still
  // accept them.
  const Case cases[] = {
      {R"({"v":7,"rows":[]})", true},                                    // version not compared
      {R"({"rows":[]})", false},                                         // v missing
      {R"({"v":1,"rows":[]} x)", false},                                 // trailing text
      {R"({"v":1,"rows":[{"kind":"other"}]})", false},                   // unknown kind
      {R"({"v":1,"rows":[)" "{\"net\":\"n\",\"ts\":1,\"role\":\"r\",\"transport\":\"t\",\"relayed\":false,\"turn\":false,\"multiconnect\":false,\"subflows\":0,\"kind\":\"connect\"}]}", true},  // kind last
      {R"({"v":1,"rows":[)" + conn + net + "}]}", true},
      {R"({"v":1,"rows":[)" + conn + R"("ts":2,)" + net + "}]}", false},  // duplicate member
      {R"({"v":1,"rows":[)" + conn + R"("rungs":[{"ms":-1}],)" + net + "}]}", false},  // bad rung
      {R"({"v":1,"rows":[)" + conn.substr(0, conn.size() - 1) + "}]}", false},  // no net
  };
  for (const auto& k : cases) EXPECT_EQ(parse_ledger_file_body(k.body).has_value(), k.ok) << k.body;
}

TEST(LedgerRows, NestedRecordAndTypeRules) {
  // A transfer row without "relayed" and "wall_ms". They are left to the cases, which can then
  // give them a wrong type or omit them without creating a duplicate member.
  const std::string head =
      R"({"v":1,"rows":[{"kind":"transfer","ts":1,"role":"r","transport":"t","turn":false,)"
      R"("relay_limited":false,"multiconnect":false,"subflows":0,"chunk_size":1,"streams":1,)"
      R"("bytes":0,"achieved_bps":0,"net":"n")";
  const std::string plain = R"(,"relayed":false,"wall_ms":0)";
  auto with = [&](const std::string& extra) { return parse_ledger_file_body(head + extra + "}]}"); };
  // "crypto_chacha_bps" is the one ceiling that may be missing, null reads as unset for an
  // optional member, and a whole number such as "achieved_bps":0 is accepted for a floating-point
  // rate.
  auto ok = with(plain + R"(,"hw":{"disk_read_bps":1,"disk_write_bps":2,"hash_bps":3,"crypto_bps":4},"bottleneck":null,"read_bps":null)");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  // A reference into the parsed rows, so `ok` has to stay alive and unchanged while it is used.
  const auto& t = std::get<TransferRow>((*ok)[0]);
  ASSERT_TRUE(t.hw.has_value());
  EXPECT_FALSE(t.hw->crypto_chacha_bps.has_value());
  EXPECT_FALSE(t.bottleneck.has_value());
  EXPECT_TRUE(t.links.empty());
  // In turn: a required ceiling is missing, a link has no index, a whole-number member is given as
  // 1.5, a required member is null, and "wall_ms" is absent.
  for (const std::string& bad : {plain + R"(,"hw":{"disk_read_bps":1,"disk_write_bps":2,"hash_bps":3})",
                                plain + R"(,"links":[{"bytes":3}])", std::string(R"(,"relayed":false,"wall_ms":1.5)"),
                                std::string(R"(,"relayed":null,"wall_ms":0)"), std::string(R"(,"relayed":false)")}) {
    EXPECT_FALSE(with(bad).has_value()) << bad;
  }
}

// The records nested in a row, and the file's own record, read by name or positionally: a short
// array names the record, a long one or a key twice fails, an unknown key is passed over.
TEST(LedgerRows, NestedRecordsByNameOrPosition) {
  const std::string row =
      R"({"kind":"transfer","ts":1,"role":"r","transport":"t","relayed":false,"turn":false,)"
      R"("relay_limited":false,"multiconnect":false,"subflows":0,"chunk_size":1,"streams":1,"wall_ms":0,)"
      R"("bytes":0,"achieved_bps":0,"net":"n")";
  // The extra members go in just before the row's closing brace, so each case must begin with its
  // own comma.
  auto file = [&](const std::string& extra) { return parse_ledger_file_body(R"({"v":1,"rows":[)" + row + extra + "}]}"); };
  struct Case {
    std::string extra;
    std::optional<std::vector<LinkRow>> links;  // none: the file fails
    std::string error = "";                      // a part of the reading error
  };
  // For links, [2,7] may stop before the optional rate but [0] may not, as "bytes" is required.
  // The count 18446744073709551616 is 2^64, one more than 64 bits hold, and 1.0 is refused as an
  // index although its value is whole. An accepted "hw" case expects an empty link list because it
  // gives no links.
  const Case cases[] = {
      {R"(,"links":[{"index":0,"bytes":5},{"index":1,"bytes":6,"bps":null},[2,7],[3,8,1.5]])",
       std::vector<LinkRow>{{0, 5, {}}, {1, 6, {}}, {2, 7, {}}, {3, 8, 1.5}}},
      {R"(,"links":[{"index":0,"bytes":5,"name":"eth0","bps":1000}])", std::vector<LinkRow>{{0, 5, 1000.0}}},
      {R"(,"links":[[0]])", std::nullopt, "struct LinkRow with 3 elements"},
      {R"(,"links":[[0,5,1.5,7]])", std::nullopt},
      {R"(,"links":[{"index":0,"index":1,"bytes":5}])", std::nullopt, "duplicate field `index`"},
      {R"(,"links":[{"index":-1,"bytes":5}])", std::nullopt},
      {R"(,"links":[{"index":1.0,"bytes":5}])", std::nullopt},
      {R"(,"links":[{"index":0,"bytes":18446744073709551616}])", std::nullopt},
      {R"(,"links":[{"index":0,"bytes":5,"bps":"1000"}])", std::nullopt},
      {R"(,"links":[7])", std::nullopt, "struct LinkRow"},
      {R"(,"hw":[1,2,3,4])", std::vector<LinkRow>{}},
      {R"(,"hw":[1,2,3])", std::nullopt, "struct HwCeilings with 5 elements"},
      {R"(,"hw":{"disk_read_bps":1,"disk_write_bps":2,"hash_bps":null,"crypto_bps":4})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = file(c.extra);
    // ASSERT ends the test on a mismatch, since the branches below read either the value or the
    // error and rely on `read` and the case agreeing.
    ASSERT_EQ(read.has_value(), c.links.has_value()) << c.extra << ": " << (read ? "" : read.error());
    if (read) {
      EXPECT_EQ(std::get<TransferRow>((*read)[0]).links, *c.links) << c.extra;
    } else {
      EXPECT_NE(read.error().find(c.error), std::string::npos) << c.extra << ": " << read.error();
    }
  }
  // Rungs: every member has an empty value, so only surplus elements fail; a name is text only.
  const std::string conn =
      R"({"v":1,"rows":[{"kind":"connect","ts":1,"role":"r","transport":"t","relayed":false,"turn":false,)"
      R"("multiconnect":false,"subflows":0,"net":"n","rungs":)";
  auto rungs = [&](const std::string& list) { return parse_ledger_file_body(conn + list + "}]}"); };
  // Four shapes of a rung: an empty object, an empty array, an array cut short after "ms", and an
  // object with an unknown key. The short ones fill the rest with empty values, so the first two
  // read the same.
  auto read = rungs(R"([{},[],["ice",12],{"rung":"https","err":"refused","extra":1}])");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(std::get<ConnectRow>((*read)[0]).rungs,
            (std::vector<LedgerRung>{{}, {}, {"ice", 12, ""}, {"https", 0, "refused"}}));
  EXPECT_FALSE(rungs(R"([["ice",1,"",4]])"));
  EXPECT_FALSE(rungs(R"([{"rung":null}])"));
  // The file's own record: by name or as [v, rows]; v is read as a 32-bit count, not compared.
  EXPECT_TRUE(parse_ledger_file_body(R"([1,[]])"));
  EXPECT_TRUE(parse_ledger_file_body(R"({"v":2,"rows":[]})"));
  // 4294967296 is 2^32, one past the largest 32-bit count. The version's value is not compared,
  // but it still has to fit its type.
  EXPECT_FALSE(parse_ledger_file_body(R"({"v":4294967296,"rows":[]})"));
  EXPECT_NE(parse_ledger_file_body(R"([1])").error().find("struct Segment with 2 elements"), std::string::npos);
  EXPECT_NE(parse_ledger_file_body(R"("x")").error().find("struct Segment"), std::string::npos);
}

TEST(LedgerFiles, FileNameRule) {
  // The time is the number after the first dash: a leading plus is accepted, and whatever follows
  // the next dash is ignored, so "-2" or "-old" can tell apart files of the same second.
  EXPECT_EQ(segment_time("ledger-+5.nvp"), 5u);
  EXPECT_EQ(segment_time("ledger-5-old.nvp"), 5u);
  EXPECT_EQ(segment_time("ledger-1700000000-2.nvp"), 1700000000u);
  // No digits, a letter before the digits, another extension, a sign without digits, and twenty
  // nines, which overflow 64 bits. An overflowing time is refused, not wrapped or capped.
  for (const char* bad : {"ledger-.nvp", "ledger-x1.nvp", "ledger-5.json", "ledger-+.nvp", "ledger-99999999999999999999.nvp"}) {
    EXPECT_FALSE(segment_time(bad).has_value()) << bad;
  }
}

// A private configuration root with a signed-in account whose profile key is held.
class LedgerProfile : public ::testing::Test {
 protected:
  // The order matters: the configuration root is set before anything looks up the ledger's
  // directory, and the account is active before its key is derived. An ASSERT that fails here
  // skips the test body, but TearDown still runs.
  void SetUp() override {
    // mkdtemp replaces the X's in the buffer it is given, so the template must be a writable
    // string of our own and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "nilvo-ledger-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    ::setenv("NILVO_CONFIG_ROOT", root_.c_str(), 1);
    keychain_.emplace(std::make_shared<platform::MemoryKeychain>());
    core::KeyBytes key{};
    key.fill(7);
    core::set_active_account("ledger-user");
    core::derive_profile_key(core::AccountKey(key, 1, std::string("ledger-user")));
    ASSERT_TRUE(core::held_profile_key().has_value());
    (void)ledger_clear();
    // The diagnostics switch belongs to the process and not to the profile, so it is put back on
    // both before and after each test; otherwise a test that turned it off would silence the next
    // one.
    set_diagnostics_enabled(true);
  }
  // The ledger is cleared first, while the root and the account still point at this test's
  // profile. Unsetting them earlier would aim the clearing at another place.
  void TearDown() override {
    (void)ledger_clear();
    set_diagnostics_enabled(true);
    core::set_active_account(std::nullopt);
    keychain_.reset();
    ::unsetenv("NILVO_CONFIG_ROOT");
    // With an error code, remove_all reports a failure instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path dir() const { return *ledger_dir(); }
  // The content is plain filler and not a sealed ledger, so these files suit tests that look at
  // names, times and sizes, not ones that count rows.
  void put_file(const std::string& name, std::size_t size) {
    std::ofstream(dir() / name, std::ios::binary) << std::string(size, 'x');
  }

  fs::path root_;
  std::optional<platform::ScopedKeychainBackend> keychain_;
};

TEST_F(LedgerProfile, FlushWritesSealedFilesWithFreshNames) {
  // Each round flushes its single row, so three files result, most likely within the same second.
  // Their names must still differ, or one flush would overwrite another.
  for (int i = 0; i < 3; ++i) {
    ledger_buffer_row(ConnectRow{static_cast<std::uint64_t>(i), "sender", "quic-direct", false, false, false, 1, {}, "n"});
    ledger_append();
  }
  EXPECT_EQ(ledger_buffered_count(), 0u);
  auto files = list_ledger_files(dir());
  ASSERT_EQ(files.size(), 3u);
  std::set<std::string> names;
  for (const auto& f : files) names.insert(f.path.filename().string());
  EXPECT_EQ(names.size(), 3u);
  // Read directly from disk, past the ledger's own reader, to see the bytes as they are stored.
  const auto raw = [&] {
    std::ifstream in(files[0].path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_TRUE(core::looks_sealed(raw));
  auto st = ledger_load();
  EXPECT_EQ(st.segments, 3u);
  EXPECT_EQ(st.rows, 3u);
  EXPECT_TRUE(st.persisted);
  ASSERT_TRUE(st.oldest && st.newest);
  // Less or equal, because all three files may carry the same second.
  EXPECT_LE(*st.oldest, *st.newest);

  // Locked: the rows stay buffered; the files are still counted.
  core::derive_profile_key(core::AccountKey{});
  ledger_buffer_row(ConnectRow{});
  ledger_append();
  EXPECT_EQ(ledger_buffered_count(), 1u);
  auto locked = ledger_load();
  EXPECT_FALSE(locked.persisted);
  EXPECT_EQ(locked.segments, 3u);
  EXPECT_EQ(locked.buffered, 1u);
}

// A row whose writer saw the switch on reaches the buffer only after the switch went off (the
// writer checks, builds the row, then offers it): the buffer re-checks under its lock and drops
// it, so nothing is kept, flushed or written once diagnostics are off.
TEST_F(LedgerProfile, ARowOfferedAfterTheSwitchWentOffIsDropped) {
  ASSERT_TRUE(diagnostics_enabled());  // what the writer saw
  ledger_buffer_row(ConnectRow{1, "sender", "quic-direct", false, false, false, 1, {}, "n"});
  set_diagnostics_enabled(false);      // the switch goes off while a second row is being built
  // Turning the switch off empties the buffer at once, so the first row is gone before the late
  // one is offered.
  EXPECT_EQ(ledger_buffered_count(), 0u);
  // Calling the buffer directly skips the writer's own check, just as a writer that had already
  // passed it would.
  ledger_buffer_row(ConnectRow{2, "sender", "quic-direct", false, false, false, 1, {}, "n"});
  EXPECT_EQ(ledger_buffered_count(), 0u);
  ledger_append();
  EXPECT_TRUE(list_ledger_files(dir()).empty());
  set_diagnostics_enabled(true);
  ledger_buffer_row(ConnectRow{3, "sender", "quic-direct", false, false, false, 1, {}, "n"});
  // Exactly one: recording works again, and neither of the two earlier rows has come back.
  EXPECT_EQ(ledger_buffered_count(), 1u);
}

TEST_F(LedgerProfile, RetentionByAgeAndBudget) {
  // The time is passed in, so the ages are exact and do not depend on the clock.
  const std::uint64_t now = 10'000'000'000ull;
  put_file("ledger-" + std::to_string(now - kLedgerMaxAge - 86400) + ".nvp", 10);  // 91 days
  put_file("ledger-" + std::to_string(now - 100) + ".nvp", 6 << 20);
  put_file("ledger-" + std::to_string(now) + ".nvp", 3 << 20);
  put_file("notes.txt", 9 << 20);
  // The 91-day file goes for its age. The other two make 6 + 3 = 9 MiB, which is over the budget,
  // so the older one goes and 3 MiB stay. The 9 MiB of notes.txt are neither counted nor deleted,
  // as its name is not a ledger name.
  ledger_apply_retention(dir(), now);
  auto files = list_ledger_files(dir());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].time, now);
  EXPECT_TRUE(fs::exists(dir() / "notes.txt"));

  // Dropping the older 3 MiB file still leaves 9 MiB, so the newest file goes too: retention does
  // not spare the last one.
  put_file("ledger-" + std::to_string(now + 1) + ".nvp", 9 << 20);  // alone over the budget
  ledger_apply_retention(dir(), now + 1);
  EXPECT_TRUE(list_ledger_files(dir()).empty());
}

TEST_F(LedgerProfile, SaltIsKeptAndRenewed) {
  const auto a = ledger_salt();
  EXPECT_EQ(ledger_salt(), a);
  auto stored = core::read_sealed_file(dir() / "salt.nvp");
  ASSERT_TRUE(stored && *stored);
  EXPECT_NE((*stored)->find("\"since\":"), std::string::npos);
  // A salt made 31 days ago is replaced.
  (void)ledger_clear();
  // The old file holds the same salt `a`, so if its age were ignored the next call would return
  // `a` again. A different result can then be put down to the renewal.
  const std::string old = R"({"salt":")" + core::base64_encode(core::ByteView(a.data(), a.size())) +
                          R"(","since":)" + std::to_string(ledger_now() - 31 * 86400) + "}";
  ASSERT_TRUE(core::write_profile_file(dir() / "salt.nvp", old));
  EXPECT_NE(ledger_salt(), a);
}

TEST_F(LedgerProfile, RecordingSwitchAndTransferRow) {
  auto session = session_with(2, {100, 200});
  // One switch for the connection log and the ledger: off empties both and keeps both empty.
  EXPECT_TRUE(diagnostics_enabled());
  // Puts something into the connection log first; without it, finding the log empty after the
  // switch would prove nothing.
  record_connection(ConnectionRecord{});
  ASSERT_FALSE(connection_records().empty());
  set_diagnostics_enabled(false);
  EXPECT_FALSE(diagnostics_enabled());
  EXPECT_TRUE(connection_records().empty());
  ledger_record_connect(session);
  ledger_record_transfer(session, TransferProgress{}, TransferSummary{});
  // Flushes run in the background, so the wait comes before the checks; a file written late would
  // otherwise be missed.
  EXPECT_TRUE(ledger_wait_flushes(std::chrono::seconds(5)));
  EXPECT_EQ(ledger_buffered_count(), 0u);
  EXPECT_TRUE(list_ledger_files(dir()).empty());
  EXPECT_FALSE(fs::exists(dir() / "salt.nvp"));

  set_diagnostics_enabled(true);
  // The ceilings are held for the whole process, so they are unset again further down to keep them
  // out of other tests' rows.
  set_hw_ceilings(HwCeilings{1, 2, 3, 4, std::nullopt});
  TransferProgress p;
  p.read_ns = 40'000'000;  // 40 ms: too short for a rate
  p.read_bytes = 100 << 20;
  p.write_ns = 1'000'000'000;
  p.write_bytes = 100 << 20;
  // The figures give 2.0 s = 2000 ms and 1000 bytes / 2 s = 500 bytes per second. Writing took one
  // full second for 100 MiB, so its rate is that same number, while hashing has no counters set
  // and gets no rate.
  TransferSummary sum;
  sum.secs = 2.0;
  sum.bytes = 1000;
  sum.lane_rates = {0.0, 50.0};
  sum.bottleneck = Bottleneck{BottleneckKind::dest_disk};
  const auto row = build_transfer_row(session, p, sum);
  EXPECT_EQ(row.role, "receiver");
  EXPECT_EQ(row.transport, "quic-direct");
  EXPECT_EQ(row.wall_ms, 2000u);
  EXPECT_DOUBLE_EQ(row.achieved_bps, 500.0);
  EXPECT_FALSE(row.read_bps.has_value());
  EXPECT_FALSE(row.hash_bps.has_value());
  ASSERT_TRUE(row.write_bps.has_value());
  EXPECT_DOUBLE_EQ(*row.write_bps, static_cast<double>(100 << 20));
  EXPECT_EQ(row.bottleneck, "dest-disk");
  ASSERT_EQ(row.links.size(), 2u);
  // A lane rate of 0.0 becomes an unset rate in the row, while 50.0 is kept; the rates are matched
  // to the links by position.
  EXPECT_FALSE(row.links[0].bps.has_value());
  EXPECT_EQ(row.links[1].bps, 50.0);
  EXPECT_EQ(row.net.size(), 16u);
  EXPECT_TRUE(row.hw.has_value());
  set_hw_ceilings(std::nullopt);

  // With a summary left at its defaults the rate must be exactly 0; a division of zero by zero
  // would give NaN, which compares unequal.
  TransferSummary zero;
  EXPECT_EQ(build_transfer_row(session, p, zero).achieved_bps, 0.0);
  EXPECT_EQ(build_transfer_row(session_with(1, {}), p, zero).links.size(), 0u);

  ledger_record_connect(session);
  ledger_record_transfer(session, p, sum);
  EXPECT_TRUE(ledger_wait_flushes(std::chrono::seconds(5)));
  const auto st = ledger_load();
  // The connect row stays buffered until the transfer asks for a flush, so both rows land in one
  // file.
  EXPECT_EQ(st.segments, 1u);
  EXPECT_EQ(st.rows, 2u);
}

TEST(LedgerRecord, NetworkFingerprint) {
  using boost::asio::ip::make_address;
  const std::vector<LocalInterface> a{{"eth0", make_address("192.168.1.5"), true, false, std::nullopt},
                                      {"docker0", make_address("172.17.0.1"), true, true, std::nullopt},
                                      {"lo", make_address("127.0.0.1"), false, false, std::nullopt}};
  // Besides the reversed order this list has no loopback entry, so the equal results also show
  // that loopback does not enter the fingerprint.
  const std::vector<LocalInterface> b{{"docker0", make_address("172.17.0.1"), true, true, std::nullopt},
                                      {"eth0", make_address("192.168.1.5"), true, false, std::nullopt}};
  const auto fa = ledger_context_from(a);
  EXPECT_EQ(fa.size(), 16u);
  EXPECT_EQ(fa, ledger_context_from(b));  // order of the list does not matter
  // The same address under another interface name is another network context: the name counts, not
  // the address alone.
  EXPECT_NE(fa, ledger_context_from({{"wlan0", make_address("192.168.1.5"), true, false, std::nullopt}}));
  EXPECT_EQ(ledger_context_from({}).size(), 16u);
}

// Flushes asked for back to back all reach disk through the one writer: after the exit wait
// every row is stored and nothing is left buffered.
TEST_F(LedgerProfile, BackToBackFlushesLoseNothing) {
  auto session = session_with(1, {});
  set_diagnostics_enabled(true);
  constexpr int kTransfers = 12;
  for (int i = 0; i < kTransfers; ++i) ledger_record_transfer(session, TransferProgress{}, TransferSummary{});
  EXPECT_TRUE(ledger_wait_flushes(std::chrono::seconds(10)));
  EXPECT_EQ(ledger_buffered_count(), 0u);
  // Rows are compared and not files, as several requests may be served by one write.
  EXPECT_EQ(ledger_load().rows, static_cast<std::uint64_t>(kTransfers));
}

// Two peers of this process meet on a real hub (direct QUIC over loopback: the paranoid profile
// these sessions run under stays off relays): the sender goes through the connect ladder, the receiver through the session layer alone (which records nothing), so
// every buffered row is the sender's, and its session is refused at once.
class LedgerOfRefusedSessions : public LedgerProfile {
 protected:
  // The base class comes first, because it sets up the profile. The buffer must start empty, since
  // the tests take a count of exactly one as the refused session's row.
  void SetUp() override {
    LedgerProfile::SetUp();
    reset_sas_gate_for_tests();
    set_sas_confirm_mode(SecurityProfile::Paranoid);
    (void)ledger_clear();
    ASSERT_EQ(ledger_buffered_count(), 0u);
  }
  void TearDown() override {
    // Drops the handler a test may have installed, which would otherwise answer for later tests in
    // this process.
    reset_sas_gate_for_tests();
    LedgerProfile::TearDown();
  }
  static ConnConfig direct() {
    ConnConfig c;
    c.transport = TransportKind::Quic;
    c.peer_wait = std::chrono::seconds(20);
    return c;
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(hub_.port()) + "/ws"; }
  // The process id keeps test processes that run side by side apart, the counter keeps the rooms
  // within one process apart.
  static std::string next_code() {
    static int n = 0;
    return "LEDGERROOM" + std::to_string(::getpid()) + "X" + std::to_string(n++);
  }
  // The receiver of room `room`, kept until the sender's attempt has ended.
  runtime::Task<LinkResult> receiver(const std::string& room) {
    return rt_.spawn(connect_session(direct(), url(), room, receiver_cert_, std::nullopt, 1));
  }

  signal_server::testing::TestHub hub_;
  // Members are built in the order they are declared and destroyed in reverse, so the environment
  // is set before the runtime starts and the runtime is gone before the environment and the hub
  // are.
  signal_server::testing::ScopedEnv env_{{"NILVO_STUN_URL", "stun:127.0.0.1:9"},
                                         {"NILVO_ADVERTISE_IP", "127.0.0.1"},
                                         {"NILVO_QUIC_DIRECT_UPGRADE", "off"}};
  runtime::Runtime rt_{runtime::Runtime::Options{4}};
  transport::LocalCert sender_cert_ = transport::self_signed_cert().value();
  transport::LocalCert receiver_cert_ = transport::self_signed_cert().value();
};

TEST_F(LedgerOfRefusedSessions, APeerRefusedForItsChangedCertificate) {
  const std::string room = next_code();
  auto receiving = receiver(room);
  // The last argument is the fingerprint expected of the peer: 64 f's, which a freshly made
  // certificate will not match in practice. The session is therefore made first and then refused.
  auto sending = rt_.spawn(connect_with_route_policy(direct(), url(), room, sender_cert_, 0, std::nullopt,
                                                     std::string(64, 'f')));
  auto sent = rt_.block_on(sending.join());
  // Two layers: the outer result says whether the task itself ran to its end, the inner one
  // whether it connected. Only the inner one may fail.
  ASSERT_TRUE(sent);
  ASSERT_FALSE(*sent);
  EXPECT_EQ(sent->error().cls, core::FailureClass::FingerprintChanged) << sent->error().text;
  EXPECT_EQ(ledger_buffered_count(), 1u) << "the refused session's row";
  receiving.abort();
}

// Answers every prompt with no and without waiting, as a user would who sees two different codes.
asio::awaitable<bool> codes_differ(SasPrompt) { co_return false; }

TEST_F(LedgerOfRefusedSessions, ASessionWhoseSecurityCodeWasRefused) {
  set_sas_confirm_handler(codes_differ);
  const std::string room = next_code();
  auto receiving = receiver(room);
  ReconnectInputs in;
  in.config = direct();
  in.role = 0;
  in.code = room;
  in.policy = RetryPolicy{std::chrono::milliseconds(1), std::chrono::milliseconds(2), std::chrono::milliseconds(0), 1};
  in.connect = route_policy_connector(url(), room, sender_cert_, 0);
  // The body must not be reached. ADD_FAILURE is used because ASSERT contains a plain return,
  // which a coroutine does not allow; the co_return still has to supply a result.
  AttemptBody body = [](SessionLink&) -> asio::awaitable<AttemptResult> {
    ADD_FAILURE() << "a refused session ran its transfer";
    co_return AttemptResult{};
  };
  auto sending = rt_.spawn(run_reconnecting(std::move(in), std::move(body)));
  auto sent = rt_.block_on(sending.join());
  ASSERT_TRUE(sent);
  ASSERT_FALSE(*sent);
  EXPECT_EQ(sent->error().cls, core::FailureClass::SasRejected) << sent->error().text;
  EXPECT_EQ(ledger_buffered_count(), 1u) << "the refused session's row";
  receiving.abort();
}

// One count for every front end: the records stored in the profile's files; those of this run
// held in memory only (no key) apart, never added to them.
TEST(LedgerCounts, StoredAndUnsavedApart) {
  // `persisted` is left at its default, so the 28 buffered rows count as unsaved and none as
  // stored.
  LedgerStatus signed_out;
  signed_out.buffered = 28;
  EXPECT_EQ(ledger_counts(signed_out).stored, 0u);
  EXPECT_EQ(ledger_counts(signed_out).unsaved, 28u);
  LedgerStatus stored;
  stored.segments = 2;
  stored.rows = 5;
  stored.bytes = 4096;
  stored.buffered = 3;
  // Once persisted, the 3 buffered rows appear in neither number: stored stays 5 and does not
  // become 8. The 5 are rows, not the 2 files that hold them.
  stored.persisted = true;
  const auto counts = ledger_counts(stored);
  EXPECT_EQ(counts.stored, 5u);
  EXPECT_EQ(counts.stored_bytes, 4096u);
  EXPECT_EQ(counts.unsaved, 0u) << "held until the next write: they will be stored";
  const auto json = ledger_summary_json(signed_out, true);
  EXPECT_EQ(json.at("stored"), 0);
  EXPECT_EQ(json.at("unsaved"), 28);
}

}  // namespace
}  // namespace nilvo::agent
