/*
 * Runs one packet socket: a receive loop hands datagrams to the connection their destination ID
 * names, starts server connections for new Initials and answers some others without a connection.
 * mu_ guards the connection tables, the accept queue, the handle count and the closed flag, while
 * the receive work runs on strand_ and keeps unflushed_ there without a lock. Connections have a
 * lock of their own, and they are closed or aborted from here with mu_ released. New server
 * connections reach accept through push_incoming or push_accept, by way of the acceptor in a
 * group. The endpoint shuts down on close, on a socket error, or once neither handles nor
 * connections are left.
 */
#include "transport/quic/endpoint_impl.hpp"

#include "runtime/inline_completions.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <ngtcp2/ngtcp2_crypto.h>
#include <gnutls/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transport/quic/wait.hpp"

namespace nilvo::transport::quic::detail {

namespace {
// With the buffer size below, the receive loop allocates 32 * 65536 bytes, or 2 MiB, for each
// endpoint.
constexpr std::size_t kRecvSlots = 32;
// UDP lengths have 16 bits, so no single datagram is too long for a slot.
constexpr std::size_t kRecvBuffer = 65536;
// With 256 connections waiting to be accepted, the next one is closed as "server busy".
constexpr std::size_t kMaxAcceptBacklog = 256;
// Bytes received between two turns for the strand's other work (timers, other connections).
constexpr std::size_t kYieldBytes = 1u << 20;
constexpr std::size_t kAnswerEvery = 16;  // packets between two answers within a receive batch
}  // namespace

EndpointImpl::EndpointImpl(std::shared_ptr<PacketSocket> socket, std::optional<ServerConfig> server,
                           std::shared_ptr<HandshakeGate> gate)
    : socket_(std::move(socket)),
      strand_(runtime::make_strand_of(socket_->get_executor())),
      flush_timer_(strand_),
      server_(std::move(server)),
      gate_(std::move(gate)) {
  // Stateless reset tokens are derived from this secret. A constructor has no result to report a
  // failure with, and tokens from a predictable secret would be worthless, so the process ends.
  if (gnutls_rnd(GNUTLS_RND_KEY, reset_secret_.data(), reset_secret_.size()) != 0) std::abort();
  // A gate passed in is shared with the other members of a group; a serving endpoint on its own
  // makes one here.
  if (server_ && !gate_) gate_ = std::make_shared<HandshakeGate>(server_->handshakes);
  accept_before_handshake_ = server_ && server_->accept_before_handshake;
}

EndpointImpl::~EndpointImpl() { socket_->close(); }

// Cannot be part of the constructor, because shared_from_this needs a shared_ptr that already owns
// the object. The captured self keeps the endpoint alive until recv_loop returns, so it is closing
// the socket that ends the loop, not dropping references.
void EndpointImpl::start() { 
  asio::co_spawn(
      strand_,
      [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->recv_loop(); },
      asio::detached);
}

void EndpointImpl::set_server(std::optional<ServerConfig> server) {
  std::lock_guard lock(mu_);
  server_ = std::move(server);
  // An existing gate is kept with its old limits, so its counts and its token secret carry on when
  // the configuration changes.
  if (server_ && !gate_) gate_ = std::make_shared<HandshakeGate>(server_->handshakes);
  // Stopping serving keeps the way connections already made are handed out.
  if (server_) accept_before_handshake_ = server_->accept_before_handshake;
}

void EndpointImpl::add_handle() {
  std::lock_guard lock(mu_);
  ++handles_;
}

// Only the last handle does more than count down. Connections already accepted go on, and
// remove_conn shuts the endpoint down when the last of them is gone.
void EndpointImpl::release_handle() {
  std::unique_lock lock(mu_);
  if (--handles_ > 0) return;
  // Nobody can accept any more: connections still waiting in the queue are refused.
  auto waiting = std::move(accept_q_);
  accept_q_.clear();
  // handle_datagram reads server_ under the same lock, so no lookup after this point starts a
  // connection.
  server_.reset();
  const bool idle = conns_.empty();
  if (idle) {
    shutdown_locked(lock);
    return;
  }
  // mu_ is let go before the closes: a call back into the endpoint, such as remove_conn, would
  // otherwise lock it twice.
  lock.unlock();
  static constexpr std::string_view kBye = "endpoint closed";
  for (auto& c : waiting) {
    c->close(0, std::span(reinterpret_cast<const std::uint8_t*>(kBye.data()), kBye.size()));
  }
}

// Expects the lock held and releases it before closing the socket, but returns with it still held
// if the endpoint was closed already. Callers therefore touch no guarded state afterwards. closed_
// is set before the waiters are woken so that their conditions see it.
void EndpointImpl::shutdown_locked(std::unique_lock<std::mutex>& lock) {
  if (closed_) return;
  closed_ = true;
  accept_waiters_.complete_all({});
  idle_waiters_.complete_all({});
  lock.unlock();
  socket_->close();
}

void EndpointImpl::close() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  // The tables are emptied under the lock and the connections aborted without it. An abort that
  // leads to remove_conn then finds its entries gone and may even shut the endpoint down, in which
  // case the second shutdown_locked below returns at once.
  auto conns = std::move(conns_);
  conns_.clear();
  by_cid_.clear();
  accept_q_.clear();
  lock.unlock();
  for (const auto& c : conns) c->abort_endpoint_closed();
  lock.lock();
  shutdown_locked(lock);
}

