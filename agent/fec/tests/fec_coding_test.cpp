#include "agent/fec/fec_coding.hpp"
#include "agent/fec/fec_decoders.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <random>
#include <set>

namespace nilvo::agent {
namespace {

const FileNonce kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

auto never_marked() {
  return [](std::uint64_t) { return false; };
}

TEST(FecCoding, ParametersOfAChunk) {
  struct Case {
    std::uint64_t f;
    std::uint32_t z;
    std::uint32_t k;
  } cases[] = {{0, 1, 1}, {1, 1, 1}, {512 << 10, 1, 512}, {(512 << 10) + 1, 2, 513}, {1 << 20, 2, 1024},
               {64ull << 20, 128, 65536}};
  for (const auto& c : cases) {
    const auto oti = fec_oti(c.f);
    EXPECT_EQ(oti.source_blocks, c.z) << c.f;
    EXPECT_EQ(oti.symbol_size, 1024);
    EXPECT_EQ(oti.alignment, 8);
    EXPECT_EQ(fec_source_symbols(c.f), c.k) << c.f;
  }
}

TEST(FecCoding, RepairCountAndDropIntervalFromTheirTexts) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint64_t chunk_size;
    std::uint32_t r;
  } cases[] = {{std::nullopt, 1 << 20, 20}, {"0", 1 << 20, 2},   {"abc", 1 << 20, 20},  {" 5 ", 1 << 20, 51},
               {"-1", 1 << 20, 20},         {"+3", 1 << 20, 30}, {"", 1 << 20, 20},    {std::nullopt, 149 << 10, 2},
               {std::nullopt, 0, 2},         {"4294967295", 1 << 20, 2 * 0 + 0xFFFFFC00u / 100}};
  for (const auto& c : cases) {
    EXPECT_EQ(fec_repair_count(c.chunk_size, c.text), c.r) << (c.text ? *c.text : "unset");
  }
}

TEST(FecCoding, DatagramLayout) {
  auto data = random_bytes(3000, 1);
  auto batch = fec_encode_chunk(kNonce, 0x0102030405060708ull, data, 2);
  ASSERT_EQ(batch.size(), 3u + 2u);
  auto d0 = batch.datagram(0);
  EXPECT_EQ(d0.size(), 1053u);
  EXPECT_EQ(d0[0], 0xFD);
  EXPECT_TRUE(std::equal(kNonce.begin(), kNonce.end(), d0.begin() + 1));
  EXPECT_EQ(std::vector<std::uint8_t>(d0.begin() + 17, d0.begin() + 29),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}));
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 1024, d0.begin() + 29));
  auto parsed = parse_fec_datagram(batch.datagram(4));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->esi, 4u);  // second repair symbol: ESI K + 1
  EXPECT_EQ(parsed->chunk, 0x0102030405060708ull);
  std::vector<std::uint8_t> bytes(d0.begin(), d0.end());
  bytes.push_back(0);
  EXPECT_FALSE(parse_fec_datagram(bytes));
  bytes.resize(1052);
  EXPECT_FALSE(parse_fec_datagram(bytes));
  bytes.resize(1053);
  bytes[0] = 0xFE;
  EXPECT_FALSE(parse_fec_datagram(bytes));
}

TEST(FecCoding, FirstSendingOrderAndRepairIndices) {
  auto data = random_bytes(1 << 20, 2);
  auto batch = fec_encode_chunk(kNonce, 7, data, 20);
  ASSERT_EQ(batch.size(), 1044u);
  auto at = [&](std::size_t i) { return *parse_fec_datagram(batch.datagram(i)); };
  EXPECT_EQ(at(511).esi, 511u);
  EXPECT_EQ(at(512).esi, 512u);  // first repair of block 0
  EXPECT_EQ(at(521).sbn, 0);
  EXPECT_EQ(at(522).sbn, 1);
  EXPECT_EQ(at(522).esi, 0u);
  EXPECT_EQ(at(1043).esi, 521u);
  // Later repairs continue the indices and agree with what a first sending would have made.
  auto more = fec_encode_repairs(kNonce, 7, data, 10, 4);
  ASSERT_EQ(more.size(), 4u);
  EXPECT_EQ(parse_fec_datagram(more.datagram(0))->esi, 522u);
  auto wide = fec_encode_chunk(kNonce, 7, data, 40);
  EXPECT_TRUE(std::equal(more.datagram(0).begin(), more.datagram(0).end(), wide.datagram(522).begin()));
  EXPECT_EQ(fec_encode_repairs(kNonce, 7, data, 0, 1).size(), 2u);  // one per block
}

