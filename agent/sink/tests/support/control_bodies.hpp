#pragma once
// The JSON bodies of the control frames in recorded bytes (kind byte and length stripped).

#include "transport/testing/memory_link.hpp"

#include <string>
#include <vector>

namespace nilvo::agent::testing {

std::vector<std::string> control_bodies(const transport::testing::MemoryRecord& record);

}  // namespace nilvo::agent::testing
