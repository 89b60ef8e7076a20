// Connection set-up, the QUIC library's callbacks and packet input.

#include "transport/quic/conn_impl.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <gnutls/crypto.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/inline_completions.hpp"
#include "transport/quic/endpoint_impl.hpp"
#include "transport/quic/tls_context.hpp"
#include "transport/settings.hpp"

namespace nilvo::transport::quic::detail {

// ngtcp2 counts time in nanoseconds, so the clock is converted to that unit. It has to be the
// steady clock: a wall clock can be set back, and the library expects time never to run backwards.
// Receive times handed to on_packet are compared with values from here, so they must come from the
// same clock.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

namespace {

// The pointer is the `this` that init_common passes as the last argument of ngtcp2_conn_server_new
// or ngtcp2_conn_client_new.
ConnImpl* self_of(void* user_data) { return static_cast<ConnImpl*>(user_data); }

// A failing random source ends the process, so callers need no error path and never go on with an
// unfilled connection ID.
void random_bytes(std::uint8_t* dest, std::size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) std::abort();
}

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  random_bytes(dest, len);
}

// The crypto helper library knows just the TLS session and the reference stored in it. This leads
// from that reference back to the ngtcp2 connection.
ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnImpl*>(ref->user_data)->raw();
}

// The session pointer is the address of conn_ref_, not of the ConnImpl, because the ngtcp2 helpers
// read it as an ngtcp2_crypto_conn_ref; hence the two steps. A nonzero result makes GnuTLS fail
// the handshake.
int verify_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<ConnImpl*>(ref->user_data)->on_verify_peer();
}

// The path borrows the address bytes of both endpoints, so they must outlive its use. The
// const_casts are there because ngtcp2_path has non-const address pointers.
ngtcp2_path make_path(const UdpEndpoint& local, const UdpEndpoint& remote) {
  ngtcp2_path p{};
  p.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data()));
  p.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  p.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()));
  p.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  return p;
}

// Value initialisation leaves each callback not assigned here null. The library's crypto helpers
// take the key and packet protection work, and the lambdas forward the rest to ConnImpl. Callbacks
// raised by ngtcp2_conn_read_pkt run while on_packet holds mu, which is why the on_ methods use
// the _locked helpers and do not lock mu themselves.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    // The two roles start differently: a server derives its Initial keys when the client's first
    // packet arrives, while a client makes them before sending and again after a Retry, which
    // changes the destination connection ID.
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.handshake_completed = [](ngtcp2_conn*, void* ud) { return self_of(ud)->on_handshake_completed(); };
  cb.handshake_confirmed = [](ngtcp2_conn*, void* ud) { return self_of(ud)->on_handshake_confirmed(); };
  cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                           const std::uint8_t* data, std::size_t len, void* ud, void* sud) {
    // The stream user data is the raw StreamState pointer that on_stream_open attaches for streams
    // the peer opens. It may be null, and on_recv_stream_data then looks the stream up by its id.
    return self_of(ud)->on_recv_stream_data(flags, id, data, len, static_cast<StreamState*>(sud));
  };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t off,
                                   std::uint64_t len, void* ud, void* sud) {
    return self_of(ud)->on_acked_stream_data(id, off, len, static_cast<StreamState*>(sud));
  };
  cb.stream_open = [](ngtcp2_conn*, std::int64_t id, void* ud) { return self_of(ud)->on_stream_open(id); };
  // The stream's user data is left out on purpose here: on_stream_close erases the map entry and
  // needs a shared pointer of its own to keep the state alive until it is done.
  cb.stream_close = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                       void* ud, void*) { return self_of(ud)->on_stream_close(id, flags, code); };
  cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud,
                       void* sud) {
    return self_of(ud)->on_stream_reset(id, code, static_cast<StreamState*>(sud));
  };
  cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, std::uint64_t, void* ud) {
    return self_of(ud)->on_extend_max_streams(true);
  };
  cb.extend_max_local_streams_uni = [](ngtcp2_conn*, std::uint64_t, void* ud) {
    return self_of(ud)->on_extend_max_streams(false);
  };
  cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void* sud) {
    return self_of(ud)->on_extend_max_stream_data(id, static_cast<StreamState*>(sud));
  };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                std::size_t cidlen, void* ud) {
    return self_of(ud)->on_new_connection_id(cid, token, cidlen);
  };
  cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    return self_of(ud)->on_remove_connection_id(cid);
  };
  cb.recv_datagram = [](ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                        void* ud) { return self_of(ud)->on_recv_datagram(data, len); };
  cb.recv_stateless_reset = [](ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
    return self_of(ud)->on_stateless_reset();
  };
  return cb;
}

// Cubic leaves the switch and shares the final return, which also covers a value outside the
// enumeration.
ngtcp2_cc_algo cc_algo(CongestionControl cc) {
  switch (cc) {
    case CongestionControl::Bbr: return kBbrAlgo;
    case CongestionControl::Bbr3: return kBbr3Algo;  // the library hosts no controller of ours
    case CongestionControl::Cubic: break;
  }
  return NGTCP2_CC_ALGO_CUBIC;
}

}  // namespace

