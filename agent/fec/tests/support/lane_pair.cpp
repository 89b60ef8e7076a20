#include "agent/fec/tests/support/lane_pair.hpp"

#include "agent/fec/tests/support/send_args.hpp"
#include "agent/sink/resume_journal.hpp"
#include "core/positional_file.hpp"
#include "transport/frame.hpp"
#include "transport/quic/connection.hpp"

#include <gtest/gtest.h>

namespace nilvo::agent::testing {

namespace asio = boost::asio;

namespace {
constexpr std::uint8_t kEmptyBody[] = {'{', '}'};
}  // namespace

LanePath quic_lane_path(testkit::LinkPair& pair) {
  LanePath path;
  path.dialer = pair.dialer;
  path.listener = pair.listener;
  auto dialer_connection = transport::quic_connection(*pair.dialer);
  path.send = [dialer_connection](std::span<const std::uint8_t> d) -> asio::awaitable<std::expected<void, std::string>> {
    co_return co_await dialer_connection->send_datagram(d);
  };
  path.listener_connection = transport::quic_connection(*pair.listener);
  // Empty: the lane reads the listener's connection itself.
  return path;
}

LanePath memory_lane_path(const transport::testing::MemoryLinkPtr& dialer,
                          const transport::testing::MemoryLinkPtr& listener) {
  LanePath path;
  path.dialer = dialer;
  path.listener = listener;
  path.send = [dialer](std::span<const std::uint8_t> d) -> asio::awaitable<std::expected<void, std::string>> {
    co_return co_await dialer->send_datagram(d);
  };
  path.read = [listener]() { return listener->read_datagrams(); };
  return path;
}

LaneRunResult run_lanes(runtime::Runtime& rt, const LanePath& pair, const LaneRun& run) {
  LaneRunResult out;
  auto journal = load_journal_at(run.destination, run.manifest);
  auto dst = core::FdFile::open_write(run.destination.string() + ".part");
  EXPECT_TRUE(dst);
  if (!dst) return out;
  auto file = std::make_shared<PartialWriter>(std::move(*dst), static_cast<std::uint64_t>(run.manifest.chunk_size));
  auto failure = std::make_shared<FailureSlot>();
  auto [inbox_tx, inbox_rx] = runtime::unbounded_channel<transport::IoResult<transport::ControlFrame>>();
  auto [greeted_tx, greeted_rx] = runtime::unbounded_channel<bool>();

  auto receiver = [&, journal, file, failure]() -> asio::awaitable<bool> {
    auto stream = co_await pair.listener->open_bi();
    if (!stream) co_return false;
    // The receiver's first frame, as its ResumeState comes before the lane; the sender's lane
    // ignores it.
    (void)co_await transport::write_ctrl_frame(*stream->writer, transport::MessageKind::ResumeState,
                                               std::span<const std::uint8_t>(kEmptyBody));
    // The sender's Hello, as a file receiver reads it before its lane starts: a lane that ends at
    // once (its plane failed) would otherwise drop the stream before the sender had written on it.
    (void)co_await transport::read_ctrl_frame(*stream->reader);
    FecReceiveInputs in;
    in.manifest = run.manifest;
    in.connection = pair.listener_connection;
    in.read_datagrams = pair.read;
    in.nonce = run.nonce;
    in.file = file;
    in.journal = journal;
    in.in_flight = std::make_shared<InFlightSet>();
    in.cv_layer = run.cv_layer;
    in.progress = make_transfer_progress();
    in.control = ControlWriter::make(std::move(stream->writer));
    in.failure = failure;
    in.done = std::make_shared<DoneSignal>();
    in.timeout_secs = run.timeout_secs;
    in.counters = out.counters;
    auto control = in.control;
    const bool paused = co_await fec_receive(std::move(in));
    // The file receiver's part once the file is whole: Done, which ends the sender lane.
    if (journal_complete(*journal)) {
      std::string done = write_done(Done{true, {}, {}});
      (void)co_await control->write(transport::MessageKind::Done, std::string_view(done));
    }
    co_return paused;
  };
  auto pump = [&, tx = std::move(inbox_tx), greeted = std::move(greeted_tx)]() mutable -> asio::awaitable<void> {
    auto stream = co_await pair.dialer->accept_bi();
    if (!stream) {
      greeted.try_send(false);
      co_return;
    }
    // The sender has written on the control stream before its lane starts, as a file sender's
    // Hello is: the QUIC engine probes a lost tail of datagram packets from such a stream (a
    // sender that never wrote on any stream has no such probe, and a window left full of lost
    // datagram packets would stall it for good). The receiver's lane reads nothing here.
    auto hello = co_await transport::write_ctrl_frame(*stream->writer, transport::MessageKind::Hello,
                                                      std::span<const std::uint8_t>(kEmptyBody));
    greeted.try_send(hello.has_value());
    for (;;) {
      auto f = co_await transport::read_ctrl_frame(*stream->reader);
      const bool end = !f;
      tx.try_send(std::move(f));
      if (end) co_return;
    }
  };
  auto receiving = rt.spawn(receiver());
  auto pumping = rt.spawn(pump());
  const auto greeted = rt.block_on(greeted_rx.recv());
  EXPECT_TRUE(greeted && *greeted) << "the sender could not write on the control stream";

  FecSendArgs a = fec_send_args(run.source, run.manifest, run.nonce, &inbox_rx);
  a.connection = transport::quic_connection(*pair.dialer);
  a.workers = run.workers;
  auto sending = rt.spawn(fec_send_via(std::move(a), pair.send, run.options));
  auto paused = rt.block_on(receiving.join());
  EXPECT_TRUE(paused.has_value());
  out.failure = rt.block_on(failure->get());
  out.complete = journal_complete(*journal);
  // Both still use the inbox of this frame: wait until they are gone. A whole file ends the
  // sender by its Done.
  if (out.complete) {
    auto sent = rt.block_on(sending.join());
    EXPECT_TRUE(sent && *sent) << (sent && !*sent ? sent->error() : std::string("sender lane aborted"));
  }
  sending.abort();
  pumping.abort();
  (void)rt.block_on(sending.join());
  (void)rt.block_on(pumping.join());
  return out;
}

}  // namespace nilvo::agent::testing
