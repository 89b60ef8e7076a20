/*
 * Turns a benchmark report into JSON and reads it back, giving the reason when a value does not
 * fit. The reader describes a record as a table of Field entries whose callbacks write straight
 * into the record being built, and read_record walks that table for both the object and the array
 * form. The table's order is therefore the array layout, with the optional fields at its end. The
 * first refusal ends the read, and no record is returned.
 */
#include "settings/bench_record.hpp"

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <string_view>

namespace nilvo::settings {

nlohmann::ordered_json bench_report_json(const BenchReport& r) {
  // JSON has no NaN or infinity, so a rate that is not finite is written as null. read_rate makes
  // null NaN again, so an infinity also comes back as NaN.
  auto num = [](double v) { return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr); };
  nlohmann::ordered_json disk = nlohmann::ordered_json::object();
  disk["write_bps"] = num(r.disk.write_bps);
  disk["read_bps"] = num(r.disk.read_bps);
  disk["write_head_bps"] = num(r.disk.write_head_bps);
  disk["write_tail_bps"] = num(r.disk.write_tail_bps);
  disk["rand_read_bps"] = num(r.disk.rand_read_bps);
  disk["rand_read_iops"] = num(r.disk.rand_read_iops);
  disk["rand_write_bps"] = num(r.disk.rand_write_bps);
  disk["rand_write_iops"] = num(r.disk.rand_write_iops);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["when_ms"] = r.when_ms;
  out["mib"] = r.mib;
  out["dir"] = r.dir;
  out["disk"] = std::move(disk);
  out["hash_bps"] = num(r.hash_bps);
  out["crypto_bps"] = num(r.crypto_bps);
  // An absent rate leaves no key. One that is present but not finite is written as null and reads
  // back as absent.
  if (r.loopback_bps) out["loopback_bps"] = num(*r.loopback_bps);
  if (r.crypto_chacha_bps) out["crypto_chacha_bps"] = num(*r.crypto_chacha_bps);
  return out;
}

namespace {

using Read = std::expected<void, std::string>;

// How a refusal names the value it met.
std::string unexpected_text(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    // dump adds quotes and escapes, so the text abc is shown as string "abc".
    case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::array: return "sequence";
    default: return "map";
  }
}

Read invalid_type(const nlohmann::json& v, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected));
}

Read read_rate(const nlohmann::json& v, double& out) {
  // Null satisfies even a required rate; a missing key does not.
  if (v.is_null()) {
    out = std::numeric_limits<double>::quiet_NaN();
    return {};
  }
  if (!v.is_number()) return invalid_type(v, "f64");
  out = v.get<double>();
  return {};
}

Read read_optional_rate(const nlohmann::json& v, std::optional<double>& out) {
  // Has to come before read_rate, which would turn null into a present NaN. Here out stays absent.
  if (v.is_null()) return {};
  double d = 0;
  if (auto r = read_rate(v, d); !r) return r;
  out = d;
  return {};
}

Read read_u64(const nlohmann::json& v, std::uint64_t& out) {
  // Looks at the stored kind: the JSON parser keeps non-negative integers as unsigned, so -5 stops
  // here as an invalid value, while 1.5 or a string falls to the invalid type below.
  if (v.is_number_integer() && !v.is_number_unsigned())
    return std::unexpected(fmt::format("invalid value: {}, expected u64", unexpected_text(v)));
  if (!v.is_number_unsigned()) return invalid_type(v, "u64");
  out = v.get<std::uint64_t>();
  return {};
}

Read read_text(const nlohmann::json& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get<std::string>();
  return {};
}

struct Field {
  const char* name;
  // Holds a reference to the member it fills, so a Field must not outlive the record it was made
  // for.
  std::function<Read(const nlohmann::json&)> read;
  bool required = true;
};

// One record: an array of its fields in order (the optional fields at its end may be left
// out), or an object read by name.
Read read_record(const nlohmann::json& v, std::string_view what, std::span<const Field> fields) {
  if (v.is_array()) {
    // Steps back over the optional tail. BenchReport has eight fields with the last two optional,
    // so 6, 7 or 8 elements pass; DiskBench needs all 8.
    std::size_t required = fields.size();
    while (required > 0 && !fields[required - 1].required) --required;
    if (v.size() < required || v.size() > fields.size())
      return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements", v.size(), what, fields.size()));
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (auto r = fields[i].read(v[i]); !r) return r;
    }
    return {};
  }
  if (!v.is_object()) return invalid_type(v, what);
  // Goes through the table, not the object, so unknown keys are ignored and the fault reported is
  // the first in table order.
  for (const auto& field : fields) {
    const auto it = v.find(field.name);
    if (it == v.end()) {
      if (field.required) return std::unexpected(fmt::format("missing field `{}`", field.name));
      continue;
    }
    if (auto r = field.read(*it); !r) return r;
  }
  return {};
}

Field rate(const char* name, double& out) {
  return {name, [&out](const nlohmann::json& v) { return read_rate(v, out); }};
}

Field optional_rate(const char* name, std::optional<double>& out) {
  return {name, [&out](const nlohmann::json& v) { return read_optional_rate(v, out); }, false};
}

}  // namespace

std::expected<DiskBench, std::string> disk_bench_from_json(const nlohmann::json& value) {
  DiskBench d;
  // All eight are plain rates, so swapping two entries would make the array form fill the wrong
  // members without any refusal.
  const Field fields[] = {rate("write_bps", d.write_bps),           rate("read_bps", d.read_bps),
                          rate("write_head_bps", d.write_head_bps), rate("write_tail_bps", d.write_tail_bps),
                          rate("rand_read_bps", d.rand_read_bps),   rate("rand_read_iops", d.rand_read_iops),
                          rate("rand_write_bps", d.rand_write_bps), rate("rand_write_iops", d.rand_write_iops)};
  if (auto r = read_record(value, "struct DiskBench", fields); !r) return std::unexpected(r.error());
  return d;
}

std::expected<BenchReport, std::string> bench_report_from_json(const nlohmann::json& value) {
  BenchReport b;
  const Field fields[] = {
      {"when_ms", [&b](const nlohmann::json& v) { return read_u64(v, b.when_ms); }},
      {"mib", [&b](const nlohmann::json& v) { return read_u64(v, b.mib); }},
      {"dir", [&b](const nlohmann::json& v) { return read_text(v, b.dir); }},
      {"disk",
       [&b](const nlohmann::json& v) -> Read {
         // The nested record has its own reader, so disk may be an array or an object whatever the
         // outer form is. Its refusal text goes up unchanged, and b.disk is set only on success.
         auto disk = disk_bench_from_json(v);
         if (!disk) return std::unexpected(disk.error());
         b.disk = *disk;
         return {};
       }},
      rate("hash_bps", b.hash_bps),
      rate("crypto_bps", b.crypto_bps),
      optional_rate("loopback_bps", b.loopback_bps),
      optional_rate("crypto_chacha_bps", b.crypto_chacha_bps)};
  if (auto r = read_record(value, "struct BenchReport", fields); !r) return std::unexpected(r.error());
  return b;
}

}  // namespace nilvo::settings
