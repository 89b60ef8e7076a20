/*
 * Maps plan names to tiers and back through kPlanNames, where a name's index is its tier.
 */
#include "core/plan.hpp"

#include "core/text.hpp"

namespace nilvo::core {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is folded, so `lower` must already be in lower case.
bool equal_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::uint8_t plan_tier(std::string_view name) {
  const std::string_view trimmed = trim_ascii(name);
  // Starts at 1, since "free" and unknown names alike end at 0.
  for (std::uint8_t tier = 1; tier < kPlanNames.size(); ++tier) {
    if (equal_ignoring_ascii_case(trimmed, kPlanNames[tier])) return tier;
  }
  return 0;
}

std::string_view plan_tier_name(std::uint8_t tier) {
  return tier < kPlanNames.size() ? kPlanNames[tier] : kPlanNames[0];
}

}  // namespace nilvo::core
