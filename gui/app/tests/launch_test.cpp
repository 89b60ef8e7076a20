/*
 * Checks how a program start turns into a request: a link is reduced to its code, arguments become
 * files to send, a code to receive or nothing, and a Windows command line is split into arguments
 * first. Most cases are tables of input and expected result. The existence of paths is passed in
 * as a function, so the argument rules can be tested without touching the disk, and one case
 * leaves it out to use the real file system.
 */
#include "gui/app/launch.hpp"

#include "core/version.hpp"

#include <gtest/gtest.h>

#include <set>

namespace nilvo::gui {
namespace {

// 26 characters pass and 25 do not, so this is the shortest code a link may carry; the table also
// shows 256 as the longest.
const std::string k26(26, 'A');
const std::string k30 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345";

TEST(AppLink, CodeFromLinkRules) {
  struct Case {
    std::string link;
    std::optional<std::string> code;
  } cases[] = {
      {"nilvo://receive/" + k26, k26},
      {"NILVO://R/" + k26, k26},
      {"nilvo://Receive/" + k26, k26},
      {"nilvo://r/" + k26 + "/more/pieces", k26},
      {"nilvo://RECEIVE/" + k26, std::nullopt},
      {"nilvo://" + k30 + "?from=web", k30},
      {"nilvo://" + k30 + "/", k30},
      {"nilvo://" + k30 + "#frag", k30},
      {"nilvo:///receive//" + k26, k26},  // empty pieces are ignored
      {"nilvo://receive", std::nullopt},  // the single piece is taken as the code: too short
      {"nilvo://" + std::string(25, 'a'), std::nullopt},
      {"nilvo://" + std::string(256, 'a'), std::string(256, 'a')},
      {"nilvo://" + std::string(257, 'a'), std::nullopt},
      {"nilvo://" + k26 + ".", std::nullopt},
      {"nilvo://send/" + k26, std::nullopt},
      {"nilvo://" + std::string(20, 'a') + "-_" + "0123", std::string(20, 'a') + "-_0123"},
      {"nilvo://", std::nullopt},
  };
  // The scheme ignores case, but the word before the code does not: "receive", "Receive", "r" and
  // "R" pass, "RECEIVE" and "send" refuse the link. A query, a fragment or further pieces after
  // the code are dropped, while a stray "." inside it refuses the whole link.
  for (const auto& c : cases) EXPECT_EQ(code_from_link(c.link), c.code) << c.link;
}

TEST(AppLink, SchemeTest) {
  EXPECT_FALSE(is_app_link("nilvo://"));  // the bare scheme: 8 bytes
  EXPECT_TRUE(is_app_link("nilvo://x"));
  EXPECT_TRUE(is_app_link("NiLvO://x"));
  EXPECT_FALSE(is_app_link("nilvo:/x/y"));
  EXPECT_FALSE(is_app_link("https://x"));
}

TEST(LaunchRequest, ArgumentsInOrderLinksEndTheWalk) {
  const std::set<std::string> existing = {"/data/a.txt", "/data/folder"};
  const auto exists = [&](const std::string& p) { return existing.count(p) > 0; };
  // "-v" lands in neither list: an argument that looks like an option is not reported as a missing
  // path.
  EXPECT_EQ(launch_request_from_args({"/data/a.txt", "/data/missing", "-v", "/data/folder"}, exists),
            LaunchRequest(LaunchSendFiles{{"/data/a.txt", "/data/folder"}, {"/data/missing"}}));
  EXPECT_EQ(launch_request_from_args({"/data/missing"}, exists), LaunchRequest(LaunchSendFiles{{}, {"/data/missing"}}))
      << "a path that is not there is said, not dropped in silence";
  // The link wins over files already collected before it, and in the next check over those that
  // follow.
  EXPECT_EQ(launch_request_from_args({"/data/a.txt", "nilvo://receive/" + k26}, exists), LaunchRequest(LaunchReceive{k26}));
  EXPECT_EQ(launch_request_from_args({"nilvo://receive/" + k26, "/data/a.txt"}, exists), LaunchRequest(LaunchReceive{k26}));
  // A link without a usable code still ends the walk, so the file after it is not sent.
  EXPECT_EQ(launch_request_from_args({"nilvo://bad", "/data/a.txt"}, exists), LaunchRequest(LaunchNothing{}));
  EXPECT_EQ(launch_request_from_args({"nilvo://", "/data/missing"}, exists),
            LaunchRequest(LaunchSendFiles{{}, {"nilvo://", "/data/missing"}}))
      << "the bare scheme is no link: a path that is not there";
  EXPECT_EQ(launch_request_from_args({}, exists), LaunchRequest(LaunchNothing{}));
}

TEST(LaunchRequest, TheFileSystemDecidesWhatExists) {
  // Without the second argument the real file system is asked; "/" is there on any POSIX system.
  const auto request = launch_request_from_args({"/", "/no/such/path/at/all"});
  EXPECT_EQ(request, LaunchRequest(LaunchSendFiles{{"/"}, {"/no/such/path/at/all"}}));
}

// -h and --help ask for the usage wherever they stand; other options do not.
TEST(LaunchRequest, HelpIsAskedByItsTwoSpellings) {
  EXPECT_TRUE(asks_for_help({"--help"}));
  EXPECT_TRUE(asks_for_help({"/data/a.txt", "-h"}));
  // The spelling must be the whole argument: neither a longer word nor a path ending in it counts.
  EXPECT_FALSE(asks_for_help({"-v", "--helpful", "/data/--help"}));
  EXPECT_FALSE(asks_for_help({}));
  EXPECT_TRUE(launch_usage().starts_with("nilvo_gui "));
  EXPECT_NE(launch_usage().find("-h, --help"), std::string_view::npos);
  EXPECT_NE(launch_usage().find("-V, --version"), std::string_view::npos);
  EXPECT_TRUE(asks_for_version({"/data/a.txt", "--version"}));
  EXPECT_TRUE(asks_for_version({"-V"}));
  EXPECT_FALSE(asks_for_version({"-v", "--versions", "/data/--version"}));
  EXPECT_EQ(launch_version(), "nilvo_gui " + std::string(core::kProgramVersion) + "\n");
}

TEST(WindowsCommandLine, SplitRules) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {R"(nilvo_gui.exe a b)", {"nilvo_gui.exe", "a", "b"}},
      {R"("C:\Program Files\nilvo\nilvo_gui.exe" "a b" c)", {R"(C:\Program Files\nilvo\nilvo_gui.exe)", "a b", "c"}},
      {"p \t a\t\tb", {"p", "a", "b"}},
      {R"(p "say ""hi""")", {"p", R"(say "hi")"}},
      {R"(p a\\\"b)", {"p", R"(a\"b)"}},    // 2n+1 backslashes: n and a literal quote
      {R"(p "a\\" b)", {"p", R"(a\)", "b"}},  // 2n backslashes: n and a toggle
      {R"(p a\b\\c)", {"p", R"(a\b\\c)"}},    // not before a quote: literal
      {R"(p "")", {"p", ""}},
      {R"("C:\dir\"x y)", {R"(C:\dir\x)", "y"}},  // the program takes quotes alone
      {R"(p nilvo://r/)" "ABCDEFGHIJKLMNOPQRSTUVWXYZ", {"p", "nilvo://r/ABCDEFGHIJKLMNOPQRSTUVWXYZ"}},
  };
  // Backslashes matter only in front of a quote. In the fifth row three of them precede one: the
  // first two give one backslash and the third makes the quote literal, so the argument is a\"b. A
  // doubled quote inside quotes gives one quote, and an empty pair still makes an argument. The
  // program's name follows a simpler rule, where a backslash before the closing quote stays a
  // backslash.
  for (const auto& c : cases) EXPECT_EQ(split_windows_command_line(c.line), c.args) << c.line;
}

}  // namespace
}  // namespace nilvo::gui
