#pragma once
// An in-memory link pair for tests: two Links joined by runtime channels, no sockets.
//
//   auto [a, b] = transport::testing::memory_link_pair();
//   auto bi = co_await a->open_bi();      // b->accept_bi() gets the other ends
//
// Streams are byte pipes over bounded channels (a write waits while the peer has not read
// kMemoryPipeDepth writes); finish() ends the peer's reads, a read of 0 is the end of the
// stream (a writer dropped unfinished ends it too; reset_memory_writer() resets it instead, and
// the peer's next read after the bytes already sent fails). Closing either side closes both:
// waiting accepts and later opens fail with "link closed", closed() completes on both (streams
// already open keep working). Each side records the closes made on it. Its lane, subflow and
// QUIC connection facts are what the options say, so tests can give code what a multi-lane or
// QUIC link would report.
//
// Shaping. What a side sends travels through the shape of its options: a one-way delay, a rate
// cap (bytes leave one after another at that rate, streams and datagrams of that direction
// alike), and, for datagrams only, random loss and reordering drawn from a seeded generator (so
// a run can be repeated). Streams stay reliable and ordered. Datagrams (send_datagram /
// read_datagrams) are the link's unreliable channel, what the FEC lanes run on:
//
//   MemoryLinkOptions lossy;
//   lossy.shape = {.delay = 25ms, .loss = 0.05, .seed = 7};
//   auto [a, b] = memory_link_pair(lossy, lossy);
//   co_await a->send_datagram(bytes);          // lost, late or out of order at b
//   auto batch = co_await b->read_datagrams();  // every datagram due by now, at least one

#include "runtime/channel.hpp"
#include "transport/link.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nilvo::transport::testing {

inline constexpr std::size_t kMemoryPipeDepth = 16;

// How one direction of a memory link carries what is sent on it.
struct LinkShape {
  std::chrono::microseconds delay{0};  // one way
  double loss = 0;                     // datagrams: the probability each is dropped
  double rate_bytes_per_sec = 0;       // 0: no cap
  // Datagrams: the probability one is held back by `reorder_by`, so later ones overtake it.
  double reorder = 0;
  std::chrono::microseconds reorder_by{std::chrono::milliseconds(5)};
  std::uint64_t seed = 1;
};

struct MemoryLinkOptions {
  std::optional<std::string> peer_fingerprint;  // what this side reports of its peer
  std::optional<SasMaterial> sas_material;      // none: sas_keying_material() fails
  std::size_t lanes = 1;
  std::vector<SubflowEntry> subflows;
  // What quic_connection() reports (tests that only ask whether there is one may pass any
  // non-null pointer that is never dereferenced).
  std::shared_ptr<QuicConnection> quic_connection;
  // What this side sends.
  LinkShape shape;
  // What connection_unsent_bytes() of this side's stream writers reports.
  std::uint64_t unsent_bytes = 0;
  // Failures of this side's accepts and reads (a closed link, a reset stream) are thrown as
  // std::runtime_error with the failure's text instead of being returned, as by code that
  // breaks.
  bool throw_failures = false;
  std::size_t max_datagram = 1200;
};

namespace detail {
struct MemoryLinkShared;
}

class MemoryLink final : public Link, public LinkLanes, public DatagramChannel {
 public:
  struct Close {
    std::uint32_t code = 0;
    std::string reason;
  };

  MemoryLink(std::shared_ptr<detail::MemoryLinkShared> shared, int side, MemoryLinkOptions options);
  ~MemoryLink() override;

  asio::awaitable<LinkResult<BiStream>> open_bi() override;
  asio::awaitable<LinkResult<BiStream>> accept_bi() override;
  asio::awaitable<LinkResult<LinkWriterPtr>> open_uni() override;
  asio::awaitable<LinkResult<LinkReaderPtr>> accept_uni() override;
  asio::awaitable<void> closed() override;
  void close(std::uint32_t code, std::span<const std::uint8_t> reason) override;
  std::optional<std::string> peer_fingerprint() const override;
  LinkResult<SasMaterial> sas_keying_material() const override;

  std::vector<SubflowEntry> subflow_list() const override;
  std::size_t lane_count() const override;
  void start_background_tasks(std::size_t count) override;
  asio::awaitable<LinkResult<SlottedBiStream>> open_bi_inner() override;
  asio::awaitable<LinkResult<SlottedBiStream>> open_bi_on(std::size_t slot) override;
  std::shared_ptr<QuicConnection> quic_connection() const override { return options_.quic_connection; }

  // One datagram to the peer (through this side's shape); never waits. Fails with
  // "link closed", or "datagram too large" beyond max_datagram.
  asio::awaitable<std::expected<void, std::string>> send_datagram(std::span<const std::uint8_t> datagram);
  // Every datagram from the peer that is due, waiting until at least one is; "link closed"
  // once the link has closed.
  asio::awaitable<std::expected<std::vector<std::vector<std::uint8_t>>, std::string>> read_datagrams();
  std::size_t max_datagram() const { return options_.max_datagram; }

  // The closes made on this side, in order.
  std::vector<Close> closes() const;
  // The count last given to start_background_tasks (0 before any call).
  std::size_t background_tasks() const;
  bool is_closed() const;
  // Datagrams this side sent that its shape dropped.
  std::uint64_t datagrams_lost() const;

 private:
  std::shared_ptr<detail::MemoryLinkShared> shared_;
  int side_;
  MemoryLinkOptions options_;
  mutable std::mutex mutex_;
  std::vector<Close> closes_;
  std::size_t background_ = 0;
};

using MemoryLinkPtr = std::shared_ptr<MemoryLink>;

// Two joined links; `first` and `second` configure each side.
std::pair<MemoryLinkPtr, MemoryLinkPtr> memory_link_pair(MemoryLinkOptions first = {},
                                                         MemoryLinkOptions second = {});

// A pipe on its own: what one side writes the other reads.
std::pair<LinkWriterPtr, LinkReaderPtr> memory_pipe(std::size_t depth = kMemoryPipeDepth);

// A writer of a memory pipe or link stream ends its stream with a reset: the reader gets the
// bytes written before, then "stream reset by peer". Nothing happens to other writers.
void reset_memory_writer(LinkWriter& writer);

// A stream that holds `bytes`, read in pieces of at most `piece` bytes (so frames straddle
// reads), then ends; with `end_after` false it stays open instead, and a read after the bytes
// waits until it is cancelled.
LinkReaderPtr memory_source(std::vector<std::uint8_t> bytes, bool end_after, std::size_t piece = 7000);

// What a writer was given, for a test to look at while the writer is still in use.
class MemoryRecord {
 public:
  // Everything written so far, in order.
  std::vector<std::uint8_t> bytes() const;
  void append(std::span<const std::uint8_t> data);

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> bytes_;
};
// A writer that takes every write at once and keeps it in `record` (several writers may share
// one record).
LinkWriterPtr memory_recorder(std::shared_ptr<MemoryRecord> record);

}  // namespace nilvo::transport::testing