bool EndpointImpl::is_closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t EndpointImpl::connection_count() {
  std::lock_guard lock(mu_);
  return conns_.size();
}

HandshakeStats EndpointImpl::handshake_stats() {
  std::shared_ptr<HandshakeGate> gate;
  {
    std::lock_guard lock(mu_);
    gate = gate_;
  }
  return gate ? gate->stats() : HandshakeStats{};
}

// Called for each ID of a connection: by_cid_ routes packets, conns_ holds the connection itself
// for counting and closing. After close nothing is entered, so a late connection cannot refill the
// emptied tables.
void EndpointImpl::register_cid(const std::string& cid, const std::shared_ptr<ConnImpl>& conn) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  by_cid_[cid] = conn;
  conns_.insert(conn);
}

// Retires a single ID; the connection stays in conns_ until remove_conn, even with no ID left.
void EndpointImpl::unregister_cid(const std::string& cid) {
  std::lock_guard lock(mu_);
  by_cid_.erase(cid);
}

void EndpointImpl::remove_conn(const std::shared_ptr<ConnImpl>& conn,
                               const std::vector<std::string>& cids) {
  // Done before mu_ is locked, so this method does not hold the mutexes of two endpoints at once.
  if (auto a = acceptor_.lock()) a->drop_accept(conn);
  std::unique_lock lock(mu_);
  for (const auto& c : cids) {
    auto it = by_cid_.find(c);
    // register_cid overwrites, so the ID may belong to another connection by now; that entry is
    // left alone.
    if (it != by_cid_.end() && it->second == conn) by_cid_.erase(it);
  }
  conns_.erase(conn);
  std::erase(accept_q_, conn);
  if (conns_.empty()) idle_waiters_.complete_all({});
  // Has to stay last, since shutdown_locked lets go of the lock.
  if (handles_ == 0 && conns_.empty()) shutdown_locked(lock);
}

void EndpointImpl::drop_accept(const std::shared_ptr<ConnImpl>& conn) {
  std::lock_guard lock(mu_);
  std::erase(accept_q_, conn);
}

// Must run before start: both fields are written without mu_ and then read by the receive loop.
// The acceptor itself keeps acceptor_ empty, otherwise push_accept would call itself without end.
void EndpointImpl::join_group(std::vector<std::weak_ptr<EndpointImpl>> members, std::weak_ptr<EndpointImpl> acceptor) {
  group_ = std::move(members);
  if (acceptor.lock().get() != this) acceptor_ = std::move(acceptor);
}

bool EndpointImpl::routes_cid(const std::string& cid) {
  std::lock_guard lock(mu_);
  return !closed_ && by_cid_.contains(cid);
}

