#include "agent/runner/ledger_record.hpp"

#include "agent/runner/ledger_files.hpp"
#include "core/crypto.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/channel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

namespace nilvo::agent {

namespace {

struct HwCell {
  std::mutex mutex;
  std::optional<HwCeilings> hw;
};
HwCell& hw_cell() {
  static HwCell c;
  return c;
}

// The one ledger writer: a flush request goes into the channel and a single job on the blocking
// pool takes the requests in order, one file write each, until the channel is empty. `pending`
// counts the requests not yet written, for the wait before the process exits.
struct FlushRequest {};
struct LedgerWriter {
  LedgerWriter() {
    auto [s, r] = runtime::unbounded_channel<FlushRequest>();
    tx = std::move(s);
    rx = std::move(r);
  }
  std::mutex mutex;  // held by senders while they send, and by the writer when it finds none
  std::condition_variable idle;
  runtime::Sender<FlushRequest> tx;
  runtime::Receiver<FlushRequest> rx;
  std::size_t pending = 0;
  bool writing = false;  // the writer job is queued or running
};
LedgerWriter& ledger_writer() {
  // Never destroyed: a write may still run while static objects go.
  static auto* w = new LedgerWriter;
  return *w;
}

// A stage rate when the stage ran more than 50 ms over more than 8 MiB.
std::optional<double> stage_rate(std::uint64_t bytes, std::uint64_t ns) {
  if (ns <= 50'000'000 || bytes <= 8'388'608) return std::nullopt;
  return static_cast<double>(bytes) / (static_cast<double>(ns) / 1e9);
}

// The route fields both row kinds carry.
template <class Row>
void fill_route(Row& row, const LedgerLinkInfo& info) {
  row.role = info.sender ? "sender" : "receiver";
  row.transport = info.label;
  row.relayed = info.relayed;
  row.turn = info.turn;
  row.multiconnect = info.multiconnect;
  row.subflows = info.lanes;
}

// The writer job: takes the requests until there are none, then ends (the next request starts
// it again).
void drain_ledger_writer() {
  auto& w = ledger_writer();
  for (;;) {
    auto request = w.rx.try_recv();
    if (!request) {
      std::lock_guard lock(w.mutex);
      request = w.rx.try_recv();  // senders hold the lock: none can be half way now
      if (!request) {
        w.writing = false;
        return;
      }
    }
    ledger_append();
    std::lock_guard lock(w.mutex);
    --w.pending;
    w.idle.notify_all();
  }
}

void start_background_flush() {
  auto& w = ledger_writer();
  bool start = false;
  {
    std::lock_guard lock(w.mutex);
    ++w.pending;
    (void)w.tx.try_send(FlushRequest{});
    start = !std::exchange(w.writing, true);
  }
  if (start && !runtime::BlockingPool::global().submit(drain_ledger_writer)) {
    drain_ledger_writer();  // no pool to be had: write in line rather than not at all
  }
}

}  // namespace

void set_diagnostics_enabled(bool on) {
  store_diagnostics_switch(on);
  if (!on) ledger_clear_buffer();
}

void set_hw_ceilings(std::optional<HwCeilings> hw) {
  auto& c = hw_cell();
  std::lock_guard lock(c.mutex);
  c.hw = std::move(hw);
}

LedgerLinkInfo ledger_link_label(const SessionLink& s) {
  LedgerLinkInfo info;
  info.label = route_label(s);
  info.sender = s.role == 0;
  info.relayed = s.relayed;
  info.turn = s.turn;
  info.relay_limited = s.relay_limited && s.relay_limited->load();
  info.multiconnect = s.multiconnect;
  if (s.link) {
    info.lanes = transport::lane_count(*s.link);
    for (const auto& e : transport::subflow_list(*s.link)) info.subflow_bytes.push_back(e.bytes);
  }
  for (const auto& r : s.rung_outcomes) info.rungs.push_back(LedgerRung{r.rung, r.ms, r.err});
  return info;
}

std::string ledger_context_from(const std::vector<LocalInterface>& interfaces) {
  std::vector<std::string> addrs;
  std::string primary;
  bool have_primary = false;
  for (const auto& i : interfaces) {
    if (!i.usable) continue;
    addrs.push_back(i.addr.to_string());
    if (!have_primary && !i.is_virtual) {
      primary = i.name;
      have_primary = true;
    }
  }
  std::sort(addrs.begin(), addrs.end());
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
  std::string message;
  for (std::size_t k = 0; k < addrs.size(); ++k) {
    if (k) message += "\n";
    message += addrs[k];
  }
  message += "\n" + primary;
  const auto key = ledger_salt();
  const auto tag = core::hmac_sha256(core::ByteView(key.data(), key.size()), core::as_bytes(message));
  return core::hex_encode(core::ByteView(tag.data(), 8));
}

std::string ledger_context() { return ledger_context_from(list_interfaces()); }

void ledger_record_connect(const SessionLink& session) {
  if (!diagnostics_enabled()) return;
  const auto info = ledger_link_label(session);
  ConnectRow row;
  row.ts = ledger_now();
  fill_route(row, info);
  row.rungs = info.rungs;
  row.net = ledger_context();
  ledger_buffer_row(LedgerRow{std::move(row)});
}

TransferRow build_transfer_row(const SessionLink& session, const TransferProgress& p,
                               const TransferSummary& summary) {
  const auto info = ledger_link_label(session);
  const std::uint64_t read_ns = p.read_ns.load(), read_bytes = p.read_bytes.load();
  const std::uint64_t hash_ns = p.hash_ns.load(), compress_ns = p.compress_ns.load();
  const std::uint64_t codec_bytes = p.codec_bytes.load();
  const std::uint64_t net_ns = p.net_ns.load(), net_bytes = p.net_bytes.load();
  const std::uint64_t verify_ns = p.verify_ns.load(), write_ns = p.write_ns.load();
  const std::uint64_t write_bytes = p.write_bytes.load();

  TransferRow row;
  {
    // Hardware cell first, then the salt (inside ledger_context): never the other way round.
    auto& c = hw_cell();
    std::lock_guard lock(c.mutex);
    row.hw = c.hw;
    row.ts = ledger_now();
    row.net = ledger_context();
  }
  fill_route(row, info);
  row.relay_limited = info.relay_limited;
  row.chunk_size = summary.chunk_size;
  row.streams = summary.streams;
  row.bytes = summary.bytes;
  const double ms = std::max(summary.secs, 0.0) * 1000.0;
  row.wall_ms = ms >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                             : static_cast<std::uint64_t>(ms);
  row.achieved_bps = summary.secs > 0 ? static_cast<double>(summary.bytes) / summary.secs : 0.0;
  row.read_bps = stage_rate(read_bytes, read_ns);
  row.hash_bps = stage_rate(read_bytes, hash_ns);
  row.codec_bps = stage_rate(codec_bytes, compress_ns);
  row.net_bps = stage_rate(net_bytes, net_ns);
  row.verify_bps = stage_rate(write_bytes, verify_ns);
  row.write_bps = stage_rate(write_bytes, write_ns);
  if (summary.bottleneck) row.bottleneck = std::string(bottleneck_name(*summary.bottleneck));
  for (std::size_t i = 0; i < info.subflow_bytes.size(); ++i) {
    LinkRow l{i, info.subflow_bytes[i], std::nullopt};
    if (i < summary.lane_rates.size() && summary.lane_rates[i] > 0) l.bps = summary.lane_rates[i];
    row.links.push_back(l);
  }
  return row;
}

void ledger_record_transfer(const SessionLink& session, const TransferProgress& progress,
                            TransferSummary summary) {
  if (!diagnostics_enabled()) return;
  ledger_buffer_row(LedgerRow{build_transfer_row(session, progress, summary)});
  start_background_flush();
}

bool ledger_wait_flushes(std::chrono::milliseconds limit) {
  auto& w = ledger_writer();
  std::unique_lock lock(w.mutex);
  return w.idle.wait_for(lock, limit, [&] { return w.pending == 0; });
}

}  // namespace nilvo::agent
