// Request bodies: the one reader every JSON route uses, its refusals and their texts, and the
// shared request records.
#include "webd/shell/json_body.hpp"

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

namespace nilvo::webd {
namespace {

namespace http = net::http;

// What read_as reports: the refusal's status and text, or the defaults, 200 and no text, when the
// body was read. The 200 is this helper's own mark; no response is produced on success.
struct Outcome {
  int status = 200;
  std::string text;
};

// Runs read_json_body on an in-memory body and waits for it. A null content_type sends no such
// header, and out, when given, receives the record only on success, so after a refusal it keeps
// its earlier value.
template <class Req>
Outcome read_as(runtime::Runtime& rt, const std::string& body, const char* content_type = "application/json",
                Req* out = nullptr) {
  net::HttpRequest req(http::verb::post, "/x", 11);
  if (content_type) req.set(http::field::content_type, content_type);
  // The reader itself sets no bound, so a 413 can come only from the limit inside read_json_body.
  net::MemoryBodyReader reader(body, UINT64_MAX);
  // The context holds a pointer to the reader; both live on this stack frame, which block_on does
  // not leave until the read is done.
  net::RequestContext ctx{req, {}, false, {}, {}, {}, &reader};
  auto read = rt.block_on(read_json_body<Req>(ctx));
  if (!read) return {static_cast<int>(read.error().result_int()), read.error().body()};
  if (out) *out = *read;
  return {};
}

TEST(JsonBody, ContentTypeAndSize) {
  runtime::Runtime rt{runtime::Runtime::Options{1}};
  // Case does not matter, parameters may follow, and a subtype ending in "+json" counts as JSON.
  for (const char* type : {"application/json", "APPLICATION/JSON; charset=utf-8", "application/vnd.example+json",
                           "application/json;charset=\"utf-8\""}) {
    EXPECT_EQ(read_as<PathReq>(rt, "{}", type).status, 200) << type;
  }
  // Each is close to a valid type: the wrong main type, a subtype without "+json", a parameter
  // without a value, no subtype, a control character. The body is valid JSON, so the header alone
  // is at fault.
  for (const char* type : {"text/json", "application/x-json", "text/plain", "application/json; x", "application",
                           "application/json\x01"}) {
    auto o = read_as<PathReq>(rt, "{}", type);
    EXPECT_EQ(o.status, 415) << type;
    EXPECT_EQ(o.text, "Expected request with `Content-Type: application/json`");
  }
  EXPECT_EQ(read_as<PathReq>(rt, "{}", nullptr).status, 415);

  // An empty array padded with blanks to exactly the limit. It stays valid JSON at any length, and
  // so does the version one blank longer, so only the size can turn 200 into 413.
  std::string at_limit(kJsonBodyLimit, ' ');
  at_limit[0] = '[';
  at_limit[at_limit.size() - 1] = ']';
  EXPECT_EQ(read_as<PathReq>(rt, at_limit).status, 200);
  auto over = read_as<PathReq>(rt, at_limit + " ");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.text, "Failed to buffer the request body: length limit exceeded");
}

// Text that is not JSON gives 400, while JSON that does not fit the record gives 422. An array is
// read by position, so ["a"] fills tag; a second element is reported as trailing characters with
// 400, not as a shape fault.
TEST(JsonBody, SyntaxAndShapeFaults) {
  runtime::Runtime rt{runtime::Runtime::Options{1}};
  struct Case {
    std::string body;
    int status;
    // Compared as a prefix, so a row may stop before the position; an empty one matches any text.
    std::string text_start;
  } cases[] = {
      {"", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"{\"tag\":\"a\"} x", 400, "Failed to parse the request body as JSON: trailing characters"},
      {"{\"tag\":\"a\",}", 400, "Failed to parse the request body as JSON: trailing comma"},
      {"{}", 422, "Failed to deserialize the JSON body into the target type: missing field `tag`"},
      {"{\"tag\":\"a\",\"tag\":\"b\"}", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `tag`"},
      {"{\"tag\":5}", 422,
       "Failed to deserialize the JSON body into the target type: tag: invalid type: integer `5`, expected a string at line 1 column"},
      {"\"hello\"", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: string \"hello\", expected struct PeerReq"},
      {"{\"tag\":\"a\",\"more\":[[{\"x\":[1,{}]}]]}", 200, ""},
      {"[\"a\"]", 200, ""},
      {"[]", 422, "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct PeerReq with 1 element"},
      {"[\"a\",\"b\"]", 400, "Failed to parse the request body as JSON: trailing characters"},
  };
  for (const auto& c : cases) {
    auto o = read_as<PeerReq>(rt, c.body);
    EXPECT_EQ(o.status, c.status) << c.body;
    EXPECT_TRUE(o.text.starts_with(c.text_start)) << c.body << " -> " << o.text;
  }
  // A deeply nested body never exhausts the stack: it is a syntax fault like any other.
  std::string deep(100000, '[');
  // The brackets are the value of a field PeerReq does not have. Unknown fields are skipped, yet
  // the depth limit still applies inside them. The message is checked because the unclosed
  // brackets alone would also be a syntax fault.
  auto o = read_as<PeerReq>(rt, "{\"x\":" + deep);
  EXPECT_EQ(o.status, 400);
  EXPECT_NE(o.text.find("recursion limit exceeded"), std::string::npos) << o.text;
}

TEST(JsonBody, SharedRecords) {
  runtime::Runtime rt{runtime::Runtime::Options{1}};
  // null is not the same as leaving the field out: it is reported as a wrong type.
  auto nulled = read_as<EndReq>(rt, "{\"transferId\":null}");
  EXPECT_EQ(nulled.status, 422);
  EXPECT_TRUE(nulled.text.starts_with(
      "Failed to deserialize the JSON body into the target type: transferId: invalid type: null, expected a string"))
      << nulled.text;
  PathReq path;
  // An empty array is accepted here, while PeerReq refuses it, because path has a default and tag
  // has none.
  EXPECT_EQ(read_as<PathReq>(rt, "[]", "application/json", &path).status, 200);
  EXPECT_EQ(path.path, "");
  EXPECT_EQ(read_as<PathReq>(rt, "[\"docs\"]", "application/json", &path).status, 200);
  EXPECT_EQ(path.path, "docs");
  EXPECT_TRUE(read_as<IdReq>(rt, "\"hello\"").text.starts_with(
      "Failed to deserialize the JSON body into the target type: invalid type: string \"hello\", expected struct IdReq"));

  const std::string save = "Failed to deserialize the JSON body into the target type: ";
  // Required fields are reported one at a time in the record's order, so each line supplies one
  // more and meets the next fault. An empty bucket counts as present, which lets the fourth line
  // get to pathStyle.
  EXPECT_TRUE(read_as<SaveReq>(rt, "{}").text.starts_with(save + "missing field `name`"));
  EXPECT_TRUE(read_as<SaveReq>(rt, "{\"name\":\"n\"}").text.starts_with(save + "missing field `provider`"));
  EXPECT_TRUE(read_as<SaveReq>(rt, "{\"name\":\"n\",\"provider\":\"p\"}").text.starts_with(save + "missing field `bucket`"));
  EXPECT_TRUE(read_as<SaveReq>(rt, "{\"name\":\"n\",\"provider\":\"p\",\"bucket\":\"\",\"pathStyle\":\"yes\"}")
                  .text.starts_with(save + "pathStyle: invalid type: string"));
  // The count is 1 and not 0: id comes first and may be missing, so the read stops at name, the
  // second element.
  EXPECT_TRUE(read_as<SaveReq>(rt, "[]").text.starts_with(save + "invalid length 1, expected struct SaveReq with 12 elements"));
  SaveReq full;
  // All twelve members under their camelCase keys, with the three flags true so that a key that is
  // not picked up shows as false.
  EXPECT_EQ(read_as<SaveReq>(rt,
                             R"({"id":"i","name":"n","provider":"p","endpoint":"e","region":"r","bucket":"b",)"
                             R"("accessKey":"a","secret":"s","pathStyle":true,"allowHttp":true,"checksum":true,"prefix":"x"})",
                             "application/json", &full)
                .status,
            200);
  EXPECT_TRUE(full.path_style && full.allow_http && full.checksum);
  EXPECT_EQ(full.access_key, "a");

  AuthLoginReq login;
  EXPECT_EQ(read_as<AuthLoginReq>(rt, "{}", "application/json", &login).status, 200);
  EXPECT_FALSE(login.google || login.device);
  // A repeated field is refused even where leaving it out is allowed; neither value wins.
  EXPECT_EQ(read_as<AuthLoginReq>(rt, "{\"google\":true,\"google\":false}").status, 422);
}

}  // namespace
}  // namespace nilvo::webd
