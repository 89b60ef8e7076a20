#pragma once
// Heap memory that a finished transfer freed, given back to the system.
//
//   runtime::return_free_memory_later();
//
// The C library keeps what a thread frees in that thread's arena for its next allocations and
// gives little of it back. A program that runs one transfer after another (the daemon, the
// window hosting for receiver after receiver) kept each transfer's buffers in every arena its
// threads had touched: a daemon hosting 200 MiB grew from 34 MB to 300 MB over eight receivers,
// of which 180 MB was free memory. Called when a session ends, this returns it `after` later
// on the real clock (once the link's own teardown has freed its buffers), on a thread of its own
// that the first call starts; calls while one is waiting are folded into it. Nothing where the
// C library has no such call.

#include <chrono>

namespace nilvo::runtime {

void return_free_memory_later(std::chrono::milliseconds after = std::chrono::seconds(1));

}  // namespace nilvo::runtime