TEST(FecDecoders, LossyChunkDecodesAfterNegativeAcknowledgement) {
  const std::uint64_t chunk = 1 << 20;
  auto file = random_bytes(2 * chunk + 5000, 3);
  FecDecoderTable table(kNonce, file.size(), chunk, 3);
  std::set<std::uint64_t> written;
  auto is_marked = [&written](std::uint64_t i) { return written.contains(i); };
  for (std::uint64_t index = 0; index < 3; ++index) {
    std::span<const std::uint8_t> data(file.data() + index * chunk, table.chunk_length(index));
    auto batch = fec_encode_chunk(kNonce, index, data, fec_repair_count(chunk, std::nullopt));
    std::optional<std::vector<std::uint8_t>> got;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if ((i + 1) % 3 == 0) continue;  // every third datagram lost
      auto r = table.accept(batch.datagram(i), never_marked());
      if (r.kind == FecAccepted::Kind::decoded) got = r.bytes;
    }
    if (index == 2) {
      // 5 source and 20 repair symbols: what is left suffices.
      ASSERT_TRUE(got);
      EXPECT_TRUE(std::equal(got->begin(), got->end(), data.begin(), data.end()));
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(table.tick(is_marked).empty());  // first period: no judgement yet
    // The stalled chunk first (the chunks after it, which this test sends later, were silent
    // for the period too, and are asked for whole behind it).
    auto asks = table.tick(is_marked);
    ASSERT_GE(asks.size(), 1u);
    EXPECT_EQ(asks[0].index, static_cast<std::int64_t>(index));
    auto repairs = fec_encode_repairs(kNonce, index, data, 100, asks[0].wanted);
    for (std::size_t i = 0; i < repairs.size() && !got; ++i) {
      auto r = table.accept(repairs.datagram(i), never_marked());
      if (r.kind == FecAccepted::Kind::decoded) got = r.bytes;
    }
    ASSERT_TRUE(got) << index;
    EXPECT_TRUE(std::equal(got->begin(), got->end(), data.begin(), data.end()));
    EXPECT_EQ(table.decoders(), 0u);
    written.insert(index);
  }
}

// Datagrams of another file, of a marked chunk or past a full table are discarded; numbers no
// datagram of the file's sender carries are told as such; the symbol budget.
TEST(FecDecoders, DiscardsRefusalsAndBudget) {
  const std::uint64_t chunk = 1 << 20;
  FecDecoderTable table(kNonce, 40 * chunk, chunk, 40);
  auto data = random_bytes(chunk, 4);
  auto batch = fec_encode_chunk(kNonce, 0, data, 20);
  std::vector<std::uint8_t> d(batch.datagram(0).begin(), batch.datagram(0).end());
  auto kind = [&](std::span<const std::uint8_t> bytes) { return table.accept(bytes, never_marked()).kind; };
  auto foreign = d;
  foreign[5] ^= 1;
  EXPECT_EQ(kind(foreign), FecAccepted::Kind::discarded);
  EXPECT_TRUE(table.last_was_foreign());
  struct Bad {
    std::function<void(std::vector<std::uint8_t>&)> change;
    std::string why;
  };
  const Bad bad[] = {
      {[](auto& b) { b[24] = 40; }, "fec: a datagram names chunk 40 of a file of 40 chunk(s)"},  // == chunk count
      {[](auto& b) { b[17] = 0x80; }, "fec: a datagram names chunk -9223372036854775808 of a file of 40 chunk(s)"},
      {[](auto& b) { b[25] = 2; }, "fec: a datagram names source block 2 of chunk 0, which has 2 source block(s)"},
      {[](auto& b) { b.push_back(0); }, "fec: a datagram of chunk 0 is 1054 bytes long, not 1053"},
  };
  for (const auto& b : bad) {
    auto bent = d;
    b.change(bent);
    const auto r = table.accept(bent, never_marked());
    EXPECT_EQ(r.kind, FecAccepted::Kind::bad_numbers) << b.why;
    EXPECT_EQ(r.why, b.why);
    EXPECT_FALSE(table.last_was_foreign());
  }
  EXPECT_EQ(table.accept(d, [](std::uint64_t) { return true; }).kind, FecAccepted::Kind::discarded);
  // Sixteen chunks with decoders: the seventeenth is refused.
  for (std::uint8_t i = 0; i < 17; ++i) {
    auto other = d;
    other[24] = i;
    EXPECT_EQ(kind(other), i < 16 ? FecAccepted::Kind::pending : FecAccepted::Kind::discarded) << int(i);
  }
  // The same datagram counts every time: chunk 0 fails at its 2113th symbol.
  FecAccepted r;
  for (int i = 2; i <= 2113; ++i) r = table.accept(d, never_marked());
  EXPECT_EQ(r.kind, FecAccepted::Kind::budget_exceeded);
  EXPECT_EQ(r.count, 2113u);
}

