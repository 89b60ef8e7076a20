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

// The human lines of `status` (each ended by a line feed).
std::string diagnostics_status_text(const agent::LedgerStatus& status, bool enabled);
// {"event":"diagnostics", ...} of `status` in JSON mode.
nlohmann::json diagnostics_status_event(const agent::LedgerStatus& status, bool enabled);
// The warning of `clear` without --confirm (standard error).
std::string diagnostics_clear_warning(std::uint64_t records, std::uint64_t bytes);
// A Unix time as its UTC calendar date, "YYYY-MM-DD".
std::string utc_date(std::uint64_t unix_seconds);

boost::asio::awaitable<std::expected<void, std::string>> run_diagnostics_command(DiagnosticsCommand cmd);

}  // namespace nilvo::cli
