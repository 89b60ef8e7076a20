// The sender of one connection: timers, packet writing in batches, closing and draining.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <utility>

#include "runtime/inline_completions.hpp"
#include "transport/quic/conn_impl.hpp"
#include "transport/quic/endpoint_impl.hpp"
#include "transport/quic/io_thread.hpp"

namespace nilvo::transport::quic::detail {

namespace {

// A send time closer than this is taken as now: a timer wake-up costs more than the burst it
// would spread, and a sender paced at that grain starves its own rate samples (and with them
// the library's window).
constexpr ngtcp2_duration kPacingSlack = NGTCP2_MILLISECONDS;
// At most this many passes follow one another for deadlines that are already due, before the
// sender waits on its timer (which yields to the other handlers of its thread).
constexpr int kExpiredRepeats = 2;

std::chrono::steady_clock::time_point to_time_point(ngtcp2_tstamp ts) {
  const auto now = std::chrono::steady_clock::now();
  const auto cap = now.time_since_epoch() + std::chrono::hours(1);
  if (ts >= static_cast<ngtcp2_tstamp>(cap.count())) return now + std::chrono::hours(1);
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ts));
}

bool same_address(const ngtcp2_addr& a, const UdpEndpoint& b) {
  return a.addrlen == b.size() && std::memcmp(a.addr, b.data(), a.addrlen) == 0;
}

UdpEndpoint to_endpoint(const ngtcp2_addr& a) {
  UdpEndpoint ep;
  std::memcpy(ep.data(), a.addr, a.addrlen);
  ep.resize(a.addrlen);
  return ep;
}

bool send_pending(const StreamState& s) {
  return !s.closed && !s.tx_reset && !s.tx_stopped && !s.tx_blocked &&
         (s.tx.unsent() > 0 || (s.fin_requested && !s.fin_sent && !s.appending));
}

}  // namespace

void ConnImpl::start() {
  asio::co_spawn(
      strand_, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->run(); },
      asio::detached);
}

void ConnImpl::wake() {
  wake_pending_.store(true, std::memory_order_release);
  if (runtime::running_in_strand(strand_)) {
    // On the engine strand already (the receive loop): no hand-off needed.
    timer_.cancel();
    return;
  }
  if (!wake_posted_.exchange(true, std::memory_order_acq_rel)) {
    asio::post(strand_, [self = shared_from_this()] {
      self->wake_posted_.store(false, std::memory_order_release);
      self->timer_.cancel();
    });
  }
}

void ConnImpl::send_now() {
  // On the strand, or on the engine thread that alone runs the strand's io_context while no
  // handler of the strand is on its stack (a task's answer to a packet, written while the chain
  // of tasks that packet woke goes on): nothing else of the strand runs meanwhile, and the pass
  // sends the message now instead of after the rest of the chain. The write's wake, queued on
  // the strand, then finds nothing left to send. From any other thread that wake serves.
  if (runtime::running_in_strand(strand_) || on_engine_thread_of(strand_)) send_inline();
}

void ConnImpl::make_ready_locked(const std::shared_ptr<StreamState>& s) {
  if (!s->in_ready && send_pending(*s)) {
    s->in_ready = true;
    ready_.push_back(s);
  }
}

asio::awaitable<void> ConnImpl::run() {
  auto self = shared_from_this();
  for (;;) {
    wake_pending_.store(false, std::memory_order_release);
    bool alive = true;
    for (;;) {
      if (pending_count_ > 0) {
        if (co_await socket_->wait_writable()) {
          pending_count_ = 0;  // the socket failed: these packets are lost
        } else {
          flush_pending();
          if (pending_count_ > 0) continue;
        }
      }
      const Pass p = send_pass();
      if (p == Pass::Dead) {
        alive = false;
        break;
      }
      if (p == Pass::Idle) break;
    }
    if (!alive) break;
    if (wake_pending_.load(std::memory_order_acquire)) continue;
    armed_ = deadline_;
    timer_.expires_at(to_time_point(deadline_));
    parked_ = true;
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    parked_ = false;
  }
  release_handshake_slot();
  std::vector<std::string> cids;
  {
    std::lock_guard lock(mu);
    state_ = ConnState::Dead;
    cids = cids_;
    set_reason_locked({CloseReason::Kind::LocalTransport, 0, "closed"});
  }
  if (auto ep = endpoint_.lock()) ep->remove_conn(self, cids);
}

