/*
 * Answers lane and datagram questions about any Link by casting it to an optional capability, with
 * one-lane answers when the cast gives null, so callers can treat all kinds of link alike. Also
 * holds the default vectored write, which comes down to a single write call.
 */
#include "transport/link.hpp"

namespace nilvo::transport {

asio::awaitable<IoResult<std::size_t>> LinkWriter::write_vectored(
    std::span<const std::span<const std::uint8_t>> bufs) {
  for (const auto& b : bufs) {
    // One buffer per call: for sizes 0, 3 and 2 it offers only the 3 bytes, so the caller must
    // advance by the returned count and call again.
    if (!b.empty()) co_return co_await write(b);
  }
  const std::span<const std::uint8_t> none;
  co_return co_await write(none);
}

// A cast between unrelated bases, which succeeds only when the concrete object derives from both
// Link and LinkLanes.
LinkLanes* lanes_of(Link& link) { return dynamic_cast<LinkLanes*>(&link); }

const LinkLanes* lanes_of(const Link& link) { return dynamic_cast<const LinkLanes*>(&link); }

const DatagramChannel* datagram_channel_of(const Link& link) {
  return dynamic_cast<const DatagramChannel*>(&link);
}

std::vector<SubflowEntry> subflow_list(const Link& link) {
  const auto* lanes = lanes_of(link);
  return lanes ? lanes->subflow_list() : std::vector<SubflowEntry>{};
}

std::size_t lane_count(const Link& link) {
  const auto* lanes = lanes_of(link);
  return lanes ? lanes->lane_count() : 1;
}

void start_background_tasks(Link& link, std::size_t count) {
  if (auto* lanes = lanes_of(link)) lanes->start_background_tasks(count);
}

asio::awaitable<LinkResult<SlottedBiStream>> open_bi_inner(Link& link) {
  if (auto* lanes = lanes_of(link)) co_return co_await lanes->open_bi_inner();
  auto bi = co_await link.open_bi();
  if (!bi) co_return std::unexpected(std::move(bi.error()));
  co_return SlottedBiStream{std::move(bi->writer), std::move(bi->reader), 0};
}

asio::awaitable<LinkResult<SlottedBiStream>> open_bi_on(Link& link, std::size_t slot) {
  if (auto* lanes = lanes_of(link)) co_return co_await lanes->open_bi_on(slot);
  // The requested slot is dropped: asking for slot 3 yields a stream marked slot 0.
  co_return co_await open_bi_inner(link);
}

std::shared_ptr<QuicConnection> quic_connection(const Link& link) {
  const auto* channel = datagram_channel_of(link);
  return channel ? channel->quic_connection() : nullptr;
}

}  // namespace nilvo::transport
