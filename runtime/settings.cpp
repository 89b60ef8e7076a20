/*
 * Reads the worker count setting, explains a bad one, and counts usable processors. Value and
 * error text come from separate reads through the same parser.
 */
#include "runtime/settings.hpp"

#include "runtime/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace nilvo::runtime {

std::optional<std::size_t> worker_threads_setting() {
  const char* value = std::getenv("NILVO_WORKER_THREADS");
  if (value == nullptr) return std::nullopt;
  return parse_worker_threads(value);
}

std::optional<std::string> worker_threads_setting_error() {
  const char* value = std::getenv("NILVO_WORKER_THREADS");
  if (value == nullptr || parse_worker_threads(value)) return std::nullopt;
  std::string shown;
  for (const unsigned char c : std::string_view(value)) {
    // A newline (0x0a) becomes \x0a: the high four bits give 0, the low four give a. Bytes from
    // 0x80 up pass unchanged.
    if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      shown += "\\x";
      shown += kHex[c >> 4];
      shown += kHex[c & 15];
    } else {
      shown += static_cast<char>(c);
    }
  }
  return "NILVO_WORKER_THREADS must be a positive integer, not \"" + shown + "\"";
}

std::size_t processor_count() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    if (const int n = CPU_COUNT(&allowed); n >= 1) return static_cast<std::size_t>(n);
  }
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace nilvo::runtime
