/*
 * Mints RS256 tokens for tests and publishes the matching public keys as a JSON Web Key Set. A
 * MintKey generates an RSA pair when it is built; token() fills in the usual header and goes
 * through sign(), which joins the encoded parts and adds the raw signature. jwk() exposes only the
 * modulus and exponent, so a verifier fed by jwks_of() can check tokens but not make them.
 */
#pragma once
// Test helper: RSA signing keys, their JSON Web Keys, and RS256 tokens minted with them.

#include "core/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>

namespace nilvo::test {

class MintKey {
 public:
  explicit MintKey(std::string kid, unsigned bits = 2048) : kid_(std::move(kid)), key_(EVP_RSA_gen(bits), EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("RSA key generation failed");
  }

  const std::string& kid() const { return kid_; }

  // {"kty":"RSA","kid":...,"use":"sig","alg":"RS256","n":...,"e":...}
  nlohmann::json jwk() const {
    return {{"kty", "RSA"}, {"kid", kid_}, {"use", "sig"}, {"alg", "RS256"}, {"n", b64_param(OSSL_PKEY_PARAM_RSA_N)},
            {"e", b64_param(OSSL_PKEY_PARAM_RSA_E)}};
  }

  // header.payload.signature with the RS256 signature of this key.
  std::string sign(const nlohmann::json& header, const nlohmann::json& payload) const {
    // The signature covers this encoded text, not the JSON, so the exact string that was signed
    // must also be the one sent.
    std::string input = b64(header.dump()) + "." + b64(payload.dump());
    return input + "." + core::base64url_encode(core::as_bytes(raw_signature(input)));
  }
  // A token whose header names this key's kid and RS256.
  std::string token(const nlohmann::json& payload) const {
    return sign({{"alg", "RS256"}, {"typ", "JWT"}, {"kid", kid_}}, payload);
  }

  std::string raw_signature(const std::string& input) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t len = 0;
    // With a null output buffer the sign call only reports the largest signature size; the second
    // call below does the signing.
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
      throw std::runtime_error("sign");
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
      throw std::runtime_error("sign");
    // The second call sets len to the bytes really written, which may be fewer than the size first
    // reported.
    sig.resize(len);
    return sig;
  }

  static std::string b64(const std::string& text) { return core::base64url_encode(core::as_bytes(text)); }

 private:
  std::string b64_param(const char* name) const {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key_.get(), name, &bn) != 1) throw std::runtime_error("key param");
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    // Writes big-endian bytes without leading zeros, the form a JWK expects: exponent 65537
    // becomes 01 00 01, encoded as AQAB.
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(bn);
    return b64(bytes);
  }

  std::string kid_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// Two keys made once per test program (key generation is slow under the sanitizers).
inline const MintKey& key_a() {
  // Built on the first call, so a test that never uses this key doesn't pay for it.
  static MintKey k("key-a");
  return k;
}
inline const MintKey& key_b() {
  static MintKey k("key-b");
  return k;
}

// {"keys":[...]} of the given keys.
template <class... Keys>
std::string jwks_of(const Keys&... keys) {
  nlohmann::json set = {{"keys", nlohmann::json::array({keys.jwk()...})}};
  return set.dump();
}

}  // namespace nilvo::test