// Each candidate is compared with the last size kept, not with its neighbour in the table. With
// upper_bound 1452, minimum_change 100 and kMinPacketSize below 1232, the list starts with 1452;
// 1392 is only 60 less and is skipped; 1232 is 220 less than 1452 and is kept, giving {1452,
// 1232}.
std::vector<std::uint16_t> pmtud_probe_sizes(std::uint16_t upper_bound, std::uint16_t minimum_change) {
  // UDP payloads of the usual link sizes (jumbo frames, 4 KiB, Ethernet, tunnels, IPv6's
  // minimum) under IPv6 headers, largest first: a path takes the first that gets through, and a
  // larger one that failed is not tried again.
  static constexpr std::uint16_t kSizes[] = {8952, 4048, 1452, 1392, 1232};
  std::vector<std::uint16_t> out;
  // An upper_bound at or below kMinPacketSize yields an empty list, since a size from the table
  // would have to be above the minimum and below the bound at once. fill_settings then turns
  // probing off.
  if (upper_bound > kMinPacketSize) out.push_back(upper_bound);
  for (const std::uint16_t size : kSizes) {
    const std::uint16_t last = out.empty() ? upper_bound : out.back();
    if (size > kMinPacketSize && size < last && last - size >= minimum_change) out.push_back(size);
  }
  return out;
}

namespace {

// A connection ID is raw bytes and may contain zeros, so the length is passed explicitly. The same
// key form goes into cids_ and to the endpoint's register_cid and unregister_cid, and must match
// between them.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace

// --- CloseReason ---------------------------------------------------------------------------------

std::string alert_text(std::uint64_t alert) {
  // GnuTLS returns null for an alert number it does not know; the text then carries the number
  // alone.
  const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  return name != nullptr ? fmt::format("TLS alert {} ({})", alert, name)
                         : fmt::format("TLS alert {}", alert);
}

}  // namespace nilvo::transport::quic::detail

namespace nilvo::transport::quic {

// The code is printed in decimal for application closes and in hexadecimal for transport errors.
// An empty reason is left out of the peer's and the local application texts rather than printed as
// a blank.
std::string CloseReason::text() const {
  switch (kind) {
    case Kind::PeerApplication:
      return reason.empty() ? fmt::format("closed by peer (code {})", code)
                            : fmt::format("closed by peer: {} (code {})", reason, code);
    case Kind::LocalApplication:
      return reason.empty() ? fmt::format("closed locally (code {})", code)
                            : fmt::format("closed locally: {} (code {})", reason, code);
    case Kind::PeerTransport:
      // QUIC carries a TLS alert as 0x100 plus the alert number. Code 0x128, for example, is alert
      // 0x28, or 40 in decimal, and is shown as a refused handshake instead of a bare transport
      // error.
      if (code >= 0x100 && code <= 0x1ff)
        return "peer refused the handshake: " + detail::alert_text(code - 0x100);
      return reason.empty() ? fmt::format("peer transport error {:#x}", code)
                            : fmt::format("peer transport error {:#x}: {}", code, reason);
    case Kind::LocalTransport: return "transport error: " + reason;
    case Kind::TimedOut: return "timed out";
    case Kind::Reset: return "connection reset by peer";
    // The text is used as it stands, because the places that set this kind already store a
    // complete phrase, such as the one fail_locked builds from the alert.
    case Kind::HandshakeFailed: return reason;
    case Kind::EndpointClosed: return "endpoint closed";
  }
  return "closed";
}

}  // namespace nilvo::transport::quic

