// The storage QUIC endpoint: start-up, admission, connection and stream tasks, replies.

#include "signal-server/storage/cloud_quic.hpp"

#include "core/strict_json.hpp"
#include "runtime/executor.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "signal-server/conn_admission.hpp"
#include "signal-server/hub_log.hpp"
#include "signal-server/speedtest/speedtest_config.hpp"
#include "signal-server/speedtest/speedtest_serve.hpp"
#include "signal-server/speedtest/speedtest_wire.hpp"
#include "transport/byte_stream.hpp"
#include "transport/quic/io_thread.hpp"

#include <boost/asio/this_coro.hpp>

#include <array>
#include <vector>

namespace nilvo::signal_server {

namespace asio = boost::asio;
namespace quic = transport::quic;
using Clock = std::chrono::steady_clock;

namespace {

// Both the buffer size and the largest step of read_header_body, whose result grows only as bytes
// arrive, not by the declared length up front.
constexpr std::size_t kHeaderPiece = 4096;

// A QUIC stream as a speed-test stream: one read waits at most the report interval, so an idle
// upload still reports its count about every 100 ms.
struct QuicSpeedtestIo {
  // The streams belong to the frame of cloud_quic_stream, so this object must not outlive the
  // speed test awaited there.
  quic::SendStream& send;
  quic::RecvStream& recv;

