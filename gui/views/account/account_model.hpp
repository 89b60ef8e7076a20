#pragma once
// The account views' rules, without drawing: initials, the avatar colour, the header's text,
// the label split into name and email, the plan line, the usage bar's fraction and percentage.

#include "gui/app/account_plan.hpp"
#include "gui/app/record.hpp"
#include "signal/cells.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::gui::views {

// Up to two initials from the first two words of the name (a label's " <address>" left out;
// Unicode white space between words; each word's first alphabetic or numeric character in its
// full upper-case form, which may be two characters); "?" when there is none.
std::string name_initials(std::string_view name);
// The text whole when it has at most n characters (Unicode scalars), else its first n - 1 and "…".
std::string truncate_chars(std::string_view text, std::size_t n);

struct Rgb {
  std::uint8_t r = 120, g = 120, b = 120;
  bool operator==(const Rgb&) const = default;
};
inline constexpr Rgb kSignedOutGrey{120, 120, 120};
// The palette colour of a label: h = h * 131 + byte over its UTF-8 bytes (32-bit), index h % 8.
Rgb avatar_palette(std::string_view label);

// The label "name <email>" split at its first " <", every trailing ">" of the email removed.
struct LabelParts {
  std::string name;
  std::optional<std::string> email;
  bool operator==(const LabelParts&) const = default;
};
LabelParts split_label(std::string_view label);

// The header: initials, text and colour for the account record and the user's tag.
struct HeaderModel {
  std::string initials;
  std::string text;
  Rgb colour;
  bool operator==(const HeaderModel&) const = default;
};
HeaderModel header_model(const AccountRecord& account, const std::optional<std::string>& tag);

// The usage bar: 0 when nothing is used, else used / limit kept within [0.008, 1].
float usage_fraction(std::uint64_t used, std::uint64_t limit);
// "<0.1%", a whole percentage from 10 on, else one decimal with ".0" dropped.
std::string format_usage_percent(std::uint64_t used, std::uint64_t limit);

}  // namespace nilvo::gui::views
