#pragma once
// `nilvo diagnostics status|clear`: what the on-device diagnostics ledger holds, and deleting it.

#include "agent/runner/ledger_files.hpp"
#include "cli/family_args.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace nilvo::cli {

// Why records are not stored on disk: signed out, or signed in while the profile key (kept by
// the key service of `key_hub`) is not held.
struct LedgerOwner {
  bool signed_in = false;
  std::string key_hub;
};

// The human lines of `status` (each ended by a line feed).
std::string diagnostics_status_text(const agent::LedgerStatus& status, bool enabled, const LedgerOwner& owner = {});
// {"event":"diagnostics", ...} of `status` in JSON mode.
nlohmann::json diagnostics_status_event(const agent::LedgerStatus& status, bool enabled);
// The warning of `clear` without --confirm (standard error).
std::string diagnostics_clear_warning(std::uint64_t records, std::uint64_t bytes);
// A Unix time as its UTC calendar date, "YYYY-MM-DD".
std::string utc_date(std::uint64_t unix_seconds);

boost::asio::awaitable<std::expected<void, std::string>> run_diagnostics_command(DiagnosticsCommand cmd);

}  // namespace nilvo::cli
