/*
 * Looks up the hub's speed-test variables by name, keeping no copy here, and leaves parsing to the
 * callers.
 */
#include "signal-server/speedtest/speedtest_config.hpp"

#include "core/env.hpp"

namespace nilvo::signal_server {

namespace env = core::env;

std::optional<std::string> speedtest_tcp_addr_setting() { return env::get_nonempty("NILVO_SPEEDTEST_TCP_ADDR"); }
std::optional<std::string> speedtest_tcp_public_setting() { return env::get_nonempty("NILVO_SPEEDTEST_TCP_PUBLIC"); }
std::optional<std::string> cloud_quic_addr_setting() { return env::get_nonempty("NILVO_CLOUD_QUIC_ADDR"); }
std::optional<std::string> cloud_quic_public_setting() { return env::get_nonempty("NILVO_CLOUD_QUIC_PUBLIC"); }
// Passed on unparsed: parse_speedtest_daily_bytes trims it and turns blank, zero or malformed text
// into the default.
std::optional<std::string> speedtest_daily_bytes_text() { return env::get("NILVO_SPEEDTEST_DAILY_BYTES"); }

SpeedtestInfoTexts speedtest_info_texts() {
  // Positional initialisation: the order must match the struct's fields, since swapping two of the
  // optionals would still compile.
  return {env::get_nonempty("NILVO_SPEEDTEST_NAME").value_or("nilvo server"), env::get_nonempty("NILVO_SPEEDTEST_QUIC_ALT"),
          env::get_nonempty("NILVO_SPEEDTEST_TCP_ALT"), env::get_nonempty("NILVO_SPEEDTEST_TCP_ALT_SNI"),
          env::get_nonempty("NILVO_SPEEDTEST_LOCATION")};
}

}  // namespace nilvo::signal_server
