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
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "runtime/inline_completions.hpp"

namespace nilvo::runtime {

// An io_context's executor whose handlers a thread with an InlineCompletions installed
// (runtime/inline_completions.hpp) runs itself instead of handing them to the io_context's
// threads. Every other call, and every query, goes to the io_context's executor unchanged.
template <class Inner>
class Inlineable {
 public:
  explicit Inlineable(Inner inner) noexcept : inner_(std::move(inner)) {}
  const Inner& inner() const noexcept { return inner_; }

  template <class Property>
  auto query(const Property& p) const noexcept(noexcept(boost::asio::query(std::declval<const Inner&>(), p)))
      -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }
  template <class Property>
  auto require(const Property& p) const
      -> Inlineable<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return Inlineable<std::decay_t<decltype(boost::asio::require(inner_, p))>>(boost::asio::require(inner_, p));
  }
  template <class Property>
  auto prefer(const Property& p) const
      -> Inlineable<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return Inlineable<std::decay_t<decltype(boost::asio::prefer(inner_, p))>>(boost::asio::prefer(inner_, p));
  }

  template <class F>
  void execute(F&& f) const {
    detail::CompletionCatcher* c = detail::tls_catcher;
    if (c != nullptr && !inner_.running_in_this_thread() && !inner_.context().stopped() && c->accepting()) {
      c->take(inner_.context(), std::move_only_function<void()>(std::forward<F>(f)));
      return;
    }
    inner_.execute(std::forward<F>(f));
  }
  bool running_in_this_thread() const noexcept { return inner_.running_in_this_thread(); }

  friend bool operator==(const Inlineable& a, const Inlineable& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const Inlineable& a, const Inlineable& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
};

// The strand a task runs on over an io_context's own executor.
using TaskStrand = boost::asio::strand<Inlineable<boost::asio::io_context::executor_type>>;

inline boost::asio::any_io_executor unstranded(boost::asio::any_io_executor ex) {
  namespace asio = boost::asio;
  for (;;) {
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
      ex = s->get_inner_executor();
    } else if (auto* t = ex.target<TaskStrand>()) {
      ex = t->get_inner_executor().inner();
    } else if (auto* t = ex.target<asio::strand<asio::io_context::executor_type>>()) {
      ex = t->get_inner_executor();
    } else {
      return ex;
    }
  }
}

// A new strand over `ex`, in the type-erased handle every task sees. Over an io_context's own
// executor (the runtime's and the QUIC engine's) the strand is made over that executor (as an
// Inlineable one: a thread with an InlineCompletions runs the strand's handlers it releases), not over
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
  if (auto* io = ex.target<asio::io_context::executor_type>()) return TaskStrand(Inlineable(*io));
  if (ex.target<TaskStrand>() || ex.target<asio::strand<asio::io_context::executor_type>>() ||
      ex.target<asio::strand<asio::any_io_executor>>())
    return ex;
  return asio::make_strand(std::move(ex));
}

// True when the calling thread runs a handler of the strand `ex` (made by make_strand_of or
// boost::asio::make_strand); false for an executor that is no strand.
inline bool running_in_strand(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  if (auto* t = ex.target<TaskStrand>()) return t->running_in_this_thread();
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
