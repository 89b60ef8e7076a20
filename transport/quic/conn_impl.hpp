#pragma once
// The state of one QUIC connection (internal to the engine).
//
// Locking: `mu` guards the ngtcp2 connection, the TLS session and every field below it. It is
// held for a packet read, a batch of packet writes and the short stream/datagram operations,
// never across a wait. A stream's receive side has a lock of its own (StreamState::rx_mu).
// Lock order: ConnImpl::mu -> EndpointImpl::mu -> waiter locks, and ConnImpl::mu ->
// StreamState::rx_mu -> waiter locks.
//
// Tasks: one sender coroutine per connection on the endpoint's strand (timers, packet writing,
// closing/draining period); packets arrive from the endpoint's receive loop on the same strand,
// which calls on_packet() and then after_receive(): that sends what is due at once, in place of
// the sender parked on its timer, so that an acknowledgement costs no hand-off between threads.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <gnutls/gnutls.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/executor.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/waiter.hpp"
#include "transport/quic/close_reason.hpp"
#include "transport/quic/config.hpp"
#include "transport/quic/handshake_gate.hpp"
#include "transport/quic/ngtcp2_compat.hpp"
#include "transport/quic/packet_socket.hpp"
#include "transport/quic/stream_buffer.hpp"

namespace nilvo::transport::quic::detail {

class EndpointImpl;
using WaitQ = runtime::detail::WaitQueue<boost::system::error_code>;

inline constexpr std::size_t kCidLen = 8;
inline constexpr std::size_t kSlotSize = 1500;  // one packet slot of the send batch (at least)
inline constexpr std::size_t kMinPacketSize = 1200;  // QUIC's smallest allowed UDP payload
inline constexpr std::size_t kMaxBatch = 64;
inline constexpr std::size_t kMaxQuicUdpPayload = 65527;  // QUIC's largest max_udp_payload_size
// Receive-side reader wake-ups, each a hand-off to another thread that costs more than the copy
// of a few packets. A parked reader is woken at once when what waits fills its whole read, or at
// the stream's end. Otherwise, while packets keep coming, once kReaderWake bytes wait for it or
// its first waiting byte is kReaderHold old; when the socket runs dry, once kDryReaderWake bytes
// wait, and every reader kDryReaderDelay later if the socket stayed quiet that long.
inline constexpr std::size_t kReaderWake = 1024 * 1024;
inline constexpr std::size_t kDryReaderWake = 512 * 1024;
inline constexpr ngtcp2_duration kReaderHold = 2 * NGTCP2_MILLISECONDS;
inline constexpr std::chrono::microseconds kDryReaderDelay{200};

ngtcp2_tstamp now_ts();
// The path-MTU probes up to `upper_bound`, largest first, at least `minimum_change` apart.
std::vector<std::uint16_t> pmtud_probe_sizes(std::uint16_t upper_bound, std::uint16_t minimum_change);

struct StreamState {
  StreamState(std::int64_t stream_id, const std::shared_ptr<BlockPool>& pool)
      : id(stream_id), tx(pool), rx(pool) {}
  std::int64_t id;

  // Send side.
  SendBuffer tx;
  bool fin_requested = false;
  bool appending = false;  // a write copies into new blocks without the lock; no FIN until done
  bool append_waiter = false;  // another write on this stream waits for that copy
  bool fin_sent = false;
  bool tx_blocked = false;  // stream-level flow control
  bool in_ready = false;
  bool tx_reset = false;    // reset by us
  bool tx_stopped = false;                 // the peer asked us to stop sending
  std::optional<std::uint64_t> stop_code;  // its code, once the QUIC library tells it

  bool closed = false;  // the QUIC library has forgotten the stream
  bool rx_notify = false;  // readers to wake at the end of the receive batch (mu)
  ngtcp2_tstamp rx_since = 0;  // arrival of the first byte waiting for the parked reader (mu)

