#include "transport/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>

#include <array>
#include <mutex>

#include "transport/byte_stream.hpp"

namespace nilvo::transport {

namespace {

// The text of the most recent OpenSSL error (its reason when known), clearing the queue.
std::string take_ssl_error(std::string_view fallback = "tls: unknown error") {
  unsigned long last = 0;
  while (unsigned long e = ERR_get_error()) last = e;
  if (last == 0) return std::string(fallback);
  if (const char* reason = ERR_reason_error_string(last)) return reason;
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

int state_index() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

constexpr std::size_t kMaxRecordBatch = 256 * 1024;
constexpr std::size_t kReadChunk = 128 * 1024;

}  // namespace

// --- configuration ----------------------------------------------------------------------------

struct TlsStream::State {
  State(TlsConfigPtr cfg, asio::ip::tcp::socket s) : config(std::move(cfg)), sock(std::move(s)) {}
  ~State() {
    if (ssl) SSL_free(ssl);
  }

  TlsConfigPtr config;
  asio::ip::tcp::socket sock;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // owned by ssl
  BIO* wbio = nullptr;  // owned by ssl

  std::mutex m;  // guards ssl, the BIOs and the fields below; never held across a wait
  bool sending = false;
  bool write_closed = false;
  bool input_eof = false;
  std::optional<IoError> failure;
  std::string pin_error;

  std::array<std::uint8_t, kReadChunk> rbuf{};  // used by the one reader only

