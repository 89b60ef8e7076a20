// The client side of one speed-test stream and the data phases on the TLS-over-TCP plane.

#include "speedtest/speedtest.hpp"
#include "speedtest/phase.hpp"

#include "core/strict_json.hpp"
#include "runtime/executor.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "transport/byte_stream.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <algorithm>
#include <array>
#include <deque>

namespace nilvo::speedtest {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Reads runtime::now, the same clock that stamps a phase's start.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(runtime::now() - t).count(); }

}  // namespace

// The stage number is the index into the table, so the order of the names is part of the contract:
// 3 gives "down", while 7 and above fall back to "idle".
std::string_view stage_name(std::uint8_t stage) {
  static constexpr std::array<std::string_view, 7> names = {"idle", "connecting", "ping", "down", "up", "done", "failed"};
  return stage < names.size() ? names[stage] : "idle";
}

// Both fields change under one lock, so a reader holding it cannot see the new stage with the rate
// of the phase before.
void set_live_phase(const SpeedtestControl& control, std::uint8_t stage) {
  std::lock_guard g(*control.lock);
  control.live->stage = stage;
  control.live->live_bps = 0.0;
}

std::string EgressChoice::label() const {
  if (!iface) return "default";
  return iface->label();
}

// The length counts the JSON alone, not its own four bytes. For "down" and 10 the text is
// {"op":"down","secs":10}, 23 bytes, so the prefix is 00 00 00 17 and the whole header 27 bytes.
// The ordered object keeps "op" ahead of "secs".
std::vector<std::uint8_t> stream_header(std::string_view op, std::uint64_t secs) {
  nlohmann::ordered_json h;
  h["op"] = std::string(op);
  h["secs"] = secs;
  const std::string json = core::json_compact(h);
  std::vector<std::uint8_t> out;
  out.reserve(128);
  const auto n = static_cast<std::uint32_t>(json.size());
  // The counter is signed so that the loop can end: after 0 it becomes -8, where an unsigned one
  // would wrap round.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

// Connecting and the handshake each get a 10 s limit of their own, unlike in prove_tcp_plane, and
// each step's errors carry a prefix or text that tells the caller how far the stream came.
asio::awaitable<std::expected<TcpStream, std::string>> speedtest_tcp_stream(
    tcp::endpoint server, std::string pin, std::string server_name, std::string op,
    std::optional<transport::EgressInterface> egress, std::uint64_t secs) {
  auto connecting = runtime::within(transport::tcp_connect_pinned(server, std::move(egress)), std::chrono::seconds(10));
  auto connected = co_await std::move(connecting);
  // The result has two layers: an empty outer one means the time ran out, a failed inner one that
  // the connection attempt itself ended with an error.
  if (!connected) co_return std::unexpected(std::string("connect: timeout"));
  if (!*connected) co_return std::unexpected("connect: " + connected->error().message());
  auto sock = std::move(**connected);
  transport::tune_tcp_socket(sock, false);
  const std::string_view alpn = kSpeedtestAlpn;
  auto handshaking = runtime::within(
      transport::tls_connect_pinned(std::move(sock), pin,
                                    {reinterpret_cast<const std::uint8_t*>(alpn.data()), alpn.size()}, server_name),
      std::chrono::seconds(10));
  auto tls = co_await std::move(handshaking);
  if (!tls) co_return std::unexpected(std::string("tls: timeout"));
  if (!*tls) co_return std::unexpected(tls->error());
  auto [rd, wr] = std::move(**tls).split();
  const auto header = stream_header(op, secs);
  auto writing = transport::write_all(wr, header);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected("header: " + written.error().message());
  // The instant is taken once write_all has returned, so it does not include connecting, the
  // handshake or the header write.
  co_return TcpStream{std::move(rd), std::move(wr), runtime::now()};
}

namespace {

// Sets no limits itself, because prove_tcp_plane wraps the whole coroutine in a single one.
asio::awaitable<std::expected<void, std::string>> connect_and_handshake(tcp::endpoint server, std::string pin,
                                                                       std::string server_name,
                                                                       std::optional<transport::EgressInterface> egress) {
  auto connecting = transport::tcp_connect_pinned(server, std::move(egress));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected("connect: " + connected.error().message());
  auto sock = std::move(*connected);
  transport::tune_tcp_socket(sock, false);
  const std::string_view alpn = kSpeedtestAlpn;
  auto handshaking = transport::tls_connect_pinned(
      std::move(sock), pin, {reinterpret_cast<const std::uint8_t*>(alpn.data()), alpn.size()}, server_name);
  auto tls = co_await std::move(handshaking);
  if (!tls) co_return std::unexpected(tls.error());
  co_return std::expected<void, std::string>{};  // the stream closes here: it only proved the plane
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> prove_tcp_plane(tcp::endpoint server, std::string pin,
                                                                  std::string server_name,
                                                                  std::optional<transport::EgressInterface> egress) {
  // Both steps draw on the same 10 s: a connection that takes 7 s leaves 3 s for the handshake,
  // and an overrun there is reported as "connect: timeout" too.
  auto proving = runtime::within(connect_and_handshake(server, std::move(pin), std::move(server_name), std::move(egress)),
                                 std::chrono::seconds(10));
  auto proved = co_await std::move(proving);
  if (!proved) co_return std::unexpected(std::string("connect: timeout"));
  co_return std::move(*proved);
}

asio::awaitable<std::expected<tcp::endpoint, std::string>> resolve_server_addr(std::string host_port,
                                                                               const std::vector<EgressChoice>& binds) {
  // The first entry with an interface decides the family; default-route entries are passed over,
  // and with no interface at all IPv4 is preferred.
  bool want_v6 = false;
  for (const auto& b : binds) {
    if (b.iface) {
      want_v6 = b.iface->local_ip.is_v6();
      break;
    }
  }
  std::string host = host_port;
  std::string port;
  // Splitting at the last colon keeps a bracketed IPv6 host whole: "[::1]:443" gives "[::1]" and
  // "443", and the brackets come off below because the resolver wants the bare address. Without a
  // colon the port stays empty.
  if (auto colon = host_port.rfind(':'); colon != std::string::npos) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto resolving = resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  auto [ec, results] = co_await std::move(resolving);
  if (ec) co_return std::unexpected("resolve " + host_port + ": " + ec.message());
  std::optional<tcp::endpoint> first;
  for (const auto& r : results) {
    // Kept as the fallback: an address of the other family is still returned when none of the
    // preferred one turns up.
    if (!first) first = r.endpoint();
    if (r.endpoint().address().is_v6() == want_v6) co_return r.endpoint();
  }
  if (!first) co_return std::unexpected("resolve " + host_port + ": no addresses");
  co_return *first;
}

namespace phase {

// Measures the rate over a sliding window of samples about 100 ms apart, publishes it as the live
// figure and returns the highest one seen. It runs until end_phase sets the stop flag.
asio::awaitable<double> rate_sampler(std::shared_ptr<Counters> c, SpeedtestControl control, std::size_t window) {
  // A rate counts once the window spans three quarters of its nominal length: 1.2 s for 16
  // samples, 0.45 s for 6. Otherwise a burst in the first moments could set the peak.
  const double min_span = static_cast<double>(window) * 0.1 * 0.75;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> ring;
  double peak = 0;
  for (;;) {
    const auto t = runtime::now();
    const auto b = c->total.load(std::memory_order_relaxed);
    ring.emplace_back(t, b);
    if (ring.size() > window) ring.pop_front();
    const auto [t0, b0] = ring.front();
    const double span = t > t0 ? std::chrono::duration<double>(t - t0).count() : 0.0;
    // On the first pass the front is the sample just added, so the span is 0 and no rate results.
    // A window without progress leaves the last live figure standing.
    if (b > b0 && span >= min_span) {
      const double rate = static_cast<double>(b - b0) / span;
      peak = std::max(peak, rate);
      // The guard ends with this block, so the lock is not held across the sleep below.
      std::lock_guard g(*control.lock);
      control.live->live_bps = rate;
    }
    // Checked after sampling, so the counts present when the flag was raised still enter one last
    // sample.
    if (c->stop.load()) co_return peak;
    auto sleeping = runtime::sleep_for(std::chrono::milliseconds(100), runtime::OnCancel::Quiet);
    co_await std::move(sleeping);
  }
}

asio::awaitable<void> download_watch(Clock::time_point end, SpeedtestControl control) {
  while (!control.cancelled()) {
    const auto now = runtime::now();
    if (now >= end) co_return;
    // The nap is cut to what is left, so the end is not overslept by a full step, and its 300 ms
    // cap bounds how long a cancel goes unnoticed.
    auto sleeping = runtime::sleep_for(std::min<Clock::duration>(end - now, std::chrono::milliseconds(300)),
                                       runtime::OnCancel::Quiet);
    co_await std::move(sleeping);
  }
}

// The clock starts here, before a stream is opened, so the streams share one deadline and their
// connecting time comes out of the phase.
asio::awaitable<Phase> begin_phase(std::size_t slots, std::uint64_t secs, const SpeedtestControl& control,
                                   bool upload) {
  auto c = std::make_shared<Counters>(slots);
  // A download on a single slot gets the short window of 6 samples, which yields a first rate
  // after about half a second; uploads and several slots are smoothed over 16.
  const std::size_t window = upload || slots > 1 ? 16 : 6;
  auto ex = runtime::unstranded(co_await asio::this_coro::executor);
  auto sampler = runtime::spawn(ex, rate_sampler(c, control, window));
  const auto start = runtime::now();
  co_return Phase{std::move(c), std::move(sampler), start, start + std::chrono::seconds(secs)};
}

// Joins the streams first and stops the sampler after them, so the sampler covers their whole run.
// One successful stream is enough for a result; the error kept is the first in task order, not in
// time.
asio::awaitable<std::expected<PhaseResult, std::string>> end_phase(
    Phase phase, std::vector<runtime::Task<std::expected<void, std::string>>> tasks, std::uint64_t secs,
    const SpeedtestControl& control) {
  std::size_t ok = 0;
  std::optional<std::string> first_error;
  for (auto& t : tasks) {
    auto joining = t.join();
    auto r = co_await std::move(joining);
    if (!r) {
      if (!first_error) first_error = "task: aborted";
    } else if (!*r) {
      if (!first_error) first_error = r->error();
    } else {
      ++ok;
    }
  }
  // Taken before the sampler is joined, since its last nap would otherwise lengthen the time. The
  // floor keeps the divisions below away from zero.
  const double elapsed = std::max(seconds_since(phase.start), 0.001);
  phase.counters->stop.store(true);
  auto joining = phase.sampler.join();
  auto peak_r = co_await std::move(joining);
  const double peak = peak_r ? *peak_r : 0.0;
  // Comes before the error check, so a cancelled phase says "cancelled" whether its streams failed
  // or finished.
  if (control.cancelled()) co_return std::unexpected(std::string(kCancelled));
  if (ok == 0) co_return std::unexpected(first_error.value_or("all streams failed"));
  PhaseResult result;
  // The peak is 0 when the phase ended before the sampler's window was long enough; then the
  // average over the elapsed time stands in.
  result.rate_bps = peak > 0 ? peak : static_cast<double>(phase.counters->total.load()) / elapsed;
  // Time spent past the planned length is left out: 10.4 s elapsed of 10 planned divides by 10,
  // while a phase over after 6.2 s divides by 6.2. These are averages, so they need not add up to
  // the peak in rate_bps.
  const double span = std::max(std::min(elapsed, static_cast<double>(secs)), 0.001);
  for (auto& s : phase.counters->slots) result.per_slot_bps.push_back(static_cast<double>(s.load()) / span);
  co_return result;
}

}  // namespace phase

namespace {

// The plane is held by reference across suspensions, so it must outlive the task;
// speedtest_multi_stream ensures this by joining its tasks before it returns.
asio::awaitable<std::expected<void, std::string>> speedtest_phase(const TcpPlane& plane, std::size_t k,
                                                                  Clock::time_point deadline, SpeedtestControl control,
                                                                  std::shared_ptr<phase::Counters> c, std::uint64_t secs,
                                                                  bool upload) {
  const std::size_t n = std::max<std::size_t>(1, plane.binds.size());
  // Streams go round the bind list in turn: with 3 entries and 8 streams, slots 0 and 1 carry
  // three each and slot 2 carries two.
  const std::size_t slot = k % n;
  std::optional<transport::EgressInterface> egress;
  // An empty list still has slot 0 for counting but no entry to read, so the stream takes the
  // default route.
  if (!plane.binds.empty()) egress = plane.binds[slot].iface;
  auto opening = speedtest_tcp_stream(plane.server, plane.pin, plane.server_name, upload ? "up" : "down",
                                      std::move(egress), secs);
  auto stream = co_await std::move(opening);
  if (!stream) co_return std::unexpected(stream.error());
  auto running = phase::run_stream(std::move(stream->reader), std::move(stream->writer), deadline, std::move(control),
                                   std::move(c), slot, upload);
  co_return co_await std::move(running);
}

}  // namespace

asio::awaitable<std::expected<PhaseResult, std::string>> speedtest_multi_stream(const TcpPlane& plane, std::uint64_t secs,
                                                                               const SpeedtestControl& control,
                                                                               bool upload) {
  // Must match the slot count in speedtest_phase, which uses its slot number with the counters
  // made here.
  const std::size_t n = std::max<std::size_t>(1, plane.binds.size());
  auto beginning = phase::begin_phase(n, secs, control, upload);
  auto p = co_await std::move(beginning);
  auto ex = runtime::unstranded(co_await asio::this_coro::executor);
  std::vector<runtime::Task<std::expected<void, std::string>>> tasks;
  // With zero streams nothing is spawned, and end_phase answers "all streams failed".
  for (std::size_t k = 0; k < plane.streams; ++k) {
    tasks.push_back(runtime::spawn(ex, speedtest_phase(plane, k, p.deadline, control, p.counters, secs, upload)));
  }
  auto ending = phase::end_phase(std::move(p), std::move(tasks), secs, control);
  co_return co_await std::move(ending);
}

}  // namespace nilvo::speedtest
