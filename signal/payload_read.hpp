#pragma once
// Internal: reading payload records from a generic JSON value (object by member name, or the
// positional array form), with the strict per-member type rules of the protocol and
// serde-style fault texts ("missing field `x`", "invalid type: null, expected a string").

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace nilvo::signal::detail {

using Json = nlohmann::json;
using ReadResult = std::expected<void, std::string>;

// How a value is named in a fault text: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string describe(const Json& v);
std::string invalid_type(const Json& v, std::string_view expected);
std::string invalid_value(const Json& v, std::string_view expected);

ReadResult read_text(const Json& v, std::string& out);
ReadResult read_bool(const Json& v, bool& out);
ReadResult read_text_list(const Json& v, std::vector<std::string>& out);
// Integers without fraction or exponent within [0, max].
ReadResult read_unsigned(const Json& v, std::uint64_t max, std::string_view name,
                         std::uint64_t& out);
ReadResult read_i64(const Json& v, std::int64_t& out);

template <class T>
ReadResult read_member(const Json& v, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return read_text(v, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(v, out);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return read_text_list(v, out);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return read_i64(v, out);
  } else {
    static_assert(std::is_unsigned_v<T>);
    constexpr std::string_view name = sizeof(T) == 1   ? "u8"
                                      : sizeof(T) == 2 ? "u16"
                                      : sizeof(T) == 4 ? "u32"
                                                       : "u64";
    std::uint64_t wide = 0;
    auto r = read_unsigned(v, std::numeric_limits<T>::max(), name, wide);
    if (r) out = static_cast<T>(wide);
    return r;
  }
}

struct Field {
  std::string_view key;
  bool required = false;
  std::function<ReadResult(const Json&)> read;
};

template <class T>
Field required(std::string_view key, T& out) {
  return Field{key, true, [&out](const Json& v) { return read_member(v, out); }};
}
template <class T>
Field optional(std::string_view key, T& out) {
  return Field{key, false, [&out](const Json& v) { return read_member(v, out); }};
}
inline Field custom(std::string_view key, bool req, std::function<ReadResult(const Json&)> read) {
  return Field{key, req, std::move(read)};
}

// Reads `payload` into the bound fields: an object (known members by name, others skipped;
// the value holds one member per name, the last one given) or an array of at most
// fields.size() elements in field order whose missing trailing elements must be optional.
ReadResult read_record(const Json& payload, std::string_view name,
                       std::initializer_list<Field> fields);

}  // namespace nilvo::signal::detail
