#pragma once
// Bound parameters of a statement. Every value reaches the server as a parameter in text form
// (never spliced into the statement's text), with its type named so that the server does not
// have to guess it.
//
//   conn.query("SELECT ... WHERE connected_at < $1 LIMIT $2", {pg::int8(cutoff), pg::int8(5000)});

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nilvo::pg {

// PostgreSQL type ids of the parameter types we bind.
inline constexpr unsigned kInt4Oid = 23;
inline constexpr unsigned kInt8Oid = 20;
inline constexpr unsigned kTextOid = 25;
inline constexpr unsigned kInt8ArrayOid = 1016;
inline constexpr unsigned kTextArrayOid = 1009;
inline constexpr unsigned kByteaOid = 17;

struct Param {
  std::optional<std::string> value;  // nullopt: SQL NULL
  unsigned type = 0;                 // 0: left to the server
};

Param text(std::string_view value);
Param text(const std::optional<std::string>& value);  // NULL when absent
Param int8(std::int64_t value);
Param int8(std::optional<std::int64_t> value);  // NULL when absent
Param int4(std::int32_t value);
Param int4(std::optional<std::int32_t> value);  // NULL when absent
Param int8_array(std::span<const std::int64_t> values);
Param text_array(std::span<const std::string> values);
// Bytes, sent in BYTEA's hex text form ("\\x" and two lower-case digits per byte).
Param bytea(std::span<const std::uint8_t> bytes);

}  // namespace nilvo::pg
