// Code strength, LAN key and the discovery datagram's encoding and checks.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "agent/lan/lan_datagram.hpp"

namespace nilvo::agent {
namespace {

const std::string kFp(64, 'a');

LanKey key_of(std::uint8_t fill) {
  LanKey k{};
  k.fill(fill);
  return k;
}

TEST(LanCodeStrength, Table) {
  struct Case {
    std::string code;
    bool strong;
  };
  const std::vector<Case> cases = {
      {"ABCDEFGHIJKLMNOPQRSTUVWXY", false},      // 25 distinct characters: too short
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", true},      // 26 distinct: ~122 bits
      {"ABCDABCDABCDABCDABCDABCDAB", false},     // 4 characters: ~52 bits
      {"ABCDEFGHABCDEFGHABCDEFGHAB", true},      // 8 characters: ~78 bits
      {"AAAAAAAAAAAAABBBBBBBBBBBBB", false},     // 2 characters: 26 bits
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCD", true},        // a generated-style code
  };
  for (const auto& c : cases) EXPECT_EQ(lan_code_is_strong(c.code), c.strong) << c.code;

  // Characters outside ASCII count once each: 26 two-byte characters are 26, 25 are too few
  // even though they take 50 bytes.
  std::string wide;
  for (int i = 0; i < 26; ++i) wide += std::string("\xC3") + static_cast<char>(0x80 + i);
  EXPECT_TRUE(lan_code_is_strong(wide));
  EXPECT_FALSE(lan_code_is_strong(wide.substr(0, 50)));
  // Nothing is trimmed or folded: case variants are different characters.
  EXPECT_TRUE(lan_code_is_strong("abcdefghABCDEFGHabcdefghAB"));
}

TEST(LanKey, MatchesIndependentPbkdf2) {
  const std::string code = "KJ4Q2M7ZXW3PLT6RNA5YVB2HCDE7GF";
  // Salt: SHA-256 of u32be(12) || label; PBKDF2-HMAC-SHA-256, 200000 iterations, 32 bytes.
  std::vector<std::uint8_t> salt_in = {0, 0, 0, 12};
  salt_in.insert(salt_in.end(), kLanKeyLabel.begin(), kLanKeyLabel.end());
  std::uint8_t salt[32];
  SHA256(salt_in.data(), salt_in.size(), salt);
  LanKey expected{};
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(code.data(), static_cast<int>(code.size()), salt, sizeof salt, 200000,
                              EVP_sha256(), static_cast<int>(expected.size()), expected.data()),
            1);
  EXPECT_EQ(lan_key_from_code(code), expected);
  EXPECT_NE(lan_key_from_code(code + "X"), expected);
}

TEST(LanDatagram, BuildsTheWireLayoutAndParsesBack) {
  const auto key = key_of(7);
  LanDatagram d{1, 0x0102030405060708ull, 1, 1, kFp, "192.168.1.5:4433,10.0.0.2:4433"};
  const auto bytes = lan_datagram_build(key, d);
  ASSERT_EQ(bytes.size(), 50 + kFp.size() + d.advertise.size());
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "NLVL");
  EXPECT_EQ(bytes[4], 3);
  EXPECT_EQ(bytes[5], 1);
  EXPECT_EQ(bytes[6], 0x01);
  EXPECT_EQ(bytes[13], 0x08);
  EXPECT_EQ(bytes[16], 64);
  EXPECT_EQ(bytes[17 + 64], d.advertise.size());
  auto parsed = lan_datagram_parse(key, bytes, d.window);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, d);

  // Both texts empty: the smallest datagram, 50 bytes.
  LanDatagram empty{0, 5, 2, 0, "", ""};
  const auto small = lan_datagram_build(key, empty);
  EXPECT_EQ(small.size(), 50u);
  EXPECT_EQ(lan_datagram_parse(key, small, 5), empty);

  // Trailing bytes after the tag are ignored.
  auto longer = bytes;
  longer.insert(longer.end(), {9, 9, 9});
  EXPECT_EQ(lan_datagram_parse(key, longer, d.window), d);
  // Accepted again while its window is within the tolerance (no replay protection).
  EXPECT_TRUE(lan_datagram_parse(key, bytes, d.window));
}

TEST(LanDatagram, RefusesForeignDamagedAndStaleDatagrams) {
  const auto key = key_of(7);
  const std::uint64_t w = 1000;
  const LanDatagram d{0, w, 1, 1, kFp, ""};
  const auto good = lan_datagram_build(key, d);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  auto with = [&](const char* what, auto change) {
    auto b = good;
    change(b);
    cases.push_back({what, std::move(b)});
  };
  with("bad magic", [](auto& b) { b[0] = 'X'; });
  with("version 2", [](auto& b) { b[4] = 2; });
  with("version 4", [](auto& b) { b[4] = 4; });
  with("flipped tag bit", [](auto& b) { b.back() ^= 1; });
  with("flipped body bit", [](auto& b) { b[5] ^= 1; });
  with("truncated tag", [](auto& b) { b.pop_back(); });
  with("shorter than 50", [](auto& b) { b.resize(49); });
  with("empty", [](auto& b) { b.clear(); });
  // L1 points at the end: 17 + L1 == length, so the L2 byte does not exist.
  with("L1 past end", [](auto& b) { b[16] = static_cast<std::uint8_t>(b.size() - 17); });
  with("L2 past end", [](auto& b) { b[17 + 64] = 40; });
  cases.push_back({"another code", lan_datagram_build(key_of(8), d)});
  // Invalid UTF-8 in a text, correctly tagged.
  cases.push_back({"invalid utf-8", lan_datagram_build(key, LanDatagram{0, w, 1, 1, "\xC3(", ""})});
  for (const auto& c : cases) EXPECT_FALSE(lan_datagram_parse(key, c.bytes, w)) << c.what;

  // Window tolerance: w-2, w, w+2 accepted; w-3, w+3 refused.
  for (std::int64_t delta : {-3, -2, 0, 2, 3}) {
    const auto b = lan_datagram_build(key, LanDatagram{0, w + delta, 1, 1, kFp, ""});
    EXPECT_EQ(lan_datagram_parse(key, b, w).has_value(), std::abs(delta) < 3) << delta;
  }
}

TEST(LanDatagram, CurrentWindowIsThirtySecondSlices) {
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  const auto w = current_window();
  EXPECT_TRUE(w == now / 30 || w == now / 30 + 1);
}

}  // namespace
}  // namespace nilvo::agent
