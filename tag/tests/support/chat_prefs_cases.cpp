/*
 * Picks the direct children of a directory by name prefix; their order is unspecified, and a
 * directory that cannot be opened throws.
 */
#include "tag/tests/support/chat_prefs_cases.hpp"

namespace nilvo::tag::testing {

std::vector<std::filesystem::path> entries_named(const std::filesystem::path& dir, const std::string& prefix) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}

}  // namespace nilvo::tag::testing
