#pragma once
// The send half of a session's control stream, shared by every task of the session that
// writes control frames. Each frame (kind byte, length, body) is built in one buffer and
// written whole while the writer's asynchronous lock is held, so frames of different tasks
// never interleave.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/mutex.hpp"
#include "transport/frame.hpp"
#include "transport/link.hpp"

namespace nilvo::agent {

class ControlWriter {
 public:
  explicit ControlWriter(transport::LinkWriterPtr writer);
  ControlWriter(const ControlWriter&) = delete;
  ControlWriter& operator=(const ControlWriter&) = delete;

  static std::shared_ptr<ControlWriter> make(transport::LinkWriterPtr writer) {
    return std::make_shared<ControlWriter>(std::move(writer));
  }

  // One control frame, written completely (and flushed) under the lock.
  boost::asio::awaitable<transport::IoResult<void>> write(std::uint8_t kind,
                                                          std::span<const std::uint8_t> body);
  boost::asio::awaitable<transport::IoResult<void>> write(transport::MessageKind kind,
                                                          std::span<const std::uint8_t> body);
  boost::asio::awaitable<transport::IoResult<void>> write(transport::MessageKind kind,
                                                          std::string_view body);
  // As write(), for an answer the peer waits on while this side still has work to do before its
  // next wait (the receiver's ResumeState and Done, then a file's set-up or bookkeeping): it
  // leaves at once (LinkWriter::send_now) rather than with the connection's next round.
  boost::asio::awaitable<transport::IoResult<void>> write_answer(transport::MessageKind kind, std::string_view body);
  // As write_answer(); `more` runs under the same hold of the lock just before the write and may
  // append further whole frames to the buffer, which go out in the same write right after this one.
  boost::asio::awaitable<transport::IoResult<void>> write_with(
      transport::MessageKind kind, std::string_view body, const std::function<void(std::vector<std::uint8_t>&)>& more);
  // As write(), but only when nothing was written for `idle` (looked at under the lock, so that
  // it never lands between two frames another task writes one after the other); false when it
  // was not idle.
  boost::asio::awaitable<transport::IoResult<bool>> write_if_idle(transport::MessageKind kind, std::string_view body,
                                                                  std::chrono::steady_clock::duration idle);
  // Finishes the sending direction under the lock ("closed stream" when it already was).
  boost::asio::awaitable<transport::IoResult<void>> finish();

  // Raw access for a caller that holds the lock through `lock()`.
  runtime::Mutex& mutex() { return mutex_; }
  transport::LinkWriter& raw() { return *writer_; }

  // How long ago the last frame was written (or the writer made): what the keep-alive looks at.
  std::chrono::steady_clock::duration idle_for() const;

 private:
  void wrote();
  runtime::Mutex mutex_;
  transport::LinkWriterPtr writer_;
  bool finished_ = false;
  std::atomic<std::int64_t> last_write_;  // runtime clock, ticks since its epoch
};

using ControlWriterPtr = std::shared_ptr<ControlWriter>;

}  // namespace nilvo::agent
