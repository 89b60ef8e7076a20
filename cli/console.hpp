#pragma once
// Whole texts to the terminal: one write and a flush each, so lines of the two streams keep
// their order.

#include <cstdio>
#include <string_view>

namespace nilvo::cli {

inline void print_stdout(std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
  (void)std::fflush(stdout);
}

inline void print_stderr(std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
}

}  // namespace nilvo::cli