namespace nilvo::transport::quic::detail {

// --- set-up ---------------------------------------------------------------------------------------

ConnImpl::ConnImpl(std::shared_ptr<EndpointImpl> endpoint, std::shared_ptr<PacketSocket> socket,
                   bool server, TransportConfig transport, std::shared_ptr<const QuicTls> tls,
                   UdpEndpoint local, UdpEndpoint remote)
    : endpoint_(endpoint),
      socket_(std::move(socket)),
      server_(server),
      transport_(std::move(transport)),
      tls_(std::move(tls)),
      local_(local),
      remote_(remote),
      strand_(endpoint->strand()),
      timer_(strand_),
      slots_(kMaxBatch * kSlotSize) {
  // The reference holds `this`, and init_tls later stores the reference's own address in the TLS
  // session, so the object must stay at one address. The ngtcp2 connection and TLS session are
  // made later by init_client or init_server, which can report errors and use shared_from_this,
  // something a constructor cannot do.
  conn_ref_.get_conn = get_conn_cb;
  conn_ref_.user_data = this;
}

// Either handle may still be null if set-up never ran or stopped half way; init_common and
// init_tls free nothing on failure and leave it to this destructor. The handshake slot goes back
// here too if the handshake never completed.
ConnImpl::~ConnImpl() {
  close_sent();
  release_handshake_slot();
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (session_ != nullptr) gnutls_deinit(session_);
}

// Besides filling both structures this sets up the connection's own state: the start times,
// destlen_, the probe list and the size of the send slots. The packet size comes from the first
// case that fits: a framed socket, a path of known size, path MTU discovery, and last the fixed
// initial_mtu.
void ConnImpl::fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, ngtcp2_tstamp ts) {
  ngtcp2_settings_default(&s);
  s.initial_ts = ts;
  initial_ts_ = ts;
  last_ts_ = ts;
  // The configured count is in milliseconds and ngtcp2 wants nanoseconds: 100 becomes 100,000,000.
  // The other durations below are converted the same way.
  s.initial_rtt = static_cast<ngtcp2_duration>(transport_.initial_rtt.count()) * NGTCP2_MILLISECONDS;
  s.cc_algo = cc_algo(transport_.congestion);
  const auto framed = socket_->framed_payload();
  // Zero stands for "no framed path". A framed payload below kMinPacketSize is treated alike, as
  // it fails the test below and the next cases are tried.
  const std::size_t framed_size = framed ? std::min<std::size_t>(*framed, kMaxQuicUdpPayload) : 0;
  // The known path size is asked for only with MTU discovery configured, which also guarantees
  // that mtu_discovery can be dereferenced in the next statement. The smallest of the three limits
  // wins: a path of 60000 with an upper_bound of 9000 and a max_udp_payload of 1472 gives 1472.
  const auto known = transport_.mtu_discovery ? socket_->known_path_payload(remote_) : std::nullopt;
  const std::size_t known_size =
      known ? std::min<std::size_t>({*known, transport_.mtu_discovery->upper_bound, transport_.max_udp_payload})
            : 0;
  if (framed_size >= kMinPacketSize) {
    // Every datagram crosses whole, whatever its size: the fewer packets, the fewer relayed
    // messages (each costs both peers and the hub a write and a read).
    s.max_tx_udp_payload_size = framed_size;
    s.no_tx_udp_payload_size_shaping = 1;
    s.no_pmtud = 1;
  } else if (known_size >= kMinPacketSize) {
    // The whole path is this host's loopback device: its size is known, so no probing. The
    // library then sends packets of min(this, the peer's max_udp_payload_size) from the start.
    s.max_tx_udp_payload_size = known_size;
    s.no_tx_udp_payload_size_shaping = 1;
    s.no_pmtud = 1;
  } else if (transport_.mtu_discovery) {
    // Packets start at 1200 bytes; the library probes the sizes of pmtud_probes_ in turn (or,
    // without that setting, its own sizes up to 1452).
    s.no_pmtud = 0;
    if constexpr (kPmtudProbes) {
      s.max_tx_udp_payload_size = std::min<std::size_t>(transport_.mtu_discovery->upper_bound, transport_.max_udp_payload);
      pmtud_probes_ = pmtud_probe_sizes(static_cast<std::uint16_t>(s.max_tx_udp_payload_size),
                                        transport_.mtu_discovery->minimum_change);
      set_pmtud_probes(s, pmtud_probes_);
      if (pmtud_probes_.empty()) s.no_pmtud = 1;  // (an empty list means the library's own)
    } else {
      // Here the configured bound is capped at kSlotSize, so this case needs no larger send slots.
      s.max_tx_udp_payload_size = std::min<std::size_t>(transport_.mtu_discovery->upper_bound, kSlotSize);
    }
  } else {
    s.max_tx_udp_payload_size = transport_.initial_mtu;
    s.no_pmtud = 1;
  }
  // destlen_ is the largest packet this connection may write, so a send slot must hold at least
  // that much. Slots grow here but never shrink. The assign discards the old contents, which is
  // harmless because fill_settings runs before the connection exists and so before a packet is
  // written.
  destlen_ = s.max_tx_udp_payload_size;
  if (destlen_ > slot_size_) {
    slot_size_ = destlen_;
    slots_.assign(kMaxBatch * slot_size_, 0);
  }
  // These are the ceilings for the library's window tuning. The initial limits announced below use
  // the same values, so the windows start at full size and have no room to grow.
  s.max_window = transport_.receive_window;
  s.max_stream_window = transport_.stream_receive_window;
  // The acknowledgement-frequency request (ack_frequency) cannot be sent with this QUIC library;
  // both ends keep its default acknowledgement behaviour.
  s.handshake_timeout =
      static_cast<ngtcp2_duration>(transport_.handshake_timeout.count()) * NGTCP2_MILLISECONDS;

  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = transport_.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = transport_.stream_receive_window;
  p.initial_max_stream_data_uni = transport_.stream_receive_window;
  p.initial_max_data = transport_.receive_window;
  p.initial_max_streams_bidi = transport_.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = transport_.max_concurrent_uni_streams;
  p.max_idle_timeout =
      static_cast<ngtcp2_duration>(transport_.max_idle_timeout.count()) * NGTCP2_MILLISECONDS;
  // Over a framed path we take datagrams of the path's size, larger or smaller than our usual
  // limit (the peer sends at most the smaller of its own size and this).
  p.max_udp_payload_size = framed_size >= kMinPacketSize ? framed_size : transport_.max_udp_payload;
  // A limit of zero tells the peer that DATAGRAM frames are not accepted. With a receive buffer
  // configured, 65535 leaves the size open, and on_recv_datagram applies the buffer's limit.
  p.max_datagram_frame_size = transport_.datagram_receive_buffer ? 65535 : 0;
}

