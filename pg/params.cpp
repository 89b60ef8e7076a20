#include "pg/params.hpp"

#include "core/crypto.hpp"

namespace nilvo::pg {

Param text(std::string_view value) { return {std::string(value), kTextOid}; }
Param text(const std::optional<std::string>& value) { return {value, kTextOid}; }
Param int8(std::int64_t value) { return {std::to_string(value), kInt8Oid}; }
Param int8(std::optional<std::int64_t> value) {
  return value ? int8(*value) : Param{std::nullopt, kInt8Oid};
}
Param int4(std::int32_t value) { return {std::to_string(value), kInt4Oid}; }
Param int4(std::optional<std::int32_t> value) {
  return value ? int4(*value) : Param{std::nullopt, kInt4Oid};
}
Param int8_array(std::span<const std::int64_t> values) {
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(values[i]);
  }
  out += '}';
  return {std::move(out), kInt8ArrayOid};
}

Param text_array(std::span<const std::string> values) {
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : values[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return {std::move(out), kTextArrayOid};
}

Param bytea(std::span<const std::uint8_t> bytes) { return {"\\x" + core::hex_encode(bytes), kByteaOid}; }

}  // namespace nilvo::pg
