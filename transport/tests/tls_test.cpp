/*
 * Runs real TLS handshakes over loopback TCP between a server and a client that each pin the
 * other's certificate. The fixture makes three certificates for each test: a_ for the server, b_
 * for the client, and c_ as the one nobody expects. Most tests build two configurations, connect
 * them through pair and then look at the result of each side, since one end may succeed while the
 * other fails. Later tests go on to use the streams: half-close, sudden end, a forged record and
 * bulk data in both directions.
 */
#include "transport/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <string>
#include <vector>

#include "transport/byte_stream.hpp"
#include "transport/frame.hpp"
#include "transport/tests/tls_test_support.hpp"

namespace nilvo::transport {
namespace {

using testing::run_coro;
using testing::tls_pair;
using testing::TlsPair;
using Bytes = std::vector<std::uint8_t>;

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* c : {&a_, &b_, &c_}) {
      auto made = self_signed_cert();
      ASSERT_TRUE(made.has_value()) << made.error();
      *c = std::move(*made);
    }
  }

  // Runs both handshakes on io_ until they are done. A failed handshake comes back as an error in
  // its half of the pair, so a test can examine both ends.
  TlsPair pair(TlsConfigPtr server, TlsConfigPtr client, std::string sni = "nilvo") {
    return run_coro(io_, tls_pair(acceptor_, std::move(server), std::move(client), std::move(sni)));
  }
  // Server presents a_ and pins b_; client presents b_ and pins a_.
  TlsPair good_pair() {
    auto s = tls_server_config(a_, b_.fingerprint);
    auto c = tls_client_config(b_, a_.fingerprint);
    EXPECT_TRUE(s && c);
    return pair(*s, *c);
  }
  // Takes the preference and the hardware facts as arguments instead of the process-wide values,
  // so the suite order is the same on any machine.
  TlsConfigPtr with_pref(TlsRole role, const LocalCert& own, const LocalCert& peer, CipherPref pref,
                         HwFacts facts = {}) {
    auto cfg = TlsConfig::build(make_tls_policy(role, crypto_provider(pref, facts), peer.fingerprint,
                                                kAlpnNilvo),
                                &own);
    EXPECT_TRUE(cfg.has_value());
    return *cfg;
  }
  // Reads one byte; the error text when the read fails.
  std::string read_failure(TlsStream& s) {
    // The coroutine uses its captures through the temporary lambda, which lives until the end of
    // this statement. That suffices because run_coro returns only with the finished result.
    return run_coro(io_, [&]() -> asio::awaitable<std::string> {
      std::array<std::uint8_t, 1> b{};
      auto r = co_await s.read_some(b);
      co_return r ? std::string() : r.error().text;
    }());
  }

  // Must be declared before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_ = testing::loopback_acceptor(io_);
  LocalCert a_, b_, c_;
};

