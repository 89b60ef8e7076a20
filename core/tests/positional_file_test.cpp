// reserve_descriptors: the table made room for, nothing left open, a later open unchanged.

#include "core/positional_file.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>

namespace nilvo::core {
namespace {

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(ReserveDescriptors, LeavesNothingOpenAndTheNextOpenTakesTheLowestFreeNumber) {
  // None, a few, more than the table holds at the start, and beyond the descriptor limit.
  const std::size_t counts[] = {0, 1, 5000, std::numeric_limits<std::size_t>::max()};
  for (const std::size_t count : counts) {
    const int before = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(before, 0);
    ::close(before);
    const std::size_t held = open_descriptors();
    reserve_descriptors(count);
    EXPECT_EQ(open_descriptors(), held) << count;
    const int after = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(after, before) << count;
    ::close(after);
  }
}

}  // namespace
}  // namespace nilvo::core
