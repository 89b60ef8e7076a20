// One peer link's TLS handshake over loopback, both ends in this process on one thread: the
// client and server configurations of a link (each built once, as a link does), a fresh TCP
// connection per handshake, the pinned check on both sides. Prints the wall and CPU time per
// handshake (both ends together): the cost a data connection of the HTTPS link pays once.
//
// Beside it, in the same run, the TLS library's own steps a handshake makes on each end, one
// at a time: reading the peer's certificate (its public key decoded), an ECDSA P-256 signature
// and its check (the certificates' key), and one X25519 key share made and combined.
//
//   tls_handshake_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "transport/cert.hpp"
#include "transport/tls.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace nilvo::transport;
using namespace asio::experimental::awaitable_operators;

namespace {

struct Peers {
  LocalCert a = *self_signed_cert();
  LocalCert b = *self_signed_cert();
  TlsConfigPtr server = *tls_server_config(a, b.fingerprint);
  TlsConfigPtr client = *tls_client_config(b, a.fingerprint);
};

asio::awaitable<bool> one_handshake(tcp::acceptor& acc, const Peers& p) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket c(ex);
  auto accepting = acc.async_accept(asio::use_awaitable);
  co_await c.async_connect(acc.local_endpoint(), asio::use_awaitable);
  tcp::socket s = co_await std::move(accepting);
  auto [srv, cli] = co_await (tls_accept(std::move(s), p.server) &&
                              tls_connect(std::move(c), p.client, "nilvo"));
  co_return srv.has_value() && cli.has_value();
}

void BM_LinkHandshake(benchmark::State& state) {
  Peers p;
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  for (auto _ : state) {
    auto f = asio::co_spawn(io, one_handshake(acc, p), asio::use_future);
    io.restart();
    io.run();
    if (!f.get()) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
}
BENCHMARK(BM_LinkHandshake)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// The peer's certificate as the TLS library reads it from the wire (its key decoded with it).
void BM_PeerCertificateRead(benchmark::State& state) {
  const LocalCert c = *self_signed_cert();
  for (auto _ : state) {
    const unsigned char* p = c.cert_der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(c.cert_der.size()));
    if (!x) {
      state.SkipWithError("certificate not read");
      break;
    }
    X509_free(x);
  }
}
BENCHMARK(BM_PeerCertificateRead)->Unit(benchmark::kMicrosecond);

struct Keys {
  EVP_PKEY* own = nullptr;   // the private key, as the configuration loads it
  EVP_PKEY* peer = nullptr;  // the public key of the certificate
  Keys() {
    const LocalCert c = *self_signed_cert();
    const unsigned char* k = c.key_der.data();
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &k, static_cast<long>(c.key_der.size()));
    own = p8 ? EVP_PKCS82PKEY(p8) : nullptr;
    PKCS8_PRIV_KEY_INFO_free(p8);
    const unsigned char* d = c.cert_der.data();
    X509* x = d2i_X509(nullptr, &d, static_cast<long>(c.cert_der.size()));
    peer = x ? X509_get_pubkey(x) : nullptr;
    X509_free(x);
  }
  ~Keys() {
    EVP_PKEY_free(own);
    EVP_PKEY_free(peer);
  }
};

// The CertificateVerify step: a SHA-256 ECDSA signature made (one end) and checked (the other).
void BM_EcdsaP256SignAndCheck(benchmark::State& state) {
  Keys keys;
  std::array<unsigned char, 130> message{};
  for (auto _ : state) {
    std::array<unsigned char, 80> sig{};
    std::size_t len = sig.size();
    EVP_MD_CTX* s = EVP_MD_CTX_new();
    bool ok = EVP_DigestSignInit(s, nullptr, EVP_sha256(), nullptr, keys.own) == 1 &&
              EVP_DigestSign(s, sig.data(), &len, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(s);
    EVP_MD_CTX* v = EVP_MD_CTX_new();
    ok = ok && EVP_DigestVerifyInit(v, nullptr, EVP_sha256(), nullptr, keys.peer) == 1 &&
         EVP_DigestVerify(v, sig.data(), len, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(v);
    if (!ok) {
      state.SkipWithError("signature failed");
      break;
    }
  }
}
BENCHMARK(BM_EcdsaP256SignAndCheck)->Unit(benchmark::kMicrosecond);

// One end's key share: an X25519 key made and combined with the other end's.
void BM_X25519KeyShare(benchmark::State& state) {
  EVP_PKEY* other = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  for (auto _ : state) {
    EVP_PKEY* mine = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    EVP_PKEY_CTX* d = mine ? EVP_PKEY_CTX_new(mine, nullptr) : nullptr;
    std::array<unsigned char, 32> secret{};
    std::size_t len = secret.size();
    const bool ok = d && EVP_PKEY_derive_init(d) == 1 && EVP_PKEY_derive_set_peer(d, other) == 1 &&
                    EVP_PKEY_derive(d, secret.data(), &len) == 1;
    EVP_PKEY_CTX_free(d);
    EVP_PKEY_free(mine);
    if (!ok) {
      state.SkipWithError("key share failed");
      break;
    }
  }
  EVP_PKEY_free(other);
}
BENCHMARK(BM_X25519KeyShare)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
