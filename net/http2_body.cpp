/*
 * Buffers a request body between the connection, which pushes bytes in, and a handler coroutine,
 * which pulls them out with read. Both sides share in_ and off_, and cancelling signal_ wakes a
 * waiting read to check the state again. Bytes read or discarded are reported to the connection,
 * if it still exists, so flow control can move on.
 */
#include "net/http2_body.hpp"

#include "runtime/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

namespace nilvo::net {

namespace asio = boost::asio;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

void H2BodyReader::on_data(const std::uint8_t* data, std::size_t n) {
  if (released_ || failed_) {
    drop(n);
    return;
  }
  arrived_ += n;
  // Counts bytes already read too: with a cap of 10, 6 read and 5 more arriving fail. These n are
  // dropped here because fail() covers only what is in in_.
  if (arrived_ > cap_) {
    drop(n);
    fail(BodyError::too_large);
    return;
  }
  // Compacts only once half is read (600 of 1000), so fewer bytes move than were consumed.
  if (off_ != 0 && off_ * 2 >= in_.size()) {
    in_.erase(0, off_);
    off_ = 0;
  }
  in_.append(reinterpret_cast<const char*>(data), n);
  signal_.cancel();
}

void H2BodyReader::on_end() {
  ended_ = true;
  signal_.cancel();
}

void H2BodyReader::on_close() {
  if (!ended_ && !failed_) fail(BodyError::cut);
  signal_.cancel();
}

void H2BodyReader::release(bool reopen) {
  released_ = true;
  if (!reopen) drop(held());
  else if (auto c = conn_.lock()) c->body_consumed(stream_id_, held());
  in_.clear();
  off_ = 0;
}

void H2BodyReader::fail(BodyError e) {
  failed_ = e;
  drop(held());
  in_.clear();
  in_.shrink_to_fit();
  off_ = 0;
  signal_.cancel();
}

void H2BodyReader::drop(std::size_t n) {
  if (auto c = conn_.lock()) c->body_dropped(n);
}

asio::awaitable<std::expected<std::size_t, BodyError>> H2BodyReader::read(std::span<char> into) {
  if (failed_) co_return std::unexpected(*failed_);
  if (into.empty()) co_return 0;
  if (expect_continue_) {
    // The client waits for this before it sends the body: a handler that refuses first never
    // asks, so the body is never sent.
    expect_continue_ = false;
    if (!ended_) if (auto c = conn_.lock()) c->body_continue(stream_id_);
  }
  // Fixed once per call, so wake-ups without data don't extend the wait.
  const auto until = runtime::now() + idle_;
  for (;;) {
    if (held() != 0) {
      const std::size_t n = std::min(into.size(), held());
      std::memcpy(into.data(), in_.data() + off_, n);
      off_ += n;
      received_ += n;
      if (off_ == in_.size()) {
        in_.clear();
        off_ = 0;
      }
      if (auto c = conn_.lock()) c->body_consumed(stream_id_, n);
      co_return n;
    }
    if (failed_) co_return std::unexpected(*failed_);
    if (ended_) co_return 0;
    if (runtime::now() >= until) {
      fail(BodyError::timed_out);
      co_return std::unexpected(BodyError::timed_out);
    }
    signal_.expires_at(until);
    co_await signal_.async_wait(kTuple);
  }
}

}  // namespace nilvo::net
