#include "signal-server/rendezvous/relay_tcp.hpp"
#include "runtime/timer.hpp"
#include "transport/ready_streak.hpp"

#include "net/conn_limits.hpp"
#include "platform/descriptors.hpp"
#include "signal-server/hub_config.hpp"
#include "transport/preamble.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace nilvo::signal_server {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using transport::count_ready;
using transport::would_block;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// How often a waiter whose client sent bytes ahead of pairing is checked for a hang-up.
constexpr std::chrono::milliseconds kHangupPoll{250};

std::uint64_t random_seed() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

// A keyed mix of a byte string; the key is drawn at random per table so that clients cannot
// aim their tokens or addresses at one bucket.
std::uint64_t keyed_hash(std::uint64_t seed, const std::uint8_t* p, std::size_t n) {
  std::uint64_t h = seed ^ (n * 0x9E3779B97F4A7C15ULL);
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, p + i, std::min<std::size_t>(8, n - i));
    h ^= w;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
    h *= 0x94D049BB133111EBULL;
    h ^= h >> 29;
  }
  return h;
}

struct AddrHash {
  std::uint64_t seed = random_seed();
  std::size_t operator()(const asio::ip::address& a) const {
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      return keyed_hash(seed, b.data(), b.size());
    }
    auto b = a.to_v6().to_bytes();
    return keyed_hash(seed ^ 6, b.data(), b.size());
  }
};

struct TokenHash {
  std::uint64_t seed = random_seed();
  std::size_t operator()(const RelayToken& t) const { return keyed_hash(seed, t.data(), t.size()); }
};

using PairedSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

std::atomic<std::uint64_t> g_next_conn_id{1};

}  // namespace

struct RelayAddrEntry {
  std::uint64_t active = 0;
  double tokens = 0;
  Clock::time_point refilled_at;
};

// What the connection that completes a pair leaves for the waiter it takes: its own stream,
// its guard (the session holds the completing connection's guard only) and its address.
struct RelayHandover {
  std::optional<tcp::socket> stream;
  std::optional<RelayConnGuard> guard;
  asio::ip::address addr;
};

// A queued waiter. Its stream stays with its own task, which watches it for a hang-up while it
// waits; the session runs in that task once a partner has filled `handover`.
struct RelayWaiter {
  std::uint64_t conn_id;
  std::shared_ptr<PairedSignal> paired;
  asio::ip::address addr;
  std::shared_ptr<RelayHandover> handover;
};

struct RelayWaitSlot {
  std::deque<RelayWaiter> dialers;
  std::deque<RelayWaiter> listeners;
};

struct RelayShared {
  RelayTcpLimits limits;
  double rate = 0;
  std::atomic<std::size_t> permits_free{0};

  std::mutex addr_mutex;  // RelayAddrTable: short sections only, never across a wait
  std::unordered_map<asio::ip::address, RelayAddrEntry, AddrHash> addrs;

  std::mutex wait_mutex;  // RelayWaitTable: lookups and queue operations only
  std::unordered_map<RelayToken, RelayWaitSlot, TokenHash> waits;

  // Spliced directions that may hold a pipe (two descriptors each) at once, so that pipes never
  // take the descriptors that accepting connections needs.
  std::atomic<std::size_t> splice_slots{0};

