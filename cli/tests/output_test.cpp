// What reaches the terminal and the JSON stream: the sanitiser, event lines, the meter.
#include "agent/runner/connect_ladder.hpp"
#include "cli/console.hpp"
#include "cli/json_lines.hpp"
#include "cli/progress_reporter.hpp"
#include "cli/sanitize.hpp"
#include "cli/speedtest_command.hpp"
#include "cli/transfer_events.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace nilvo::cli {
namespace {

TEST(Sanitize, EscapesControlAndBidiCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"a\tb", "a\\u{9}b"},
      {"\x1b[2J", "\\u{1b}[2J"},
      {"line\nnext\r", "line\\u{a}next\\u{d}"},
      {"abc\u202Edef", "abc\\u{202e}def"},
      {"x\u200By\uFEFFz\u2066", "x\\u{200b}y\\u{feff}z\\u{2066}"},
      {"\x7f\u009f", "\\u{7f}\\u{9f}"},
      {"caf\u00e9 \U0001F600 a\u00a0b", "caf\u00e9 \U0001F600 a\u00a0b"},
      {"bad\xff", "bad\\u{fffd}"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_for_terminal(c.in), c.out) << c.in;
}

// These free functions share state that outlives a call, so the order of the steps matters: a
// context has to be set before it can be marked verified, and each take is followed by a second
// one that must find nothing.
TEST(Sanitize, SlotsAndAlarm) {
  set_pending_alarm("boom");
  EXPECT_EQ(take_pending_slot(), std::optional<std::string>("boom"));
  EXPECT_FALSE(take_pending_slot());
  set_tag_peer_context(TagPeerContext{"ann", "o1", false});
  // Changes the stored context in place: the flag was set to false one line above and has to read
  // true through the accessor.
  mark_tag_peer_verified();
  EXPECT_TRUE(tag_peer_context()->pin_verified);
  EXPECT_FALSE(take_tag_offer_id(false)) << "a failed transfer closes no offer";
  // The refused take must leave the offer where it was, so that a later successful transfer can
  // still close it.
  EXPECT_EQ(tag_peer_context()->offer, std::optional<std::string>("o1"));
  EXPECT_EQ(take_tag_offer_id(true), std::optional<std::string>("o1"));
  EXPECT_FALSE(take_tag_offer_id(true)) << "taken out, not copied";
  // Taking the offer empties that one field; the rest of the context stays.
  EXPECT_EQ(tag_peer_context()->tag, "ann");
  // Clears the shared context, which also keeps it from leaking into tests that run later in the
  // same process.
  set_tag_peer_context(std::nullopt);
  EXPECT_FALSE(tag_peer_context());
  std::string box = format_identity_alarm("ann", true);
  // rfind with position 0 can match only at the very start, so this is a "starts with" check. The
  // leading line feed puts the box on a line of its own.
  EXPECT_EQ(box.rfind("\n  ┌─ nilvotag identity alarm ", 0), 0u);
  EXPECT_NE(box.find("@ann's identity key CHANGED"), std::string::npos);
  EXPECT_NE(box.find("nilvo tag pins forget @ann\n"), std::string::npos);
  // The box ends without a line feed, unlike the lines from transfer_event_lines.
  EXPECT_NE(box.back(), '\n');
}

// Keys appear in alphabetical order because nlohmann::json keeps objects sorted by default; the
// exact strings below depend on that. json_line_text adds no line feed of its own.
TEST(JsonLines, ShapesAndOrder) {
  // The kind is found inside a longer message, not by comparing the whole text. Forty characters
  // reach exactly to the end of "VersionMismatch", before its closing quote, so the rest of the
  // line is left open.
  EXPECT_EQ(json_line_text(error_event("peer error: version mismatch on wire")).substr(0, 40),
            R"({"event":"error","kind":"VersionMismatch)");
  EXPECT_EQ(error_exit_code("version mismatch"), 3);
  // A transient error still exits with the general code 1; of the two messages checked here, only
  // the version mismatch has its own code, 3.
  auto lost = error_event("connection lost");
  EXPECT_EQ(lost["transient"], true);
  EXPECT_EQ(error_exit_code("connection lost"), 1);
  // Text that matches no known kind is reported as Unknown and not transient, with the message
  // kept as it was.
  EXPECT_EQ(json_line_text(error_event("x")), R"({"event":"error","kind":"Unknown","message":"x","transient":false})");

  agent::Connected c{"12345678", 1, false, false, std::nullopt};
  // The security code in the event's first field does not appear in the JSON. An unknown IPv6
  // state is written as null and not left out, so a reader can count on the key.
  EXPECT_EQ(json_line_text(connected_json(c)),
            R"({"event":"connected","ipv6":null,"reconnected":false,"relayed":false,"transport":"quic"})");
  nlohmann::json msg{{"body", "a\nb\"c\x1b/é"}};
  // The line feed, the quote and the escape character must be escaped, as one event has to stay on
  // one line; the slash and the accented letter are written as they are.
  EXPECT_EQ(json_line_text(msg), "{\"body\":\"a\\nb\\\"c\\u001b/é\"}");
  // JSON has no NaN, so it turns into null and the line stays parseable. A whole number held as a
  // double keeps its ".0".
  EXPECT_EQ(json_line_text(nlohmann::json{{"r", 1048576.0}, {"n", std::nan("")}}), R"({"n":null,"r":1048576.0})");
}

