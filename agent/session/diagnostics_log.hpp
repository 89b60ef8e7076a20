#pragma once
// The process-wide log of successful connects (diagnostics), and the diagnostics switch. The web
// daemon's diagnostics route reads the log. At most 2048 records, the oldest dropped first.
//
// The switch is the `diagnostics_enabled` setting (on when absent), on when the process starts:
// while it is off no connection record and no ledger row is kept. Front ends set it with
// set_diagnostics_enabled (agent/runner/ledger_record.hpp), which also empties the ledger's
// buffered rows; store_diagnostics_switch only stores it and, when off, empties this log.

#include "agent/base/rung.hpp"
#include "transport/link.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nilvo::agent {

inline constexpr std::size_t kMaxConnectionRecords = 2048;

struct ConnectionRecord {
  std::string role;   // "sender" or "receiver"
  std::string route;  // route label
  std::vector<RungOutcome> rungs;
  std::string network_id;  // salted identifier of the local addresses ("" without a salt)
  std::uint64_t at = 0;    // seconds since 1970
  std::size_t lanes = 0;
  std::vector<transport::SubflowEntry> subflows;
  bool relayed = false;
  bool turn = false;
  bool relay_limited = false;
  bool multiconnect = false;
};

void store_diagnostics_switch(bool on);
bool diagnostics_enabled();
// Keeps `record` unless the switch is off, judged under the log's lock: a record built while
// the switch went off is dropped, never kept after the log was emptied.
void record_connection(ConnectionRecord record);
std::vector<ConnectionRecord> connection_records();

// Where the salted network identifier comes from (the ledger installs it); none: "".
void set_diagnostics_network_id_provider(std::function<std::string()> provider);
std::string diagnostics_network_id();

}  // namespace nilvo::agent
