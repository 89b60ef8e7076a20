#include "transport/tls.hpp"
#include "transport/ready_streak.hpp"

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
#include <cstring>
#include <memory>
#include <mutex>

#include "runtime/blocking_pool.hpp"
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

// Plaintext taken by one write_some: 16 TLS records, sent with one socket write.
constexpr std::size_t kMaxRecordBatch = 256 * 1024;
// Ciphertext taken from the socket by one read: several records, decrypted under one lock.
constexpr std::size_t kInputBuffer = 256 * 1024;
}  // namespace

// --- configuration ----------------------------------------------------------------------------

// One connection: OpenSSL runs over a BIO of our own whose input is `in` (filled from the socket
// by the one reader) and whose output is appended to `out` (sent by one task at a time). The
// buffers keep their capacity, so the data path allocates nothing once it runs.
struct TlsStream::State {
  State(TlsConfigPtr cfg, asio::ip::tcp::socket s) : config(std::move(cfg)), sock(std::move(s)) {}
  ~State();

  TlsConfigPtr config;
  asio::ip::tcp::socket sock;
  SSL* ssl = nullptr;
  bool stepped_apart = false;  // a handshake step ran on the handshake thread

  std::mutex m;  // guards ssl and the fields below; never held across a wait
  bool sending = false;  // a task is writing `sending_buf` to the socket
  bool write_closed = false;
  bool input_eof = false;
  std::optional<IoError> failure;
  std::string pin_error;
  // A read's end (close_notify or an error) met after it had already produced bytes; the next
  // read reports it.
  std::optional<IoResult<std::size_t>> read_end;

  // Ciphertext input: bytes [in_pos, in_len) of `in` are OpenSSL's next input. The reader
  // fills [in_len, kInputBuffer) outside the lock; the BIO consumes under the lock.
  std::unique_ptr<std::uint8_t[]> in;
  std::size_t in_pos = 0;
  std::size_t in_len = 0;
  // Ciphertext output: OpenSSL appends to `out`; the sending task swaps it with `sending_buf`.
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> sending_buf;
  // Socket operations in a row that found the socket ready (the reader's; the sender's).
  unsigned read_streak = 0;
  unsigned send_streak = 0;

  void record_failure(const IoError& e) {
    if (!failure) failure = e;
  }
};

namespace {

// A server connection's OpenSSL session, freed on the handshake thread that made it: its steps
// allocate the session, the client's certificate and the keys from that thread's heap, and each
// free of them on a runtime worker took glibc's slow path for memory of another thread (that
// arena's lock, and its heap refilled by consolidation instead of from its cache).
// A finished connection's objects wait here for the next step on that thread, which frees them
// first; past kMaxRetired waiting, a connection frees its own where it ends.
struct RetiredConnections {
  std::mutex m;
  std::vector<SSL*> list;
};
constexpr std::size_t kMaxRetired = 16;

RetiredConnections& retired_connections() {
  static auto* retired = new RetiredConnections;  // reachable until exit, like the thread
  return *retired;
}

void free_retired_connections() {
  std::vector<SSL*> done;
  {
    auto& retired = retired_connections();
    std::lock_guard lock(retired.m);
    done.swap(retired.list);
  }
  for (SSL* ssl : done) SSL_free(ssl);
}

}  // namespace

TlsStream::State::~State() {
  if (!ssl) return;
  if (stepped_apart) {
    // Nothing of this State may be reached once it is gone.
    if (BIO* bio = SSL_get_rbio(ssl)) BIO_set_data(bio, nullptr);
    SSL_set_ex_data(ssl, state_index(), nullptr);
    auto& retired = retired_connections();
    std::lock_guard lock(retired.m);
    if (retired.list.size() < kMaxRetired) {
      retired.list.push_back(ssl);
      return;
    }
  }
  SSL_free(ssl);
}

