#pragma once
// The runtime's settings: its one environment variable, read here and nowhere else. The runtime
// sits below every other layer, so this reader looks at the environment directly.
//
//   variable              meaning                                   default             read
//   NILVO_WORKER_THREADS  worker threads of the runtime: ASCII-     the processor count each runtime
//                         trimmed, one "+", decimal, not 0          (at least 1)        made without a
//                         (parse_worker_threads, runtime.hpp)                           count

#include <cstddef>
#include <optional>

namespace nilvo::runtime {

// NILVO_WORKER_THREADS by parse_worker_threads; nullopt when unset, malformed or 0.
std::optional<std::size_t> worker_threads_setting();

}  // namespace nilvo::runtime
