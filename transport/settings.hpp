#pragma once
// The transport layer's settings: every environment variable of transport/ and transport/quic/,
// read here and nowhere else. The parsing rules live beside the values they feed (the parse_*
// functions named below); the engine and the links take their values from these readers.
//
//   variable              meaning                                      default         read
//   NILVO_CC              congestion controller: "bbr", "bbr3", else   cubic           each config
//                         CUBIC (quic/config.hpp parse_cc)
//   NILVO_MTU_CEIL        path-MTU search ceiling, 1200..9188          1452            each config
//                         (quic/config.hpp parse_mtu_ceil)
//   NILVO_NO_GSO          set, not "0" and not blank: no segmentation  offload on      each socket
//                         offload (quic/udp_socket.hpp parse_no_gso)
//   NILVO_QUIC_IO_THREAD  "0" keeps endpoints off the engine threads   engine threads  each socket
//                         (quic/io_thread.hpp parse_io_thread)
//   NILVO_UDP_SNDBUF      UDP send buffer in bytes, 0 the system's     16 MiB          each socket
//                         (udp.hpp parse_udp_sndbuf); when set at all
//                         the engine does not raise the buffer itself
//   NILVO_CIPHER_AUTO_HW  "0" turns the hardware cipher choice off     on              once
//                         (tls_policy.hpp parse_cipher_auto_hw)
//   NILVO_LANE0_BOOST     extra round-robin share of the first         0               once
//                         interface, 0..8 (https_dial.hpp
//                         parse_lane0_boost)

#include "transport/quic/config.hpp"

#include <cstdint>
#include <optional>

namespace nilvo::transport {

// NILVO_UDP_SNDBUF by parse_udp_sndbuf; nullopt when unset, empty or invalid.
std::optional<std::uint64_t> udp_sndbuf_setting();
// True when NILVO_UDP_SNDBUF is set at all (any value, even empty or not UTF-8).
bool udp_sndbuf_set();
// NILVO_CIPHER_AUTO_HW by parse_cipher_auto_hw, read once per process.
bool cipher_auto_hw_enabled();
// NILVO_LANE0_BOOST by parse_lane0_boost, read once per process.
unsigned lane0_boost();

}  // namespace nilvo::transport

namespace nilvo::transport::quic {

// NILVO_NO_GSO: offload stays on when unset, not UTF-8, empty, all white space or exactly "0"
// after trimming; any other value turns it off. Read at every call.
bool gso_allowed_by_env();
// NILVO_QUIC_IO_THREAD: engine threads in use unless the trimmed value is exactly "0".
bool io_thread_allowed_by_env();
// NILVO_CC by parse_cc.
CcChoice congestion_setting();
// NILVO_MTU_CEIL by parse_mtu_ceil.
std::uint16_t mtu_ceil_setting();

}  // namespace nilvo::transport::quic
