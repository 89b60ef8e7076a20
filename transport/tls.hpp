#pragma once
// TLS over TCP for peer links (OpenSSL 3): configurations built from a TlsPolicy, the TLS
// stream, handshakes and the SAS exporter.
//
// Configurations are immutable once built and may serve any number of connections on any
// thread.
//
// TlsStream runs OpenSSL over buffers of its own on an Asio TCP socket in non-blocking mode:
// each write encrypts up to 256 KiB into 16 KiB records and sends them with one socket write,
// each read receives up to 256 KiB of records and decrypts as many as fit, and the socket is
// waited on only when it is not ready. One read and one write may be in progress at the same
// time, from any tasks and threads (split() hands out the two halves); two reads or two writes
// at once are not allowed. Reads return 0 at the peer's
// close_notify; a peer that closes TCP without it gives an unexpected-end-of-stream error.
// shutdown() sends close_notify and shuts the TCP sending side, while reading goes on.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/cert.hpp"
#include "transport/io_error.hpp"
#include "transport/sasdh.hpp"
#include "transport/tls_policy.hpp"

namespace nilvo::transport {

namespace asio = boost::asio;

// An immutable OpenSSL configuration (SSL_CTX) with the policy it was built from.
class TlsConfig {
 public:
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  const TlsPolicy& policy() const { return policy_; }
  SSL_CTX* native() const { return ctx_; }
  bool is_server() const { return policy_.role == TlsRole::Server; }
  // ALPN list in wire form (length-prefixed entries).
  const std::vector<std::uint8_t>& alpn_wire() const { return alpn_wire_; }

  // Builds the configuration of `policy`; `local` is required unless the role is ClientNoCert.
  // Errors are the TLS library's texts.
  static std::expected<std::shared_ptr<const TlsConfig>, std::string> build(TlsPolicy policy,
                                                                           const LocalCert* local);

 private:
  TlsConfig(TlsPolicy policy, SSL_CTX* ctx);
  TlsPolicy policy_;
  SSL_CTX* ctx_ = nullptr;
  std::vector<std::uint8_t> alpn_wire_;
};

using TlsServerConfig = TlsConfig;
using TlsClientConfig = TlsConfig;
using TlsConfigPtr = std::shared_ptr<const TlsConfig>;

// Listening peer: TLS 1.3 only, mandatory pinned client certificate, ALPN "nilvo/1", no
// tickets, own suite order exactly when the preference is Auto with the ChaCha preference.
// Both peer configurations use local.cipher, else the process-wide preference.
std::expected<TlsConfigPtr, std::string> tls_server_config(const LocalCert& local,
                                                           std::string_view peer_fp);
// Dialing peer: presents `local`, pins the server to peer_fp, ALPN "nilvo/1".
std::expected<TlsConfigPtr, std::string> tls_client_config(const LocalCert& local,
                                                           std::string_view peer_fp);
// Service client: no client certificate, pins the server, ALPN = `alpn`.
std::expected<TlsConfigPtr, std::string> tls_client_config_pinned(
    std::string_view peer_fp, std::span<const std::uint8_t> alpn);

class TlsReadHalf;
class TlsWriteHalf;

class TlsStream {
 public:
  struct State;

  TlsStream() = default;  // empty; only assignable
  explicit TlsStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Byte-stream interface (byte_stream.hpp).
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf);
  asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf);
  // Writes are sent before write_some returns; there is nothing to flush.
  asio::awaitable<IoResult<void>> flush() { co_return IoResult<void>{}; }
  // Sends close_notify and shuts the TCP sending side; the peer reads end of stream.
  asio::awaitable<IoResult<void>> shutdown();
  // Shuts the TCP connection down at once in both directions, without close_notify (pending
  // operations end); the socket closes when the stream and its halves are gone.
  void close();

  // The two halves share this connection; it closes when the stream and both halves are gone.
  std::pair<TlsReadHalf, TlsWriteHalf> split() &&;

  asio::ip::tcp::socket& tcp_socket();
  asio::any_io_executor get_executor();

  // The peer's end-entity certificate (DER), empty when none.
  std::vector<std::uint8_t> peer_certificate_der() const;
  std::string peer_fingerprint() const;  // sha256_hex of it, empty when none
  std::string alpn_protocol() const;     // negotiated ALPN, empty when none
  std::string cipher_suite() const;      // OpenSSL name of the negotiated suite
  std::uint16_t cipher_suite_code() const;
  std::string protocol_version() const;  // "TLSv1.3"
  bool is_server() const;
  // The first failure of the TLS connection (handshake, record or socket error), if any.
  std::optional<IoError> failure() const;

  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

class TlsReadHalf {
 public:
  explicit TlsReadHalf(std::shared_ptr<TlsStream::State> s) : stream_(std::move(s)) {}
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) {
    return stream_.read_some(buf);
  }
  TlsStream& stream() { return stream_; }

 private:
  TlsStream stream_;
};

class TlsWriteHalf {
 public:
  explicit TlsWriteHalf(std::shared_ptr<TlsStream::State> s) : stream_(std::move(s)) {}
  asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) {
    return stream_.write_some(buf);
  }
  asio::awaitable<IoResult<void>> flush() { return stream_.flush(); }
  asio::awaitable<IoResult<void>> shutdown() { return stream_.shutdown(); }
  TlsStream& stream() { return stream_; }

 private:
  TlsStream stream_;
};

// Server handshake over an accepted TCP connection. A peer certificate that does not match
// fails with kPinMismatchText; other failures with the TLS library's text.
asio::awaitable<std::expected<TlsStream, std::string>> tls_accept(asio::ip::tcp::socket socket,
                                                                 TlsConfigPtr config);
// Client handshake; server_name is sent as SNI when it is a DNS name (not for an IP address or
// an empty text).
asio::awaitable<std::expected<TlsStream, std::string>> tls_connect(asio::ip::tcp::socket socket,
                                                                  TlsConfigPtr config,
                                                                  std::string server_name);

// TLS 1.3 exporter with kSasExporterLabel, no context, 32 bytes. On a connection that has
// already failed, returns that failure's text unchanged.
std::expected<SasMaterial, std::string> export_sas_keying_material(TlsStream& stream);

}  // namespace nilvo::transport
