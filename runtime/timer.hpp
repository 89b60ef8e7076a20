#pragma once
// Timer waits on the calling coroutine's executor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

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

}  // namespace nilvo::runtime
