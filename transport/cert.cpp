/*
 * Generates a key pair with OpenSSL, builds and self-signs a certificate for it, and returns both
 * as DER. self_signed_cert runs the steps in order: the helpers add serial, alternative names and
 * key usages to the unsigned certificate, then it is signed, encoded and fingerprinted. Key,
 * certificate and name sit in owning pointers, so an early return frees them. Apart from "san
 * dns", failure texts end with an entry from OpenSSL's error queue. LocalCert wipes the key bytes
 * it holds before they are replaced or dropped.
 */
#include "transport/cert.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "core/crypto.hpp"
#include "transport/sasdh.hpp"

namespace nilvo::transport {

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// Reports the oldest queued error, then empties the queue so that a later failure does not pick up
// a leftover entry.
std::string ssl_error_text() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string fail(const char* prefix) { return std::string(prefix) + ssl_error_text(); }

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so ext still frees its own object; -1 appends, which makes call order the
// extension order.
bool add_ext(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// The DNS "nilvo" and IP 127.0.0.1 alternative names, in this order.
std::expected<void, std::string> add_san(X509* cert) {
  GeneralNamesPtr names(GENERAL_NAMES_new());
  if (!names) return std::unexpected(fail("cert params: "));
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (!dns || !ia5 || ASN1_STRING_set(ia5, "nilvo", 5) != 1) {
    // Both free functions accept null, so this covers whichever allocation failed.
    GENERAL_NAME_free(dns);
    ASN1_IA5STRING_free(ia5);
    ERR_clear_error();
    return std::unexpected(std::string("san dns"));
  }
  // Ownership passes from ia5 to dns here and from dns to names with the push; from then on the
  // deleter of names frees them, and freeing either by hand would be a double free.
  GENERAL_NAME_set0_value(dns, GEN_DNS, ia5);
  sk_GENERAL_NAME_push(names.get(), dns);
  GENERAL_NAME* ip = GENERAL_NAME_new();
  ASN1_OCTET_STRING* oct = ASN1_OCTET_STRING_new();
  const unsigned char loopback[4] = {127, 0, 0, 1};
  if (!ip || !oct || ASN1_OCTET_STRING_set(oct, loopback, 4) != 1) {
    GENERAL_NAME_free(ip);
    ASN1_OCTET_STRING_free(oct);
    return std::unexpected(fail("cert params: "));
  }
  GENERAL_NAME_set0_value(ip, GEN_IPADD, oct);
  sk_GENERAL_NAME_push(names.get(), ip);
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return std::unexpected(fail("cert params: "));
  return {};
}

// Serial: the first 20 bytes of SHA-256 over the uncompressed public point, top bit cleared.
std::expected<void, std::string> set_serial(X509* cert, EVP_PKEY* key) {
  // An uncompressed P-256 point is 65 bytes: the 0x04 marker, 32 bytes of X and 32 of Y.
  unsigned char point[65];
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", point, sizeof point, &len) != 1 ||
      len != 65)
    return std::unexpected(fail("cert params: "));
  const auto digest = core::sha256(core::ByteView(point, len));
  unsigned char serial[20];
  std::copy(digest.begin(), digest.begin() + 20, serial);
  // DER integers are signed: with the top bit set, a positive serial would need an extra leading
  // zero, making 21 bytes. A first byte of 0xF3 becomes 0x73.
  serial[0] &= 0x7F;
  BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)))
    return std::unexpected(fail("cert params: "));
  return {};
}

}  // namespace

// The old key is wiped before the vector is overwritten, since assignment may release or reuse its
// storage. Without the self-assignment check the wipe would destroy the very key being copied.
LocalCert& LocalCert::operator=(const LocalCert& o) {
  if (this != &o) {
    core::secure_zero(key_der);
    cert_der = o.cert_der;
    key_der = o.key_der;
    fingerprint = o.fingerprint;
    cipher = o.cipher;
  }
  return *this;
}

LocalCert& LocalCert::operator=(LocalCert&& o) noexcept {
  if (this != &o) {
    // Move assignment gives up the old buffer, so it has to be wiped while still reachable.
    core::secure_zero(key_der);
    cert_der = std::move(o.cert_der);
    key_der = std::move(o.key_der);
    fingerprint = std::move(o.fingerprint);
    cipher = o.cipher;
  }
  return *this;
}

LocalCert::~LocalCert() { core::secure_zero(key_der); }

std::expected<LocalCert, std::string> self_signed_cert() {
  // Drops errors left on this thread by earlier OpenSSL calls, which would otherwise be reported
  // as the cause of a failure here.
  ERR_clear_error();
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(fail("keygen: "));

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1)
    return std::unexpected(fail("cert params: "));

  NamePtr name(X509_NAME_new());
  const auto* cn = reinterpret_cast<const unsigned char*>("nilvo");
  if (!name ||
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING, cn, 5, -1, 0) != 1 ||
      X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), name.get()) != 1)
    return std::unexpected(fail("cert params: "));

  // The setter picks the encoding X.509 prescribes for the year: 1975 is stored as UTCTime with a
  // two-digit year, 4096 as GeneralizedTime.
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") != 1)
    return std::unexpected(fail("cert params: "));
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return std::unexpected(fail("cert params: "));
  if (auto ok = set_serial(cert.get(), key.get()); !ok) return std::unexpected(ok.error());
  if (auto ok = add_san(cert.get()); !ok) return std::unexpected(ok.error());
  if (!add_ext(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !add_ext(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth"))
    return std::unexpected(fail("cert params: "));

  // Signing comes after every field and extension is set, because a later change would invalidate
  // the signature. Success returns the signature's size, hence the test for <= 0.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return std::unexpected(fail("self-sign: "));

  LocalCert out;
  // A null output only measures the length. The second call writes the bytes and advances its
  // pointer, so it gets p rather than the vector's own.
  const int cert_len = i2d_X509(cert.get(), nullptr);
  if (cert_len <= 0) return std::unexpected(fail("self-sign: "));
  out.cert_der.resize(static_cast<std::size_t>(cert_len));
  unsigned char* p = out.cert_der.data();
  i2d_X509(cert.get(), &p);

  P8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  // A failed conversion leaves p8 null and gives length 0, so one check covers both failures.
  const int key_len = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr) : 0;
  if (key_len <= 0) return std::unexpected(fail("keygen: "));
  out.key_der.resize(static_cast<std::size_t>(key_len));
  p = out.key_der.data();
  i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p);

  out.fingerprint = sha256_hex(std::span<const std::uint8_t>(out.cert_der));
  return out;
}

}  // namespace nilvo::transport
