/*
 * Reads environment variables and turns their text into typed values. get fetches the raw text and
 * drops it when it is not valid UTF-8, the parse functions turn a text into an optional value
 * without touching the environment, and the read template joins the two with trimming in between.
 * Unset, badly encoded and malformed input all become nullopt on the way, so the readers with a
 * default need only value_or. Nothing is cached here: each call asks getenv again.
 */
#include "core/env.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace nilvo::core::env {

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < n) {
    unsigned c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // lo and hi bound the second byte only. The special cases below narrow them to refuse overlong
    // forms (after E0 and F0), surrogates (after ED) and code points above U+10FFFF (after F4).
    // For example ED A0 80, which would be U+D800, fails because A0 is above 9F.
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Reached by a stray continuation byte (80 to BF), by C0 and C1, which could only start
      // overlong forms, and by F5 and above.
      return false;
    }
    // Has to come before the reads below, which would run past the view when a sequence is cut off
    // at the end.
    if (i + len > n) return false;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view text(v);
  if (!valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> get_nonempty(const char* name, Trim trim) {
  auto v = get(name);
  if (!v) return std::nullopt;
  // t is a view into v, so the result is copied out before v goes away.
  std::string_view t = trim == Trim::Yes ? trim_ascii(*v) : std::string_view(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool is_set(const char* name) { return std::getenv(name) != nullptr; }

std::optional<std::string> get_path_bytes(const char* name) {
  const char* value = std::getenv(name);
  // No trimming or encoding check here: a path keeps its blanks and its non-UTF-8 bytes.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// --- parsers ---------------------------------------------------------------------------------

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // One plus is dropped at most; in "++5" the second one fails the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Digits alone can still overflow: 18446744073709551616 is one too many for 64 bits and gives
  // nullopt.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto magnitude = parse_u64(text);
  // parse_u64 takes a plus of its own, so without the second test "-+5" would read as -5.
  if (!magnitude || (!text.empty() && text.front() == '+')) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative side reaches one further than the positive: a magnitude of 2^63 is allowed here
    // and refused below.
    if (*magnitude > max + 1) return std::nullopt;
    // Negating while still unsigned wraps instead of overflowing, so even 2^63 converts to the
    // smallest int64.
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

std::optional<double> parse_f64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
  // Shape check: digits [. digits] [e [sign] digits], at least one mantissa digit.
  std::size_t i = 0, mantissa_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  }
  // Stops ".", "e5", "inf" and "nan"; from_chars by itself would accept the last two.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // from_chars refuses a leading "+".
  std::string_view num = text.front() == '+' ? text.substr(1) : text;
  double v = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  // A well-shaped number can still be out of range for a double, such as "1e999".
  if (ec != std::errc() || p != num.data() + num.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<bool> parse_bool(std::string_view text) {
  std::string lower;
  for (char c : text) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
  if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
  return std::nullopt;
}

std::optional<std::chrono::milliseconds> parse_duration(std::string_view text,
                                                        std::chrono::milliseconds bare_unit) {
  // Walks back over trailing lower-case letters: "1.5h" splits into "1.5" and "h", while "2e3"
  // ends in a digit and stays whole. An upper-case unit remains in the number, where parse_f64
  // refuses it.
  std::size_t split = text.size();
  while (split > 0 && ((text[split - 1] >= 'a' && text[split - 1] <= 'z'))) --split;
  std::string_view unit = text.substr(split);
  std::string_view number = text.substr(0, split);
  // Blanks are dropped only in front of a unit, so "10 " without one is refused.
  while (!unit.empty() && !number.empty() && (number.back() == ' ' || number.back() == '\t')) {
    number.remove_suffix(1);  // "10 s"
  }
  double per_unit_ms = 0;
  if (unit.empty()) {
    per_unit_ms = static_cast<double>(bare_unit.count());
  } else if (unit == "ms") {
    per_unit_ms = 1;
  } else if (unit == "s") {
    per_unit_ms = 1000;
  } else if (unit == "m") {
    per_unit_ms = 60'000;
  } else if (unit == "h") {
    per_unit_ms = 3'600'000;
  } else {
    return std::nullopt;
  }
  auto v = parse_f64(number);
  if (!v || *v < 0) return std::nullopt;
  // Rounds to whole milliseconds: "1.5h" gives 5400000, and "0.4ms" gives 0, which is a valid
  // result and not nullopt.
  double ms = std::round(*v * per_unit_ms);
  // Must precede the cast, since converting a double beyond the int64 range is undefined. An
  // infinite product is caught here too.
  if (ms > static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2)) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// --- readers ---------------------------------------------------------------------------------

namespace {
// T is named by the caller because it cannot be deduced. parse gets a view into the local v, so
// its result must not refer to that text.
template <class T, class Parse>
std::optional<T> read(const char* name, Trim trim, Parse parse) {
  auto v = get(name);
  if (!v) return std::nullopt;
  std::string_view t = trim == Trim::Yes ? trim_ascii(*v) : std::string_view(*v);
  return parse(t);
}
}  // namespace

std::optional<std::uint64_t> u64(const char* name, Trim trim) {
  return read<std::uint64_t>(name, trim, parse_u64);
}

std::optional<double> f64(const char* name, Trim trim) {
  return read<double>(name, trim, parse_f64);
}

std::optional<bool> boolean(const char* name, Trim trim) {
  return read<bool>(name, trim, parse_bool);
}

std::uint64_t u64_or(const char* name, std::uint64_t fallback, Trim trim) {
  return u64(name, trim).value_or(fallback);
}

std::int64_t i64_or(const char* name, std::int64_t fallback, Trim trim) {
  return read<std::int64_t>(name, trim, parse_i64).value_or(fallback);
}

double f64_or(const char* name, double fallback, Trim trim) {
  return f64(name, trim).value_or(fallback);
}

bool bool_or(const char* name, bool fallback, Trim trim) {
  return boolean(name, trim).value_or(fallback);
}

std::chrono::milliseconds duration_or(const char* name, std::chrono::milliseconds fallback,
                                      std::chrono::milliseconds bare_unit, Trim trim) {
  return read<std::chrono::milliseconds>(
             name, trim, [&](std::string_view t) { return parse_duration(t, bare_unit); })
      .value_or(fallback);
}

// With Trim::Yes a value of blanks alone gives the fallback; with Trim::No it is returned as it
// stands.
std::string text_or(const char* name, std::string_view fallback, Trim trim) {
  auto v = get_nonempty(name, trim);
  return v ? *v : std::string(fallback);
}

}  // namespace nilvo::core::env
