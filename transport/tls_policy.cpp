/*
 * Turns a cipher preference, hardware facts and a pinned certificate fingerprint into the
 * TlsPolicy values that TLS connections are configured from. The policy functions take the
 * caller's preference or the process-wide one, crypto_provider() turns it into an ordered suite
 * list, and make_tls_policy() binds that list to a role, a pin and an ALPN name. The provider's
 * methods then render the suites and the constant tables as OpenSSL or GnuTLS strings. The
 * preference and the measured cipher rates sit in process-wide atomics that are read when a
 * provider is built, so set them before building policies.
 */
#include "transport/tls_policy.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "transport/sasdh.hpp"
#include "transport/settings.hpp"

namespace nilvo::transport {

// Order matters twice: it is the preference order offered under Auto, and crypto_provider() and
// kQuicInitialSuite pick entries 0, 1 and 2 by index. Keep the TLS 1.3 suites in these places. The
// TLS 1.2 rows have an empty GnuTLS name, which join() skips.
const std::array<CipherSuite, 9> kCipherSuiteTable = {{
    {"TLS13_AES_256_GCM_SHA384", 0x1302, true, "TLS_AES_256_GCM_SHA384", "AES-256-GCM"},
    {"TLS13_AES_128_GCM_SHA256", 0x1301, true, "TLS_AES_128_GCM_SHA256", "AES-128-GCM"},
    {"TLS13_CHACHA20_POLY1305_SHA256", 0x1303, true, "TLS_CHACHA20_POLY1305_SHA256",
     "CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C, false, "ECDHE-ECDSA-AES256-GCM-SHA384", ""},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B, false, "ECDHE-ECDSA-AES128-GCM-SHA256", ""},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA9, false, "ECDHE-ECDSA-CHACHA20-POLY1305",
     ""},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030, false, "ECDHE-RSA-AES256-GCM-SHA384", ""},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F, false, "ECDHE-RSA-AES128-GCM-SHA256", ""},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA8, false, "ECDHE-RSA-CHACHA20-POLY1305", ""},
}};

// QUIC protects its Initial packets with AES-128-GCM and SHA-256, whatever suite is negotiated
// later. This is a reference into the table above, so it must stay below it and follow any
// reordering there.
const CipherSuite& kQuicInitialSuite = kCipherSuiteTable[1];

// The order here is the order in which the OpenSSL and GnuTLS strings list the groups.
const std::array<KxGroup, 3> kKxGroups = {{
    {"X25519", 0x001D, "X25519", "GROUP-X25519"},
    {"secp256r1", 0x0017, "P-256", "GROUP-SECP256R1"},
    {"secp384r1", 0x0018, "P-384", "GROUP-SECP384R1"},
}};

// Listed in order of preference, ECDSA first. TLS 1.3 accepts the rsa_pkcs1 entries only for
// signatures inside certificates; TLS 1.2 can also use them in the handshake.
const std::array<SignatureScheme, 9> kSignatureSchemes = {{
    {"ecdsa_secp384r1_sha384", 0x0503, "ecdsa_secp384r1_sha384", "SIGN-ECDSA-SECP384R1-SHA384"},
    {"ecdsa_secp256r1_sha256", 0x0403, "ecdsa_secp256r1_sha256", "SIGN-ECDSA-SECP256R1-SHA256"},
    {"ed25519", 0x0807, "ed25519", "SIGN-EdDSA-Ed25519"},
    {"rsa_pss_rsae_sha512", 0x0806, "rsa_pss_rsae_sha512", "SIGN-RSA-PSS-RSAE-SHA512"},
    {"rsa_pss_rsae_sha384", 0x0805, "rsa_pss_rsae_sha384", "SIGN-RSA-PSS-RSAE-SHA384"},
    {"rsa_pss_rsae_sha256", 0x0804, "rsa_pss_rsae_sha256", "SIGN-RSA-PSS-RSAE-SHA256"},
    {"rsa_pkcs1_sha512", 0x0601, "rsa_pkcs1_sha512", "SIGN-RSA-SHA512"},
    {"rsa_pkcs1_sha384", 0x0501, "rsa_pkcs1_sha384", "SIGN-RSA-SHA384"},
    {"rsa_pkcs1_sha256", 0x0401, "rsa_pkcs1_sha256", "SIGN-RSA-SHA256"},
}};

// --- preference text ----------------------------------------------------------------------------

