// Strict JSON reading and canonical JSON writing.
//
// The reader parses RFC 8259 JSON exactly (no comments, no trailing commas, nothing but
// white space after the value) into a `JsonNode` tree that keeps every object member in
// document order, duplicates included, together with the positions the error texts need.
// Typed reading on top of it (`read_struct` with field bindings) refuses duplicate members,
// reads integers with exact widths and reports errors with fixed texts:
//
//   missing field `tag`
//   duplicate field `tag`
//   unknown field `x`, expected one of `a`, `b`, `c`
//   invalid type: integer `5`, expected a string
//   invalid value: integer `-1`, expected u32
//   invalid length 1, expected struct SaveReq with 12 elements
//   EOF while parsing a value / an object / a string / a list
//   expected value, expected `:`, expected `,` or `}`, expected `,` or `]`,
//   key must be a string, invalid escape, invalid number, invalid unicode code point,
//   control character (\u0000-\u001F) found while parsing a string, trailing comma,
//   trailing characters, recursion limit exceeded
//
// `JsonError::text()` appends " at line L column C" (line from 1, column = bytes consumed on
// that line; empty input is line 1 column 0).
//
// Writers emit sorted-key (nlohmann::json) or declared-order (nlohmann::ordered_json) values,
// compact or pretty (two-space indent, "key": value, no trailing newline).
#pragma once

