/*
 * Encodes control frames and sends them one at a time through a shared link writer. Each write
 * builds its frame before it takes mutex_, so an encoding error returns without waiting for other
 * tasks, and then hands it to write_locked to send and flush. finished_ is read and set only while
 * mutex_ is held. last_write_ is stamped after each attempt and is the time write_if_idle measures
 * from.
 */
#include "agent/control/control_writer.hpp"

#include "agent/control/messages.hpp"
#include "runtime/clock.hpp"

namespace nilvo::agent {

namespace asio = boost::asio;
using transport::IoError;
using transport::IoResult;

ControlWriter::ControlWriter(transport::LinkWriterPtr writer)
    : writer_(std::move(writer)), last_write_(runtime::now().time_since_epoch().count()) {}

void ControlWriter::wrote() { last_write_.store(runtime::now().time_since_epoch().count(), std::memory_order_relaxed); }

// May run without mutex_, which is why last_write_ is atomic. Relaxed order is enough because the
// tick count guards no other data. The result is clamped, so it is never negative.
std::chrono::steady_clock::duration ControlWriter::idle_for() const {
  const auto last = std::chrono::steady_clock::duration(last_write_.load(std::memory_order_relaxed));
  return std::max(runtime::now().time_since_epoch() - last, std::chrono::steady_clock::duration::zero());
}

namespace {

// The caller holds mutex_ and passes finished_ as read under it. `frame` is only a view, so the
// caller's buffer must live until this completes.
asio::awaitable<IoResult<void>> write_locked(transport::LinkWriter& w, bool finished,
                                             std::span<const std::uint8_t> frame, bool answer = false) {
  if (finished) co_return std::unexpected(IoError::other("closed stream"));
  if (auto ok = co_await transport::write_all(w, frame); !ok) co_return ok;
  auto flushed = co_await w.flush();
  // Asked for only after a successful flush, when the whole frame has reached the link.
  if (flushed && answer) w.send_now();
  co_return flushed;
}

}  // namespace

asio::awaitable<IoResult<void>> ControlWriter::write(std::uint8_t kind,
                                                     std::span<const std::uint8_t> body) {
  auto frame = transport::encode_ctrl_frame(kind, body);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  auto guard = co_await mutex_.lock();
  auto written = co_await write_locked(*writer_, finished_, std::span<const std::uint8_t>(*frame));
  // Stamped after a failed attempt too, so idle time counts from the last try, not the last
  // success.
  wrote();
  co_return written;
}

asio::awaitable<IoResult<void>> ControlWriter::write_with(
    transport::MessageKind kind, std::string_view body, const std::function<void(std::vector<std::uint8_t>&)>& more) {
  auto frame = transport::encode_ctrl_frame(static_cast<std::uint8_t>(kind), body_bytes(body));
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  auto guard = co_await mutex_.lock();
  // The span below is made only after `more` returns, since appending may reallocate the buffer.
  more(*frame);
  auto written = co_await write_locked(*writer_, finished_, std::span<const std::uint8_t>(*frame), true);
  wrote();
  co_return written;
}

asio::awaitable<IoResult<void>> ControlWriter::write(transport::MessageKind kind,
                                                     std::span<const std::uint8_t> body) {
  co_return co_await write(static_cast<std::uint8_t>(kind), body);
}

asio::awaitable<IoResult<void>> ControlWriter::write(transport::MessageKind kind,
                                                     std::string_view body) {
  co_return co_await write(static_cast<std::uint8_t>(kind), body_bytes(body));
}

asio::awaitable<IoResult<void>> ControlWriter::write_answer(transport::MessageKind kind, std::string_view body) {
  // Named: GCC 12 destroys a temporary inside a co_await operand twice.
  const std::function<void(std::vector<std::uint8_t>&)> nothing_more = [](std::vector<std::uint8_t>&) {};
  co_return co_await write_with(kind, body, nothing_more);
}

asio::awaitable<IoResult<bool>> ControlWriter::write_if_idle(transport::MessageKind kind, std::string_view body,
                                                             std::chrono::steady_clock::duration idle) {
  auto frame = transport::encode_ctrl_frame(static_cast<std::uint8_t>(kind), body_bytes(body));
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  auto guard = co_await mutex_.lock();
  // The wait for the lock may have been for another task's write, whose stamp then makes this
  // false. This test also comes before the finished one.
  if (idle_for() < idle) co_return false;
  auto written = co_await write_locked(*writer_, finished_, std::span<const std::uint8_t>(*frame));
  wrote();
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return true;
}

asio::awaitable<IoResult<void>> ControlWriter::finish() {
  auto guard = co_await mutex_.lock();
  if (finished_) co_return std::unexpected(IoError::other("closed stream"));
  // Set before the await, so later writes are refused even if the link's finish fails.
  finished_ = true;
  co_return co_await writer_->finish();
}

}  // namespace nilvo::agent
