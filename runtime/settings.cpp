#include "runtime/settings.hpp"

#include "runtime/runtime.hpp"

#include <cstdlib>

namespace nilvo::runtime {

std::optional<std::size_t> worker_threads_setting() {
  const char* value = std::getenv("NILVO_WORKER_THREADS");
  if (value == nullptr) return std::nullopt;
  return parse_worker_threads(value);
}

}  // namespace nilvo::runtime