// A 4 MiB chunk (8 blocks) whose last block stays short: every request for it is spread over all
// eight blocks, so repairs keep arriving for the seven decoded ones. Those are no cost to the
// receiver and do not count toward the chunk's budget; symbols of a block still being decoded
// (a flooding sender repeating one) still do.
TEST(FecDecoders, BudgetCountsSymbolsOfUndecodedBlocksOnly) {
  const std::uint64_t chunk = 4 << 20;
  const std::uint32_t budget = 2 * 4096 + 64;
  auto data = random_bytes(chunk, 7);
  auto batch = fec_encode_chunk(kNonce, 0, data, fec_repair_count(chunk, std::nullopt));  // 11 repairs per block
  ASSERT_EQ(batch.size(), 8u * 523u);
  auto in_last_block = [](std::span<const std::uint8_t> d) { return parse_fec_datagram(d)->sbn == 7; };

  FecDecoderTable table(kNonce, chunk, chunk, 1);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i >= 7 * 523 && i < 7 * 523 + 40) continue;  // block 7 loses 40 of its source symbols
    if (!in_last_block(batch.datagram(i)) && i % 523 >= 512) continue;  // repairs of decoded blocks
    ASSERT_EQ(table.accept(batch.datagram(i), never_marked()).kind, FecAccepted::Kind::pending) << i;
  }
  EXPECT_TRUE(table.tick(never_marked()).empty());
  auto asks = table.tick(never_marked());
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].wanted, 8u * 31u);  // block 7 holds 483 of 512 + 2
  // Answers (600 symbols per block, as many rounds would bring) arrive without block 7's share:
  // more symbols than the budget have come for the chunk, and its decoder is kept.
  auto lost_share = fec_encode_repairs(kNonce, 0, data, 11, 8 * 600);
  std::size_t arrived = batch.size() - 40 - 7 * 11;
  for (std::size_t i = 0; i < lost_share.size(); ++i) {
    if (in_last_block(lost_share.datagram(i))) continue;
    ++arrived;
    ASSERT_NE(table.accept(lost_share.datagram(i), never_marked()).kind, FecAccepted::Kind::budget_exceeded) << i;
  }
  EXPECT_GT(arrived, budget);
  EXPECT_EQ(table.decoders(), 1u);
  // The next answer arrives whole: the chunk decodes.
  auto answer = fec_encode_repairs(kNonce, 0, data, 611, asks[0].wanted);
  std::optional<std::vector<std::uint8_t>> got;
  for (std::size_t i = 0; i < answer.size() && !got; ++i) {
    auto r = table.accept(answer.datagram(i), never_marked());
    ASSERT_NE(r.kind, FecAccepted::Kind::budget_exceeded);
    if (r.kind == FecAccepted::Kind::decoded) got = std::move(r.bytes);
  }
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == data);

  // A sender repeating one symbol of a block that is not decoded yet still fails at 2K + 65,
  // whatever it sent for decoded blocks before.
  FecDecoderTable flooded(kNonce, chunk, chunk, 1);
  for (std::size_t i = 0; i < 523; ++i) flooded.accept(batch.datagram(i), never_marked());  // block 0 decodes
  for (int i = 0; i < 3000; ++i) flooded.accept(batch.datagram(0), never_marked());
  FecAccepted r;
  std::uint32_t sent = 0;
  do {
    r = flooded.accept(batch.datagram(523), never_marked());
    ++sent;
  } while (r.kind == FecAccepted::Kind::pending && sent < 2 * budget);
  EXPECT_EQ(r.kind, FecAccepted::Kind::budget_exceeded);
  EXPECT_EQ(r.count, budget + 1);
  EXPECT_EQ(sent, budget + 1 - 512);
}

