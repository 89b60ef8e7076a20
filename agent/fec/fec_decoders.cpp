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
  last_of_file_ = false;
  last_foreign_ = false;
  if (datagram.size() < kFecHeaderSize || datagram[0] != kFecDatagramTag ||
      std::memcmp(datagram.data() + 1, nonce_.data(), nonce_.size()) != 0) {
    last_foreign_ = true;
    return out;
  }
  std::uint64_t index = 0;
  for (std::size_t i = 0; i < 8; ++i) index = (index << 8) | datagram[17 + i];
  const auto bad = [&out](std::string why) {
    out.kind = FecAccepted::Kind::bad_numbers;
    out.why = std::move(why);
    return out;
  };
  if (static_cast<std::int64_t>(index) < 0 || index >= chunk_count_)
    return bad("fec: a datagram names chunk " + std::to_string(static_cast<std::int64_t>(index)) + " of a file of " +
               std::to_string(chunk_count_) + " chunk(s)");
  if (datagram.size() != kFecDatagramSize)
    return bad("fec: a datagram of chunk " + std::to_string(index) + " is " + std::to_string(datagram.size()) +
               " bytes long, not " + std::to_string(kFecDatagramSize));
  if (!highest_heard_ || index > *highest_heard_) highest_heard_ = index;
  if (is_marked(index)) return out;
  const auto d = *parse_fec_datagram(datagram);
  const std::uint64_t length = chunk_length(index);
  const raptorq::Oti oti = fec_oti(length);
  if (d.sbn >= oti.source_blocks)
    return bad("fec: a datagram names source block " + std::to_string(d.sbn) + " of chunk " + std::to_string(index) +
               ", which has " + std::to_string(oti.source_blocks) + " source block(s)");
  ++period_datagrams_;
  last_of_file_ = true;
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

std::uint32_t FecDecoderTable::wanted_whole(std::uint64_t index) const {
  const raptorq::Oti oti = fec_oti(chunk_length(index));
  std::int64_t ask = fec_source_symbols(chunk_length(index)) + 2;
  if (const auto blocks = raptorq::partition(oti); blocks && !blocks->empty()) {
    std::int64_t largest = 0;
    for (const auto& b : *blocks) largest = std::max<std::int64_t>(largest, std::int64_t{b.k} + 2);
    ask = std::max<std::int64_t>(ask, largest * static_cast<std::int64_t>(blocks->size()));
  }
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ask, 4, 4096));
}

void FecDecoderTable::ask_silent(const std::function<bool(std::uint64_t)>& is_marked, Clock::time_point now,
                                 bool heard, std::vector<FecNackEntry>& asks, std::vector<Clock::time_point*>& holds,
                                 std::uint64_t& total) {
  while (lowest_unmarked_ < chunk_count_ && is_marked(lowest_unmarked_)) ++lowest_unmarked_;
  std::erase_if(silent_, [&](const auto& kv) { return is_marked(kv.first) || table_.contains(kv.first); });
  // Only once nothing usable of the file has come for a while: while datagrams come, those of a
  // chunk not heard of yet may still be on their way (queued behind others, or behind the
  // congestion window of a slow path).
  if (heard) {
    quiet_since_.reset();
    return;
  }
  if (!quiet_since_) quiet_since_ = now;
  if (now - *quiet_since_ < kQuietWait) return;
  // The candidates: every unmarked chunk below the highest one a datagram named (the sender has
  // sent them), and the sender's window from the lowest unmarked chunk. At most as many as the
  // table holds decoders.
  std::size_t places = 0;  // unmarked chunks from the lowest on, decoding or not
  std::size_t found = 0;
  for (std::uint64_t c = lowest_unmarked_; c < chunk_count_ && found < kFecMaxDecoders; ++c) {
    const bool below_heard = highest_heard_ && c < *highest_heard_;
    if (!below_heard && places >= kFecWindow) break;
    if (is_marked(c)) continue;
    ++places;
    if (table_.contains(c)) continue;
    ++found;
    Silent& silent = silent_[c];
    if (silent.asked && now < silent.hold_until) continue;
    const std::uint32_t n = wanted_whole(c);
    asks.push_back(FecNackEntry{static_cast<std::int64_t>(c), n});
    silent.asked = true;
    holds.push_back(&silent.hold_until);
    total += n;
  }
}

std::vector<FecNackEntry> FecDecoderTable::tick(const std::function<bool(std::uint64_t)>& is_marked,
                                                Clock::time_point now, std::chrono::nanoseconds rtt) {
  std::erase_if(table_, [&](const auto& kv) { return is_marked(kv.first); });
  const bool heard = period_datagrams_ > 0;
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
  std::vector<Clock::time_point*> silent_holds;
  ask_silent(is_marked, now, heard, asks, silent_holds, total);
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
  for (auto* until : silent_holds) *until = now + hold;
  return asks;
}

}  // namespace nilvo::agent
