#pragma once
// The pieces of one data phase that both planes share (internal to the speed-test client): the
// byte counters, the rate sampler, the status byte, the download loop, the upload sequence with
// its acknowledgement reader, and the joining of the stream tasks into a `PhaseResult`. The
// stream types are a TLS-over-TCP connection's halves or a QUIC stream's halves.

#include "speedtest/speedtest.hpp"

#include "core/strict_json.hpp"
#include "runtime/executor.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "transport/byte_stream.hpp"
#include "transport/quic/connection.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <atomic>
#include <vector>

namespace nilvo::speedtest::phase {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kPiece = 262144;

struct Counters {
  std::atomic<std::uint64_t> total{0};
  std::vector<std::atomic<std::uint64_t>> slots;
  std::atomic<bool> stop{false};
  explicit Counters(std::size_t n) : slots(n) {}
  void add(std::size_t slot, std::uint64_t n) {
    total.fetch_add(n, std::memory_order_relaxed);
    slots[slot].fetch_add(n, std::memory_order_relaxed);
  }
};

// The peak of the sliding-window rate, published to the live record every 100 ms.
asio::awaitable<double> rate_sampler(std::shared_ptr<Counters> c, SpeedtestControl control, std::size_t window);

// Ends the send direction; errors are dropped.
inline asio::awaitable<void> end_send(transport::TlsWriteHalf& wr) {
  auto closing = wr.shutdown();
  (void)co_await std::move(closing);
}
inline asio::awaitable<void> end_send(transport::quic::SendStream& wr) {
  (void)wr.finish();
  co_return;
}

// The status byte, then a refusal's reason.
template <class R>
asio::awaitable<std::expected<void, std::string>> read_status(R& rd) {
  std::array<std::uint8_t, 1> status{};
  auto reading = runtime::within(transport::read_exact(rd, status), std::chrono::seconds(10));
  auto got = co_await std::move(reading);
  if (!got) co_return std::unexpected(std::string("status: timeout"));
  if (!*got) co_return std::unexpected("status: " + got->error().message());
  if (status[0] == 1) co_return std::expected<void, std::string>{};
  std::vector<std::uint8_t> buf(512, 0);
  auto refusing = rd.read_some(buf);
  auto n = co_await std::move(refusing);
  std::string reason = "refused";
  if (n && *n > 0) {
    auto parsed = core::parse_json(std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
    if (parsed && parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_string())
      reason = (*parsed)["error"].template get<std::string>();
  }
  co_return std::unexpected("server refused: " + reason);
}

// A download stream's reads, one after the other into one buffer, until the stream ends or fails.
template <class R>
asio::awaitable<void> download_reads(R& rd, Counters& c, std::size_t slot) {
  std::vector<std::uint8_t> buf(kPiece, 0);
  for (;;) {
    auto reading = rd.read_some(buf);
    auto got = co_await std::move(reading);
    if (!got || *got == 0) co_return;
    c.add(slot, *got);
  }
}

// Ends at `end` or within 300 ms of a cancel.
asio::awaitable<void> download_watch(Clock::time_point end, SpeedtestControl control);

// Reads until the stream ends, `end` (the deadline and 3 s of grace) passes or the run is
// cancelled. One watch per stream, not a timer raced against every read: a read arms nothing, so
// that a stream costs the same however many workers the runtime has (a timer per read was
// armed, cancelled and completed as posts to whichever worker was free).
template <class R>
asio::awaitable<void> download_loop(R& rd, Clock::time_point deadline, const SpeedtestControl& control, Counters& c,
                                    std::size_t slot) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (control.cancelled()) co_return;
  auto raced = download_reads(rd, c, slot) || download_watch(deadline + std::chrono::seconds(3), control);
  (void)co_await std::move(raced);
}

template <class R>
asio::awaitable<void> upload_ack_reader(R rd, std::shared_ptr<Counters> c, std::size_t slot) {
  std::uint64_t credited = 0;
  for (;;) {
    std::array<std::uint8_t, 8> b{};
    auto reading = runtime::within(transport::read_exact(rd, b), std::chrono::seconds(15));
    auto got = co_await std::move(reading);
    if (!got || !*got) co_return;
    std::uint64_t v = 0;
    for (auto x : b) v = (v << 8) | x;
    if (v > credited) {
      c->add(slot, v - credited);
      credited = v;
    }
  }
}

// Sends the shared payload until the deadline; only acknowledged bytes are counted.
template <class R, class W>
asio::awaitable<void> upload_sequence(R reader, W& writer, Clock::time_point deadline, const SpeedtestControl& control,
                                      std::shared_ptr<Counters> c, std::size_t slot) {
  auto ex = runtime::unstranded(co_await asio::this_coro::executor);
  auto acks = runtime::spawn(ex, upload_ack_reader(std::move(reader), c, slot));
  const auto fill = core::speedtest_garbage_fill();
  std::size_t off = 0;
  for (;;) {
    if (off >= fill.size()) off = 0;
    const auto piece = fill.subspan(off, std::min(kPiece, fill.size() - off));
    if (runtime::now() >= deadline || control.cancelled()) break;
    auto writing = transport::write_all(writer, piece);
    auto written = co_await std::move(writing);
    if (!written) break;
    off += piece.size();
  }
  auto ending = end_send(writer);
  co_await std::move(ending);
  auto joining = runtime::within(acks.join(), std::chrono::seconds(5));
  (void)co_await std::move(joining);
}

// After the status byte: the download loop or the upload sequence.
template <class R, class W>
asio::awaitable<std::expected<void, std::string>> run_stream(R reader, W writer, Clock::time_point deadline,
                                                             SpeedtestControl control, std::shared_ptr<Counters> c,
                                                             std::size_t slot, bool upload) {
  auto checking = read_status(reader);
  auto status = co_await std::move(checking);
  if (!status) co_return std::unexpected(status.error());
  if (upload) {
    auto sending = upload_sequence(std::move(reader), writer, deadline, control, c, slot);
    co_await std::move(sending);
  } else {
    auto receiving = download_loop(reader, deadline, control, *c, slot);
    co_await std::move(receiving);
  }
  co_return std::expected<void, std::string>{};
}

// A phase's shared state from its start: counters, the sampler, the deadline.
struct Phase {
  std::shared_ptr<Counters> counters;
  runtime::Task<double> sampler;
  Clock::time_point start;
  Clock::time_point deadline;
};
asio::awaitable<Phase> begin_phase(std::size_t slots, std::uint64_t secs, const SpeedtestControl& control,
                                   bool upload);
// Joins the stream tasks in spawn order, stops the sampler and makes the result.
asio::awaitable<std::expected<PhaseResult, std::string>> end_phase(
    Phase phase, std::vector<runtime::Task<std::expected<void, std::string>>> tasks, std::uint64_t secs,
    const SpeedtestControl& control);

}  // namespace nilvo::speedtest::phase