CipherPref cipher_pref_from_byte(std::uint8_t value) {
  // The check keeps the cast within 0 to 3; a stray byte such as 7 becomes Auto instead of an enum
  // value that no switch handles.
  return value > 3 ? CipherPref::Auto : static_cast<CipherPref>(value);
}

// Blank text means Auto, while unknown text gives nullopt, so a caller can tell a missing setting
// from a mistyped one. Example: " AES-128 " is trimmed, lowered to "aes-128" and gives Aes128.
std::optional<CipherPref> parse_cipher_pref(std::string_view text) {
  std::string t(core::trim_unicode_space(text));
  // Lowers ASCII letters only, so the result doesn't depend on the process locale.
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t.empty() || t == "auto") return CipherPref::Auto;
  if (t == "aes128" || t == "aes-128" || t == "aes128gcm" || t == "aes-128-gcm")
    return CipherPref::Aes128;
  if (t == "aes256" || t == "aes-256" || t == "aes256gcm" || t == "aes-256-gcm")
    return CipherPref::Aes256;
  if (t == "chacha" || t == "chacha20" || t == "chachapoly" || t == "chacha20-poly1305")
    return CipherPref::ChaCha20;
  return std::nullopt;
}

std::string_view cipher_pref_name(CipherPref pref) {
  switch (pref) {
    case CipherPref::Aes128: return "Aes128";
    case CipherPref::Aes256: return "Aes256";
    case CipherPref::ChaCha20: return "ChaCha20";
    // Leaves the switch so that a value outside the enum is also named "Auto", in line with
    // cipher_pref_from_byte().
    case CipherPref::Auto: break;
  }
  return "Auto";
}

// --- process-wide cells ---------------------------------------------------------------------------

namespace {
// Relaxed ordering is enough for these cells because no other data is published through them.
std::atomic<std::uint8_t> process_cipher_pref{0};
// The measured AEAD rates (bit patterns of doubles), both 0 until set.
struct {
  std::atomic<std::uint64_t> aes_gcm_bps{0};
  std::atomic<std::uint64_t> chacha_bps{0};
} cipher_rates;
}  // namespace

void set_cipher_pref(CipherPref pref) {
  process_cipher_pref.store(static_cast<std::uint8_t>(pref), std::memory_order_relaxed);
}

CipherPref cipher_pref() {
  return cipher_pref_from_byte(process_cipher_pref.load(std::memory_order_relaxed));
}

void set_crypto_throughputs(double aes_gcm_bps, double chacha_bps) {
  // The rates are accepted as a pair or not at all. With 2e9 and NaN both cells become 0, which
  // chacha_preferred() treats as not measured.
  const bool ok = std::isfinite(aes_gcm_bps) && aes_gcm_bps > 0 && std::isfinite(chacha_bps) &&
                  chacha_bps > 0;
  if (!ok) aes_gcm_bps = chacha_bps = 0;
  cipher_rates.aes_gcm_bps.store(std::bit_cast<std::uint64_t>(aes_gcm_bps), std::memory_order_relaxed);
  cipher_rates.chacha_bps.store(std::bit_cast<std::uint64_t>(chacha_bps), std::memory_order_relaxed);
}

CryptoThroughputs crypto_throughputs() {
  return {std::bit_cast<double>(cipher_rates.aes_gcm_bps.load(std::memory_order_relaxed)),
          std::bit_cast<double>(cipher_rates.chacha_bps.load(std::memory_order_relaxed))};
}

bool parse_cipher_auto_hw(const char* value) {
  if (value == nullptr) return true;
  // Only a lone "0", with or without surrounding space, switches the choice off; "false" or "00"
  // leaves it on, as does a null pointer.
  return core::trim_unicode_space(value) != "0";
}

bool cpu_has_aes() {
#if defined(__x86_64__) || defined(__i386__)
  // The static initializer runs once, even with concurrent first calls. __builtin_cpu_init() comes
  // first because the CPU data may not be set up yet if this is reached from a static constructor.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") != 0;
  }();
  return has;
#else
  // Other architectures report no AES here, so chacha_preferred() picks ChaCha20 on them whenever
  // hw_enabled is set.
  return false;
#endif
}

HwFacts current_hw_facts() {
  const auto t = crypto_throughputs();
  return {cipher_auto_hw_enabled(), cpu_has_aes(), t.aes_gcm_bps, t.chacha_bps};
}