  void record_failure(const IoError& e) {
    if (!failure) failure = e;
  }
  std::string drain_output() {
    std::string out;
    const auto pending = BIO_ctrl_pending(wbio);
    if (pending == 0) return out;
    out.resize(pending);
    const int n = BIO_read(wbio, out.data(), static_cast<int>(pending));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }
};

namespace {

int verify_peer(X509_STORE_CTX* store, void* arg) {
  const auto* verifier = static_cast<const PinnedVerifier*>(arg);
  SSL* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* state = ssl ? static_cast<TlsStream::State*>(SSL_get_ex_data(ssl, state_index())) : nullptr;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  std::vector<std::uint8_t> der;
  if (leaf) {
    const int len = i2d_X509(leaf, nullptr);
    if (len > 0) {
      der.resize(static_cast<std::size_t>(len));
      unsigned char* p = der.data();
      i2d_X509(leaf, &p);
    }
  }
  auto ok = der.empty() ? std::expected<void, std::string>(std::unexpect, kPinMismatchText)
                        : verifier->check(der);
  if (ok) return 1;
  if (state) state->pin_error = ok.error();
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void* arg) {
  const auto* cfg = static_cast<const TlsConfig*>(arg);
  const auto& wire = cfg->alpn_wire();
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, wire.data(), static_cast<unsigned>(wire.size()), in,
                            inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

TlsConfig::TlsConfig(TlsPolicy policy, SSL_CTX* ctx) : policy_(std::move(policy)), ctx_(ctx) {
  for (const auto& p : policy_.alpn) {
    alpn_wire_.push_back(static_cast<std::uint8_t>(p.size()));
    alpn_wire_.insert(alpn_wire_.end(), p.begin(), p.end());
  }
}

TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

std::expected<std::shared_ptr<const TlsConfig>, std::string> TlsConfig::build(
    TlsPolicy policy, const LocalCert* local) {
  ERR_clear_error();
  const bool server = policy.role == TlsRole::Server;
  if (policy.present_certificate && local == nullptr)
    return std::unexpected(std::string("tls: no local certificate"));
  for (const auto& p : policy.alpn)
    if (p.empty() || p.size() > 255)
      return std::unexpected(std::string("tls: invalid application protocol"));

  SSL_CTX* raw = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!raw) return std::unexpected(take_ssl_error());
  std::shared_ptr<TlsConfig> cfg(new TlsConfig(std::move(policy), raw));
  const TlsPolicy& pol = cfg->policy_;
  const CryptoProvider& prov = *pol.provider;

  const auto fail = [] { return std::unexpected(take_ssl_error()); };
  if (SSL_CTX_set_min_proto_version(raw, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1)
    return fail();
  if (SSL_CTX_set_ciphersuites(raw, prov.openssl_ciphersuites().c_str()) != 1) return fail();
  if (const auto tls12 = prov.openssl_cipher_list(); !tls12.empty())
    SSL_CTX_set_cipher_list(raw, tls12.c_str());  // never negotiated (TLS 1.3 only)
  ERR_clear_error();
  if (SSL_CTX_set1_groups_list(raw, prov.openssl_groups().c_str()) != 1) return fail();
  if (SSL_CTX_set1_sigalgs_list(raw, prov.openssl_sigalgs().c_str()) != 1) return fail();

  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(raw, SSL_OP_NO_TICKET);
  if (SSL_CTX_set_num_tickets(raw, pol.session_tickets) != 1) return fail();
  if (pol.server_own_order)
    SSL_CTX_set_options(raw, SSL_OP_CIPHER_SERVER_PREFERENCE);
  else
    SSL_CTX_clear_options(raw, SSL_OP_CIPHER_SERVER_PREFERENCE);

  // Pinning replaces chain building entirely: no trust anchors, names or dates.
  SSL_CTX_set_cert_verify_callback(raw, verify_peer, const_cast<PinnedVerifier*>(pol.verifier.get()));
  SSL_CTX_set_verify(raw,
                     pol.require_client_cert ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                                             : SSL_VERIFY_PEER,
                     nullptr);

  if (pol.present_certificate) {
    if (SSL_CTX_use_certificate_ASN1(raw, static_cast<int>(local->cert_der.size()),
                                     local->cert_der.data()) != 1)
      return fail();
    const unsigned char* p = local->key_der.data();
    PKCS8_PRIV_KEY_INFO* p8 =
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(local->key_der.size()));
    EVP_PKEY* key = p8 ? EVP_PKCS82PKEY(p8) : nullptr;
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (!key) return fail();
    const int used = SSL_CTX_use_PrivateKey(raw, key);
    EVP_PKEY_free(key);
    if (used != 1 || SSL_CTX_check_private_key(raw) != 1) return fail();
  }

  if (server) {
    SSL_CTX_set_alpn_select_cb(raw, select_alpn, cfg.get());
  } else if (SSL_CTX_set_alpn_protos(raw, cfg->alpn_wire_.data(),
                                     static_cast<unsigned>(cfg->alpn_wire_.size())) != 0) {
    return fail();
  }
  return std::shared_ptr<const TlsConfig>(std::move(cfg));
}

std::expected<TlsConfigPtr, std::string> tls_server_config(const LocalCert& local,
                                                           std::string_view peer_fp) {
  return TlsConfig::build(tls_server_policy(peer_fp), &local);
}

std::expected<TlsConfigPtr, std::string> tls_client_config(const LocalCert& local,
                                                           std::string_view peer_fp) {
  return TlsConfig::build(tls_client_policy(peer_fp), &local);
}

std::expected<TlsConfigPtr, std::string> tls_client_config_pinned(
    std::string_view peer_fp, std::span<const std::uint8_t> alpn) {
  const std::string_view proto(reinterpret_cast<const char*>(alpn.data()), alpn.size());
  return TlsConfig::build(tls_client_pinned_policy(peer_fp, proto), nullptr);
}

// --- the stream engine --------------------------------------------------------------------------

namespace {

using State = TlsStream::State;

// Sends what OpenSSL has queued. One task sends at a time; it drains the queue completely
// before it stops, so a task that finds another sending may leave its bytes to it (`may_leave`)
// or wait its turn.
asio::awaitable<IoResult<void>> send_pending(State& s, bool may_leave) {
  std::string out;
  for (;;) {
    bool wait_turn = false;
    {
      std::lock_guard lock(s.m);
      if (s.sending) {
        if (may_leave) co_return IoResult<void>{};
        wait_turn = true;
      } else {
        out = s.drain_output();
        if (out.empty()) co_return IoResult<void>{};
        s.sending = true;
      }
    }
    if (!wait_turn) break;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  for (;;) {
    auto [ec, n] = co_await asio::async_write(s.sock, asio::buffer(out),
                                              asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(s.m);
    if (ec) {
      s.sending = false;
      auto err = io_error_from_asio(ec);
      s.record_failure(err);
      co_return std::unexpected(std::move(err));
    }
    out = s.drain_output();
    if (out.empty()) {
      s.sending = false;
      co_return IoResult<void>{};
    }
  }
}

enum class Step { Done, WantRead, Closed, Failed };

struct StepResult {
  Step step;
  std::size_t n = 0;
  IoError error;
};

// Classifies the outcome of an SSL call made under the lock.
StepResult classify(State& s, int ret, std::size_t n) {
  if (ret > 0) return {Step::Done, n, {}};
  const int err = SSL_get_error(s.ssl, ret);
  switch (err) {
    case SSL_ERROR_WANT_READ: return {Step::WantRead, 0, {}};
    case SSL_ERROR_ZERO_RETURN: return {Step::Closed, 0, {}};
    default: break;
  }
  const unsigned long code = ERR_peek_last_error();
  if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return {Step::Failed, 0, IoError::unexpected_eof(kTlsTruncatedText)};
  }
  if (!s.pin_error.empty()) {
    ERR_clear_error();
    return {Step::Failed, 0, IoError::other(s.pin_error)};
  }
  auto e = IoError::other(take_ssl_error());
  s.record_failure(e);
  return {Step::Failed, 0, e};
}

// Reads more ciphertext from the socket into OpenSSL's input; at the socket's end of stream
// OpenSSL is told that no more input will come.
asio::awaitable<IoResult<void>> fill_input(State& s) {
  if (s.input_eof) co_return std::unexpected(IoError::unexpected_eof(kTlsTruncatedText));
  auto [ec, n] = co_await s.sock.async_read_some(asio::buffer(s.rbuf),
                                                 asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(s.m);
  if (ec == asio::error::eof) {
    s.input_eof = true;
    BIO_set_mem_eof_return(s.rbio, 0);
    co_return IoResult<void>{};
  }
  if (ec) {
    auto err = io_error_from_asio(ec);
    s.record_failure(err);
    co_return std::unexpected(std::move(err));
  }
  BIO_write(s.rbio, s.rbuf.data(), static_cast<int>(n));
  co_return IoResult<void>{};
}

asio::awaitable<std::expected<TlsStream, std::string>> handshake(
    asio::ip::tcp::socket socket, TlsConfigPtr config, const std::string& server_name) {
  if (!config) co_return std::unexpected(std::string("tls: no configuration"));
  auto st = std::make_shared<State>(config, std::move(socket));
  State& s = *st;
  ERR_clear_error();
  s.ssl = SSL_new(config->native());
  s.rbio = BIO_new(BIO_s_mem());
  s.wbio = BIO_new(BIO_s_mem());
  if (!s.ssl || !s.rbio || !s.wbio) {
    BIO_free(s.rbio);
    BIO_free(s.wbio);
    co_return std::unexpected(take_ssl_error());
  }
  BIO_set_mem_eof_return(s.rbio, -1);
  SSL_set_bio(s.ssl, s.rbio, s.wbio);
  SSL_set_ex_data(s.ssl, state_index(), &s);
  if (config->is_server()) {
    SSL_set_accept_state(s.ssl);
  } else {
    SSL_set_connect_state(s.ssl);
    boost::system::error_code ec;
    asio::ip::make_address(server_name, ec);
    if (!server_name.empty() && ec && SSL_set_tlsext_host_name(s.ssl, server_name.c_str()) != 1)
      co_return std::unexpected(take_ssl_error());
  }
  for (;;) {
    StepResult r;
    {
      std::lock_guard lock(s.m);
      ERR_clear_error();
      r = classify(s, SSL_do_handshake(s.ssl), 0);
    }
    // Alerts and handshake messages go out whatever happened.
    auto sent = co_await send_pending(s, false);
    if (r.step == Step::Done) {
      if (!sent) co_return std::unexpected(sent.error().text);
      break;
    }
    if (r.step == Step::Failed) {
      std::lock_guard lock(s.m);
      s.record_failure(r.error);
      co_return std::unexpected(r.error.text);
    }
    if (r.step == Step::Closed) co_return std::unexpected(std::string("tls: connection closed"));
    if (!sent) co_return std::unexpected(sent.error().text);
    if (auto ok = co_await fill_input(s); !ok) co_return std::unexpected(ok.error().text);
  }
  co_return TlsStream(std::move(st));
}

}  // namespace

asio::awaitable<IoResult<std::size_t>> TlsStream::read_some(std::span<std::uint8_t> buf) {
  State& s = *state_;
  if (buf.empty()) co_return std::size_t{0};
  for (;;) {
    StepResult r;
    {
      std::lock_guard lock(s.m);
      ERR_clear_error();
      std::size_t got = 0;
      const int ret = SSL_read_ex(s.ssl, buf.data(), buf.size(), &got);
      r = classify(s, ret, got);
    }
    if (auto sent = co_await send_pending(s, true); !sent && r.step != Step::Done)
      co_return std::unexpected(std::move(sent.error()));
    switch (r.step) {
      case Step::Done: co_return r.n;
      case Step::Closed: co_return std::size_t{0};
      case Step::Failed: co_return std::unexpected(std::move(r.error));
      case Step::WantRead: break;
    }
    if (auto ok = co_await fill_input(s); !ok) co_return std::unexpected(std::move(ok.error()));
  }
}

asio::awaitable<IoResult<std::size_t>> TlsStream::write_some(std::span<const std::uint8_t> buf) {
  State& s = *state_;
  if (buf.empty()) co_return std::size_t{0};
  StepResult r;
  {
    std::lock_guard lock(s.m);
    if (s.failure) co_return std::unexpected(*s.failure);
    if (s.write_closed) co_return std::unexpected(IoError::other("tls: write after shutdown"));
    ERR_clear_error();
    std::size_t written = 0;
    const int ret = SSL_write_ex(s.ssl, buf.data(), std::min(buf.size(), kMaxRecordBatch), &written);
    r = classify(s, ret, written);
  }
  auto sent = co_await send_pending(s, false);
  if (r.step != Step::Done) {
    if (r.step == Step::Failed) co_return std::unexpected(std::move(r.error));
    co_return std::unexpected(IoError::other("tls: write failed"));
  }
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return r.n;
}

asio::awaitable<IoResult<void>> TlsStream::shutdown() {
  State& s = *state_;
  {
    std::lock_guard lock(s.m);
    if (!s.write_closed) {
      s.write_closed = true;
      ERR_clear_error();
      SSL_shutdown(s.ssl);
      ERR_clear_error();
    }
  }
  if (auto sent = co_await send_pending(s, false); !sent) co_return sent;
  boost::system::error_code ec;
  s.sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec && ec != asio::error::not_connected) co_return std::unexpected(io_error_from_asio(ec));
  co_return IoResult<void>{};
}

void TlsStream::close() {
  // Shutting both directions down ends pending operations of other tasks safely; the socket
  // itself closes when the last holder of the connection lets go of it.
  ::shutdown(state_->sock.native_handle(), SHUT_RDWR);
}

std::pair<TlsReadHalf, TlsWriteHalf> TlsStream::split() && {
  auto st = std::move(state_);
  return {TlsReadHalf(st), TlsWriteHalf(st)};
}

asio::ip::tcp::socket& TlsStream::tcp_socket() { return state_->sock; }
asio::any_io_executor TlsStream::get_executor() { return state_->sock.get_executor(); }

std::vector<std::uint8_t> TlsStream::peer_certificate_der() const {
  std::lock_guard lock(state_->m);
  std::vector<std::uint8_t> der;
  X509* cert = SSL_get0_peer_certificate(state_->ssl);
  if (!cert) return der;
  const int len = i2d_X509(cert, nullptr);
  if (len <= 0) return der;
  der.resize(static_cast<std::size_t>(len));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

std::string TlsStream::peer_fingerprint() const {
  const auto der = peer_certificate_der();
  return der.empty() ? std::string() : sha256_hex(std::span<const std::uint8_t>(der));
}

std::string TlsStream::alpn_protocol() const {
  std::lock_guard lock(state_->m);
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(state_->ssl, &data, &len);
  return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
}

std::string TlsStream::cipher_suite() const {
  std::lock_guard lock(state_->m);
  const SSL_CIPHER* c = SSL_get_current_cipher(state_->ssl);
  return c ? SSL_CIPHER_get_name(c) : "";
}

std::uint16_t TlsStream::cipher_suite_code() const {
  std::lock_guard lock(state_->m);
  const SSL_CIPHER* c = SSL_get_current_cipher(state_->ssl);
  return c ? SSL_CIPHER_get_protocol_id(c) : 0;
}

std::string TlsStream::protocol_version() const {
  std::lock_guard lock(state_->m);
  return SSL_get_version(state_->ssl);
}

bool TlsStream::is_server() const { return state_->config->is_server(); }

std::optional<IoError> TlsStream::failure() const {
  std::lock_guard lock(state_->m);
  return state_->failure;
}

asio::awaitable<std::expected<TlsStream, std::string>> tls_accept(asio::ip::tcp::socket socket,
                                                                 TlsConfigPtr config) {
  if (config && !config->is_server())
    co_return std::unexpected(std::string("tls: not a server configuration"));
  co_return co_await handshake(std::move(socket), std::move(config), std::string());
}

asio::awaitable<std::expected<TlsStream, std::string>> tls_connect(asio::ip::tcp::socket socket,
                                                                  TlsConfigPtr config,
                                                                  std::string server_name) {
  if (config && config->is_server())
    co_return std::unexpected(std::string("tls: not a client configuration"));
  co_return co_await handshake(std::move(socket), std::move(config), server_name);
}

std::expected<SasMaterial, std::string> export_sas_keying_material(TlsStream& stream) {
  auto& s = *stream.state();
  std::lock_guard lock(s.m);
  if (s.failure) return std::unexpected(s.failure->text);
  SasMaterial out{};
  ERR_clear_error();
  if (SSL_export_keying_material(s.ssl, out.data(), out.size(), kSasExporterLabel.data(),
                                 kSasExporterLabel.size(), nullptr, 0, 0) != 1)
    return std::unexpected(take_ssl_error("tls: exporter failed"));
  return out;
}

}  // namespace nilvo::transport