// The caller holds mu. A server must pass odcid, which is dereferenced; a client passes null for
// it and for retried, which is set only when the client returned after a Retry. The ngtcp2
// connection is made before the TLS session and is given the session's handle at the end.
std::expected<void, std::string> ConnImpl::init_common(const ngtcp2_cid& dcid,
                                                       const ngtcp2_cid& scid,
                                                       const ngtcp2_cid* odcid,
                                                       const ngtcp2_pkt_hd* retried,
                                                       std::uint32_t version,
                                                       const std::string& server_name) {
  const ngtcp2_tstamp ts = now_ts();
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fill_settings(s, p, ts);
  const ngtcp2_callbacks cb = make_callbacks(server_);
  const ngtcp2_path path = make_path(local_, remote_);
  int rv;
  if (server_) {
    // The client checks that this parameter echoes the destination ID of its very first Initial.
    // After a Retry that is the ID from before the Retry, not the one in the current packet.
    set_original_dcid(p, *odcid);
    // After a Retry the client addresses us by the ID that the Retry packet offered, so
    // retried->dcid is the value to announce as retry_scid. The token is copied into token_ so
    // that it belongs to the connection and does not depend on the received packet's buffer.
    if (retried != nullptr) {
      // The client came back with our Retry token: its address is proved.
      p.retry_scid = retried->dcid;
      p.retry_scid_present = 1;
      const auto token = packet_token(*retried);
      token_.assign(token.begin(), token.end());
      set_retry_token(s, token_);
    }
    p.stateless_reset_token_present = 1;
    // The token is tied to our connection ID and made by the endpoint, the same way as for the
    // later IDs in on_new_connection_id.
    if (auto ep = endpoint_.lock()) ep->stateless_reset_token(p.stateless_reset_token, scid.data, scid.datalen);
    rv = ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, version, &cb, &s, &p, nullptr, this);
  } else {
    // No reset token is set for a client: QUIC allows that transport parameter from servers only.
    rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, version, &cb, &s, &p, nullptr, this);
  }
  if (rv != 0) return std::unexpected(std::string(ngtcp2_strerror(rv)));
  ngtcp2_conn_set_keep_alive_timeout(
      conn_, static_cast<ngtcp2_duration>(transport_.keep_alive_interval.count()) * NGTCP2_MILLISECONDS);
  if (auto r = init_tls(server_name); !r) return r;
  // This must follow init_tls, which creates session_. From here on ngtcp2 and its crypto helpers
  // can reach the TLS session through the connection.
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return {};
}

// On an error the half-configured session stays in session_ for the destructor to free. The GnuTLS
// calls report failure as a negative number, the ngtcp2 configure helpers as a nonzero one, hence
// the different tests.
std::expected<void, std::string> ConnImpl::init_tls(const std::string& server_name) {
  const auto& g = tls_->gnutls();
  // TLS 1.3 marks the end of early data with a message that QUIC does not use, so GnuTLS is told
  // to leave it out.
  unsigned flags = (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
#ifdef GNUTLS_NO_TICKETS
  flags |= GNUTLS_NO_TICKETS;
#endif
  int rv = gnutls_init(&session_, flags);
  if (rv < 0) return std::unexpected(std::string(gnutls_strerror(rv)));
  rv = gnutls_priority_set(session_, g.priority);
  if (rv < 0) return std::unexpected(std::string(gnutls_strerror(rv)));
  rv = server_ ? ngtcp2_crypto_gnutls_configure_server_session(session_)
               : ngtcp2_crypto_gnutls_configure_client_session(session_);
  if (rv != 0) return std::unexpected(std::string("cannot configure the TLS session for QUIC"));
  // The ngtcp2 helpers and verify_cb both expect the session pointer to be this reference; storing
  // anything else here would break both.
  gnutls_session_set_ptr(session_, &conn_ref_);
  rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, g.cred);
  if (rv < 0) return std::unexpected(std::string(gnutls_strerror(rv)));
  if (server_) {
    gnutls_certificate_server_set_request(
        session_, tls_->require_client_cert() ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_IGNORE);
  }
  // With a verifier, on_verify_peer decides about the peer's chain and records it. Without one the
  // function is not installed, and on_handshake_completed collects the certificates instead.
  if (tls_->verifier()) gnutls_session_set_verify_function(session_, verify_cb);
  // The entries point into the strings owned by tls_, and GnuTLS copies the names into the
  // session, so the vector may go out of scope. The mandatory flag makes the handshake fail when
  // the two sides share no protocol.
  if (!tls_->alpn().empty()) {
    std::vector<gnutls_datum_t> protos;
    for (const auto& a : tls_->alpn()) {
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                        static_cast<unsigned>(a.size())});
    }
    rv = gnutls_alpn_set_protocols(session_, protos.data(), static_cast<unsigned>(protos.size()),
                                   GNUTLS_ALPN_MANDATORY);
    if (rv < 0) return std::unexpected(std::string(gnutls_strerror(rv)));
  }
  if (!server_ && !server_name.empty()) {
    // Server name indication carries DNS names, not IP addresses. Parsing is used as the test: an
    // error means the text is not an address literal and may be sent as a name.
    boost::system::error_code ec;
    asio::ip::make_address(server_name, ec);
    if (ec) gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
  }
  return {};
}

// The object must already be owned by a shared_ptr, since registration uses shared_from_this. Only
// our own source ID is registered, because that is the ID the server's packets are addressed to.
std::expected<void, std::string> ConnImpl::init_client(const std::string& server_name) {
  ngtcp2_cid dcid, scid;
  // The first destination ID is a random one that the server replaces with its own choice. QUIC
  // version 1 requires between 8 and 20 bytes for it.
  dcid.datalen = 18;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = kCidLen;
  random_bytes(scid.data, scid.datalen);
  std::lock_guard lock(mu);
  if (auto r = init_common(dcid, scid, nullptr, nullptr, NGTCP2_PROTO_VER_V1, server_name); !r) return r;
  auto ep = endpoint_.lock();
  if (!ep) return std::unexpected(std::string("endpoint closed"));
  cids_.push_back(cid_key(scid.data, scid.datalen));
  ep->register_cid(cids_.back(), shared_from_this());
  return {};
}

