// Stream, datagram and connection operations behind the public handles.

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "transport/quic/conn_impl.hpp"
#include "transport/quic/wait.hpp"

namespace nilvo::transport::quic::detail {

namespace {
// Readers report freed flow-control credit to the sender in steps of this many bytes, so that a
// run of small reads does not cost a wake-up each.
constexpr std::uint64_t kCreditBatch = 64 * 1024;
}

// Takes no lock itself: the caller must hold mu, because reason_ is read here. Before the
// connection has ended the text is just "closed".
std::string ConnImpl::closed_text_locked() const { return reason_ ? reason_->text() : "closed"; }

// Asks ngtcp2 for a stream and, while the peer's stream limit leaves none, waits in the queue for
// that direction. A connection that has ended gives its close reason instead.
asio::awaitable<std::expected<std::shared_ptr<StreamState>, CloseReason>> ConnImpl::open_stream(
    bool bidi) {
  // The coroutine may stay suspended after the caller has dropped its handle; this reference keeps
  // the mutex, the waiter queues and streams_ alive until it resumes.
  auto self = shared_from_this();
  for (;;) {
    std::shared_ptr<StreamState> result;
    std::optional<CloseReason> err;
    co_await wait_on(self, mu, bidi ? open_bidi_waiters_ : open_uni_waiters_, [&] {
      if (reason_) {
        err = reason_;
        return true;
      }
      std::int64_t id = -1;
      const int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                          : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
      // Not a failure: the peer's limit on concurrent streams is used up. Returning false keeps
      // the caller waiting, while any other error ends the call.
      if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return false;
      if (rv != 0) {
        err = CloseReason{CloseReason::Kind::LocalTransport, 0, ngtcp2_strerror(rv)};
        return true;
      }
      result = std::make_shared<StreamState>(id, pool_);
      streams_.emplace(id, result);
      // ngtcp2 stores a raw pointer and owns nothing. The shared_ptr put into streams_ just before
      // is what keeps the state alive while the library can still hand that pointer back.
      ngtcp2_conn_set_stream_user_data(conn_, id, result.get());
      return true;
    });
    // With neither an error nor a result set, the loop goes round and tries again with fresh
    // locals.
    if (err) co_return std::unexpected(std::move(*err));
    if (result) co_return result;
  }
}

asio::awaitable<std::expected<std::shared_ptr<StreamState>, CloseReason>> ConnImpl::accept_stream(
    bool bidi) {
  auto self = shared_from_this();
  auto& queue = bidi ? accept_bidi_ : accept_uni_;
  for (;;) {
    std::shared_ptr<StreamState> result;
    std::optional<CloseReason> err;
    co_await wait_on(self, mu, bidi ? accept_bidi_waiters_ : accept_uni_waiters_, [&] {
      // The end of the connection is tested before the queue, so streams still queued when it ends
      // are not handed out. The datagram readers below use the opposite order.
      if (reason_) {
        err = reason_;
        return true;
      }
      if (queue.empty()) return false;
      result = std::move(queue.front());
      queue.pop_front();
      return true;
    });
    if (err) co_return std::unexpected(std::move(*err));
    if (result) co_return result;
  }
}

// Takes as much as the send window has room for and returns that count, which may be less than
// data.size(); the caller sends the rest with another call. The copy has two parts: a head under
// mu up to a block boundary, then whole blocks without the lock. `data` must stay valid until the
// coroutine ends.
asio::awaitable<std::expected<std::size_t, std::string>> ConnImpl::write(
    const std::shared_ptr<StreamState>& s, std::span<const std::uint8_t> data) {
  auto self = shared_from_this();
  std::size_t taken = 0;
  std::size_t rest = 0;  // bytes of `taken` copied below without the lock
  std::optional<std::string> err;
  for (;;) {
    bool done = false;
    co_await wait_on(self, mu, tx_space_waiters_, [&] {
      done = true;
      // This comes before every other test, the end of the connection included: while another
      // write fills blocks outside the lock, nothing may be appended behind its back or the
      // stream's bytes would change order. The flag tells that write to wake the queue when it is
      // done.
      if (s->appending) {
        done = false;  // another write's copy is under way on this stream
        s->append_waiter = true;
      } else if (reason_) {
        err = reason_->text();
      } else if (s->tx_stopped) {
        err = s->stop_code ? fmt::format("stopped by peer (code {})", *s->stop_code)
                           : std::string("stopped by peer");
      } else if (s->tx_reset || s->fin_requested || s->closed) {
        err = "closed stream";
      } else if (data.empty()) {
        taken = 0;
      } else if (tx_held_ < transport_.send_window) {
        // With a window of 65536 and 60000 bytes held, a write of 100000 bytes takes 5536. If the
        // current block has 1000 bytes left, head is 1000 and rest is 4536.
        taken = static_cast<std::size_t>(
            std::min<std::uint64_t>(data.size(), transport_.send_window - tx_held_));
        // Up to the next block boundary here; whole blocks beyond it are filled after the lock
        // is released, so that the sender is not held up by a large copy.
        const std::size_t head = std::min(taken, s->tx.to_block_boundary());
        s->tx.append(data.data(), head);
        rest = taken - head;
        s->appending = rest > 0;
        // The whole amount is booked now, including the part not copied yet, so that writers on
        // other streams cannot claim the same window space during the copy.
        tx_held_ += taken;
        make_ready_locked(s);
      } else {
        done = false;
      }
      return done;
    });
    if (done) break;
  }
  if (rest > 0) {
    // The uncopied part is the tail of what was taken: in the example above it starts at offset
    // 1000 and is 4536 bytes long.
    std::vector<Block> blocks = SendBuffer::fill_blocks(*pool_, data.subspan(taken - rest, rest));
    std::lock_guard lock(mu);
    s->appending = false;
    // fin_requested is deliberately absent from this test: a finish() made during the copy still
    // has these bytes to deliver before the FIN.
    if (reason_ || s->closed || s->tx_reset) {
      // The stream ended meanwhile: its buffered bytes are gone, these follow them.
      for (auto& b : blocks) pool_->put(std::move(b));
      // Only the tail is given back here, as its blocks never entered the stream's buffer.
      tx_held_ -= rest;
      s->append_waiter = true;  // window space came free: every writer looks again
    } else {
      s->tx.append_blocks(std::move(blocks), rest);
      make_ready_locked(s);
    }
    // A write that waited for this copy goes on. The writers of other streams wait for window
    // space, which this copy did not free: they are left asleep.
    if (std::exchange(s->append_waiter, false)) tx_space_waiters_.complete_all({});
  }
  if (err) co_return std::unexpected(std::move(*err));
  if (taken > 0) wake();
  co_return taken;
}

// Only marks the end and queues the stream; the sender writes the FIN later. A second call gets
// "closed stream".
std::expected<void, std::string> ConnImpl::finish(const std::shared_ptr<StreamState>& s) {
  {
    std::lock_guard lock(mu);
    // Succeeds without queueing the stream or waking the sender. Setting the flag still makes
    // later writes and a second finish() fail.
    if (s->tx_stopped && !s->fin_requested && !s->tx_reset) {
      s->fin_requested = true;  // the peer stopped reading: nothing is left to deliver
      return {};
    }
    if (reason_ || s->fin_requested || s->tx_reset || s->closed) {
      return std::unexpected(std::string("closed stream"));
    }
    s->fin_requested = true;
    make_ready_locked(s);
  }
  wake();
  return {};
}

// Does nothing once the FIN has gone out, but a FIN that is only requested can still be overtaken.
// Setting tx_reset also makes a write that is copying blocks discard them when it retakes the
// lock.
void ConnImpl::reset(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
  {
    std::lock_guard lock(mu);
    if (reason_ || s->closed || s->tx_reset || s->fin_sent) return;
    s->tx_reset = true;
    shutdown_stream_write(conn_, s->id, code);
  }
  wake();
}

// Returns 0 at the end of the stream, and also at once for an empty `out`. Buffered bytes are
// handed out before any end, reset or error is reported, so the data that arrived first is not
// lost to it.
asio::awaitable<std::expected<std::size_t, std::string>> ConnImpl::read(
    const std::shared_ptr<StreamState>& s, std::span<std::uint8_t> out) {
  if (out.empty()) co_return std::size_t{0};
  auto self = shared_from_this();
  std::size_t n = 0;
  std::optional<std::string> err;
  bool owed = false;   // credit for the sender to give
  bool credit = false;  // worth a wake-up of the sender now
  RecvBuffer::Taken taken;
  // Only the stream's own lock: the connection's is held for whole batches of packets.
  co_await wait_on(s, s->rx_mu, s->readers, [&] {
    if (!s->rx.empty()) {
      n = s->rx.take(out.data(), out.size(), taken);
      if (!s->rx_closed) {  // a closed stream's unread bytes were credited at its close
        s->rx_uncredited += n;
        owed = true;
        s->rx_credit_pending += n;
        // With reads of 16 KiB the fourth reaches 64 KiB and wakes the sender. A read that empties
        // the buffer wakes it whatever the amount, as the peer may be out of credit and unable to
        // send more. Only the wake-up counter is reset: rx_uncredited keeps the amount owed.
        if (s->rx_credit_pending >= kCreditBatch || s->rx.empty()) {
          s->rx_credit_pending = 0;
          credit = true;
        }
      }
      return true;
    }
    if (s->rx_fin) return true;
    if (s->rx_reset_code) {
      err = fmt::format("stream reset by peer (code {})", *s->rx_reset_code);
    } else if (s->rx_stopped) {
      err = "closed stream";
    } else if (s->rx_error) {
      err = *s->rx_error;
    } else if (s->rx_closed) {
      err = "closed stream";
    } else {
      // Remembered for the receive side, which can then wake this reader as soon as the waiting
      // bytes fill the whole read.
      s->rx_want = out.size();
      return false;
    }
    return true;
  });
  // Set after rx_uncredited has been raised and before the wake-up, so that a sender woken by this
  // read finds the flag. It is set for small reads too, whose credit then goes out with a later
  // pass.
  if (owed) rx_credit_due_.store(true, std::memory_order_release);
  taken.finish();  // the copy of whole blocks, without the lock
  if (credit) wake();
  if (err) co_return std::unexpected(std::move(*err));
  co_return n;
}

void ConnImpl::stop(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
  {
    std::lock_guard lock(mu);
    std::lock_guard rx_lock(s->rx_mu);
    // Makes a repeated stop harmless: the buffer is cleared and the peer is told at most once.
    if (s->rx_stopped) return;
    s->rx_stopped = true;
    const std::uint64_t dropped = s->rx.clear() + (s->rx_closed ? 0 : std::exchange(s->rx_uncredited, 0));
    if (reason_) return;
    if (dropped > 0) ngtcp2_conn_extend_max_offset(conn_, dropped);
    // The peer is asked to stop only while it may still be sending: after its FIN or reset there
    // is nothing left to stop.
    if (!s->closed && !s->rx_fin && !s->rx_reset_code) shutdown_stream_read(conn_, s->id, code);
    s->readers.complete_all({});
  }
  wake();
}

void ConnImpl::release_send(const std::shared_ptr<StreamState>& s) {
  bool finish_it;
  {
    std::lock_guard lock(mu);
    finish_it = !reason_ && !s->fin_requested && !s->tx_reset && !s->tx_stopped && !s->closed;
  }
  // Called with mu released, because finish() takes the same non-recursive mutex. It tests the
  // state again, so a change in between only makes it return an error, which is ignored here.
  if (finish_it) (void)finish(s);
}

void ConnImpl::release_recv(const std::shared_ptr<StreamState>& s) {
  bool stop_it;
  {
    std::lock_guard lock(mu);
    std::lock_guard rx_lock(s->rx_mu);
    stop_it = !reason_ && !s->rx_stopped && !s->rx_fin && !s->rx_reset_code && !s->closed;
  }
  // As in release_send, stop() takes both locks itself and must be called without them.
  if (stop_it) stop(s, 0);
}

// --- datagrams ------------------------------------------------------------------------------------

std::size_t ConnImpl::tx_payload_size_locked() {
  if (conn_ == nullptr) return 0;
  // Without size shaping the library reports our own bound: the peer's limit applies as well.
  std::size_t size = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
  // The peer's parameters may not be known yet, in which case the library's size stands. With 1452
  // from the library and 1400 from the peer the result is 1400.
  if (rp != nullptr && rp->max_udp_payload_size != 0) {
    size = std::min<std::size_t>(size, rp->max_udp_payload_size);
  }
  return size;
}

// The largest datagram that fits both one packet on the path and the peer's frame limit. It is 0
// until the handshake is done and whenever the peer does not accept datagrams, and it can change
// with the path's packet size.
std::size_t ConnImpl::max_datagram_size_locked() {
  if (conn_ == nullptr || !established_) return 0;
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
  if (rp == nullptr || rp->max_datagram_frame_size == 0) return 0;
  // Short header (1), destination ID (up to 20), packet number (up to 4), AEAD tag (16),
  // DATAGRAM frame type (1) and length (up to 4).
  constexpr std::size_t kOverhead = 1 + 20 + 4 + 16 + 1 + 4;
  // The overhead adds up to 46 bytes, so a 1200-byte payload leaves 1154. The peer's limit covers
  // the whole frame, so 5 bytes of type and length come off it: a limit of 65535 gives 65530, and
  // 1154 wins.
  const std::size_t mtu = tx_payload_size_locked();
  const std::size_t by_path = mtu > kOverhead ? mtu - kOverhead : 0;
  const std::size_t by_frame =
      rp->max_datagram_frame_size > 5 ? static_cast<std::size_t>(rp->max_datagram_frame_size - 5) : 0;
  return std::min(by_path, by_frame);
}

std::size_t ConnImpl::max_datagram_size() {
  std::lock_guard lock(mu);
  return max_datagram_size_locked();
}

std::expected<void, std::string> ConnImpl::try_send_datagram(std::span<const std::uint8_t> data) {
  {
    std::lock_guard lock(mu);
    if (reason_) return std::unexpected(reason_->text());
    if (data.empty()) return std::unexpected(std::string("empty datagram"));
    if (data.size() > max_datagram_size_locked()) return std::unexpected(std::string("datagram too large"));
    // An empty queue takes a datagram of any permitted size, even one above the buffer limit,
    // which could otherwise never be sent. With a limit of 1000, one of 1100 bytes enters an empty
    // queue, and the next is refused until that one has left.
    if (!dgram_tx_.empty() && dgram_tx_bytes_ + data.size() > transport_.datagram_send_buffer) {
      return std::unexpected(std::string("datagram send buffer full"));
    }
    dgram_tx_.emplace_back(data.begin(), data.end());
    dgram_tx_bytes_ += data.size();
  }
  wake();
  return {};
}

// The waiting form of try_send_datagram: a full buffer parks the caller instead of failing, while
// the other refusals are the same.
asio::awaitable<std::expected<void, std::string>> ConnImpl::send_datagram(
    std::span<const std::uint8_t> data) {
  auto self = shared_from_this();
  std::optional<std::string> err;
  co_await wait_on(self, mu, dgram_tx_waiters_, [&] {
    if (reason_) {
      err = reason_->text();
      return true;
    }
    if (data.empty()) {
      err = "empty datagram";
      return true;
    }
    // Part of the wait condition, so a datagram that no longer fits when the condition is tested
    // again fails rather than waiting on.
    if (data.size() > max_datagram_size_locked()) {
      err = "datagram too large";
      return true;
    }
    if (!dgram_tx_.empty() && dgram_tx_bytes_ + data.size() > transport_.datagram_send_buffer) {
      return false;
    }
    dgram_tx_.emplace_back(data.begin(), data.end());
    dgram_tx_bytes_ += data.size();
    return true;
  });
  if (err) co_return std::unexpected(std::move(*err));
  wake();
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, CloseReason>> ConnImpl::read_datagram() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> out;
  std::optional<CloseReason> err;
  bool got = false;
  co_await wait_on(self, mu, dgram_rx_waiters_, [&] {
    // The queue comes before reason_, so datagrams received before the connection ended can still
    // be read afterwards.
    if (!dgram_rx_.empty()) {
      out = std::move(dgram_rx_.front());
      dgram_rx_.pop_front();
      dgram_rx_bytes_ -= out.size();
      got = true;
      return true;
    }
    if (reason_) {
      err = reason_;
      return true;
    }
    return false;
  });
  if (!got) co_return std::unexpected(std::move(*err));
  co_return out;
}

asio::awaitable<std::expected<std::vector<std::vector<std::uint8_t>>, CloseReason>> ConnImpl::read_datagrams(
    std::size_t max) {
  auto self = shared_from_this();
  std::vector<std::vector<std::uint8_t>> out;
  std::optional<CloseReason> err;
  // A request for 0 is treated as 1: an empty result is the sign of an ended connection below,
  // where err is dereferenced.
  max = std::max<std::size_t>(max, 1);
  co_await wait_on(self, mu, dgram_rx_waiters_, [&] {
    if (!dgram_rx_.empty()) {
      const std::size_t n = std::min(max, dgram_rx_.size());
      out.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        // The size must be read before the move, which leaves the queued vector empty.
        dgram_rx_bytes_ -= dgram_rx_.front().size();
        out.push_back(std::move(dgram_rx_.front()));
        dgram_rx_.pop_front();
      }
      return true;
    }
    if (reason_) {
      err = reason_;
      return true;
    }
    return false;
  });
  if (out.empty()) co_return std::unexpected(std::move(*err));
  co_return out;
}

