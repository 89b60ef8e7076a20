#pragma once
// The runtime's settings: its one environment variable, read here and nowhere else. The runtime
// sits below every other layer, so this reader looks at the environment directly.
//
//   variable              meaning                                   default             read
//   NILVO_WORKER_THREADS  worker threads of the runtime: ASCII-     processor_count()   each runtime
//                         trimmed, one "+", decimal, not 0          (at least 1)        made without a
//                         (parse_worker_threads, runtime.hpp); any                      count
//                         other value stops the program

#include <cstddef>
#include <optional>
#include <string>

namespace nilvo::runtime {

// NILVO_WORKER_THREADS by parse_worker_threads; nullopt when unset, malformed or 0.
std::optional<std::size_t> worker_threads_setting();
// Why NILVO_WORKER_THREADS cannot be used, when it is set but not a positive decimal:
// "NILVO_WORKER_THREADS must be a positive integer, not \"<value>\"" (the value with its
// control characters escaped). None when it is unset or valid.
std::optional<std::string> worker_threads_setting_error();

// The processors the calling thread may run on: its affinity mask, so that a program confined to
// four processors (taskset, a cpuset) counts four, not the machine's count, and its runtime runs
// four workers rather than one per processor of the machine taking turns on those four. The
// machine's processor count when the mask cannot be read; at least 1. The runtime's default
// worker count (default_worker_threads, runtime.hpp).
std::size_t processor_count();

}  // namespace nilvo::runtime
