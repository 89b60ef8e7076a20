/*
 * Covers the error a peer sends as JSON, from writing and strict reading to the line shown to a
 * user. proto_error_from_json() either yields both strings or refuses the body. read_peer_error()
 * builds on the same forms, but cleans and shortens the text, and answers a refused body with a
 * fixed phrase. sanitize_peer_text() is then tested alone for what it removes and how it counts.
 */
#include "core/proto.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nilvo::core {
namespace {

const std::string kZwsp = "\xe2\x80\x8b";  // U+200B
// This character reverses the display of what follows, so "safe", U+202E, "txt.exe" would look
// like "safeexe.txt".
const std::string kRlo = "\xe2\x80\xae";   // U+202E
const std::string kBom = "\xef\xbb\xbf";   // U+FEFF

TEST(ProtoError, WriterIsCompactAndOrdered) {
  EXPECT_EQ(write_proto_error({"paused", "paused by client"}),
            R"({"code":"paused","message":"paused by client"})");
  // Control bytes are escaped, while the two bytes of U+00E9 pass through as UTF-8.
  EXPECT_EQ(write_proto_error({"io_error", "a \"b\"\\\n\x01 \xc3\xa9"}),
            "{\"code\":\"io_error\",\"message\":\"a \\\"b\\\"\\\\\\n\\u0001 \xc3\xa9\"}");
}

TEST(ProtoError, ReaderRoundTripAndForms) {
  for (ProtoError e : {ProtoError{"bad_frame", "unrequested hello"},
                       ProtoError{"", ""},
                       ProtoError{"x", "line\nbreak \xe2\x82\xac"}}) {
    auto r = proto_error_from_json(write_proto_error(e));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->code, e.code);
    EXPECT_EQ(r->message, e.message);
  }
  auto swapped = proto_error_from_json(R"( {"message":"m","code":"c","extra":5}  )");
  ASSERT_TRUE(swapped.has_value()) << swapped.error();
  EXPECT_EQ(swapped->code, "c");
  EXPECT_EQ(swapped->message, "m");
  // An unknown member is skipped whole: the number under the inner "code" is neither taken for the
  // outer one nor refused.
  auto nested = proto_error_from_json(R"({"x":{"code":1},"code":"c","message":"m"})");
  ASSERT_TRUE(nested.has_value()) << nested.error();
  // The array form goes by position, code first, and needs exactly two elements.
  auto array = proto_error_from_json(R"(["c","m"])");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->code, "c");
  EXPECT_EQ(array->message, "m");
}

TEST(ProtoError, ReaderRefusals) {
  for (const char* body : {
           "", "not json", "{", R"({"code":"c"})", R"({"message":"m"})",
           R"({"code":5,"message":"m"})", R"({"code":"c","message":null})",
           R"({"code":"a","code":"b","message":"m"})", R"({"code":"c","message":"m"} x)",
           R"(["c"])", R"(["c","m","x"])", R"("code")", "[]"}) {
    EXPECT_FALSE(proto_error_from_json(body).has_value()) << body;
    // Nothing of a refused body reaches the shown text.
    EXPECT_EQ(read_peer_error(body), "peer error") << body;
  }
}

TEST(ReadPeerError, Text) {
  EXPECT_EQ(read_peer_error(R"({"code":"bad_frame","message":"unrequested hello"})"),
            "peer error: bad_frame unrequested hello");
  // The code is cleaned down to nothing, but the spaces on both sides of it stay.
  EXPECT_EQ(read_peer_error("{\"code\":\"" + kZwsp + kZwsp + "\",\"message\":\"m\"}"),
            "peer error:  m");
  // JSON escapes are decoded before cleaning. The ESC byte goes, but "[31m" is ordinary text and
  // remains.
  EXPECT_EQ(read_peer_error(R"({"code":"c\u0007\u001b[31m","message":"two\r\nlines"})"),
            "peer error: c[31m twolines");
  const std::string long_code(100, 'c');
  // The code is cut at 64 characters; the last space stands before the empty message.
  EXPECT_EQ(read_peer_error(R"({"code":")" + long_code + R"(","message":""})"),
            "peer error: " + std::string(64, 'c') + " ");
}

TEST(SanitizePeerText, RemovalsAndLimits) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const std::string nl100(100, '\n');
  // The limit counts characters that are kept. If the 100 newlines in the second case counted
  // towards 256, only 56 of the "b"s would survive instead of 100. The control characters U+0085
  // and U+009F are dropped, but the no-break space U+00A0 stays.
  const Case cases[] = {
      {std::string(300, 'a'), 256, std::string(256, 'a')},
      {std::string(100, 'a') + nl100 + std::string(100, 'b'), 256,
       std::string(100, 'a') + std::string(100, 'b')},
      {"safe" + kRlo + "txt.exe" + kBom, 256, "safetxt.exe"},
      {kZwsp + kZwsp, 64, ""},
      {"a\tb\x7f" "c\xc2\x85" "d\xc2\x9f" "e\xc2\xa0", 256, "abcde\xc2\xa0"},
      {"\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x8fy\xe2\x80\xaaz", 256, "xyz"},
      // multi-byte characters count once each
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" "abc", 3, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {std::string(70, '\n').append("abc"), 2, "ab"},  // append: GCC 12 warns on operator+ here
      {"abc", 0, ""},
      // not UTF-8: each bad byte becomes U+FFFD
      {"a\xff" "b\xc3", 256, "a\xef\xbf\xbd" "b\xef\xbf\xbd"},
      {"\xed\xa0\x80", 256, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_peer_text(c.in, c.max), c.out) << c.in;
  }
}

}  // namespace
}  // namespace nilvo::core
