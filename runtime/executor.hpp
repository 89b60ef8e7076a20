#pragma once
// The runtime's own executor behind the strand a task runs on. Tasks spawned from inside a
// task must start from it: a new strand made over the parent's strand would run every child
// on the parent's strand, one at a time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>

namespace nilvo::runtime {

inline boost::asio::any_io_executor unstranded(boost::asio::any_io_executor ex) {
  namespace asio = boost::asio;
  for (;;) {
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
      ex = s->get_inner_executor();
    } else if (auto* t = ex.target<asio::strand<asio::io_context::executor_type>>()) {
      ex = t->get_inner_executor();
    } else {
      return ex;
    }
  }
}

// A new strand over `ex`, in the type-erased handle every task sees. Over an io_context's own
// executor (the runtime's and the QUIC engine's) the strand is made over that executor, not over
// the handle: a strand of a handle does not fit a handle's inline storage, so every copy with a
// property changed (the work guard of each asynchronous operation, each non-blocking dispatch)
// would allocate, a few times per operation. Any other executor gets a strand of the handle, as
// boost::asio::make_strand would give. Either way the strand runs its handlers one at a time on
// the threads of `ex`.
//
// Given a strand (a task that spawns from its own executor), the new task runs on that strand
// itself. A strand over it would run every handler inside the outer strand's anyway, so it
// gave no more parallelism and no other exclusion, only a second queue to pass through and,
// being a strand of a handle, an allocation at every operation (each hand-over to the outer
// strand asked the handle whether it may block, an answer the handle allocates).
inline boost::asio::any_io_executor make_strand_of(boost::asio::any_io_executor ex) {
  namespace asio = boost::asio;
  if (auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  if (ex.target<asio::strand<asio::io_context::executor_type>>() || ex.target<asio::strand<asio::any_io_executor>>())
    return ex;
  return asio::make_strand(std::move(ex));
}

// True when the calling thread runs a handler of the strand `ex` (made by make_strand_of or
// boost::asio::make_strand); false for an executor that is no strand.
inline bool running_in_strand(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  if (auto* io = ex.target<asio::strand<asio::io_context::executor_type>>()) return io->running_in_this_thread();
  if (auto* any = ex.target<asio::strand<asio::any_io_executor>>()) return any->running_in_this_thread();
  return false;
}

namespace detail {

class ShutdownFlagService final : public boost::asio::execution_context::service {
 public:
  using key_type = ShutdownFlagService;
  static inline boost::asio::execution_context::id id;
  explicit ShutdownFlagService(boost::asio::execution_context& ctx) : service(ctx) {}
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);

 private:
  void shutdown() override { flag->store(true); }
};

}  // namespace detail

// True from the moment the execution context behind `ex` shuts down: it runs nothing more and
// the handlers still pending are being destroyed, so work started then would never run (and
// leak). Take the flag while the context runs; it stays readable after the context is gone.
inline std::shared_ptr<const std::atomic<bool>> shutdown_flag(const boost::asio::any_io_executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  return boost::asio::use_service<detail::ShutdownFlagService>(ctx).flag;
}

}  // namespace nilvo::runtime
