#pragma once
// Handlers of the runtime's tasks run by the thread that released them.
//
// A thread that is no worker of the runtime, the QUIC engine's I/O thread, completes the waits
// of tasks that run on the runtime: a stream read whose bytes arrived, a write that found room.
// Handed to the runtime, each completion wakes a worker (a futex wake and a task switch, then the
// task's reply crosses back to the I/O thread the same way), and when other programs keep every
// processor busy each of those wake-ups waits for a processor. A thread that installs an
// InlineCompletions runs such handlers itself: while an ArmedCompletions lives on it (around the
// code that releases the waits, never across a suspension), whatever it hands to an executor made
// by make_strand_of (runtime/executor.hpp), a task's strand included, runs on this thread right
// after the handler that released it, with no lock of the releasing code held, in the strand's
// order and exclusion as on any worker. The task then runs on this thread until its next wait;
// what it releases meanwhile runs here too, and a wait released elsewhere (a timer, a blocking
// job, another worker) goes to a worker as usual. Such a chain (a reader's frame handed to its
// session, the session's answer) runs in one turn of the thread, before any handler queued on
// its io_context after the chain's first (the connection's next send): up to 16 rounds of
// handlers released by handlers, after which the thread's other handlers get their turn.
//
// While it runs those handlers the thread moves no packets, so it takes them only while its
// traffic is light (requests and answers, small files): once the bytes it moved in the last
// window reach a bulk transfer's pace (note_traffic), it hands them to the runtime again, and a
// large file keeps the runtime's parallelism for its data streams.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace nilvo::runtime {

namespace detail {

// The thread's taker of handlers; null on every thread that installed none.
class CompletionCatcher {
 public:
  virtual ~CompletionCatcher() = default;
  // Whether it takes a handler now.
  virtual bool accepting() const = 0;
  // Runs `run`, a handler for `owner`, on this thread soon, once no lock of the caller is held.
  virtual void take(boost::asio::io_context& owner, std::move_only_function<void()> run) = 0;
  // Bytes the thread sent or received.
  virtual void note_traffic(std::size_t bytes) = 0;
  // Whether it holds handlers it took and has not run yet (or is running them).
  virtual bool holding() const = 0;
};
// The catcher in force (armed) and the one the thread installed.
inline thread_local CompletionCatcher* tls_catcher = nullptr;
inline thread_local CompletionCatcher* tls_installed = nullptr;

}  // namespace detail

// Counts `bytes` sent or received by the calling thread towards its InlineCompletions' judgement
// of bulk traffic; nothing on a thread without one.
inline void note_traffic(std::size_t bytes) {
  if (detail::CompletionCatcher* c = detail::tls_installed) c->note_traffic(bytes);
}

// Whether the calling thread's InlineCompletions holds handlers that it will run next (once the
// code that released them returns to the thread's io_context). What those handlers write then
// follows what the caller does now, unless the caller waits for them.
inline bool inline_handlers_held() {
  const detail::CompletionCatcher* c = detail::tls_installed;
  return c != nullptr && c->holding();
}

// While it lives, the thread's InlineCompletions (if any) takes the handlers released on it.
class ArmedCompletions {
 public:
  ArmedCompletions() noexcept : previous_(detail::tls_catcher) { detail::tls_catcher = detail::tls_installed; }
  ~ArmedCompletions() { detail::tls_catcher = previous_; }
  ArmedCompletions(const ArmedCompletions&) = delete;
  ArmedCompletions& operator=(const ArmedCompletions&) = delete;

 private:
  detail::CompletionCatcher* previous_;
};

class InlineCompletions final : public detail::CompletionCatcher {
 public:
  // Installs itself on the calling thread, which must be the only thread that runs `home`, and
  // runs the handlers it takes through `home`. It takes none until armed (ArmedCompletions).
  explicit InlineCompletions(boost::asio::any_io_executor home);
  // Uninstalls; handlers still held are dropped without running.
  ~InlineCompletions() override;
  InlineCompletions(const InlineCompletions&) = delete;
  InlineCompletions& operator=(const InlineCompletions&) = delete;

  bool accepting() const override;
  // A handler whose io_context has stopped by the time its turn comes (its runtime is shutting
  // down) is handed to that io_context instead of run, to be destroyed with it.
  void take(boost::asio::io_context& owner, std::move_only_function<void()> run) override;
  void note_traffic(std::size_t bytes) override;
  bool holding() const override { return posted_; }

  // Handlers run so far.
  std::uint64_t ran() const { return ran_; }

  // Called by a runtime that is being destroyed, after its workers ended and before its
  // io_context goes: every thread's handlers held for `owner` are destroyed here, and a thread
  // running a batch meanwhile is waited for (a handler of `owner` in it may still be letting go
  // of that io_context's executor). Without this, a thread that took a handler just before the
  // runtime went would later read the dead io_context.
  static void forget(boost::asio::io_context& owner);

 private:
  void drain();
  // Starts a new window when the current one is over.
  void roll(std::chrono::steady_clock::time_point now) const;

  boost::asio::any_io_executor home_;
  detail::CompletionCatcher* previous_;
  struct Held {
    boost::asio::io_context* owner;
    std::move_only_function<void()> run;
  };
  std::mutex mutex_;                 // pending_ and draining_, also read by forget()
  std::condition_variable drained_;
  std::vector<Held> pending_;
  bool draining_ = false;
  bool posted_ = false;
  std::uint64_t ran_ = 0;
  // Bytes moved since the window began, and whether the last window's pace let the thread take
  // handlers.
  mutable std::size_t bytes_ = 0;
  mutable bool light_ = true;
  mutable std::chrono::steady_clock::time_point window_start_;
};

}  // namespace nilvo::runtime
