#pragma once
// Account plans by name, as the account's "plan" claim carries them: the one reading of a plan
// name for the command line, the hub and the desktop client.

#include <array>
#include <cstdint>
#include <string_view>

namespace nilvo::core {

// The names of the tiers 0 to 3.
inline constexpr std::array<std::string_view, 4> kPlanNames{"free", "basic", "premium", "max"};

// The tier of a plan name: the text trimmed of ASCII white space and compared without regard to
// ASCII case; "basic" 1, "premium" 2, "max" 3, anything else (the empty text too) 0, the free plan.
std::uint8_t plan_tier(std::string_view name);

// The name of a tier; "free" for 0 and for any tier above 3.
std::string_view plan_tier_name(std::uint8_t tier);

// The plan a claim stands for: "free", "basic", "premium" or "max".
inline std::string_view plan_name(std::string_view claim) { return plan_tier_name(plan_tier(claim)); }

}  // namespace nilvo::core