// The gate and the address are stored before the flag is raised with release order, so a thread
// that sees the flag in release_handshake_slot also sees both values.
void ConnImpl::hold_handshake_slot(std::shared_ptr<HandshakeGate> gate, asio::ip::address address) {
  gate_ = std::move(gate);
  gate_address_ = address;
  gate_held_.store(true, std::memory_order_release);
}

// The exchange lets one caller through for each slot held. Handshake completion and the destructor
// both call this, and the second call finds the flag cleared and does nothing.
void ConnImpl::release_handshake_slot() {
  if (gate_held_.exchange(false, std::memory_order_acq_rel)) gate_->release(gate_address_);
}

// The client's source ID becomes our destination ID. A non-null retry_odcid means that hd is the
// Initial sent after our Retry; the original ID then comes from retry_odcid and hd supplies the
// token. Otherwise hd.dcid is itself the original ID.
std::expected<void, std::string> ConnImpl::init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* retry_odcid) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, scid.datalen);
  std::lock_guard lock(mu);
  if (auto r = init_common(hd.scid, scid, retry_odcid != nullptr ? retry_odcid : &hd.dcid,
                           retry_odcid != nullptr ? &hd : nullptr, hd.version, "");
      !r) {
    return r;
  }
  auto ep = endpoint_.lock();
  if (!ep) return std::unexpected(std::string("endpoint closed"));
  cids_.push_back(cid_key(scid.data, scid.datalen));
  ep->register_cid(cids_.back(), shared_from_this());
  // Until it has seen our first reply, the client keeps addressing packets to the ID from its
  // Initial, so the endpoint must route that one here as well as our new ID.
  cids_.push_back(cid_key(hd.dcid.data, hd.dcid.datalen));
  ep->register_cid(cids_.back(), shared_from_this());
  return {};
}

// --- packet input ---------------------------------------------------------------------------------

void ConnImpl::on_packet(const UdpEndpoint& from, const std::uint8_t* data, std::size_t len,
                         ngtcp2_tstamp ts) {
  std::lock_guard lock(mu);
  on_packet_locked(from, data, len, ts);
}

// The caller holds mu. Readers and writers of stream data are not woken for each packet;
// after_receive does that once the batch has been read.
void ConnImpl::on_packet_locked(const UdpEndpoint& from, const std::uint8_t* data, std::size_t len,
                                ngtcp2_tstamp ts) {
  switch (state_) {
    case ConnState::Closing:
      // Answer late packets with our close, backing off exponentially.
      if (!close_packet_.empty()) {
        ++close_resend_count_;
        // The test is true for powers of two: late packets 1, 2, 4 and 8 ask for a resend, while
        // for packet 3 the expression 3 & 2 is not zero.
        if ((close_resend_count_ & (close_resend_count_ - 1)) == 0) close_resend_ = true;
      }
      return;
    case ConnState::Draining:
    case ConnState::Dead: return;
    default: break;
  }
  // After fail_locked the state is unchanged until the close has been written. This check keeps
  // further packets away from the failed connection in the meantime.
  if (close_pending_) return;
  // The path carries the sender's actual address, not remote_, so that the library can notice when
  // the peer's address changes.
  const ngtcp2_path path = make_path(local_, from);
  ngtcp2_pkt_info pi{};
  // This must be set before the packet is read: on_recv_stream_data runs inside the read and uses
  // it as the start of a reader's waiting time.
  rx_ts_ = ts;
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, clock_locked(ts));
  if (rv == 0) {
    last_rx_ok_ = ts;
    liveness_heard_locked();
    return;
  }
  switch (rv) {
    case NGTCP2_ERR_DRAINING: enter_draining_locked(); break;
    // The connection is to be dropped silently, so it goes straight to Dead with no close packet
    // queued.
    case NGTCP2_ERR_DROP_CONN:
      set_reason_locked({CloseReason::Kind::LocalTransport, 0, "connection dropped"});
      state_ = ConnState::Dead;
      break;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      set_reason_locked({CloseReason::Kind::HandshakeFailed, 0, "no common QUIC version"});
      state_ = ConnState::Dead;
      break;
    // One unusable packet does not harm the connection. Errors not named in this switch go to
    // fail_locked, which queues a close for the peer.
    case NGTCP2_ERR_DISCARD_PKT: break;
    default: fail_locked(rv); break;
  }
}

// Call this once after a batch of on_packet calls; it performs the wake-ups that the callbacks
// merely noted. The lock is released before wake or send_inline is called.
void ConnImpl::after_receive() {
  {
    std::lock_guard lock(mu);
    notify_readers_locked(kReaderWake, now_ts());
    if (dgram_rx_notify_) {
      dgram_rx_notify_ = false;
      dgram_rx_waiters_.complete_all({});
    }
    notify_writers_locked();
  }
  if (runtime::inline_handlers_held()) {
    // The tasks these packets woke run on this thread next, before the sender's next round: what
    // they answer (a control reply, a stream's end) then leaves in the same packet as the
    // acknowledgement, and the peer handles one packet instead of two or three.
    wake();
    return;
  }
  send_inline();
}

