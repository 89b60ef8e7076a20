// Cryptographic primitives used across nilvo: thin, allocation-light wrappers over
// OpenSSL 3 libcrypto (hashes, MACs, KDFs, X25519, Ed25519, AEADs, CSPRNG) and libsodium
// (XChaCha20-Poly1305), plus hex and base64 codecs.
//
// Every fallible operation returns std::expected<T, CryptoError>; CryptoError::text is a short
// English description ("aead: authentication failed", ...). Nothing here throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::core {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

struct CryptoError {
  std::string text;
};

template <class T>
using CryptoResult = std::expected<T, CryptoError>;

// View of the bytes of a text (no copy).
ByteView as_bytes(std::string_view text);
// Copy of a byte range as a std::string.
std::string to_string(ByteView bytes);

// --- random, comparison, zeroing -----------------------------------------------------------
// Fills `out` from the operating system's CSPRNG. Aborts the process if the generator fails
// (there is no safe way to continue without randomness).
void random_bytes(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);
template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> a{};
  random_bytes(std::span<std::uint8_t>(a));
  return a;
}
// Constant-time equality; different lengths compare unequal (length is not secret).
bool constant_time_equal(ByteView a, ByteView b);
// Zeroes memory in a way the compiler cannot elide.
void secure_zero(void* data, std::size_t len);
template <class C>
void secure_zero(C& container) {
  secure_zero(container.data(), container.size() * sizeof(*container.data()));
}

// --- SHA-256 ---------------------------------------------------------------------------------
using Sha256Digest = std::array<std::uint8_t, 32>;
Sha256Digest sha256(ByteView data);
Sha256Digest sha256(std::string_view data);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(ByteView data);
  void update(std::string_view data);
  // Returns the digest and resets the object for a new message.
  Sha256Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// --- HMAC-SHA256, HKDF-SHA256, PBKDF2-HMAC-SHA256 --------------------------------------------
Sha256Digest hmac_sha256(ByteView key, ByteView data);

// RFC 5869. An empty salt means HashLen zero bytes.
Sha256Digest hkdf_sha256_extract(ByteView salt, ByteView ikm);
// Fails when length > 255 * 32.
CryptoResult<Bytes> hkdf_sha256_expand(ByteView prk, ByteView info, std::size_t length);
// Extract then expand.
CryptoResult<Bytes> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length);

// Fails when iterations == 0 or length == 0.
CryptoResult<Bytes> pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                       std::size_t length);

// --- X25519 ----------------------------------------------------------------------------------
using X25519Key = std::array<std::uint8_t, 32>;
struct X25519KeyPair {
  X25519Key secret{};
  X25519Key public_key{};
};
X25519KeyPair x25519_generate();
// Public key of a 32-byte secret scalar.
CryptoResult<X25519Key> x25519_public_from_secret(const X25519Key& secret);
// Shared secret; fails when the result is all zeros (low-order peer point).
CryptoResult<X25519Key> x25519_derive(const X25519Key& secret, const X25519Key& peer_public);

// --- Ed25519 ---------------------------------------------------------------------------------
using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;
CryptoResult<Ed25519PublicKey> ed25519_public_from_seed(const Ed25519Seed& seed);
CryptoResult<Ed25519Signature> ed25519_sign(const Ed25519Seed& seed, ByteView message);
bool ed25519_verify(const Ed25519PublicKey& public_key, ByteView message,
                    const Ed25519Signature& signature);
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

// --- AEADs -----------------------------------------------------------------------------------
// seal returns ciphertext || 16-byte tag; open takes the same layout and fails with
// "aead: authentication failed" when the tag does not verify.
enum class Aead {
  Aes128Gcm,         // key 16, nonce 12
  Aes256Gcm,         // key 32, nonce 12
  ChaCha20Poly1305,  // key 32, nonce 12 (RFC 8439)
};
inline constexpr std::size_t kAeadTagLen = 16;
std::size_t aead_key_len(Aead aead);
std::size_t aead_nonce_len(Aead aead);

CryptoResult<Bytes> aead_seal(Aead aead, ByteView key, ByteView nonce, ByteView aad,
                              ByteView plaintext);
CryptoResult<Bytes> aead_open(Aead aead, ByteView key, ByteView nonce, ByteView aad,
                              ByteView ciphertext_and_tag);

// XChaCha20-Poly1305 (IETF construction, libsodium): key 32, nonce 24, tag 16 appended.
inline constexpr std::size_t kXChaChaKeyLen = 32;
inline constexpr std::size_t kXChaChaNonceLen = 24;
CryptoResult<Bytes> xchacha20poly1305_seal(ByteView key, ByteView nonce, ByteView aad,
                                           ByteView plaintext);
CryptoResult<Bytes> xchacha20poly1305_open(ByteView key, ByteView nonce, ByteView aad,
                                           ByteView ciphertext_and_tag);

// --- hex and base64 --------------------------------------------------------------------------
std::string hex_encode(ByteView bytes);  // lower case
// Accepts upper and lower case digits; fails on odd length or a non-hex character.
CryptoResult<Bytes> hex_decode(std::string_view text);
// As hex_decode, but only lower-case digits are accepted.
CryptoResult<Bytes> hex_decode_lower(std::string_view text);

// Standard alphabet (RFC 4648 section 4) with "=" padding.
std::string base64_encode(ByteView bytes);
// Strict: padding required, canonical (trailing bits zero), no white space.
CryptoResult<Bytes> base64_decode(std::string_view text);
// URL-safe alphabet (RFC 4648 section 5) without padding.
std::string base64url_encode(ByteView bytes);
// Strict URL-safe decoding without padding (a padded input is refused).
CryptoResult<Bytes> base64url_decode(std::string_view text);

}  // namespace nilvo::core
