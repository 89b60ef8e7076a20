#pragma once
// The pinned tag keys as the desktop's tag page, send form and transfer page list them: newest
// verification first, equal times in ascending tag order.

#include "tag/pins.hpp"

#include <string>
#include <utility>
#include <vector>

namespace nilvo::tag {

// The pins of `file` in that order.
std::vector<std::pair<std::string, Pin>> ordered_pins(const PinFile& file);

// The pins file's pins in that order; a missing, unreadable or locked file gives none (the
// page shows no pins until the profile is unlocked). Blocking: one small file.
std::vector<std::pair<std::string, Pin>> pins_list();

}  // namespace nilvo::tag
