#pragma once
// A stream layer that can put bytes ahead of one chosen write of the layer above it.
//
// Beast's websocket stream writes one message per operation. To send several messages in one
// socket write, BeastWsConn frames all but the last itself, hands those frames to `put_ahead`
// naming the last message's payload as the anchor, and lets Beast write the last message as
// usual: the first write whose buffers hold a buffer starting at the anchor writes the prepared
// frames first, in the same socket write. That write is made under Beast's write lock and
// starts at a frame boundary, so a control frame Beast sends from the reader (a pong, a close)
// never lands inside the batch; every other write passes through unchanged.
//
// `discard_writes` lets a stream layer above re-make a state that its peer already has: its
// synchronous writes report every byte written and write none (a WebSocket answered on
// one executor and opened again on another, websocket.cpp).

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>

namespace nilvo::net {

namespace detail {

// Reports to the writer above only its own bytes of a write that carried bytes ahead of them.
template <class Handler>
struct AheadWritten {
  Handler handler;
  std::size_t ahead;

  void operator()(boost::system::error_code ec, std::size_t n) {
    std::move(handler)(ec, n > ahead ? n - ahead : 0);
  }
  friend bool asio_handler_is_continuation(AheadWritten* h) {
    return boost_asio_handler_cont_helpers::is_continuation(h->handler);
  }
};

}  // namespace detail

template <class NextLayer>
class PrefixedStream {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;

  explicit PrefixedStream(NextLayer next) : next_(std::move(next)) {}
  PrefixedStream(PrefixedStream&&) noexcept = default;
  PrefixedStream& operator=(PrefixedStream&&) noexcept = default;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() noexcept { return next_; }
  const NextLayer& next_layer() const noexcept { return next_; }

  // The next write whose buffers hold a non-empty buffer starting at `anchor` writes `bytes`
  // first. The caller keeps `bytes` (the buffers and what they point to) alive until that write
  // completed or clear_ahead().
  void put_ahead(std::span<const boost::asio::const_buffer> bytes, const void* anchor) {
    ahead_ = bytes;
    anchor_ = anchor;
  }
  // Forgets bytes not yet written (the write they waited for failed before it started).
  void clear_ahead() {
    ahead_ = {};
    anchor_ = nullptr;
  }

  // While on, synchronous writes report all their bytes written and send none.
  void discard_writes(bool on) { discard_ = on; }

  // Synchronous reads and writes pass through (but discarded writes): Beast's synchronous
  // handshake asks for them.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    return next_.read_some(buffers, ec);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    return next_.read_some(buffers);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    if (discard_) return boost::asio::buffer_size(buffers);
    return next_.write_some(buffers, ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    if (discard_) return boost::asio::buffer_size(buffers);
    return next_.write_some(buffers);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& bufs) {
          if (!carries_anchor(bufs)) {
            next_.async_write_some(bufs, std::move(handler));
            return;
          }
          const auto ahead = std::exchange(ahead_, {});
          anchor_ = nullptr;
          const std::size_t ahead_bytes = boost::asio::buffer_size(ahead);
          boost::asio::async_write(next_, boost::beast::buffers_cat(ahead, bufs),
                                   detail::AheadWritten<std::decay_t<decltype(handler)>>{std::move(handler), ahead_bytes});
        },
        token, buffers);
  }

  // Beast's teardown after the closing handshake, passed to the layer below.
  friend void teardown(boost::beast::role_type role, PrefixedStream& s, boost::system::error_code& ec) {
    teardown(role, s.next_, ec);
  }
  template <class TeardownHandler>
  friend void async_teardown(boost::beast::role_type role, PrefixedStream& s, TeardownHandler&& handler) {
    async_teardown(role, s.next_, std::forward<TeardownHandler>(handler));
  }

 private:
  template <class ConstBuffers>
  bool carries_anchor(const ConstBuffers& bufs) const {
    if (anchor_ == nullptr) return false;
    for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
      const boost::asio::const_buffer b(*it);
      if (b.size() != 0 && b.data() == anchor_) return true;
    }
    return false;
  }

  NextLayer next_;
  std::span<const boost::asio::const_buffer> ahead_;
  const void* anchor_ = nullptr;
  bool discard_ = false;
};

}  // namespace nilvo::net

namespace boost::asio {

// The wrapped handler's executor, allocator and cancellation slot.
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct associator<Associator, nilvo::net::detail::AheadWritten<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const nilvo::net::detail::AheadWritten<Handler>& h, const DefaultCandidate& c = DefaultCandidate()) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

}  // namespace boost::asio
