#pragma once
// Timer waits on the calling coroutine's executor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

namespace nilvo::runtime {

// What a sleep does when the caller is cancelled before the time is up.
enum class OnCancel {
  Throw,  // the sleep ends with the cancellation (operation_aborted), like any timer wait
  Quiet,  // the sleep just ends early: callers that race it check the time themselves
};

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d,
                                              OnCancel on_cancel = OnCancel::Throw) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  if (on_cancel == OnCancel::Throw) {
    auto wait = timer.async_wait(boost::asio::use_awaitable);
    co_await std::move(wait);
  } else {
    boost::system::error_code ec;
    auto wait = timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_await std::move(wait);
  }
}

// The operation's result, or nullopt when `limit` passed first (the operation is dropped).
#pragma GCC diagnostic push
// GCC 12 pairs asio's aligned coroutine-frame allocation with its matching delete wrongly when
// both are inlined (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> work,
                                                std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (limit <= std::chrono::steady_clock::duration::zero()) limit = {};
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  boost::system::error_code ec;
  auto wait = timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  auto raced = std::move(work) || std::move(wait);
  auto r = co_await std::move(raced);
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}
#pragma GCC diagnostic pop

}  // namespace nilvo::runtime
