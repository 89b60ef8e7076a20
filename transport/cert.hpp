#pragma once
// The per-session self-signed certificate presented on every connection of a peer link.
//
// ECDSA P-256 key, ECDSA-SHA256 signature, subject/issuer CN "nilvo" (UTF8String) alone,
// SAN DNS "nilvo" then IP 127.0.0.1, key usage digitalSignature + keyEncipherment, extended
// key usage serverAuth then clientAuth, validity 1975-01-01 .. 4096-01-01 UTC, no CA flag,
// serial = first 20 bytes of SHA-256(uncompressed public point) with the top bit cleared.

#include "transport/tls_policy.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::transport {

struct LocalCert {
  std::vector<std::uint8_t> cert_der;  // certificate, DER
  std::vector<std::uint8_t> key_der;   // private key, PKCS#8 DER (zeroed when dropped)
  std::string fingerprint;             // sha256_hex(cert_der)
  // The cipher preference of the links this certificate is presented on (the transfer's own);
  // none: the process-wide preference.
  std::optional<CipherPref> cipher;

  LocalCert() = default;
  LocalCert(const LocalCert&) = default;
  LocalCert(LocalCert&&) noexcept = default;
  LocalCert& operator=(const LocalCert&);
  LocalCert& operator=(LocalCert&&) noexcept;
  ~LocalCert();
};

// A fresh key pair and certificate on every call. Errors: "keygen: <error>",
// "cert params: <error>", "san dns", "self-sign: <error>".
std::expected<LocalCert, std::string> self_signed_cert();

}  // namespace nilvo::transport
