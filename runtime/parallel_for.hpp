#pragma once
// CPU-parallel loops on the blocking pool (runtime/blocking_pool.hpp), for work such as hashing
// that wants several processors but no threads of its own. A plain header: callers that only
// run loops need none of Asio.

#include <cstddef>
#include <functional>

namespace nilvo::runtime {

class BlockingPool;

// Calls body(index, worker) for every index in [0, count), on the calling thread and up to
// `parallelism - 1` helpers from `pool`, and returns once every call has returned. Indices are
// handed out in increasing order, each to one caller; `worker` (below `parallelism`) tells the
// calls made one after another on the same thread, for state kept per thread (a read buffer).
// Helpers the pool cannot start, or that start only after the others ran out of indices, do
// nothing: the work never waits for a thread, so a call from inside a blocking job is safe.
// `body` must not throw.
void parallel_for(BlockingPool& pool, std::size_t count, std::size_t parallelism,
                  const std::function<void(std::size_t index, std::size_t worker)>& body);
// The same on the process-wide pool.
void parallel_for(std::size_t count, std::size_t parallelism,
                  const std::function<void(std::size_t index, std::size_t worker)>& body);

}  // namespace nilvo::runtime
