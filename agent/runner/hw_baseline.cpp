/*
 * Turns a stored benchmark record into hardware ceilings and passes their cipher rates on to the
 * TLS policy. A record the first step rejects reaches the second as none, which leaves the rates
 * already set in place.
 */
#include "agent/runner/hw_baseline.hpp"

#include "settings/bench_record.hpp"
#include "transport/tls_policy.hpp"

#include <cmath>
#include <string>

namespace nilvo::agent {

std::optional<HwCeilings> hw_ceilings_from_json(const nlohmann::json& v) {
  auto report = settings::bench_report_from_json(v);
  if (!report) return std::nullopt;
  // A rate stored as null (not finite when measured) is no ceiling.
  for (double rate : {report->disk.read_bps, report->disk.write_bps, report->hash_bps, report->crypto_bps}) {
    if (std::isnan(rate)) return std::nullopt;
  }
  // The ChaCha rate may be absent: the ceilings still hold without it.
  return HwCeilings{report->disk.read_bps, report->disk.write_bps, report->hash_bps, report->crypto_bps,
                    report->crypto_chacha_bps};
}

void apply_cipher_rates(const std::optional<HwCeilings>& hw) {
  if (!hw || !hw->crypto_chacha_bps) return;
  transport::set_crypto_throughputs(hw->crypto_bps, *hw->crypto_chacha_bps);
}

}  // namespace nilvo::agent