std::pair<std::uint64_t, std::uint64_t> ConnImpl::send_counts() {
  std::lock_guard lock(mu);
  return {packets_sent_, batches_sent_};
}

std::uint64_t ConnImpl::unsent_stream_bytes() {
  std::lock_guard lock(mu);
  std::uint64_t n = 0;
  for (const auto& [id, s] : streams_) {
    // Streams that are closed, reset or stopped by the peer are left out, since their remaining
    // bytes will not be delivered.
    if (!s->closed && !s->tx_reset && !s->tx_stopped) n += s->tx.unsent();
  }
  return n;
}

std::uint64_t ConnImpl::datagrams_dropped_on_receive() {
  std::lock_guard lock(mu);
  return dgram_rx_dropped_;
}

// --- connection -----------------------------------------------------------------------------------

namespace {

// The connections closed by this process whose CONNECTION_CLOSE has not reached the socket yet.
struct UnsentCloses {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t count = 0;
};

UnsentCloses& unsent_closes() {
  static UnsentCloses u;
  return u;
}

}  // namespace

// The exchange lets only the first call after a counted close() lower the count, so calling this
// on several paths cannot make it wrap below zero.
void ConnImpl::close_sent() {
  if (!close_unsent_.exchange(false)) return;
  auto& u = unsent_closes();
  {
    std::lock_guard lock(u.mu);
    --u.count;
  }
  u.cv.notify_all();
}

