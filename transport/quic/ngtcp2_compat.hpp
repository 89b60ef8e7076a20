#pragma once
// The two interfaces of the QUIC library that the engine builds on (internal to the engine):
// Debian 12's ngtcp2 0.12 and ngtcp2 1.x (1.11 from Debian's bookworm-backports). Only what
// differs between them is here; everything else the engine calls is the same in both.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/version.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace nilvo::transport::quic::detail {

inline constexpr bool kNgtcp2V1 = NGTCP2_VERSION_NUM >= 0x010000;

struct ConnInfo {
  std::uint64_t cwnd = 0;
  std::uint64_t bytes_in_flight = 0;
  ngtcp2_duration smoothed_rtt = 0;
  ngtcp2_duration min_rtt = 0;
  std::optional<std::size_t> pto_count;  // probe timeouts in a row (0.12 only tells it)
};

#if NGTCP2_VERSION_NUM >= 0x010000

using CloseError = ngtcp2_ccerr;
inline void close_error_default(CloseError* e) { ngtcp2_ccerr_default(e); }
inline void close_error_application(CloseError* e, std::uint64_t code, const std::uint8_t* reason, std::size_t len) {
  ngtcp2_ccerr_set_application_error(e, code, reason, len);
}
inline void close_error_tls_alert(CloseError* e, std::uint8_t alert) { ngtcp2_ccerr_set_tls_alert(e, alert, nullptr, 0); }
inline void close_error_liberr(CloseError* e, int liberr) { ngtcp2_ccerr_set_liberr(e, liberr, nullptr, 0); }
inline CloseError peer_close_error(ngtcp2_conn* conn) { return *ngtcp2_conn_get_ccerr(conn); }
inline bool is_application(const CloseError& e) { return e.type == NGTCP2_CCERR_TYPE_APPLICATION; }

inline ConnInfo conn_info(ngtcp2_conn* conn) {
  ngtcp2_conn_info i;
  ngtcp2_conn_get_conn_info(conn, &i);
  return {i.cwnd, i.bytes_in_flight, i.smoothed_rtt, i.min_rtt, std::nullopt};
}

inline int shutdown_stream_write(ngtcp2_conn* conn, std::int64_t id, std::uint64_t code) {
  return ngtcp2_conn_shutdown_stream_write(conn, 0, id, code);
}
inline int shutdown_stream_read(ngtcp2_conn* conn, std::int64_t id, std::uint64_t code) {
  return ngtcp2_conn_shutdown_stream_read(conn, 0, id, code);
}

inline std::span<const std::uint8_t> packet_token(const ngtcp2_pkt_hd& hd) { return {hd.token, hd.tokenlen}; }

// The library's BBR is its BBR v2; it has no other.
inline constexpr ngtcp2_cc_algo kBbrAlgo = NGTCP2_CC_ALGO_BBR;
inline constexpr ngtcp2_cc_algo kBbr3Algo = NGTCP2_CC_ALGO_BBR;

inline void set_original_dcid(ngtcp2_transport_params& p, const ngtcp2_cid& cid) {
  p.original_dcid = cid;
  p.original_dcid_present = 1;
}
inline void set_retry_token(ngtcp2_settings& s, const std::vector<std::uint8_t>& token) {
  s.token = token.data();
  s.tokenlen = token.size();
  s.token_type = NGTCP2_TOKEN_TYPE_RETRY;
}
// Path-MTU probes of our own sizes (the library's own list stops at 1452).
inline constexpr bool kPmtudProbes = true;
inline void set_pmtud_probes(ngtcp2_settings& s, const std::vector<std::uint16_t>& sizes) {
  s.pmtud_probes = sizes.data();
  s.pmtud_probeslen = sizes.size();
}

#else

using CloseError = ngtcp2_connection_close_error;
inline void close_error_default(CloseError* e) { ngtcp2_connection_close_error_default(e); }
inline void close_error_application(CloseError* e, std::uint64_t code, const std::uint8_t* reason, std::size_t len) {
  ngtcp2_connection_close_error_set_application_error(e, code, reason, len);
}
inline void close_error_tls_alert(CloseError* e, std::uint8_t alert) {
  ngtcp2_connection_close_error_set_transport_error_tls_alert(e, alert, nullptr, 0);
}
inline void close_error_liberr(CloseError* e, int liberr) {
  ngtcp2_connection_close_error_set_transport_error_liberr(e, liberr, nullptr, 0);
}
inline CloseError peer_close_error(ngtcp2_conn* conn) {
  CloseError e;
  ngtcp2_conn_get_connection_close_error(conn, &e);
  return e;
}
inline bool is_application(const CloseError& e) { return e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION; }

inline ConnInfo conn_info(ngtcp2_conn* conn) {
  ngtcp2_conn_stat s;
  ngtcp2_conn_get_conn_stat(conn, &s);
  return {s.cwnd, s.bytes_in_flight, s.smoothed_rtt, s.min_rtt, s.pto_count};
}

inline int shutdown_stream_write(ngtcp2_conn* conn, std::int64_t id, std::uint64_t code) {
  return ngtcp2_conn_shutdown_stream_write(conn, id, code);
}
inline int shutdown_stream_read(ngtcp2_conn* conn, std::int64_t id, std::uint64_t code) {
  return ngtcp2_conn_shutdown_stream_read(conn, id, code);
}

inline std::span<const std::uint8_t> packet_token(const ngtcp2_pkt_hd& hd) { return {hd.token.base, hd.token.len}; }

// BBR is the library's BBR v1; `Bbr3` takes its BBR v2, the closest it has.
inline constexpr ngtcp2_cc_algo kBbrAlgo = NGTCP2_CC_ALGO_BBR;
inline constexpr ngtcp2_cc_algo kBbr3Algo = NGTCP2_CC_ALGO_BBR2;

inline void set_original_dcid(ngtcp2_transport_params& p, const ngtcp2_cid& cid) { p.original_dcid = cid; }
inline void set_retry_token(ngtcp2_settings& s, const std::vector<std::uint8_t>& token) {
  s.token = ngtcp2_vec{const_cast<std::uint8_t*>(token.data()), token.size()};
}
// The library probes its own sizes, up to 1452 bytes.
inline constexpr bool kPmtudProbes = false;
inline void set_pmtud_probes(ngtcp2_settings&, const std::vector<std::uint16_t>&) {}

#endif

}  // namespace nilvo::transport::quic::detail