TEST(FecDecoders, AsksForStalledChunksOnly) {
  const std::uint64_t chunk = 1 << 20;
  FecDecoderTable table(kNonce, 3 * chunk + 1, chunk, 4);
  auto data = random_bytes(chunk, 5);
  auto batch = fec_encode_chunk(kNonce, 0, data, 20);
  for (std::size_t i = 0; i < 1000; ++i) table.accept(batch.datagram(i), never_marked());
  auto b1 = fec_encode_chunk(kNonce, 1, data, 20);
  // 1024 symbols of chunk 1, but block 0 short of 10.
  for (std::size_t i = 0; i < 1044; ++i) {
    if (i < 502 || i >= 522) table.accept(b1.datagram(i), never_marked());
  }
  EXPECT_TRUE(table.tick(never_marked()).empty());
  auto b2 = fec_encode_chunk(kNonce, 2, data, 20);
  table.accept(b2.datagram(0), never_marked());  // arrives during the period: not asked for
  auto asks = table.tick(never_marked());
  // Chunk 0 lacks 26 symbols in all, 36 of them in block 1; chunk 1 lacks 12 in block 0. The
  // sender spreads a request evenly over the blocks: each chunk is asked for twice the
  // shortfall of its shortest block.
  EXPECT_EQ(asks, (std::vector<FecNackEntry>{{0, 72}, {1, 24}}));
  // A chunk written by another path meanwhile loses its decoder and is not asked for; chunk 1's
  // request cannot have been answered yet and is not repeated.
  asks = table.tick([](std::uint64_t i) { return i == 0; });
  EXPECT_EQ(asks, (std::vector<FecNackEntry>{{2, 1028}}));
  EXPECT_EQ(table.decoders(), 2u);
}

// A chunk none of whose symbols came is asked for whole once nothing usable of the file has come
// for kQuietWait (the sender then waits for Acks): those below the highest chunk a datagram named,
// and the sender's window from the lowest unmarked chunk; whether every datagram was lost or
// each named a wrong block (which the lane refuses the file for at once).
TEST(FecDecoders, ChunksOfWhichNothingCameAreAskedForWhole) {
  using namespace std::chrono_literals;
  const std::uint64_t chunk = 1 << 20;
  auto data = random_bytes(chunk, 8);
  auto whole = [](const std::vector<FecNackEntry>& asks) {
    std::vector<FecNackEntry> out;
    for (const auto& a : asks)
      if (a.wanted == 1028) out.push_back(a);  // two blocks of 512 symbols, 2 more each
    return out;
  };
  auto t = std::chrono::steady_clock::now();
  {
    FecDecoderTable table(kNonce, 5 * chunk, chunk, 5);
    auto b1 = fec_encode_chunk(kNonce, 1, data, 20);
    for (std::size_t i = 0; i < 600; ++i) table.accept(b1.datagram(i), never_marked());
    EXPECT_TRUE(table.tick(never_marked(), t).empty());
    // Chunk 1 stalls and is asked for; chunk 0, below it, only once the file has been quiet.
    EXPECT_EQ(table.tick(never_marked(), t += 300ms), (std::vector<FecNackEntry>{{1, 872}}));
    EXPECT_TRUE(whole(table.tick(never_marked(), t += FecDecoderTable::kQuietWait - 1ms)).empty());
    EXPECT_EQ(whole(table.tick(never_marked(), t += 1ms)), (std::vector<FecNackEntry>{{0, 1028}, {2, 1028}}));
    EXPECT_TRUE(whole(table.tick(never_marked(), t += 300ms)).empty()) << "not asked again before it can be answered";
    // A datagram of the file ends the quiet; once marked, a chunk is never asked for.
    table.accept(b1.datagram(700), never_marked());
    EXPECT_TRUE(whole(table.tick(never_marked(), t += FecDecoderTable::kMaxHold)).empty());
    auto zero_marked = [](std::uint64_t i) { return i == 0; };
    EXPECT_TRUE(whole(table.tick(zero_marked, t += 300ms)).empty());  // a new quiet begins
    EXPECT_EQ(whole(table.tick(zero_marked, t += FecDecoderTable::kQuietWait)),
              (std::vector<FecNackEntry>{{2, 1028}, {3, 1028}}));
  }
  for (const bool wrong_block : {false, true}) {
    SCOPED_TRACE(wrong_block ? "every datagram names a wrong block" : "nothing came");
    FecDecoderTable table(kNonce, 5 * chunk, chunk, 5);
    if (wrong_block) {
      auto b0 = fec_encode_chunk(kNonce, 0, data, 20);
      for (std::size_t i = 0; i < 100; ++i) {
        std::vector<std::uint8_t> d(b0.datagram(i).begin(), b0.datagram(i).end());
        d[25] = 9;
        EXPECT_EQ(table.accept(d, never_marked()).kind, FecAccepted::Kind::bad_numbers);
        EXPECT_FALSE(table.last_was_of_the_file()) << "no datagram that keeps the lane alive";
      }
    }
    EXPECT_TRUE(table.tick(never_marked(), t += 300ms).empty());
    EXPECT_TRUE(table.tick(never_marked(), t += FecDecoderTable::kQuietWait - 1ms).empty());
    const std::vector<FecNackEntry> window{{0, 1028}, {1, 1028}, {2, 1028}};
    EXPECT_EQ(table.tick(never_marked(), t += 1ms), window);
    EXPECT_TRUE(table.tick(never_marked(), t += 300ms).empty());
    EXPECT_EQ(table.tick([](std::uint64_t i) { return i == 1; }, t += FecDecoderTable::kMaxHold),
              (std::vector<FecNackEntry>{{0, 1028}, {2, 1028}, {3, 1028}}));
  }
}

