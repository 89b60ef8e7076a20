/*
 * Checks how the eight-digit codes and the key commitments are derived, by building the expected
 * hash input byte by byte and comparing the results. The local helpers write that layout
 * independently: a bare label, then fields that each carry a four-byte length in front. The code
 * tests also swap the two sides' inputs, because both peers must reach the same digits whichever
 * of them computes the code. The X25519 tests follow the path from key generation through
 * agreement to the code, and the last test covers fingerprint hashing and parsing.
 */
#include "transport/sasdh.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/crypto.hpp"

namespace nilvo::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The labels enter the hash without a length prefix, so a different length would shift every byte
// after them and change the resulting codes.
static_assert(kSasLabel.size() == 12);
static_assert(kSasCommitLabel.size() == 19);
static_assert(kLanSasLabel.size() == 16);
static_assert(kSasExporterLabel.size() == 18);

// Gives repeatable keys whose order follows the seed: key_of(1) starts with 7 and key_of(2) with
// 14, so the first byte settles a bytewise comparison.
SasKey key_of(std::uint8_t seed) {
  SasKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 7 + i);
  return k;
}

// Big-endian, so a length of 64 becomes 00 00 00 40.
void put_u32(Bytes& out, std::uint32_t n) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
}
void put_framed(Bytes& out, std::span<const std::uint8_t> f) {
  put_u32(out, static_cast<std::uint32_t>(f.size()));
  out.insert(out.end(), f.begin(), f.end());
}
std::span<const std::uint8_t> bv(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The digits are the first eight bytes read as a big-endian number, reduced modulo 100000000 and
// padded with zeros.
TEST(SasDigits, EightZeroPaddedDigits) {
  std::array<std::uint8_t, 32> d{};
  EXPECT_EQ(sas_digits(d), "00000000");
  d[7] = 42;
  EXPECT_EQ(sas_digits(d), "00000042");
  // N = 100000000 * k + 42 still gives 00000042.
  const std::uint64_t n = 100000000ull * 123456789ull + 42;
  for (int i = 0; i < 8; ++i) d[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  EXPECT_EQ(sas_digits(d), "00000042");
}

// The keys are passed as ka, kb but framed as kb, ka, because their order in the hash follows
// their value and not their argument position.
TEST(SasCode, MatchesTheFramedLayout) {
  const std::string fa(64, 'a'), fb(64, 'b');
  const auto ka = key_of(2), kb = key_of(1), secret = key_of(9);  // kb sorts lower
  Bytes in(kSasLabel.begin(), kSasLabel.end());
  put_framed(in, bv("ROOMCODE"));
  put_framed(in, bv(fa));
  put_framed(in, bv(fb));
  put_framed(in, kb);
  put_framed(in, ka);
  put_framed(in, secret);
  const auto digest = core::sha256(core::ByteView(in));
  EXPECT_EQ(sas_code("ROOMCODE", fa, fb, ka, kb, secret), sas_digits(digest));
}

// Fingerprints and keys are swapped separately as well as together, since each pair is ordered on
// its own.
TEST(SasCode, SymmetricInRolesAndDefinedForEqualInputs) {
  const auto ka = key_of(3), kb = key_of(4), s = key_of(5);
  const std::string a = "ab", b = "abc";  // a is a proper prefix of b
  const auto code = sas_code("ctx", a, b, ka, kb, s);
  EXPECT_EQ(code.size(), 8u);
  EXPECT_EQ(code, sas_code("ctx", b, a, ka, kb, s));
  EXPECT_EQ(code, sas_code("ctx", a, b, kb, ka, s));
  EXPECT_EQ(code, sas_code("ctx", b, a, kb, ka, s));
  EXPECT_NE(code, sas_code("ctx2", a, b, ka, kb, s));
  EXPECT_NE(code, sas_code("ctx", a, "abd", ka, kb, s));
  EXPECT_NE(code, sas_code("ctx", a, b, ka, kb, key_of(6)));
  // Framing keeps ("ab","c") apart from ("a","bc").
  EXPECT_NE(sas_code("x", "ab", "c", ka, kb, s), sas_code("x", "a", "bc", ka, kb, s));
  // Two equal sides have no lower one, and the code must still be produced.
  EXPECT_EQ(sas_code("x", a, a, ka, ka, s).size(), 8u);
}

TEST(SasCommitment, LayoutAndEveryByteCounts) {
  const std::string fp(64, 'c');
  const auto key = key_of(7);
  Bytes in(kSasCommitLabel.begin(), kSasCommitLabel.end());
  put_framed(in, bv(fp));
  put_framed(in, key);
  // 19 label bytes, then 4 + 64 for the fingerprint and 4 + 32 for the key, 123 in total.
  ASSERT_EQ(in.size(), 19u + 4 + 64 + 4 + 32);
  const SasKey c = sas_commitment(fp, key);
  EXPECT_EQ(c, core::sha256(core::ByteView(in)));
  EXPECT_TRUE(check_sas_commitment(c, fp, key));
  for (std::size_t i = 0; i < fp.size(); ++i) {
    std::string d = fp;
    d[i] = 'd';
    EXPECT_FALSE(check_sas_commitment(c, d, key));
  }
  // One flipped bit per byte, in the key and then in the commitment, shows that the comparison
  // covers all 32 positions.
  for (std::size_t i = 0; i < 32; ++i) {
    SasKey k = key;
    k[i] ^= 1;
    EXPECT_FALSE(check_sas_commitment(c, fp, k));
    SasKey cc = c;
    cc[i] ^= 0x80;
    EXPECT_FALSE(check_sas_commitment(cc, fp, key));
  }
}

TEST(SasX25519, BothSidesAgreeAndKeysAreUsedUp) {
  auto a = sas_x25519_keygen();
  auto b = sas_x25519_keygen();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->public_key, b->public_key);
  const auto pa = a->public_key, pb = b->public_key;
  auto sa = sas_x25519_agree(std::move(a->private_key), pb);
  auto sb = sas_x25519_agree(std::move(b->private_key), pa);
  ASSERT_TRUE(sa.has_value() && sb.has_value());
  EXPECT_EQ(*sa, *sb);
  // Reading the moved-from handle is intended: agreement takes ownership of the private key, which
  // makes it single use.
  EXPECT_FALSE(a->private_key.valid());
  EXPECT_EQ(sas_code("room", "x", "y", pa, pb, *sa), sas_code("room", "y", "x", pb, pa, *sb));
}

TEST(SasX25519, SmallOrderPeerKeyIsRefused) {
  auto a = sas_x25519_keygen();
  ASSERT_TRUE(a.has_value());
  auto r = sas_x25519_agree(std::move(a->private_key), SasKey{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "sas x25519: agreement failed (bad peer key)");
  // A key that was already used cannot agree again.
  auto again = sas_x25519_agree(std::move(a->private_key), key_of(1));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "sas x25519: agreement failed (bad peer key)");
}

// The fingerprints are passed as b, a but framed as a, b, so the ordering rule holds here too; the
// exported material takes the place of keys and secret.
TEST(LanSasCode, LayoutAndSymmetry) {
  SasMaterial m{};
  m.fill(0x33);
  Bytes in(kLanSasLabel.begin(), kLanSasLabel.end());
  put_framed(in, bv("room"));
  put_framed(in, bv("a"));
  put_framed(in, bv("b"));
  put_framed(in, m);
  EXPECT_EQ(lan_sas_code_from_material(m, "room", "b", "a"),
            sas_digits(core::sha256(core::ByteView(in))));
  EXPECT_EQ(lan_sas_code_from_material(m, "room", "a", "b"),
            lan_sas_code_from_material(m, "room", "b", "a"));
}

// The overload must share a namespace with FailingConn, because lan_sas_code can find it only
// through its connection argument.
struct FailingConn {};
std::expected<SasMaterial, std::string> export_sas_keying_material(FailingConn&) {
  return std::unexpected(std::string("boom"));
}

// The exporter's own text, "boom", is replaced by a fixed message.
TEST(LanSasCode, ExporterFailureText) {
  FailingConn c;
  auto r = lan_sas_code(c, "room", "a", "b");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "export keying material failed");
}

TEST(Fingerprint, Sha256HexAndParsing) {
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string lower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string colons;
  // Turns each pair of digits into an uppercase byte with colons between, so the text starts
  // BA:78:16.
  for (std::size_t i = 0; i < lower.size(); i += 2) {
    if (i) colons += ':';
    colons += static_cast<char>(std::toupper(lower[i]));
    colons += static_cast<char>(std::toupper(lower[i + 1]));
  }
  const std::string bad = "invalid fingerprint: need 64 lowercase hex chars";
  struct Case {
    std::string in;
    bool ok;
  };
  // Case, colons and whitespace are forgiven, even inside the text. The rejects have 63 digits, 65
  // digits, a non-hex letter, two non-ASCII bytes that keep the length at 64, and nothing at all.
  const std::vector<Case> cases = {
      {lower, true},
      {colons, true},
      {" \t" + lower.substr(0, 10) + "\r\n" + lower.substr(10) + "\n", true},
      {lower.substr(1), false},
      {lower + "0", false},
      {lower.substr(1) + "g", false},
      {lower.substr(2) + "\xc3\xa9", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = parse_fingerprint(c.in);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, lower);
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error(), bad);
    }
  }
}

}  // namespace
}  // namespace nilvo::transport
