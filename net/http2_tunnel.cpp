/*
 * Pairs the bytes that arrive and leave with the reads and writes that wait for them. Received
 * bytes collect in in_ until satisfy_read hands them to the parked read; written bytes collect in
 * out_, the carrier is told, and take_output later drains them and releases a parked write. There
 * is one slot for a read and one for a write, so a user must await each operation before starting
 * the next of its kind. Nothing here locks: the shared strand keeps the buffers and slots
 * consistent.
 */
#include "net/http2_tunnel.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace nilvo::net {

namespace asio = boost::asio;
using boost::system::error_code;

void TunnelState::complete(Handler handler, error_code ec, std::size_t n) {
  // Never inline: the caller may be inside the HTTP/2 session's callbacks. Every user of a
  // tunnel runs on the connection's strand.
  asio::post(ex_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
}

void TunnelState::on_data(const std::uint8_t* data, std::size_t n) {
  if (closed_) return;
  in_.append(reinterpret_cast<const char*>(data), n);
  satisfy_read();
}

void TunnelState::on_peer_end() {
  peer_ended_ = true;
  satisfy_read();
}

// Bytes already received stay readable after the close: satisfy_read hands out in_ first and
// reports eof once it is empty.
void TunnelState::on_close() {
  if (closed_) return;
  closed_ = true;
  satisfy_read();
  if (write_handler_) {
    auto h = std::move(*write_handler_);
    write_handler_.reset();
    complete(std::move(h), asio::error::broken_pipe, 0);
  }
}

void TunnelState::satisfy_read() {
  if (!read_handler_) return;
  if (in_.empty() && !closed_ && !peer_ended_) return;
  // The slot is emptied before the handler is posted, so the handler finds it free for the next
  // read.
  auto h = std::move(*read_handler_);
  read_handler_.reset();
  if (in_.empty()) {
    complete(std::move(h), asio::error::eof, 0);
    return;
  }
  // One read takes what fits and leaves the rest: with 10 bytes buffered and two 4-byte buffers, 8
  // are copied and 2 stay in in_.
  std::size_t copied = 0;
  for (auto& b : read_buffers_) {
    std::size_t n = std::min(b.size(), in_.size() - copied);
    std::memcpy(b.data(), in_.data() + copied, n);
    copied += n;
    if (copied == in_.size()) break;
  }
  in_.erase(0, copied);
  read_buffers_.clear();
  if (auto c = carrier_.lock()) c->tunnel_consumed(stream_id_, copied);  // also credits the connection after a close
  complete(std::move(h), {}, copied);
}

void TunnelState::start_read(std::vector<asio::mutable_buffer> buffers, Handler handler) {
  // A read into no space completes at once, even with nothing received; parked, it would wait for
  // data it cannot take.
  if (asio::buffer_size(buffers) == 0) {
    complete(std::move(handler), {}, 0);
    return;
  }
  read_buffers_ = std::move(buffers);
  read_handler_.emplace(std::move(handler));
  satisfy_read();
}

void TunnelState::start_write(std::vector<asio::const_buffer> buffers, Handler handler) {
  if (closed_ || out_ended_) {
    complete(std::move(handler), asio::error::broken_pipe, 0);
    return;
  }
  std::size_t total = 0;
  for (const auto& b : buffers) {
    std::string_view bytes(static_cast<const char*>(b.data()), b.size());
    // Dropped head bytes count as written too, since the writer must see its whole write accepted.
    total += bytes.size();
    if (discarding_) {
      // Skip up to and including the blank line that ends the reply head.
      discard_tail_.append(bytes);
      auto end = discard_tail_.find("\r\n\r\n");
      if (end == std::string::npos) {
        // Three bytes are kept because the blank line may be split between buffers: "\r\n\r" at
        // the end of one and "\n" at the start of the next still match.
        if (discard_tail_.size() > 3) discard_tail_.erase(0, discard_tail_.size() - 3);
        continue;
      }
      bytes = std::string_view(discard_tail_).substr(end + 4);
      discarding_ = false;
      // Appended before discard_tail_ is cleared, as bytes is a view into it.
      out_.append(bytes);
      discard_tail_.clear();
      continue;
    }
    out_.append(bytes);
  }
  if (auto c = carrier_.lock()) c->tunnel_output_ready(stream_id_);
  if (out_.size() - out_taken_ <= kTunnelOutHigh) {
    complete(std::move(handler), {}, total);
    return;
  }
  write_size_ = total;
  write_handler_.emplace(std::move(handler));
}

std::optional<std::size_t> TunnelState::take_output(std::uint8_t* out, std::size_t len, bool& eof) {
  eof = false;
  std::size_t n = std::min(len, out_.size() - out_taken_);
  std::memcpy(out, out_.data() + out_taken_, n);
  out_taken_ += n;
  // Taken bytes are erased from the front only past 64 KiB, so small takes do not move the
  // remainder each time.
  if (out_taken_ == out_.size()) {
    out_.clear();
    out_taken_ = 0;
  } else if (out_taken_ > 64 * 1024) {
    out_.erase(0, out_taken_);
    out_taken_ = 0;
  }
  if (write_handler_ && out_.size() - out_taken_ <= kTunnelOutHigh) {
    auto h = std::move(*write_handler_);
    write_handler_.reset();
    complete(std::move(h), {}, write_size_);
  }
  if (n == 0 && !out_ended_) return std::nullopt;
  eof = out_ended_ && out_.size() == out_taken_;
  return n;
}

void TunnelState::shutdown_output() {
  if (out_ended_) return;
  out_ended_ = true;
  if (!closed_) if (auto c = carrier_.lock()) c->tunnel_output_ready(stream_id_);
}

// Crediting the unread bytes keeps them from holding window that nobody will read. A second call
// does nothing: in_ is empty and out_ended_ is set.
void TunnelState::release() {
  if (!in_.empty()) if (auto c = carrier_.lock()) c->tunnel_consumed(stream_id_, in_.size());
  in_.clear();
  if (!out_ended_ && !closed_) if (auto c = carrier_.lock()) c->tunnel_abandoned(stream_id_);
  out_ended_ = true;
}

}  // namespace nilvo::net
