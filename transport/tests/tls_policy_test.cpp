/*
 * Checks the choices made before a TLS connection exists: how a cipher preference is parsed and
 * stored, which suites it yields in which order, how these are written for OpenSSL and GnuTLS, and
 * how a pinned certificate is compared. Most tests pass the hardware facts in by hand, so their
 * results do not depend on the machine. The stored preference and the measured throughputs are
 * shared by the process, so the test that changes them puts the neutral values back at its end.
 */
#include "transport/tls_policy.hpp"

#include <gtest/gtest.h>
#include <gnutls/gnutls.h>

#include <cmath>
#include <limits>
#include <vector>

#include "transport/sasdh.hpp"

namespace nilvo::transport {
namespace {

// The result holds views, so the characters of the suite names must outlive it.
std::vector<std::string_view> names(const std::vector<CipherSuite>& suites) {
  std::vector<std::string_view> out;
  for (const auto& s : suites) out.push_back(s.name);
  return out;
}

TEST(CipherPref, ParseTable) {
  struct Case {
    const char* text;
    std::optional<CipherPref> want;
  };
  // Blank text means Auto, while unknown text gives nullopt, so a caller can tell a typing error
  // from no choice. White space is dropped at the ends but not inside, as "aes 128" shows. The
  // literal with Unicode white space is split in two because a hex escape would otherwise swallow
  // the "ae" of "aes256".
  const std::vector<Case> cases = {
      {"", CipherPref::Auto},
      {"  \t", CipherPref::Auto},
      {"auto", CipherPref::Auto},
      {"AUTO", CipherPref::Auto},
      {" AES-256-GCM ", CipherPref::Aes256},
      {"\xe3\x80\x80" "aes256\xc2\xa0", CipherPref::Aes256},  // Unicode white space
      {"aes128", CipherPref::Aes128},
      {"aes-128", CipherPref::Aes128},
      {"aes128gcm", CipherPref::Aes128},
      {"Aes-128-Gcm", CipherPref::Aes128},
      {"aes256gcm", CipherPref::Aes256},
      {"chacha", CipherPref::ChaCha20},
      {"chacha20", CipherPref::ChaCha20},
      {"chachapoly", CipherPref::ChaCha20},
      {"ChaCha20-Poly1305", CipherPref::ChaCha20},
      {"aes", std::nullopt},
      {"chacha20poly1305", std::nullopt},
      {"aes 128", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cipher_pref(c.text), c.want) << c.text;
  EXPECT_EQ(cipher_pref_from_byte(3), CipherPref::ChaCha20);
  // Bytes beyond the last known value fall back to Auto rather than become an invalid enum value.
  EXPECT_EQ(cipher_pref_from_byte(4), CipherPref::Auto);
  EXPECT_EQ(cipher_pref_from_byte(255), CipherPref::Auto);
}

// Only a 0, with or without white space around it, turns the switch off. Absent, empty, longer or
// malformed text leaves it on.
TEST(CipherPref, AutoHwSwitch) {
  EXPECT_TRUE(parse_cipher_auto_hw(nullptr));
  EXPECT_TRUE(parse_cipher_auto_hw(""));
  EXPECT_FALSE(parse_cipher_auto_hw("0"));
  EXPECT_FALSE(parse_cipher_auto_hw(" 0 "));
  EXPECT_TRUE(parse_cipher_auto_hw("00"));
  EXPECT_TRUE(parse_cipher_auto_hw("false"));
  EXPECT_TRUE(parse_cipher_auto_hw("\xff"));
}

TEST(CipherPref, ThroughputCells) {
  set_crypto_throughputs(1000, 2000);
  EXPECT_EQ(crypto_throughputs().aes_gcm_bps, 1000);
  EXPECT_EQ(crypto_throughputs().chacha_bps, 2000);
  for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    // A valid pair is stored first, so that the zeros below prove the bad call cleared both cells,
    // including the one whose new value, 5, was acceptable.
    set_crypto_throughputs(1000, 2000);
    set_crypto_throughputs(bad, 5);
    EXPECT_EQ(crypto_throughputs().aes_gcm_bps, 0);
    EXPECT_EQ(crypto_throughputs().chacha_bps, 0);
  }
  set_crypto_throughputs(0, 0);
  set_cipher_pref(static_cast<CipherPref>(7));
  EXPECT_EQ(cipher_pref(), CipherPref::Auto);
  set_cipher_pref(CipherPref::Aes256);
  EXPECT_EQ(cipher_pref(), CipherPref::Aes256);
  set_cipher_pref(CipherPref::Auto);
}

TEST(CryptoProvider, SingleSuitePreferences) {
  EXPECT_EQ(names(crypto_provider(CipherPref::Aes128, {})->suites),
            std::vector<std::string_view>{"TLS13_AES_128_GCM_SHA256"});
  EXPECT_EQ(names(crypto_provider(CipherPref::Aes256, {})->suites),
            std::vector<std::string_view>{"TLS13_AES_256_GCM_SHA384"});
  EXPECT_EQ(names(crypto_provider(CipherPref::ChaCha20, {})->suites),
            std::vector<std::string_view>{"TLS13_CHACHA20_POLY1305_SHA256"});
  const auto p = crypto_provider(CipherPref::Aes128, {});
  // With a single suite on offer there is no order for the server to impose.
  EXPECT_FALSE(make_tls_policy(TlsRole::Server, p, "", kAlpnNilvo).server_own_order);
}

TEST(CryptoProvider, AutoOrderFollowsHardware) {
  struct Case {
    HwFacts facts;
    bool chacha_first;
  };
  // The facts are: hardware choice enabled, AES instructions present, AES-GCM rate, ChaCha rate.
  // ChaCha must be more than 1.15 times as fast, so against 1000 a rate of 1150 is not enough and
  // 1151 is. An AES rate of 0 leaves nothing to compare with.
  const std::vector<Case> cases = {
      {{true, false, 0, 0}, true},          // no AES instructions
      {{false, false, 0, 0}, false},        // hardware choice off
      {{true, true, 0, 0}, false},          // never measured
      {{true, true, 1000, 1150}, false},    // not more than 1.15x
      {{true, true, 1000, 1151}, true},
      {{true, true, 0, 1151}, false},
  };
  for (const auto& c : cases) {
    const auto p = crypto_provider(CipherPref::Auto, c.facts);
    // This must stop the test on failure, because the fixed indexes below reach up to 5.
    ASSERT_EQ(p->suites.size(), 9u);
    EXPECT_EQ(p->chacha_first, c.chacha_first);
    const auto n = names(p->suites);
    if (c.chacha_first) {
      EXPECT_EQ(n[0], "TLS13_CHACHA20_POLY1305_SHA256");
      EXPECT_EQ(n[1], "TLS13_AES_256_GCM_SHA384");
      EXPECT_EQ(n[2], "TLS13_AES_128_GCM_SHA256");
    } else {
      EXPECT_EQ(n[0], "TLS13_AES_256_GCM_SHA384");
      EXPECT_EQ(n[2], "TLS13_CHACHA20_POLY1305_SHA256");
    }
    EXPECT_EQ(n[5], "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256");  // TLS 1.2 entries stay
    EXPECT_EQ(make_tls_policy(TlsRole::Server, p, "", kAlpnNilvo).server_own_order, c.chacha_first);
    // The flag belongs to the server role; a client with the same provider never sets it.
    EXPECT_FALSE(make_tls_policy(TlsRole::Client, p, "", kAlpnNilvo).server_own_order);
  }
  // OpenSSL's names lack the "13" after "TLS", and the string lists just the TLS 1.3 suites.
  EXPECT_EQ(crypto_provider(CipherPref::Auto, {true, false, 0, 0})->openssl_ciphersuites(),
            "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256");
}

// QUIC protects its Initial packets with AES-128-GCM whatever suite is negotiated later, so that
// suite must be in the list. The preferred suite still comes first, and a list that already has
// AES-128-GCM does not get it twice.
TEST(CryptoProvider, QuicAlwaysKeepsTheInitialSuite) {
  for (auto pref : {CipherPref::Auto, CipherPref::Aes128, CipherPref::Aes256, CipherPref::ChaCha20}) {
    const auto p = crypto_provider(pref, {});
    const auto quic = names(p->quic_suites());
    EXPECT_EQ(quic.front(), names(p->tls13_suites()).front());
    EXPECT_EQ(std::count(quic.begin(), quic.end(), "TLS13_AES_128_GCM_SHA256"), 1);
  }
}

// The real GnuTLS parser reads the priority string, and its cipher list must match ours in length
// and order. For QUIC with Aes256 that means two entries, the preferred one and AES-128-GCM.
TEST(CryptoProvider, GnutlsPriorityIsAcceptedInOrder) {
  for (auto pref : {CipherPref::Auto, CipherPref::Aes256, CipherPref::ChaCha20}) {
    for (bool quic : {false, true}) {
      const auto p = crypto_provider(pref, {true, false, 0, 0});
      const std::string prio = p->gnutls_priority(true, quic);
      gnutls_priority_t cache = nullptr;
      const char* err = nullptr;
      ASSERT_EQ(gnutls_priority_init(&cache, prio.c_str(), &err), GNUTLS_E_SUCCESS)
          << prio << " at " << (err ? err : "");
      // The list belongs to the priority cache, so it must be read before gnutls_priority_deinit.
      const unsigned* list = nullptr;
      const int n = gnutls_priority_cipher_list(cache, &list);
      const auto want = quic ? p->quic_suites() : p->tls13_suites();
      ASSERT_EQ(n, static_cast<int>(want.size())) << prio;
      for (int i = 0; i < n; ++i)
        EXPECT_EQ(gnutls_cipher_get_name(static_cast<gnutls_cipher_algorithm_t>(list[i])),
                  std::string(want[static_cast<std::size_t>(i)].gnutls));
      gnutls_priority_deinit(cache);
    }
  }
}

TEST(PinnedCert, ComparesTheLowerCaseFingerprint) {
  const std::vector<std::uint8_t> der = {0x30, 0x03, 0x02, 0x01, 0x01};
  // The pin is the hash of the bytes as given; matching it does not require a certificate that can
  // be parsed.
  const std::string fp = sha256_hex(std::span<const std::uint8_t>(der));
  EXPECT_TRUE(check_pinned_cert(fp, der).has_value());
  std::string upper = fp;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // A fingerprint made of digits alone would have no upper-case form, and the refusal below would
  // then prove nothing.
  ASSERT_NE(upper, fp);
  auto r = check_pinned_cert(upper, der);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "nilvo: peer certificate fingerprint mismatch (pin failed)");
  // Neither a pin that lacks its first digit nor an empty one may match: there is no partial
  // comparison, and no pin does not mean any certificate.
  EXPECT_FALSE(check_pinned_cert(fp.substr(1), der).has_value());
  EXPECT_FALSE(check_pinned_cert("", der).has_value());
}

TEST(PinnedVerifier, DebugRenderingShowsBothFields) {
  // A SHA-256 fingerprint in hex has 64 characters, hence the length.
  PinnedVerifier v{std::string(64, 'a'), crypto_provider(CipherPref::Aes128, {})};
  const auto s = v.debug_string();
  EXPECT_NE(s.find("PinnedVerifier"), std::string::npos);
  EXPECT_NE(s.find(std::string(64, 'a')), std::string::npos);
  EXPECT_NE(s.find("TLS13_AES_128_GCM_SHA256"), std::string::npos);
}

TEST(TlsPolicy, Roles) {
  const auto server = tls_server_policy("fp");
  EXPECT_TRUE(server.require_client_cert);
  EXPECT_TRUE(server.present_certificate);
  EXPECT_EQ(server.alpn, std::vector<std::string>{"nilvo/1"});
  // Without tickets a TLS 1.3 client cannot resume a session, so each connection goes through the
  // certificate check again.
  EXPECT_EQ(server.session_tickets, 0u);
  EXPECT_TRUE(server.tls13_only);
  EXPECT_EQ(server.verifier->peer_fp, "fp");
  const auto pinned = tls_client_pinned_policy("fp", "x-speed");
  EXPECT_FALSE(pinned.present_certificate);
  EXPECT_EQ(pinned.alpn, std::vector<std::string>{"x-speed"});
}

}  // namespace
}  // namespace nilvo::transport
