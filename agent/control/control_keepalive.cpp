#include "agent/control/control_keepalive.hpp"

#include <cerrno>

#include "agent/control/messages.hpp"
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

asio::awaitable<transport::IoResult<transport::ControlFrame>> read_control_frame(transport::LinkReader& reader,
                                                                                 ControlWatch& watch) {
  for (;;) {
    transport::IoResult<transport::ControlFrame> frame;
    if (!watch.watching()) {
      frame = co_await transport::read_ctrl_frame(reader);
    } else {
      // The read goes on as its own task while the link's silence is looked at: a frame that takes
      // long to arrive (a large one on a slow path) brings bytes all the while, and the read is
      // never cut in the middle of a frame unless the link is given up.
      auto ex = co_await asio::this_coro::executor;
      auto reading = runtime::spawn(ex, transport::read_ctrl_frame(reader));
      std::optional<transport::IoResult<transport::ControlFrame>> got;
      while (!got) {
        auto joined = reading.join();
        auto r = co_await runtime::select(runtime::on_await(std::move(joined)), runtime::on_sleep(kLook));
        if (r.index() == 0) {
          auto done = std::get<0>(std::move(r));
          got = done ? std::move(*done) : transport::IoResult<transport::ControlFrame>(
                                               std::unexpected(transport::IoError::other("control read ended abnormally")));
          break;
        }
        if (watch.silent_for() >= kPeerSilenceLimit) {
          reading.abort();
          (void)co_await reading.join();
          watch.give_up();
          co_return std::unexpected(transport::IoError::from_errno(ETIMEDOUT));
        }
      }
      frame = std::move(*got);
    }
    if (frame && is_keep_alive(*frame)) {
      watch.saw_keep_alive();
      continue;
    }
    co_return frame;
  }
}

}  // namespace nilvo::agent
