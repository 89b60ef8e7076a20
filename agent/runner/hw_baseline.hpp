#pragma once
// The stored hardware baseline (settings value `hw_bench`) as the programs use it: the ledger's
// hardware ceilings and the cipher-rate cell that orders the link cipher suites.

#include "agent/runner/ledger_rows.hpp"

#include <nlohmann/json.hpp>

#include <optional>

namespace nilvo::agent {

// The rates of a stored baseline, read as the benchmark's record (object or array form); none
// when the record does not read or one of the disk, hashing and AES rates was stored as null.
std::optional<HwCeilings> hw_ceilings_from_json(const nlohmann::json& stored);

// Stores (crypto_bps, crypto_chacha_bps) in the cipher-rate cell when the baseline has both
// (0, 0 when either is not finite and above 0); leaves the cell alone otherwise.
void apply_cipher_rates(const std::optional<HwCeilings>& hw);

}  // namespace nilvo::agent
