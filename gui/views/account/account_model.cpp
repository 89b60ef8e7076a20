#include "gui/views/account/account_model.hpp"

#include "core/plan.hpp"
#include "core/text.hpp"
#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"

#include <cmath>
#include <cstdio>
#include <cwctype>
#include <locale.h>
#include <vector>

namespace nilvo::gui::views {

namespace {

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The C.UTF-8 locale's character classes (the process's own locale is left alone).
locale_t utf8_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool alphanumeric(char32_t c) {
  const locale_t loc = utf8_locale();
  if (loc == static_cast<locale_t>(nullptr)) return (c < 0x80 && std::isalnum(static_cast<int>(c)) != 0);
  return iswalnum_l(static_cast<wint_t>(c), loc) != 0;
}

// The full upper-case form (the one-to-many mapping of ß; others one to one).
std::u32string upper(char32_t c) {
  if (c == U'\u00DF') return U"SS";
  const locale_t loc = utf8_locale();
  if (loc == static_cast<locale_t>(nullptr)) return {c >= 'a' && c <= 'z' ? c - 32 : c};
  return {static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc))};
}

std::vector<std::u32string> words(std::string_view text) {
  std::vector<std::u32string> out;
  std::u32string current;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = core::utf8_next_scalar(text, i);
    if (unicode_space(c)) {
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
  std::u32string collected;
  const auto ws = words(name);
  for (std::size_t w = 0; w < ws.size() && w < 2; ++w) {
    for (char32_t c : ws[w]) {
      if (alphanumeric(c)) {
        collected += upper(c);
        break;
      }
    }
  }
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
  for (std::size_t i = 0; i < collected.size() && i < 2; ++i) core::append_utf8(out, collected[i]);
  return out;
}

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
  std::uint32_t h = 0;
  for (unsigned char b : label) h = h * 131u + b;
  return kPalette[h % 8];
}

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
  return {name_initials(label), tag ? "@" + *tag : label, avatar_palette(label)};
}

std::optional<std::string> plan_line(const std::optional<signal::PlanCell>& cell, const std::optional<std::string>& plan) {
  std::string name, limit;
  if (cell) {
    name = cell->plan;
    limit = cell->max_bytes == 0 ? tr("plan.unlimited") : format_size(static_cast<std::int64_t>(
                                                              std::min<std::uint64_t>(cell->max_bytes, INT64_MAX)));
  } else if (plan) {
    const auto tier = core::plan_tier(*plan);
    name = std::string(core::plan_tier_name(tier));
    limit = tier == 0 ? "500 MB" : "unlimited";
  } else {
    return std::nullopt;
  }
  return fill_placeholders(tr("plan.line"), {{"{plan}", name}, {"{limit}", limit}});
}

float usage_fraction(std::uint64_t used, std::uint64_t limit) {
  if (used == 0 || limit == 0) return 0.0f;
  const double f = static_cast<double>(used) / static_cast<double>(limit);
  return static_cast<float>(std::clamp(f, 0.008, 1.0));
}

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
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text + "%";
}

bool can_choose_tag(const TagUiState& tag, bool signed_in) {
  return signed_in && tag.profile_loaded && !tag.profile_in_flight && !tag.my_tag && tag.service_enabled &&
         !tag.tags_unavailable;
}

}  // namespace nilvo::gui::views
