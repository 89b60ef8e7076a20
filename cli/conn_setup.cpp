#include "cli/conn_setup.hpp"

#include "agent/base/conn_env.hpp"
#include "agent/base/settings.hpp"
#include "agent/runner/hw_baseline.hpp"
#include "settings/app_settings.hpp"
#include "transport/tls_policy.hpp"

#include <algorithm>

namespace nilvo::cli {

agent::ConnConfig build_conn_config(const ConnArgs& a) {
  // The link cipher: the forced one, or the rates of the stored baseline for the automatic order.
  const auto cipher = transport::cipher_pref_from_byte(static_cast<std::uint8_t>(a.cipher));
  transport::set_cipher_pref(cipher);  // the process's one transfer: also its other links
  const auto settings = settings::load_settings_with_defaults();
  if (settings.hw_bench) agent::apply_cipher_rates(agent::hw_ceilings_from_json(*settings.hw_bench));
  agent::ConnConfig c;
  c.interfaces = a.interface;
  c.turn_servers = agent::turn_config_from_env();
  if (a.wait) {
    const std::uint64_t secs = *a.wait == 0 ? kWaitForeverSecs : *a.wait;
    const std::uint64_t capped = std::min<std::uint64_t>(secs, kWaitForeverSecs * 100);
    c.peer_wait = std::chrono::milliseconds(static_cast<std::int64_t>(capped) * 1000);
  }
  c.bandwidth_cap = agent::host_bandwidth_cap(a.bandwidth);
  c.relay = a.relay;
  c.no_fallback = a.no_relay_fallback;
  c.multiconnect = a.multiconnect;
  c.allow_fanout = false;
  c.force_turn = a.force_turn;
  c.lan = a.lan;
  c.transport = static_cast<agent::TransportKind>(static_cast<std::uint8_t>(a.transport));
  c.cipher = cipher;
  return c;
}

agent::SenderOptions sender_options(const ConnArgs& a) {
  agent::CompressSetting s;
  if (a.compress != CompressArg::Off) {
    s.codec = static_cast<agent::CompressCodec>(static_cast<std::uint8_t>(a.compress));
    s.level = static_cast<agent::CompressLevel>(static_cast<std::uint8_t>(a.compress_level));
  } else {
    s = agent::compress_override_from_env();
  }
  agent::SenderOptions o;
  o.codec = static_cast<agent::Codec>(static_cast<std::uint8_t>(s.codec));
  o.preset = static_cast<std::uint8_t>(s.level);
  // A file over the account's plan limit stops the whole send here (nothing of it is offered).
  o.plan_limit_stops_send = true;
  return o;
}

}  // namespace nilvo::cli