bool chacha_preferred(const HwFacts& f) {
  if (!f.hw_enabled) return false;
  if (!f.has_aes) return true;
  // ChaCha20 must be more than 15% faster to displace hardware AES, so near-equal measurements
  // don't change the order. With AES at 1000 the threshold is 1150: 1200 wins, 1100 does not. A
  // rate of 0 keeps AES first.
  return f.aes_gcm_bps > 0 && f.chacha_bps > 0 && f.chacha_bps > 1.15 * f.aes_gcm_bps;
}

// --- provider -------------------------------------------------------------------------------------

std::shared_ptr<const CryptoProvider> crypto_provider(CipherPref pref) {
  // The hardware facts are only needed (and the one-time tests only run) for Auto.
  if (cipher_pref_from_byte(static_cast<std::uint8_t>(pref)) != CipherPref::Auto)
    return crypto_provider(pref, HwFacts{});
  return crypto_provider(pref, current_hw_facts());
}

std::shared_ptr<const CryptoProvider> crypto_provider(CipherPref pref, const HwFacts& facts) {
  auto p = std::make_shared<CryptoProvider>();
  // Normalizes the value first, so that an out-of-range preference takes the Auto branch and never
  // leaves the suite list empty.
  p->pref = cipher_pref_from_byte(static_cast<std::uint8_t>(pref));
  switch (p->pref) {
    // A fixed preference yields one TLS 1.3 suite and no TLS 1.2 suite, so openssl_cipher_list()
    // is then empty. The facts are not read in these cases.
    case CipherPref::Aes128: p->suites = {kCipherSuiteTable[1]}; break;
    case CipherPref::Aes256: p->suites = {kCipherSuiteTable[0]}; break;
    case CipherPref::ChaCha20: p->suites = {kCipherSuiteTable[2]}; break;
    case CipherPref::Auto:
      p->suites.assign(kCipherSuiteTable.begin(), kCipherSuiteTable.end());
      p->chacha_first = chacha_preferred(facts);
      // Moves entry 2 to the front and shifts the two AES suites back by one: 0x1302, 0x1301,
      // 0x1303 becomes 0x1303, 0x1302, 0x1301. The TLS 1.2 suites keep their places.
      if (p->chacha_first) std::rotate(p->suites.begin(), p->suites.begin() + 2, p->suites.begin() + 3);
      break;
  }
  return p;
}

std::vector<CipherSuite> CryptoProvider::tls13_suites() const {
  std::vector<CipherSuite> out;
  for (const auto& s : suites)
    if (s.tls13) out.push_back(s);
  return out;
}

std::vector<CipherSuite> CryptoProvider::quic_suites() const {
  auto out = tls13_suites();
  const bool has_initial = std::any_of(out.begin(), out.end(), [](const CipherSuite& s) {
    return s.code == kQuicInitialSuite.code;
  });
  // Appended last so the preferred suite stays first: Aes256 gives 0x1302, 0x1301. Under Auto the
  // suite is already present and nothing is added.
  if (!has_initial) out.push_back(kQuicInitialSuite);
  return out;
}

namespace {
// Joins one field of each element, dropping empty values together with their separator. The field
// function must return a view or pointer into data that outlives the call; a std::string returned
// by value would leave v dangling.
template <class Range, class Field>
std::string join(const Range& r, Field field, std::string_view sep) {
  std::string out;
  for (const auto& e : r) {
    const std::string_view v = field(e);
    if (v.empty()) continue;
    if (!out.empty()) out += sep;
    out += v;
  }
  return out;
}
}  // namespace

std::string CryptoProvider::openssl_ciphersuites() const {
  return join(tls13_suites(), [](const CipherSuite& s) { return s.openssl; }, ":");
}

// OpenSSL configures suites up to TLS 1.2 separately from the TLS 1.3 ones, hence two strings.
std::string CryptoProvider::openssl_cipher_list() const {
  std::vector<CipherSuite> tls12;
  for (const auto& s : suites)
    if (!s.tls13) tls12.push_back(s);
  return join(tls12, [](const CipherSuite& s) { return s.openssl; }, ":");
}

std::string CryptoProvider::openssl_groups() const {
  return join(kKxGroups, [](const KxGroup& g) { return g.openssl; }, ":");
}

std::string CryptoProvider::openssl_sigalgs() const {
  return join(kSignatureSchemes, [](const SignatureScheme& s) { return s.openssl; }, ":");
}