// A hostile hub's error text reaches the terminal only sanitised; the JSON event keeps it
// whole and valid.
TEST(JsonLines, FailureLineIsSanitisedJsonKeepsTheText) {
  // Several terminal tricks in one text: a screen clear, a window title change ended by BEL, a
  // carriage return that would overwrite the line, a line feed followed by a forged "nilvo:" line,
  // a backspace, and U+202E given as its three UTF-8 bytes.
  const std::string hostile =
      "signal: \x1b[2J\x1b]0;owned\x07\rsend complete\nnilvo: \x08\xe2\x80\xaeok";
  // The result is a finished line: prefix, escaped text and one closing line feed.
  const std::string line = failure_line(hostile);
  EXPECT_EQ(line,
            "nilvo: error: signal: \\u{1b}[2J\\u{1b}]0;owned\\u{7}\\u{d}send complete\\u{a}"
            "nilvo: \\u{8}\\u{202e}ok\n");
  EXPECT_EQ(line.find_first_of("\x1b\r\x07\x08"), std::string::npos);
  // The first line feed is also the last character, so the forged second line has become part of
  // the first.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(failure_line("connect: timed out"), "nilvo: error: connect: timed out\n");
  // The client's own hint lines are lines; the server's text above them stays escaped.
  EXPECT_EQ(failure_line("check: HTTP 404 NoSuchBucket: gone\n\x1b[1m\nHint: the bucket doesn't exist yet"),
            "nilvo: error: check: HTTP 404 NoSuchBucket: gone\\u{a}\\u{1b}[1m\nHint: the bucket doesn't exist yet\n");
  // This hint keeps its line feed as well, though it does not start with "Hint:".
  EXPECT_EQ(failure_line("token: HTTP 400 invalid_grant\nIf the grant was revoked, edit the integration and sign in again."),
            "nilvo: error: token: HTTP 400 invalid_grant\nIf the grant was revoked, edit the integration and sign in again.\n");
  // The list of valid keys below an unknown setting is one key a line; the key typed stays escaped.
  EXPECT_EQ(failure_line("unknown setting 'a\nb'. Valid keys:\n  language\n  signal"),
            "nilvo: error: unknown setting 'a\\u{a}b'. Valid keys:\n  language\n  signal\n");
  // The same list below a text that does not begin as an unknown setting error is escaped, so the
  // words "Valid keys:" alone do not earn a line break.
  EXPECT_EQ(failure_line("peer error: x. Valid keys:\n  y"), "nilvo: error: peer error: x. Valid keys:\\u{a}  y\n");
  // The keychain hint below a missing tag identity and the three lines of a refused profile
  // reset are lines too.
  EXPECT_EQ(failure_line("identity key unavailable: profile is locked\n  nilvotag needs your OS keychain (on a "
                         "headless Linux box: install and unlock gnome-keyring). Without it the peer sees a "
                         "transfer with no identity at all."),
            "nilvo: error: identity key unavailable: profile is locked\n  nilvotag needs your OS keychain (on a "
            "headless Linux box: install and unlock gnome-keyring). Without it the peer sees a transfer with no "
            "identity at all.\n");
  // All three lines survive. The dash, written here as UTF-8 bytes, is ordinary text and passes
  // unescaped.
  EXPECT_EQ(failure_line("this profile is not locked \xE2\x80\x94 nothing to reset.\nIf you want to clear local state "
                         "anyway, sign out and remove the\nprofile directory printed by `nilvo config path`."),
            "nilvo: error: this profile is not locked \xE2\x80\x94 nothing to reset.\nIf you want to clear local state "
            "anyway, sign out and remove the\nprofile directory printed by `nilvo config path`.\n");
  // The closing advice of the profile reset is kept as a line only below its own error; after a
  // peer's text the line feed is escaped.
  EXPECT_EQ(failure_line("peer: x\nIf you want to clear local state anyway, sign out and remove them"),
            "nilvo: error: peer: x\\u{a}If you want to clear local state anyway, sign out and remove them\n");

  // The event holds the raw text. Escaping is left to JSON serialisation, so a program reading the
  // stream gets back exactly what was received, while the written line carries no raw control
  // bytes.
  const auto event = error_event(hostile);
  EXPECT_EQ(event["message"], hostile);
  const std::string text = json_line_text(event);
  EXPECT_EQ(text.find_first_of("\x1b\r\n\x07\x08"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(text)["message"], hostile);
}

// One event gives one or more strings, each ending in its own line feed. The expected lists with
// several elements stand in parentheses because the macro would otherwise split them at their
// commas.
TEST(TransferEvents, HumanLines) {
  using L = std::vector<std::string>;
  // The number is the attempt: the first reads as connecting, a later one as reconnecting with its
  // count.
  EXPECT_EQ(transfer_event_lines(agent::Connecting{1}), L{"connecting…\n"});
  EXPECT_EQ(transfer_event_lines(agent::Connecting{3}), L{"reconnecting (attempt 3)…\n"});
  // A first connection puts the security code on a separate line with the request to compare it;
  // the reconnection below only adds the new code to its single line.
  EXPECT_EQ(transfer_event_lines(agent::Connected{"111", 2, true, false, true}),
            (L{"connected via HTTPS relay (TCP) over IPv6\n",
               "verification code (SAS): 111  — compare it with the peer\n"}));
  EXPECT_EQ(transfer_event_lines(agent::Connected{"222", 1, false, true, false}),
            L{"reconnected via direct/ICE (QUIC) — resuming  (new SAS 222)\n"});
  // Relayed and reconnected are both false, so without the lan flag this would read as a
  // direct/ICE connection.
  agent::Connected lan{"333", 1, false, false, false};
  lan.lan = true;
  EXPECT_EQ(transfer_event_lines(lan)[0], "connected via LAN (QUIC)\n") << "found on the local network, not by ICE";
  // The reason comes from outside and is sanitised. The delay is shown in whole seconds but never
  // as zero: 400 ms reads as 1s.
  EXPECT_EQ(transfer_event_lines(agent::ConnectionLost{"gone\x1b", std::chrono::milliseconds(400), 2}),
            (L{"connection lost (attempt 2): gone\\u{1b}\n", "retrying in 1s…\n"}));
  // Fractions are cut, not rounded up: 2500 ms reads as 2s.
  EXPECT_EQ(transfer_event_lines(agent::ConnectionLost{"x", std::chrono::milliseconds(2500), 1})[1],
            "retrying in 2s…\n");
}

// A line written while a meter is up does not land on the meter's text: the meter's line is
// cleared first; a meter's own closing line (beginning with "\r") replaces it as it is, and a
// line feed ends it where it stands.
TEST(Console, LinesEndTheMeterLineFirst) {
  // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/nilvo-console-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // Anything still buffered must go to the real stderr before the descriptor is switched, or it
  // would land in the captured text.
  std::fflush(stderr);
  // Keeps a second descriptor on the real stderr, the only way to put it back after dup2 has
  // replaced it.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(::dup2(fd, STDERR_FILENO), 0);
  // The middle dot takes two bytes but one column. The clearing must count columns: 26 here, where
  // the bytes after the carriage return number 27.
  draw_status_line("\rSending:  50% \u00b7 a.bin     ");  // 26 columns
  print_stderr("connection lost (attempt 1): timed out\n");
  // Two draws in a row overwrite each other without clearing; only another kind of line triggers
  // that.
  draw_status_line("\rSending:  60%     ");
  draw_status_line("\rSending:  70%     ");
  print_stderr("\r[send] hashed 1.0 GB\n");
  // The closing line above has already ended the meter, so nothing is cleared before this one.
  print_stderr("plain line\n");
  draw_status_line("\rSending: 100%     ");
  print_stderr("\n");
  print_stderr("after the meter\n");
  // A command that fails with its meter mid-way ends the meter's line before its error.
  draw_status_line("\rget f:  40%     ");
  (void)report_failure("download f: timed out");
  (void)report_failure("second");
  // The captured text must be complete in the file before stderr is pointed back.
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);
  std::ifstream in(path, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  ::unlink(path);
  const std::string clear26 = "\r" + std::string(26, ' ') + "\r";
  // A failure ends the meter's line with a line feed and leaves the 40% readable, where
  // print_stderr would have blanked it. The second failure finds no open meter and adds no empty
  // line.
  EXPECT_EQ(got.str(), "\rSending:  50% \u00b7 a.bin     " + clear26 + "connection lost (attempt 1): timed out\n" +
                           "\rSending:  60%     \rSending:  70%     \r[send] hashed 1.0 GB\nplain line\n" +
                           "\rSending: 100%     \nafter the meter\n" +
                           "\rget f:  40%     \nnilvo: error: download f: timed out\nnilvo: error: second\n");
}

TEST(ProgressMeter, TicksAndMembers) {
  using namespace std::chrono;
  // Every tick gets its time from the test, so rates are exact and nothing has to sleep.
  const auto t0 = ProgressMeter::Clock::now();
  ProgressMeter meter("Sending", true, t0);
  agent::TransferProgress p;
  EXPECT_FALSE(meter.tick(p, t0 + milliseconds(200)));  // no chunk total yet
  p.total_chunks = 4;
  p.total_bytes = 4096;
  p.done_chunks = 1;
  p.done_bytes = 1024;
  agent::progress_set_text(p, "a.bin");
  auto t = meter.tick(p, t0 + milliseconds(1000));
  ASSERT_TRUE(t);
  ASSERT_EQ(t->files.size(), 1u);
  EXPECT_EQ(json_line_text(t->files[0]), R"({"event":"file","name":"a.bin"})");
  // The first rate is the plain average since t0: 1024 bytes in 1000 ms. The refused tick at 200
  // ms did not move the start, or the figure would be 1280.
  EXPECT_EQ(json_line_text(t->progress),
            R"({"bottleneck":null,"bytes":1024,"bytesPerSec":1024.0,"doneChunks":1,"elapsedMs":1000,"event":"progress","file":"a.bin","totalBytes":4096,"totalChunks":4})");
  p.done_bytes = 2048;
  auto t2 = meter.tick(p, t0 + milliseconds(2000));
  ASSERT_TRUE(t2);
  EXPECT_TRUE(t2->files.empty());  // same name: no second file line
  // Later rates are smoothed, three parts new to seven parts old. The new sample is (2048 - 1024)
  // bytes in one second, so the value stays at 1024.
  EXPECT_DOUBLE_EQ(meter.rate, 0.3 * 1024 + 0.7 * 1024);
  // A resumed file's held bytes count as done, not as moved: the rate does not leap.
  agent::progress_add_resumed(p, 100, 1 << 30);
  ASSERT_TRUE(meter.tick(p, t0 + milliseconds(2100)));
  // No bytes moved in this tick, so the new sample is 0 and the rate falls to 0.7 × 1024 = 716.8.
  // The weights are the same after 100 ms as after a full second.
  EXPECT_DOUBLE_EQ(meter.rate, 0.7 * (0.3 * 1024 + 0.7 * 1024));
  // Files that begin and end between two ticks are each told, in order.
  for (const char* name : {"b.bin", "c.bin", "c.bin", "d.bin"}) agent::progress_set_text(p, name);
  auto t3 = meter.tick(p, t0 + milliseconds(2200));
  ASSERT_TRUE(t3);
  // Four names were set, but c.bin twice in a row counts once: b.bin, c.bin, d.bin.
  ASSERT_EQ(t3->files.size(), 3u);
  EXPECT_EQ(t3->files[2]["name"], "d.bin");
  EXPECT_EQ(meter_file_name(std::string(32, 'x')), std::string(32, 'x'));
  // Names of up to 32 characters are kept whole. This one has 40, so it keeps its last 31 behind
  // an ellipsis; the end is what shows the extension.
  EXPECT_EQ(meter_file_name(std::string(8, 'a') + std::string(32, 'b')), "…" + std::string(31, 'b'));
  // A total of 0 must give 0% and no division by zero.
  EXPECT_EQ(format_meter_line("Sending", 0, 0, 0, false, 0), "Sending:   0% (0 B / 0 B) · 0 B/s");
}

TEST(ByteMeter, DrawsOnPercentChangeAndAtCompletion) {
  using namespace std::chrono;
  ByteMeterState st;
  st.title = "Uploading";
  st.started = steady_clock::now();
  // One fixed time two seconds after the start, so the average rate below is exact.
  const auto at = st.started + seconds(2);
  struct Step {
    std::uint64_t done, total;
    bool drawn;
  };
  const Step steps[] = {
      {0, 1000, true},    // first call: 0 % differs from the initial value
      {5, 1000, false},   // still 0 %
      {10, 1000, true},   // 1 %
      {19, 1000, false},  // still 1 %
      {1000, 1000, true}, // completion
      {1000, 1000, true}, // completion always draws
  };
  for (const auto& s : steps) {
    auto text = byte_meter_update(st, s.done, s.total, at);
    EXPECT_EQ(text.has_value(), s.drawn) << s.done;
    // The shared counter follows every call, also those that draw nothing.
    EXPECT_EQ(st.done_cell->load(), s.done);
  }
  // The rate is the average since the start: 1000 bytes in 2 s is 500.
  EXPECT_EQ(*byte_meter_update(st, 1000, 1000, at), format_meter_line("Uploading", 1000, 1000, 500.0, false, 0));
  // Total 0: 0 %, drawn on the first call and whenever done is 0.
  ByteMeterState empty;
  empty.started = steady_clock::now();
  EXPECT_TRUE(byte_meter_update(empty, 0, 0, empty.started));
  EXPECT_TRUE(byte_meter_update(empty, 0, 0, empty.started));
  // Still 0%, and 7 is not equal to the total, so neither reason to draw applies.
  EXPECT_FALSE(byte_meter_update(empty, 7, 0, empty.started));
  auto meter = byte_meter("Downloading");
  EXPECT_EQ(meter.done_cell->load(), 0u);
}

TEST(ProgressLine, Format) {
  // Percentages are cut (41.67 gives 41), while sizes use powers of 1000 and round to one decimal:
  // 1572864 bytes is 1.6 MB. An ETA under one second reads 0:00.
  EXPECT_EQ(format_progress_line("upload a.bin", 1572864, 3774873, 12897485, 0.17),
            "upload a.bin:  41% (1.6 MB / 3.8 MB) · 12.9 MB/s · ETA 0:00");
  struct Case {
    std::uint64_t done, total;
    double rate;
    std::optional<double> eta;
    const char* want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The edges of each field: the percentage may pass 100, a negative rate shows as 0, no ETA
  // leaves the field out, and an infinite or NaN one shows a dash. The unit is picked before
  // rounding, so 999999 bytes reads 1000.0 KB. ETA seconds are cut (59.9 gives 0:59), and hours
  // appear from 3600 on. The last row is 2^61 bytes, where done × 100 would no longer fit in 64
  // bits.
  const Case cases[] = {
      {0, 0, 0, std::nullopt, "x:   0% (0 B / 0 B) · 0 B/s"},
      {1050, 1000, 0.5, inf, "x: 105% (1.1 KB / 1.0 KB) · 0 B/s · ETA —"},
      {999, 1024, -3, std::nan(""), "x:  97% (999 B / 1.0 KB) · 0 B/s · ETA —"},
      {1536, 999999, 1048576, 59.9, "x:   0% (1.5 KB / 1000.0 KB) · 1.0 MB/s · ETA 0:59"},
      {0, 1, 0, 3599, "x:   0% (0 B / 1 B) · 0 B/s · ETA 59:59"},
      {0, 1, 0, 3600, "x:   0% (0 B / 1 B) · 0 B/s · ETA 1:00:00"},
      {0, 1, 0, 90061, "x:   0% (0 B / 1 B) · 0 B/s · ETA 25:01:01"},
      {0, 1, 0, -5, "x:   0% (0 B / 1 B) · 0 B/s · ETA 0:00"},
      {2048ull << 50, 2048ull << 50, 0, std::nullopt, "x: 100% (2305843.0 TB / 2305843.0 TB) · 0 B/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_progress_line("x", c.done, c.total, c.rate, c.eta), c.want) << c.want;
}

TEST(ProgressLine, PrinterPrintsOnPercentChangeAndCompletion) {
  ProgressPrinter printer("get f");
  // Taken after the printer is built, so slightly more than ten seconds have passed by its clock.
  // The ETA below is cut to whole seconds; a start later than this reading could turn 0:10 into
  // 0:09.
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto first = printer.line_for(0, 100000, later);  // the first update always prints
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "get f:   0% (0 B / 100.0 KB) · 0 B/s · ETA —");
  // 999 of 100000 is 0.999%, cut to 0, so the percentage has not changed.
  EXPECT_FALSE(printer.line_for(999, 100000, later));
  auto half = printer.line_for(50000, 100000, later);
  ASSERT_TRUE(half);
  // 50000 bytes in 10 s is 5.0 KB/s, and the 50000 left take another 10 s.
  EXPECT_EQ(*half, "get f:  50% (50.0 KB / 100.0 KB) · 5.0 KB/s · ETA 0:10");
  EXPECT_TRUE(printer.line_for(100000, 100000, later));
  EXPECT_TRUE(printer.line_for(100000, 100000, later));  // done == total prints again
  // A source that delivers more than announced still prints, but no remaining time can be given.
  auto over = printer.line_for(105000, 100000, later);
  ASSERT_TRUE(over);
  EXPECT_NE(over->find("105%"), std::string::npos);
  EXPECT_NE(over->find("ETA —"), std::string::npos);
}

// Each tag gets its @ and is sanitised, since a tag may hold control characters too.
TEST(ProgressLine, DisplayTags) {
  EXPECT_EQ(display_tags({"alice", "bob"}), (std::vector<std::string>{"@alice", "@bob"}));
  EXPECT_EQ(display_tags({"a\tb"}), (std::vector<std::string>{"@a\\u{9}b"}));
  EXPECT_TRUE(display_tags({}).empty());
}

// The speed test's progress line: phase and rate in fixed fields, overwritten in place; nothing
// once no phase runs.
TEST(SpeedtestProgressLine, PhaseAndRateInPlace) {
  speedtest::SpeedtestProgress live;
  const std::pair<std::uint8_t, std::string> phases[] = {{1, "connecting"}, {2, "ping"}, {3, "download"}, {4, "upload"}};
  live.live_bps = 1536;
  for (const auto& [stage, label] : phases) {
    live.stage = stage;
    const auto line = speedtest_progress_text(live);
    ASSERT_TRUE(line) << label;
    // The label is padded to 10 columns, the length of "connecting", and the rate is
    // right-aligned. Equal widths let each line fully cover the one before it.
    EXPECT_EQ(*line, "\r[" + label + std::string(10 - label.size(), ' ') + "]     1.5 KB/s   ");
    EXPECT_EQ(line->find('\n'), std::string::npos);
  }
  live.stage = 3;
  live.live_bps = -5;
  EXPECT_EQ(*speedtest_progress_text(live), "\r[download  ]        0 B/s   ");
  // Only stages 1 to 4 have a label. The cast to int in the message is needed because a uint8_t
  // would print as a character.
  for (const std::uint8_t stage : {0, 5, 6}) {
    live.stage = stage;
    EXPECT_FALSE(speedtest_progress_text(live)) << int(stage);
  }
}

// The speed test's result: the server's own name escaped, no ping line without a ping, and a
// bonded run with its suffix and one line per link.
TEST(SpeedtestReportText, ServerNameEscapedAndOptionalLines) {
  speedtest::SpeedtestReport r;
  r.server_name = "hub\x1b[2J";
  r.streams = 4;
  r.secs = 5;
  r.down_bps = 1536;
  r.up_bps = 512;
  // The rates are formatted as bytes per second: 1536 gives 1.5 KB/s. ping_ms was not set, so its
  // line is missing and not shown as zero.
  EXPECT_EQ(speedtest_report_text(r), "Server:    hub\\u{1b}[2J\nTransport: QUIC \u00d7 4 streams, 5 s each way\n"
                                      "Download:  1.5 KB/s\nUpload:    512 B/s\n");
  r.https = true;
  r.multiconnect = true;
  r.ping_ms = 12.34;
  // The first figure is the download rate and the second the upload rate, as the arrows in the
  // expected line show.
  r.links = {{"10.0.0.2 [eth0]", 1024, 2048}};
  EXPECT_EQ(speedtest_report_text(r), "Server:    hub\\u{1b}[2J\nTransport: HTTPS \u00d7 4 streams, 5 s each way  (multiconnect)\n"
                                      "Ping:      12.3 ms\nDownload:  1.5 KB/s\nUpload:    512 B/s\n"
                                      "  link 10.0.0.2 [eth0]      \u2193 1.0 KB/s   \u2191 2.0 KB/s\n");
}

}  // namespace
}  // namespace nilvo::cli
