#include "tag/pins_list.hpp"

#include <algorithm>

namespace nilvo::tag {

std::vector<std::pair<std::string, Pin>> ordered_pins(const PinFile& file) {
  // The map is in ascending tag order already; the stable sort keeps it among equal times.
  std::vector<std::pair<std::string, Pin>> out(file.pins.begin(), file.pins.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second.last_verified > b.second.last_verified; });
  return out;
}

std::vector<std::pair<std::string, Pin>> pins_list() {
  auto file = load_pins();
  if (!file) return {};
  return ordered_pins(*file);
}

}  // namespace nilvo::tag
