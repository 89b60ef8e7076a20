#pragma once
// A blocking-pool job started now and awaited later, without a task of its own:
//
//   BlockingJob<Bytes> job = start_blocking_job(ex, [=] { return read_piece(i); });  // queued now
//   ...                                                  // the caller goes on meanwhile
//   JoinResult<Bytes> r = co_await job.join();           // fn's value; rethrows what fn threw
//
// What spawn(ex, run_blocking(fn)) gives, at the cost of the job alone: no coroutine, strand or
// cancellation signal is made for it, and the job's end is one hand-over to `ex` (where the
// joiner, if it waits already, is resumed). The job runs on BlockingPool::global(), counts
// towards the context of `ex` (whose destruction waits for it, see runtime/blocking_pool.hpp)
// and reads that context's clock.
//
// A job cannot be interrupted once it runs: dropping the handle leaves it to finish unseen, and
// its value is dropped with it. join() may be called once (later calls: JoinError::already_joined);
// when the pool was shutting down and refused the job, join() throws that error as run_blocking
// does. A joiner cancelled while it waits gets operation_aborted and leaves the job running.

#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"
#include "runtime/waiter.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>

#include <concepts>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace nilvo::runtime {

namespace detail {

template <class R>
struct BlockingJobState {
  std::mutex mutex;
  bool finished = false;
  bool joined = false;
  std::optional<R> value;  // written by the job before its end is handed over
  std::exception_ptr error;
  WaitQueue<boost::system::error_code> joiners;
};

}  // namespace detail

template <class R>
class BlockingJob {
 public:
  BlockingJob() = default;
  explicit BlockingJob(std::shared_ptr<detail::BlockingJobState<R>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }

  bool is_finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }

  boost::asio::awaitable<JoinResult<R>> join() {
    auto s = state_;
    co_await detail::wait_in(s, &detail::BlockingJobState<R>::joiners,
                             [](const auto& st) { return st.finished; });
    std::lock_guard lock(s->mutex);
    if (s->joined) co_return std::unexpected(JoinError::already_joined);
    s->joined = true;
    if (s->error) std::rethrow_exception(s->error);
    co_return std::move(*s->value);
  }

 private:
  std::shared_ptr<detail::BlockingJobState<R>> state_;
};

// Queues `fn` on the process-wide blocking pool and returns its handle.
template <class F>
  requires std::invocable<F&> && (!std::is_void_v<std::invoke_result_t<F&>>)
BlockingJob<std::invoke_result_t<F&>> start_blocking_job(const boost::asio::any_io_executor& ex, F fn) {
  using R = std::invoke_result_t<F&>;
  using State = detail::BlockingJobState<R>;
  auto state = std::make_shared<State>();
  // The job writes only the value; its end (value or exception) is recorded on `ex`.
  auto ended = [state](std::exception_ptr error) {
    std::lock_guard lock(state->mutex);
    state->error = std::move(error);
    state->finished = true;
    state->joiners.complete_all(boost::system::error_code{});
  };
  detail::start_blocking(BlockingPool::global(), boost::asio::bind_executor(ex, std::move(ended)),
                         [raw = state.get(), fn = std::move(fn)]() mutable { raw->value.emplace(fn()); });
  return BlockingJob<R>(std::move(state));
}

// The handle of work that turned out short and ran on the caller's thread already: join() gives
// `value` at once, with no hand-over.
template <class R>
BlockingJob<R> finished_blocking_job(R value) {
  auto state = std::make_shared<detail::BlockingJobState<R>>();
  state->value.emplace(std::move(value));
  state->finished = true;
  return BlockingJob<R>(std::move(state));
}

}  // namespace nilvo::runtime