namespace {

// --- the BIO between OpenSSL and the State's buffers ---------------------------------------------

TlsStream::State* bio_state(BIO* b) { return static_cast<TlsStream::State*>(BIO_get_data(b)); }

int bio_read_ex(BIO* b, char* data, std::size_t len, std::size_t* done) {
  auto& s = *bio_state(b);
  BIO_clear_retry_flags(b);
  *done = 0;
  const std::size_t avail = s.in_len - s.in_pos;
  if (avail == 0) {
    if (!s.input_eof) BIO_set_retry_read(b);
    return 0;  // at the socket's end of stream: BIO_eof tells OpenSSL no more will come
  }
  const std::size_t n = std::min(avail, len);
  std::memcpy(data, s.in.get() + s.in_pos, n);
  s.in_pos += n;
  *done = n;
  return 1;
}

int bio_write_ex(BIO* b, const char* data, std::size_t len, std::size_t* done) {
  auto& s = *bio_state(b);
  BIO_clear_retry_flags(b);
  const auto* p = reinterpret_cast<const std::uint8_t*>(data);
  s.out.insert(s.out.end(), p, p + len);
  *done = len;
  return 1;
}

long bio_ctrl(BIO* b, int cmd, long, void*) {
  if (!bio_state(b)) return 0;  // a retired connection's, freed after its State
  auto& s = *bio_state(b);
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return s.input_eof && s.in_pos == s.in_len ? 1 : 0;
    case BIO_CTRL_PENDING: return static_cast<long>(s.in_len - s.in_pos);
    case BIO_CTRL_WPENDING: return static_cast<long>(s.out.size());
    default: return 0;
  }
}

int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* engine_bio_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nilvo tls engine");
    if (m) {
      BIO_meth_set_read_ex(m, bio_read_ex);
      BIO_meth_set_write_ex(m, bio_write_ex);
      BIO_meth_set_ctrl(m, bio_ctrl);
      BIO_meth_set_create(m, bio_create);
    }
    return m;
  }();
  return method;
}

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
  return TlsConfig::build(tls_server_policy(peer_fp, local.cipher), &local);
}

std::expected<TlsConfigPtr, std::string> tls_client_config(const LocalCert& local,
                                                           std::string_view peer_fp) {
  return TlsConfig::build(tls_client_policy(peer_fp, local.cipher), &local);
}

std::expected<TlsConfigPtr, std::string> tls_client_config_pinned(
    std::string_view peer_fp, std::span<const std::uint8_t> alpn) {
  const std::string_view proto(reinterpret_cast<const char*>(alpn.data()), alpn.size());
  return TlsConfig::build(tls_client_pinned_policy(peer_fp, proto), nullptr);
}

// --- the stream engine --------------------------------------------------------------------------

namespace {

using State = TlsStream::State;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The socket runs in non-blocking mode: every read and write is tried at once and waits for
// readiness only when the socket has nothing (or no room), so a ready socket costs one system
// call and no hand-over to another thread.
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> socket_read(
    asio::ip::tcp::socket& sock, asio::mutable_buffer buf, unsigned& streak) {
  bool waited = false;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = sock.read_some(buf, ec);
    if (!would_block(ec)) {
      co_await count_ready(streak, waited);
      co_return std::pair{ec, n};
    }
    waited = true;
    auto [wec] = co_await sock.async_wait(asio::ip::tcp::socket::wait_read, kNoThrow);
    if (wec) co_return std::pair{wec, std::size_t{0}};
  }
}

asio::awaitable<boost::system::error_code> socket_write_all(asio::ip::tcp::socket& sock,
                                                            asio::const_buffer buf,
                                                            unsigned& streak) {
  bool waited = false;
  while (buf.size() > 0) {
    boost::system::error_code ec;
    const std::size_t n = sock.write_some(buf, ec);
    if (would_block(ec)) {
      waited = true;
      auto [wec] = co_await sock.async_wait(asio::ip::tcp::socket::wait_write, kNoThrow);
      if (wec) co_return wec;
      continue;
    }
    if (ec) co_return ec;
    buf += n;
  }
  co_await count_ready(streak, waited);
  co_return boost::system::error_code{};
}