// Looks for the member that knows the ID and posts the packet to that member's strand, where its
// list of unflushed connections is used without a lock. The bytes are copied because `data` points
// into a receive buffer that is soon used again.
bool EndpointImpl::forward_to_member(const UdpEndpoint& from, const std::uint8_t* data, std::size_t len,
                                     const std::string& cid) {
  for (const auto& w : group_) {
    auto m = w.lock();
    if (!m || m.get() == this || !m->routes_cid(cid)) continue;
    asio::post(m->strand_, [m, from, packet = std::vector<std::uint8_t>(data, data + len)] {
      m->receive_forwarded(from, packet);
    });
    return true;
  }
  return false;
}

void EndpointImpl::receive_forwarded(const UdpEndpoint& from, const std::vector<std::uint8_t>& packet) {
  std::vector<std::shared_ptr<ConnImpl>> touched;
  Run run;
  // The last argument stops a second forwarding. If the ID has gone since routes_cid found it, the
  // packet is treated here like any other with an unknown ID.
  handle_datagram(from, packet.data(), packet.size(), now_ts(), touched, run, true);
  // Gives the connection's lock back before after_receive is called, as the receive loop does.
  run.end();
  for (auto& c : touched) {
    c->after_receive();
    if (std::find(unflushed_.begin(), unflushed_.end(), c) == unflushed_.end()) unflushed_.push_back(c);
  }
  flush_on_dry();
}

// push_accept and push_incoming test the same flag in opposite ways, so while it stays unchanged a
// connection is queued by just one of them: by push_incoming when it is set, by push_accept when
// it is not.
void EndpointImpl::push_accept(std::shared_ptr<ConnImpl> conn) {
  if (auto a = acceptor_.lock()) {
    a->push_accept(std::move(conn));
    return;
  }
  std::lock_guard lock(mu_);
  if (accept_before_handshake_) return;  // handed out when it was made
  queue_accept_locked(std::move(conn));
}

void EndpointImpl::push_incoming(std::shared_ptr<ConnImpl> conn) {
  if (auto a = acceptor_.lock()) {
    a->push_incoming(std::move(conn));
    return;
  }
  std::lock_guard lock(mu_);
  if (accept_before_handshake_) queue_accept_locked(std::move(conn));
}

// Expects mu_ to be held. With no handle left there is nobody to accept, so the connection is
// refused just as with a full queue.
void EndpointImpl::queue_accept_locked(std::shared_ptr<ConnImpl> conn) {
  if (closed_ || handles_ == 0 || accept_q_.size() >= kMaxAcceptBacklog) {
    static constexpr std::string_view kBusy = "server busy";
    // Cannot close under the connection's lock (push_accept's caller may hold it). Queue a close.
    asio::post(socket_->get_executor(), [conn] {
      conn->close(0, std::span(reinterpret_cast<const std::uint8_t*>(kBusy.data()), kBusy.size()));
    });
    return;
  }
  accept_q_.push_back(std::move(conn));
  accept_waiters_.complete_all({});
}

// The token is computed from the ID and the secret and not stored, so a reset can be sent for an
// ID that is no longer in the tables.
void EndpointImpl::stateless_reset_token(std::uint8_t* token, const std::uint8_t* cid,
                                         std::size_t cidlen) const {
  ngtcp2_cid c;
  ngtcp2_cid_init(&c, cid, cidlen);
  ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(), &c);
}

asio::awaitable<std::expected<std::shared_ptr<ConnImpl>, std::string>> EndpointImpl::connect(
    UdpEndpoint remote, ClientConfig config) {
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return std::unexpected(std::string("endpoint closed"));
  }
  if (!config.tls) co_return std::unexpected(std::string("no TLS configuration"));
  UdpEndpoint local = socket_->local_endpoint();
  // An IPv4 socket cannot reach an IPv6 address. The opposite pair is not turned away here.
  if (local.address().is_v4() && remote.address().is_v6()) {
    co_return std::unexpected(std::string("address family not supported by the endpoint"));
  }
  auto conn = std::make_shared<ConnImpl>(shared_from_this(), socket_, false,
                                         std::move(config.transport), config.tls, local, remote);
  // A connection that fails to initialise is dropped before start. On success the caller gets it
  // with the handshake still under way.
  if (auto r = conn->init_client(config.server_name); !r) co_return std::unexpected(r.error());
  conn->start();
  co_return conn;
}

