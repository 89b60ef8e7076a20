#pragma once
// Short authentication string (SAS): ephemeral X25519 agreement, commitments, the 8-digit
// codes, the TLS 1.3 exporter label, and certificate fingerprint texts.
//
// The SAS hashes take a label (bare) followed by framed fields (u32 BE byte count, bytes).
// Fingerprints enter as their 64-character text, never as digest bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace nilvo::transport {

// Fixed labels: the same in every program of the system.
inline constexpr std::string_view kSasLabel = "nilvo-sas-v1";               // 12 bytes
inline constexpr std::string_view kSasCommitLabel = "nilvo-sas-commit-v1";  // 19 bytes
inline constexpr std::string_view kLanSasLabel = "nilvo-lan-sas-v1";        // 16 bytes
inline constexpr std::string_view kSasExporterLabel = "EXPORTER-nilvo-sas";  // 18 bytes
inline constexpr std::size_t kSasMaterialLen = 32;

using SasKey = std::array<std::uint8_t, 32>;          // public key, shared secret, commitment
using SasMaterial = std::array<std::uint8_t, kSasMaterialLen>;

// Ephemeral X25519 private key: move-only, zeroed when dropped, consumed by the agreement.
class SasPrivateKey {
 public:
  SasPrivateKey() = default;
  explicit SasPrivateKey(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes), live_(true) {}
  SasPrivateKey(SasPrivateKey&& o) noexcept;
  SasPrivateKey& operator=(SasPrivateKey&& o) noexcept;
  SasPrivateKey(const SasPrivateKey&) = delete;
  SasPrivateKey& operator=(const SasPrivateKey&) = delete;
  ~SasPrivateKey();

  bool valid() const { return live_; }
  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  void wipe();

 private:
  std::array<std::uint8_t, 32> bytes_{};
  bool live_ = false;
};

struct SasKeyPair {
  SasPrivateKey private_key;
  SasKey public_key{};
};

// "sas x25519: keygen failed" / "sas x25519: public-key derivation failed" /
// "sas x25519: unexpected public-key length"
std::expected<SasKeyPair, std::string> sas_x25519_keygen();

// "sas x25519: agreement failed (bad peer key)" (all-zero result included). The private key
// is used up either way.
std::expected<SasKey, std::string> sas_x25519_agree(SasPrivateKey&& private_key,
                                                   const SasKey& peer_public);

// SHA-256(commit label, framed(data), framed(public key)).
SasKey sas_commitment(std::string_view data, const SasKey& public_key);
// Constant-time comparison of all 32 bytes with a recomputed commitment.
bool check_sas_commitment(const SasKey& commitment, std::string_view data,
                          const SasKey& public_key);

// 8-digit code over the agreed secret; symmetric in (a, b) and in (key_a, key_b).
std::string sas_code(std::string_view context, std::string_view a, std::string_view b,
                     const SasKey& key_a, const SasKey& key_b, const SasKey& shared_secret);

// 8-digit code over exported TLS keying material (LAN path).
std::string lan_sas_code_from_material(const SasMaterial& material, std::string_view context,
                                       std::string_view a, std::string_view b);

// lan_sas_code over a connection: `export_sas_keying_material(conn)` is found by overload
// resolution (TlsStream in tls.hpp, the QUIC connection in transport/quic/), and must return
// std::expected<SasMaterial, E> for any E. Failure: "export keying material failed".
template <class Conn>
std::expected<std::string, std::string> lan_sas_code(Conn& conn, std::string_view context,
                                                     std::string_view a, std::string_view b) {
  auto material = export_sas_keying_material(conn);
  if (!material) return std::unexpected(std::string("export keying material failed"));
  return lan_sas_code_from_material(*material, context, a, b);
}

// N mod 100000000 as exactly 8 decimal digits, N = first 8 digest bytes big-endian.
std::string sas_digits(std::span<const std::uint8_t, 32> digest);

// 64 lowercase hex digits of SHA-256(bytes).
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// Drops space, tab, CR, LF and ':'; lower-cases A-F; then exactly 64 of [0-9a-f], else
// "invalid fingerprint: need 64 lowercase hex chars".
std::expected<std::string, std::string> parse_fingerprint(std::string_view text);

}  // namespace nilvo::transport