// A request is repeated only once it can have been answered: when symbols of the chunk arrived
// after it and stopped again, or after a round trip, a period and the time to send it.
TEST(FecDecoders, RequestsAreNotRepeatedBeforeTheyCanBeAnswered) {
  using namespace std::chrono_literals;
  const std::uint64_t chunk = 1 << 20;
  FecDecoderTable table(kNonce, chunk, chunk, 1);
  auto data = random_bytes(chunk, 6);
  auto batch = fec_encode_chunk(kNonce, 0, data, 20);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i < 100 || i >= 120) table.accept(batch.datagram(i), never_marked());  // block 0 holds 502
  }
  const auto rtt = 2s;
  auto t = std::chrono::steady_clock::now();
  EXPECT_TRUE(table.tick(never_marked(), t, rtt).empty());
  const std::vector<FecNackEntry> ask24{{0, 24}};
  EXPECT_EQ(table.tick(never_marked(), t += 300ms, rtt), ask24);
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(table.tick(never_marked(), t += 300ms, rtt).empty()) << i;
  // Nothing arrived within a round trip and a period: asked again.
  EXPECT_EQ(table.tick(never_marked(), t += 300ms, rtt), ask24);
  // Part of the answer arrives (4 symbols per block): asked for the rest once it stops, without
  // waiting for the round trip.
  auto answer = fec_encode_repairs(kNonce, 0, data, 20, 8);
  for (std::size_t i = 0; i < answer.size(); ++i) table.accept(answer.datagram(i), never_marked());
  EXPECT_TRUE(table.tick(never_marked(), t += 300ms, rtt).empty());
  EXPECT_EQ(table.tick(never_marked(), t += 300ms, rtt), (std::vector<FecNackEntry>{{0, 16}}));
  // However long the round trip, a request is repeated after at most kMaxHold.
  EXPECT_EQ(table.tick(never_marked(), t += FecDecoderTable::kMaxHold, 60s), (std::vector<FecNackEntry>{{0, 16}}));
  EXPECT_TRUE(table.tick(never_marked(), t += FecDecoderTable::kMaxHold - 1ms, 60s).empty());
  EXPECT_EQ(table.tick(never_marked(), t += 1ms, 60s), (std::vector<FecNackEntry>{{0, 16}}));
}

}  // namespace
}  // namespace nilvo::agent
