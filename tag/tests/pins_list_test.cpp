// The pins as the tag page lists them: newest verification first, ties in tag order, nothing
// from a file that cannot be used.
#include "tag/pins_list.hpp"

#include "core/tests/secrets_fixture.hpp"

#include <gtest/gtest.h>

namespace nilvo::tag {
namespace {

using core::testing::SecretsTest;
using core::testing::write_raw;

std::vector<std::string> tags(const std::vector<std::pair<std::string, Pin>>& list) {
  std::vector<std::string> out;
  for (const auto& [tag, pin] : list) out.push_back(tag);
  return out;
}

TEST_F(SecretsTest, PinsListNewestFirstTiesInTagOrder) {
  EXPECT_TRUE(pins_list().empty());  // no file
  PinFile file;
  file.pins["b"] = Pin{"KB", true, 1, 10};
  file.pins["c"] = Pin{"KC", true, 1, 30};
  file.pins["a"] = Pin{"KA", false, 1, 30};
  ASSERT_TRUE(save_pins(file));
  EXPECT_EQ(tags(pins_list()), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(pins_list().front().second, file.pins["a"]);
  // A file that is not a pins file lists nothing.
  write_raw(pins_path(), "not json");
  EXPECT_TRUE(pins_list().empty());
}

}  // namespace
}  // namespace nilvo::tag
