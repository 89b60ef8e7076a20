// The daemon's command line and its address rules.
#include "webd/shell/options.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace nilvo::webd {
namespace {

using Words = std::vector<std::string>;

// A request for help makes the EXPECT fail without stopping, and std::get then throws
// std::bad_variant_access, so the test ends instead of going on with made-up options. Words that
// ask for help therefore go to parse_options directly.
DaemonOptions parsed(const Words& words) {
  auto r = parse_options(words);
  EXPECT_TRUE(std::holds_alternative<DaemonOptions>(r));
  return std::get<DaemonOptions>(r);
}

TEST(DaemonOptions, DefaultsAndEachOption) {
  const DaemonOptions d = parsed({});
  EXPECT_EQ(d.addr, "127.0.0.1:7777");
  EXPECT_EQ(d.signal, "wss://hub.nilvo.app/ws");
  EXPECT_FALSE(d.embed_signal);
  EXPECT_EQ(d.signal_addr, "127.0.0.1:8080");
  // Three states: nullopt means neither --open nor --no-open was given, and should_open_browser
  // then decides from the address.
  EXPECT_EQ(d.open, std::nullopt);
  EXPECT_FALSE(d.console);
  EXPECT_TRUE(should_open_browser(d));

  const DaemonOptions all = parsed({"--addr", "127.0.0.1:9", "--signal", "ws://h/ws", "--embed-signal",
                                    "--signal-addr", ":9000", "--no-open", "--console"});
  EXPECT_EQ(all.addr, "127.0.0.1:9");
  EXPECT_EQ(all.signal, "ws://h/ws");
  EXPECT_TRUE(all.embed_signal);
  EXPECT_EQ(all.signal_addr, ":9000");
  // An empty optional does not equal false, so this also proves that --no-open was recorded as a
  // choice.
  EXPECT_EQ(all.open, false);
  EXPECT_TRUE(all.console);
  EXPECT_FALSE(should_open_browser(all));
}

TEST(DaemonOptions, WordRulesTable) {
  struct Case {
    Words words;
    std::string addr;
    std::optional<bool> open;
    bool embed;
  };
  const std::vector<Case> cases = {
      {{"--addr"}, "127.0.0.1:7777", std::nullopt, false},                   // value missing: dropped
      {{"--addr", "--open"}, "--open", std::nullopt, false},                 // the value may look like an option
      {{"--open", "--no-open"}, "127.0.0.1:7777", false, false},             // last wins
      {{"--no-open", "--open"}, "127.0.0.1:7777", true, false},
      {{"-H", "--HELP", "--addr=0.0.0.0:7777", "stray", "--embed-signal"}, "127.0.0.1:7777", std::nullopt, true},
      {{"--addr", "a:1", "--addr", "b:2"}, "b:2", std::nullopt, false},
      {{"--signal-addr", "0.0.0.0:9000"}, "127.0.0.1:7777", std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::ostringstream name;
    for (const auto& w : c.words) name << w << ' ';
    SCOPED_TRACE(name.str());
    const DaemonOptions o = parsed(c.words);
    EXPECT_EQ(o.addr, c.addr);
    EXPECT_EQ(o.open, c.open);
    EXPECT_EQ(o.embed_signal, c.embed);
  }
}

// Every word the daemon does not know is named (in order); the ones it knows, values included,
// never are.
TEST(DaemonOptions, SkippedWordsAreNamed) {
  struct Case {
    Words words;
    std::vector<std::string> skipped;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, {"--bogus"}},
      {{"-H", "--HELP", "--addr=0.0.0.0:7777", "stray", "--embed-signal"}, {"-H", "--HELP", "--addr=0.0.0.0:7777", "stray"}},
      {{"--addr", "--bogus", "--no-open"}, {}},  // a value, whatever it looks like
      {{"--open", "--console", "--signal", "ws://h/ws", "--signal-addr", "x"}, {}},
      {{"--addr"}, {}},  // a value option without its value is dropped, not skipped
  };
  for (const auto& c : cases) {
    // Made anew for each row, so words named by one row cannot show up in the next.
    std::vector<std::string> skipped;
    (void)parse_options(c.words, &skipped);
    // The message takes the first word, so a row added here needs at least one word.
    EXPECT_EQ(skipped, c.skipped) << c.words.front();
  }
  // A word with a space and an empty word are put in quotes; bare, the first would read as two
  // words and the second would not be seen.
  EXPECT_EQ(skipped_words_line({"--bogus", "two words", ""}), "nilvod: skipped unknown word(s): --bogus \"two words\" \"\"");
}

// The help describes every option after the usage line.
TEST(DaemonOptions, HelpDescribesEveryOption) {
  const std::string help = help_text();
  EXPECT_TRUE(help.starts_with(std::string(kUsageLine) + "\n")) << help;
  // The search puts a line break and two spaces before each entry, so a mention inside the usage
  // line or a description does not count. The space that ends some entries keeps a longer name
  // with the same beginning from matching.
  for (const char* option : {"--addr <host:port>", "--signal <url>", "--embed-signal ", "--signal-addr <host:port>",
                             "--open ", "--no-open ", "--console ", "-h, --help", "NILVO_WEBD_TOKEN", "NILVO_WEBD_ALLOWED_HOSTS"}) {
    EXPECT_NE(help.find(std::string("\n  ") + option), std::string::npos) << option;
  }
  // The printed address leaves the token out (the daemon's entry-point line): the help says where it is.
  EXPECT_NE(help.find("its\naccess token left out (the token is in the file webd-token of the profile folder)"),
            std::string::npos)
      << help;
}

TEST(DaemonOptions, HelpStopsReading) {
  // Help wins wherever it stands: after a valid option, and before words that would otherwise be
  // read as an option and its value.
  for (const Words& w : {Words{"-h"}, Words{"--help", "--addr", "x"}, Words{"--no-open", "--help"}}) {
    EXPECT_TRUE(std::holds_alternative<HelpRequested>(parse_options(w)));
  }
  // The usage line has 130 characters, and its line end makes 131. A change to its text that
  // alters the length must change this number too.
  EXPECT_EQ(kUsageLine.size() + 1, 131u);  // with its line end
}

TEST(DaemonAddress, LoopbackAndHostPart) {
  for (const char* yes : {"127.0.0.1:7777", "localhost:7777", "[::1]:7777", "127.8.9.10:80", "127.0.0.1"}) {
    EXPECT_TRUE(is_loopback_host(yes)) << yes;
  }
  // The comparison is exact: capitals, the IPv4-mapped form and a bare ::1 are all refused. The
  // bare form fails because its host part comes out empty, as checked below.
  for (const char* no : {"LOCALHOST:7777", "0.0.0.0:7777", "192.168.1.5:7777", "[::ffff:127.0.0.1]:7777",
                         "myhost:7777", "::1", "", "[::]:7777"}) {
    EXPECT_FALSE(is_loopback_host(no)) << no;
  }
  EXPECT_EQ(host_without_port("[::1]:7777"), "::1");
  // Without the closing bracket, the rest of the text is the host.
  EXPECT_EQ(host_without_port("[::1"), "::1");
  EXPECT_EQ(host_without_port("localhost:7777"), "localhost");
  EXPECT_EQ(host_without_port("127.0.0.1"), "127.0.0.1");
  // Without brackets the host ends at the first colon, which here is the first character, so
  // nothing is left.
  EXPECT_EQ(host_without_port("::1"), "");

  // An exposed address opens no browser unless asked to.
  EXPECT_FALSE(should_open_browser(parsed({"--addr", "0.0.0.0:7777"})));
  // An explicit --open outweighs the exposed address.
  EXPECT_TRUE(should_open_browser(parsed({"--addr", "0.0.0.0:7777", "--open"})));
}

TEST(DaemonAddress, PortZeroShowsTheBoundPort) {
  EXPECT_EQ(address_as_bound("127.0.0.1:0", 4321), "127.0.0.1:4321");
  // The port is judged as a number, so 00 is zero too, while 10 further down is kept although it
  // ends in 0.
  EXPECT_EQ(address_as_bound("[::1]:00", 4321), "[::1]:4321");
  EXPECT_EQ(address_as_bound("localhost:7777", 4321), "localhost:7777");
  EXPECT_EQ(address_as_bound("127.0.0.1:10", 4321), "127.0.0.1:10");
  // With no port in the text there is nothing to replace, and the bound port is not added.
  EXPECT_EQ(address_as_bound("nohost", 4321), "nohost");
}

}  // namespace
}  // namespace nilvo::webd
