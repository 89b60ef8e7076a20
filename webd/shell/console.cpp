#include "webd/shell/console.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace nilvo::webd {

void say(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void fatal(std::string_view line) {
  say(line);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace nilvo::webd
