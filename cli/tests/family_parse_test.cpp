// The records of the command families (s3, cloud, tag), the tag transfer options, the
// extraction errors, the local interface list and the diagnostics texts.
#include "cli/command_tree.hpp"
#include "cli/config_command.hpp"
#include "cli/diagnostics_command.hpp"
#include "cli/extract.hpp"
#include "cli/family_runners.hpp"
#include "cli/json_lines.hpp"
#include "cli/parse.hpp"
#include "cli/tests/support/program.hpp"

#include <gtest/gtest.h>

namespace nilvo::cli {
namespace {

namespace ip = boost::asio::ip;

// parse yields a variant that can hold a ParseExit with an exit code and output text; ok yields
// the parsed record, whose command member is a variant over the command families. Tests of
// refusals and help use parse, tests of field values use ok.
constexpr auto parse = test_support::parse_words;
constexpr auto ok = test_support::parsed_ok;

// Unwraps two variants: the outer command must hold S3, and the command inside it must hold V. On
// a mismatch std::get throws std::bad_variant_access, so a wrong subcommand fails the test instead
// of giving a default record. V can't be deduced and has to be named by the caller.
template <class V>
V s3_of(std::initializer_list<const char*> words) {
  return std::get<V>(std::get<S3>(ok(words).command).command.command);
}
// Family options such as signal and quic live on Cloud itself and are lost here, so tests of those
// options take the Cloud record directly.
template <class V>
V cloud_of(std::initializer_list<const char*> words) {
  return std::get<V>(std::get<Cloud>(ok(words).command).command.command);
}
// For groups such as contacts, offers and pins the result has one more optional level, which the
// caller must check before going into it.
template <class V>
V tag_of(std::initializer_list<const char*> words) {
  return std::get<V>(std::get<Tag>(ok(words).command).command.command);
}

// Each row must end in a ParseExit with code 2. A new refusal needs only a new row, with its
// reason as the failure label.
TEST(FamilyRecords, UsageErrors) {
  // An initializer_list doesn't own its words. The arrays behind them last as long as the cases
  // array because it is an aggregate initialised in place; a Case copied somewhere that outlives
  // it would be left dangling.
  struct Case {
    std::initializer_list<const char*> words;
    const char* why;
  };
  // The two huge counts are the first values past their types: 18446744073709551616 is 2^64, one
  // above the unsigned 64-bit maximum, and 9223372036854775808 is 2^63, one above the signed
  // maximum. The last four rows fix the place of --signal: after a subcommand it is refused, even
  // when a valid one already stands before it.
  const Case cases[] = {
      {{"s3", "providers", "x"}, "providers takes no positional"},
      {{"s3", "add", "--name", "n"}, "add needs --provider"},
      {{"s3", "up", "n", "f", "--interface", "eth0"}, "interface name"},
      {{"s3", "speedtest", "n", "--parallel", "-1"}, "negative count"},
      {{"cloud", "up", "a", "b", "c"}, "third positional"},
      {{"cloud", "mv", "a"}, "mv without TO"},
      {{"cloud", "share", "p", "--expires-hours", "1.5"}, "fractional count"},
      {{"cloud", "share", "p", "--expires-hours", "-1"}, "negative count"},
      {{"cloud", "speedtest", "--mb", "18446744073709551616"}, "count too large"},
      {{"cloud", "edit-share", "t", "--password", "x", "--clear-password"}, "password conflict"},
      {{"cloud", "rm", "p", "--dir", "--dir"}, "repeated flag"},
      {{"cloud", "status", "x"}, "status takes no positional"},
      {{"tag", "check"}, "check without NAME"},
      {{"tag", "send", "@ann"}, "send without FILE"},
      {{"tag", "msg", "@ann"}, "msg without TEXT"},
      {{"tag", "log", "@ann", "--limit", "ten"}, "limit not a number"},
      {{"tag", "log", "@ann", "--limit", "9223372036854775808"}, "limit past the signed range"},
      {{"tag", "listen"}, "listen without --out"},
      {{"tag", "send", "@ann", "a", "--lan"}, "no --lan on a tag transfer"},
      {{"tag", "send", "@ann", "a", "--code", "x"}, "no --code on a tag transfer"},
      {{"tag", "contacts", "bogus"}, "no such contacts subcommand"},
      {{"tag", "offers", "accept"}, "accept without ID"},
      {{"tag", "me", "--signal", "ws://h/ws"}, "--signal after the tag subcommand"},
      {{"tag", "send", "@ann", "a", "--signal", "ws://h/ws"}, "--signal after send and its arguments"},
      {{"tag", "contacts", "add", "@bob", "--signal", "ws://h/ws"}, "--signal after a nested subcommand"},
      {{"tag", "--signal", "ws://x/ws", "offers", "accept", "id", "--signal", "ws://h/ws"}, "--signal on both sides"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.words);
    auto* e = std::get_if<ParseExit>(&r);
    // Must be an ASSERT, since e is dereferenced next. It ends the whole test, so rows after the
    // first accepted one don't run.
    ASSERT_NE(e, nullptr) << c.why;
    // Help output also arrives as a ParseExit, so holding one doesn't prove a refusal; the code
    // does.
    EXPECT_EQ(e->code, 2) << c.why;
  }
}

TEST(FamilyRecords, S3Defaults) {
  auto add = s3_of<S3Command::Add>({"s3", "add", "--name", "b", "--provider", "minio"});
  EXPECT_EQ(add.name, "b");
  EXPECT_EQ(add.provider, "minio");
  // One joined condition covers six fields, so a failure here doesn't say which of them was
  // filled.
  EXPECT_TRUE(add.bucket.empty() && add.endpoint.empty() && add.region.empty() && add.access_key.empty() &&
              add.secret.empty() && add.prefix.empty());
  EXPECT_FALSE(add.path_style || add.allow_http || add.checksum);

  auto down = s3_of<S3Command::Down>({"s3", "down", "b", "k/x"});
  EXPECT_EQ(down.key, "k/x");
  // An omitted output path is an empty string here, whereas `cloud down` uses an optional for its
  // destination.
  EXPECT_EQ(down.out, "");
  EXPECT_EQ(down.parallel, 8u);
  EXPECT_TRUE(down.interface.empty());
  // A repeated --interface appends in the order given, and IPv4 and IPv6 may be mixed. The values
  // are parsed as addresses, which is why `eth0` is refused in UsageErrors.
  auto up = s3_of<S3Command::Up>({"s3", "up", "b", "f", "--interface", "10.0.0.2", "--interface", "::1",
                                  "--parallel", "0"});
  ASSERT_EQ(up.interface.size(), 2u);
  EXPECT_EQ(up.interface[0].to_string(), "10.0.0.2");
  EXPECT_EQ(up.interface[1].to_string(), "::1");
  // Zero passes the parser and is kept as 0; it isn't replaced by the default of 8.
  EXPECT_EQ(up.parallel, 0u);
  auto st = s3_of<S3Command::Speedtest>({"s3", "speedtest", "b"});
  EXPECT_EQ(st.mb, 16u);
  EXPECT_EQ(st.parallel, 8u);
  // The default size differs by subcommand: 32 for autotune, 16 for speedtest.
  EXPECT_EQ(s3_of<S3Command::Autotune>({"s3", "autotune", "b"}).mb, 32u);
  EXPECT_EQ(s3_of<S3Command::List>({"s3", "list", "b"}).prefix, "");
  auto mv = s3_of<S3Command::Mv>({"s3", "mv", "b", "x", "y"});
  // Joining the two checks both fields and their order at once: swapped positionals would give
  // "yx".
  EXPECT_EQ(mv.from + mv.to, "xy");
  EXPECT_EQ(s3_of<S3Command::Rm>({"s3", "rm", "b"}).name, "b");
}

TEST(FamilyRecords, CloudFields) {
  EXPECT_EQ(cloud_of<CloudCommand::Ls>({"cloud", "ls"}).path, "");
  EXPECT_EQ(cloud_of<CloudCommand::Ls>({"cloud", "ls", "docs"}).path, "docs");
  auto up = cloud_of<CloudCommand::Up>({"cloud", "up", "./a"});
  EXPECT_EQ(up.local, "./a");
  EXPECT_EQ(up.dest, "");
  EXPECT_FALSE(up.force);
  // --dir is a flag and takes no value, so the --to that follows is still read as an option with
  // the value "out".
  auto down = cloud_of<CloudCommand::Down>({"cloud", "down", "docs", "--dir", "--to", "out"});
  EXPECT_EQ(down.path, "docs");
  EXPECT_EQ(down.to, std::optional<std::string>("out"));
  EXPECT_TRUE(down.dir);
  EXPECT_FALSE(cloud_of<CloudCommand::Down>({"cloud", "down", "docs"}).to);
  // Zero is a real value and must stay distinct from an option that was left out. A leading plus
  // is accepted, so "+3" is stored as 3.
  auto share = cloud_of<CloudCommand::Share>({"cloud", "share", "p", "--expires-hours", "0", "--max-downloads", "+3"});
  EXPECT_EQ(share.expires_hours, std::optional<std::uint64_t>(0));
  EXPECT_EQ(share.max_downloads, std::optional<std::uint64_t>(3));
  EXPECT_FALSE(share.password);
  auto edit = cloud_of<CloudCommand::EditShare>({"cloud", "edit-share", "tok"});
  // An edit with no options parses, with every one of these fields unset.
  EXPECT_FALSE(edit.expires_secs || edit.max_downloads || edit.password || edit.clear_password);
  auto empty_password = cloud_of<CloudCommand::EditShare>({"cloud", "edit-share", "tok", "--password", ""});
  // An empty password counts as given. Code that tests for empty text instead of presence would
  // confuse it with the edit above, where password is unset.
  EXPECT_EQ(empty_password.password, std::optional<std::string>(""));
  auto st = cloud_of<CloudCommand::Speedtest>({"cloud", "speedtest"});
  EXPECT_EQ(st.mb, 16u);
  // The cloud speedtest defaults to 4 parallel transfers, the s3 one to 8.
  EXPECT_EQ(st.parallel, 4u);
  EXPECT_FALSE(st.forget);

  // Family options: --signal, --quic and --http-mode on either side of the subcommand.
  Cloud plain = std::get<Cloud>(ok({"cloud", "ls"}).command);
  // Compared with the function's result, not a literal, so this holds whatever default address it
  // returns.
  EXPECT_EQ(plain.signal, default_signal_url());
  EXPECT_FALSE(plain.quic || plain.http_mode);
  // --signal stands before `ls`, the other two options after it; all three must still land on the
  // Cloud record.
  Cloud after = std::get<Cloud>(ok({"cloud", "--signal", "ws://127.0.0.1:9/ws", "ls", "--quic", "--http-mode", "h2-adaptive"}).command);
  EXPECT_EQ(after.signal, "ws://127.0.0.1:9/ws");
  EXPECT_TRUE(after.quic);
  EXPECT_EQ(after.http_mode, std::optional<std::string>("h2-adaptive"));
  // The --signal of `cloud` stands between `cloud` and the subcommand only.
  for (std::initializer_list<const char*> words :
       {std::initializer_list<const char*>{"cloud", "up", "a.txt", "docs", "--signal", "ws://127.0.0.1:9/ws"},
        {"cloud", "ls", "--signal", "ws://127.0.0.1:9/ws"},
        {"cloud", "--signal", "ws://x/ws", "down", "a.txt", "--signal", "ws://127.0.0.1:9/ws"}}) {
    auto r = parse(words);
    auto* e = std::get_if<ParseExit>(&r);
    // The label is the second word: "up", "ls" and, for the third row, "--signal".
    ASSERT_NE(e, nullptr) << *(words.begin() + 1);
    EXPECT_EQ(e->code, 2);
  }

  // `down` takes its destination as a second positional (`cloud down FILE ./`) or as --to.
  EXPECT_EQ(cloud_of<CloudCommand::Down>({"cloud", "down", "docs/a.pdf", "./"}).to, std::optional<std::string>("./"));
  EXPECT_EQ(cloud_of<CloudCommand::Down>({"cloud", "down", "docs/a.pdf", "--to", "out"}).to,
            std::optional<std::string>("out"));
  // Giving both forms is no conflict when they name the same place, unlike --password with
  // --clear-password, which is refused.
  EXPECT_EQ(cloud_of<CloudCommand::Down>({"cloud", "down", "docs/a.pdf", "out", "--to", "out"}).to,
            std::optional<std::string>("out"));
  EXPECT_EQ(cloud_of<CloudCommand::Down>({"cloud", "down", "docs/a.pdf"}).to, std::nullopt);
  EXPECT_EQ(cloud_of<CloudCommand::Down>({"cloud", "down", "docs/a.pdf", "./"}).path, "docs/a.pdf");
}

TEST(FamilyRecords, TagFields) {
  EXPECT_FALSE(tag_of<TagCommand::Suggest>({"tag", "suggest"}).base);
  // A group without a nested subcommand is accepted, and its command stays an empty optional. The
  // same holds for offers and pins below.
  EXPECT_FALSE(tag_of<TagCommand::Contacts>({"tag", "contacts"}).command);
  EXPECT_FALSE(tag_of<TagCommand::Offers>({"tag", "offers"}).command);
  EXPECT_FALSE(tag_of<TagCommand::Pins>({"tag", "pins"}).command);
  auto add = tag_of<TagCommand::Contacts>({"tag", "contacts", "add", "@bob"});
  // The command is an optional that holds a record with a variant inside, so presence is asserted
  // before the arrow is used on it.
  ASSERT_TRUE(add.command);
  EXPECT_EQ(std::get<ContactsCommand::Add>(add.command->command).tag, "@bob");
  auto forget = tag_of<TagCommand::Pins>({"tag", "pins", "forget", "@bob"});
  ASSERT_TRUE(forget.command);
  EXPECT_EQ(std::get<PinsCommand::Forget>(forget.command->command).tag, "@bob");

  auto accept = tag_of<TagCommand::Offers>({"tag", "offers", "accept", "id1"});
  ASSERT_TRUE(accept.command);
  // This reference points into accept, which therefore has to be a named local; taken from a
  // temporary it would dangle on the next line.
  const auto& a = std::get<OffersCommand::Accept>(accept.command->command);
  EXPECT_EQ(a.id, "id1");
  EXPECT_FALSE(a.out);
  EXPECT_EQ(a.conn.transport, TransportArg::Auto);
  EXPECT_EQ(a.conn.compress, CompressArg::Off);
  EXPECT_EQ(a.conn.compress_level, CompressLevelArg::Default);
  EXPECT_EQ(a.conn.cipher, CipherArg::Auto);
  EXPECT_EQ(a.conn.bandwidth, 0);
  // wait is unset in the record even though a tag transfer has a default wait; conn_args_from_tag
  // fills that in later.
  EXPECT_FALSE(a.conn.wait || a.conn.relay || a.conn.multiconnect);

  auto msg = tag_of<TagCommand::Msg>({"tag", "msg", "@ops", "see", "you", "at", "nine"});
  EXPECT_EQ(msg.to, "@ops");
  // The words after the recipient are kept apart as separate elements; the parser doesn't join
  // them into one string.
  EXPECT_EQ(msg.text, (std::vector<std::string>{"see", "you", "at", "nine"}));
  EXPECT_EQ(tag_of<TagCommand::Log>({"tag", "log", "@ops"}).limit, 50);
  EXPECT_EQ(tag_of<TagCommand::Log>({"tag", "log", "@ops", "--limit", "0"}).limit, 0);
  EXPECT_EQ(tag_of<TagCommand::Log>({"tag", "log", "@ops", "--limit", "500"}).limit, 500);
  // The limit is signed, so "-3" is read as the option's value and kept as it is. The s3
  // --parallel count refuses "-1".
  EXPECT_EQ(tag_of<TagCommand::Log>({"tag", "log", "@ops", "--limit", "-3"}).limit, -3);
  auto listen = tag_of<TagCommand::Listen>({"tag", "listen", "--out", "d"});
  EXPECT_EQ(listen.out, "d");
  EXPECT_FALSE(listen.auto_accept_contacts);

  // The first positional is the recipient and those after it are files, until the first option
  // ends the list.
  auto send = tag_of<TagCommand::Send>({"tag", "send", "@ann", "a.txt", "photos", "--wait", "0",
                                        "--compress", "zstd", "--interface", "10.0.0.5"});
  EXPECT_EQ(send.file, (std::vector<std::string>{"a.txt", "photos"}));
  // An explicit zero stays set; it must not look like an omitted --wait.
  EXPECT_EQ(send.conn.wait, std::optional<std::uint64_t>(0));
  EXPECT_EQ(send.conn.compress, CompressArg::Zstd);
  EXPECT_FALSE(send.skip_unsendable);
  EXPECT_TRUE(tag_of<TagCommand::Send>({"tag", "send", "@ann", "a", "--skip-unsendable"}).skip_unsendable);

  // The tag command's --signal stands between `tag` and the subcommand and reaches the record
  // (after the subcommand it is a usage error: FamilyRecords.UsageErrors).
  EXPECT_EQ(std::get<Tag>(ok({"tag", "--signal", "ws://h/ws", "me"}).command).signal, "ws://h/ws");
  EXPECT_EQ(std::get<Tag>(ok({"tag", "me"}).command).signal, default_signal_url());
  // The option belongs to `tag`, so it also applies when the subcommand has a nested one of its
  // own.
  EXPECT_EQ(std::get<Tag>(ok({"tag", "--signal", "ws://h/ws", "contacts", "add", "@bob"}).command).signal, "ws://h/ws");
  EXPECT_EQ(std::get<Tag>(ok({"tag", "--signal", "ws://h/ws", "send", "@ann", "a"}).command).signal, "ws://h/ws");
}

// conn_args_from_tag joins the options of a tag transfer with the signal address, which the Tag
// record holds separately, and supplies values for what a tag transfer can't set.
TEST(FamilyRecords, TagTransferConnArgs) {
  TagConnArgs t;
  t.transport = TransportArg::Https;
  t.interface = {ip::make_address("192.168.1.20"), ip::make_address("10.0.0.5")};
  t.bandwidth = 6.25;
  ConnArgs c = conn_args_from_tag(t, "ws://hub/ws");
  EXPECT_EQ(c.signal, "ws://hub/ws");
  // Tag transfers refuse --lan, so the built record must have it off.
  EXPECT_FALSE(c.lan);
  EXPECT_EQ(c.transport, TransportArg::Https);
  EXPECT_EQ(c.interface, t.interface);
  EXPECT_DOUBLE_EQ(c.bandwidth, 6.25);
  // With wait unset, the conversion supplies 600 seconds, the figure the send help states.
  EXPECT_EQ(c.wait, std::optional<std::uint64_t>(600));
  // The default must depend on absence, not on value: a check for zero would turn this explicit 0
  // into 600.
  t.wait = 0;
  EXPECT_EQ(conn_args_from_tag(t, "ws://hub/ws").wait, std::optional<std::uint64_t>(0));
  EXPECT_FALSE(t.interface.empty());  // the input is left as it was
}

// These trees are built by hand to differ from what the record extraction expects, which brings
// out errors that lie past CLI11's own parsing.
TEST(Extraction, TreeAndRecordDisagree) {
  auto run = [](CLI::App& app, std::vector<std::string> words) {
    // CLI11 takes a vector of arguments in reverse order and consumes it from the back, so
    // {"batch", "q.json"} is passed as {"q.json", "batch"}.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    app.parse(reversed);
    // Matches is given a pointer to the app and reads what the parse just left there, so the app
    // must be parsed first and still be alive.
    return commands_from_matches(Matches(&app));
  };
  {
    CLI::App app;  // a `batch` without its connection options
    app.add_subcommand("batch")->add_option("QUEUE")->required();
    // QUEUE is present, so CLI11 itself accepts the words; the error comes from the extraction,
    // which finds no signal option in the tree.
    auto r = run(app, {"batch", "q.json"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the following required argument was not provided: signal");
  }
  {
    CLI::App app;
    // The tree knows this name, so only the extraction can reject it.
    app.add_subcommand("bogus");
    auto r = run(app, {"bogus"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the subcommand 'bogus' wasn't recognized");
  }
  {
    CLI::App app;
    app.add_subcommand("code");
    // CLI11 doesn't demand a subcommand unless told to, so empty input parses and the extraction
    // has to report the gap.
    auto r = run(app, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "a subcommand is required but one was not provided");
    auto no_globals = run(app, {"code"});  // `words` is missing before the globals are read
    ASSERT_FALSE(no_globals);
    EXPECT_EQ(no_globals.error(), "the following required argument was not provided: words");
  }
  {
    CLI::App app;  // a `--mb` that the tree lets through unchecked: a defect, not a usage error
    auto* check = app.add_subcommand("speed-check");
    // Options added without a target or a check accept any text, so "six" gets through the parse.
    for (const char* name : {"--host", "--path", "--mb"}) check->add_option(name);
    // A mismatch between tree and record is returned as an error, but a value the tree should have
    // checked throws std::logic_error. The cast discards a result that is never reached.
    EXPECT_THROW((void)run(app, {"speed-check", "--host", "h", "--path", "/p", "--mb", "six"}), std::logic_error);
  }
}

TEST(FamilyRecords, HelpListsTheSubcommandsInOrder) {
  // Checks that the names appear in the given order; other entries between them are tolerated.
  auto listed_in_order = [](std::initializer_list<const char*> words, std::initializer_list<const char*> names) {
    auto r = parse(words);
    const std::string out = std::get<ParseExit>(r).out;
    // Leaving out the first letter matches the heading with either a capital or a small s.
    // Starting there keeps text above the list from matching.
    std::size_t at = out.find("ubcommands");
    if (at == std::string::npos) return ::testing::AssertionFailure() << out;
    for (const char* n : names) {
      // The line break and indent in front and the space behind force a whole-name match, so
      // "share" can't be satisfied by the "shares" line.
      auto pos = out.find(std::string("\n  ") + n + " ", at);
      if (pos == std::string::npos) return ::testing::AssertionFailure() << n << "\n" << out;
      // The next search starts after this match, and that is what enforces the order.
      at = pos + 1;
    }
    return ::testing::AssertionSuccess();
  };
  EXPECT_TRUE(listed_in_order({"s3", "--help"}, {"providers", "add", "ls", "rm", "test", "create-bucket", "autotune",
                                                 "speedtest", "delete", "mv", "mkdir", "list", "up", "down", "help"}));
  EXPECT_TRUE(listed_in_order({"cloud", "--help"}, {"status", "ls", "up", "down", "rm", "mkdir", "mv", "share",
                                                    "shares", "edit-share", "unshare", "speedtest", "help"}));
  EXPECT_TRUE(listed_in_order({"tag", "--help"}, {"me", "suggest", "check", "claim", "enable", "disable", "contacts",
                                                  "offers", "send", "msg", "log", "pins", "listen", "help"}));
  EXPECT_TRUE(listed_in_order({"tag", "contacts", "--help"}, {"add", "accept", "decline", "rm", "help"}));
  auto r = parse({"help", "tag", "send"});
  const std::string send_help = std::get<ParseExit>(r).out;
  // Keeps the help text in step with the 600 that conn_args_from_tag supplies.
  EXPECT_NE(send_help.find("Default 600 s"), std::string::npos) << send_help;
  EXPECT_EQ(send_help.find("--lan"), std::string::npos);
}

TEST(Diagnostics, StatusAndClearTexts) {
  // A default status has no records and isn't persisted, which brings in the paragraph on why
  // nothing is stored.
  agent::LedgerStatus none;
  EXPECT_EQ(diagnostics_status_text(none, true),
            "Recording: on\nStored: 0 record(s) in 0 file(s), 0 bytes\n"
            "Not stored on disk: no signed-in account with an unlocked profile,\n"
            "so records are kept in memory for this run only and are dropped when\n"
            "this command exits. Sign in with `nilvo login`.\n");
  // Keys come out in alphabetical order because nlohmann::json objects are sorted by default. An
  // empty ledger reports oldest and newest as null, since 0 would be a real date, as the 1970
  // check below shows.
  EXPECT_EQ(json_line_text(diagnostics_status_event(none, true)),
            R"({"buffered":0,"bytes":0,"enabled":true,"event":"diagnostics","newest":null,"oldest":null,"persisted":false,"rows":0,"segments":0,"stored":0,"storedBytes":0,"unsaved":0})");

  // Signed in without the profile key: what is missing, and from which hub.
  EXPECT_EQ(diagnostics_status_text(none, true, LedgerOwner{true, "ws://127.0.0.1:9/ws"}),
            "Recording: on\nStored: 0 record(s) in 0 file(s), 0 bytes\n"
            "Not stored on disk: you are signed in, but this profile's key is not held: it has\n"
            "not been fetched from the key service of the hub ws://127.0.0.1:9/ws, so records are kept in\n"
            "memory for this run only and are dropped when this command exits. Run\n"
            "`nilvo login` again while that hub is reachable; to use another hub, set it\n"
            "first with `nilvo config set signal ws://HOST:PORT/ws`.\n");

  agent::LedgerStatus some;
  some.segments = 2;
  some.rows = 7;
  some.bytes = 900;
  some.oldest = 1767571200;        // 2026-01-05
  // 86399 is one second less than a day, so this is the last second of 2026-01-05 in UTC and the
  // range shows one date twice. One second more would give 2026-01-06.
  some.newest = 1767571200 + 86399;  // the same day
  // Persisted records drop the "Not stored on disk" paragraph from the text.
  some.persisted = true;
  EXPECT_EQ(diagnostics_status_text(some, false),
            "Recording: off (nilvo config set diagnostics_enabled true)\n"
            "Stored: 7 record(s) in 2 file(s), 900 bytes\nRange: 2026-01-05 .. 2026-01-05\n");
  EXPECT_EQ(utc_date(0), "1970-01-01");
  // 65 is the exact length of the expected opening, so changing the wording or the digits means
  // changing the cut too.
  EXPECT_EQ(diagnostics_clear_warning(9, 900).substr(0, 65),
            "This permanently deletes 9 local diagnostic record(s) (900 bytes)");
  // Even with nothing to delete, the text still asks for --confirm.
  EXPECT_TRUE(diagnostics_clear_warning(0, 0).ends_with("is affected.\n\nRe-run with --confirm to proceed.\n"));
}

TEST(ConfigCommand, ValuesByKind) {
  // Chains the key lookup and the value conversion, so an unknown key fails before its value is
  // looked at. The return type is spelled out because the two returns have different types.
  auto set = [](std::string_view key, std::string_view value) -> std::expected<nlohmann::json, std::string> {
    auto spec = lookup_setting_key(key);
    if (!spec) return std::unexpected(spec.error());
    return setting_value_from_text(*spec, value);
  };
  // Choices are case-sensitive: "QUIC" is refused although quic is listed.
  EXPECT_EQ(set("transport", "QUIC").error(), "'QUIC' is not a valid transport — expected one of: auto, quic, https");
  EXPECT_EQ(set("relay", "yes"), nlohmann::json(true));
  EXPECT_EQ(set("relay", "0"), nlohmann::json(false));
  // The accepted words are exact, so "Yes" fails where "yes" passes, and empty text doesn't mean
  // false.
  for (const char* v : {"Yes", "y", ""}) EXPECT_EQ(set("relay", v).error(), "'" + std::string(v) + "' is not a boolean (true or false)");
  EXPECT_EQ(set("s3_parallelism", "+8"), nlohmann::json(8u));
  // A key whose readers take a range: a whole number outside it is refused with the range.
  struct Ranged {
    const char* key;
    const char* low;
    const char* high;
    std::string range;
  };
  for (const Ranged& r : {Ranged{"s3_parallelism", "1", "32", "1 to 32"}, Ranged{"speedtest_streams", "1", "16", "1 to 16"},
                          Ranged{"speedtest_secs", "1", "20", "1 to 20"}}) {
    // Both ends of the range are included.
    EXPECT_TRUE(set(r.key, r.low)) << r.key;
    EXPECT_TRUE(set(r.key, r.high)) << r.key;
    // Tries just below, just above and far above the range; for s3_parallelism that is 0, 33 and
    // 2^64 - 1. The last still fits an unsigned 64-bit number, so it must get the range message.
    for (const std::string& v : {std::string("0"), std::to_string(std::stoul(r.high) + 1), std::string("18446744073709551615")}) {
      // The three escaped bytes are the UTF-8 form of the dash in the transport message above.
      EXPECT_EQ(set(r.key, v).error(),
                "'" + v + "' is not a valid " + r.key + " \xE2\x80\x94 expected a whole number from " + r.range)
          << r.key;
    }
  }
  // The last value is larger than 2^64 - 1, so it fails as a number before any range applies.
  // Blanks and signs are not trimmed away.
  for (const char* v : {"-1", " 8", "8.0", "", "99999999999999999999"}) {
    EXPECT_EQ(set("s3_parallelism", v).error(), "'" + std::string(v) + "' is not a whole number");
  }
  // Wholeness is judged by value, not spelling: 2.5e1 is 25 and passes.
  EXPECT_EQ(set("bandwidth_mbps", "2.5e1"), nlohmann::json(25.0));
  EXPECT_EQ(set("bandwidth_mbps", "0"), nlohmann::json(0.0));
  EXPECT_EQ(set("bandwidth_mbps", "100000"), nlohmann::json(100000.0));
  EXPECT_EQ(set("bandwidth_mbps", "fast").error(), "'fast' is not a number");
  // The speed limit's range: a whole number from 0 to 100000, as the desktop's field takes it.
  for (const char* v : {"-5", "-3", "1e9", "99999999", "100001"}) {
    EXPECT_EQ(set("bandwidth_mbps", v).error(), "'" + std::string(v) +
                                                    "' is not a valid bandwidth_mbps — expected a whole number from 0 "
                                                    "(no limit) to 100000");
  }
  // 2.5 lies inside the range, so this message shows that wholeness is checked apart from it.
  EXPECT_EQ(set("bandwidth_mbps", "2.5").error(), "'2.5' is not a whole number");
  // Names are trimmed and empty pieces dropped, so stray commas leave no blank entries.
  EXPECT_EQ(set("selected_ifaces", " eth0 , ,wlan0 ,"), nlohmann::json({"eth0", "wlan0"}));
  EXPECT_EQ(set("selected_ifaces", ""), nlohmann::json::array());
  EXPECT_EQ(set("signal", ""), nlohmann::json(""));
  EXPECT_EQ(set("signal", "ws://127.0.0.1:9/ws"), nlohmann::json("ws://127.0.0.1:9/ws"));
  EXPECT_EQ(set("signal", "ftp://hub.example/ws").error(),
            "'ftp://hub.example/ws': a hub address is a ws:// or wss:// URL with a host, like wss://hub.example/ws");
  // hw_bench is a known key that can't be set by hand, so its message differs from the one for an
  // unknown key.
  EXPECT_EQ(set("hw_bench", "{}").error(),
            "'hw_bench' is written by the app — run `nilvo benchmark hardware` to refresh it");
  const std::string unknown = set("settings_rev", "2").error();
  EXPECT_TRUE(unknown.starts_with("unknown setting 'settings_rev'. Valid keys:\n  language\n  signal\n  transport\n"))
      << unknown;
  EXPECT_TRUE(unknown.ends_with("\n  speedtest_multiconnect\n  hw_bench"));
  // Adding or removing a setting key means updating this count.
  EXPECT_EQ(setting_keys().size(), 42u);

  // The text has the comma form that the set side accepts for the same list.
  EXPECT_EQ(setting_value_text(nlohmann::json({"eth0", "wlan0"})), "eth0,wlan0");
  EXPECT_EQ(setting_value_text(nlohmann::json(true)), "true");
  EXPECT_EQ(setting_value_text(nlohmann::json::parse(R"({"b":1,"a":[2]})")), R"({"a":[2],"b":1})");
  // An escape byte inside a stored value must not reach the terminal, where it could start a
  // control sequence.
  EXPECT_EQ(setting_value_text(nlohmann::json("a\x1b[2Jb")).find('\x1b'), std::string::npos);
  // A value that the record cannot hold is refused before anything is written.
  EXPECT_EQ(check_settings_schema(nlohmann::json{{"relay", "yes"}}).error().rfind("rejected by the settings schema: ", 0), 0u);
}

TEST(PendingCommands, NameTheCommand) {
  // Only the subcommand words are named; arguments such as the bucket are left out.
  EXPECT_EQ(command_words(std::get<S3>(ok({"s3", "create-bucket", "b"}).command).command), "s3 create-bucket");
  EXPECT_EQ(command_words(std::get<Tag>(ok({"tag", "offers", "decline", "x"}).command).command), "tag offers decline");
  EXPECT_EQ(command_words(std::get<Tag>(ok({"tag", "pins"}).command).command), "tag pins");
  EXPECT_EQ(not_available_text("s3 ls"), "`s3 ls` is not available in this build yet");
}

}  // namespace
}  // namespace nilvo::cli