// Returns true while streams with waiting readers are still held back, so the caller knows it has
// to try again. A min_bytes of 0 makes every queued stream due.
bool ConnImpl::flush_readers(std::size_t min_bytes) {
  std::lock_guard lock(mu);
  return notify_readers_locked(min_bytes, now_ts());
}

bool ConnImpl::notify_readers_locked(std::size_t min_bytes, ngtcp2_tstamp now) {
  std::erase_if(rx_notify_, [&](const std::shared_ptr<StreamState>& st) {
    std::lock_guard rx_lock(st->rx_mu);
    // A stream is due when it has ended, when it holds what the reader wants or min_bytes,
    // whichever is less, or when kReaderHold has passed. If a reader wants 100000 bytes and
    // min_bytes is 65536, then 65536 suffice; a reader wanting 10 is woken at 10.
    const bool due = st->rx_fin || st->rx.size() >= std::min(st->rx_want, min_bytes) ||
                     now >= st->rx_since + kReaderHold;
    if (!due) return false;
    // rx_notify mirrors membership in rx_notify_. Clearing it as the entry is erased lets the next
    // data queue the stream again.
    st->rx_notify = false;
    st->readers.complete_all({});
    return true;
  });
  return !rx_notify_.empty();
}

void ConnImpl::apply_rx_credit_locked() {
  // The flag is cleared before the streams are visited, so credit noted during the walk raises it
  // again and is not lost. Once the connection has a close reason, credit is of no use and is
  // skipped.
  if (!rx_credit_due_.exchange(false, std::memory_order_acq_rel) || reason_) return;
  for (auto& [id, st] : streams_) {
    std::lock_guard rx_lock(st->rx_mu);
    const std::uint64_t n = std::exchange(st->rx_uncredited, 0);
    if (n == 0 || st->rx_closed) continue;
    // Flow control works on two levels, and bytes the application has consumed must be given back
    // on both, or one of the windows would slowly run dry.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
  }
}

void ConnImpl::notify_writers_locked() {
  // Writers are woken when a useful share of the send window is free again, not per ack.
  const std::uint64_t slack = std::min<std::uint64_t>(transport_.send_window / 16, 4u << 20);
  // With a send_window of 16 MiB the slack is 1 MiB, so writers wake once tx_held_ is at most 15
  // MiB; from 64 MiB up the slack stays at 4 MiB. If too little is free, tx_space_freed_ remains
  // set for a later call.
  if (!tx_space_freed_ || tx_held_ + slack > transport_.send_window) return;
  tx_space_freed_ = false;
  tx_space_waiters_.complete_all({});
}

// --- terminal transitions -------------------------------------------------------------------------

void ConnImpl::notify_all_locked() {
  // Waiters complete without an error code even when the connection has ended, so a woken task
  // must look at the connection or stream state to learn why.
  const boost::system::error_code ok;
  for (WaitQ* q : {&open_bidi_waiters_, &open_uni_waiters_, &accept_bidi_waiters_,
                   &accept_uni_waiters_, &tx_space_waiters_, &dgram_tx_waiters_,
                   &dgram_rx_waiters_, &closed_waiters_, &established_waiters_}) {
    q->complete_all(ok);
  }
  for (auto& [id, s] : streams_) {
    std::lock_guard rx_lock(s->rx_mu);
    // Each stream gets its own copy of the text, guarded by its rx_mu. An error already recorded
    // there is kept.
    if (reason_ && !s->rx_error) s->rx_error = reason_->text();
    s->readers.complete_all(ok);
  }
}

void ConnImpl::set_reason_locked(CloseReason reason) {
  // The first reason wins: later failures and the steps of closing do not replace it. It is stored
  // before the waiters are woken because notify_all_locked copies its text into the streams.
  if (reason_) return;
  reason_ = std::move(reason);
  notify_all_locked();
}

// This records why the connection failed and leaves the close in close_pending_ for the sender,
// which wake prompts to run. state_ is not changed here.
void ConnImpl::fail_locked(int liberr) {
  CloseError ccerr;
  close_error_default(&ccerr);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    // For alert 42 the stored code is 0x100 + 42 = 0x12a. If on_verify_peer left a message in
    // tls_failure_, that more precise text replaces the general one.
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    close_error_tls_alert(&ccerr, alert);
    set_reason_locked({CloseReason::Kind::HandshakeFailed, 0x100u + alert,
                       tls_failure_.empty() ? "handshake failed: " + alert_text(alert) : tls_failure_});
  } else {
    close_error_liberr(&ccerr, liberr);
    set_reason_locked({CloseReason::Kind::LocalTransport, ccerr.error_code, ngtcp2_strerror(liberr)});
  }
  close_pending_ = ccerr;
  wake();
}

// The peer has closed, and QUIC forbids sending in the draining state, so no close packet is
// queued. The reason bytes have an explicit length and are copied, as they need not end in a zero.
void ConnImpl::enter_draining_locked() {
  const CloseError ccerr = peer_close_error(conn_);
  std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  if (is_application(ccerr)) {
    set_reason_locked({CloseReason::Kind::PeerApplication, ccerr.error_code, std::move(reason)});
  } else {
    set_reason_locked({CloseReason::Kind::PeerTransport, ccerr.error_code, std::move(reason)});
  }
  state_ = ConnState::Draining;
}

