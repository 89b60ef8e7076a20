#include "agent/control/control_keepalive.hpp"

#include <cerrno>

#include "agent/control/messages.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/select.hpp"
#include "runtime/timer.hpp"
#include "transport/https_link.hpp"

namespace nilvo::agent {

namespace asio = boost::asio;

namespace {

// How often the keep-alive task and a watched reader look.
constexpr std::chrono::seconds kLook{1};

asio::awaitable<void> keep_alive(ControlWriterPtr writer) {
  const std::string body = write_fec_nack(FecNack{});
  // The first at once: it tells the peer that this side keeps the stream talking.
  if (auto first = co_await writer->write(transport::MessageKind::FecNack, std::string_view(body)); !first) co_return;
  for (;;) {
    co_await runtime::sleep_for(kLook, runtime::OnCancel::Quiet);
    if (writer->idle_for() < kKeepAliveIdle) continue;
    auto written = co_await writer->write_if_idle(transport::MessageKind::FecNack, std::string_view(body), kKeepAliveIdle);
    if (!written) co_return;  // the stream is finished or broken: the session sees it itself
  }
}

}  // namespace

bool is_keep_alive(const transport::ControlFrame& frame) {
  if (frame.kind != static_cast<std::uint8_t>(transport::MessageKind::FecNack)) return false;
  auto nack = fec_nack_from_json(body_text(frame.body));
  return nack && nack->chunks.empty();
}

runtime::Task<void> spawn_control_keep_alive(const asio::any_io_executor& ex, ControlWriterPtr writer,
                                             const transport::LinkPtr& link) {
  if (!link || !dynamic_cast<const transport::HttpsLink*>(link.get())) return {};
  return runtime::spawn(ex, keep_alive(std::move(writer)));
}

ControlWatch::ControlWatch(const transport::LinkPtr& link)
    : link_(link), https_(link ? dynamic_cast<const transport::HttpsLink*>(link.get()) : nullptr) {}

void ControlWatch::give_up() {
  static constexpr std::string_view kReason = "the peer said nothing";
  if (link_)
    link_->close(0, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kReason.data()), kReason.size()));
}

std::chrono::steady_clock::duration ControlWatch::silent_for() const {
  return https_ ? https_->heard_ago() : std::chrono::steady_clock::duration::zero();
}

namespace {

// One frame, read by a task of its own that shares the reader (it never outlives what it
// reads) and leaves the frame in `out`, where no wait beside it can lose it.
asio::awaitable<void> read_frame_into(std::shared_ptr<transport::LinkReader> reader,
                                      runtime::Sender<transport::IoResult<transport::ControlFrame>> out) {
  auto frame = co_await transport::read_ctrl_frame(*reader);
  (void)out.try_send(std::move(frame));
}

struct AbortOnExit {
  runtime::Task<void>& task;
  ~AbortOnExit() { task.abort(); }
};

}  // namespace

asio::awaitable<transport::IoResult<transport::ControlFrame>> read_control_frame(
    const std::shared_ptr<transport::LinkReader>& reader, ControlWatch& watch) {
  for (;;) {
    transport::IoResult<transport::ControlFrame> frame;
    if (!watch.watching()) {
      frame = co_await transport::read_ctrl_frame(*reader);
    } else {
      // The read goes on as its own task while the link's silence is looked at: a frame that takes
      // long to arrive (a large one on a slow path) brings bytes all the while, and the read is
      // never cut in the middle of a frame unless the link is given up. A caller that is
      // cancelled meanwhile stops the read (which holds the reader until it has ended).
      auto ex = co_await asio::this_coro::executor;
      auto [tx, rx] = runtime::channel<transport::IoResult<transport::ControlFrame>>(1);
      auto reading = runtime::spawn(ex, read_frame_into(reader, std::move(tx)));
      AbortOnExit stop_reading{reading};
      for (;;) {
        auto r = co_await runtime::select(runtime::on_recv(rx), runtime::on_sleep(kLook));
        if (r.index() == 0) {
          auto item = std::get<0>(std::move(r));
          if (item) {
            frame = std::move(*item);
          } else {
            frame = std::unexpected(transport::IoError::other("control read ended abnormally"));
          }
          break;
        }
        if (watch.silent_for() >= kPeerSilenceLimit) {
          watch.give_up();  // the read is stopped on the way out; it holds the reader until it ends
          co_return std::unexpected(transport::IoError::from_errno(ETIMEDOUT));
        }
      }
    }
    if (frame && is_keep_alive(*frame)) {
      watch.saw_keep_alive();
      continue;
    }
    co_return frame;
  }
}

}  // namespace nilvo::agent