void ConnImpl::send_inline() {
  // The sender is parked on its timer (or between rounds) whenever it is not inside a round: this
  // pass runs in its place, on the same strand, without a hand-off to another thread.
  if (!parked_) {
    wake_pending_.store(true, std::memory_order_release);
    return;
  }
  const Pass p = send_pass();
  // The sender takes over when the socket is full or the connection ended; it re-arms its timer
  // when the next deadline moved before the one it waits for.
  if (p != Pass::Idle || deadline_ < armed_) timer_.cancel();
}

std::size_t ConnImpl::write_close_locked(std::uint8_t* dest, std::size_t destlen, ngtcp2_tstamp ts) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, dest, destlen,
                                                    &*close_pending_, ts);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

ngtcp2_tstamp ConnImpl::liveness_pass_locked(ngtcp2_tstamp ts) {
  const auto& l = transport_.liveness;
  if (l.silence_limit.count() <= 0 || state_ != ConnState::Established || last_rx_ok_ == 0 || probing_) return 0;
  const ngtcp2_tstamp probe_at = last_rx_ok_ + to_duration(l.probe_after);
  if (ts < probe_at) return probe_at;
  // The library sends a keep-alive once nothing has gone out for its interval: made short, it
  // asks the peer now and again each probe interval, until a packet comes (the acknowledgement).
  probing_ = true;
  ngtcp2_conn_set_keep_alive_timeout(conn_, to_duration(l.probe_interval));
  return 0;
}

void ConnImpl::liveness_heard_locked() {
  if (!probing_) return;
  probing_ = false;
  ngtcp2_conn_set_keep_alive_timeout(conn_, to_duration(transport_.keep_alive_interval));
}

// The probe packets the library allows after a probe timeout of the application's packets.
constexpr unsigned kPtoProbePackets = 2;