  // Receive side, guarded by rx_mu, which is taken after the connection's mu where both are
  // held: the stream's reader takes only rx_mu, so it never waits for a batch of packets, nor
  // for the readers of other streams.
  std::mutex rx_mu;
  RecvBuffer rx;
  bool rx_fin = false;
  std::optional<std::uint64_t> rx_reset_code;
  bool rx_stopped = false;  // we asked the peer to stop
  bool rx_closed = false;   // `closed` as the reader sees it: reads credit nothing any more
  std::optional<std::string> rx_error;  // the connection's end, as the reader reports it
  std::uint64_t rx_uncredited = 0;      // bytes read whose flow-control credit is not given yet
  std::uint64_t rx_credit_pending = 0;  // bytes read since the last wake-up of the sender
  std::size_t rx_want = 0;              // bytes the parked reader asked for
  WaitQ readers;
};

enum class ConnState : std::uint8_t {
  Handshaking,
  Established,
  Closing,   // our CONNECTION_CLOSE is out; answering late packets with it
  Draining,  // the peer closed; silent until the period ends
  Dead,      // no packets either way; the sender ends
};

// wait_for_unsent_closes (connection.hpp), over the count that ConnImpl::close keeps.
bool wait_unsent_closes(std::chrono::milliseconds limit);

class ConnImpl : public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(std::shared_ptr<EndpointImpl> endpoint, std::shared_ptr<PacketSocket> socket,
           bool server, TransportConfig transport, std::shared_ptr<const QuicTls> tls,
           UdpEndpoint local, UdpEndpoint remote);
  ~ConnImpl();
  ConnImpl(const ConnImpl&) = delete;
  ConnImpl& operator=(const ConnImpl&) = delete;

