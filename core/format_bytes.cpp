#include "core/format_bytes.hpp"

#include <fmt/format.h>

namespace nilvo::core {

std::string format_bytes(std::uint64_t n) {
  constexpr double kKb = 1024.0;
  const double v = static_cast<double>(n);
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1048576ULL) return fmt::format("{:.1f} KB", v / kKb);
  if (n < 1073741824ULL) return fmt::format("{:.1f} MB", v / (kKb * kKb));
  if (n < 1099511627776ULL) return fmt::format("{:.1f} GB", v / (kKb * kKb * kKb));
  return fmt::format("{:.1f} TB", v / (kKb * kKb * kKb * kKb));
}

}  // namespace nilvo::core