void ConnImpl::abort_endpoint_closed() {
  std::vector<std::uint8_t> packet;
  {
    std::lock_guard lock(mu);
    if (state_ == ConnState::Handshaking || state_ == ConnState::Established) {
      // A close that is already waiting keeps its own error code; otherwise code 0 is sent as an
      // application close.
      if (!close_pending_) {
        CloseError ccerr;
        close_error_default(&ccerr);
        close_error_application(&ccerr, 0, nullptr, 0);
        close_pending_ = ccerr;
      }
      packet.resize(kSlotSize);
      // The buffer is first given its full size, then cut to the number of bytes written. A length
      // of zero leaves it empty, and nothing is sent below.
      packet.resize(write_close_locked(packet.data(), packet.size(), clock_locked(now_ts())));
    }
    set_reason_locked({CloseReason::Kind::EndpointClosed, 0, {}});
    state_ = ConnState::Dead;
  }
  // Sending happens outside the lock and is a single attempt whose result is ignored, because the
  // connection is already Dead and nothing would retry it.
  if (!packet.empty()) {
    std::span<const std::uint8_t> one(packet);
    (void)socket_->try_send(remote_, std::span(&one, 1));
  }
  close_sent();
  wake();
}

// --- callbacks ------------------------------------------------------------------------------------

std::shared_ptr<StreamState> ConnImpl::stream_locked(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// A result of -1 fails the handshake, and the text left in tls_failure_ later becomes the close
// reason in fail_locked. The certificates are copied because GnuTLS owns the originals, and
// peer_chain_ is set only after the verifier accepts them.
int ConnImpl::on_verify_peer() {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &n);
  if (certs == nullptr || n == 0) {
    tls_failure_ = "peer presented no certificate";
    return -1;
  }
  std::vector<std::vector<std::uint8_t>> chain;
  for (unsigned i = 0; i < n; ++i) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  if (auto r = tls_->verifier()(chain); !r) {
    tls_failure_ = r.error();
    return -1;
  }
  peer_chain_ = std::move(chain);
  return 0;
}

int ConnImpl::on_handshake_completed() {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session_, &proto) == 0) {
    alpn_.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  }
  // The chain is still empty when on_verify_peer did not run. The peer may also have sent no
  // certificate, in which case it stays empty.
  if (peer_chain_.empty()) {
    unsigned n = 0;
    if (const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &n)) {
      for (unsigned i = 0; i < n; ++i) peer_chain_.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    }
  }
  state_ = ConnState::Established;
  release_handshake_slot();
  // A server may use the connection as soon as its handshake completes, so it is offered for
  // accepting here. A client waits for on_handshake_confirmed before its waiters are released.
  if (server_) {
    established_ = true;
    established_waiters_.complete_all({});
    if (auto ep = endpoint_.lock()) ep->push_accept(shared_from_this());
  }
  return 0;
}

int ConnImpl::on_handshake_confirmed() {
  if (!server_) {
    established_ = true;
    established_waiters_.complete_all({});
  }
  return 0;
}

