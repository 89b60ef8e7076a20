// Inputs of the transfer commands: room codes, connection config, web seeds, the batch queue,
// the receiver's file selection, and the SAS prompt's decisions.
#include "cli/conn_setup.hpp"
#include "agent/runner/hw_baseline.hpp"
#include "cli/file_selection.hpp"
#include "cli/json_lines.hpp"
#include "cli/local_commands.hpp"
#include "cli/offer_hashing_meter.hpp"
#include "cli/room_code.hpp"
#include "cli/sas_prompt.hpp"
#include "cli/transfer_commands.hpp"
#include "core/code.hpp"
#include "transport/tls_policy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace nilvo::cli {
namespace {

TEST(RoomCode, Checks) {
  EXPECT_FALSE(room_code_error_text(std::string(26, 'A')));
  EXPECT_EQ(room_code_error_text(std::string(25, 'A')),
            std::optional<std::string>("--code is too short for a public signaling server: have 25 chars, need at least 26"));
  EXPECT_EQ(*room_code_error_text(""), "--code is too short for a public signaling server: have 0 chars, need at least 26");
  // At 42 characters this code is long enough, so its refusal comes from another rule, on the
  // lower-case "t#" prefix. A bare "t" meets only the length rule, and "T#" passes, so the prefix
  // is matched by case.
  EXPECT_EQ(room_code_error_text("t#" + std::string(40, 'x'))->size(), 120u);
  EXPECT_NE(room_code_error_text("t")->find("have 1 chars"), std::string::npos);
  EXPECT_FALSE(room_code_error_text("T#" + std::string(30, 'x')));
  EXPECT_FALSE(room_code_error_text(core::gen_word_code()));
}

// With no --code, NILVO_CODE is used; with neither, check_room_code makes a code while
// resolve_room_code asks for one. The variable belongs to the whole process, so the test clears it
// at both ends.
TEST(RoomCode, SourcesInOrder) {
  ::unsetenv("NILVO_CODE");
  auto generated = check_room_code(PathArgs{});
  ASSERT_TRUE(generated);
  EXPECT_TRUE(generated->generated);
  EXPECT_EQ(std::count(generated->code.begin(), generated->code.end(), '-'), 11);
  // An empty --code is refused; it never falls back.
  EXPECT_FALSE(check_room_code(PathArgs{std::string(), {}}));
  ::setenv("NILVO_CODE", "", 1);
  // NILVO_CODE is set but empty here, which counts as not set, so the prompt is reached. Its
  // answer is trimmed of the spaces around it.
  auto prompted = resolve_room_code(PathArgs{}, [] { return std::optional<std::string>("  " + std::string(30, 'Z') + " "); });
  ASSERT_TRUE(prompted);
  EXPECT_EQ(*prompted, std::string(30, 'Z'));
  auto blank = resolve_room_code(PathArgs{}, [] { return std::optional<std::string>("   "); });
  EXPECT_EQ(blank.error(), "--code is required: use the code the sender is showing");
  ::setenv("NILVO_CODE", std::string(30, 'Q').c_str(), 1);
  auto env = check_room_code(PathArgs{});
  EXPECT_FALSE(env->generated);
  EXPECT_EQ(env->code, std::string(30, 'Q'));
  ::unsetenv("NILVO_CODE");
}

// A code as the user typed it meets the code as a page or the desktop made it.
TEST(RoomCode, TypedCodesTakeTheMadeForm) {
  // Spaces become dashes and the capital is lowered. Without this, the two sides would hold
  // different texts for one code.
  const auto words = check_room_code(PathArgs{std::string("Abandon ability able about above absent absorb abstract absurd abuse access accident"), {}});
  ASSERT_TRUE(words) << words.error();
  EXPECT_EQ(words->code, "abandon-ability-able-about-above-absent-absorb-abstract-absurd-abuse-access-accident");
  const auto pairing = resolve_room_code(PathArgs{std::string("abcdefghijklmnopqrstuvwxyz2345"), {}}, {});
  ASSERT_TRUE(pairing);
  EXPECT_EQ(*pairing, "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345");
  // One unknown word refuses the whole code and is named in the error, so the user can see which
  // of the twelve to correct.
  EXPECT_EQ(resolve_room_code(PathArgs{std::string("abandon abilty able about above absent absorb abstract absurd abuse access accident"), {}}, {}).error(),
            "--code: not a word of the code list: \"abilty\" (a word code is twelve words of the list, as the sender shows them)");
}

TEST(RoomCode, CodeCommandForms) {
  std::string plain = code_command_output(false);
  ASSERT_EQ(plain.size(), 31u);
  EXPECT_EQ(plain.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), 30u);
  std::string words = code_command_output(true);
  EXPECT_EQ(std::count(words.begin(), words.end(), '-'), 11);
  EXPECT_EQ(words.back(), '\n');
}

