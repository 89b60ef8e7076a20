#include "transport/link.hpp"

namespace nilvo::transport {

asio::awaitable<IoResult<std::size_t>> LinkWriter::write_vectored(
    std::span<const std::span<const std::uint8_t>> bufs) {
  for (const auto& b : bufs) {
    if (!b.empty()) co_return co_await write(b);
  }
  const std::span<const std::uint8_t> none;
  co_return co_await write(none);
}

asio::awaitable<LinkResult<SlottedBiStream>> Link::open_bi_inner() {
  auto bi = co_await open_bi();
  if (!bi) co_return std::unexpected(std::move(bi.error()));
  co_return SlottedBiStream{std::move(bi->writer), std::move(bi->reader), 0};
}

asio::awaitable<LinkResult<SlottedBiStream>> Link::open_bi_on(std::size_t /*slot*/) {
  co_return co_await open_bi_inner();
}

}  // namespace nilvo::transport
