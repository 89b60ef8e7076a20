#pragma once
// The update and version notices (after the upkeep): a newer release found by the update check,
// a version the hub refused ("upgradeRequired"), and a minimum version the hub's Limits announce
// as soon enforced each become one notice per run; the two hub-side ones also make sure an
// update check runs.

#include "gui/app/frame_types.hpp"
#include "signal/notices.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::gui {

// Days left until the date `hard_after` begins with ("YYYY-MM-DD", its first ten characters,
// white space trimmed), counted from `today` (whole days since 1970-01-01); none when it does
// not read as a date.
std::optional<std::int64_t> grace_days_left(std::string_view hard_after, std::int64_t today);
// The advised notice for `limits` (none when its minApp is empty or not newer than this
// program); `today` as above, none when the clock is before 1970.
std::optional<std::string> advised_notice(const signal::Limits& limits, std::optional<std::int64_t> today);
// The refused-version notice.
std::string required_notice(const signal::SignalError& refusal);

// Starts an update check unless one runs or its result waits (checking, available,
// downloading, ready).
void maybe_start_update_check(GuiApp& app);

// Step 20.
void update_notices_step(GuiApp& app, Frame& frame);

}  // namespace nilvo::gui
