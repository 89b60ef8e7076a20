/*
 * Tests reading settings from environment variables in two layers. The parsers turn a whole text
 * into a value or nullopt; the *_or readers fetch a variable, trim it unless told otherwise, and
 * use the caller's default when parsing fails. EnvVar sets up the real process environment for a
 * scope, so these tests share global state and should not run on parallel threads. EnvCell sits on
 * top and keeps its first result.
 */
#include "core/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace nilvo::core::env {
namespace {

using namespace std::chrono_literals;

// Sets a variable for the length of a scope, or clears it when value is null. The destructor
// unsets it and does not bring back an earlier value, and the name is kept as a bare pointer, so
// it must outlive the object.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// The largest 64-bit value passes and the next one gives nullopt instead of wrapping. One leading
// plus is allowed; blanks are not, since trimming is left to the readers.
TEST(Env, ParseU64) {
  struct Case {
    std::string_view in;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"1500", 1500},
      {"+1500", 1500},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"1.5k", std::nullopt},
      {" 1", std::nullopt},
      {"++1", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u64(c.in), c.want) << c.in;
}

TEST(Env, ParseOthers) {
  EXPECT_EQ(parse_i64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_i64("+-1"), std::nullopt);
  EXPECT_EQ(parse_i64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parse_f64("+1.5"), 1.5);
  EXPECT_EQ(parse_f64("-2e3"), -2000.0);
  EXPECT_EQ(parse_f64(".5"), 0.5);
  EXPECT_EQ(parse_f64("5."), 5.0);
  // Names for infinity and NaN, hex floats, unfinished exponents and values too large for a double
  // are refused, so a parsed number is finite.
  for (std::string_view bad : {"inf", "nan", "0x1p3", "1e", ".", "1e999", "1,5", ""}) {
    EXPECT_EQ(parse_f64(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_bool("TRUE"), true);
  EXPECT_EQ(parse_bool("off"), false);
  EXPECT_EQ(parse_bool("2"), std::nullopt);
  EXPECT_EQ(parse_duration("250ms"), 250ms);
  EXPECT_EQ(parse_duration("1.5s"), 1500ms);
  EXPECT_EQ(parse_duration("10 s"), 10s);
  EXPECT_EQ(parse_duration("2m"), 2min);
  EXPECT_EQ(parse_duration("3"), 3s);
  // The second argument is the unit of a bare number; without it, "3" means seconds.
  EXPECT_EQ(parse_duration("3", 1ms), 3ms);
  EXPECT_EQ(parse_duration("-1s"), std::nullopt);
  EXPECT_EQ(parse_duration("5d"), std::nullopt);
  EXPECT_EQ(trim_ascii(" \t\r\nx y\v\f "), "x y");
}

TEST(Env, ReadersFallBackOnMalformedValues) {
  const char* n = "NILVO_TEST_ENV_VALUE";
  // The two results differ for "  1400 ": trimmed it is 1400, untrimmed the blanks make it
  // malformed and the default 7 comes back.
  struct Case {
    const char* value;
    std::uint64_t want_trim;
    std::uint64_t want_raw;
  } cases[] = {
      {nullptr, 7, 7},  {"", 7, 7},       {"  1400 ", 1400, 7}, {"+12", 12, 12},
      {"-3", 7, 7},     {"abc", 7, 7},    {"\xff", 7, 7},       {"99999999999999999999", 7, 7},
  };
  for (const auto& c : cases) {
    EnvVar v(n, c.value);
    EXPECT_EQ(u64_or(n, 7), c.want_trim) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(u64_or(n, 7, Trim::No), c.want_raw) << (c.value ? c.value : "(unset)");
  }
  {
    EnvVar v(n, " 2.5 ");
    EXPECT_EQ(f64_or(n, 1.0), 2.5);
    EXPECT_EQ(duration_or(n, 1s), 2500ms);
    EXPECT_EQ(text_or(n, "d"), "2.5");
    EXPECT_EQ(text_or(n, "d", Trim::No), " 2.5 ");
    // "2.5" is no boolean, so the default is returned.
    EXPECT_EQ(bool_or(n, true), true);
  }
  {
    EnvVar v(n, "  ");
    // A value of blanks counts as missing for text_or and get_nonempty, while get still hands it
    // back as it is.
    EXPECT_EQ(text_or(n, "d"), "d");
    EXPECT_EQ(get(n), "  ");
    EXPECT_EQ(get_nonempty(n), std::nullopt);
    EXPECT_TRUE(is_set(n));
  }
  {
    // c3 opens a two-byte sequence and 28 cannot continue it. Text that is not UTF-8 reads as
    // absent, yet is_set still sees the variable.
    EnvVar v(n, "\xc3\x28");
    EXPECT_EQ(get(n), std::nullopt);
    EXPECT_TRUE(is_set(n));
  }
}

TEST(Env, CellReadsOnce) {
  const char* n = "NILVO_TEST_ENV_CELL";
  // Static, so it keeps its value beyond this test's scope. The second get finds it filled and
  // returns 5 although the variable now says 9.
  static EnvCell<std::uint64_t> cell;
  EnvVar a(n, "5");
  EXPECT_EQ(cell.get([&] { return u64_or(n, 0); }), 5u);
  ::setenv(n, "9", 1);
  EXPECT_EQ(cell.get([&] { return u64_or(n, 0); }), 5u);
}

TEST(Env, Utf8Validation) {
  EXPECT_TRUE(valid_utf8("h\xc3\xa9\xf0\x9f\x98\x80"));
  // In order: a lone continuation byte, an overlong form, a surrogate, a code point above U+10FFFF
  // and a cut-off sequence.
  for (std::string_view bad : {"\x80", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
    EXPECT_FALSE(valid_utf8(bad));
  }
}

}  // namespace
}  // namespace nilvo::core::env