TEST_F(TlsTest, MutualPinningHandshakeCarriesFramesBothWays) {
  auto p = good_pair();
  ASSERT_TRUE(p.server.has_value()) << p.server.error();
  ASSERT_TRUE(p.client.has_value()) << p.client.error();
  TlsStream& s = *p.server;
  TlsStream& c = *p.client;
  EXPECT_EQ(s.protocol_version(), "TLSv1.3");
  EXPECT_EQ(s.alpn_protocol(), "nilvo/1");
  EXPECT_EQ(c.alpn_protocol(), "nilvo/1");
  EXPECT_EQ(s.peer_fingerprint(), b_.fingerprint);
  EXPECT_EQ(c.peer_fingerprint(), a_.fingerprint);
  EXPECT_TRUE(s.is_server());
  EXPECT_FALSE(c.is_server());

  const Bytes body = {'{', '}'};
  auto got = run_coro(io_, [&]() -> asio::awaitable<std::pair<ControlFrame, ControlFrame>> {
    // Both frames are written before either is read. This works in a single coroutine because such
    // small frames fit in the socket buffers.
    auto w1 = co_await write_ctrl_frame(c, MessageKind::Hello, body);
    auto w2 = co_await write_ctrl_frame(s, MessageKind::Ack, body);
    // ASSERT macros contain a plain return, which a coroutine does not allow. So failures are
    // recorded with EXPECT, and value_or supplies an empty frame in place of a missing one.
    EXPECT_TRUE(w1 && w2);
    auto f1 = co_await read_ctrl_frame(s);
    auto f2 = co_await read_ctrl_frame(c);
    EXPECT_TRUE(f1 && f2);
    co_return std::pair{f1.value_or(ControlFrame{}), f2.value_or(ControlFrame{})};
  }());
  // The numbers are written out to fix the values that Hello and Ack have in a frame.
  EXPECT_EQ(got.first.kind, 1);
  EXPECT_EQ(got.second.kind, 3);
  EXPECT_EQ(got.first.body, body);

  // Both ends export the same keying material, and so derive the same LAN code.
  auto ms = export_sas_keying_material(s);
  auto mc = export_sas_keying_material(c);
  ASSERT_TRUE(ms && mc);
  EXPECT_EQ(*ms, *mc);
  // Each side names its own fingerprint first and the peer's second, yet both must arrive at the
  // same code. Putting c_ in place of a_ must change it.
  auto code_s = lan_sas_code(s, "room", a_.fingerprint, b_.fingerprint);
  auto code_c = lan_sas_code(c, "room", b_.fingerprint, a_.fingerprint);
  ASSERT_TRUE(code_s && code_c);
  EXPECT_EQ(*code_s, *code_c);
  EXPECT_NE(*code_s, *lan_sas_code(s, "room", c_.fingerprint, b_.fingerprint));

  // Another session exports other material.
  auto q = good_pair();
  ASSERT_TRUE(q.server && q.client);
  // The certificates are the same as before, so the difference comes from the session alone.
  EXPECT_NE(*export_sas_keying_material(*q.server), *ms);
}

TEST_F(TlsTest, ExtraChainCertificatesAreIgnored) {
  auto s = tls_server_config(a_, b_.fingerprint);
  auto c = tls_client_config(b_, a_.fingerprint);
  ASSERT_TRUE(s && c);
  // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy rather than
  // the vector's own.
  const unsigned char* p = c_.cert_der.data();
  X509* extra = d2i_X509(nullptr, &p, static_cast<long>(c_.cert_der.size()));
  ASSERT_NE(extra, nullptr);
  // The add1 form takes its own reference, which is why ours is released right after. The server
  // now sends c_ behind a_, and the client must compare its pin with a_ alone.
  ASSERT_EQ(SSL_CTX_add1_chain_cert((*s)->native(), extra), 1);
  X509_free(extra);
  auto q = pair(*s, *c);
  ASSERT_TRUE(q.server.has_value()) << q.server.error();
  ASSERT_TRUE(q.client.has_value()) << q.client.error();
  EXPECT_EQ(q.client->peer_fingerprint(), a_.fingerprint);
}

TEST_F(TlsTest, ClientRefusesAServerWithTheWrongFingerprint) {
  auto s = tls_server_config(a_, b_.fingerprint);
  auto c = tls_client_config(b_, c_.fingerprint);
  ASSERT_TRUE(s && c);
  auto p = pair(*s, *c);
  ASSERT_FALSE(p.client.has_value());
  EXPECT_EQ(p.client.error(), kPinMismatchText);
  // The server fails as well, because a client that refuses the certificate never completes the
  // handshake.
  EXPECT_FALSE(p.server.has_value());
}

// Both clients pin a_ correctly, so the refusal can come only from the server: one presents c_
// instead of b_, the other presents nothing.
TEST_F(TlsTest, ServerRefusesAClientWithTheWrongFingerprintOrNoCertificate) {
  auto s = tls_server_config(a_, b_.fingerprint);
  auto wrong = tls_client_config(c_, a_.fingerprint);
  const std::string_view alpn = kAlpnNilvo;
  auto no_cert = tls_client_config_pinned(
      a_.fingerprint, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(alpn.data()),
                                                    alpn.size()));
  ASSERT_TRUE(s && wrong && no_cert);
  for (const auto& client : {*wrong, *no_cert}) {
    auto p = pair(*s, client);
    ASSERT_FALSE(p.server.has_value());
    if (client == *wrong) {
      EXPECT_EQ(p.server.error(), kPinMismatchText);
    } else {
      // A missing certificate must be told apart from a wrong one.
      EXPECT_NE(p.server.error(), kPinMismatchText);
    }
    // In TLS 1.3 the client may finish first; it learns of the refusal on its first read.
    if (p.client) {
      EXPECT_FALSE(read_failure(*p.client).empty());
    }
  }
}

