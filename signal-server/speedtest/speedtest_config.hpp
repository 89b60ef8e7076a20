#pragma once
// The hub's speed-test settings, read from the environment (trimmed; blank counts as unset).

#include <optional>
#include <string>

namespace nilvo::signal_server {

std::optional<std::string> speedtest_tcp_addr_setting();    // NILVO_SPEEDTEST_TCP_ADDR
std::optional<std::string> speedtest_tcp_public_setting();  // NILVO_SPEEDTEST_TCP_PUBLIC
std::optional<std::string> speedtest_daily_bytes_text();    // NILVO_SPEEDTEST_DAILY_BYTES, raw
std::optional<std::string> cloud_quic_addr_setting();       // NILVO_CLOUD_QUIC_ADDR
std::optional<std::string> cloud_quic_public_setting();     // NILVO_CLOUD_QUIC_PUBLIC

// The texts of the information endpoint, read at every call.
struct SpeedtestInfoTexts {
  std::string name;  // NILVO_SPEEDTEST_NAME, "nilvo server" when unset or blank
  std::optional<std::string> quic_alt;     // NILVO_SPEEDTEST_QUIC_ALT
  std::optional<std::string> tcp_alt;      // NILVO_SPEEDTEST_TCP_ALT
  std::optional<std::string> tcp_alt_sni;  // NILVO_SPEEDTEST_TCP_ALT_SNI
  std::optional<std::string> location;     // NILVO_SPEEDTEST_LOCATION
};
SpeedtestInfoTexts speedtest_info_texts();

}  // namespace nilvo::signal_server
