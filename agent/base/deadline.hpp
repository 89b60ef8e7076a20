#pragma once
// Time limits for the session set-up's waits: run an operation against a timer and drop it
// when the timer fires first.

#include "runtime/timer.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <type_traits>
#include <variant>

namespace nilvo::agent {

// Sleeps; cancelling the caller ends the sleep with the cancellation (operation_aborted).
using runtime::sleep_for;

// The operation's result, or nullopt when `limit` passed first (the operation is dropped).
using runtime::within;

}  // namespace nilvo::agent
