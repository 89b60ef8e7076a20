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
#include <cstddef>

namespace nilvo::runtime {

void return_free_memory_later(std::chrono::milliseconds after = std::chrono::seconds(1));

// Gives each heap block of `from_bytes` or more a mapping of its own, returned to the system when
// it is freed; called first thing in main, before any thread starts. By default the C library
// raises this bound to the largest block freed so far: after the first 4 MiB chunk buffer, such
// buffers come from the threads' arenas, and each arena may keep up to twice that at its top. The
// trim above returns free blocks inside an arena but never a thread arena's top, so what a
// process kept after a transfer depended on which arenas its buffers went to: the window's
// anonymous memory moved between 100 and 139 MB over twenty hosted sends of 200 MiB, with no
// growth. With a fixed bound of 1 MiB it moved by less than 1 MB. A fixed bound also keeps the
// library's trim threshold at its default. Nothing where the C library has no such setting.
void map_large_blocks(std::size_t from_bytes);

}  // namespace nilvo::runtime
