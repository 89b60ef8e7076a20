/*
 * Adapts one QUIC connection to the link interface: each call is passed to the connection or one
 * of its streams, and the streams it yields are wrapped in reader and writer objects that own
 * them. Errors from opening or accepting go to the caller unchanged. Only accept_bi keeps state of
 * its own, to hand out the peer's first stream before any that overtook it.
 */
#include "transport/quic_link.hpp"

namespace nilvo::transport {

asio::awaitable<IoResult<std::size_t>> QuicLinkWriter::write(std::span<const std::uint8_t> buf) {
  co_return co_await stream_.write_some(buf);
}

asio::awaitable<IoResult<void>> QuicLinkWriter::flush() { co_return IoResult<void>{}; }

void QuicLinkWriter::send_now() { stream_.send_now(); }

asio::awaitable<IoResult<void>> QuicLinkWriter::shutdown() { co_return stream_.finish(); }

asio::awaitable<IoResult<void>> QuicLinkWriter::finish() { co_return stream_.finish(); }

asio::awaitable<IoResult<std::size_t>> QuicLinkReader::read(std::span<std::uint8_t> buf) {
  co_return co_await stream_.read_some(buf);
}

BiStream to_link_stream(quic::StreamPair pair) {
  return BiStream{std::make_unique<QuicLinkWriter>(std::move(pair.send)),
                  std::make_unique<QuicLinkReader>(std::move(pair.recv))};
}

std::optional<std::string> quic_peer_fingerprint(const quic::Connection& conn) {
  return quic::peer_fingerprint(conn);
}

LinkResult<SasMaterial> quic_sas_keying_material(const quic::Connection& conn) {
  auto m = quic::export_sas_keying_material(conn);
  // The cause is replaced by this fixed text, so callers cannot tell failures apart.
  if (!m) return std::unexpected(std::string("export keying material failed"));
  return *m;
}

QuicLink::QuicLink(quic::Connection connection, quic::Endpoint endpoint)
    : connection_(std::move(connection)), endpoint_(std::move(endpoint)) {}

QuicLink::~QuicLink() {
  // The connection handle goes first, then the endpoint.
  connection_ = quic::Connection{};
  // Members are destroyed in reverse order of declaration, which would drop endpoint_ before
  // connection_; the explicit resets turn that round.
  endpoint_ = quic::Endpoint{};
}

asio::awaitable<LinkResult<BiStream>> QuicLink::open_bi() {
  auto p = co_await connection_.open_bi();
  if (!p) co_return std::unexpected(std::move(p.error()));
  co_return to_link_stream(std::move(*p));
}

// A peer's bidirectional stream ids run 0, 4, 8, ... (client) or 1, 5, 9, ... (server): its
// first one is below 4. The connection hands streams out in the order their first bytes arrive,
// so a data stream opened right after the control stream can come first.
constexpr std::int64_t kFirstStreamIdLimit = 4;

asio::awaitable<LinkResult<BiStream>> QuicLink::accept_bi() {
  // Held across the awaits below, so a second caller cannot take a later stream while the first
  // still looks for the control stream.
  auto guard = co_await accept_mutex_.lock();
  // If streams arrive as 4, 0, 8, the first call sets 4 aside and returns 0, the second returns 4
  // and the third waits for 8. After an error first_accepted_ stays false and the streams set
  // aside remain queued.
  while (!first_accepted_) {
    auto p = co_await connection_.accept_bi();
    if (!p) co_return std::unexpected(std::move(p.error()));
    if (p->recv.id() < kFirstStreamIdLimit) {
      first_accepted_ = true;
      co_return to_link_stream(std::move(*p));
    }
    overtaken_.push_back(std::move(*p));
  }
  // Nothing is added here once first_accepted_ is set, so the queue only drains, and new arrivals
  // are asked for after it is empty.
  if (!overtaken_.empty()) {
    auto p = std::move(overtaken_.front());
    overtaken_.pop_front();
    co_return to_link_stream(std::move(p));
  }
  auto p = co_await connection_.accept_bi();
  if (!p) co_return std::unexpected(std::move(p.error()));
  co_return to_link_stream(std::move(*p));
}

asio::awaitable<LinkResult<LinkWriterPtr>> QuicLink::open_uni() {
  auto s = co_await connection_.open_uni();
  if (!s) co_return std::unexpected(std::move(s.error()));
  co_return LinkWriterPtr(std::make_unique<QuicLinkWriter>(std::move(*s)));
}

asio::awaitable<LinkResult<LinkReaderPtr>> QuicLink::accept_uni() {
  auto s = co_await connection_.accept_uni();
  if (!s) co_return std::unexpected(std::move(s.error()));
  co_return LinkReaderPtr(std::make_unique<QuicLinkReader>(std::move(*s)));
}

// Tells only that the connection has ended; the result that came with it is dropped.
asio::awaitable<void> QuicLink::closed() { (void)co_await connection_.closed(); }

void QuicLink::close(std::uint32_t code, std::span<const std::uint8_t> reason) {
  connection_.close(code, reason);
}

std::optional<std::string> QuicLink::peer_fingerprint() const {
  return quic_peer_fingerprint(connection_);
}

LinkResult<SasMaterial> QuicLink::sas_keying_material() const {
  return quic_sas_keying_material(connection_);
}

// Each call builds a new object from a copy of the handle, so it does not refer back to this link.
std::shared_ptr<QuicConnection> QuicLink::quic_connection() const {
  return std::make_shared<QuicConnection>(connection_);
}

}  // namespace nilvo::transport
