#pragma once
// The hosted cloud client's settings: every environment variable of cloud/, read here and
// nowhere else, each at every call.
//
//   variable                      meaning                                        default
//   NILVO_CLOUD_URL               storage API base URL (trimmed, trailing "/"    derived from the
//                                 removed); only blanks and slashes: unset       signalling URL
//   NILVO_CLOUD_HTTP              HTTP mode (parse_http_mode)                    http1
//   NILVO_CLOUD_QUIC              uploads may use the QUIC lane (env_flag)       false
//   NILVO_CLOUD_QUIC_FORCE        try QUIC whatever the measurement (env_flag)   false
//   NILVO_CLOUD_QUIC_DEBUG        upload diagnostics on standard error           false
//   NILVO_CLOUD_SPEEDTEST_TUNE    "0", "no", "off", "false": uploads ignore the  on
//                                 stored speed test
//   NILVO_CLOUD_BUSY_RETRY_SECS   busy-retry window of one part, seconds         120
//   NILVO_INFLIGHT_BUDGET_MB      (core/settings.hpp) memory of parts in flight  64 MiB

#include <cstdint>
#include <optional>
#include <string>

namespace nilvo::cloud {

// True when the variable, trimmed and lower-cased, is "1", "true", "yes" or "on".
bool env_flag(const char* name);

// NILVO_CLOUD_URL trimmed and without trailing "/"; none when unset or nothing remains.
std::optional<std::string> cloud_url_setting();
// NILVO_CLOUD_HTTP as set (valid UTF-8), or none.
std::optional<std::string> cloud_http_setting();
// False when NILVO_CLOUD_SPEEDTEST_TUNE says "0", "no", "off" or "false".
bool speedtest_tuning_enabled();
// NILVO_CLOUD_BUSY_RETRY_SECS: unsigned decimal (one "+"), else 120.
std::uint64_t busy_retry_window();
// NILVO_CLOUD_QUIC_DEBUG.
bool quic_debug();
// NILVO_INFLIGHT_BUDGET_MB in bytes, else 64 MiB.
std::uint64_t inflight_budget_bytes();

}  // namespace nilvo::cloud
