#pragma once
// End-of-transfer notices of the command line: the likely bottleneck of a long enough transfer,
// and, once per process, a hint that several physical interfaces could be bonded.

#include "agent/base/session_link.hpp"
#include "agent/lan/lan_addresses.hpp"
#include "agent/progress/bottleneck.hpp"
#include "agent/progress/transfer_progress.hpp"

#include <optional>
#include <string>
#include <vector>

namespace nilvo::agent {

inline constexpr std::uint64_t kNoticeMinBytes = 67'108'864;  // 64 MiB
inline constexpr double kBottleneckMinSecs = 5.0;

// Bytes moved by the current run: done_bytes less resumed_bytes, not below 0.
std::uint64_t run_bytes(const TransferProgress& p);

// "sender CPU (hash)", "network", ... as shown in the notice.
std::string bottleneck_notice_label(const Bottleneck& b);
// Adds "likely bottleneck: <label> — this transfer averaged <N> MB/s" after at least 5 s and
// 64 MiB; returns the class (none when there is no notice).
std::optional<Bottleneck> bottleneck_label(TransferProgress& p, double elapsed_secs, bool sender_side);

// Whether a bonding hint makes sense for this session: not when it bonds already; always for
// the sending side; for the receiving side not over HTTPS and only with fewer than 3 lanes.
bool nic_hint_applies(const SessionLink& session);
// What the runners hand nic_hint: false when the relay's byte cap throttled the session (the
// slowness was the relay's), else nic_hint_applies.
bool nic_hint_eligible(const SessionLink& session);
// The notice for these interfaces, or none with fewer than two physical candidates.
std::optional<std::string> nic_hint_notice(const std::vector<LocalInterface>& interfaces);
// Adds the interface hint at most once per process (NILVO_NIC_HINT=0 switches it off).
void nic_hint(TransferProgress& p, bool applies, bool direct);

// The end of a finished transfer on either side: the bottleneck notice, the interface hint and
// the ledger row (the run's elapsed seconds less the receiver's final-verification time, the
// largest chunk size among its files and the data-stream count of its latest file).
void finish_transfer(const SessionLink& session, TransferProgress& p, double secs, bool sender_side,
                     std::uint64_t chunk_size, std::uint64_t streams);

}  // namespace nilvo::agent
