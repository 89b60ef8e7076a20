#pragma once
// Fairness for loops over non-blocking sockets that try every operation at once and wait for
// readiness only when the socket has nothing (or no room).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace nilvo::transport {

// A task that keeps finding its socket ready gives other tasks a turn after this many
// operations in a row.
inline constexpr unsigned kReadyStreak = 64;

inline bool would_block(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

// After an operation: `waited` says whether it had to wait for readiness. After kReadyStreak
// operations in a row that did not, the task yields once, so a stream that is always ready
// cannot hold a thread (or the other direction on the same strand) for ever.
inline boost::asio::awaitable<void> count_ready(unsigned& streak, bool waited) {
  if (waited) {
    streak = 0;
    co_return;
  }
  if (++streak < kReadyStreak) co_return;
  streak = 0;
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace nilvo::transport
