#pragma once
// The body of a streamed route's request over HTTP/2 (net/http2_server.cpp), read by its handler
// as the stream's DATA arrives, and what it asks of the connection that carries it.

#include "net/body_reader.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace nilvo::net {

// What a streamed body asks of the connection that carries it.
class H2BodyCarrier {
 public:
  virtual ~H2BodyCarrier() = default;
  // The handler took `n` bytes: both windows open again (after the stream closed, only the
  // connection's).
  virtual void body_consumed(std::int32_t stream_id, std::size_t n) = 0;
  // `n` received bytes were dropped: the connection's window opens, the stream's does not.
  virtual void body_dropped(std::size_t n) = 0;
  // The handler asks for a body whose client waits for "100 Continue".
  virtual void body_continue(std::int32_t stream_id) = 0;
};

// The body of a streamed route's request, fed by the stream's DATA as it arrives. Bytes are
// credited back to the peer (stream and connection window) only as the handler reads them, so
// the stream holds at most its window and a slow handler slows the sender. Everything runs on
// the connection's strand.
class H2BodyReader final : public BodyReader {
 public:
  H2BodyReader(boost::asio::any_io_executor ex, std::weak_ptr<H2BodyCarrier> conn, std::int32_t stream_id,
               std::optional<std::uint64_t> declared, std::uint64_t cap, std::chrono::seconds idle,
               bool expect_continue)
      : conn_(std::move(conn)),
        stream_id_(stream_id),
        declared_(declared),
        cap_(cap),
        idle_(idle),
        expect_continue_(expect_continue),
        signal_(std::move(ex)) {}

  std::optional<std::uint64_t> declared() const override { return declared_; }
  std::uint64_t received() const override { return received_; }
  bool finished() const override { return !failed_ && ended_ && held() == 0; }
  boost::asio::awaitable<std::expected<std::size_t, BodyError>> read(std::span<char> into) override;

  // --- connection side ---
  void on_data(const std::uint8_t* data, std::size_t n);
  // END_STREAM: reads see the end once the held bytes are taken.
  void on_end();
  // The stream closed or the connection ended: a body that had not ended is cut off.
  void on_close();
  // The handler is done: what is still held is dropped (its window given back as well when
  // `reopen`, else only the connection's), later DATA with it.
  void release(bool reopen);
  bool failed() const { return failed_.has_value(); }
  // The client still waits for "100 Continue" (the handler never read): it sends no body.
  bool continue_pending() const { return expect_continue_ && !ended_; }

 private:
  std::size_t held() const { return in_.size() - off_; }
  void fail(BodyError e);
  // Gives `n` dropped bytes back to the connection's window (the stream's stays closed).
  void drop(std::size_t n);

  std::weak_ptr<H2BodyCarrier> conn_;
  std::int32_t stream_id_;
  std::optional<std::uint64_t> declared_;
  std::uint64_t cap_;
  std::chrono::seconds idle_;
  bool expect_continue_;
  runtime::Timer signal_;  // a read waits on it; new bytes or an end cancel the wait
  std::string in_;
  std::size_t off_ = 0;
  std::uint64_t arrived_ = 0;
  std::uint64_t received_ = 0;
  bool ended_ = false;
  bool released_ = false;
  std::optional<BodyError> failed_;
};

}  // namespace nilvo::net
