#include "core/strict_json.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace nilvo::core {
namespace {

std::string parse_error(std::string_view text, JsonParseOptions opt = {}) {
  auto r = parse_json_strict(text, opt);
  if (r) return "ok";
  EXPECT_EQ(r.error().kind, JsonError::Kind::Syntax) << text;
  return r.error().text();
}

TEST(StrictJson, SyntaxErrorsCarryFixedTextsAndPositions) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{}", "ok"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n \t\r\n", "ok"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"// c\n{}", "expected value at line 1 column 1"},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"\n\n  ]", "expected value at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.in), c.want) << c.in;
}

TEST(StrictJson, DepthLimit) {
  std::string ok(127, '['), deep(128, '[');
  ok += std::string(127, ']');
  deep += std::string(128, ']');
  EXPECT_EQ(parse_error(ok), "ok");
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse_error(deep, {.max_depth = 1000}), "ok");
}

TEST(StrictJson, NumbersKeepTheirClass) {
  auto n = parse_json_strict(
      "[0,18446744073709551615,18446744073709551616,-1,-9223372036854775808,-0,1.0,1e2,-1.5e-3]");
  ASSERT_TRUE(n);
  using T = JsonNode::Type;
  std::vector<T> want = {T::Unsigned, T::Unsigned, T::Float,  T::Negative, T::Negative,
                         T::Float,    T::Float,    T::Float,  T::Float};
  ASSERT_EQ(n->items.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(n->items[i].type, want[i]) << i;
  EXPECT_EQ(n->items[1].unsigned_value, UINT64_MAX);
  EXPECT_EQ(n->items[4].negative_value, INT64_MIN);
  EXPECT_TRUE(std::signbit(n->items[5].float_value));
}

TEST(StrictJson, StringsDecodeEscapesAndUtf8) {
  auto n = parse_json_strict(R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "é😀"])");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->items[0].string, "\"\\/\b\f\n\r\t");
  EXPECT_EQ(n->items[1].string, "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(n->items[2].string, n->items[1].string);
}

// Typed reading of one small record.
struct Row {
  std::uint64_t index = 0;
  std::uint32_t v = 0;
  std::optional<double> bps;
  std::string tag;
  bool flag = false;
};

std::string read_row(std::string_view text, Row* out = nullptr,
                     UnknownFields unknown = UnknownFields::Skip) {
  Row row;
  auto r = read_struct_text(text, {.name = "Row", .unknown = unknown},
                            {required_field("index", row.index), default_field("v", row.v),
                             optional_field("bps", row.bps), required_field("tag", row.tag),
                             default_field("flag", row.flag)});
  if (out) *out = row;
  return r ? "ok" : r.error().text_with_path();
}

TEST(StrictJson, StructFieldErrorsNameTheField) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {R"({"index":1,"tag":"a"})", "ok"},
      {R"({"index":1,"tag":"a","bps":null,"x":[{"y":1}],"x":2})", "ok"},
      {R"({})", "missing field `index` at line 1 column 1"},
      {R"({"index":1})", "missing field `tag` at line 1 column 10"},
      {R"({"index":1,"index":2,"tag":"a"})", "duplicate field `index` at line 1 column 18"},
      {R"({"bps":null,"bps":1,"index":1,"tag":"a"})", "duplicate field `bps` at line 1 column 17"},
      {R"({"index":1,"tag":5})", "tag: invalid type: integer `5`, expected a string at line 1 column 18"},
      {R"({"index":-1,"tag":"a"})", "index: invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"({"index":1.0,"tag":"a"})",
       "index: invalid type: floating point `1.0`, expected u64 at line 1 column 12"},
      {R"({"index":18446744073709551616,"tag":"a"})",
       "index: invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 29"},
      {R"({"index":1,"tag":"a","v":4294967296})",
       "v: invalid value: integer `4294967296`, expected u32 at line 1 column 35"},
      {R"({"index":1,"tag":"a","v":4294967295})", "ok"},
      {R"({"index":1,"tag":"a","bps":"1000"})",
       "bps: invalid type: string \"1000\", expected f64 at line 1 column 33"},
      {R"({"index":1,"tag":null})", "tag: invalid type: null, expected a string at line 1 column 21"},
      {R"({"index":1,"tag":"a","flag":"true"})",
       "flag: invalid type: string \"true\", expected a boolean at line 1 column 34"},
      {R"("hello")", "invalid type: string \"hello\", expected struct Row at line 1 column 7"},
      {R"(true)", "invalid type: boolean `true`, expected struct Row at line 1 column 4"},
      {R"([1])", "invalid length 3, expected struct Row with 5 elements at line 1 column 2"},
      {R"([1,0,null,"a"])", "ok"},
      {R"([1,0,null,"a",true,9])", "trailing characters at line 1 column 20"},
      {R"([1,-1])", "[1]: invalid value: integer `-1`, expected u32 at line 1 column 5"},
      {R"({"index":1,"tag":"a"} x)", "trailing characters at line 1 column 23"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_row(c.in), c.want) << c.in;

  Row row;
  ASSERT_EQ(read_row(R"({"index":7,"tag":"t","bps":1000,"v":3,"flag":true})", &row), "ok");
  EXPECT_EQ(row.index, 7u);
  EXPECT_EQ(row.v, 3u);
  EXPECT_EQ(row.bps, 1000.0);
  EXPECT_EQ(row.tag, "t");
  EXPECT_TRUE(row.flag);
}

