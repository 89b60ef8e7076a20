// The argument model: value sets, option scoping, help listings and exit codes.
#include "cli/command_tree.hpp"
#include "cli/parse.hpp"
#include "cli/tests/support/program.hpp"

#include "settings/app_settings.hpp"
#include "transport/sasdh.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <unistd.h>
#include <sstream>

namespace nilvo::cli {
namespace {

// Short names for the shared helpers: parse returns either a parsed command line or a ParseExit,
// while ok is for words that must parse and gives the Cli.
constexpr auto parse = test_support::parse_words;
constexpr auto ok = test_support::parsed_ok;

// Returns how the parser ended. Words that parsed give code -1, which no test expects, so a line
// accepted by mistake fails the check on the code.
ParseExit exit_of(std::initializer_list<const char*> words) {
  auto r = parse(words);
  if (auto* e = std::get_if<ParseExit>(&r)) return *e;
  return ParseExit{-1, {}, {}};
}

// Only a value to follow --code: the batch case below must fail for the option itself, not for a
// missing value.
const char* const kCode = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

TEST(CommandLine, UsageErrorsExitTwo) {
  // The word lists are views of arrays that live as long as the table, because they are
  // brace-initialised in place. Assigning a list to a member later would leave it dangling.
  struct Case {
    std::initializer_list<const char*> words;
    const char* why;
  };
  // Each row breaks one rule. Names and values are matched exactly, with no abbreviation, other
  // case or surrounding blank; single options and flags may be given once; arguments must be
  // UTF-8; numbers must fit their type, and 18446744073709551616 is 2^64, one more than the
  // largest index.
  const Case cases[] = {
      {{"sen", "a"}, "abbreviated subcommand"},
      {{"Send", "a"}, "other letter case"},
      {{"bogus"}, "unknown subcommand"},
      {{"--json"}, "options but no command"},
      {{"send"}, "no FILE"},
      {{"send", "a", "--transport", "tcp"}, "transport outside the set"},
      {{"send", "a", "--transport", "QUIC"}, "case matters"},
      {{"send", "a", "--compress", " zstd"}, "leading blank"},
      {{"send", "a", "--compress", ""}, "empty value"},
      {{"send", "a", "--cipher", "aes-128"}, "hyphenated cipher"},
      {{"send", "a", "--interface", "eth0"}, "interface name"},
      {{"send", "a", "--interface", "10.0.0.1,10.0.0.2"}, "comma-joined addresses"},
      {{"send", "a", "--interface", "fe80::1%eth0"}, "zone index"},
      {{"send", "a", "--wait", "-1"}, "negative wait"},
      {{"send", "a", "--wait", "2.5"}, "fractional wait"},
      {{"send", "a", "--bandwidth", "fast"}, "bandwidth not a number"},
      {{"send", "a", "--mirror-s3", "x", "--mirror-s3", "y"}, "repeated single option"},
      {{"send", "a", "--lan", "--lan"}, "repeated flag"},
      {{"--json", "--json", "send", "a"}, "repeated global flag"},
      {{"batch", "q.json", "--code", kCode}, "batch has no --code"},
      {{"batch"}, "batch without QUEUE"},
      {{"batch", "a", "b"}, "second positional"},
      {{"send", "photo-\xff.jpg"}, "a path that is not UTF-8"},
      {{"send", "a", "--web-seed", "a=https://h/\xc3"}, "a web seed that is not UTF-8"},
      {{"batch", "\xfequeue.json"}, "a queue path that is not UTF-8"},
      {{"recv", "--files", "0,,2"}, "empty element"},
      {{"recv", "--files", "3x"}, "letters"},
      {{"recv", "--files", "18446744073709551616"}, "too large"},
      {{"recv", "--out", "a", "--out", "b"}, "--out twice"},
      {{"recv", "-o", "x"}, "no short options"},
      {{"login", "--setup-2fa", "--device"}, "conflict"},
      {{"config", "set", "k"}, "VALUE missing"},
      {{"config", "set", "k", "v", "w"}, "extra positional"},
      {{"benchmark", "loopback"}, "no such benchmark subcommand"},
      {{"speedtest", "--streams", "-1"}, "negative streams"},
      {{"speed-check", "--mb", "1.5"}, "fractional mb"},
      {{"speed-check", "--host", "a", "--host", "b"}, "host twice"},
      {{"interfaces", "--host", "x"}, "interfaces takes no options"},
      {{"code", "x"}, "code takes no positional"},
      {{"--security-profile", "strict", "code"}, "profile outside the set"},
      {{"--security-profile", "Paranoid", "code"}, "profile case"},
  };
  for (const auto& c : cases) {
    // A row that parses gives code -1 here and is reported with its reason.
    ParseExit e = exit_of(c.words);
    EXPECT_EQ(e.code, 2) << c.why;
    // Usage errors leave standard output empty, so a script that reads it never takes an error for
    // a result.
    EXPECT_TRUE(e.out.empty()) << c.why;
  }
}

TEST(CommandLine, ValueSetErrorListsTheNamesInOrder) {
  ParseExit e = exit_of({"send", "a", "--compress-level", "best"});
  EXPECT_EQ(e.code, 2);
  // The names follow the order of strength, not the alphabet, and appear as one braced list.
  EXPECT_NE(e.err.find("{fast,default,max}"), std::string::npos) << e.err;
}

// The values of a run without shared settings; saved ones would replace many of them, as
// SavedSettingsAreTheOptionsDefaults shows.
TEST(CommandLine, TransferDefaults) {
  Cli cli = ok({"send", "a.bin", "photos/"});
  const auto& s = std::get<Send>(cli.command);
  // Paths are kept as typed, including the trailing slash.
  EXPECT_EQ(s.file, (std::vector<std::string>{"a.bin", "photos/"}));
  EXPECT_FALSE(s.mirror_s3);
  EXPECT_TRUE(s.web_seed.empty());
  EXPECT_FALSE(s.path.code);
  const ConnArgs& c = s.path.conn;
  EXPECT_EQ(c.signal, default_signal_url());
  // Joined with ||, so one flag that defaults to true is enough to fail; the message won't say
  // which.
  EXPECT_FALSE(c.lan || c.relay || c.no_relay_fallback || c.force_turn || c.multiconnect);
  EXPECT_EQ(c.transport, TransportArg::Auto);
  EXPECT_TRUE(c.interface.empty());
  EXPECT_EQ(c.bandwidth, 0);
  EXPECT_EQ(c.compress, CompressArg::Off);
  EXPECT_EQ(c.compress_level, CompressLevelArg::Default);
  EXPECT_EQ(c.cipher, CipherArg::Auto);
  // Absent, which differs from a wait of 0 given on the command line.
  EXPECT_FALSE(c.wait);
  EXPECT_FALSE(cli.json || cli.assume_yes || cli.require_verify || cli.security_profile);
}

TEST(CommandLine, ConnectionOptionValues) {
  // Repeated options that collect (--interface, --web-seed) keep the order given. An empty --code
  // is accepted as a value, unlike an empty --compress, which is a usage error.
  Cli cli = ok({"send", "a", "--interface", "192.168.1.20", "--interface", "10.0.0.5", "--wait", "0",
                "--bandwidth", "6.25", "--compress", "zstd", "--cipher", "chacha20", "--transport",
                "https", "--code", "", "--web-seed", "a=u1", "--web-seed", "b=u2"});
  const auto& s = std::get<Send>(cli.command);
  ASSERT_EQ(s.path.conn.interface.size(), 2u);
  EXPECT_EQ(s.path.conn.interface[0].to_string(), "192.168.1.20");
  EXPECT_EQ(s.path.conn.interface[1].to_string(), "10.0.0.5");
  // Zero is a given value and must not read as "not set".
  EXPECT_EQ(s.path.conn.wait, std::optional<std::uint64_t>(0));
  EXPECT_DOUBLE_EQ(s.path.conn.bandwidth, 6.25);
  EXPECT_EQ(s.path.conn.compress, CompressArg::Zstd);
  // Choosing a codec leaves the level at its default.
  EXPECT_EQ(s.path.conn.compress_level, CompressLevelArg::Default);
  EXPECT_EQ(s.path.conn.cipher, CipherArg::Chacha20);
  EXPECT_EQ(s.path.conn.transport, TransportArg::Https);
  // Present but empty: the parser passes the empty code on and does not treat it as missing.
  EXPECT_EQ(s.path.code, std::optional<std::string>(""));
  EXPECT_EQ(s.web_seed, (std::vector<std::string>{"a=u1", "b=u2"}));

  // Bandwidth takes exponent notation, so 1e2 is 100. The wait is the largest 64-bit value and
  // must arrive without loss.
  auto b = std::get<Batch>(ok({"batch", "q.json", "--bandwidth", "1e2", "--wait", "18446744073709551615"}).command);
  EXPECT_DOUBLE_EQ(b.conn.bandwidth, 100);
  EXPECT_EQ(b.conn.wait, std::optional<std::uint64_t>(18446744073709551615ull));
  EXPECT_FALSE(b.skip_unsendable);
  EXPECT_TRUE(std::get<Batch>(ok({"batch", "q.json", "--skip-unsendable"}).command).skip_unsendable);
}

TEST(CommandLine, RecvSelectionOptions) {
  // Repeated options and comma lists add up to one list in the order given, unsorted: 1, then 4
  // and 5, then 3. A leading plus sign is allowed.
  auto r = std::get<Recv>(ok({"recv", "--files", "1", "--files", "4,5", "--files", "+3"}).command);
  EXPECT_EQ(r.files, (std::vector<std::uint64_t>{1, 4, 5, 3}));
  EXPECT_FALSE(r.all || r.pick || r.out || r.web_seed || r.path.code);
  // The largest index that fits; one more is refused in the usage error table.
  auto big = std::get<Recv>(ok({"recv", "--files", "18446744073709551615"}).command);
  EXPECT_EQ(big.files, (std::vector<std::uint64_t>{18446744073709551615ull}));
}

TEST(CommandLine, GlobalOptionsAnywhere) {
  // A global flag means the same before and after the subcommand.
  Cli a = ok({"--json", "send", "x"});
  Cli b = ok({"send", "x", "--json"});
  EXPECT_TRUE(a.json && b.json);
  // -y, --yes and --assume-sas-verified all set the same field.
  EXPECT_TRUE(ok({"-y", "code"}).assume_yes);
  EXPECT_TRUE(ok({"code", "--yes"}).assume_yes);
  EXPECT_TRUE(ok({"code", "--assume-sas-verified"}).assume_yes);
  Cli p = ok({"--security-profile", "simple", "--require-verify", "send", "x"});
  EXPECT_EQ(p.security_profile, SecurityProfileArg::Simple);
  EXPECT_TRUE(p.require_verify);
  // Global flags are also accepted below a nested subcommand, not only after the first word.
  EXPECT_TRUE(ok({"diagnostics", "status", "--json"}).json);
  EXPECT_TRUE(ok({"tag", "me", "--json"}).json);
  EXPECT_TRUE(ok({"--json", "benchmark", "hardware"}).json);
  // Every command takes --json, also one that prints plain text only: its output stays as it
  // is and a failure adds the error event.
  for (std::initializer_list<const char*> words :
       {std::initializer_list<const char*>{"interfaces", "--json"}, {"config", "get", "k", "--json"},
        {"--json", "s3", "ls"}, {"--json", "whoami"}, {"cloud", "--json", "ls"}, {"--json", "speedtest"},
        {"code", "--words", "--json"}}) {
    EXPECT_TRUE(ok(words).json) << *words.begin();
  }
  // The flag changes no more than the output: the command record is still the one named.
  EXPECT_TRUE(std::holds_alternative<Interfaces>(ok({"interfaces", "--json"}).command));
  // --yes is the global answer to questions and leaves the command's own confirm field false.
  EXPECT_FALSE(std::get<ProfileReset>(ok({"profile-reset", "--yes"}).command).confirm);
}

TEST(CommandLine, CommandRecords) {
  // std::get throws if another command was parsed, so each line also checks which record the words
  // lead to.
  auto sp = std::get<Speedtest>(ok({"speedtest"}).command);
  EXPECT_EQ(sp.transport, "quic");
  EXPECT_EQ(sp.streams, 8u);
  EXPECT_EQ(sp.secs, 10u);
  EXPECT_EQ(sp.server, default_service_url());
  // Both address families are accepted. The plus sign of "+8" is dropped, as it is for --files.
  auto sc = std::get<SpeedCheck>(ok({"speed-check", "--interface", "10.0.0.2", "--interface", "::1",
                                        "--mb", "+8"}).command);
  EXPECT_EQ(sc.mb, 8u);
  EXPECT_EQ(sc.path, "/100MB.bin");
  ASSERT_EQ(sc.interface.size(), 2u);
  EXPECT_EQ(sc.interface[1].to_string(), "::1");
  auto ec = std::get<EgressCheck>(ok({"egress-check"}).command);
  EXPECT_TRUE(ec.interface.empty());
  EXPECT_EQ(ec.host, kDefaultEgressHost);
  // Families nest: the outer record holds a command whose own variant names the subcommand, hence
  // the two steps.
  auto hw = std::get<BenchmarkCommand::Hardware>(std::get<Benchmark>(ok({"benchmark", "hardware"}).command).command.command);
  EXPECT_EQ(hw.mb, 1024u);
  EXPECT_FALSE(hw.path || hw.loopback);
  auto login = std::get<Login>(ok({"login", "--google", "--device"}).command);
  EXPECT_TRUE(login.google && login.device && !login.setup_2fa);
  auto set = std::get<Config>(ok({"config", "set", "k", "a,b"}).command);
  // A setting's value is one string; unlike the list of --files, the comma does not split it.
  EXPECT_EQ(std::get<ConfigCommand::Set>(set.command.command).value, "a,b");
  // --http-mode follows ls but belongs to cloud, and both places reach the same record. The parser
  // accepts an unknown mode as text.
  auto cloud = std::get<Cloud>(ok({"cloud", "--quic", "ls", "--http-mode", "weird"}).command);
  EXPECT_TRUE(cloud.quic);
  EXPECT_EQ(cloud.http_mode, std::optional<std::string>("weird"));
  EXPECT_TRUE(std::holds_alternative<CloudCommand::Ls>(cloud.command.command));
  // --signal is read at the level of tag, before the subcommand.
  auto tag = std::get<Tag>(ok({"tag", "--signal", "ws://127.0.0.1:1/ws", "me"}).command);
  EXPECT_EQ(tag.signal, "ws://127.0.0.1:1/ws");
  EXPECT_TRUE(std::get<Code>(ok({"code", "--words"}).command).words);
}

// The shared settings are the defaults of the options that say the same (saved_defaults.hpp): a
// given option wins, and a saved value the option would refuse is passed over.
TEST(CommandLine, SavedSettingsAreTheOptionsDefaults) {
  // The process id in the name keeps test runs that overlap apart.
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("nilvo-saved-defaults-" + std::to_string(::getpid()));
  // Removes what an earlier run with the same process id may have left, so the test starts with no
  // settings.
  std::filesystem::remove_all(root);
  ::setenv("NILVO_CONFIG_ROOT", (root / "config").c_str(), 1);
  ::setenv("NILVO_MACHINE_DEFAULTS_DIR", (root / "machine").c_str(), 1);
  settings::AppSettings saved;
  saved.transport = "https";
  saved.cipher = "chacha20";
  saved.compress_codec = "zstd";
  saved.compress_level = "max";
  saved.bandwidth_mbps = 80;
  saved.multiconnect = true;
  // A mixed list: --interface takes addresses only, so the name eth0 has to drop out while both
  // addresses stay.
  saved.selected_ifaces = std::vector<std::string>{"eth0", "10.0.0.7", "::1"};
  saved.relay = true;
  saved.force_turn = true;  // wins over relay
  saved.out_dir = "/srv/in";
  saved.web_seed_s3 = "bucket";
  saved.gen_words = true;
  saved.speedtest_server = "http://127.0.0.1:9";
  saved.speedtest_transport = "https";
  saved.speedtest_streams = 4;
  saved.speedtest_secs = 5;
  saved.cloud_quic = true;
  saved.cloud_dest_dir = "/srv/cloud";
  saved.s3_parallelism = 16;
  saved.s3_dest_dir = "/srv/s3";
  saved.s3_multipath = true;
  saved.s3_ifaces = std::vector<std::string>{"10.0.0.8"};
  // If writing fails, every check below would compare built-in defaults, so the test stops here.
  ASSERT_TRUE(settings::write_settings(saved));

  const auto send = std::get<Send>(ok({"send", "a"}).command);
  const ConnArgs& c = send.path.conn;
  EXPECT_EQ(c.transport, TransportArg::Https);
  EXPECT_EQ(c.cipher, CipherArg::Chacha20);
  EXPECT_EQ(c.compress, CompressArg::Zstd);
  EXPECT_EQ(c.compress_level, CompressLevelArg::Max);
  EXPECT_DOUBLE_EQ(c.bandwidth, 80);
  EXPECT_TRUE(c.multiconnect);
  ASSERT_EQ(c.interface.size(), 2u) << "the name is no address";
  // The addresses keep their saved order once the name is gone.
  EXPECT_EQ(c.interface[0].to_string(), "10.0.0.7");
  // A plain send must not pick up the relay policy, though relay and force_turn are both saved as
  // true.
  EXPECT_FALSE(c.relay || c.force_turn || c.no_relay_fallback) << "the policy flags are the tag transfers'";
  // One saved field, web_seed_s3, feeds an option with another name, --mirror-s3.
  EXPECT_EQ(send.mirror_s3, std::optional<std::string>("bucket"));
  // The saved folder fills recv's --out, which is empty without settings.
  EXPECT_EQ(std::get<Recv>(ok({"recv"}).command).out, std::optional<std::string>("/srv/in"));
  EXPECT_TRUE(std::get<Code>(ok({"code"}).command).words);
  const auto sp = std::get<Speedtest>(ok({"speedtest"}).command);
  EXPECT_EQ(sp.server, "http://127.0.0.1:9");
  EXPECT_EQ(sp.transport, "https");
  EXPECT_EQ(sp.streams, 4u);
  EXPECT_EQ(sp.secs, 5u);
  const auto cloud = std::get<Cloud>(ok({"cloud", "down", "docs/a.pdf"}).command);
  EXPECT_TRUE(cloud.quic);
  EXPECT_EQ(std::get<CloudCommand::Down>(cloud.command.command).to, std::optional<std::string>("/srv/cloud"));
  const auto given_dir = std::get<Cloud>(ok({"cloud", "down", "docs/a.pdf", "./here"}).command);
  // The positional folder wins over the saved one, just as a given option does.
  EXPECT_EQ(std::get<CloudCommand::Down>(given_dir.command.command).to, std::optional<std::string>("./here"));
  const auto s3 = std::get<S3>(ok({"s3", "down", "n", "k"}).command);
  const auto& down = std::get<S3Command::Down>(s3.command.command);
  EXPECT_EQ(down.out, "/srv/s3");
  EXPECT_EQ(down.parallel, 16u);
  // The s3 commands have their own address list: one entry here, not the two of the transfer list.
  ASSERT_EQ(down.interface.size(), 1u);
  EXPECT_EQ(down.interface[0].to_string(), "10.0.0.8");
  const auto tag = std::get<Tag>(ok({"tag", "send", "@bob", "a"}).command);
  const auto& tag_conn = std::get<TagCommand::Send>(tag.command.command).conn;
  // Both policy fields are saved as true, but only one may reach the connection: force_turn wins
  // and relay stays off.
  EXPECT_TRUE(tag_conn.force_turn);
  EXPECT_FALSE(tag_conn.relay);
  EXPECT_EQ(tag_conn.transport, TransportArg::Https);

  // Given on the command line, the option wins.
  const auto given = std::get<Send>(ok({"send", "a", "--transport", "quic", "--bandwidth", "0", "--interface",
                                        "127.0.0.1", "--mirror-s3", "other"})
                                        .command);
  EXPECT_EQ(given.path.conn.transport, TransportArg::Quic);
  // Zero equals the built-in default and still beats the saved 80, so what counts is that the
  // option was given, not whether its value differs.
  EXPECT_DOUBLE_EQ(given.path.conn.bandwidth, 0);
  // A given address replaces the saved list and is not added to it.
  ASSERT_EQ(given.path.conn.interface.size(), 1u);
  EXPECT_EQ(given.mirror_s3, std::optional<std::string>("other"));
  EXPECT_EQ(std::get<Speedtest>(ok({"speedtest", "--secs", "2"}).command).secs, 2u);

  // Values the options would refuse are passed over.
  settings::AppSettings odd;
  // Each field holds something its option would refuse: an unknown transport, a blank folder, too
  // many streams, a server that is no address, a negative bandwidth. A bad saved value must fall
  // back to the default and not stop the command.
  odd.transport = "udp";
  odd.out_dir = "  ";
  odd.speedtest_streams = 99;
  odd.speedtest_server = "Frankfurt";  // a name of the desktop app's list, no address
  odd.bandwidth_mbps = -3;
  ASSERT_TRUE(settings::write_settings(odd));
  const auto plain = std::get<Send>(ok({"send", "a"}).command);
  EXPECT_EQ(plain.path.conn.transport, TransportArg::Auto);
  EXPECT_DOUBLE_EQ(plain.path.conn.bandwidth, 0);
  // A folder of blanks only counts as no folder.
  EXPECT_FALSE(std::get<Recv>(ok({"recv"}).command).out);
  EXPECT_EQ(std::get<Speedtest>(ok({"speedtest"}).command).streams, 8u);
  EXPECT_EQ(std::get<Speedtest>(ok({"speedtest"}).command).server, default_service_url());

  ::unsetenv("NILVO_CONFIG_ROOT");
  ::unsetenv("NILVO_MACHINE_DEFAULTS_DIR");
  // The variables are unset by now, so later tests in this process no longer look for settings in
  // this directory.
  std::filesystem::remove_all(root);
}

TEST(CommandLine, HelpAndVersion) {
  // No words at all is a usage error: the help goes to the error text with code 2, while --help
  // below succeeds with code 0.
  ParseExit none = exit_of({});
  EXPECT_EQ(none.code, 2);
  EXPECT_NE(none.err.find("Fast, secure peer-to-peer file transfer"), std::string::npos);

  ParseExit v = exit_of({"--version"});
  EXPECT_EQ(v.code, 0);
  // The version is written out in full, so this line has to change with every release.
  EXPECT_EQ(v.out, "nilvo 0.27.2\n");

  // The eighteen commands in order, then help.
  ParseExit top = exit_of({"--help"});
  EXPECT_EQ(top.code, 0);
  const char* order[] = {"send", "batch", "code", "interfaces", "egress-check", "speed-check",
                         "speedtest", "benchmark", "recv", "s3", "cloud", "tag", "login", "logout",
                         "whoami", "profile-reset", "diagnostics", "config", "help"};
  // The first letter is left out so that both "Subcommands" and "subcommands" match.
  std::size_t at = top.out.find("ubcommands");
  ASSERT_NE(at, std::string::npos) << top.out;
  for (const char* name : order) {
    // The line feed, the two blanks and the blank after the name match only the start of an entry,
    // so "code" is not found inside a description.
    auto pos = top.out.find(std::string("\n  ") + name + " ", at);
    ASSERT_NE(pos, std::string::npos) << name << "\n" << top.out;
    // The next search starts behind this entry, which is what enforces the order and not just the
    // presence.
    at = pos + 1;
  }

  // Families alone show their help as a usage error.
  for (const char* family : {"benchmark", "s3", "cloud", "tag", "diagnostics", "config"}) {
    ParseExit e = exit_of({family});
    EXPECT_EQ(e.code, 2) << family;
    EXPECT_NE(e.err.find("Usage:"), std::string::npos) << family;
  }
  // cloud with options but no subcommand: an error, not the help.
  ParseExit cloud = exit_of({"cloud", "--quic"});
  EXPECT_EQ(cloud.code, 2);

  // -h and --help are different texts: the long one carries extra paragraphs.
  ParseExit short_config = exit_of({"config", "-h"});
  ParseExit long_config = exit_of({"config", "--help"});
  EXPECT_EQ(short_config.out.find("Every change rewrites"), std::string::npos);
  // The blank line is part of the match, so the long help must keep its paragraph break.
  EXPECT_NE(long_config.out.find("units, …).\n\nEvery change reads and rewrites the file under its lock"),
            std::string::npos);
  EXPECT_EQ(exit_of({"help", "config"}).code, 0);
}

TEST(CommandLine, OptionOrderInHelp) {
  // Finds each name behind the previous one and returns an AssertionResult, so a failure names the
  // first option that is missing or out of order and prints the whole help.
  auto order_in = [](const std::string& text, std::initializer_list<const char*> names) {
    std::size_t at = 0;
    for (const char* n : names) {
      auto pos = text.find(std::string("  ") + n, at);
      if (pos == std::string::npos) return ::testing::AssertionFailure() << n << " missing or out of order\n" << text;
      at = pos + 1;
    }
    return ::testing::AssertionSuccess();
  };
  // The trailing blank in "--compress " keeps it from matching --compress-level, which comes right
  // after it.
  const auto conn = {"--signal", "--lan", "--relay", "--no-relay-fallback", "--force-turn",
                     "--transport", "--multiconnect", "--interface", "--bandwidth", "--compress ",
                     "--compress-level", "--cipher", "--wait"};
  std::string send = exit_of({"send", "--help"}).out;
  EXPECT_TRUE(order_in(send, {"--mirror-s3", "--web-seed", "--code"}));
  // Cut at --code so that the shared connection options are looked for only after send's own ones.
  EXPECT_TRUE(order_in(send.substr(send.find("--code")), conn));
  std::string recv = exit_of({"recv", "-h"}).out;
  EXPECT_TRUE(order_in(recv, {"--out", "--all", "--files", "--pick", "--web-seed", "--code", "--signal"}));
  std::string batch = exit_of({"batch", "--help"}).out;
  // Checks the help for what the usage error table checks in the parser: batch takes no --code.
  EXPECT_EQ(batch.find("\n  --code "), std::string::npos);
  EXPECT_TRUE(order_in(batch, conn));
  // The help of a subcommand lists the global options too.
  EXPECT_NE(send.find("--assume-sas-verified"), std::string::npos);
  // The allowed values stand beside the option in the order of the set, with no blanks between
  // them.
  EXPECT_NE(send.find("TRANSPORT:{auto,quic,https}"), std::string::npos) << send;
}

// The help says what the program shows: the security code as long as the SAS it derives, and
// that --yes gives way where a check is required (a peer's level can still make it ask).
TEST(Parse, HelpTellsTheSasAsShown) {
  // Only the length of the derived code matters here, so any digest would do.
  const std::array<std::uint8_t, 32> digest{};
  // Built from the real length, so a change to the derivation fails this test until the help text
  // is brought into line.
  const std::string digits = std::to_string(transport::sas_digits(digest).size()) + "-digit";
  for (const char* command : {"send", "recv"}) {
    const std::string help = exit_of({command, "--help"}).out;
    EXPECT_NE(help.find(digits + " SAS"), std::string::npos) << help;
    EXPECT_EQ(help.find("6-digit"), std::string::npos) << help;
    // The position is reused below, so the sentence about the peer must stand after this option
    // and not anywhere in the help.
    const auto yes = help.find("--assume-sas-verified");
    ASSERT_NE(yes, std::string::npos);
    EXPECT_NE(help.find("a peer that requires it", yes), std::string::npos) << help.substr(yes);
  }
}

}  // namespace
}  // namespace nilvo::cli