  static bool try_take(std::atomic<std::size_t>& count) {
    auto n = count.load(std::memory_order_relaxed);
    while (n > 0) {
      if (count.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }
  bool try_take_permit() { return try_take(permits_free); }
  void give_permit() { permits_free.fetch_add(1, std::memory_order_acq_rel); }
};

// ---------------------------------------------------------------------------------------------

asio::ip::address relay_canonical_address(const asio::ip::address& addr) {
  return net::canonical_address(addr);
}

double parse_relay_tcp_rate(std::optional<std::string_view> text) {
  if (!text) return kRelayDefaultRate;
  std::string_view s = *text;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
                                      c == '\v' || c == '\f'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return kRelayDefaultRate;  // "+-5" is no number
  }
  if (s.empty() || s.front() == '+') return kRelayDefaultRate;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return kRelayDefaultRate;
  if (!(v >= 0)) return kRelayDefaultRate;  // negative or not a number
  return v == 0 ? 0.0 : v;  // "-0" is zero: the cap is off
}

// ---------------------------------------------------------------------------------------------

RelayConnGuard::RelayConnGuard(std::shared_ptr<RelayShared> shared, asio::ip::address addr)
    : shared_(std::move(shared)), addr_(std::move(addr)) {}

RelayConnGuard::~RelayConnGuard() {
  if (!shared_) return;  // moved from
  {
    std::lock_guard lock(shared_->addr_mutex);
    auto it = shared_->addrs.find(addr_);
    if (it != shared_->addrs.end()) {
      if (it->second.active <= 1) {
        shared_->addrs.erase(it);
      } else {
        --it->second.active;
      }
    }
  }
  shared_->give_permit();
}

// ---------------------------------------------------------------------------------------------

asio::awaitable<void> relay_tcp_throttle(RelayShared& shared, const asio::ip::address& addr,
                                         std::uint64_t n) {
  const double rate = shared.rate;
  if (!(rate > 0)) co_return;
  const double capacity = std::max(rate, kRelayMinBucket);
  const double need = static_cast<double>(n);
  for (;;) {
    double wait_s = 0;
    {
      std::lock_guard lock(shared.addr_mutex);
      auto it = shared.addrs.find(addr);
      if (it == shared.addrs.end()) co_return;  // no live guard: not charged
      auto& e = it->second;
      auto now = runtime::now();
      double elapsed = now > e.refilled_at
                           ? std::chrono::duration<double>(now - e.refilled_at).count()
                           : 0.0;
      double tokens = std::min(capacity, e.tokens + elapsed * rate);
      if (std::isnan(tokens)) tokens = capacity;
      e.tokens = tokens;
      e.refilled_at = now;
      if (tokens >= need) {
        e.tokens = tokens - need;
        co_return;
      }
      wait_s = (need - tokens) / rate;
    }
    // A rate so small that the wait is not representable sleeps a day at a time.
    constexpr double kMaxWait = 86400.0;
    auto d = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::min(wait_s, kMaxWait)));
    runtime::Timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(kNoThrow);
  }
}

namespace {

// One read of at most buf.size() bytes: tried at once on the non-blocking socket, waiting for
// readiness only when it has nothing, so a busy session costs one system call per read and no
// hand-over to another thread.
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> relay_read(
    tcp::socket& src, std::span<std::uint8_t> buf, bool& waited) {
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = src.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (!would_block(ec)) co_return std::pair{ec, n};
    waited = true;
    auto [wec] = co_await src.async_wait(tcp::socket::wait_read, kNoThrow);
    if (wec) co_return std::pair{wec, std::size_t{0}};
  }
}

// Writes all of `buf`; a write that accepts 0 bytes is a write-zero error.
asio::awaitable<std::error_code> relay_write(tcp::socket& dst, std::span<const std::uint8_t> buf,
                                             bool& waited) {
  while (!buf.empty()) {
    boost::system::error_code ec;
    const std::size_t n = dst.write_some(asio::buffer(buf.data(), buf.size()), ec);
    if (would_block(ec)) {
      waited = true;
      auto [wec] = co_await dst.async_wait(tcp::socket::wait_write, kNoThrow);
      if (wec) co_return std::error_code(wec);
      continue;
    }
    if (ec) co_return std::error_code(ec);
    if (n == 0) co_return std::make_error_code(std::errc::io_error);  // write zero
    buf = buf.subspan(n);
  }
  co_return std::error_code{};
}

// End of stream on the source: the destination's sending side is shut down; a socket that is
// no longer connected counts as success.
std::error_code shut_destination(tcp::socket& dst) {
  boost::system::error_code sec;
  dst.shutdown(tcp::socket::shutdown_send, sec);
  if (sec && sec != asio::error::not_connected) return std::error_code(sec);
  return {};
}

// A non-blocking pipe for one spliced direction, as large as the system lets us make it.
struct SplicePipe {
  int r = -1;
  int w = -1;
  std::size_t capacity = 0;
  SplicePipe() = default;
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;
  ~SplicePipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    (void)::fcntl(w, F_SETPIPE_SZ, static_cast<int>(kRelaySplicePipe));  // may be refused
    const int size = ::fcntl(w, F_GETPIPE_SZ);
    capacity = size > 0 ? static_cast<std::size_t>(size) : 65536;
    return true;
  }
};