asio::awaitable<std::expected<std::shared_ptr<ConnImpl>, std::string>> EndpointImpl::accept() {
  auto self = shared_from_this();
  std::shared_ptr<ConnImpl> conn;
  bool closed = false;
  // The condition itself takes the connection out, so testing and taking are one step and two
  // waiting callers do not get the same one. The queue is looked at first: connections already
  // queued are still handed out after serving has stopped.
  co_await wait_on(self, mu_, accept_waiters_, [&] {
    if (!accept_q_.empty()) {
      conn = std::move(accept_q_.front());
      accept_q_.pop_front();
      return true;
    }
    if (closed_ || !server_) {
      closed = true;
      return true;
    }
    return false;
  });
  if (closed) co_return std::unexpected(std::string("endpoint closed"));
  co_return conn;
}

asio::awaitable<void> EndpointImpl::wait_idle() {
  auto self = shared_from_this();
  // Also ends on close, which empties conns_ and completes these waiters.
  co_await wait_on(self, mu_, idle_waiters_, [&] { return conns_.empty(); });
}

// Receives batches until the socket is dry, then wakes readers and waits for more. It runs on
// strand_, so the flush timer and forwarded packets get their turn only while it is suspended.
asio::awaitable<void> EndpointImpl::recv_loop() {
  std::vector<std::uint8_t> storage(kRecvSlots * kRecvBuffer);
  std::array<RecvSlot, kRecvSlots> slots;
  std::vector<std::shared_ptr<ConnImpl>> touched;
  auto& unflushed = unflushed_;  // readers woken only once the socket is dry
  int batches_since_flush = 0;
  std::size_t bytes_since_yield = 0;
  Run run;
  const bool short_drains = socket_->short_receive_drains();
  bool drained = false;  // the last batch was short on a socket where that means empty
  for (;;) {
    for (std::size_t i = 0; i < kRecvSlots; ++i) {
      slots[i].buffer = std::span(storage.data() + i * kRecvBuffer, kRecvBuffer);
    }
    // After a batch that proved the socket empty, a would-block result stands in for the next
    // receive call and saves it. The exchange clears the flag, so the call after the wait is a
    // real one.
    auto r = std::exchange(drained, false)
                 ? std::expected<std::size_t, std::error_code>(
                       std::unexpected(std::make_error_code(std::errc::operation_would_block)))
                 : socket_->try_receive(slots);
    if (!r) {
      if (is_would_block(r.error())) {
        flush_on_dry();
        batches_since_flush = 0;
        if (co_await socket_->wait_readable() && is_closed()) break;
        if (is_closed()) break;
        continue;
      }
      if (is_closed()) break;
      // Some other socket error: the socket is unusable. End every connection on it.
      close();
      break;
    }
    std::size_t unanswered = 0;
    {
      // The tasks whose waits these packets end run on this thread (while its traffic is light).
      runtime::ArmedCompletions armed;
      for (std::size_t i = 0; i < *r; ++i) {
        const auto& s = slots[i];
        const ngtcp2_tstamp ts = now_ts();
        // A slot may hold several datagrams end to end: 3000 bytes with a segment size of 1200 are
        // handled as 1200, 1200 and 600. Without a segment size the slot is one datagram, and an
        // empty slot skips the loop, so a step of 0 does no harm.
        const std::size_t seg = s.segment_size > 0 ? s.segment_size : s.len;
        for (std::size_t off = 0; off < s.len; off += seg) {
          handle_datagram(s.from, s.buffer.data() + off, std::min(seg, s.len - off), ts, touched, run);
          ++unanswered;
        }
        // The run still holds its connection's lock, which has to be free before after_receive
        // below.
        run.end();
        bytes_since_yield += s.len;
        runtime::note_traffic(s.len);
        // Answer every few dozen packets (an offloaded burst of the peer fills one slot) and at the
        // end of the batch: acknowledgements held back for a whole batch stretch the peer's round
        // trip and stall its window.
        if (unanswered < kAnswerEvery && i + 1 < *r) continue;
        // Reached at the last slot or with 16 packets or more: slots of 10 and 8 packets are
        // answered together, after 18.
        unanswered = 0;
        for (auto& c : touched) {
          c->after_receive();
          if (std::find(unflushed.begin(), unflushed.end(), c) == unflushed.end()) unflushed.push_back(c);
        }
        touched.clear();
      }
    }
    // Lets the flush timer tell whether batches came in while it was running.
    ++rx_batches_;
    drained = short_drains && *r < kRecvSlots;
    if (++batches_since_flush >= 8) {
      runtime::ArmedCompletions armed;
      // A busy socket must not hold small reads back for long, on connections it brings no more
      // packets for either.
      std::erase_if(unflushed, [](const std::shared_ptr<ConnImpl>& c) { return !c->flush_readers(kReaderWake); });
      batches_since_flush = 0;
    }
    if (bytes_since_yield >= kYieldBytes) {
      // The connections' senders answered inline above; their timers and the other handlers of
      // the strand get their turn now and then on a busy socket.
      bytes_since_yield = 0;
      co_await asio::post(strand_, asio::use_awaitable);
    }
  }
}