// Blocks the calling thread, not a coroutine. Returns true at once when nothing is outstanding,
// and false if closes are still unsent at the limit.
bool wait_unsent_closes(std::chrono::milliseconds limit) {
  auto& u = unsent_closes();
  std::unique_lock lock(u.mu);
  return u.cv.wait_for(lock, limit, [&] { return u.count == 0; });
}

// Records the close and leaves the sending of CONNECTION_CLOSE to the sender. The first reason
// stands: once reason_ is set, by either side, a later close changes nothing.
void ConnImpl::close(std::uint64_t code, std::span<const std::uint8_t> reason) {
  {
    std::lock_guard lock(mu);
    if (reason_) return;
    // Only in these two states is a first CONNECTION_CLOSE still to go out. The count is raised
    // with mu held and before the wake-up, so close_sent() cannot run ahead of it; the count's
    // mutex is therefore taken inside mu.
    if (state_ == ConnState::Handshaking || state_ == ConnState::Established) {
      std::lock_guard count_lock(unsent_closes().mu);
      ++unsent_closes().count;
      close_unsent_ = true;
    }
    // A reason of 5000 bytes is cut to 1024. The copy lives in a member because the error built
    // below is given a pointer to it and is used after this call has returned.
    close_reason_bytes_.assign(reason.begin(), reason.begin() + std::min<std::size_t>(reason.size(), 1024));
    CloseError ccerr;
    close_error_default(&ccerr);
    close_error_application(&ccerr, code, close_reason_bytes_.data(), close_reason_bytes_.size());
    close_pending_ = ccerr;
    set_reason_locked({CloseReason::Kind::LocalApplication, code,
                       std::string(close_reason_bytes_.begin(), close_reason_bytes_.end())});
  }
  wake();
}

