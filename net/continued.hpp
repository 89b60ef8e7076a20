#pragma once
// Awaiting an asynchronous operation as a continuation of the awaiting coroutine.
//
// On a multi-threaded io_context, an operation that completes at once (data already read
// ahead, room in the socket's send buffer) is queued for any thread and wakes an idle one:
// one trip between threads per WebSocket message on a busy relay, which costs far more than
// the message. Marked as a continuation, the completion stays on the thread that started the
// operation and runs as soon as the current handler returns. Operations that must wait for
// the socket complete from the reactor as before.
//
//   auto [ec, n] = co_await net::continued<void(error_code, std::size_t)>(
//       [&](auto handler) { ws.async_read(buffer, std::move(handler)); });

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace nilvo::net {

template <class Handler>
struct ContinuedHandler {
  Handler handler;

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(ContinuedHandler*) { return true; }
};

// Starts `start(handler)` and awaits it; the result is a tuple of the signature's arguments
// (as with as_tuple(use_awaitable)).
template <class Signature, class Start>
auto continued(Start start) {
  return boost::asio::async_initiate<const decltype(boost::asio::as_tuple(boost::asio::use_awaitable))&,
                                     Signature>(
      [](auto handler, Start s) { s(ContinuedHandler<decltype(handler)>{std::move(handler)}); },
      boost::asio::as_tuple(boost::asio::use_awaitable), std::move(start));
}

}  // namespace nilvo::net

namespace boost::asio {

// The wrapped handler's executor, allocator and cancellation slot.
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct associator<Associator, nilvo::net::ContinuedHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const nilvo::net::ContinuedHandler<Handler>& h, const DefaultCandidate& c = DefaultCandidate()) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

}  // namespace boost::asio
