#pragma once
// An in-memory link pair for tests: two Links joined by runtime channels, no sockets.
//
//   auto [a, b] = transport::testing::memory_link_pair();
//   auto bi = co_await a->open_bi();      // b->accept_bi() gets the other ends
//
// Streams are byte pipes over bounded channels (a write waits while the peer has not read
// kMemoryPipeDepth writes); finish() ends the peer's reads, a read of 0 is the end of the
// stream. Closing either side closes both: waiting accepts and later opens fail with
// "link closed", closed() completes on both (streams already open keep working). Each side
// records the closes made on it. Its lane, subflow and QUIC connection facts are what the
// options say, so tests can give code what a multi-lane or QUIC link would report.

#include "runtime/channel.hpp"
#include "transport/link.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nilvo::transport::testing {

inline constexpr std::size_t kMemoryPipeDepth = 16;

struct MemoryLinkOptions {
  std::optional<std::string> peer_fingerprint;  // what this side reports of its peer
  std::optional<SasMaterial> sas_material;      // none: sas_keying_material() fails
  std::size_t lanes = 1;
  std::vector<SubflowEntry> subflows;
  // What quic_connection() reports (tests that only ask whether there is one may pass any
  // non-null pointer that is never dereferenced).
  std::shared_ptr<QuicConnection> quic_connection;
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

  // The closes made on this side, in order.
  std::vector<Close> closes() const;
  // The count last given to start_background_tasks (0 before any call).
  std::size_t background_tasks() const;
  bool is_closed() const;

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

}  // namespace nilvo::transport::testing
