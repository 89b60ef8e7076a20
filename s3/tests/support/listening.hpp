#pragma once
// Waiting for a test server started as a child to announce its port on standard output.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tests/testkit/netns.hpp"

namespace nilvo::s3::testing {

// The port after the first `marker` of a complete output line. "<name> exited: <stderr>" or
// "<name> did not start in time".
std::expected<std::uint16_t, std::string> wait_for_port(testkit::Child& child, std::string_view marker,
                                                        std::string_view name, std::chrono::seconds limit);

}  // namespace nilvo::s3::testing
