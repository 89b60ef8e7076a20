#include "control_bodies.hpp"

namespace nilvo::agent::testing {

std::vector<std::string> control_bodies(const transport::testing::MemoryRecord& record) {
  const auto bytes = record.bytes();
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos + 5 <= bytes.size()) {
    const std::size_t len = (std::size_t{bytes[pos + 1]} << 24) | (std::size_t{bytes[pos + 2]} << 16) |
                            (std::size_t{bytes[pos + 3]} << 8) | bytes[pos + 4];
    out.emplace_back(reinterpret_cast<const char*>(bytes.data() + pos + 5), len);
    pos += 5 + len;
  }
  return out;
}

}  // namespace nilvo::agent::testing