asio::awaitable<CloseReason> ConnImpl::closed() {
  auto self = shared_from_this();
  CloseReason out;
  co_await wait_on(self, mu, closed_waiters_, [&] {
    if (!reason_) return false;
    out = *reason_;
    return true;
  });
  co_return out;
}

std::optional<CloseReason> ConnImpl::close_reason() {
  std::lock_guard lock(mu);
  return reason_;
}

// Empty until a packet has been accepted on an established connection. The stored instant counts
// nanoseconds on the steady clock, so 5000000000 is 5 seconds after that clock's epoch.
std::optional<std::chrono::steady_clock::time_point> ConnImpl::last_heard() {
  std::lock_guard lock(mu);
  if (last_rx_ok_ == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(last_rx_ok_));
}

asio::awaitable<std::expected<void, CloseReason>> ConnImpl::wait_established() {
  auto self = shared_from_this();
  std::optional<CloseReason> err;
  co_await wait_on(self, mu, established_waiters_, [&] {
    // Tested before established_, so a connection that completed its handshake and has since ended
    // reports its close reason, not success.
    if (reason_) {
      err = reason_;
      return true;
    }
    return established_;
  });
  if (err) co_return std::unexpected(std::move(*err));
  co_return std::expected<void, CloseReason>{};
}

