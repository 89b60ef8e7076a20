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

namespace {

[[noreturn]] void end_with(std::string_view line, int status) {
  say(line);
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

void fatal(std::string_view line) { end_with(line, 1); }

void leave(std::string_view line) { end_with(line, 0); }

}  // namespace nilvo::webd