std::error_code errno_code(int e) { return std::error_code(e, std::generic_category()); }

// Moves one direction socket -> pipe -> socket without the bytes passing through user space:
// fill the pipe from the source with what it has (up to the pipe's size), then drain the pipe
// into the destination, waiting for readiness only when a socket has nothing or no room.
// nullopt: the sockets do not support splicing and nothing has moved yet (the caller copies).
asio::awaitable<std::optional<std::error_code>> splice_pump(tcp::socket& src, tcp::socket& dst,
                                                            SplicePipe& pipe, bool& shut) {
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  bool moved = false;
  unsigned streak = 0;
  for (;;) {
    bool waited = false;
    ssize_t n = 0;
    for (;;) {
      n = ::splice(src.native_handle(), nullptr, pipe.w, nullptr, pipe.capacity, kFlags);
      if (n >= 0) break;
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN) {
        waited = true;
        auto [wec] = co_await src.async_wait(tcp::socket::wait_read, kNoThrow);
        if (wec) co_return std::error_code(wec);
        continue;
      }
      if (!moved && (e == EINVAL || e == ENOSYS || e == EOPNOTSUPP)) co_return std::nullopt;
      co_return errno_code(e);
    }
    if (n == 0) {
      shut = true;
      co_return shut_destination(dst);
    }
    moved = true;
    auto queued = static_cast<std::size_t>(n);
    while (queued > 0) {
      const ssize_t m = ::splice(pipe.r, nullptr, dst.native_handle(), nullptr, queued, kFlags);
      if (m > 0) {
        queued -= static_cast<std::size_t>(m);
        continue;
      }
      if (m == 0) co_return std::make_error_code(std::errc::io_error);  // write zero
      const int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN) co_return errno_code(e);
      waited = true;
      auto [wec] = co_await dst.async_wait(tcp::socket::wait_write, kNoThrow);
      if (wec) co_return std::error_code(wec);
    }
    co_await count_ready(streak, waited);
  }
}

// Copies one direction through a buffer; every chunk is charged to both addresses when the
// cap is on.
asio::awaitable<std::error_code> copy_pump(tcp::socket& src, tcp::socket& dst,
                                           RelayShared& shared, const asio::ip::address& src_addr,
                                           const asio::ip::address& dst_addr, bool& shut) {
  const bool metered = shared.rate > 0;
  std::vector<std::uint8_t> buf(metered ? kRelayCopyBuffer : kRelayUnmeteredBuffer);
  unsigned streak = 0;
  for (;;) {
    bool waited = false;
    auto [rec, n] = co_await relay_read(src, buf, waited);
    if (rec == asio::error::eof) {
      shut = true;
      co_return shut_destination(dst);
    }
    if (rec) co_return std::error_code(rec);
    if (metered) {
      co_await relay_tcp_throttle(shared, src_addr, n);
      if (dst_addr != src_addr) co_await relay_tcp_throttle(shared, dst_addr, n);
    }
    if (auto wec = co_await relay_write(dst, std::span<const std::uint8_t>(buf.data(), n), waited))
      co_return wec;
    co_await count_ready(streak, waited);
  }
}

}  // namespace

asio::awaitable<std::error_code> relay_tcp_pump(tcp::socket& src, tcp::socket& dst,
                                                RelayShared& shared, asio::ip::address src_addr,
                                                asio::ip::address dst_addr) {
  // The destination's sending side is shut down however the pump ends.
  struct ShutdownOnExit {
    tcp::socket& s;
    bool done = false;
    ~ShutdownOnExit() {
      if (!done) {
        boost::system::error_code ignored;
        s.shutdown(tcp::socket::shutdown_send, ignored);
      }
    }
  } shut{dst};

  {
    boost::system::error_code ec;
    if (src.non_blocking(true, ec); ec) co_return std::error_code(ec);
    if (dst.non_blocking(true, ec); ec) co_return std::error_code(ec);
  }
  // With the cap off nothing needs to see the bytes: splice them when a pipe can be had.
  if (!(shared.rate > 0) && RelayShared::try_take(shared.splice_slots)) {
    struct SlotBack {
      std::atomic<std::size_t>& slots;
      ~SlotBack() { slots.fetch_add(1, std::memory_order_acq_rel); }
    } slot_back{shared.splice_slots};
    SplicePipe pipe;
    if (pipe.open()) {
      if (auto r = co_await splice_pump(src, dst, pipe, shut.done)) co_return *r;
    }
  }
  co_return co_await copy_pump(src, dst, shared, src_addr, dst_addr, shut.done);
}

