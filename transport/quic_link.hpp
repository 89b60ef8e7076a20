#pragma once
// QuicLink: the Link of a transfer over exactly one QUIC connection. Every operation maps onto
// one operation of the connection; it has no role (both ends may open and accept). Also the
// stream halves that every QUIC link kind hands out.

#include <deque>
#include <memory>

#include "runtime/mutex.hpp"

#include "transport/link.hpp"
#include "transport/quic/connection.hpp"
#include "transport/quic/endpoint.hpp"

namespace nilvo::transport {

// The sending half of a QUIC stream. flush completes at once; shutdown and finish end the
// stream; finish on a stream already finished, reset or forgotten fails with "closed stream"; a
// stream the peer asked to stop sending finishes without error.
class QuicLinkWriter final : public LinkWriter {
 public:
  explicit QuicLinkWriter(quic::SendStream stream) : stream_(std::move(stream)) {}
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> buf) override;
  asio::awaitable<IoResult<void>> flush() override;
  void send_now() override;
  asio::awaitable<IoResult<void>> shutdown() override;
  asio::awaitable<IoResult<void>> finish() override;
  std::uint64_t connection_unsent_bytes() const override { return stream_.connection_unsent_bytes(); }

 private:
  quic::SendStream stream_;
};

class QuicLinkReader final : public LinkReader {
 public:
  explicit QuicLinkReader(quic::RecvStream stream) : stream_(std::move(stream)) {}
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;

 private:
  quic::RecvStream stream_;
};

BiStream to_link_stream(quic::StreamPair pair);

// sha256_hex of the connection's peer end-entity certificate; none without one.
std::optional<std::string> quic_peer_fingerprint(const quic::Connection& conn);
// The SAS keying material of the connection; "export keying material failed" on failure.
LinkResult<SasMaterial> quic_sas_keying_material(const quic::Connection& conn);

class QuicLink final : public Link, public DatagramChannel {
 public:
  // Takes both handles; no check is made.
  QuicLink(quic::Connection connection, quic::Endpoint endpoint);
  ~QuicLink() override;

  asio::awaitable<LinkResult<BiStream>> open_bi() override;
  // The first call returns the peer's first bidirectional stream (its control stream) even when
  // later streams of the peer reached us first; those follow in the order they arrived.
  asio::awaitable<LinkResult<BiStream>> accept_bi() override;
  asio::awaitable<LinkResult<LinkWriterPtr>> open_uni() override;
  asio::awaitable<LinkResult<LinkReaderPtr>> accept_uni() override;
  asio::awaitable<void> closed() override;
  void close(std::uint32_t code, std::span<const std::uint8_t> reason) override;
  std::optional<std::string> peer_fingerprint() const override;
  LinkResult<SasMaterial> sas_keying_material() const override;
  std::shared_ptr<QuicConnection> quic_connection() const override;

  const quic::Connection& connection() const { return connection_; }

 private:
  quic::Connection connection_;
  quic::Endpoint endpoint_;
  runtime::Mutex accept_mutex_;            // one accept_bi at a time; guards the two below
  bool first_accepted_ = false;            // the peer's first bidirectional stream was handed out
  std::deque<quic::StreamPair> overtaken_;  // streams that arrived before it, in arrival order
};

}  // namespace nilvo::transport