// Nothing is kept for later here: the list is cleared whatever flush_readers returns.
void EndpointImpl::flush_all_readers() {
  runtime::ArmedCompletions armed;
  for (auto& c : unflushed_) (void)c->flush_readers(0);
  unflushed_.clear();
}

void EndpointImpl::flush_on_dry() {
  runtime::ArmedCompletions armed;
  // Connections for which flush_readers returns true stay on the list for the timer to look at
  // again.
  std::erase_if(unflushed_, [](const std::shared_ptr<ConnImpl>& c) { return !c->flush_readers(kDryReaderWake); });
  if (unflushed_.empty() || flush_armed_) return;
  // More packets usually follow within the delay, and the readers then wake with more to read.
  flush_armed_ = true;
  // Setting the expiry cancels a wait already pending, which is why flush_armed_ allows one at a
  // time.
  flush_timer_.expires_after(kDryReaderDelay);
  // The weak reference keeps a pending timer from holding the endpoint alive. The batch count is
  // noted at arming: 7 then and 7 now means a quiet socket, while 9 now means packets came.
  flush_timer_.async_wait([weak = weak_from_this(), batches = rx_batches_](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before flush_on_dry is called below, which would otherwise take the timer for still
    // running and set no new one.
    self->flush_armed_ = false;
    if (ec == asio::error::operation_aborted) return;
    if (self->rx_batches_ == batches) {
      self->flush_all_readers();  // quiet all along
    } else {
      self->flush_on_dry();  // packets came: the readers due now, and another look later
    }
  });
}

// A run is a row of packets from one address to one connection ID. Its lock stays held between
// them, which saves the lookup and the locking for each packet. Lengths are compared first so that
// memcmp covers IDs of equal size.
bool EndpointImpl::Run::matches(const UdpEndpoint& f, const ngtcp2_version_cid& vc) const {
  return conn && vc.dcidlen == dcidlen && std::memcmp(vc.dcid, dcid.data(), dcidlen) == 0 &&
         f == from;
}

// The mutex lives inside the connection, so it is unlocked before the reference that may be the
// last one goes. Ending an empty run does nothing.
void EndpointImpl::Run::end() {
  if (lock.owns_lock()) lock.unlock();
  lock = {};
  conn.reset();
}