// A server's session is made when the client's first bytes come and is freed after the
// connection ends, by a later server handshake: connections that failed, that ended before the
// client said anything, or that ended after their use leave the next ones whole.
TEST_F(TlsTest, ServerConnectionsThatEndedLeaveTheNextOnesWhole) {
  auto s = tls_server_config(a_, b_.fingerprint);
  auto wrong = tls_client_config(c_, a_.fingerprint);
  ASSERT_TRUE(s && wrong);
  const Bytes body = {'o', 'k'};
  // Many rounds are needed because the leftovers of one connection are freed during a later server
  // handshake; each round mixes a refused, a silent and a good connection.
  for (int round = 0; round < 24; ++round) {
    auto refused = pair(*s, *wrong);
    EXPECT_FALSE(refused.server.has_value());
    auto silent = run_coro(io_, [&]() -> asio::awaitable<std::expected<TlsStream, std::string>> {
      asio::ip::tcp::socket client(io_);
      co_await client.async_connect(acceptor_.local_endpoint(), asio::use_awaitable);
      auto accepted = co_await acceptor_.async_accept(asio::use_awaitable);
      // Closing before tls_accept starts means that the server meets the end of the stream where
      // it expects the client's first bytes.
      client.close();
      co_return co_await tls_accept(std::move(accepted), *s);
    }());
    ASSERT_FALSE(silent.has_value());
    EXPECT_FALSE(silent.error().empty());

    auto p = good_pair();
    ASSERT_TRUE(p.server && p.client) << round;
    auto got = run_coro(io_, [&]() -> asio::awaitable<ControlFrame> {
      EXPECT_TRUE(co_await write_ctrl_frame(*p.client, MessageKind::Hello, body));
      auto f = co_await read_ctrl_frame(*p.server);
      co_return f.value_or(ControlFrame{});
    }());
    EXPECT_EQ(got.body, body) << round;
  }
}

TEST_F(TlsTest, CipherPreferenceDecidesTheSuite) {
  struct Case {
    CipherPref server, client;
    HwFacts server_hw, client_hw;
    const char* want;  // nullptr: no common suite
  };
  const HwFacts no_aes{true, false, 0, 0};   // ChaCha first
  const HwFacts aes{true, true, 0, 0};       // table order
  // In the first case the client would like AES-256 best, but the server offers only AES-128. In
  // the third the server overrides the client's AES-256 with ChaCha. In the fourth the server has
  // no order of its own to impose, so the client's ChaCha wins.
  const std::vector<Case> cases = {
      {CipherPref::Aes128, CipherPref::Auto, aes, aes, "TLS_AES_128_GCM_SHA256"},
      {CipherPref::Auto, CipherPref::Auto, aes, aes, "TLS_AES_256_GCM_SHA384"},
      // The server imposes its order only for Auto with the ChaCha preference.
      {CipherPref::Auto, CipherPref::Auto, no_aes, aes, "TLS_CHACHA20_POLY1305_SHA256"},
      {CipherPref::Auto, CipherPref::Auto, aes, no_aes, "TLS_CHACHA20_POLY1305_SHA256"},
      {CipherPref::Aes256, CipherPref::ChaCha20, aes, aes, nullptr},
  };
  for (const auto& k : cases) {
    auto p = pair(with_pref(TlsRole::Server, a_, b_, k.server, k.server_hw),
                  with_pref(TlsRole::Client, b_, a_, k.client, k.client_hw));
    if (k.want) {
      ASSERT_TRUE(p.server && p.client);
      EXPECT_EQ(p.server->cipher_suite(), k.want);
      EXPECT_EQ(p.client->cipher_suite(), k.want);
    } else {
      // AES-256 alone against ChaCha alone leaves nothing to agree on, so both ends must fail.
      EXPECT_FALSE(p.server.has_value());
      EXPECT_FALSE(p.client.has_value());
    }
  }
}

