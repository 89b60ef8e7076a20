#pragma once
// What every peer-link TLS session uses, independent of the TLS library: TLS 1.3 only, mutual
// certificate pinning (SHA-256 of the end-entity DER), ALPN "nilvo/1" (or the caller's), no
// session tickets, the cipher preference with its hardware choice, the key-exchange groups
// and signature schemes. The OpenSSL builder (tls.hpp) and the QUIC engine's GnuTLS builder
// both apply a TlsPolicy.
//
// Process-wide cells (single atomic words, relaxed): the cipher preference and the two measured
// cipher throughputs; the hardware-choice switch (NILVO_CIPHER_AUTO_HW) and the CPU's AES flag
// are computed once per process at first need.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::transport {

inline constexpr std::string_view kAlpnNilvo = "nilvo/1";
inline constexpr std::string_view kPinMismatchText =
    "nilvo: peer certificate fingerprint mismatch (pin failed)";

enum class CipherPref : std::uint8_t { Auto = 0, Aes128 = 1, Aes256 = 2, ChaCha20 = 3 };

// A stored byte above 3 counts as Auto.
CipherPref cipher_pref_from_byte(std::uint8_t value);
// Trimmed, ASCII-lower-cased; "" and "auto" -> Auto; aes128/aes-128/aes128gcm/aes-128-gcm;
// aes256/...; chacha/chacha20/chachapoly/chacha20-poly1305; anything else: no value.
std::optional<CipherPref> parse_cipher_pref(std::string_view text);
std::string_view cipher_pref_name(CipherPref pref);

// --- process-wide cells ------------------------------------------------------------------------
// The default of links whose transfer names no preference of its own (LocalCert::cipher): the
// command line's one transfer sets it; the daemon's transfers each carry their own.
void set_cipher_pref(CipherPref pref);
CipherPref cipher_pref();
// Stores both throughputs (bytes per second), or 0 in both when either is not finite and > 0.
void set_crypto_throughputs(double aes_gcm_bps, double chacha_bps);
struct CryptoThroughputs {
  double aes_gcm_bps = 0;
  double chacha_bps = 0;
};
CryptoThroughputs crypto_throughputs();
// NILVO_CIPHER_AUTO_HW's rule (null = unset): false only when the trimmed value is exactly "0".
// The switch itself is read once per process by cipher_auto_hw_enabled() (transport/settings.hpp).
bool parse_cipher_auto_hw(const char* value);
// The processor's AES instruction-set flag (CPUID). Once per process.
bool cpu_has_aes();

// --- suites, groups, signature schemes -------------------------------------------------------
struct CipherSuite {
  std::string_view name;     // standard name, e.g. "TLS13_AES_128_GCM_SHA256"
  std::uint16_t code;        // IANA code point
  bool tls13;
  std::string_view openssl;  // OpenSSL name
  std::string_view gnutls;   // GnuTLS cipher keyword (TLS 1.3 suites only)
};
struct KxGroup {
  std::string_view name;
  std::uint16_t code;
  std::string_view openssl;
  std::string_view gnutls;
};
struct SignatureScheme {
  std::string_view name;
  std::uint16_t code;
  std::string_view openssl;
  std::string_view gnutls;
};

extern const std::array<CipherSuite, 9> kCipherSuiteTable;        // table order
extern const std::array<KxGroup, 3> kKxGroups;                    // X25519, P-256, P-384
extern const std::array<SignatureScheme, 9> kSignatureSchemes;    // preference order
extern const CipherSuite& kQuicInitialSuite;                      // TLS13_AES_128_GCM_SHA256

// The inputs of the hardware choice, read from the cells (or given by tests).
struct HwFacts {
  bool hw_enabled = true;
  bool has_aes = true;
  double aes_gcm_bps = 0;
  double chacha_bps = 0;
};
HwFacts current_hw_facts();
// hw_enabled and (no AES instructions, or both throughputs > 0 and chacha > 1.15 * aes).
bool chacha_preferred(const HwFacts& facts);

