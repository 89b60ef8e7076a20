#pragma once
// One connected WebSocket to the hub, over plain TCP (ws://) or TLS over TCP (wss://), and
// its two halves: the reader task holds the read half, the writer task the write half. The
// halves share one strand (`executor()`): both tasks must run on it (runtime::spawn with
// that executor), which serialises every operation on the stream while allowing one read
// and one write to be outstanding at once. The stream is closed when both halves are gone.
//
// This header holds what the tasks and their owners use: the messages and the halves. The
// stream itself (`HubSocket`, over Beast and TLS) is in signal/hub_stream.hpp, which only the
// code that dials, splits or serves one reads: most of the tree reaches this header through
// the client's, and the stream's headers cost every such unit a second or two of compiling.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace nilvo::signal {

// One whole WebSocket message: a text frame (an encoded envelope) or a binary frame (one
// relayed datagram).
struct WsMessage {
  bool binary = false;
  std::string data;

  static WsMessage text(std::string s) { return WsMessage{false, std::move(s)}; }
  static WsMessage bytes(std::string s) { return WsMessage{true, std::move(s)}; }
  bool operator==(const WsMessage&) const = default;
};

// Limits of the hub connection.
inline constexpr std::size_t kMaxIncomingMessage = 65536;
inline constexpr std::size_t kReadBufferBytes = 131072;
inline constexpr std::size_t kWriteBufferBytes = 131072;

// The connected stream (signal/hub_stream.hpp) and what the two halves share.
class HubSocket;
namespace detail {
struct SharedSocket;
}  // namespace detail

// Ends the TCP connection under a split socket at once, on the halves' strand, while either half
// still holds it: a read or write outstanding then ends with an error whether or not a
// cancellation reaches it, and the hub sees the end without waiting for both halves to unwind.
class WsCloser {
 public:
  WsCloser() = default;
  explicit WsCloser(std::weak_ptr<detail::SharedSocket> s) : s_(std::move(s)) {}
  void close_now() const;

 private:
  std::weak_ptr<detail::SharedSocket> s_;
};

class WsReadHalf {
 public:
  WsReadHalf() = default;
  explicit WsReadHalf(std::shared_ptr<detail::SharedSocket> s) : s_(std::move(s)) {}
  boost::asio::any_io_executor executor() const;
  WsCloser closer() const { return WsCloser(s_); }
  boost::asio::awaitable<std::expected<WsMessage, boost::system::error_code>> read();

 private:
  std::shared_ptr<detail::SharedSocket> s_;
};

class WsWriteHalf {
 public:
  WsWriteHalf() = default;
  explicit WsWriteHalf(std::shared_ptr<detail::SharedSocket> s) : s_(std::move(s)) {}
  boost::asio::any_io_executor executor() const;
  boost::asio::awaitable<boost::system::error_code> write(const WsMessage& m);
  boost::asio::awaitable<boost::system::error_code> ping();
  boost::asio::awaitable<boost::system::error_code> close();

 private:
  std::shared_ptr<detail::SharedSocket> s_;
};

// Splits a connected socket into its two halves (sharing one strand).
std::pair<WsReadHalf, WsWriteHalf> split(HubSocket socket);

}  // namespace nilvo::signal