ConnImpl::Pass ConnImpl::send_pass() {
  // Writers woken by the room this pass makes run on this thread (while its traffic is light).
  runtime::ArmedCompletions armed;
  // Passes made again at once because the next deadline had already passed as the pass ended.
  int expired_repeats = 0;
  for (;;) {
    std::size_t count = 0;
    bool again = false;
    bool close_written = false;  // this pass's batch is our CONNECTION_CLOSE
    {
      std::unique_lock lock(mu);
      const ngtcp2_tstamp ts = clock_locked(now_ts());
      apply_rx_credit_locked();
      const ngtcp2_tstamp probe_at = liveness_pass_locked(ts);
      if (state_ == ConnState::Handshaking || state_ == ConnState::Established) {
        if (!close_pending_ && ngtcp2_conn_get_expiry(conn_) <= ts) {
          const ConnInfo before = conn_info(conn_);
          const int rv = ngtcp2_conn_handle_expiry(conn_, ts);
          bool pto;
          if (before.pto_count) {
            pto = conn_info(conn_).pto_count > before.pto_count;
          } else {
            // The library does not tell a probe timeout from its other timers: an expiry a
            // whole probe timeout after our last packet, with packets in flight, is taken as one.
            pto = before.bytes_in_flight > 0 && last_tx_ts_ != 0 && ts >= last_tx_ts_ + ngtcp2_conn_get_pto(conn_);
          }
          if (pto) pto_probes_ = kPtoProbePackets;
          if (rv == NGTCP2_ERR_IDLE_CLOSE) {
            set_reason_locked({CloseReason::Kind::TimedOut, 0, {}});
            state_ = ConnState::Dead;
          } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
            set_reason_locked({CloseReason::Kind::HandshakeFailed, 0, "handshake timed out"});
            state_ = ConnState::Dead;
          } else if (rv != 0) {
            fail_locked(rv);
          }
        }
      }
      const ngtcp2_tstamp idle_end = peer_silence_end_locked();
      if (state_ == ConnState::Established && idle_end != 0 && ts >= idle_end) {
        set_reason_locked({CloseReason::Kind::TimedOut, 0, {}});
        state_ = ConnState::Dead;
      }
      if (state_ == ConnState::Dead) return Pass::Dead;

      if (close_pending_ && state_ != ConnState::Closing && state_ != ConnState::Draining) {
        const std::size_t n = write_close_locked(slots_.data(), slot_size_, ts);
        if (n == 0) {
          state_ = ConnState::Dead;
          return Pass::Dead;
        }
        close_packet_.assign(slots_.data(), slots_.data() + n);
        slot_len_[0] = n;
        slot_to_[0] = remote_;
        count = 1;
        state_ = ConnState::Closing;
        period_end_ = ts + 3 * ngtcp2_conn_get_pto(conn_);
        close_written = true;
      }
      if (state_ == ConnState::Closing || state_ == ConnState::Draining) {
        if (period_end_ == 0) period_end_ = ts + 3 * ngtcp2_conn_get_pto(conn_);
        if (ts >= period_end_) {
          state_ = ConnState::Dead;
          return Pass::Dead;
        }
        if (close_resend_ && count == 0) {
          close_resend_ = false;
          std::memcpy(slots_.data(), close_packet_.data(), close_packet_.size());
          slot_len_[0] = close_packet_.size();
          slot_to_[0] = remote_;
          count = 1;
        }
        deadline_ = period_end_;
      } else {
        const std::size_t mtu = tx_payload_size_locked();
        const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
        const std::size_t max_pkts = std::clamp<std::size_t>(quantum / std::max<std::size_t>(mtu, 1), 1, kMaxBatch);
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        while (count < max_pkts) {
          std::uint8_t* dest = slots_.data() + count * slot_size_;
          const ngtcp2_ssize n = write_packet_locked(dest, destlen_, &ps.path, ts);
          if (n < 0) {
            fail_locked(static_cast<int>(n));
            break;
          }
          if (n == 0) break;
          slot_len_[count] = static_cast<std::size_t>(n);
          slot_to_[count] = same_address(ps.path.remote, remote_) ? remote_ : to_endpoint(ps.path.remote);
          ++count;
        }
        if (count > 0) {
          // Every burst counts against the pacing rate, a short one too: a burst cut short by
          // the window that set no send time let the next acknowledgement release a full burst
          // at once, and on a long path such back-to-back bursts overflow the bottleneck's queue
          // (on a 50 ms path with 1% loss the library's BBR then stayed near 10 MB/s in about
          // half the runs).
          ngtcp2_conn_update_pkt_tx_time(conn_, ts);
          last_tx_ts_ = ts;
          packets_sent_ += count;
          ++batches_sent_;
        }
        deadline_ = ngtcp2_conn_get_expiry(conn_);
        if (idle_end != 0) deadline_ = std::min(deadline_, idle_end);
        if (probe_at != 0) deadline_ = std::min(deadline_, probe_at);
        if (dgram_probe_at_ != 0 && !dgram_tx_.empty()) deadline_ = std::min(deadline_, dgram_probe_at_);
        again = count == max_pkts && !close_pending_;
      }
      if (dgram_tx_freed_) {
        dgram_tx_freed_ = false;
        dgram_tx_waiters_.complete_all({});
      }
      notify_writers_locked();
    }
    pending_off_ = 0;
    pending_count_ = count;
    flush_pending();
    if (close_unsent_.load(std::memory_order_relaxed)) {
      // Handed to the socket (a close still blocked there is resent while closing) or never to
      // be sent: nobody waits for it any more.
      bool dead = false;
      if (!close_written) {
        std::lock_guard lock(mu);
        dead = state_ == ConnState::Dead;
      }
      if (close_written || dead) close_sent();
    }
    if (pending_count_ > 0) return Pass::Blocked;
    if (!again) {
      // A deadline that passed while the pass ran (the library's pacing time of the packets
      // just written, an acknowledgement due) is served by another pass now: a timer set in the
      // past would only cost the reactor a round of its own (three timer updates and a wait).
      if (deadline_ <= now_ts() && ++expired_repeats <= kExpiredRepeats) continue;
      return Pass::Idle;
    }
    // Paced: wait for the next send time, unless it is too close to be worth a timer.
    if (deadline_ > now_ts() + kPacingSlack) return Pass::Idle;
  }
}