// Finds or starts the connection for one datagram and feeds it in, leaving the connection's lock
// in `run` for the packets that follow. Connections that got a packet are added to `touched`, for
// the caller to answer.
void EndpointImpl::handle_datagram(const UdpEndpoint& from, const std::uint8_t* data,
                                   std::size_t len, ngtcp2_tstamp ts,
                                   std::vector<std::shared_ptr<ConnImpl>>& touched, Run& run,
                                   bool forwarded) {
  ngtcp2_version_cid vc;
  // Short-header packets do not carry the length of their connection ID, so the decoder has to be
  // told the one used here.
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv == 0 && run.matches(from, vc)) {
    run.conn->on_packet_locked(from, data, len, ts);
    return;
  }
  // Must come before the lock further down: the packet may carry another ID of the same
  // connection, whose mutex would then be locked twice.
  run.end();
  // Here the header was read but names a version the library does not support. An endpoint that is
  // not serving stays silent.
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    bool serving;
    {
      std::lock_guard lock(mu_);
      serving = server_.has_value();
    }
    if (serving) send_version_negotiation(from, vc);
    return;
  }
  if (rv != 0) return;
  std::shared_ptr<ConnImpl> conn;
  std::optional<ServerConfig> server;  // copied only when a connection may start
  bool started = false;
  const std::string cid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    auto it = by_cid_.find(cid);
    if (it != by_cid_.end()) {
      conn = it->second;
    } else if (vc.version != 0 && server_) {
      // Packets with version 0, such as those with a short header, cannot start a connection.
      server = server_;
    }
  }
  // Asked with mu_ released, because the search takes the other members' locks and two members
  // searching each other could deadlock. It comes before a new connection is started, so that an
  // ID served by another member is not taken for a new one.
  if (!conn && !forwarded && !group_.empty() && forward_to_member(from, data, len, cid)) return;
  if (!conn && server) {
    ngtcp2_pkt_hd hd;
    // Only an Initial opens a connection; other long-header packets with an unknown ID are
    // dropped.
    if (ngtcp2_accept(&hd, data, len) != 0 || hd.type != NGTCP2_PKT_INITIAL) return;
    conn = start_server_conn(from, hd, *server);
    if (!conn) return;
    started = true;
  }
  if (!conn) {
    if (vc.version == 0) send_stateless_reset(from, vc.dcid, vc.dcidlen, len);
    return;
  }
  run.lock = std::unique_lock(conn->mu);
  conn->on_packet_locked(from, data, len, ts);
  if (started) {
    // A new connection's sender starts once its first packet has given it keys to send with,
    // and outside its lock: the sender's first pass runs at once, on this strand.
    run.end();
    conn->start();
    push_incoming(conn);
  } else if (vc.dcidlen <= run.dcid.size()) {
    // vc.dcid points into the packet's buffer, so the run keeps its own copy. An ID too long for
    // the array makes no run, and the next packet is looked up anew.
    std::memcpy(run.dcid.data(), vc.dcid, vc.dcidlen);
    run.dcidlen = vc.dcidlen;
    run.from = from;
    run.conn = conn;
  } else {
    run.end();
  }
  // Packets that took the shortcut at the top need no entry: touched is cleared only after a run
  // has ended, so the run's first packet has already entered the connection.
  if (std::find(touched.begin(), touched.end(), conn) == touched.end()) touched.push_back(std::move(conn));
}

std::shared_ptr<ConnImpl> EndpointImpl::start_server_conn(const UdpEndpoint& from, const ngtcp2_pkt_hd& hd,
                                                          const ServerConfig& server) {
  const auto& limits = gate_->limits();
  auto address = from.address();
  // An IPv6 socket may report an IPv4 peer as a mapped address; unmapping it lets the gate see the
  // peer under one form.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  ngtcp2_cid odcid;
  bool validated = false;
  const auto token = packet_token(hd);
  // The first byte tells Retry tokens from others. With another kind of token the client simply
  // counts as not validated.
  if (!token.empty() && token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    const auto lifetime = std::chrono::duration_cast<std::chrono::nanoseconds>(limits.retry_token_lifetime);
    const int rv = ngtcp2_crypto_verify_retry_token(
        &odcid, token.data(), token.size(), gate_->token_secret().data(), gate_->token_secret().size(), hd.version,
        reinterpret_cast<const ngtcp2_sockaddr*>(from.data()), static_cast<ngtcp2_socklen>(from.size()), &hd.dcid,
        static_cast<ngtcp2_duration>(lifetime.count()), now_ts());
    if (rv != 0) {
      // Expired, forged, or from another run of this endpoint: the client may not be sent a
      // second Retry, so it is told at once.
      gate_->count_bad_token();
      send_invalid_token(from, hd);
      return nullptr;
    }
    // The token came back from the address it was made for, so the client does receive there.
    validated = true;
  }
  switch (gate_->admit(address, validated)) {
    case HandshakeGate::Verdict::Retry: send_retry(from, hd); return nullptr;
    case HandshakeGate::Verdict::Drop: return nullptr;
    case HandshakeGate::Verdict::Admit: break;
  }
  auto conn = std::make_shared<ConnImpl>(shared_from_this(), socket_, true, server.transport, server.tls,
                                         socket_->local_endpoint(), from);
  // Attached before init_server, so that a failure there gives the slot back when conn is dropped.
  conn->hold_handshake_slot(gate_, address);  // given back when the connection goes, at the latest
  // After a Retry hd.dcid is the ID chosen in send_retry, so the client's first one, recovered
  // from the token, is passed as well.
  if (!conn->init_server(hd, validated ? &odcid : nullptr)) return nullptr;
  return conn;
}