std::string CryptoProvider::gnutls_priority(bool server_own_order, bool for_quic) const {
  const auto list = for_quic ? quic_suites() : tls13_suites();
  // Each category is cleared before the wanted entries are added, so nothing from NORMAL remains
  // in it. For Aes128 without QUIC the cipher part reads "-CIPHER-ALL:+AES-128-GCM".
  std::string out = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:";
  // The literal supplies the first plus sign and the ":+" separator the others, so the list must
  // not be empty; every provider from crypto_provider() has a TLS 1.3 suite.
  out += "+" + join(list, [](const CipherSuite& s) { return s.gnutls; }, ":+");
  out += ":-GROUP-ALL:+" + join(kKxGroups, [](const KxGroup& g) { return g.gnutls; }, ":+");
  out += ":-SIGN-ALL:+" +
         join(kSignatureSchemes, [](const SignatureScheme& s) { return s.gnutls; }, ":+");
  out += ":%NO_TICKETS";
  if (server_own_order) out += ":%SERVER_PRECEDENCE";
  // QUIC forbids the TLS 1.3 middlebox compatibility mode.
  if (for_quic) out += ":%DISABLE_TLS13_COMPAT_MODE";
  return out;
}

std::string CryptoProvider::debug_string() const {
  return fmt::format("CryptoProvider {{ pref: {}, chacha_first: {}, suites: [{}] }}",
                     cipher_pref_name(pref), chacha_first,
                     join(suites, [](const CipherSuite& s) { return s.name; }, ", "));
}

// --- pinning --------------------------------------------------------------------------------------

std::expected<void, std::string> check_pinned_cert(std::string_view expected,
                                                   std::span<const std::uint8_t> cert_der) {
  const std::string actual = sha256_hex(cert_der);
  // Equal lengths are needed before the loop, which indexes both texts with the same i. The
  // comparison is exact, so the pin must be written just as sha256_hex() writes it, letter case
  // included.
  if (actual.size() != expected.size()) return std::unexpected(std::string(kPinMismatchText));
  // Differences are gathered over the full length rather than stopping at the first, so the
  // running time doesn't show where a mismatch lies.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < actual.size(); ++i)
    diff |= static_cast<unsigned char>(actual[i] ^ expected[i]);
  if (diff != 0) return std::unexpected(std::string(kPinMismatchText));
  return {};
}

std::string PinnedVerifier::debug_string() const {
  return fmt::format("PinnedVerifier {{ peer_fp: \"{}\", provider: {} }}", peer_fp,
                     provider ? provider->debug_string() : std::string("None"));
}

// --- policies -------------------------------------------------------------------------------------

TlsPolicy make_tls_policy(TlsRole role, std::shared_ptr<const CryptoProvider> provider,
                          std::string_view peer_fp, std::string_view alpn) {
  TlsPolicy p;
  p.role = role;
  // The verifier copies the shared pointer here, before the next line moves it away; in the other
  // order it would hold null. Below, only p.provider may be used, and it must not be null.
  p.verifier = std::make_shared<const PinnedVerifier>(PinnedVerifier{std::string(peer_fp), provider});
  p.provider = std::move(provider);
  p.alpn = {std::string(alpn)};
  // Imposing the server's order matters only when ChaCha20 was moved to the front; with a fixed
  // preference there is a single suite to choose from.
  p.server_own_order = role == TlsRole::Server && p.provider->pref == CipherPref::Auto &&
                       p.provider->chacha_first;
  p.require_client_cert = role == TlsRole::Server;
  p.present_certificate = role != TlsRole::ClientNoCert;
  p.session_tickets = 0;
  return p;
}

TlsPolicy tls_server_policy(std::string_view peer_fp) { return tls_server_policy(peer_fp, std::nullopt); }

TlsPolicy tls_client_policy(std::string_view peer_fp) { return tls_client_policy(peer_fp, std::nullopt); }

TlsPolicy tls_server_policy(std::string_view peer_fp, std::optional<CipherPref> pref) {
  // An explicit preference, even Auto, overrides the process-wide one. The choice is fixed in the
  // policy, so a later set_cipher_pref() affects only policies built afterwards.
  return make_tls_policy(TlsRole::Server, crypto_provider(pref.value_or(cipher_pref())), peer_fp, kAlpnNilvo);
}

TlsPolicy tls_client_policy(std::string_view peer_fp, std::optional<CipherPref> pref) {
  return make_tls_policy(TlsRole::Client, crypto_provider(pref.value_or(cipher_pref())), peer_fp, kAlpnNilvo);
}

TlsPolicy tls_client_pinned_policy(std::string_view peer_fp, std::string_view alpn) {
  return make_tls_policy(TlsRole::ClientNoCert, crypto_provider(cipher_pref()), peer_fp, alpn);
}

}  // namespace nilvo::transport