namespace {

// Completes when a waiting client has gone (end of stream, reset, error) or the wait is
// cancelled. It reads nothing: bytes the client sent after its preamble stay in the socket for
// the partner. While such bytes are queued, read readiness says nothing about a hang-up, so the
// socket is polled for it instead.
asio::awaitable<void> wait_for_hangup(tcp::socket& s) {
  const int fd = s.native_handle();
  for (;;) {
    auto [ec] = co_await s.async_wait(tcp::socket::wait_read, kNoThrow);
    if (ec) co_return;
    std::uint8_t b = 0;
    auto n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return;
    if (n > 0) break;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
  }
  runtime::Timer tick(co_await asio::this_coro::executor);
  for (;;) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) co_return;
    tick.expires_after(kHangupPoll);
    auto [ec] = co_await tick.async_wait(kNoThrow);
    if (ec) co_return;
  }
}

// Runs both directions; ends when both have ended, or as soon as either fails.
asio::awaitable<void> relay_session(tcp::socket own, tcp::socket partner, RelayShared& shared,
                                    asio::ip::address own_addr, asio::ip::address partner_addr) {
  auto direction = [&shared](tcp::socket& src, tcp::socket& dst, asio::ip::address a,
                             asio::ip::address b) -> asio::awaitable<void> {
    auto ec = co_await relay_tcp_pump(src, dst, shared, a, b);
    if (ec) throw std::system_error(ec);
  };
  try {
    co_await (direction(own, partner, own_addr, partner_addr) &&
              direction(partner, own, partner_addr, own_addr));
  } catch (const std::exception&) {
    // session over; both sockets close below
  }
  boost::system::error_code ignored;
  own.close(ignored);
  partner.close(ignored);
}

}  // namespace

asio::awaitable<void> relay_tcp_pair(tcp::socket stream, RelayConnGuard guard,
                                     std::shared_ptr<RelayShared> shared,
                                     asio::ip::address addr) {
  auto ex = co_await asio::this_coro::executor;
  const auto& lim = shared->limits;

  // 1. Exactly 38 bytes within the preamble time.
  transport::RelayPreambleBytes pre{};
  {
    runtime::Timer deadline(ex, lim.preamble_timeout);
    auto r = co_await (asio::async_read(stream, asio::buffer(pre), kNoThrow) ||
                       deadline.async_wait(kNoThrow));
    if (r.index() != 0) co_return;
    auto [ec, n] = std::get<0>(r);
    if (ec || n != pre.size()) co_return;
  }
  // 2. Magic, version, role.
  auto parsed = transport::RelayPreamble::parse(pre);
  if (!parsed) co_return;
  const bool is_dialer = parsed->role == transport::RelayRole::Dialer;
  const RelayToken token = parsed->token;

  // 3.
  const std::uint64_t conn_id = g_next_conn_id.fetch_add(1, std::memory_order_relaxed);

  auto paired = std::make_shared<PairedSignal>(ex, 1);
  auto handover = std::make_shared<RelayHandover>();
  {
    std::lock_guard lock(shared->wait_mutex);
    auto it = shared->waits.find(token);
    if (it == shared->waits.end()) {
      if (shared->waits.size() >= lim.max_tokens) co_return;
      it = shared->waits.emplace(token, RelayWaitSlot{}).first;
    }
    auto& slot = it->second;
    auto& other = is_dialer ? slot.listeners : slot.dialers;
    auto& own = is_dialer ? slot.dialers : slot.listeners;
    if (!other.empty()) {
      // Pairs with the oldest waiter of the other role: the session runs in its task.
      RelayWaiter partner = std::move(other.front());
      other.pop_front();
      partner.handover->stream.emplace(std::move(stream));
      partner.handover->guard.emplace(std::move(guard));
      partner.handover->addr = addr;
      partner.paired->try_send(boost::system::error_code{});
      if (slot.dialers.empty() && slot.listeners.empty()) shared->waits.erase(it);
      co_return;
    }
    if (own.size() >= lim.waiters_per_role) co_return;
    own.push_back(RelayWaiter{conn_id, paired, addr, handover});
  }

  // 4. Waiting: for a partner, the wait limit, or the client's hang-up (a closed client must not
  // keep its permit and its address's count for the rest of the wait).
  runtime::Timer limit(ex, lim.wait_timeout);
  co_await (paired->async_receive(kNoThrow) || limit.async_wait(kNoThrow) || wait_for_hangup(stream));
  bool taken = true;
  {
    std::lock_guard lock(shared->wait_mutex);
    auto it = shared->waits.find(token);
    if (it != shared->waits.end()) {
      auto& own = is_dialer ? it->second.dialers : it->second.listeners;
      auto w = std::find_if(own.begin(), own.end(), [&](const RelayWaiter& x) { return x.conn_id == conn_id; });
      if (w != own.end()) {
        own.erase(w);
        taken = false;
        if (it->second.dialers.empty() && it->second.listeners.empty()) shared->waits.erase(it);
      }
    }
  }
  if (!taken || !handover->stream) co_return;  // the own stream closes here
  { RelayConnGuard released(std::move(guard)); }  // the waiting side's guard ends at hand-over
  co_await relay_session(std::move(stream), std::move(*handover->stream), *shared, addr, handover->addr);
}