int ConnImpl::on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                                  std::size_t len, StreamState* s) {
  std::shared_ptr<StreamState> keep;
  // The lookup takes shared ownership for the length of the call. A stream that is no longer in
  // the map has its data ignored without failing the connection.
  if (s == nullptr) {
    keep = stream_locked(id);
    s = keep.get();
    if (s == nullptr) return 0;
  }
  std::lock_guard rx_lock(s->rx_mu);
  // Nobody will read these bytes, but they still count against the connection window, so they are
  // credited on arrival. Otherwise a stopped stream would take window from the others.
  if (s->rx_stopped) {
    ngtcp2_conn_extend_max_offset(conn_, len);
    return 0;
  }
  s->rx.append(data, len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  // rx_notify keeps the stream from being queued twice in one batch. If no reader is waiting,
  // there is nobody to wake and the data simply stays in rx.
  if (!s->rx_notify && !s->readers.empty()) {
    // Readers are woken once per receive batch, not once per packet.
    s->rx_notify = true;
    s->rx_since = rx_ts_;
    rx_notify_.push_back(keep ? keep : stream_locked(id));
  }
  return 0;
}

int ConnImpl::on_acked_stream_data(std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                   StreamState* s) {
  if (s == nullptr) {
    auto keep = stream_locked(id);
    if (!keep) return 0;
    s = keep.get();
  }
  // ack returns how many buffered bytes it released. Writers are not woken here; the flag leaves
  // that to notify_writers_locked, which weighs the total.
  const std::uint64_t freed = s->tx.ack(offset, len);
  if (freed > 0) {
    tx_held_ -= freed;
    tx_space_freed_ = true;
  }
  return 0;
}

// The map, the accept queue and the library refer to the same state. The library's pointer is a
// raw one, kept valid by the map's entry until on_stream_close erases it, so the entry must not be
// removed earlier.
int ConnImpl::on_stream_open(std::int64_t id) {
  auto s = std::make_shared<StreamState>(id, pool_);
  streams_.emplace(id, s);
  ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
  if (ngtcp2_is_bidi_stream(id)) {
    accept_bidi_.push_back(std::move(s));
    accept_bidi_waiters_.complete_all({});
  } else {
    accept_uni_.push_back(std::move(s));
    accept_uni_waiters_.complete_all({});
  }
  return 0;
}

int ConnImpl::on_stream_close(std::int64_t id, std::uint32_t flags, std::uint64_t code) {
  auto s = stream_locked(id);
  if (!s) return 0;
  // If sending was stopped and no code has been recorded yet, the code that comes with the close
  // is taken, provided the library marks it as an application code.
  if (s->tx_stopped && !s->stop_code && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
    s->stop_code = code;
  }
  s->closed = true;
  // Sent or queued data that was never acknowledged is dropped here, and its share of the send
  // window becomes free.
  const std::uint64_t freed = s->tx.clear();
  if (freed > 0) {
    tx_held_ -= freed;
    tx_space_freed_ = true;
  }
  // The peer may open another stream in its place.
  if (!ngtcp2_conn_is_local_stream(conn_, id)) {
    if (ngtcp2_is_bidi_stream(id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    }
  }
  streams_.erase(id);
  {
    std::lock_guard rx_lock(s->rx_mu);
    s->rx_closed = true;
    // Bytes that arrived and were never read, and bytes read whose credit was not given yet,
    // are credited back to the connection window.
    const std::uint64_t owed = (s->rx_stopped ? 0 : s->rx.size()) + std::exchange(s->rx_uncredited, 0);
    if (owed > 0) ngtcp2_conn_extend_max_offset(conn_, owed);
    s->readers.complete_all({});
  }
  // This wakes writers without the slack test of notify_writers_locked, so one waiting to write to
  // the closed stream finds out at once.
  tx_space_waiters_.complete_all({});
  return 0;
}

int ConnImpl::on_stream_reset(std::int64_t id, std::uint64_t code, StreamState*) {
  auto s = stream_locked(id);
  if (!s) return 0;
  std::lock_guard rx_lock(s->rx_mu);
  s->rx_reset_code = code;
  // Data that had arrived but was not read is discarded on a reset. Since both counts are emptied
  // here, on_stream_close cannot credit the same bytes a second time.
  const std::uint64_t dropped = s->rx.clear() + std::exchange(s->rx_uncredited, 0);
  if (dropped > 0) ngtcp2_conn_extend_max_offset(conn_, dropped);
  s->readers.complete_all({});
  return 0;
}

// All waiters for that direction are woken, though there may be fewer new streams than waiters, so
// each must try again and be ready to wait once more.
int ConnImpl::on_extend_max_streams(bool bidi) {
  (bidi ? open_bidi_waiters_ : open_uni_waiters_).complete_all({});
  return 0;
}

// The peer has raised this stream's limit, so a stream held up by flow control is put back among
// those ready to send.
int ConnImpl::on_extend_max_stream_data(std::int64_t id, StreamState*) {
  auto s = stream_locked(id);
  if (!s) return 0;
  s->tx_blocked = false;
  make_ready_locked(s);
  return 0;
}

// ngtcp2 chooses the length, and we supply the ID and its reset token. The ID is registered before
// the library can announce it, so packets that use it find this connection. With the endpoint gone
// no ID can be routed, and the callback fails.
int ConnImpl::on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
  auto ep = endpoint_.lock();
  if (!ep) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  random_bytes(cid->data, cidlen);
  ep->stateless_reset_token(token, cid->data, cidlen);
  cids_.push_back(cid_key(cid->data, cidlen));
  ep->register_cid(cids_.back(), shared_from_this());
  return 0;
}

int ConnImpl::on_remove_connection_id(const ngtcp2_cid* cid) {
  // The library's ID may not outlive the callback, so the key is built first and then removed from
  // both cids_ and the endpoint.
  const std::string key = cid_key(cid->data, cid->datalen);
  std::erase(cids_, key);
  if (auto ep = endpoint_.lock()) ep->unregister_cid(key);
  return 0;
}

int ConnImpl::on_recv_datagram(const std::uint8_t* data, std::size_t len) {
  if (len == 0) return 0;  // a sender's probe (see datagram_room_locked): nothing for the application
  const std::size_t cap = transport_.datagram_receive_buffer.value_or(0);
  // The oldest datagrams make way for the new one. With a cap of 1000 and 400 + 500 bytes queued,
  // a new one of 300 drops the 400, leaving 500 + 300 = 800.
  while (!dgram_rx_.empty() && dgram_rx_bytes_ + len > cap) {
    dgram_rx_bytes_ -= dgram_rx_.front().size();
    dgram_rx_.pop_front();
    ++dgram_rx_dropped_;
  }
  if (len > cap) {
    ++dgram_rx_dropped_;
    return 0;
  }
  dgram_rx_.emplace_back(data, data + len);
  dgram_rx_bytes_ += len;
  // This only notes that a receiver is waiting; after_receive wakes it once the whole batch has
  // been read.
  dgram_rx_notify_ = !dgram_rx_waiters_.empty();
  return 0;
}

int ConnImpl::on_stateless_reset() {
  // This runs inside ngtcp2_conn_read_pkt, before on_packet_locked examines the result. As the
  // first reason wins, Reset stays even if the result then leads to enter_draining_locked.
  set_reason_locked({CloseReason::Kind::Reset, 0, {}});
  return 0;
}

}  // namespace nilvo::transport::quic::detail
