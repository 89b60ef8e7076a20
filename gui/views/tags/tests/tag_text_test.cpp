// The chat's text functions on the cases that decide them: quotes ended by blank lines, the
// preview's first non-blank line, character (not byte) limits and the "…" rule.

#include "gui/views/tags/tag_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace nilvo::gui {
namespace {

TEST(TagText, SplitReplyQuote) {
  struct Case {
    std::string body;
    std::optional<std::string> quote;
    std::string rest;
  };
  const Case cases[] = {
      {"> a\n> b\nc", "a\nb", "c"},
      {"> a", "a", ""},
      {"> \nx", std::nullopt, "> \nx"},  // trimmed at its end the line is only ">"
      {">  a\nb", " a", "b"},
      {"x\n> a", std::nullopt, "x\n> a"},
      {"> a\n\n> b", "a", "\n> b"},
      {"> a  \t\nrest\n", "a", "rest\n"},
      {"> ↪ @bob\n> hi\u00a0\nok", "↪ @bob\nhi", "ok"},  // a no-break space is white space too
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto [quote, rest] = split_reply_quote(c.body);
    EXPECT_EQ(quote, c.quote) << c.body;
    EXPECT_EQ(rest, c.rest) << c.body;
  }
}

TEST(TagText, MessagePreview) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string preview;
  };
  const Case cases[] = {
      {"abc", 60, "abc"},
      {"\n\n  \nhello\nworld", 60, "hello…"},
      {std::string(61, 'x'), 60, std::string(60, 'x') + "…"},
      {std::string(60, 'x'), 60, std::string(60, 'x')},
      {"a\r\nb", 60, "a…"},
      {"abc\n", 60, "abc"},
      {"   ", 60, ""},
      {"  \n \n", 60, "…"},
      {"ёжик", 2, "ёж…"},  // characters, not bytes
      {"  indented ", 60, "  indented "},
  };
  for (const auto& c : cases) EXPECT_EQ(message_preview(c.text, c.n), c.preview) << c.text;
}

TEST(TagText, ForwardTextNamesTheAuthorAndDropsTheReplyQuote) {
  struct Case {
    std::string author, body, text;
  };
  const Case cases[] = {
      {"x", "> a\nb", "> ↪ @x\nb"},
      {"me", "plain", "> ↪ @me\nplain"},
      {"", "hi", "> ↪ @\nhi"},                     // no tag of one's own yet
      {"x", "> ↪ @y\n> q\nz", "> ↪ @x\nz"},     // forwarded again: the newest sender only
      {"x", "%s {tag}", "> ↪ @x\n%s {tag}"},
  };
  for (const auto& c : cases) EXPECT_EQ(forward_text(c.author, c.body), c.text) << c.body;
}

// The bubble's time in the local zone (Eastern European time here, so a date boundary is local, not UTC).
TEST(TagText, TheMessageTimeNamesTheDateOnlyWhenItIsNotToday) {
  const char* zone = std::getenv("TZ");
  const std::string saved = zone ? zone : "";
  ::setenv("TZ", "EET-2EEST,M3.5.0/3,M10.5.0/4", 1);  // no zone files needed
  ::tzset();
  // 2024-06-15 12:00 local (09:00 UTC).
  const std::int64_t now = 1718442000;
  struct Case {
    std::int64_t ts;
    std::string label;
  };
  const Case cases[] = {
      {now - 3600, "11:00"},                         // earlier today
      {now - 12 * 3600 - 1800, "14.06 23:30"},       // yesterday 23:30, less than a day ago
      {now - 166 * 24 * 3600, "01.01 11:00"},        // this year (winter time)
      {1704056400 - 60, "31.12.23 22:59"},           // last year
      {0, ""},
      {-5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(message_time_label(c.ts, now), c.label) << c.ts;
  if (zone) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace nilvo::gui