// The result is ignored because no state is kept for these answers; a client that hears nothing
// sends its Initial again.
void EndpointImpl::send_one(const UdpEndpoint& to, std::span<const std::uint8_t> packet) {
  (void)socket_->try_send(to, std::span(&packet, 1));
}

// Keeps nothing about the client. The new ID and the client's address and original ID are bound
// into the token, and the client's next Initial brings both token and ID back for
// start_server_conn to verify.
void EndpointImpl::send_retry(const UdpEndpoint& to, const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  if (gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen) != 0) return;
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const auto tokenlen = ngtcp2_crypto_generate_retry_token(
      token.data(), gate_->token_secret().data(), gate_->token_secret().size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(to.data()), static_cast<ngtcp2_socklen>(to.size()), &scid, &hd.dcid,
      now_ts());
  if (tokenlen < 0) return;
  std::array<std::uint8_t, 256> buf;
  const auto n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                           token.data(), static_cast<std::size_t>(tokenlen));
  if (n > 0) send_one(to, std::span(buf.data(), static_cast<std::size_t>(n)));
}

void EndpointImpl::send_invalid_token(const UdpEndpoint& to, const ngtcp2_pkt_hd& hd) {
  std::array<std::uint8_t, 256> buf;
  // The IDs change places: the client's source ID becomes the destination, by which it recognises
  // the answer. No connection is created for this.
  const auto n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), hd.version, &hd.scid, &hd.dcid,
                                                      NGTCP2_INVALID_TOKEN, nullptr, 0);
  if (n > 0) send_one(to, std::span(buf.data(), static_cast<std::size_t>(n)));
}

void EndpointImpl::send_version_negotiation(const UdpEndpoint& to, const ngtcp2_version_cid& vc) {
  std::array<std::uint8_t, 256> buf;
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused;
  // Random filler for the bits of the first byte that have no meaning in this packet.
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  const auto n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid,
                                                      vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
  if (n <= 0) return;
  std::span<const std::uint8_t> one(buf.data(), static_cast<std::size_t>(n));
  (void)socket_->try_send(to, std::span(&one, 1));
}

void EndpointImpl::send_stateless_reset(const UdpEndpoint& to, const std::uint8_t* dcid,
                                        std::size_t dcidlen, std::size_t received_len) {
  // Only for packets long enough that our reply is smaller and still looks like a short-header
  // packet; never for packets of a foreign connection-ID length.
  constexpr std::size_t kMinReply = 41;
  if (dcidlen != kCidLen || received_len <= kMinReply + 1) return;
  std::array<std::uint8_t, 64> buf;
  // Staying below the received size makes resets that two endpoints send each other shrink until
  // neither answers. A packet of 50 bytes gives a total of 49, one of 1200 gives 64.
  const std::size_t total = std::min(received_len - 1, buf.size());
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  stateless_reset_token(token, dcid, dcidlen);
  std::array<std::uint8_t, 64> rnd;
  // Leaves room for the first byte and the 16-byte token: a total of 49 gives 32 random bytes.
  const std::size_t randlen = total - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  gnutls_rnd(GNUTLS_RND_NONCE, rnd.data(), randlen);
  const auto n = ngtcp2_pkt_write_stateless_reset(buf.data(), buf.size(), token, rnd.data(), randlen);
  if (n <= 0) return;
  std::span<const std::uint8_t> one(buf.data(), static_cast<std::size_t>(n));
  (void)socket_->try_send(to, std::span(&one, 1));
}

}  // namespace nilvo::transport::quic::detail