  asio::awaitable<bool> write(std::span<const std::uint8_t> bytes) {
    auto writing = send.write_all(bytes);
    auto done = co_await std::move(writing);
    co_return done.has_value();
  }
  asio::awaitable<void> finish() {
    (void)send.finish();
    co_return;
  }
  asio::awaitable<SpeedtestRead> read(std::span<std::uint8_t> buf, Clock::time_point hard_end) {
    // Near the end the remaining time is the shorter one: with 30 ms left until hard_end the read
    // waits 30 ms, not the whole interval.
    const auto wait = std::min<Clock::duration>(std::chrono::milliseconds(SPEEDTEST_REPORT_INTERVAL_MS), hard_end - runtime::now());
    auto reading = runtime::within(recv.read_some(buf), wait);
    auto got = co_await std::move(reading);
    // The outer result is empty when the time ran out, which is only a pause. The inner one
    // carries a read error or a count, and both an error and a count of 0, the end of the stream,
    // finish the test.
    if (!got) co_return SpeedtestRead{SpeedtestRead::Kind::Idle, 0};
    if (!*got || **got == 0) co_return SpeedtestRead{SpeedtestRead::Kind::End, 0};
    co_return SpeedtestRead{SpeedtestRead::Kind::Data, **got};
  }
};

// Returns success however the exchange went, because serve_speedtest_op does its own replying
// through io. Both io and the hub handle stay in this frame until it is done.
asio::awaitable<std::expected<void, std::string>> cloud_quic_speedtest(HubHandle hub, quic::SendStream& send,
                                                                       quic::RecvStream& recv,
                                                                       asio::ip::address client, std::string op,
                                                                       std::optional<std::uint64_t> secs) {
  QuicSpeedtestIo io{send, recv};
  auto serving = serve_speedtest_op(hub->speedtest_gate, io, client, std::move(op),
                                    secs.value_or(SPEEDTEST_DEFAULT_SECS));
  co_await std::move(serving);
  co_return std::expected<void, std::string>{};
}

// The header's JSON: L bytes read in pieces of at most 4096, within one limit.
asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> read_header_body(quic::RecvStream& recv,
                                                                                        std::uint32_t len) {
  std::vector<std::uint8_t> body;
  std::array<std::uint8_t, kHeaderPiece> piece{};
  while (body.size() < len) {
    // A length of 10000 is read as 4096, 4096 and 1808 bytes. Asking for more than the remainder
    // would make read_exact wait for bytes that belong to the upload's body.
    const std::size_t want = std::min<std::size_t>(kHeaderPiece, len - body.size());
    auto reading = transport::read_exact(recv, std::span(piece.data(), want));
    auto got = co_await std::move(reading);
    if (!got) co_return std::unexpected("header: " + got.error().message());
    // Only the first want bytes are new; after a short last piece the rest of the array still
    // holds the piece before it.
    body.insert(body.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(want));
  }
  co_return body;
}

// Drops the stream's result, so a failed stream ends alone and the connection goes on accepting
// others.
asio::awaitable<void> cloud_quic_stream_task(quic::SendStream send, quic::RecvStream recv, HubHandle hub,
                                             asio::ip::address client, std::chrono::milliseconds header_timeout) {
  auto serving = cloud_quic_stream(std::move(send), std::move(recv), std::move(hub), client, header_timeout);
  (void)co_await std::move(serving);
}

// The slot is a parameter so that it lives as long as this coroutine: the connection stays counted
// until accept_bi fails, which is the only way out of the loop.
asio::awaitable<void> cloud_quic_conn(quic::Connection conn, QuicConnSlot slot, HubHandle hub,
                                      std::chrono::milliseconds header_timeout) {
  // The same canonical form that admission counted, so both see an IPv4-mapped client as IPv4.
  const auto client = canonical_ip(conn.remote_endpoint().address());
  auto ex = runtime::unstranded(co_await asio::this_coro::executor);
  for (;;) {
    auto accepting = conn.accept_bi();
    auto stream = co_await std::move(accepting);
    if (!stream) break;
    // The task is detached rather than awaited, so a long upload does not hold back the next
    // stream. It takes over both stream ends, while the hub handle is copied because later streams
    // need it too.
    runtime::spawn_detached(ex, cloud_quic_stream_task(std::move(stream->send), std::move(stream->recv), hub,
                                                       client, header_timeout));
  }
  (void)slot;
}

}  // namespace

// The end of the send side marks the end of the reply, so no length goes before the JSON. The text
// is a local of this coroutine because write_all reads from it across suspensions.
asio::awaitable<std::expected<void, std::string>> cloud_quic_send_json(quic::SendStream& send,
                                                                       const nlohmann::json& value) {
  const std::string text = core::json_compact(value);
  auto writing = send.write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected("reply: " + written.error().message());
  // Reached only after the whole text was written; a failed write returns earlier and leaves the
  // stream unfinished.
  if (auto finished = send.finish(); !finished) co_return std::unexpected("finish: " + finished.error().message());
  co_return std::expected<void, std::string>{};
}

// The status travels only inside the JSON, as a QUIC stream has no status line of its own. The
// object keeps its keys sorted, which gives the order error, ok, status.
asio::awaitable<std::expected<void, std::string>> cloud_quic_reply_error(quic::SendStream& send, std::uint16_t status,
                                                                         std::string message) {
  nlohmann::json body;
  body["error"] = std::move(message);
  body["ok"] = false;
  body["status"] = status;
  auto sending = cloud_quic_send_json(send, body);
  co_return co_await std::move(sending);
}

// Owns both stream ends for the whole exchange and lends them to the helpers by reference, so each
// helper must be awaited before this returns. Success means the exchange ran, not that the request
// was granted: a refusal that was written counts as success too.
asio::awaitable<std::expected<void, std::string>> cloud_quic_stream(quic::SendStream send, quic::RecvStream recv,
                                                                    HubHandle hub, asio::ip::address client,
                                                                    std::chrono::milliseconds header_timeout) {
  std::array<std::uint8_t, 4> len_bytes{};
  auto reading_len = runtime::within(transport::read_exact(recv, len_bytes), header_timeout);
  auto got_len = co_await std::move(reading_len);
  // The outer check is the time limit, the inner one the read itself; got_len must hold a value
  // before the inner result may be looked at.
  if (!got_len) co_return std::unexpected(std::string("header len: timeout"));
  if (!*got_len) co_return std::unexpected("header len: " + got_len->error().message());
  auto len = stream_header_length(len_bytes);
  // A length of 0 or 65537 is answered with 400 before any of the JSON is read. Failures while
  // reading or parsing the header end the stream without a reply.
  if (!len) {
    auto replying = cloud_quic_reply_error(send, 400, len.error());
    co_return co_await std::move(replying);
  }
  // The limit starts afresh for the body, so with the default of 15 s a header can take nearly 30
  // s in all.
  auto reading_body = runtime::within(read_header_body(recv, *len), header_timeout);
  auto body = co_await std::move(reading_body);
  if (!body) co_return std::unexpected(std::string("header: timeout"));
  if (!*body) co_return std::unexpected(body->error());
  auto header = parse_stream_header(
      std::string_view(reinterpret_cast<const char*>((*body)->data()), (*body)->size()));
  if (!header) co_return std::unexpected(header.error());
  // The presence of op decides, not its text: even an empty op goes to the speed test, and a
  // token, path or size beside it is ignored.
  if (header->op) {
    auto testing = cloud_quic_speedtest(std::move(hub), send, recv, client, *header->op, header->secs);
    co_return co_await std::move(testing);
  }
  // The upload borrows the header by reference, which holds because this frame stays alive until
  // the awaited upload returns.
  auto uploading = cloud_quic_upload(std::move(hub), send, recv, *header);
  co_return co_await std::move(uploading);
}

asio::awaitable<void> cloud_quic_accept_loop(quic::Endpoint endpoint, HubHandle hub, CloudQuicLimits limits) {
  // One count covers all connections of this loop; each admitted connection carries its slot into
  // its own task.
  auto admission = std::make_shared<ConnAdmission>(limits.max_conns, limits.conns_per_address);
  auto ex = runtime::unstranded(co_await asio::this_coro::executor);
  for (;;) {
    auto accepting = endpoint.accept();
    auto conn = co_await std::move(accepting);
    // A failed accept is the end of the endpoint and the only exit; a refused client just moves
    // the loop on to the next one.
    if (!conn) co_return;
    auto slot = admission->admit(canonical_ip(conn->remote_endpoint().address()));
    if (!slot) {
      conn->close(kQuicRefusedCode, std::string_view("connection refused"));
      continue;
    }
    runtime::spawn_detached(ex, cloud_quic_conn(std::move(*conn), std::move(*slot), hub, limits.header_timeout));
  }
}

// Each failing step logs and returns before the plane is recorded, so the hub advertises an
// endpoint only once it is bound.
asio::awaitable<void> start_cloud_quic(HubHandle hub, const transport::LocalCert& identity) {
  const auto addr_text = cloud_quic_addr_setting();
  if (!addr_text) co_return;
  // Only a warning, not a return: the speed test needs no storage, and cloud_quic_upload answers
  // 503 itself when cloud is null.
  if (!hub->cloud) {
    hub_log(runtime::EventLevel::warning,
            "nilvo-signal: cloud QUIC: cloud storage is off \u2014 uploads will 503, speedtest stays up");
  }
  const auto addr = parse_cloud_quic_addr(*addr_text);
  if (!addr) {
    hub_log(runtime::EventLevel::warning, "nilvo-signal: cloud QUIC: bad NILVO_CLOUD_QUIC_ADDR '" + *addr_text + "'");
    co_return;
  }
  auto server = cloud_quic_server_config(identity);
  if (!server) {
    hub_log(runtime::EventLevel::warning, "nilvo-signal: cloud QUIC: tls: " + server.error());
    co_return;
  }
  auto ex = runtime::unstranded(co_await asio::this_coro::executor);
  // Many clients meet this one address: one socket per engine I/O thread, so their connections
  // are served on all of them.
  auto endpoint = quic::Endpoint::bind_udp_spread(ex, *addr, std::move(*server), quic::engine_io_thread_count());
  if (!endpoint) {
    hub_log(runtime::EventLevel::warning, "nilvo-signal: cloud QUIC: bind " + *addr_text + ": " + endpoint.error());
    co_return;
  }
  // Read after binding, since a configured port of 0 is replaced by one the system picks, and
  // before the endpoint is moved into the accept loop.
  const auto local = endpoint->local_endpoint();
  const std::string bound = address_port_text(local.address(), local.port());
  const std::string advertised = cloud_quic_public_setting().value_or(bound);
  // The speed-test information and the storage's /quic-info advertise the same plane.
  hub->quic_plane = SpeedtestPlane{advertised, identity.fingerprint};
  hub->cloud_quic = hub->quic_plane;
  hub_log(runtime::EventLevel::info, "nilvo-signal: cloud QUIC upload ENABLED on " + bound + " (advertise " +
                                         advertised + ", cert " + identity.fingerprint.substr(0, 16) + ")");
  // Must stay last: it moves the hub handle away, and the plane has to be in the state before the
  // first connection is served.
  runtime::spawn_detached(ex, cloud_quic_accept_loop(std::move(*endpoint), std::move(hub)));
}

}  // namespace nilvo::signal_server
