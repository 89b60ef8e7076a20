// Environment-variable readers.
//
// Conventions shared by every NILVO_ variable: a variable never fails an operation. Unset,
// not valid UTF-8, empty or malformed values fall back to the caller's default. Numbers are
// decimal digits with an optional leading "+" (no "-", no fraction, no white space inside);
// by default surrounding ASCII white space is trimmed first (pass Trim::No for variables
// whose value must be taken as written).
//
// Values read once per process live in `EnvCell`s: a cell computes its value on first use,
// under std::call_once, and keeps it for the life of the process.
//
// Only a layer's settings module (core/settings.hpp, transport/settings.hpp, nat/settings.hpp,
// signal/settings.hpp, agent/base/settings.hpp, signal-server/hub_config.hpp, s3/settings.hpp,
// settings/app_settings.hpp) reads variables through these functions; the pure parsers below
// also serve command-line and file readers.
#pragma once

#include "core/text.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nilvo::core::env {

enum class Trim { Yes, No };

// Raw value: nullopt when unset or not valid UTF-8. An empty value is returned as "".
std::optional<std::string> get(const char* name);
// As get(), but an empty value (after trimming when asked) counts as unset.
std::optional<std::string> get_nonempty(const char* name, Trim trim = Trim::Yes);
// True when the variable is set (any value, even empty or not UTF-8).
bool is_set(const char* name);
// The value's bytes as set, for values that are paths (any bytes); nullopt when unset or empty.
std::optional<std::string> get_path_bytes(const char* name);

// --- pure parsers (shared with command-line and file readers) -------------------------------
// Space, tab, line feed, vertical tab, form feed, carriage return (core/text.hpp).
using core::trim_ascii;
bool valid_utf8(std::string_view text);
// Optional "+" then one or more digits 0-9, value within 64 bits. Nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view text);
// Optional "+" or "-" then digits, within the i64 range.
std::optional<std::int64_t> parse_i64(std::string_view text);
// Optional sign, digits with an optional fraction and exponent ("1", "+1.5", "2e3", ".5",
// "5."); "inf"/"nan" and hexadecimal forms are refused; the result must be finite.
std::optional<double> parse_f64(std::string_view text);
// "1", "true", "yes", "on" -> true; "0", "false", "no", "off" -> false (ASCII case-insensitive);
// anything else nullopt.
std::optional<bool> parse_bool(std::string_view text);
// A number (as parse_f64, not negative) with an optional unit suffix "ms", "s", "m", "h"
// (white space between number and unit allowed); without a unit `bare_unit` applies.
std::optional<std::chrono::milliseconds> parse_duration(
    std::string_view text, std::chrono::milliseconds bare_unit = std::chrono::seconds(1));

// --- readers with a default ---------------------------------------------------------------
std::uint64_t u64_or(const char* name, std::uint64_t fallback, Trim trim = Trim::Yes);
std::int64_t i64_or(const char* name, std::int64_t fallback, Trim trim = Trim::Yes);
double f64_or(const char* name, double fallback, Trim trim = Trim::Yes);
bool bool_or(const char* name, bool fallback, Trim trim = Trim::Yes);
std::chrono::milliseconds duration_or(const char* name, std::chrono::milliseconds fallback,
                                      std::chrono::milliseconds bare_unit = std::chrono::seconds(1),
                                      Trim trim = Trim::Yes);
// The value (trimmed when asked) or `fallback` when unset, not UTF-8 or empty.
std::string text_or(const char* name, std::string_view fallback, Trim trim = Trim::Yes);
// Optional readers: nullopt when unset/empty/malformed.
std::optional<std::uint64_t> u64(const char* name, Trim trim = Trim::Yes);
std::optional<double> f64(const char* name, Trim trim = Trim::Yes);
std::optional<bool> boolean(const char* name, Trim trim = Trim::Yes);

// --- read-once cells -------------------------------------------------------------------------
// A process-wide value computed on first use and then fixed:
//   static core::env::EnvCell<std::uint64_t> cell;
//   return cell.get([] { return core::env::u64_or("NILVO_X", 8); });
template <class T>
class EnvCell {
 public:
  template <class F>
  const T& get(F&& compute) {
    std::call_once(once_, [&] { value_.emplace(std::forward<F>(compute)()); });
    return *value_;
  }

 private:
  std::once_flag once_;
  std::optional<T> value_;
};

}  // namespace nilvo::core::env