  // Set-up, before start(). Client: new connection IDs; server: from the client's Initial.
  std::expected<void, std::string> init_client(const std::string& server_name);
  // `retry_odcid`: the client's first destination ID, from the Retry token it came back with.
  std::expected<void, std::string> init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* retry_odcid);
  // The handshake counts against `gate` until it completes or the connection goes.
  void hold_handshake_slot(std::shared_ptr<HandshakeGate> gate, asio::ip::address address);
  void start();

  // From the endpoint's receive loop.
  void on_packet(const UdpEndpoint& from, const std::uint8_t* data, std::size_t len,
                 ngtcp2_tstamp ts);
  // The same with mu held by the caller (a run of packets of one connection under one lock).
  void on_packet_locked(const UdpEndpoint& from, const std::uint8_t* data, std::size_t len,
                        ngtcp2_tstamp ts);
  // Notifies waiters and sends what is due (acknowledgements, data the acknowledgements let
  // out) at once: must run on the endpoint's strand.
  void after_receive();
  // Wakes the parked readers due by the rules at kReaderWake with `min_bytes` as the amount
  // (0: every reader); true when readers are left waiting.
  bool flush_readers(std::size_t min_bytes);
  // Ends the connection at once with a best-effort CONNECTION_CLOSE (endpoint shutdown).
  void abort_endpoint_closed();

  void wake();
  // Sends what the streams hold now, in place of the parked sender, when called on the
  // endpoint's strand or on the engine thread that alone runs it; elsewhere the wake of the
  // write that queued it serves.
  void send_now();

  // --- operations behind the public handles ----------------------------------------------------
  asio::awaitable<std::expected<std::shared_ptr<StreamState>, CloseReason>> open_stream(bool bidi);
  asio::awaitable<std::expected<std::shared_ptr<StreamState>, CloseReason>> accept_stream(bool bidi);
  // Takes up to data.size() bytes (waits for send-buffer space); errors are texts.
  asio::awaitable<std::expected<std::size_t, std::string>> write(const std::shared_ptr<StreamState>& s,
                                                                 std::span<const std::uint8_t> data);
  std::expected<void, std::string> finish(const std::shared_ptr<StreamState>& s);
  void reset(const std::shared_ptr<StreamState>& s, std::uint64_t code);
  asio::awaitable<std::expected<std::size_t, std::string>> read(const std::shared_ptr<StreamState>& s,
                                                                std::span<std::uint8_t> out);
  void stop(const std::shared_ptr<StreamState>& s, std::uint64_t code);
  // Drop of a handle: finish a writer that was neither finished nor reset; stop a reader that
  // has not seen the end.
  void release_send(const std::shared_ptr<StreamState>& s);
  void release_recv(const std::shared_ptr<StreamState>& s);

  asio::awaitable<std::expected<void, std::string>> send_datagram(std::span<const std::uint8_t> data);
  std::expected<void, std::string> try_send_datagram(std::span<const std::uint8_t> data);
  asio::awaitable<std::expected<std::vector<std::uint8_t>, CloseReason>> read_datagram();
  asio::awaitable<std::expected<std::vector<std::vector<std::uint8_t>>, CloseReason>> read_datagrams(std::size_t max);
  std::size_t max_datagram_size();

  void close(std::uint64_t code, std::span<const std::uint8_t> reason);
  asio::awaitable<CloseReason> closed();
  std::optional<CloseReason> close_reason();
  std::optional<std::chrono::steady_clock::time_point> last_heard();
  // Waits until the handshake is confirmed (client) or complete (server).
  asio::awaitable<std::expected<void, CloseReason>> wait_established();

  std::vector<std::vector<std::uint8_t>> peer_certificates();
  std::string alpn();
  std::expected<std::vector<std::uint8_t>, std::string> export_keying_material(
      std::string_view label, std::span<const std::uint8_t> context, std::size_t len);
  UdpEndpoint remote_endpoint() const { return remote_; }
  UdpEndpoint local_endpoint() const { return local_; }
  struct Stat {
    ConnInfo info;
    std::size_t max_udp_payload;  // the size packets go out at now
  };
  Stat stat();
  std::uint64_t datagrams_dropped_on_receive();
  std::pair<std::uint64_t, std::uint64_t> send_counts();  // packets, batches
  std::uint64_t unsent_stream_bytes();  // written to streams, not yet sent once

  // --- ngtcp2 callbacks (static trampolines in conn_callbacks.cpp) ------------------------------
  int on_handshake_completed();
  int on_handshake_confirmed();
  int on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                          std::size_t len, StreamState* s);
  int on_acked_stream_data(std::int64_t id, std::uint64_t offset, std::uint64_t len, StreamState* s);
  int on_stream_open(std::int64_t id);
  int on_stream_close(std::int64_t id, std::uint32_t flags, std::uint64_t code);
  int on_stream_reset(std::int64_t id, std::uint64_t code, StreamState* s);
  int on_extend_max_streams(bool bidi);
  int on_extend_max_stream_data(std::int64_t id, StreamState* s);
  int on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
  int on_remove_connection_id(const ngtcp2_cid* cid);
  int on_recv_datagram(const std::uint8_t* data, std::size_t len);
  int on_stateless_reset();
  int on_verify_peer();

  ngtcp2_conn* raw() { return conn_; }

 private:
  std::expected<void, std::string> init_common(const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                               const ngtcp2_cid* odcid, const ngtcp2_pkt_hd* retried,
                                               std::uint32_t version, const std::string& server_name);
  void release_handshake_slot();
  std::expected<void, std::string> init_tls(const std::string& server_name);
  void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, ngtcp2_tstamp ts);

  asio::awaitable<void> run();
  // One pass without waiting (strand only): timers, packet writes, sends. Idle: nothing more is
  // due before deadline_; Blocked: the socket is full, pending slots are left; Dead: the end.
  enum class Pass : std::uint8_t { Idle, Blocked, Dead };
  Pass send_pass();
  // Sends the pending slots until the socket would block (strand only).
  void flush_pending();
  // A pass in place of the parked sender (strand only).
  void send_inline();
  ngtcp2_ssize write_packet_locked(std::uint8_t* dest, std::size_t destlen, ngtcp2_path* path,
                                   ngtcp2_tstamp ts);
  std::size_t write_close_locked(std::uint8_t* dest, std::size_t destlen, ngtcp2_tstamp ts);

  // Terminal transitions (mu held).
  void set_reason_locked(CloseReason reason);
  void fail_locked(int liberr);            // our stack's error: CONNECTION_CLOSE with it
  void enter_draining_locked();
  void notify_all_locked();
  bool notify_readers_locked(std::size_t min_bytes, ngtcp2_tstamp now);  // as flush_readers
  // Gives the flow-control credit of the bytes readers took since the last call (mu held).
  void apply_rx_credit_locked();
  void notify_writers_locked();
  void make_ready_locked(const std::shared_ptr<StreamState>& s);
  std::size_t max_datagram_size_locked();
  std::size_t tx_payload_size_locked();  // largest UDP payload we send on the path now
  // What DATAGRAM packet may be written now (see datagram_room_locked in conn_send.cpp).
  enum class DatagramRoom { None, Open, One, Probe };
  DatagramRoom datagram_room_locked(ngtcp2_tstamp ts);
  ngtcp2_ssize write_datagram_probe_locked(std::uint8_t* dest, std::size_t destlen, ngtcp2_path* path,
                                           ngtcp2_pkt_info* pi, ngtcp2_tstamp ts);
  // An empty STREAM frame added to the packet being built, so that it elicits probes if lost.
  std::int64_t fence_stream_locked();
  ngtcp2_ssize write_fence_locked(std::uint8_t* dest, std::size_t destlen, ngtcp2_path* path, ngtcp2_pkt_info* pi,
                                  ngtcp2_tstamp ts);
  std::shared_ptr<StreamState> stream_locked(std::int64_t id);
  std::string closed_text_locked() const;

  std::weak_ptr<EndpointImpl> endpoint_;
  std::shared_ptr<HandshakeGate> gate_;
  asio::ip::address gate_address_;
  std::atomic<bool> gate_held_{false};
  std::shared_ptr<PacketSocket> socket_;
  const bool server_;
  const TransportConfig transport_;
  const std::shared_ptr<const QuicTls> tls_;
  const UdpEndpoint local_;
  UdpEndpoint remote_;
  ngtcp2_crypto_conn_ref conn_ref_{};

  asio::any_io_executor strand_;  // runtime::make_strand_of the socket's executor
  asio::steady_timer timer_;
  std::atomic<bool> wake_pending_{false};
  std::atomic<bool> wake_posted_{false};
  std::vector<std::uint8_t> slots_;            // kMaxBatch packet slots (sender only)
  std::size_t slot_size_ = kSlotSize;          // bytes per slot: at least destlen_
  std::array<std::size_t, kMaxBatch> slot_len_{};
  std::array<UdpEndpoint, kMaxBatch> slot_to_{};
  std::size_t pending_off_ = 0, pending_count_ = 0;  // slots written but not yet sent
  bool parked_ = false;           // the sender waits on its timer, armed for armed_
  ngtcp2_tstamp armed_ = 0;
  ngtcp2_tstamp deadline_ = 0;    // strand only
  ngtcp2_tstamp initial_ts_ = 0;
  ngtcp2_tstamp last_ts_ = 0;  // the latest instant given to the library (mu)
  // The library takes instants that never go back; packets read by the receive loop carry the
  // instant of their batch, which may be older than the sender's last pass.
  ngtcp2_tstamp clock_locked(ngtcp2_tstamp ts) {
    last_ts_ = std::max(last_ts_, ts);
    return last_ts_;
  }
  ngtcp2_tstamp period_end_ = 0;  // end of the closing or draining period
  // When the peer's silence ends the connection (0: not yet heard from the peer): the idle
  // time-out, or the liveness check's silence limit when that comes first.
  ngtcp2_tstamp peer_silence_end_locked() const {
    if (last_rx_ok_ == 0) return 0;
    ngtcp2_tstamp end = 0;
    if (transport_.max_idle_timeout.count() > 0) end = last_rx_ok_ + to_duration(transport_.max_idle_timeout);
    if (transport_.liveness.silence_limit.count() > 0) {
      const ngtcp2_tstamp gone = last_rx_ok_ + to_duration(transport_.liveness.silence_limit);
      end = end == 0 ? gone : std::min(end, gone);
    }
    return end;
  }
  // The liveness check (mu held): past `probe_after` of silence the keep-alive is made short, so
  // that the peer is asked for an answer; the next instant it has to look again.
  ngtcp2_tstamp liveness_pass_locked(ngtcp2_tstamp ts);
  // A packet came: the keep-alive goes back to its interval (mu held).
  void liveness_heard_locked();
  static ngtcp2_duration to_duration(std::chrono::milliseconds ms) {
    return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
  }
  std::size_t destlen_ = 1200;    // largest packet we write

 public:
  std::mutex mu;

 private:
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ConnState state_ = ConnState::Handshaking;
  bool established_ = false;  // handshake confirmed (client) / completed (server)
  std::optional<CloseReason> reason_;
  std::optional<CloseError> close_pending_;
  std::vector<std::uint8_t> close_reason_bytes_;
  std::vector<std::uint8_t> close_packet_;  // our CONNECTION_CLOSE, resent while closing
  bool close_resend_ = false;
  std::size_t close_resend_count_ = 0;
  std::atomic<bool> close_unsent_{false};  // counted by wait_for_unsent_closes until it went out
  void close_sent();                        // the count given back (once)
  std::string tls_failure_;
  std::vector<std::vector<std::uint8_t>> peer_chain_;
  std::string alpn_;
  std::vector<std::string> cids_;  // connection IDs registered with the endpoint
  std::vector<std::uint8_t> token_;  // the Retry token the client came back with
  std::vector<std::uint16_t> pmtud_probes_;

  std::shared_ptr<BlockPool> pool_ = std::make_shared<BlockPool>();
  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> ready_;
  std::deque<std::shared_ptr<StreamState>> accept_bidi_, accept_uni_;
  std::uint64_t tx_held_ = 0;  // bytes held by all send buffers
  bool tx_space_freed_ = false;

  std::deque<std::vector<std::uint8_t>> dgram_tx_, dgram_rx_;
  std::size_t dgram_tx_bytes_ = 0, dgram_rx_bytes_ = 0;
  std::uint64_t dgram_rx_dropped_ = 0;
  std::uint64_t packets_sent_ = 0, batches_sent_ = 0;
  bool dgram_tx_freed_ = false;
  ngtcp2_tstamp last_dgram_tx_ = 0;   // when a datagram last went into a packet
  ngtcp2_tstamp last_stream_tx_ = 0;  // when stream data last did
  ngtcp2_tstamp last_tx_ts_ = 0;  // when packets last went out
  unsigned pto_probes_ = 0;  // the library's probe timeout fired: packets left to answer it with
  std::int64_t fence_sid_ = -1;                                    // see fence_stream_locked
  std::size_t fence_scanned_size_ = static_cast<std::size_t>(-1);  // streams_.size() at a scan that found none
  unsigned fence_skips_ = 0;                                        // scans left out since
  ngtcp2_tstamp dgram_probe_at_ = 0;  // datagrams held at the window's room: next one let in
  // Held probes in a row after which the flight only grew, and the bytes in flight when the last
  // of them was let in (see datagram_room_locked).
  unsigned dgram_probe_backoff_ = 0;
  std::uint64_t dgram_probe_flight_ = 0;
  bool dgram_rx_notify_ = false;
  std::vector<std::shared_ptr<StreamState>> rx_notify_;  // woken once per receive batch
  ngtcp2_tstamp rx_ts_ = 0;  // arrival of the packet being read
  // Arrival of the last packet the library accepted once established: the idle time-out is
  // counted from it alone (the library restarts its own idle timer on our keep-alives too).
  ngtcp2_tstamp last_rx_ok_ = 0;
  bool probing_ = false;  // the liveness check asks the silent peer for an answer
  std::atomic<bool> rx_credit_due_{false};  // some stream has rx_uncredited bytes

  WaitQ open_bidi_waiters_, open_uni_waiters_, accept_bidi_waiters_, accept_uni_waiters_;
  WaitQ tx_space_waiters_, dgram_tx_waiters_, dgram_rx_waiters_, closed_waiters_,
      established_waiters_;
};

}  // namespace nilvo::transport::quic::detail
