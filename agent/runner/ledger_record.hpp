#pragma once
// Turning sessions and finished transfers into ledger rows: the recording switch, the hardware
// ceilings attached to transfer rows, the route facts of a session, the salted network
// fingerprint, and the background flush after each transfer.

#include "agent/base/session_link.hpp"
#include "agent/lan/lan_addresses.hpp"
#include "agent/progress/bottleneck.hpp"
#include "agent/progress/transfer_progress.hpp"
#include "agent/runner/ledger_rows.hpp"
#include "agent/session/diagnostics_log.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::agent {

// The diagnostics switch (setting `diagnostics_enabled`, on when absent; diagnostics_enabled()
// reads it): while it is off no connection record and no ledger row is kept, and switching it
// off empties the connection log and the ledger's row buffer. The one switch of both.
void set_diagnostics_enabled(bool on);
void set_hw_ceilings(std::optional<HwCeilings> hw);

struct LedgerLinkInfo {
  std::string label;
  bool sender = false;
  bool relayed = false;
  bool turn = false;
  bool relay_limited = false;
  bool multiconnect = false;
  std::uint64_t lanes = 0;
  std::vector<std::uint64_t> subflow_bytes;
  std::vector<LedgerRung> rungs;
};
LedgerLinkInfo ledger_link_label(const SessionLink& session);

// 16 lowercase hex digits: HMAC-SHA-256 under the ledger salt over the sorted usable addresses
// and the primary interface name.
std::string ledger_context();
// The same over a given interface list (for tests).
std::string ledger_context_from(const std::vector<LocalInterface>& interfaces);

struct TransferSummary {
  std::vector<double> lane_rates;
  double secs = 0;
  std::uint64_t bytes = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t streams = 0;
  std::optional<Bottleneck> bottleneck;
};

// Buffers a ConnectRow for a session just opened (nothing is written yet).
void ledger_record_connect(const SessionLink& session);
// Buffers a TransferRow and starts a background flush; returns at once.
void ledger_record_transfer(const SessionLink& session, const TransferProgress& progress,
                            TransferSummary summary);
// The row ledger_record_transfer would buffer (no flag check, no flush).
TransferRow build_transfer_row(const SessionLink& session, const TransferProgress& progress,
                               const TransferSummary& summary);

// Waits up to `limit` for background flushes still running; true when none is left. Called
// before the process exits so that rows of a finished transfer reach disk.
bool ledger_wait_flushes(std::chrono::milliseconds limit);

}  // namespace nilvo::agent