TEST(StrictJson, ErrorKindsAndUnknownPolicy) {
  EXPECT_EQ(read_row(R"({"index":1,"tag":"a","zz":1})", nullptr, UnknownFields::Refuse),
            "unknown field `zz`, expected one of `index`, `v`, `bps`, `tag`, `flag` at line 1 "
            "column 25");
  auto data = read_struct_text("{}", {.name = "X"}, {});
  EXPECT_TRUE(data);
  std::string s;
  auto missing = read_struct_text("{}", {.name = "X"}, {required_field("s", s)});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_data());
  auto syntax = read_struct_text("{", {.name = "X"}, {required_field("s", s)});
  ASSERT_FALSE(syntax);
  EXPECT_FALSE(syntax.error().is_data());
}

TEST(StrictJson, NestedPathsAndLists) {
  struct Link {
    std::uint64_t index = 0;
  };
  std::vector<Link> links;
  auto read_link = [](const JsonNode& v) -> JsonResult<Link> {
    Link l;
    if (auto r = read_struct(v, {.name = "Link"}, {required_field("index", l.index)}); !r) {
      return std::unexpected(r.error());
    }
    return l;
  };
  auto r = read_struct_text(R"({"links":[{"index":0},{"index":"x"}]})", {.name = "Row"},
                            {custom_field("links", false, [&](const JsonNode& v)
                                                              -> std::expected<void, JsonError> {
                              auto l = json_list<Link>(v, read_link);
                              if (!l) return std::unexpected(l.error());
                              links = *l;
                              return {};
                            })});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path_text(), "links[1].index");
  EXPECT_EQ(r.error().message, "invalid type: string \"x\", expected u64");
  std::vector<std::string> list;
  EXPECT_EQ(read_struct_text(R"({"l":["a",null]})", {.name = "R"}, {required_field("l", list)})
                .error()
                .text_with_path(),
            "l[1]: invalid type: null, expected a string at line 1 column 14");
}

TEST(StrictJson, ToJsonKeepsLastDuplicate) {
  auto j = parse_json(R"({"a":1,"a":{"b":2,"b":3}})");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["a"]["b"], 3);
}

TEST(StrictJson, Writers) {
  nlohmann::json sorted = {{"b", 1}, {"a", {{"y", nlohmann::json::array()}, {"x", "q\"\\/\n\x01é"}}}};
  EXPECT_EQ(json_compact(sorted), R"({"a":{"x":"q\"\\/\n\u0001é","y":[]},"b":1})");
  EXPECT_EQ(json_pretty(sorted),
            "{\n  \"a\": {\n    \"x\": \"q\\\"\\\\/\\n\\u0001é\",\n    \"y\": []\n  },\n  \"b\": 1\n}");
  nlohmann::ordered_json ordered;
  ordered["z"] = 50.0;
  ordered["a"] = nlohmann::ordered_json::array({1, -2, true, nullptr});
  ordered["e"] = nlohmann::ordered_json::object();
  EXPECT_EQ(json_compact(ordered), R"({"z":50.0,"a":[1,-2,true,null],"e":{}})");
  EXPECT_EQ(json_pretty(ordered),
            "{\n  \"z\": 50.0,\n  \"a\": [\n    1,\n    -2,\n    true,\n    null\n  ],\n  \"e\": {}\n}");
  EXPECT_EQ(json_pretty(nlohmann::json::object()), "{}");
}

TEST(StrictJson, FloatTextsReadBack) {
  EXPECT_EQ(json_float(50), "50.0");
  EXPECT_EQ(json_float(1.5), "1.5");
  EXPECT_EQ(json_float(0.1), "0.1");
  EXPECT_EQ(json_float(-0.0), "-0.0");
  EXPECT_EQ(json_float(NAN), "null");
  EXPECT_EQ(json_float(INFINITY), "null");
  for (double v : {1e300, 1.5e-7, 123456789012345678.0, 5e-324, 0.30000000000000004, 1e21, 1e20}) {
    auto back = parse_json_strict(json_float(v));
    ASSERT_TRUE(back) << json_float(v);
    EXPECT_EQ(back->type, JsonNode::Type::Float) << json_float(v);
    EXPECT_EQ(back->float_value, v) << json_float(v);
  }
}

}  // namespace
}  // namespace nilvo::core
