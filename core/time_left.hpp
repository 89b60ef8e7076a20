#pragma once
// A time still to come for people, in one short unit ("89s", "45m", "23h", "7d"): one rule for
// the command line's offer expiries and the window's link expiries.
//
// The count is rounded to the nearest whole unit, halves up, and a unit is used from two of it
// on (seconds below two minutes, minutes below two hours, hours below two days, then days), so
// the count never reads much less than what is left: 89 s read "89s" (not "1m"), a link made for
// seven days reads "7d" a second later (not "6d"). A count that rounds up to two of the next unit
// is said in that unit (7199 s: "2h", not "120m").

#include <cstdint>
#include <string>

namespace nilvo::core {

std::string time_left_text(std::uint64_t seconds);

}  // namespace nilvo::core
