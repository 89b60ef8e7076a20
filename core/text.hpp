#pragma once
// Text helpers shared by every layer above the runtime: trimming and quoting.

#include <string>
#include <string_view>

namespace nilvo::core {

// Space, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// `text` without the characters of `set` at either end.
constexpr std::string_view trim(std::string_view text, std::string_view set = kAsciiSpace) {
  const auto first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(set);
  return text.substr(first, last - first + 1);
}

// `text` without ASCII white space (kAsciiSpace) at either end.
constexpr std::string_view trim_ascii(std::string_view text) { return trim(text); }

// `text` (UTF-8) without Unicode White_Space characters at either end: U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. Only their
// exact UTF-8 forms count; stray or overlong bytes are never white space.
std::string_view trim_unicode_space(std::string_view text);
// `text` with the ASCII letters A-Z lowercased; every other byte as it is.
std::string ascii_lower(std::string_view text);
// `text` (UTF-8) with every letter lowercased by the Unicode simple case mapping ("Émile" ->
// "émile", "ДОМ" -> "дом"); invalid sequences become U+FFFD. For ordering names without
// regard to case.
std::string unicode_lower(std::string_view text);

// `text` with every Unicode White_Space character (the set of trim_unicode_space) taken out,
// wherever it stands.
std::string remove_unicode_space(std::string_view text);

enum class QuoteStyle {
  // A JSON string literal: \" \\ \b \f \n \r \t, other control characters \u00xx.
  Json,
  // A debug literal: \" \\ \n \r \t \0, other control characters and DEL as \u{x} (lower-case
  // hex, no leading zeros).
  Debug,
};

// `text` in double quotes, escaped as `style` says; other bytes (UTF-8 included) as they are.
std::string quote(std::string_view text, QuoteStyle style = QuoteStyle::Json);
// `text` (a name) for a line of its own: line feed, carriage return and tab as \n \r \t, other
// control characters and DEL as \u{x} (as QuoteStyle::Debug), every other byte as it is, no quotes.
std::string one_line(std::string_view text);

// Decodes one UTF-8 scalar value at text[i] and advances i. Invalid sequences (bad lead byte,
// bad or missing continuation, overlong form, surrogate, above U+10FFFF) consume one byte and
// give U+FFFD.
char32_t utf8_next_scalar(std::string_view text, std::size_t& i);
// Appends the UTF-8 form of `c`.
void append_utf8(std::string& out, char32_t c);
// `bytes` as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A JSON string literal (with quotes) for `text`.
inline std::string json_quote(std::string_view text) { return quote(text, QuoteStyle::Json); }

}  // namespace nilvo::core