std::size_t relay_splice_slots(std::size_t permits) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur == RLIM_INFINITY) return permits;
  return std::min<std::size_t>(permits, static_cast<std::size_t>(lim.rlim_cur / 8));
}

asio::awaitable<void> relay_tcp_accept(tcp::acceptor listener) {
  co_await relay_tcp_accept(std::move(listener), RelayTcpLimits{});
}

namespace {

// splice(2) into a socket whose peer has gone raises SIGPIPE (it has no MSG_NOSIGNAL), which
// would end the whole process for one relayed peer: the process ignores SIGPIPE from the first
// relay on, unless a handler of its own is already installed.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0) return;
    if (current.sa_handler != SIG_DFL) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    (void)::sigaction(SIGPIPE, &ignore, nullptr);
  });
}

}  // namespace

asio::awaitable<void> relay_tcp_accept(tcp::acceptor listener, RelayTcpLimits limits) {
  if (limits.kernel_splice) ignore_sigpipe();
  auto ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<RelayShared>();
  shared->limits = limits;
  shared->rate = limits.rate.value_or(relay_tcp_rate());
  shared->permits_free.store(limits.permits);
  if (limits.kernel_splice) shared->splice_slots.store(relay_splice_slots(limits.permits));
  unsigned failures = 0;

  for (;;) {
    auto [ec, sock] = co_await listener.async_accept(kNoThrow);
    if (ec) {
      if (++failures >= limits.max_accept_failures) co_return;
      runtime::Timer pause(ex, limits.accept_pause);
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    failures = 0;
    (void)platform::close_on_exec(sock.native_handle());
    if (!shared->try_take_permit()) continue;  // `sock` closes

    boost::system::error_code pec;
    auto peer = sock.remote_endpoint(pec);
    if (pec) {
      shared->give_permit();
      continue;
    }
    auto addr = relay_canonical_address(peer.address());
    {
      std::lock_guard lock(shared->addr_mutex);
      auto [it, inserted] = shared->addrs.try_emplace(addr);
      if (inserted) {
        it->second.active = 0;
        it->second.tokens = shared->rate;
        it->second.refilled_at = runtime::now();
      }
      if (it->second.active >= limits.per_address) {
        if (it->second.active == 0) shared->addrs.erase(it);
        shared->give_permit();
        continue;
      }
      ++it->second.active;
    }
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);

    RelayConnGuard guard(shared, addr);
    // Each connection runs on a strand of its own, so a session's two directions never touch
    // one socket from two threads at once.
    auto strand = asio::make_strand(ex);
    asio::co_spawn(strand, relay_tcp_pair(std::move(sock), std::move(guard), shared, addr),
                   asio::detached);
  }
}

}  // namespace nilvo::signal_server
