/*
 * Turns an account's label and usage numbers into display values without keeping any state. For a
 * signed-in account, header_model passes the whole label both to name_initials, which uses
 * split_label to set the address aside, and to avatar_palette. Text is walked by Unicode scalar,
 * so no cut lands inside a UTF-8 sequence. The two usage functions work independently of the
 * label.
 */
#include "gui/views/account/account_model.hpp"

#include "core/plan.hpp"
#include "core/text.hpp"
#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace nilvo::gui::views {

namespace {

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Unicode alphabetic, or numeric (decimal digits, letter numbers, other numbers).
bool alphanumeric(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto type = static_cast<UCharCategory>(u_charType(u));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The full upper-case form, in scalars: one-to-many where Unicode maps so ("ß" gives "SS",
// "ŉ" gives "ʼN"), language-neutral.
std::u32string upper(char32_t c) {
  UChar in[2];
  int32_t in_len = 0;
  UBool failed = false;
  U16_APPEND(in, in_len, 2, static_cast<UChar32>(c), failed);
  // A value above U+10FFFF has no UTF-16 form and comes back unchanged, as does one whose mapping
  // fails or outgrows the buffer.
  if (failed) return {c};
  UChar out[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t out_len = u_strToUpper(out, 8, in, in_len, "", &status);
  if (U_FAILURE(status) || out_len > 8) return {c};
  std::u32string result;
  for (int32_t i = 0; i < out_len;) {
    UChar32 scalar = 0;
    U16_NEXT(out, i, out_len, scalar);
    result.push_back(static_cast<char32_t>(scalar));
  }
  return result;
}

std::vector<std::u32string> words(std::string_view text) {
  std::vector<std::u32string> out;
  std::u32string current;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = core::utf8_next_scalar(text, i);
    if (unicode_space(c)) {
      // Runs of spaces yield no empty word. The clear below is needed because a moved-from string
      // has unspecified contents.
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace

std::string name_initials(std::string_view name) {
  // An account's label is "name <address>": the initials are the name's (the address alone
  // when there is no name before it).
  const LabelParts parts = split_label(name);
  // With a blank name, as in " <kim>", the whole label is used; the bracket is skipped as not
  // alphanumeric, giving "K".
  const std::string base = parts.email && !core::trim_unicode_space(parts.name).empty() ? parts.name : std::string(name);
  std::u32string collected;
  const auto ws = words(base);
  // Takes the first letter or digit of each of the first two words: "ada m. lovelace" gives "AM",
  // and "(bob) - x" gives just "B".
  for (std::size_t w = 0; w < ws.size() && w < 2; ++w) {
    for (char32_t c : ws[w]) {
      if (alphanumeric(c)) {
        collected += upper(c);
        break;
      }
    }
  }
  // Reached when the first two words hold no letter or digit; later words then count, so "- - bob"
  // gives "B".
  if (collected.empty()) {
    for (const auto& word : ws) {
      for (char32_t c : word) {
        if (alphanumeric(c)) {
          collected = upper(c);
          break;
        }
      }
      if (!collected.empty()) break;
    }
  }
  if (collected.empty()) return "?";
  std::string out;
  // One letter can expand to several, so the cap applies here: "ßa b" collects "SSB" and shows
  // "SS".
  for (std::size_t i = 0; i < collected.size() && i < 2; ++i) core::append_utf8(out, collected[i]);
  return out;
}

// The limit n counts scalars and includes the ellipsis: "abcdef" with n = 4 gives "abc…".
std::string truncate_chars(std::string_view text, std::size_t n) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size();) {
    starts.push_back(i);
    (void)core::utf8_next_scalar(text, i);
  }
  if (starts.size() <= n) return std::string(text);
  if (n == 0) return std::string();
  return std::string(text.substr(0, starts[n - 1])) + "\xE2\x80\xA6";
}

Rgb avatar_palette(std::string_view label) {
  static constexpr Rgb kPalette[8] = {{219, 68, 55}, {60, 145, 230}, {15, 157, 88},  {244, 160, 0},
                                      {171, 71, 188}, {0, 172, 193}, {255, 112, 67}, {92, 107, 192}};
  // Unsigned overflow wraps, so any length is fine. "AB" gives 65 * 131 + 66 = 8581, and 8581 % 8
  // picks entry 5. Changing the multiplier or the palette order recolours existing accounts.
  std::uint32_t h = 0;
  for (unsigned char b : label) h = h * 131u + b;
  return kPalette[h % 8];
}

// Splits at the first " <": "Bob <b>" gives "Bob" and "b". Without that mark the whole label is
// the name and email stays unset.
LabelParts split_label(std::string_view label) {
  const auto at = label.find(" <");
  if (at == std::string_view::npos) return {std::string(label), std::nullopt};
  std::string_view email = label.substr(at + 2);
  while (!email.empty() && email.back() == '>') email.remove_suffix(1);
  return {std::string(label.substr(0, at)), std::string(email)};
}

HeaderModel header_model(const AccountRecord& account, const std::optional<std::string>& tag) {
  if (!account.display) {
    if (account.busy) return {"\xE2\x80\xA6", tr("settings.signing_in"), kSignedOutGrey};
    return {"?", tr("settings.not_signed_in"), kSignedOutGrey};
  }
  const std::string& label = *account.display;
  // A tag replaces only the shown text; initials and colour still come from the label, so setting
  // a tag leaves the avatar as it was.
  return {name_initials(label), tag ? "@" + *tag : label, avatar_palette(label)};
}

float usage_fraction(std::uint64_t used, std::uint64_t limit) {
  if (used == 0 || limit == 0) return 0.0f;
  const double f = static_cast<double>(used) / static_cast<double>(limit);
  // Any non-zero use keeps a visible sliver: 1 of 1000 is raised from 0.001 to 0.008. Use beyond
  // the limit stops at a full bar.
  return static_cast<float>(std::clamp(f, 0.008, 1.0));
}

// Unlike the bar's fraction, the percentage is not capped: 3 of 2 gives "150%".
std::string format_usage_percent(std::uint64_t used, std::uint64_t limit) {
  const double x = limit == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(limit) * 100.0;
  char buffer[64];
  if (used != 0 && x < 0.1) return "<0.1%";
  if (x >= 10) {
    std::snprintf(buffer, sizeof buffer, "%.0f%%", x);
    return buffer;
  }
  std::snprintf(buffer, sizeof buffer, "%.1f", x);
  std::string text = buffer;
  // Drops a zero decimal after rounding, so 5.0 reads "5%" and 9.96, printed as "10.0", reads
  // "10%".
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text + "%";
}

}  // namespace nilvo::gui::views