#include "core/text.hpp"  // json_quote

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace nilvo::core {

struct JsonError {
  enum class Kind {
    Syntax,  // malformed JSON, early end, trailing characters, recursion limit
    Data,    // well-formed JSON that does not fit the type (missing/duplicate/unknown field,
             // invalid type/value/length)
  };
  Kind kind = Kind::Syntax;
  std::string message;            // e.g. "missing field `tag`"
  std::vector<std::string> path;  // member keys / "[i]" from the outside in, for data faults
  std::size_t line = 0;           // 0 = position unknown
  std::size_t column = 0;

  bool is_data() const { return kind == Kind::Data; }
  // message + " at line L column C" (position left out when line == 0).
  std::string text() const;
  // "a.b[1]: " + text() when the fault lies inside a member, else text().
  std::string text_with_path() const;
  // Path pieces joined: keys with ".", indexes as "[i]" (e.g. "links[2].bps").
  std::string path_text() const;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

struct JsonPos {
  std::size_t line = 1;
  std::size_t column = 0;
};

// One parsed JSON value. Numbers keep their written class: an integer literal that fits
// u64 is Unsigned, a negative integer that fits i64 is Negative, anything else (fraction,
// exponent, integer out of range) is Float.
class JsonNode {
 public:
  enum class Type { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  struct Member;

  Type type = Type::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0.0;
  std::string string;
  std::vector<JsonNode> items;   // Array
  std::vector<Member> members;   // Object, document order, duplicates kept
  JsonPos begin;                 // position before the value's first byte
  JsonPos close;                 // Array/Object: position before the closing bracket
  JsonPos end;                   // position just after the value

  bool is_null() const { return type == Type::Null; }
  bool is_object() const { return type == Type::Object; }
  bool is_array() const { return type == Type::Array; }
  bool is_string() const { return type == Type::String; }
  bool is_number() const {
    return type == Type::Unsigned || type == Type::Negative || type == Type::Float;
  }
  // Last member with that key, or nullptr.
  const JsonNode* find(std::string_view key) const;
  // How the value is named in an "invalid type"/"invalid value" text:
  // null, boolean `true`, integer `5`, floating point `1.5`, string "x", sequence, map.
  std::string unexpected() const;
  // Plain nlohmann value; a repeated key keeps its last value.
  nlohmann::json to_json() const;
  nlohmann::ordered_json to_ordered_json() const;
};

struct JsonNode::Member {
  std::string key;
  JsonNode value;
  JsonPos key_end;  // position just after the key's closing quote
};

struct JsonParseOptions {
  // Arrays and objects may nest at most max_depth - 1 levels (the outermost counts);
  // reaching max_depth gives "recursion limit exceeded".
  std::size_t max_depth = 128;
};

// Parses exactly one JSON value followed only by white space.
JsonResult<JsonNode> parse_json_strict(std::string_view text, JsonParseOptions options = {});
// Strict parse straight to nlohmann values (duplicates: last wins).
JsonResult<nlohmann::json> parse_json(std::string_view text, JsonParseOptions options = {});
JsonResult<nlohmann::ordered_json> parse_ordered_json(std::string_view text,
                                                      JsonParseOptions options = {});

// --- typed values --------------------------------------------------------------------------
// Each reader fails with a Data error positioned at the end of the value. `expected` names
// use the fixed words: "a string", "a boolean", "u8", "u16", "u32", "u64", "i64", "f64",
// "a sequence", "any valid JSON value".
JsonError json_invalid_type(const JsonNode& v, std::string_view expected);
JsonError json_invalid_value(const JsonNode& v, std::string_view expected);
JsonError json_data_error(std::string message, JsonPos at);

JsonResult<std::string> json_string(const JsonNode& v);
JsonResult<bool> json_bool(const JsonNode& v);
JsonResult<std::uint8_t> json_u8(const JsonNode& v);
JsonResult<std::uint16_t> json_u16(const JsonNode& v);
JsonResult<std::uint32_t> json_u32(const JsonNode& v);
JsonResult<std::uint64_t> json_u64(const JsonNode& v);
JsonResult<std::int64_t> json_i64(const JsonNode& v);
JsonResult<double> json_f64(const JsonNode& v);  // any number; null refused
JsonResult<std::vector<std::string>> json_string_list(const JsonNode& v);
// Any value (null included) as nlohmann::json; duplicates inside keep the last value.
JsonResult<nlohmann::json> json_any(const JsonNode& v);
// Reads an array element by element with `item`; errors get "[i]" in their path.
template <class T>
JsonResult<std::vector<T>> json_list(const JsonNode& v,
                                     const std::function<JsonResult<T>(const JsonNode&)>& item);

// --- structs -------------------------------------------------------------------------------
enum class UnknownFields {
  Skip,    // members of other names are read and thrown away (as often as they occur)
  Refuse,  // "unknown field `x`, expected one of `a`, `b`"
};

// One member of a struct. `read` receives the member's value (null included) and stores it.
struct JsonField {
  std::string_view key;
  bool required = true;
  std::function<std::expected<void, JsonError>(const JsonNode&)> read;
};

struct JsonStructSpec {
  std::string_view name;        // "AppSettings": texts say "struct AppSettings"
  bool allow_array_form = true; // elements are the fields in declaration order
  UnknownFields unknown = UnknownFields::Skip;
};

// Reads an object (or, when allowed, the positional array form) into the bound fields.
// Faults, in order: a value that is neither object nor array -> invalid type "struct <Name>";
// member values read in document order (a second occurrence of a known key -> duplicate
// field, even when the first value was null; errors inside a member get its key in the path);
// then the first absent required field in declaration order -> missing field.
// Array form: missing required element -> "invalid length <i>, expected struct <Name> with
// <n> element(s)"; surplus element -> "trailing characters".
std::expected<void, JsonError> read_struct(const JsonNode& v, const JsonStructSpec& spec,
                                           std::span<const JsonField> fields);
std::expected<void, JsonError> read_struct(const JsonNode& v, const JsonStructSpec& spec,
                                           std::initializer_list<JsonField> fields);

// Field bindings. T is one of std::string, bool, std::uint8_t, std::uint16_t, std::uint32_t,
// std::uint64_t, std::int64_t, double, std::vector<std::string>, nlohmann::json.
//  required_field: must be present, null refused (unless T is nlohmann::json).
//  default_field:  may be absent (out keeps its value); null refused.
//  optional_field: may be absent; null gives std::nullopt.
template <class T>
JsonField required_field(std::string_view key, T& out);
template <class T>
JsonField default_field(std::string_view key, T& out);
template <class T>
JsonField optional_field(std::string_view key, std::optional<T>& out);
// Custom reader for nested records and lists.
JsonField custom_field(std::string_view key, bool required,
                       std::function<std::expected<void, JsonError>(const JsonNode&)> read);

// Parses `text` and reads it as one struct (strict parse + read_struct).
std::expected<void, JsonError> read_struct_text(std::string_view text, const JsonStructSpec& spec,
                                                std::initializer_list<JsonField> fields,
                                                JsonParseOptions options = {});

// --- writers -------------------------------------------------------------------------------
// Compact: no white space. Pretty: two-space indent, "key": value, empty containers "{}"/"[]",
// no trailing line feed. Non-finite floats are written as null. Strings are written as UTF-8
// with only the quote, backslash and control characters escaped (\n \r \t \b \f, others \u00xx).
std::string json_compact(const nlohmann::json& v);          // keys sorted
std::string json_pretty(const nlohmann::json& v);
std::string json_compact(const nlohmann::ordered_json& v);  // keys in insertion order
std::string json_pretty(const nlohmann::ordered_json& v);
// json_quote (core/text.hpp) writes one string literal, escaped as above.

// Shortest text of a finite double that reads back to the same value, always with a
// fraction or exponent ("50.0", "1.5", "1e+300"); "null" for NaN and infinities.
std::string json_float(double v);

// --- template definitions ------------------------------------------------------------------
namespace json_detail {
template <class T>
JsonResult<T> read_value(const JsonNode& v) {
  if constexpr (std::is_same_v<T, std::string>) return json_string(v);
  else if constexpr (std::is_same_v<T, bool>) return json_bool(v);
  else if constexpr (std::is_same_v<T, std::uint8_t>) return json_u8(v);
  else if constexpr (std::is_same_v<T, std::uint16_t>) return json_u16(v);
  else if constexpr (std::is_same_v<T, std::uint32_t>) return json_u32(v);
  else if constexpr (std::is_same_v<T, std::uint64_t>) return json_u64(v);
  else if constexpr (std::is_same_v<T, std::int64_t>) return json_i64(v);
  else if constexpr (std::is_same_v<T, double>) return json_f64(v);
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return json_string_list(v);
  else if constexpr (std::is_same_v<T, nlohmann::json>) return json_any(v);
  else static_assert(sizeof(T) == 0, "unsupported JSON field type");
}
template <class T>
JsonField bind(std::string_view key, bool required, T& out) {
  return JsonField{key, required, [&out](const JsonNode& v) -> std::expected<void, JsonError> {
                     auto r = read_value<T>(v);
                     if (!r) return std::unexpected(std::move(r.error()));
                     out = std::move(*r);
                     return {};
                   }};
}
}  // namespace json_detail

template <class T>
JsonResult<std::vector<T>> json_list(const JsonNode& v,
                                     const std::function<JsonResult<T>(const JsonNode&)>& item) {
  if (!v.is_array()) return std::unexpected(json_invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.items.size());
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    auto r = item(v.items[i]);
    if (!r) {
      JsonError e = std::move(r.error());
      e.path.insert(e.path.begin(), "[" + std::to_string(i) + "]");
      return std::unexpected(std::move(e));
    }
    out.push_back(std::move(*r));
  }
  return out;
}

template <class T>
JsonField required_field(std::string_view key, T& out) {
  return json_detail::bind(key, true, out);
}
template <class T>
JsonField default_field(std::string_view key, T& out) {
  return json_detail::bind(key, false, out);
}
template <class T>
JsonField optional_field(std::string_view key, std::optional<T>& out) {
  return JsonField{key, false, [&out](const JsonNode& v) -> std::expected<void, JsonError> {
                     if (v.is_null()) {
                       out.reset();
                       return {};
                     }
                     auto r = json_detail::read_value<T>(v);
                     if (!r) return std::unexpected(std::move(r.error()));
                     out = std::move(*r);
                     return {};
                   }};
}

}  // namespace nilvo::core
