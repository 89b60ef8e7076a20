#include "core/text.hpp"

#include <fmt/format.h>

namespace nilvo::core {

namespace {

// Byte length of the Unicode white-space character that starts at `i` (UTF-8), else 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto at = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // NEL, NBSP
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The backslash escape letter of `c` in `style`, or 0.
char escape_letter(char c, QuoteStyle style) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\b': return style == QuoteStyle::Json ? 'b' : 0;
    case '\f': return style == QuoteStyle::Json ? 'f' : 0;
    case '\0': return style == QuoteStyle::Debug ? '0' : 0;
    default: return 0;
  }
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    if (const std::size_t n = space_at(text, 0)) {
      text.remove_prefix(n);
      continue;
    }
    std::size_t tail = 0;
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
      if (space_at(text, text.size() - back) == back) {
        tail = back;
        break;
      }
    }
    if (tail == 0) break;
    text.remove_suffix(tail);
  }
  return text;
}

std::string quote(std::string_view text, QuoteStyle style) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (const char letter = escape_letter(ch, style); letter != 0) {
      out += '\\';
      out += letter;
    } else if (style == QuoteStyle::Json && c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else if (style == QuoteStyle::Debug && (c < 0x20 || c == 0x7F)) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace nilvo::core
