#pragma once
// The engine's own I/O threads.
//
// A real UDP socket's endpoint (its receive loop, its connections' senders and timers) runs on
// one of a few threads of the engine's own, each running an io_context of its own, instead of
// on the runtime's pool. A packet then costs no trip between the pool's threads: the socket's
// readiness, the receive loop, the acknowledgements and the packets they let out all stay on
// one thread, whose reactor runs inline. The application's side (stream reads and writes,
// accepts) runs on the runtime; it meets the engine under the connection's lock and through
// the waiters. A thread installs an InlineCompletions (runtime/inline_completions.hpp): while its
// traffic is light, a task whose wait it completes (a control message read, a small file's
// chunk) runs on the thread itself until the task's next wait, so a request and its answer cross
// no other thread; a bulk transfer's tasks stay on the runtime's workers. Going idle under such
// light traffic, the thread keeps polling for a short while before it sleeps, and while the
// machine's processors are shared only as long as its polls are served
// (transport/quic/idle_spin.hpp): the peer's answer then finds it running.
//
// The threads belong to an Engine object that the program's entry owns and installs for the
// process (cli main, nilvod; tests through their fixture). Endpoints are spread over its threads
// round robin; a thread starts on first use and is stopped and joined when the engine goes.
// Without an installed engine (and with NILVO_QUIC_IO_THREAD=0) endpoints stay on the executor
// their socket was made with. A child process made by fork() forgets its parent's engine and
// installs one of its own.

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <sys/types.h>

namespace nilvo::transport::quic {

class Engine {
 public:
  // Up to `threads` I/O threads (0: engine_io_thread_count()), started on first use.
  explicit Engine(std::size_t threads = 0);
  // Stops and joins the threads and uninstalls the engine. The io_contexts themselves are kept
  // for the rest of the process: handlers of endpoints that outlive the engine (a connection
  // in its closing period at exit) may still sit in their queues and reach them.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The executor of the next I/O thread (round robin), starting it when needed.
  boost::asio::any_io_executor next_executor();
  std::size_t thread_limit() const { return limit_; }

  // Makes this the process's engine (std::logic_error when another one is installed).
  void install();
  static Engine* installed();

 private:
  struct IoThread;
  std::mutex mu_;
  const std::size_t limit_;
  std::vector<std::shared_ptr<IoThread>> threads_;
  std::size_t next_ = 0;
  const pid_t owner_pid_;
};

// The executor of the next I/O thread of the installed engine; nullopt when none is installed.
std::optional<boost::asio::any_io_executor> engine_io_executor();
// Whether the calling thread is the engine I/O thread that runs `ex`'s io_context (each has that
// one thread alone): no other handler of that context, a strand's included, runs meanwhile.
bool on_engine_thread_of(const boost::asio::any_io_executor& ex);
// How many I/O threads the engine spreads endpoints over.
std::size_t engine_io_thread_count();
// NILVO_QUIC_IO_THREAD's rule (null = unset): engine threads in use unless the trimmed value is
// exactly "0". The switch is io_thread_allowed_by_env() (transport/settings.hpp).
bool parse_io_thread(const char* value);

}  // namespace nilvo::transport::quic