// Two transfers in one process, each with its own cipher in its link certificates, and a third
// that names none: each handshake gets its own suite, the third the process-wide preference.
TEST_F(TlsTest, EachTransferKeepsItsOwnCipher) {
  set_cipher_pref(CipherPref::Aes256);
  // The certificate is taken by value, so a_ and b_ keep their own cipher setting and can be used
  // again for the next transfer.
  auto with = [](LocalCert cert, std::optional<CipherPref> pref) {
    cert.cipher = pref;
    return cert;
  };
  struct Transfer {
    std::optional<CipherPref> pref;
    const char* want;
    TlsConfigPtr server, client;
  };
  std::vector<Transfer> transfers = {{CipherPref::Aes128, "TLS_AES_128_GCM_SHA256", {}, {}},
                                     {CipherPref::ChaCha20, "TLS_CHACHA20_POLY1305_SHA256", {}, {}},
                                     {std::nullopt, "TLS_AES_256_GCM_SHA384", {}, {}}};
  // Every configuration is built before any handshake: building one leaves the others alone.
  for (auto& t : transfers) {
    auto s = tls_server_config(with(a_, t.pref), b_.fingerprint);
    auto c = tls_client_config(with(b_, t.pref), a_.fingerprint);
    ASSERT_TRUE(s && c);
    t.server = *s;
    t.client = *c;
  }
  // Building configurations with other ciphers must not have written to the process-wide
  // preference.
  EXPECT_EQ(cipher_pref(), CipherPref::Aes256);
  for (auto& t : transfers) {
    auto p = pair(t.server, t.client);
    ASSERT_TRUE(p.server && p.client) << t.want;
    EXPECT_EQ(p.server->cipher_suite(), t.want);
    EXPECT_EQ(p.client->cipher_suite(), t.want);
  }
  // The preference outlives this test, so it is set back for those that run after it in the same
  // process.
  set_cipher_pref(CipherPref::Auto);
}

