/*
 * Polls a child's collected output until the marker and its port are there, the child has exited
 * or the limit has passed.
 */
#include "s3/tests/support/listening.hpp"

namespace nilvo::s3::testing {

std::expected<std::uint16_t, std::string> wait_for_port(testkit::Child& child, std::string_view marker,
                                                        std::string_view name, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = child.out();
    const auto at = out.find(marker);
    if (at != std::string::npos && out.find('\n', at) != std::string::npos)
      return static_cast<std::uint16_t>(std::stoi(out.substr(at + marker.size())));
    if (auto status = child.wait(std::chrono::milliseconds(50)); status)
      return std::unexpected(std::string(name) + " exited: " + child.err());
  }
  return std::unexpected(std::string(name) + " did not start in time");
}

}  // namespace nilvo::s3::testing