// A private configuration root (the connection set-up reads the settings file).
class ScopedConfigRoot {
 public:
  // mkdtemp writes the chosen name over the X's in its argument, so it needs a string that can be
  // changed. root_ keeps a copy, as the string ends with the constructor.
  ScopedConfigRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nilvo-cli-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    ::setenv("NILVO_CONFIG_ROOT", root_.c_str(), 1);
  }
  ~ScopedConfigRoot() {
    ::unsetenv("NILVO_CONFIG_ROOT");
    // With an error code remove_all reports a failure without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

TEST(ConnSetup, Conversions) {
  // Declared first so that each build_conn_config below reads an empty folder and not the settings
  // of whoever runs the test.
  ScopedConfigRoot config;
  ConnArgs a;
  a.bandwidth = 8;  // the engine's rule for a front end's rate (agent::host_bandwidth_cap)
  // Each unit of the option makes 125,000 of the cap, the number of bytes in a megabit, so 8 gives
  // 1,000,000.
  EXPECT_EQ(build_conn_config(a).bandwidth_cap, 1'000'000u);
  // A negative rate becomes 0; cast straight to an unsigned type it would be a huge cap.
  a.bandwidth = -5;
  EXPECT_EQ(build_conn_config(a).bandwidth_cap, 0u);
  // Zero does not mean giving up at once: it becomes 365 days (31,536,000 s) in milliseconds.
  // Leaving --wait out is a different case and stays unset.
  a.wait = 0;
  EXPECT_EQ(build_conn_config(a).peer_wait, std::chrono::milliseconds(31'536'000'000LL));
  a.wait.reset();
  EXPECT_FALSE(build_conn_config(a).peer_wait);
  a.transport = TransportArg::Https;
  a.relay = true;
  auto c = build_conn_config(a);
  EXPECT_EQ(c.transport, agent::TransportKind::Https);
  EXPECT_TRUE(c.relay);
  EXPECT_FALSE(c.allow_fanout);
}

TEST(ConnSetup, StoredBaselineRates) {
  // The text carries its key, for use inside an object. The array cases need the bare value and
  // cut the first 7 characters, which are "disk" with its quotes and colon; renaming the key means
  // changing that number.
  const std::string disk = R"("disk":{"read_bps":1e9,"write_bps":5e8,"rand_read_bps":1,"rand_read_iops":1,)"
                           R"("rand_write_bps":1,"rand_write_iops":1,"write_head_bps":1,"write_tail_bps":1})";
  const std::string base = R"({"when_ms":1,"mib":64,"dir":"/tmp",)" + disk + R"(,"hash_bps":3e9,"crypto_bps":2e9)";
  struct Case {
    std::string json;
    bool readable;
    bool chacha;
  };
  // An unknown key is skipped, but a negative when_ms, a fractional mib or a missing crypto_bps
  // makes the whole record unreadable. Mind the order in the array form: the disk's write rate
  // comes first and its read rate second, so [5e8,1e9,...] equals the object above.
  const Case cases[] = {
      {base + R"(,"crypto_chacha_bps":3e9,"note":"x"})", true, true},
      {base + R"(,"loopback_bps":null})", true, false},
      {R"({"when_ms":-1,"mib":64,"dir":"/tmp",)" + disk + R"(,"hash_bps":3e9,"crypto_bps":2e9})", false, false},
      {R"({"when_ms":1,"mib":2.5,"dir":"/tmp",)" + disk + R"(,"hash_bps":3e9,"crypto_bps":2e9})", false, false},
      {R"({"when_ms":1,"mib":64,"dir":"/tmp",)" + disk + R"(,"hash_bps":3e9})", false, false},
      {"null", false, false},
      // The array form: the values in the record's order (the two optional rates may be left
      // out at its end), the disk in either form.
      {R"([1,64,"/tmp",[5e8,1e9,1,1,1,1,1,1],3e9,2e9,null,3e9])", true, true},
      {R"([1,64,"/tmp",)" + disk.substr(7) + R"(,3e9,2e9,null,null])", true, false},
      {R"([1,64,"/tmp",[5e8,1e9,1,1,1,1,1,1],3e9,2e9,null])", true, false},
      {R"([1,64,"/tmp",[5e8,1e9,1,1,1,1,1,1],3e9,2e9])", true, false},
      {R"([1,64,"/tmp",[5e8,1e9,1,1,1,1,1,1],3e9])", false, false},
      {R"([1,64,"/tmp",[5e8,1e9,1,1,1,1,1,1],3e9,2e9,null,3e9,1])", false, false},
      // A rate stored as null is no ceiling.
      {R"([1,64,"/tmp",[5e8,1e9,1,1,1,1,1,1],null,2e9,null,3e9])", false, false},
  };
  for (const auto& c : cases) {
    auto hw = agent::hw_ceilings_from_json(nlohmann::json::parse(c.json));
    EXPECT_EQ(hw.has_value(), c.readable) << c.json;
    if (hw) {
      EXPECT_EQ(hw->disk_read_bps, 1e9);
      EXPECT_EQ(hw->disk_write_bps, 5e8);
      EXPECT_EQ(hw->crypto_chacha_bps.has_value(), c.chacha);
    }
  }

  // The connection set-up stores the forced cipher and the baseline's cipher rates.
  ScopedConfigRoot config;
  std::ofstream(config.root() / "gui_settings.json") << R"({"hw_bench":)" << base << R"(,"crypto_chacha_bps":3e9}})";
  // The rates are held for the whole process. Zeroing them first shows that the values checked
  // below were put there by build_conn_config, from the settings file.
  transport::set_crypto_throughputs(0, 0);
  ConnArgs a;
  a.cipher = CipherArg::Chacha20;
  EXPECT_EQ(build_conn_config(a).cipher, transport::CipherPref::ChaCha20);
  EXPECT_EQ(transport::cipher_pref(), transport::CipherPref::ChaCha20);
  EXPECT_EQ(transport::crypto_throughputs().aes_gcm_bps, 2e9);
  EXPECT_EQ(transport::crypto_throughputs().chacha_bps, 3e9);
  // Auto overwrites the forced cipher, which also keeps it from reaching tests that run later in
  // this process.
  a.cipher = CipherArg::Auto;
  (void)build_conn_config(a);
  EXPECT_EQ(transport::cipher_pref(), transport::CipherPref::Auto);
}

TEST(TransferInputs, WebSeedsAndBatchQueue) {
  // The second a.bin removes the first and is appended, then b follows: three values make two
  // seeds, with the later URL kept. Spaces around the name and the URL are dropped.
  auto seeds = parse_web_seeds({" a.bin = https://x/a ", "a.bin=https://y/a", "b=u"});
  ASSERT_TRUE(seeds);
  ASSERT_EQ(seeds->size(), 2u);
  EXPECT_EQ((*seeds)[0], (std::pair<std::string, std::string>{"a.bin", "https://y/a"}));
  EXPECT_EQ(parse_web_seeds({"novalue"}).error(), "--web-seed must be NAME=URL, got 'novalue'");

  const std::string ok26(26, 'K');
  auto jobs = read_batch_queue(R"([{"code":")" + ok26 + R"(","files":["a","d/"]}])", "q.json");
  ASSERT_TRUE(jobs);
  EXPECT_EQ((*jobs)[0].files.size(), 2u);
  EXPECT_EQ(read_batch_queue("[]", "q.json").error(), "batch queue is empty");
  // rfind with position 0 finds the text only at the very start, so it serves as a starts-with
  // check and leaves the rest of the message open.
  EXPECT_EQ(read_batch_queue(R"([{"code":")" + ok26 + R"(","files":["a"]},{"code":"short","files":["b"]}])", "q")
                .error()
                .rfind("job 2: --code is too short", 0),
            0u);
  EXPECT_EQ(read_batch_queue(R"([{"code":")" + ok26 + R"(","files":[]}])", "q").error(), "job 1: no files");
  // Every job's paths are looked at before the first job runs.
  const std::string here = std::filesystem::temp_directory_path().string();
  EXPECT_EQ(missing_batch_path({{ok26, {here}}, {ok26, {here, here + "/nilvo-no-such-file"}}}),
            "job 2: " + here + "/nilvo-no-such-file: No such file or directory (os error 2)");
  EXPECT_FALSE(missing_batch_path({{ok26, {here}}}));
  // The code "x" is too short as well, but the shape of all jobs is checked before any code, so
  // the parse error is the one told.
  EXPECT_EQ(read_batch_queue(R"([{"code":"x"}])", "q.json").error().rfind("parse q.json: missing field `files`", 0), 0u);
  EXPECT_EQ(read_batch_queue("{", "q.json").error().rfind("parse q.json: ", 0), 0u);
  // A job may be written as [code, files]; two elements exactly.
  auto pair_form = read_batch_queue(R"([[")" + ok26 + R"(",["x"]],{"note":1,"files":["y"],"code":")" + ok26 + R"("}])", "q");
  ASSERT_TRUE(pair_form) << pair_form.error();
  EXPECT_EQ((*pair_form)[0].files, std::vector<std::string>{"x"});
  EXPECT_EQ((*pair_form)[1].files, std::vector<std::string>{"y"});
  EXPECT_EQ(read_batch_queue(R"([[")" + ok26 + R"("]])", "q").error().rfind("parse q: ", 0), 0u);
  EXPECT_EQ(read_batch_queue(R"([[")" + ok26 + R"(",["x"],1]])", "q").error().rfind("parse q: ", 0), 0u);
}

// The offering line counts what the offer holds, its folders' files and empty folders included,
// not the paths named; the selection options that overrule one another say so.
TEST(TransferInputs, OfferingLineAndSelectionNotes) {
  const auto root = std::filesystem::temp_directory_path() / ("nilvo-offering-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "album" / "empty");
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) std::ofstream(root / "album" / name) << name;
  std::ofstream(root / "lone.txt") << "x";
  auto host = agent::new_host_state();
  ASSERT_TRUE(agent::build_catalog(*host, (root / "album").string()));
  EXPECT_EQ(offering_line(*host), "offering 3 file(s) and 1 empty folder(s); waiting for the receiver's selection\xE2\x80\xA6\n");
  // Adds to the same host: 3 files from the album and this one make 4, and the album's empty
  // folder still counts.
  ASSERT_TRUE(agent::build_catalog(*host, (root / "lone.txt").string()));
  EXPECT_EQ(offering_line(*host), "offering 4 file(s) and 1 empty folder(s); waiting for the receiver's selection\xE2\x80\xA6\n");
  std::filesystem::remove_all(root);

  RecvCmd recv;
  EXPECT_TRUE(recv_selection_notes(recv).empty());
  // The options pile up on one command from here: --files alone needs no note, --all with it gives
  // one, and --pick then takes the place of the --all note instead of adding to it.
  recv.files = {1};
  EXPECT_TRUE(recv_selection_notes(recv).empty());
  recv.all = true;
  EXPECT_EQ(recv_selection_notes(recv), std::vector<std::string>{"note: --files takes only the files it names; --all is not used\n"});
  recv.pick = true;
  EXPECT_EQ(recv_selection_notes(recv),
            std::vector<std::string>{"note: --pick asks which files to take once the offer is known; --files is not used\n"});
}

TEST(FileSelection, ListsAsksOnceAndLeavesOutSaved) {
  agent::RememberedSelection remembered;
  agent::SavedFiles saved;
  // Units go by 1000: 1023 and 1024 both round to 1.0 KB, and 2^40 bytes is 1.0995e12, shown as
  // 1.1 TB.
  std::vector<agent::OfferedFile> files{{"a", 1023}, {"b", 1024}, {"c", 1ull << 40}};
  std::string err;
  TextOut out = [&err](std::string_view t) { err += t; };
  int reads = 0;
  LineReader reader = [&reads]() -> std::optional<std::string> {
    ++reads;
    // Spaces around an entry and repeats are dropped, "x" is no index and 7 is past the three
    // files, which leaves 0 and 2, sorted.
    return std::string(" 2, 0,2 ,x,7");
  };
  agent::SelectionRequest ask{agent::SelectionRequest::Kind::Ask, {}};
  EXPECT_EQ(prompt_file_selection(remembered, ask, saved, files, out, reader), (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(err,
            "offered files (3):\n  [0] a (1.0 KB)\n  [1] b (1.0 KB)\n  [2] c (1.1 TB)\n"
            "Select files to receive [Enter = all, or comma-separated indices]: ");
  saved.paths[0] = "a";
  err.clear();
  // The answer {0, 2} is remembered, so neither a list nor a question follows, and only the saved
  // file 0 is taken out of it.
  EXPECT_EQ(prompt_file_selection(remembered, ask, saved, files, out, reader), (std::vector<std::uint64_t>{2}));
  EXPECT_TRUE(err.empty());
  EXPECT_EQ(reads, 1);

  agent::RememberedSelection r2;
  agent::SavedFiles none;
  // An index the offer lacks is simply dropped from the selection here; naming it to the user is
  // the work of files_not_offered, further down.
  EXPECT_EQ(prompt_file_selection(r2, agent::selection_request(false, {5, 1, 1}), none, files, out, reader),
            (std::vector<std::uint64_t>{1}));
  agent::RememberedSelection r3;
  LineReader failed = [] { return std::optional<std::string>(); };
  EXPECT_EQ(prompt_file_selection(r3, ask, none, files, out, failed), (std::vector<std::uint64_t>{0, 1, 2}));
  agent::RememberedSelection r4;
  EXPECT_EQ(list_offered_files(r4, none, files, out), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(parse_selection_answer("ALL", 2), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_TRUE(parse_selection_answer("al", 2).empty());
  // One leading "+" at most: a doubled sign, a lone sign or a trailing one is no index.
  EXPECT_EQ(parse_selection_answer("++1, +2,+,-,1+,-0", 3), (std::vector<std::uint64_t>{2}));

  // --files naming an index the offer lacks is the command line's error (status 2).
  struct Missing {
    std::vector<std::uint64_t> wanted;
    std::size_t offered;
    std::optional<std::string> error;
  } const missing[] = {
      {{7}, 2, "--files 7: not in the offer (it holds 2 files, indices 0 to 1)"},
      {{5, 1, 9}, 3, "--files 5,9: not in the offer (it holds 3 files, indices 0 to 2)"},
      {{1}, 1, "--files 1: not in the offer (it holds 1 file, index 0)"},
      {{0}, 0, "--files 0: not in the offer (it holds no file)"},
      {{1, 0, 1}, 2, std::nullopt},
  };
  for (const auto& m : missing) {
    const auto error = files_not_offered(m.wanted, m.offered);
    EXPECT_EQ(error, m.error);
    if (error) {
      EXPECT_TRUE(is_files_not_offered(*error));
      // The exit status is worked out from the text alone, so rewording the message in
      // files_not_offered has to keep it recognisable to is_files_not_offered.
      EXPECT_EQ(error_exit_code(*error), 2);
    }
  }
  EXPECT_EQ(error_exit_code("peer error: bad_selection the receiver asked for a file the offer does not hold"), 1);
}

// The hashing meter's texts, and when it draws them from a progress record: from 1 GiB on,
// the redrawn line only while files remain, the closing line once hashing began.
TEST(HashingMeter, TextsAndThreshold) {
  EXPECT_EQ(hashing_progress_text(536870912, 1073741824, 0.5), "\r[send] hashing the offer\u2026  50%  (1.1 GB/s)   ");
  // The carriage return only moves the cursor back, so the trailing spaces are there to cover the
  // end of a longer line drawn before. Count them again when a text changes its length.
  EXPECT_EQ(hashed_text(1073741824, 1073741824, 2.0), "\r[send] hashed 1.1 GB in 2.0s (0.5 GB/s)          \n");
  // No time passed must give a rate of 0.0, not a division by zero.
  EXPECT_EQ(hashed_text(0, 0, 0), "\r[send] hashed 0 B in 0.0s (0.0 GB/s)          \n");

  agent::TransferProgress p;
  EXPECT_FALSE(hashing_closing_line(p, 0));
  agent::progress_begin_hashing(p, {{"a", kHashProgressMinBytes - 1}});
  // The start time is read back and a fixed span added, so the rates and seconds expected below do
  // not hang on the machine's speed.
  const std::uint64_t t0 = p.hash_started_ms.load();
  EXPECT_FALSE(hashing_meter_line(p, t0 + 1000));
  EXPECT_FALSE(hashing_closing_line(p, t0 + 1000));
  // The limit applies to the files' sum: two halves reach it, where the single file above stayed
  // one byte short.
  agent::progress_begin_hashing(p, {{"a", kHashProgressMinBytes / 2}, {"b", kHashProgressMinBytes / 2}});
  p.hash_done_bytes.store(kHashProgressMinBytes / 4);
  // A quarter of 1 GiB is 268,435,456 bytes; over 1 second that is 0.27 GB/s, shown as 0.3.
  EXPECT_EQ(hashing_meter_line(p, p.hash_started_ms.load() + 1000),
            "\r[send] hashing the offer\u2026  25%  (0.3 GB/s)   ");
  p.hash_done_files.store(2);
  p.hash_done_bytes.store(kHashProgressMinBytes);
  EXPECT_FALSE(hashing_meter_line(p, p.hash_started_ms.load() + 2000));
  agent::progress_end_hashing(p);
  EXPECT_EQ(hashing_closing_line(p, p.hash_started_ms.load() + 2000),
            "\r[send] hashed 1.1 GB in 2.0s (0.5 GB/s)          \n");
}

// A verified pin of `key` as the SAS step reads it.
tag::StoredPin verified_pin(std::string key) { return tag::StoredPin{tag::Pin{std::move(key), true, 1, 1}, std::nullopt}; }

TEST(SasPrompt, Decisions) {
  // One prompt serves all cases below, so what a case sets on it carries over to the next until it
  // is changed back.
  agent::SasPrompt p;
  p.sas = "12345678";
  p.code = "t#room";
  using SP = agent::SecurityProfile;
  // --yes without a required check confirms at once.
  auto yes = plan_sas(p, true, SP::Standard, false, std::nullopt, tag::StoredPin{});
  EXPECT_FALSE(yes.ask);
  EXPECT_TRUE(yes.result);
  EXPECT_EQ(yes.text, "[sas] 12345678 auto-confirmed (--yes)\n");
  // --yes does not apply under paranoid, --require-verify, or a peer that asks.
  for (auto [profile, enforce, peer] : {std::tuple{SP::Paranoid, false, false}, std::tuple{SP::Standard, true, false},
                                        std::tuple{SP::Standard, false, true}}) {
    p.peer_requires_verify = peer;
    auto plan = plan_sas(p, true, profile, enforce, std::nullopt, tag::StoredPin{});
    EXPECT_TRUE(plan.ask);
    EXPECT_NE(plan.text.find("--yes does not apply"), std::string::npos);
    EXPECT_NE(plan.text.find("Do the codes match? [y/N] "), std::string::npos);
  }
  // Left on, this would make the later cases ask, and the pinned key would no longer pass
  // silently.
  p.peer_requires_verify = false;
  // A changed tag key aborts without a prompt, also under --yes.
  p.peer_identity = "newkey";
  auto changed = plan_sas(p, true, SP::Simple, false, std::string("ann"), verified_pin("oldkey"));
  EXPECT_EQ(changed.status, PinStatus::KeyChanged);
  EXPECT_FALSE(changed.ask);
  EXPECT_FALSE(changed.result);
  EXPECT_EQ(changed.alarm_summary, std::optional<std::string>("nilvotag identity alarm: @ann's identity key changed — aborted"));
  // A vanished key with a verified pin aborts too.
  p.peer_identity.reset();
  // No key is shown although one was verified before. That is not a first contact, and --yes does
  // not get past it.
  EXPECT_EQ(plan_sas(p, true, SP::Simple, false, std::string("ann"), verified_pin("k")).status, PinStatus::KeyMissing);
  // A verified matching pin passes silently unless verification is required.
  p.peer_identity = "k";
  auto pinned = plan_sas(p, false, SP::Standard, false, std::string("ann"), verified_pin("k"));
  EXPECT_EQ(pinned.status, PinStatus::VerifiedByPin);
  EXPECT_TRUE(pinned.result);
  auto required = plan_sas(p, false, SP::Paranoid, false, std::string("ann"), verified_pin("k"));
  EXPECT_TRUE(required.ask);
  EXPECT_EQ(required.text.find("never verified"), std::string::npos);
  auto first = plan_sas(p, false, SP::Standard, false, std::string("ann"), tag::StoredPin{});
  EXPECT_NE(first.text.find("  │  You have never verified @ann before."), std::string::npos);
  // A pins file that cannot be read tells nothing: the plain box, never the first-contact note.
  auto unreadable = plan_sas(p, false, SP::Standard, false, std::string("ann"),
                             tag::StoredPin{std::nullopt, "the pins file x is not readable"});
  EXPECT_EQ(unreadable.status, PinStatus::NoPinInfo);
  EXPECT_TRUE(unreadable.ask);
  EXPECT_EQ(unreadable.text.find("never verified"), std::string::npos);
  EXPECT_NE(unreadable.text.find("  │  Peer: @ann\n"), std::string::npos);
  // --yes with a tag key records the pin unverified.
  EXPECT_EQ(plan_sas(p, true, SP::Standard, false, std::string("ann"), tag::StoredPin{}).record_verified,
            std::optional<bool>(false));

  // Capitals, a carriage return and Unicode spaces around the answer are forgiven: U+00A0, U+3000
  // and U+2029 all count as white space.
  for (const char* a : {"y", "YES\r", "  Yes  ", "y\u00a0", "\u3000yes\u2029"}) EXPECT_TRUE(sas_answer_confirms(a)) << a;
  // U+200B looks empty but is not white space in Unicode, so "y" followed by it is no yes. Near
  // misses such as "yeah" are a no as well.
  for (const char* a : {"", "n", "yess", "y es", "yeah", "1", "y\u200b"}) EXPECT_FALSE(sas_answer_confirms(a)) << a;
}

TEST(LocalCommands, InterfaceTable) {
  namespace ip = boost::asio::ip;
  // The loopback row has both flags off, so its remark comes from the address itself.
  std::string t = interfaces_table({{"lo", ip::make_address("127.0.0.1"), false, false, 1},
                                    {"veth0", ip::make_address("fe80::1"), false, true, std::nullopt},
                                    {"eth0", ip::make_address("192.168.1.2"), true, false, 2}});
  EXPECT_EQ(t.substr(0, t.find('\n')),
            "INTERFACE" + std::string(18, ' ') + "ADDRESS" + std::string(33, ' ') + " INDEX");
  EXPECT_NE(t.find("  (loopback/link-local)\n"), std::string::npos);
  // fe80::1 is link-local too, but for a virtual interface this remark is the one shown; the dash
  // stands for its missing index.
  EXPECT_NE(t.find("     -  (virtual — not for bonding)\n"), std::string::npos);
  EXPECT_NE(t.find("     2\n"), std::string::npos);
}

}  // namespace
}  // namespace nilvo::cli
