/*
 * Closes a transfer by working out how many bytes this run moved and how fast, adding up to two
 * text lines to the transfer's progress and then writing its ledger row. Control enters at
 * finish_transfer, which calls the bottleneck step first because the class it returns also goes
 * into the summary. The interface hint passes a chain of cheap refusals before the interfaces are
 * listed. One process-wide atomic flag is the state shared between transfers.
 */
#include "agent/runner/transfer_notices.hpp"

#include "agent/base/settings.hpp"
#include "agent/runner/ledger_record.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <string_view>

namespace nilvo::agent {

namespace {

// Set only once a notice text exists, so a transfer that finds too few interfaces leaves the hint
// open for a later one.
std::atomic<bool> g_nic_hint_shown{false};

constexpr std::array<std::string_view, 11> kExcludedWords = {
    "tailscale", "wireguard", "wintun", "nordlynx", "zerotier", "openvpn",
    "vpn",       "warp",      "hamachi", "virtualbox", "parallels"};
constexpr std::array<std::string_view, 8> kTunnelPrefixes = {"tun", "tap", "utun", "wg",
                                                             "zt",  "ppp", "ipsec", "bridge"};

// The words match anywhere in the lower-cased name, the prefixes only at its start: "My VPN
// Adapter" and "tun0" are both tunnels, while "fortune" is not, although it contains "tun".
bool tunnel_name(std::string_view name) {
  const std::string lower = core::ascii_lower(name);
  for (auto w : kExcludedWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  for (auto p : kTunnelPrefixes) {
    if (lower.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

std::uint64_t run_bytes(const TransferProgress& p) {
  // The two counters are loaded one after the other, and an unsigned subtraction would wrap if
  // resumed were the larger, hence the comparison. With 100 bytes done and 30 resumed the run
  // moved 70.
  const std::uint64_t done = p.done_bytes.load(), resumed = p.resumed_bytes.load();
  return done > resumed ? done - resumed : 0;
}

std::string bottleneck_notice_label(const Bottleneck& b) {
  switch (b.kind) {
    case BottleneckKind::sender_cpu:
      switch (b.load) {
        case SenderCpuLoad::hashing: return "sender CPU (hash)";
        case SenderCpuLoad::compression: return "sender CPU (compress)";
        case SenderCpuLoad::both: return "sender CPU (hash/compress)";
      }
      // Reached only when the load holds a value outside the enumerators.
      return "sender CPU (hash/compress)";
    case BottleneckKind::source_disk: return "source disk (read)";
    case BottleneckKind::network: return "network";
    case BottleneckKind::receiver_cpu: return "receiver CPU (verify)";
    case BottleneckKind::dest_disk: return "destination disk (write)";
    case BottleneckKind::receiver_side: return "receiver side (its disk/CPU)";
    case BottleneckKind::sender_or_network: return "network or the sender side";
  }
  return "";
}

std::optional<Bottleneck> bottleneck_label(TransferProgress& p, double elapsed_secs, bool sender_side) {
  const std::uint64_t moved = run_bytes(p);
  // Written as a negated comparison so that a NaN duration is refused too. Passing it also
  // guarantees a non-zero divisor for the rate below.
  if (!(elapsed_secs >= kBottleneckMinSecs) || moved < kNoticeMinBytes) return std::nullopt;
  const double rate = static_cast<double>(moved) / elapsed_secs;
  auto b = classify_bottleneck(p, rate, sender_side);
  if (!b) return std::nullopt;
  // Decimal megabytes: 67,108,864 bytes in 5 s is about 13.42 million bytes per second and is
  // shown as 13 MB/s.
  const auto mbs = static_cast<long long>(std::nearbyint(rate / 1'000'000.0));  // ties to even
  progress_add_names(p, {"likely bottleneck: " + bottleneck_notice_label(*b) +
                         " \xE2\x80\x94 this transfer averaged " + std::to_string(mbs) + " MB/s"});
  return b;
}

bool nic_hint_applies(const SessionLink& s) {
  if (s.multiconnect) return false;
  if (s.role == 0) return true;
  if (s.transport == 2) return false;
  // Without a link the lanes cannot be counted, and the answer is no.
  return s.link && transport::lane_count(*s.link) < 3;
}

bool nic_hint_eligible(const SessionLink& s) {
  // A null relay_limited pointer counts as not throttled.
  if (s.relay_limited && s.relay_limited->load()) return false;
  return nic_hint_applies(s);
}

std::optional<std::string> nic_hint_notice(const std::vector<LocalInterface>& interfaces) {
  std::vector<std::string> names;
  for (const auto& i : interfaces) {
    if (!i.usable || i.is_virtual || tunnel_name(i.name)) continue;
    // Candidates are counted by distinct name in the order first seen, so two entries called eth0
    // make one candidate and give no notice by themselves.
    if (std::find(names.begin(), names.end(), i.name) == names.end()) names.push_back(i.name);
  }
  if (names.size() < 2) return std::nullopt;
  // Two names are announced as "Two", three as "3".
  std::string text = names.size() == 2 ? "Two" : std::to_string(names.size());
  text += " network interfaces detected (";
  for (std::size_t k = 0; k < names.size(); ++k) text += (k ? ", " : "") + names[k];
  text += ") \xE2\x80\x94 Multiconnect can bond them for more bandwidth (Settings \xE2\x80\xBA Multiconnect).";
  return text;
}

void nic_hint(TransferProgress& p, bool applies, bool direct) {
  if (!applies || !direct) return;
  if (run_bytes(p) < kNoticeMinBytes) return;
  if (!nic_hint_enabled()) return;
  if (g_nic_hint_shown.load()) return;
  auto notice = nic_hint_notice(list_interfaces());
  if (!notice) return;
  // The earlier load merely spares listing the interfaces again. When two transfers end together
  // and both get this far, the exchange lets just one of them add the notice.
  if (g_nic_hint_shown.exchange(true)) return;
  progress_add_names(p, {*notice});
}

// The moving time is floored at zero and used for both the notice and the ledger row. A run of 12
// s with 2e9 ns of root hashing counts as 10 s, and one of 6 s with the same hashing falls below
// the 5 s minimum and gets no bottleneck line.
void finish_transfer(const SessionLink& session, TransferProgress& p, double secs, bool sender_side,
                     std::uint64_t chunk_size, std::uint64_t streams) {
  // The receiver's final verification is kept apart from the moving time.
  const double moving = std::max(0.0, secs - static_cast<double>(p.root_hash_ns.load()) / 1e9);
  auto bottleneck = bottleneck_label(p, moving, sender_side);
  nic_hint(p, nic_hint_eligible(session), !session.relayed);
  TransferSummary summary;
  summary.secs = moving;
  summary.bytes = run_bytes(p);
  summary.chunk_size = chunk_size;
  summary.streams = streams;
  summary.bottleneck = bottleneck;
  ledger_record_transfer(session, p, std::move(summary));
}

}  // namespace nilvo::agent