TEST_F(TlsTest, Tls12OnlyPeerFails) {
  auto s = tls_server_config(a_, b_.fingerprint);
  auto c = tls_client_config(b_, a_.fingerprint);
  ASSERT_TRUE(s && c);
  // The limits are changed on the client's finished context, since the normal configuration would
  // not offer TLS 1.2 alone. They must be set before the handshake starts.
  SSL_CTX_set_min_proto_version((*c)->native(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version((*c)->native(), TLS1_2_VERSION);
  auto p = pair(*s, *c);
  EXPECT_FALSE(p.server.has_value());
  EXPECT_FALSE(p.client.has_value());
}

TEST_F(TlsTest, HalfCloseLetsTheOtherDirectionGoOn) {
  auto p = good_pair();
  ASSERT_TRUE(p.server && p.client);
  // Splitting consumes the stream; from here on the test works with the halves alone.
  auto [sr, sw] = std::move(*p.server).split();
  auto [cr, cw] = std::move(*p.client).split();
  auto out = run_coro(io_, [&]() -> asio::awaitable<std::string> {
    std::string log;
    const std::string hello = "hello";
    co_await write_all(cw, std::span<const std::uint8_t>(
                               reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
    // Ends the client's sending direction while its reading direction stays open, which the "bye"
    // below relies on.
    EXPECT_TRUE(co_await cw.shutdown());
    std::array<std::uint8_t, 5> buf{};
    EXPECT_TRUE(co_await read_exact(sr, std::span<std::uint8_t>(buf)));
    log.append(buf.begin(), buf.end());
    auto end = co_await sr.read_some(buf);
    // A successful read of 0 bytes is the orderly end of the peer's data. An error would log
    // "noeof" instead.
    log += end && *end == 0 ? "|eof" : "|noeof";
    const std::string bye = "bye";
    EXPECT_TRUE(co_await write_all(
        sw, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bye.data()), 3)));
    EXPECT_TRUE(co_await sw.shutdown());
    std::array<std::uint8_t, 3> b3{};
    EXPECT_TRUE(co_await read_exact(cr, std::span<std::uint8_t>(b3)));
    log += "|";
    log.append(b3.begin(), b3.end());
    auto end2 = co_await cr.read_some(b3);
    log += end2 && *end2 == 0 ? "|eof" : "|noeof";
    co_return log;
  }());
  EXPECT_EQ(out, "hello|eof|bye|eof");
}

TEST_F(TlsTest, PeerClosingWithoutCloseNotifyIsUnexpectedEof) {
  auto p = good_pair();
  ASSERT_TRUE(p.server && p.client);
  // Closes the connection without ending the TLS stream first. The server must report this as an
  // error and not as a read of 0 bytes, or cut-off data would look complete.
  p.client->close();
  auto r = run_coro(io_, [&]() -> asio::awaitable<IoResult<std::size_t>> {
    std::array<std::uint8_t, 8> b{};
    co_return co_await p.server->read_some(b);
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(r.error().text, "peer closed connection without sending TLS close_notify");
  // An unexpected end is not a failure of the TLS session itself.
  EXPECT_TRUE(export_sas_keying_material(*p.server).has_value());
}

TEST_F(TlsTest, ExporterReturnsTheStoredFailure) {
  auto p = good_pair();
  ASSERT_TRUE(p.server && p.client);
  // A forged application-data record written under the TLS layer.
  const Bytes forged = {0x17, 0x03, 0x03, 0x00, 0x20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                        15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  auto r = run_coro(io_, [&]() -> asio::awaitable<IoResult<std::size_t>> {
    // Writing to the TCP socket directly bypasses the client's encryption, so the server receives
    // a record that it cannot authenticate.
    co_await asio::async_write(p.client->tcp_socket(), asio::buffer(forged),
                               asio::as_tuple(asio::use_awaitable));
    std::array<std::uint8_t, 8> b{};
    co_return co_await p.server->read_some(b);
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::Other);
  ASSERT_TRUE(p.server->failure().has_value());
  // The failed read is remembered by the stream: the exporter and a later write must both return
  // the same text instead of trying again with a broken session.
  auto m = export_sas_keying_material(*p.server);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), r.error().text);
  auto w = run_coro(io_, p.server->write_some(forged));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text, r.error().text);
}

TEST_F(TlsTest, BulkTransferBothWaysAtOnce) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto p = good_pair();
  ASSERT_TRUE(p.server && p.client);
  auto [sr, sw] = std::move(*p.server).split();
  auto [cr, cw] = std::move(*p.client).split();
  const auto byte_at = [](std::size_t i, std::uint8_t seed) {
    // The first term repeats after 256 bytes, so the second changes the pattern every 2048 bytes:
    // with seed 1, byte 0 is 1 and byte 2048 is 0. Blocks that are lost or swapped then show up.
    // The seeds differ so that the two directions cannot be confused.
    return static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 11));
  };
  auto send = [&](TlsWriteHalf& w, std::size_t n, std::uint8_t seed) -> asio::awaitable<bool> {
    // Larger than a TLS record, which carries at most 16,384 bytes, so each full write is spread
    // over several records. The receiver's 70,000-byte buffer does not line up with these writes.
    Bytes buf(100 * 1000);
    for (std::size_t done = 0; done < n;) {
      // The last piece is shorter: 8 MiB takes 83 full buffers and one of 88,608 bytes.
      const std::size_t len = std::min(buf.size(), n - done);
      for (std::size_t i = 0; i < len; ++i) buf[i] = byte_at(done + i, seed);
      if (!co_await write_all(w, std::span<const std::uint8_t>(buf.data(), len))) co_return false;
      done += len;
    }
    // Without this the receiver would wait for more data and never return its total.
    co_return (co_await w.shutdown()).has_value();
  };
  auto recv = [&](TlsReadHalf& r, std::uint8_t seed) -> asio::awaitable<std::size_t> {
    Bytes buf(70 * 1000);
    std::size_t total = 0;
    for (;;) {
      auto n = co_await r.read_some(buf);
      // An error ends the count like a normal end does, so a broken transfer shows as a total that
      // is too small. Wrong content returns 0 instead.
      if (!n || *n == 0) co_return total;
      for (std::size_t i = 0; i < *n; ++i)
        if (buf[i] != byte_at(total + i, seed)) co_return 0;
      total += *n;
    }
  };
  const std::size_t up = 8 * 1024 * 1024, down = 3 * 1024 * 1024 + 17;
  auto [ok1, ok2, got_up, got_down] = run_coro(
      io_, [&]() -> asio::awaitable<std::tuple<bool, bool, std::size_t, std::size_t>> {
        // The && operator runs the four coroutines side by side and joins their results in this
        // order. One after another they would hang: a sender stops once the socket buffers are
        // full and nobody reads.
        co_return co_await (send(cw, up, 1) && send(sw, down, 2) && recv(sr, 1) && recv(cr, 2));
      }());
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
  EXPECT_EQ(got_up, up);
  EXPECT_EQ(got_down, down);
}

}  // namespace
}  // namespace nilvo::transport
