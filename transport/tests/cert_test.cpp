#include "transport/cert.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "core/crypto.hpp"
#include "transport/sasdh.hpp"

namespace nilvo::transport {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<X509, X509Free> parse(const LocalCert& c) {
  const unsigned char* p = c.cert_der.data();
  return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, static_cast<long>(c.cert_der.size())));
}

TEST(SelfSignedCert, FingerprintAndFreshness) {
  auto a = self_signed_cert();
  auto b = self_signed_cert();
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  ASSERT_EQ(a->fingerprint.size(), 64u);
  EXPECT_EQ(a->fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a->fingerprint, core::hex_encode(core::sha256(core::ByteView(a->cert_der))));
  EXPECT_NE(a->fingerprint, b->fingerprint);
  EXPECT_NE(a->cert_der, b->cert_der);
  EXPECT_NE(a->key_der, b->key_der);
}

TEST(SelfSignedCert, Contents) {
  auto c = self_signed_cert();
  ASSERT_TRUE(c.has_value());
  auto x = parse(*c);
  ASSERT_TRUE(x);

  // Subject: the common name "nilvo" alone, as a UTF8String; issuer the same.
  X509_NAME* subject = X509_get_subject_name(x.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
  ASN1_STRING* cn_value = X509_NAME_ENTRY_get_data(cn);
  EXPECT_EQ(ASN1_STRING_type(cn_value), V_ASN1_UTF8STRING);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn_value)),
                        static_cast<std::size_t>(ASN1_STRING_length(cn_value))),
            "nilvo");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x.get())), 0);

  // Alternative names: DNS "nilvo", then IP 127.0.0.1.
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(sans, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(sans), 2);
  const GENERAL_NAME* dns = sk_GENERAL_NAME_value(sans, 0);
  ASSERT_EQ(dns->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns->d.dNSName)),
                        static_cast<std::size_t>(ASN1_STRING_length(dns->d.dNSName))),
            "nilvo");
  const GENERAL_NAME* ip = sk_GENERAL_NAME_value(sans, 1);
  ASSERT_EQ(ip->type, GEN_IPADD);
  ASSERT_EQ(ASN1_STRING_length(ip->d.iPAddress), 4);
  const unsigned char* ipb = ASN1_STRING_get0_data(ip->d.iPAddress);
  EXPECT_EQ(std::vector<unsigned char>(ipb, ipb + 4), (std::vector<unsigned char>{127, 0, 0, 1}));
  GENERAL_NAMES_free(sans);

  // Key usage and extended key usage (serverAuth before clientAuth); no CA flag.
  EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x.get(), NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_client_auth);
  EXTENDED_KEY_USAGE_free(eku);
  EXPECT_EQ(X509_check_ca(x.get()), 0);
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);

  // Validity 1975-01-01 .. 4096-01-01.
  ASN1_TIME* from = ASN1_TIME_new();
  ASN1_TIME* to = ASN1_TIME_new();
  ASN1_TIME_set_string_X509(from, "19750101000000Z");
  ASN1_TIME_set_string_X509(to, "40960101000000Z");
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(x.get()), from), 0);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(x.get()), to), 0);
  ASN1_TIME_free(from);
  ASN1_TIME_free(to);

  // Serial: first 20 bytes of SHA-256 of the uncompressed point, top bit cleared.
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  unsigned char point[65];
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(pub, "encoded-pub-key", point, sizeof point, &len), 1);
  ASSERT_EQ(len, 65u);
  ASSERT_EQ(point[0], 0x04);
  auto digest = core::sha256(core::ByteView(point, len));
  digest[0] &= 0x7F;
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
  std::vector<unsigned char> serial_bytes(20);
  ASSERT_EQ(BN_bn2binpad(serial, serial_bytes.data(), 20), 20);
  BN_free(serial);
  EXPECT_EQ(serial_bytes, std::vector<unsigned char>(digest.begin(), digest.begin() + 20));

  // key_der is PKCS#8 of a P-256 key whose public half is the certificate's.
  const unsigned char* kp = c->key_der.data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &kp, static_cast<long>(c->key_der.size()));
  ASSERT_NE(p8, nullptr);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKCS82PKEY(p8));
  PKCS8_PRIV_KEY_INFO_free(p8);
  ASSERT_TRUE(key);
  char group[32] = {};
  size_t glen = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group, sizeof group, &glen), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(EVP_PKEY_eq(key.get(), pub), 1);
  EXPECT_EQ(X509_verify(x.get(), pub), 1);
}

}  // namespace
}  // namespace nilvo::transport