std::vector<std::vector<std::uint8_t>> ConnImpl::peer_certificates() {
  std::lock_guard lock(mu);
  return peer_chain_;
}

std::string ConnImpl::alpn() {
  std::lock_guard lock(mu);
  return alpn_;
}

// Derives `len` bytes from the TLS session with the label and context, under mu because the
// session is guarded by it. GnuTLS reports failure as a negative code, which becomes the error
// text.
std::expected<std::vector<std::uint8_t>, std::string> ConnImpl::export_keying_material(
    std::string_view label, std::span<const std::uint8_t> context, std::size_t len) {
  std::lock_guard lock(mu);
  if (session_ == nullptr || !established_) return std::unexpected(std::string("handshake not complete"));
  std::vector<std::uint8_t> out(len);
  const int rv = gnutls_prf_rfc5705(session_, label.size(), label.data(), context.size(),
                                    reinterpret_cast<const char*>(context.data()), len,
                                    reinterpret_cast<char*>(out.data()));
  if (rv < 0) return std::unexpected(std::string(gnutls_strerror(rv)));
  return out;
}

ConnImpl::Stat ConnImpl::stat() {
  std::lock_guard lock(mu);
  // Value-initialised, so a connection without an ngtcp2 object yet reports zeros, including the
  // payload size.
  Stat st{};
  if (conn_ != nullptr) st.info = conn_info(conn_);
  st.max_udp_payload = tx_payload_size_locked();
  return st;
}

}  // namespace nilvo::transport::quic::detail
