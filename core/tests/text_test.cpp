#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace nilvo::core {
namespace {

TEST(Text, TrimTakesItsSetFromBothEnds) {
  struct Case {
    std::string_view in, set, want;
  };
  const Case cases[] = {
      {" \t\r\nx y\v\f ", kAsciiSpace, "x y"},
      {" \t \t", kAsciiSpace, ""},
      {"", kAsciiSpace, ""},
      {"\v a\t\f", " \t", "\v a\t\f"},  // only the set given
      {" \tName: v \t", " \t", "Name: v"},
      {" value\r\n", " \t\r\n", "value"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in, c.set), c.want) << c.in;
  static_assert(trim_ascii("  x ") == "x");
}

TEST(Text, TrimUnicodeSpaceCountsOnlyExactWhiteSpaceForms) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"  a b \t\n", "a b"},
      {"\xE3\x80\x80x\xC2\xA0", "x"},                    // U+3000, U+00A0
      {"\xC2\x85\xE1\x9A\x80x\xE2\x80\x8A\xE2\x80\xAF", "x"},  // U+0085, U+1680, U+200A, U+202F
      {"\xE2\x80\xA8\xE2\x81\x9F" "x" "\xE2\x80\xA9", "x"},   // U+2028, U+205F, U+2029
      {"\xE2\x80\x94x", "\xE2\x80\x94x"},                // an em dash is no space
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},          // nor is U+200B
      {" \xC2\xA0 ", ""},
      // Stray and overlong bytes are never white space.
      {"\xE2\x80 x", "\xE2\x80 x"},
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
      {"x\xA0", "x\xA0"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.want) << c.in;
}

TEST(Text, RemoveUnicodeSpaceTakesOutEverySpace) {
  struct Case {
    std::string_view in, want;
  } const cases[] = {
      {"ABCD EFGH", "ABCDEFGH"},
      {" a\tb\nc\r\n", "abc"},
      {"a\xE3\x80\x80" "b\xC2\xA0" "c\xE2\x80\xA8", "abc"},  // U+3000, U+00A0, U+2028
      {"\xE2\x80\x94x", "\xE2\x80\x94x"},                 // an em dash is no space
      {"\xC2", "\xC2"},                                     // a cut sequence stays
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_unicode_space(c.in), c.want) << c.in;
  EXPECT_EQ(ascii_lower("WireGuard \xC3\x89Z09"), "wireguard \xC3\x89z09");  // only A-Z change
  // Every letter: "Émile ДОМ ẞ" -> "émile дом ß"; a cut sequence becomes U+FFFD.
  EXPECT_EQ(unicode_lower("\xC3\x89mile \xD0\x94\xD0\x9E\xD0\x9C \xE1\xBA\x9E"),
            "\xC3\xA9mile \xD0\xB4\xD0\xBE\xD0\xBC \xC3\x9F");
  EXPECT_EQ(unicode_lower("A\xC3"), "a\xEF\xBF\xBD");
}

TEST(Text, QuoteEscapesByStyle) {
  const std::string controls("q\"b\\n\nr\rt\tB\bF\fZ\0E\x1f" "D\x7f" "\xC3\xA9", 22);
  EXPECT_EQ(quote(controls),
            "\"q\\\"b\\\\n\\nr\\rt\\tB\\bF\\fZ\\u0000E\\u001fD\x7f\xC3\xA9\"");
  EXPECT_EQ(json_quote(controls), quote(controls, QuoteStyle::Json));
  EXPECT_EQ(quote(controls, QuoteStyle::Debug),
            "\"q\\\"b\\\\n\\nr\\rt\\tB\\u{8}F\\u{c}Z\\0E\\u{1f}D\\u{7f}\xC3\xA9\"");
  EXPECT_EQ(quote(""), "\"\"");
  EXPECT_EQ(quote("a/b"), "\"a/b\"");  // the slash stays as it is
  // A name on one line: the controls shown, quotes, backslashes and UTF-8 as they are.
  EXPECT_EQ(one_line(controls), "q\"b\\n\\nr\\rt\\tB\\u{8}F\\u{c}Z\\u{0}E\\u{1f}D\\u{7f}\xC3\xA9");
  EXPECT_EQ(one_line("holiday.jpg"), "holiday.jpg");
}

}  // namespace
}  // namespace nilvo::core