void ConnImpl::flush_pending() {
  std::array<std::span<const std::uint8_t>, kMaxBatch> spans;
  const std::size_t end_all = pending_off_ + pending_count_;
  std::size_t bytes = 0;
  for (std::size_t i = pending_off_; i < end_all; ++i) {
    spans[i] = {slots_.data() + i * slot_size_, slot_len_[i]};
    bytes += slot_len_[i];
  }
  runtime::note_traffic(bytes);
  std::size_t off = pending_off_;
  while (off < end_all) {
    std::size_t end = off + 1;
    while (end < end_all && slot_to_[end] == slot_to_[off]) ++end;
    auto r = socket_->try_send(slot_to_[off], std::span(spans.data() + off, end - off));
    if (r) {
      off += *r;
      continue;
    }
    if (is_would_block(r.error())) break;
    off = end_all;  // the socket failed: these packets are lost, loss recovery or the idle timer follow
  }
  pending_count_ = end_all - off;
  pending_off_ = off;
}

// The library arms no probe timeout for a flight of DATAGRAM packets alone: when the tail of such
// a flight is lost, nothing later is acknowledged to reveal the loss, the packets hold the window
// for good and the connection stops sending. Datagrams therefore stop short of the window by a few
// packets; while they are held there, one is let into that room each probe timeout, and its
// acknowledgement lets the library declare the packets before it lost.
// (ngtcp2 1.x: no room is kept. Its window falls to two packets after persistent congestion,
// where a room of three held the datagrams to one per probe timeout; its probe timeout, armed by
// the empty STREAM frames, finds such losses without it.)
constexpr std::uint64_t kDatagramRoomPackets = kNgtcp2V1 ? 0 : 3;
// Without a stream for the empty STREAM frames nothing arms the library's probe timeout, and the
// probes let into the room are all there is: lost too (a path dark for longer than a few probe
// timeouts), each keeps its place in the window, and once the window is full the library writes
// nothing at all. So without such a stream the held probes back off (twice the interval after
// each probe that nothing came back after, up to 8 probe timeouts) and, once the room left is
// below two packets, the probe is a DATAGRAM frame without payload (a packet of a few dozen bytes:
// the room lasts for dozens of them, and the receiving engine drops empty datagrams).
// What this cannot mend: when the controller cuts the window below a flight of datagram packets
// and that flight (or its acknowledgements) is lost, a sender with no such stream has nothing it
// may write (the library's keep-alive waits for room in the window too, and a peer that keeps
// writing holds it off anyway), and it stops for good. A sender that needs its datagrams to
// recover writes on a stream first, as the file sender's Hello does.
constexpr unsigned kDatagramProbeBackoffMax = 3;

ConnImpl::DatagramRoom ConnImpl::datagram_room_locked(ngtcp2_tstamp ts) {
  const ConnInfo cs = conn_info(conn_);
  const std::uint64_t pkt = tx_payload_size_locked();
  if (cs.bytes_in_flight + (kDatagramRoomPackets + 1) * pkt <= cs.cwnd) {
    dgram_probe_at_ = 0;
    dgram_probe_backoff_ = 0;
    return DatagramRoom::Open;
  }
  const ngtcp2_duration pto = ngtcp2_conn_get_pto(conn_);
  if (dgram_probe_at_ == 0) {
    dgram_probe_at_ = ts + pto;
    return DatagramRoom::None;
  }
  if (ts < dgram_probe_at_) return DatagramRoom::None;
  if (fence_stream_locked() >= 0) {
    dgram_probe_at_ = ts + pto;
    return DatagramRoom::One;
  }
  // The flight has not grown since the last probe: it (or more) came back.
  if (cs.bytes_in_flight <= dgram_probe_flight_) dgram_probe_backoff_ = 0;
  dgram_probe_flight_ = cs.bytes_in_flight;
  dgram_probe_at_ = ts + (pto << std::min(dgram_probe_backoff_, kDatagramProbeBackoffMax));
  ++dgram_probe_backoff_;
  if (cs.bytes_in_flight + 2 * pkt <= cs.cwnd) return DatagramRoom::One;
  return cs.bytes_in_flight < cs.cwnd ? DatagramRoom::Probe : DatagramRoom::None;
}

ngtcp2_ssize ConnImpl::write_datagram_probe_locked(std::uint8_t* dest, std::size_t destlen, ngtcp2_path* path,
                                                   ngtcp2_pkt_info* pi, ngtcp2_tstamp ts) {
  int accepted = 0;
  const auto n = ngtcp2_conn_writev_datagram(conn_, path, pi, dest, destlen, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_NONE,
                                             0, nullptr, 0, ts);
  (void)accepted;
  return n;
}

