// Query strings as the routes read them.
#include "net/http_reply.hpp"

#include <gtest/gtest.h>

namespace nilvo::net {
namespace {

TEST(Query, DecodesFormEscapesAndRefusesWhatDoesNotParse) {
  // Covers a repeated key, a plus sign read as a space, an escaped slash and a key without "=".
  auto q = parse_query("a=1&b=x+y%2Fz&flag&a=2");
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ((*q)["a"], "2") << "the last value of a repeated key";
  EXPECT_EQ((*q)["b"], "x y/z");
  EXPECT_EQ((*q)["flag"], "");
  // The strict variant refuses the repetition that parse_query settles by taking the last value.
  EXPECT_EQ(parse_query_unique("a=1&a=2").error(), "duplicate field `a`");
  EXPECT_TRUE(parse_query_unique("a=1&b=2"));
  // A fragment is no part of a request target (and an empty query before one used to be
  // misread into garbage keys).
  for (const char* bad : {"#x", "a=1#x", "%zz"}) {
    EXPECT_FALSE(parse_query(bad)) << bad;
    EXPECT_FALSE(parse_query_unique(bad)) << bad;
  }
}

TEST(Query, IntegerMembersTakeASignAndDigitsOnly) {
  // A case with a value must parse to it; one with nullopt must fail with exactly the given error
  // text.
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
    const char* error;
  };
  const Case cases[] = {
      {"42", 42, ""},
      {"+7", 7, ""},
      {"-7", -7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", std::nullopt, "number too large to fit in target type"},
      {"-9223372036854775809", std::nullopt, "number too small to fit in target type"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"-", std::nullopt, "invalid digit found in string"},
      {"1.5", std::nullopt, "invalid digit found in string"},
      {" 1", std::nullopt, "invalid digit found in string"},
      {"+-1", std::nullopt, "invalid digit found in string"},
  };
  // Both limits of the 64-bit range are accepted, and one step past either is refused with its own
  // message, so overflow neither wraps nor clamps.
  for (const auto& c : cases) {
    auto v = query_int_field(c.text);
    if (c.value) {
      ASSERT_TRUE(v) << c.text << ": " << v.error();
      EXPECT_EQ(*v, *c.value) << c.text;
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error(), c.error) << c.text;
    }
  }
  // 4294967295 is the largest 32-bit value. A failed parse would turn into 0 here and show as a
  // mismatch.
  EXPECT_EQ(query_uint32_field("+4294967295").value_or(0), 4294967295u);
  EXPECT_EQ(query_uint32_field("4294967296").error(), "number too large to fit in target type");
  // For an unsigned field the minus sign itself is the invalid digit, so the error is not "too
  // small".
  EXPECT_EQ(query_uint32_field("-1").error(), "invalid digit found in string");
}

}  // namespace
}  // namespace nilvo::net
