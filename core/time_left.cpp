#include "core/time_left.hpp"

#include <iterator>

namespace nilvo::core {

namespace {

struct Unit {
  std::uint64_t size;
  const char* name;
};
constexpr Unit kUnits[] = {{1, "s"}, {60, "m"}, {3600, "h"}, {86400, "d"}};

std::uint64_t nearest(std::uint64_t seconds, std::uint64_t size) {
  return seconds / size + (seconds % size * 2 >= size ? 1 : 0);
}

}  // namespace

std::string time_left_text(std::uint64_t seconds) {
  std::size_t u = 0;
  while (u + 1 < std::size(kUnits) && seconds >= 2 * kUnits[u + 1].size) ++u;
  std::uint64_t n = nearest(seconds, kUnits[u].size);
  if (u + 1 < std::size(kUnits) && n * kUnits[u].size >= 2 * kUnits[u + 1].size) {
    ++u;
    n = nearest(seconds, kUnits[u].size);
  }
  return std::to_string(n) + kUnits[u].name;
}

}  // namespace nilvo::core
