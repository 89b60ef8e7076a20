// GCC 12 at -O1 with a sanitizer reports a false -Wmaybe-uninitialized inside libstdc++'s regex
// compiler (GCC bug 105616) in every file that builds a std::regex: this file is the one that
// does, and it alone is compiled without that warning (tests/testkit/CMakeLists.txt).
#include "tests/testkit/regex.hpp"

#include <regex>

namespace nilvo::testkit {

bool regex_matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

bool regex_found(const std::string& text, const std::string& pattern) {
  return std::regex_search(text, std::regex(pattern));
}

std::optional<std::string> regex_group(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern)) || m.size() < 2) return std::nullopt;
  return m[1].str();
}

std::string regex_replace(const std::string& text, const std::string& pattern, const std::string& with) {
  return std::regex_replace(text, std::regex(pattern), with);
}

}  // namespace nilvo::testkit