// The library's probe timeout is armed only by packets it could retransmit from; a packet that
// carries datagrams alone is not one. So every datagram's packet also carries an empty STREAM
// frame of a stream we still send on (at its current offset: it adds no data; the library does not
// resend it when lost). A lost tail of
// datagram packets then arms the probe timeout as any lost stream data does, and its probes,
// which may exceed the congestion window, have the loss found. Without such a stream the packet
// goes as it is.
std::int64_t ConnImpl::fence_stream_locked() {
  auto usable = [this](const StreamState& s) {
    const bool uni = (s.id & 0x2) != 0;
    const bool ours = ((s.id & 0x1) != 0) == server_;
    // Data sent already: the library resends an empty frame at offset 0 of a stream with nothing
    // sent, and two of them lost at that offset break its resend queue.
    return (!uni || ours) && s.tx.sent() > 0 && !s.closed && !s.fin_requested && !s.fin_sent && !s.tx_reset &&
           !s.tx_stopped;
  };
  if (fence_sid_ >= 0) {
    auto it = streams_.find(fence_sid_);
    if (it != streams_.end() && usable(*it->second)) return fence_sid_;
    fence_sid_ = -1;
  }
  // Nothing was usable at the last scan: look again when the streams changed, or now and then
  // (a stream becomes usable once its first bytes are out).
  if (fence_scanned_size_ == streams_.size() && ++fence_skips_ < 64) return -1;
  fence_skips_ = 0;
  for (const auto& [id, st] : streams_) {
    if (usable(*st)) {
      fence_sid_ = id;
      return id;
    }
  }
  fence_scanned_size_ = streams_.size();
  return -1;
}

ngtcp2_ssize ConnImpl::write_fence_locked(std::uint8_t* dest, std::size_t destlen, ngtcp2_path* path,
                                          ngtcp2_pkt_info* pi, ngtcp2_tstamp ts) {
  for (int tries = 0; tries < 2; ++tries) {
    const std::int64_t sid = fence_stream_locked();
    if (sid < 0) return NGTCP2_ERR_WRITE_MORE;
    ngtcp2_ssize ndatalen = -1;
    const auto n = ngtcp2_conn_writev_stream(conn_, path, pi, dest, destlen, &ndatalen, NGTCP2_WRITE_STREAM_FLAG_MORE,
                                             sid, nullptr, 0, ts);
    if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
      // Not shut by us (such streams are not chosen): the peer sent STOP_SENDING.
      fence_sid_ = -1;
      fence_scanned_size_ = static_cast<std::size_t>(-1);
      if (auto it = streams_.find(sid); it != streams_.end() && !it->second->tx_stopped) {
        it->second->tx_stopped = true;
        tx_space_waiters_.complete_all({});
      }
      continue;
    }
    if (n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      fence_sid_ = -1;
      return NGTCP2_ERR_WRITE_MORE;
    }
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) return NGTCP2_ERR_WRITE_MORE;
    return n;
  }
  return NGTCP2_ERR_WRITE_MORE;
}