struct CryptoProvider {
  CipherPref pref = CipherPref::Auto;
  bool chacha_first = false;  // Auto with the ChaCha preference
  std::vector<CipherSuite> suites;

  std::span<const KxGroup> groups() const { return kKxGroups; }
  std::span<const SignatureScheme> signature_schemes() const { return kSignatureSchemes; }
  // The TLS 1.3 suites in order (what can actually be negotiated).
  std::vector<CipherSuite> tls13_suites() const;
  // For QUIC: the TLS 1.3 suites, with TLS13_AES_128_GCM_SHA256 appended when the preference
  // left it out (QUIC's initial packets need it, so it must stay available).
  std::vector<CipherSuite> quic_suites() const;

  std::string openssl_ciphersuites() const;  // "TLS_AES_256_GCM_SHA384:..." (TLS 1.3)
  std::string openssl_cipher_list() const;   // TLS 1.2 entries (never negotiated)
  std::string openssl_groups() const;        // "X25519:P-256:P-384"
  std::string openssl_sigalgs() const;
  // GnuTLS priority string: TLS 1.3 only, these ciphers/groups/signatures in order, no
  // tickets, %SERVER_PRECEDENCE when server_own_order; with for_quic the QUIC cipher list and
  // %DISABLE_TLS13_COMPAT_MODE.
  std::string gnutls_priority(bool server_own_order, bool for_quic) const;
  std::string debug_string() const;
};

std::shared_ptr<const CryptoProvider> crypto_provider(CipherPref pref);  // uses current_hw_facts
std::shared_ptr<const CryptoProvider> crypto_provider(CipherPref pref, const HwFacts& facts);

// --- pinning ------------------------------------------------------------------------------------
// sha256_hex(der) compared with `expected` in constant time over equal lengths; the expected
// text must be lower case. Failure text: kPinMismatchText.
std::expected<void, std::string> check_pinned_cert(std::string_view expected,
                                                   std::span<const std::uint8_t> cert_der);

struct PinnedVerifier {
  std::string peer_fp;
  std::shared_ptr<const CryptoProvider> provider;
  std::string_view mismatch_text = kPinMismatchText;  // the failure a wrong certificate gives

  std::expected<void, std::string> check(std::span<const std::uint8_t> end_entity_der) const {
    if (auto ok = check_pinned_cert(peer_fp, end_entity_der); !ok) return std::unexpected(std::string(mismatch_text));
    return {};
  }
  // "PinnedVerifier { peer_fp: \"...\", provider: CryptoProvider { ... } }"
  std::string debug_string() const;
};

// --- the policy of one configuration ------------------------------------------------------------
enum class TlsRole : std::uint8_t {
  Server,        // listening peer: presents its cert, requires and pins the client's
  Client,        // dialing peer: presents its cert, pins the server's
  ClientNoCert,  // TLS client of a service: no client cert, pins the server's
};

struct TlsPolicy {
  TlsRole role = TlsRole::Client;
  std::shared_ptr<const CryptoProvider> provider;
  std::shared_ptr<const PinnedVerifier> verifier;
  std::vector<std::string> alpn;   // single entry
  bool tls13_only = true;
  bool server_own_order = false;   // server: its suite order decides (Auto + ChaCha preference)
  bool require_client_cert = false;
  bool present_certificate = false;
  unsigned session_tickets = 0;
};

// Read the cipher preference cell at call time.
TlsPolicy tls_server_policy(std::string_view peer_fp);
TlsPolicy tls_client_policy(std::string_view peer_fp);
// The peer-link policies under one link's own preference (a transfer's connection settings);
// none: the cell.
TlsPolicy tls_server_policy(std::string_view peer_fp, std::optional<CipherPref> pref);
TlsPolicy tls_client_policy(std::string_view peer_fp, std::optional<CipherPref> pref);
TlsPolicy tls_client_pinned_policy(std::string_view peer_fp, std::string_view alpn);
// The same with an explicit provider (tests, or a caller that already built one).
TlsPolicy make_tls_policy(TlsRole role, std::shared_ptr<const CryptoProvider> provider,
                          std::string_view peer_fp, std::string_view alpn);

}  // namespace nilvo::transport
