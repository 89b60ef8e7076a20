/*
 * Checks which numbers a version text yields and which candidates count as newer than a fixed own
 * version.
 */
#include "update/version.hpp"

#include <gtest/gtest.h>

namespace nilvo::update {
namespace {

TEST(VersionParts, PiecesAndWhatCountsAsZero) {
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(parse_version_parts("0.27.2"), (V{0, 27, 2}));
  EXPECT_EQ(parse_version_parts("1.0.0-rc1"), (V{1, 0, 0}));
  // The empty piece and "x" both become 0 yet keep their positions, so four numbers come out.
  EXPECT_EQ(parse_version_parts("+1..x.3"), (V{1, 0, 0, 3}));
  EXPECT_EQ(parse_version_parts(""), (V{0}));
  EXPECT_EQ(parse_version_parts("99999999999999999999.1"), (V{0, 1}));  // beyond 64 bits
}

TEST(VersionParts, NewerThanTheProgramsOwn) {
  struct Case {
    const char* candidate;
    bool newer;
  } cases[] = {
      {"0.27.2", false}, {"0.27.10", true},  {"0.28", true},        {"0.27.2.1", true}, {"1.0.0-rc1", true},
      {"0.27.2-beta", false}, {"0.27.2.0", false}, {"0.27.1", false}, {"", false},     {"abc", false},
      {"0.0.0", false},  {"v9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.candidate, "0.27.2"), c.newer) << c.candidate;
  // With the default second argument the program's version meets itself, and equal versions are
  // not newer.
  EXPECT_FALSE(is_newer_version(core::kProgramVersion));
}

}  // namespace
}  // namespace nilvo::update