ngtcp2_ssize ConnImpl::write_packet_locked(std::uint8_t* dest, std::size_t destlen,
                                           ngtcp2_path* path, ngtcp2_tstamp ts) {
  ngtcp2_pkt_info pi{};
  const std::size_t max_dgram = dgram_tx_.empty() ? 0 : max_datagram_size_locked();
  // A probe timeout fired after datagrams (waiting, or sent after the last stream data): its probe
  // packets may exceed the window, and each must carry a fresh empty STREAM frame. (The library
  // finds nothing to resend in lost empty frames: left to itself it would send no probe, stop the
  // probe timer and leave the lost flight in the window for good.) Otherwise, or without a stream
  // for the frame, the library's own probes go out (resending lost stream data).
  bool probe = false;
  if (pto_probes_ > 0) {
    --pto_probes_;
    probe = (!dgram_tx_.empty() || last_dgram_tx_ > last_stream_tx_) && fence_stream_locked() >= 0;
  }
  DatagramRoom room = DatagramRoom::None;
  if (!dgram_tx_.empty()) {
    room = !probe ? datagram_room_locked(ts) : dgram_probe_at_ == 0 ? DatagramRoom::Open : DatagramRoom::One;
  }
  if (room == DatagramRoom::Probe) {
    const auto n = write_datagram_probe_locked(dest, destlen, path, &pi, ts);
    if (n > 0) return n;
  }
  bool dgram_room = room == DatagramRoom::Open || room == DatagramRoom::One;
  if (probe && dgram_tx_.empty() && ready_.empty()) {
    ngtcp2_ssize ndatalen = -1;
    const std::int64_t sid = fence_stream_locked();
    if (sid >= 0) {
      const auto n = ngtcp2_conn_writev_stream(conn_, path, &pi, dest, destlen, &ndatalen,
                                               NGTCP2_WRITE_STREAM_FLAG_NONE, sid, nullptr, 0, ts);
      if (n > 0) return n;
    }
  }
  for (;;) {
    if (dgram_room && !dgram_tx_.empty()) {
      auto& d = dgram_tx_.front();
      if (d.size() > max_dgram) {  // the path shrank under it: it can never be sent
        dgram_tx_bytes_ -= d.size();
        dgram_tx_.pop_front();
        dgram_tx_freed_ = true;
        continue;
      }
      ngtcp2_vec v{d.data(), d.size()};
      int accepted = 0;
      const auto n = ngtcp2_conn_writev_datagram(conn_, path, &pi, dest, destlen, &accepted,
                                                 NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      if (accepted) {
        last_dgram_tx_ = ts;
        dgram_room = room == DatagramRoom::Open;  // one datagram per probe while held
        dgram_tx_bytes_ -= d.size();
        dgram_tx_.pop_front();
        dgram_tx_freed_ = true;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        if (accepted) {
          const auto fenced = write_fence_locked(dest, destlen, path, &pi, ts);
          if (fenced != NGTCP2_ERR_WRITE_MORE) return fenced;
        }
        continue;
      }
      if (n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
        // The peer takes no datagrams (or none this large).
        if (!accepted && !dgram_tx_.empty()) {
          dgram_tx_bytes_ -= dgram_tx_.front().size();
          dgram_tx_.pop_front();
          dgram_tx_freed_ = true;
        }
        continue;
      }
      return n;
    }

    std::shared_ptr<StreamState> st;
    const bool conn_blocked = ngtcp2_conn_get_max_data_left(conn_) == 0;
    for (std::size_t tries = ready_.size(); tries > 0 && !ready_.empty(); --tries) {
      auto& f = ready_.front();
      if (!send_pending(*f)) {
        f->in_ready = false;
        ready_.pop_front();
        continue;
      }
      if (conn_blocked && f->tx.unsent() > 0) {
        ready_.push_back(std::move(f));
        ready_.pop_front();
        continue;
      }
      st = f;
      break;
    }
    std::array<ngtcp2_vec, 8> vecs;
    std::size_t nv = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    std::int64_t sid = -1;
    if (st) {
      sid = st->id;
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      nv = st->tx.unsent_vecs(vecs.data(), vecs.size());
      if (st->fin_requested && !st->appending && st->tx.unsent_fits(vecs.size())) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_ssize ndatalen = -1;
    const auto n = ngtcp2_conn_writev_stream(conn_, path, &pi, dest, destlen, &ndatalen, flags,
                                             sid, vecs.data(), nv, ts);
    if (st) {
      if (ndatalen >= 0) {
        st->tx.mark_sent(static_cast<std::uint64_t>(ndatalen));
        if (ndatalen > 0) last_stream_tx_ = ts;
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->tx.unsent() == 0) st->fin_sent = true;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) st->tx_blocked = true;
      if (n == NGTCP2_ERR_STREAM_SHUT_WR && !st->tx_reset && !st->tx_stopped) {
        // Not shut by us: the peer sent STOP_SENDING (the library has answered with a reset).
        st->tx_stopped = true;
        tx_space_waiters_.complete_all({});  // the stream's writers learn it now
      }
      // Round robin, packet by packet.
      if (!ready_.empty() && ready_.front() == st) {
        ready_.pop_front();
        if (send_pending(*st) && n != NGTCP2_ERR_STREAM_SHUT_WR && n != NGTCP2_ERR_STREAM_NOT_FOUND) {
          ready_.push_back(st);
        } else {
          st->in_ready = false;
        }
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        continue;
      }
    }
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    return n;
  }
}

}  // namespace nilvo::transport::quic::detail
