#pragma once
// The engine's own I/O threads.
//
// A real UDP socket's endpoint (its receive loop, its connections' senders and timers) runs on
// one of a few threads of the engine's own, each running an io_context of its own, instead of
// on the runtime's pool. A packet then costs no trip between the pool's threads: the socket's
// readiness, the receive loop, the acknowledgements and the packets they let out all stay on
// one thread, whose reactor runs inline. The application's side (stream reads and writes,
// accepts) stays on the runtime; it meets the engine under the connection's lock and through
// the waiters, as before.
//
// Endpoints are spread over the threads round robin. A thread starts on first use and runs
// until the process ends (stopped and joined when static objects are destroyed); a child
// process made by fork() starts threads of its own on first use.
// NILVO_QUIC_IO_THREAD=0 keeps endpoints on the executor their socket was made with.

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>

namespace nilvo::transport::quic {

// The executor of the next engine I/O thread (round robin).
boost::asio::any_io_executor engine_io_executor();
// How many I/O threads the engine spreads endpoints over.
std::size_t engine_io_thread_count();
// NILVO_QUIC_IO_THREAD's rule (null = unset): engine threads in use unless the trimmed value is
// exactly "0". The switch is io_thread_allowed_by_env() (transport/settings.hpp).
bool parse_io_thread(const char* value);

}  // namespace nilvo::transport::quic
