/*
 * Runs a small WebSocket server that a test scripts step by step. TestHub listens on loopback; its
 * accept takes one TCP connection, adds TLS if a context was given, and hands the stream to
 * serve_upgrade, which answers the HTTP upgrade or refuses it. An accepted stream becomes a
 * TestSession, through which the test reads, writes and closes, and which notes the control frames
 * it sees. make_test_cert and make_server_tls supply the TLS context for the encrypted case.
 */
#include "signal/tests/support/test_hub.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace nilvo::signal::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
// Operations awaited with this token yield a tuple that starts with the error code, so a failed
// step can be handled in place without a try block.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

TestCert make_test_cert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // X.509 counts versions from zero: 2 stands for version 3, the one that allows the extensions
  // added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  // Validity starts an hour ago, so a slightly slow clock still accepts the certificate, and ends
  // 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("nilvo test hub"), -1, -1, 0);
  // The issuer is a copy of the subject, so the common name must have been added before this call.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // The certificate takes its own copy of the extension, so this one is still ours to free.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers everything set above; a field or extension changed after this would
  // invalidate it.
  X509_sign(x, key, EVP_sha256());
  auto to_pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, so the bytes are copied before the BIO is freed.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  };
  TestCert cert{to_pem([&](BIO* b) { PEM_write_bio_X509(b, x); }),
                to_pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
  X509_free(x);
  EVP_PKEY_free(key);
  return cert;
}

std::shared_ptr<asio::ssl::context> make_server_tls(const TestCert& cert) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(cert.cert_pem));
  ctx->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  return ctx;
}

TestSession::TestSession(HubSocket socket, http::request<http::string_body> request)
    : socket_(std::make_unique<HubSocket>(std::move(socket))),
      request_(std::move(request)),
      pings_(std::make_shared<std::vector<std::chrono::steady_clock::time_point>>()),
      pings_mutex_(std::make_shared<std::mutex>()),
      got_close_(std::make_shared<std::atomic<bool>>(false)) {
  socket_->visit([this](auto& ws) {
    // The callback captures the shared counters and not the session itself. Beast calls it from
    // within a read, so pings and the close frame are noted only while a read on the socket is in
    // progress.
    ws.control_callback([pings = pings_, m = pings_mutex_, closed = got_close_](
                            websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) {
        std::lock_guard lock(*m);
        pings->push_back(std::chrono::steady_clock::now());
      } else if (kind == websocket::frame_type::close) {
        closed->store(true);
      }
    });
  });
}

asio::awaitable<std::expected<WsMessage, boost::system::error_code>> TestSession::read() {
  return socket_->read();
}
asio::awaitable<boost::system::error_code> TestSession::send_text(std::string_view text) {
  auto m = WsMessage::text(std::string(text));
  auto ec = co_await socket_->write(m);
  co_return ec;
}
asio::awaitable<boost::system::error_code> TestSession::send_binary(std::string_view bytes) {
  auto m = WsMessage::bytes(std::string(bytes));
  auto ec = co_await socket_->write(m);
  co_return ec;
}
asio::awaitable<boost::system::error_code> TestSession::close() { return socket_->close(); }

void TestSession::drop() {
  socket_->visit([](auto& ws) {
    boost::system::error_code ec;
    // Closes the TCP socket underneath the WebSocket layer, and under TLS when present, so the
    // peer sees the connection end with no close frame. An error here is ignored.
    beast::get_lowest_layer(ws).close(ec);
  });
}

std::vector<std::chrono::steady_clock::time_point> TestSession::pings() const {
  std::lock_guard lock(*pings_mutex_);
  return *pings_;
}

TestHub::TestHub(asio::any_io_executor ex, std::shared_ptr<asio::ssl::context> tls)
    : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), tls_(std::move(tls)) {
  // The acceptor was bound to port 0, which lets the system choose; the real port is known only
  // after binding.
  port_ = acceptor_.local_endpoint().port();
}

std::string TestHub::url(std::string_view path) const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

namespace {
template <class Ws>
asio::awaitable<std::optional<http::request<http::string_body>>> serve_upgrade(Ws& ws,
                                                                                unsigned refuse) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  // The request is read here, not by async_accept, so that it can be refused with a plain HTTP
  // response or kept for the test to inspect.
  auto [ec, n] = co_await http::async_read(ws.next_layer(), buffer, req, kNoThrow);
  (void)n;
  if (ec) throw boost::system::system_error(ec);
  if (refuse) {
    http::response<http::string_body> res{static_cast<http::status>(refuse), 11};
    res.body() = "refused";
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(ws.next_layer(), res, kNoThrow);
    (void)wec;
    (void)wn;
    co_return std::nullopt;
  }
  // Incoming messages are limited to 1 MiB (1 << 20 = 1048576 bytes); a longer one makes the read
  // fail.
  ws.read_message_max(1 << 20);
  auto [aec] = co_await ws.async_accept(req, kNoThrow);
  if (aec) throw boost::system::system_error(aec);
  co_return req;
}
}  // namespace

// A null result means that the upgrade was refused on request or that the TLS handshake failed.
// Errors while accepting the TCP connection or carrying out the upgrade are thrown instead.
asio::awaitable<std::shared_ptr<TestSession>> TestHub::accept(unsigned refuse_status) {
  tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
  if (!tls_) {
    auto ws = std::make_unique<PlainWs>(std::move(s));
    auto serving = serve_upgrade(*ws, refuse_status);
    auto req = co_await std::move(serving);
    if (!req) co_return nullptr;
    co_return std::make_shared<TestSession>(HubSocket(std::move(ws)), std::move(*req));
  }
  auto ws = std::make_unique<TlsWs>(std::move(s), *tls_);
  auto [ec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server, kNoThrow);
  if (ec) co_return nullptr;
  auto serving = serve_upgrade(*ws, refuse_status);
  auto req = co_await std::move(serving);
  if (!req) co_return nullptr;
  co_return std::make_shared<TestSession>(HubSocket(std::move(ws), tls_), std::move(*req));
}

}  // namespace nilvo::signal::testing
