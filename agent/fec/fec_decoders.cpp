#include "agent/fec/fec_decoders.hpp"

#include <algorithm>
#include <cstring>

namespace nilvo::agent {

FecDecoderTable::FecDecoderTable(const FileNonce& nonce, std::uint64_t size, std::uint64_t chunk_size,
                                 std::uint64_t chunk_count)
    : nonce_(nonce), size_(size), chunk_size_(chunk_size), chunk_count_(chunk_count) {}

std::uint64_t FecDecoderTable::chunk_length(std::uint64_t index) const {
  if (chunk_count_ > 0 && index == chunk_count_ - 1) return size_ - index * chunk_size_;
  return chunk_size_;
}

FecAccepted FecDecoderTable::accept(std::span<const std::uint8_t> datagram,
                                    const std::function<bool(std::uint64_t)>& is_marked) {
  FecAccepted out;
  if (datagram.size() < kFecHeaderSize || datagram[0] != kFecDatagramTag ||
      std::memcmp(datagram.data() + 1, nonce_.data(), nonce_.size()) != 0) {
    return out;
  }
  std::uint64_t index = 0;
  for (std::size_t i = 0; i < 8; ++i) index = (index << 8) | datagram[17 + i];
  if (static_cast<std::int64_t>(index) < 0 || index >= chunk_count_) return out;
  if (is_marked(index) || datagram.size() != kFecDatagramSize) return out;
  const auto d = *parse_fec_datagram(datagram);
  const std::uint64_t length = chunk_length(index);
  const raptorq::Oti oti = fec_oti(length);
  if (d.sbn >= oti.source_blocks) return out;
  ++period_datagrams_;
  auto it = table_.find(index);
  if (it == table_.end()) {
    if (table_.size() >= kFecMaxDecoders) return out;
    const auto blocks = raptorq::partition(oti);
    std::vector<std::uint32_t> block_symbols;
    for (const auto& b : *blocks) block_symbols.push_back(b.k);
    it = table_.emplace(index, Entry{*raptorq::Decoder::create(oti), std::move(block_symbols)}).first;
  }
  Entry& e = it->second;
  out.chunk = index;
  ++e.count;  // every symbol shows the chunk's answers arriving
  // A symbol of a block that is already decoded is not held and does not count toward the
  // budget: the sender spreads every request over all the chunk's blocks, so the repairs asked
  // for the blocks still short bring as many for the decoded ones. The budget bounds what the
  // decoder holds and works on.
  if (e.decoder.block(d.sbn).decoded()) {
    out.count = e.taken;
    return out;
  }
  out.count = ++e.taken;
  if (e.taken > 2 * fec_source_symbols(length) + 64) {
    out.kind = FecAccepted::Kind::budget_exceeded;
    return out;
  }
  e.decoder.add(d.sbn, d.esi, d.symbol);
  if (!e.decoder.complete()) {
    out.kind = FecAccepted::Kind::pending;
    return out;
  }
  auto bytes = e.decoder.object();
  table_.erase(it);
  if (!bytes || bytes->size() != length) {
    out.kind = FecAccepted::Kind::length_mismatch;
    return out;
  }
  out.kind = FecAccepted::Kind::decoded;
  out.bytes = std::move(*bytes);
  return out;
}

namespace {

constexpr double kMinRate = 100;  // datagrams per second assumed when hardly any arrive
constexpr std::chrono::milliseconds kPeriod{300};

}  // namespace

std::uint32_t FecDecoderTable::wanted(std::uint64_t index, Entry& e) const {
  const std::int64_t k = fec_source_symbols(chunk_length(index));
  const std::int64_t missing = std::max<std::int64_t>(0, k + 2 - std::int64_t{e.taken});
  std::int64_t ask = missing >= 5 ? missing : 4;
  // The sender spreads a request evenly over the blocks: ask enough for the shortest one.
  std::int64_t shortest = 0;
  for (std::size_t b = 0; b < e.block_symbols.size(); ++b) {
    auto& block = e.decoder.block(b);
    if (block.decoded()) continue;
    shortest = std::max<std::int64_t>(shortest, std::int64_t{e.block_symbols[b]} + 2 - block.symbols_held());
  }
  ask = std::max<std::int64_t>(ask, shortest * static_cast<std::int64_t>(e.block_symbols.size()));
  ask = std::min<std::int64_t>(ask, 4096);
  const std::int64_t budget_left = 2 * k + 64 - std::int64_t{e.taken};
  return static_cast<std::uint32_t>(std::max<std::int64_t>(1, std::min(ask, budget_left)));
}

std::vector<FecNackEntry> FecDecoderTable::tick(const std::function<bool(std::uint64_t)>& is_marked,
                                                Clock::time_point now, std::chrono::nanoseconds rtt) {
  std::erase_if(table_, [&](const auto& kv) { return is_marked(kv.first); });
  const double elapsed = last_tick_ == Clock::time_point{}
                             ? std::chrono::duration<double>(kPeriod).count()
                             : std::chrono::duration<double>(now - last_tick_).count();
  last_tick_ = now;
  if (elapsed > 0) {
    const double sample = static_cast<double>(period_datagrams_) / elapsed;
    rate_ = rate_ == 0 ? sample : 0.75 * rate_ + 0.25 * sample;
  }
  period_datagrams_ = 0;

  std::vector<FecNackEntry> asks;
  std::vector<Entry*> asked;
  std::uint64_t total = 0;
  for (auto& [index, e] : table_) {
    const bool stalled = e.count > 0 && e.count == e.previous;
    e.previous = e.count;
    if (!stalled) continue;
    // The previous request is still on its way: nothing of the chunk arrived since.
    if (e.asked && e.count == e.count_at_ask && now < e.hold_until) continue;
    const std::uint32_t n = wanted(index, e);
    asks.push_back(FecNackEntry{static_cast<std::int64_t>(index), n});
    asked.push_back(&e);
    total += n;
  }
  if (asks.empty()) return asks;
  const double rate = std::max(rate_, kMinRate);
  horizon_ = std::max(horizon_, now) +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(static_cast<double>(total) / rate));
  const auto hold = std::min<Clock::duration>(horizon_ - now + rtt + kPeriod, kMaxHold);
  for (auto* e : asked) {
    e->asked = true;
    e->count_at_ask = e->count;
    e->hold_until = now + hold;
  }
  return asks;
}

}  // namespace nilvo::agent