// Sends what OpenSSL has queued in `out`. One task sends at a time; it drains the queue
// completely before it stops, so a task that finds another sending may leave its bytes to it
// (`may_leave`) or wait its turn.
asio::awaitable<IoResult<void>> send_pending(State& s, bool may_leave) {
  for (;;) {
    {
      std::lock_guard lock(s.m);
      if (!s.sending) {
        if (s.out.empty()) co_return IoResult<void>{};
        s.sending_buf.swap(s.out);
        s.sending = true;
        break;
      }
      if (may_leave) co_return IoResult<void>{};
    }
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  for (;;) {
    // `sending_buf` belongs to this task alone while `sending` is set.
    const auto ec = co_await socket_write_all(
        s.sock, asio::buffer(s.sending_buf.data(), s.sending_buf.size()), s.send_streak);
    std::lock_guard lock(s.m);
    s.sending_buf.clear();
    if (ec) {
      s.sending = false;
      auto err = io_error_from_asio(ec);
      s.record_failure(err);
      co_return std::unexpected(std::move(err));
    }
    if (s.out.empty()) {
      s.sending = false;
      co_return IoResult<void>{};
    }
    s.sending_buf.swap(s.out);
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

// Reads more ciphertext from the socket into OpenSSL's input (as much as the socket has, up to
// the free room of `in`); at the socket's end of stream OpenSSL is told that no more input will
// come. Only the one reader calls this.
asio::awaitable<IoResult<void>> fill_input(State& s) {
  std::size_t from = 0;
  {
    std::lock_guard lock(s.m);
    if (s.input_eof) co_return std::unexpected(IoError::unexpected_eof(kTlsTruncatedText));
    if (!s.in) s.in = std::make_unique_for_overwrite<std::uint8_t[]>(kInputBuffer);
    // Keep the unread rest (part of a record) at the front.
    if (s.in_pos > 0) {
      std::memmove(s.in.get(), s.in.get() + s.in_pos, s.in_len - s.in_pos);
      s.in_len -= s.in_pos;
      s.in_pos = 0;
    }
    from = s.in_len;
  }
  auto [ec, n] = co_await socket_read(s.sock, asio::buffer(s.in.get() + from, kInputBuffer - from),
                                    s.read_streak);
  std::lock_guard lock(s.m);
  if (ec == asio::error::eof) {
    s.input_eof = true;
    co_return IoResult<void>{};
  }
  if (ec) {
    auto err = io_error_from_asio(ec);
    s.record_failure(err);
    co_return std::unexpected(std::move(err));
  }
  s.in_len += n;
  co_return IoResult<void>{};
}

// The one thread that runs servers' handshake steps, one after another. Not the blocking pool:
// its threads also wait on disks, and a receiver that syncs every file keeps several of them
// busy; spread over those, the same steps cost the receiver several percent more processor
// time than on one thread of their own.
runtime::BlockingPool& handshake_thread() {
  static auto* pool = new runtime::BlockingPool(runtime::BlockingPool::Options{.max_threads = 1});
  return *pool;
}

// Makes the connection's OpenSSL session and its BIO; the failure's text, if any.
std::optional<std::string> start_session(State& s, const std::string& server_name) {
  s.ssl = SSL_new(s.config->native());
  BIO_METHOD* method = engine_bio_method();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!s.ssl || !bio) {
    BIO_free(bio);
    return take_ssl_error();
  }
  BIO_set_data(bio, &s);
  SSL_set_bio(s.ssl, bio, bio);  // one BIO both ways, owned by ssl
  SSL_set_ex_data(s.ssl, state_index(), &s);
  if (s.config->is_server()) {
    SSL_set_accept_state(s.ssl);
  } else {
    SSL_set_connect_state(s.ssl);
    boost::system::error_code ec;
    asio::ip::make_address(server_name, ec);
    if (!server_name.empty() && ec && SSL_set_tlsext_host_name(s.ssl, server_name.c_str()) != 1)
      return take_ssl_error();
  }
  return std::nullopt;
}

asio::awaitable<std::expected<TlsStream, std::string>> handshake(
    asio::ip::tcp::socket socket, TlsConfigPtr config, const std::string& server_name) {
  if (!config) co_return std::unexpected(std::string("tls: no configuration"));
  auto st = std::make_shared<State>(config, std::move(socket));
  State& s = *st;
  ERR_clear_error();
  if (boost::system::error_code ec; s.sock.non_blocking(true, ec))
    co_return std::unexpected("tls: " + ec.message());
  // A server's session is made on the handshake thread by its first step, once the client's
  // first bytes are here (before them a server's step has nothing to do but ask for input):
  // everything OpenSSL allocates for the connection then comes from that thread's heap, and
  // goes back to it when the connection ends (retired_connections).
  const bool server = config->is_server();
  if (!server) {
    if (auto failed = start_session(s, server_name)) co_return std::unexpected(std::move(*failed));
  } else if (auto in = co_await fill_input(s); !in) {
    co_return std::unexpected(in.error().text);
  }
  // A server's steps, each with the client's bytes to work on, run on a thread of their own
  // (handshake_thread). Each costs 150-250 us of processor (the key share and the signature,
  // the client's certificate decoded and checked), and while one ran on a runtime worker the
  // connections already open waited for it: a folder's next data connection is handshaken as
  // the current file's bytes arrive, and that file's chunk was read some 200 us after it came
  // (30 us with the steps apart), however many workers the runtime had. A client's steps stay
  // here: its connections are dialed ahead of need, and the trip to the other thread and back
  // costs it more processor time than the waits it would save.
  auto has_input = [&s] {
    std::lock_guard lock(s.m);
    return s.in_pos < s.in_len;
  };
  auto step = [st] {
    State& state = *st;
    if (state.stepped_apart) free_retired_connections();
    std::lock_guard lock(state.m);
    ERR_clear_error();  // OpenSSL's error queue is the calling thread's
    if (!state.ssl) {
      if (auto failed = start_session(state, std::string()))
        return StepResult{Step::Failed, 0, IoError::other(std::move(*failed))};
    }
    return classify(state, SSL_do_handshake(state.ssl), 0);
  };
  for (;;) {
    // Not a conditional expression: GCC 12 destroys a temporary of one holding a co_await twice.
    StepResult r;
    if (server && has_input()) {
      s.stepped_apart = true;
      r = co_await runtime::run_blocking(handshake_thread(), step);
    } else {
      r = step();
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
    // Decrypt every whole record already here, up to the size of `buf`, under one lock.
    std::size_t total = 0;
    StepResult r{Step::Done, 0, {}};
    bool output = false;
    {
      std::lock_guard lock(s.m);
      if (s.read_end) {
        auto end = std::move(*s.read_end);
        s.read_end.reset();
        co_return end;
      }
      ERR_clear_error();
      while (total < buf.size()) {
        std::size_t got = 0;
        const int ret = SSL_read_ex(s.ssl, buf.data() + total, buf.size() - total, &got);
        r = classify(s, ret, got);
        if (r.step != Step::Done) break;
        total += got;
      }
      if (total > 0 && (r.step == Step::Closed || r.step == Step::Failed)) {
        s.read_end = r.step == Step::Closed ? IoResult<std::size_t>(std::size_t{0})
                                            : IoResult<std::size_t>(std::unexpected(r.error));
      }
      output = !s.out.empty();
    }
    // Reading may queue records of its own (alerts, key updates).
    if (output) {
      if (auto sent = co_await send_pending(s, true); !sent && total == 0 && r.step != Step::Done)
        co_return std::unexpected(std::move(sent.error()));
    }
    if (total > 0) co_return total;
    switch (r.step) {
      case Step::Done: co_return std::size_t{0};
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
