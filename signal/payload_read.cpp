#include "signal/payload_read.hpp"

#include "core/strict_json.hpp"

#include <fmt/format.h>

namespace nilvo::signal::detail {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", core::json_float(v.get<double>()));
    case Json::value_t::string: return fmt::format("string {}", core::json_quote(v.get_ref<const std::string&>()));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}
std::string invalid_value(const Json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(v), expected);
}

ReadResult read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  out = v.get<std::string>();
  return {};
}

ReadResult read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return {};
}

ReadResult read_text_list(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return std::unexpected(invalid_type(item, "a string"));
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return {};
}

ReadResult read_unsigned(const Json& v, std::uint64_t max, std::string_view name,
                         std::uint64_t& out) {
  std::uint64_t value = 0;
  if (v.is_number_unsigned()) {
    value = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    auto s = v.get<std::int64_t>();
    if (s < 0) return std::unexpected(invalid_value(v, name));
    value = static_cast<std::uint64_t>(s);
  } else {
    return std::unexpected(invalid_type(v, name));
  }
  if (value > max) return std::unexpected(invalid_value(v, name));
  out = value;
  return {};
}

ReadResult read_i64(const Json& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(invalid_value(v, "i64"));
    }
    out = static_cast<std::int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return {};
  }
  return std::unexpected(invalid_type(v, "i64"));
}

ReadResult read_record(const Json& payload, std::string_view name,
                       std::initializer_list<Field> fields) {
  if (payload.is_object()) {
    for (const Field& f : fields) {
      auto it = payload.find(f.key);
      if (it == payload.end()) {
        if (f.required) return std::unexpected(fmt::format("missing field `{}`", f.key));
        continue;
      }
      if (auto r = f.read(*it); !r) return r;
    }
    return {};
  }
  if (payload.is_array()) {
    if (payload.size() > fields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements",
                                         payload.size(), name, fields.size()));
    }
    std::size_t i = 0;
    for (const Field& f : fields) {
      if (i >= payload.size()) {
        if (f.required) {
          return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements",
                                             payload.size(), name, fields.size()));
        }
      } else if (auto r = f.read(payload[i]); !r) {
        return r;
      }
      ++i;
    }
    return {};
  }
  return std::unexpected(invalid_type(payload, fmt::format("struct {}", name)));
}

}  // namespace nilvo::signal::detail
