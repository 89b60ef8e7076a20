#include "transport/settings.hpp"

#include "core/env.hpp"
#include "transport/https_dial.hpp"
#include "transport/quic/io_thread.hpp"
#include "transport/quic/udp_socket.hpp"
#include "transport/tls_policy.hpp"
#include "transport/udp.hpp"

namespace nilvo::transport {

namespace {

// The parsers take the raw value, null when unset; a value that is not UTF-8 counts as unset for
// every one of them.
template <class F>
auto with_value(const char* name, F&& parse) {
  auto v = core::env::get(name);
  return parse(v ? v->c_str() : nullptr);
}

}  // namespace

std::optional<std::uint64_t> udp_sndbuf_setting() { return with_value("NILVO_UDP_SNDBUF", parse_udp_sndbuf); }

bool udp_sndbuf_set() { return core::env::is_set("NILVO_UDP_SNDBUF"); }

bool cipher_auto_hw_enabled() {
  static const bool enabled = with_value("NILVO_CIPHER_AUTO_HW", parse_cipher_auto_hw);
  return enabled;
}

unsigned lane0_boost() {
  static core::env::EnvCell<unsigned> cell;
  return cell.get([] { return parse_lane0_boost(core::env::get("NILVO_LANE0_BOOST")); });
}

}  // namespace nilvo::transport

namespace nilvo::transport::quic {

bool gso_allowed_by_env() { return !with_value("NILVO_NO_GSO", parse_no_gso); }

bool io_thread_allowed_by_env() { return with_value("NILVO_QUIC_IO_THREAD", parse_io_thread); }


CcChoice congestion_setting() { return with_value("NILVO_CC", parse_cc); }

std::uint16_t mtu_ceil_setting() { return with_value("NILVO_MTU_CEIL", parse_mtu_ceil); }

}  // namespace nilvo::transport::quic
