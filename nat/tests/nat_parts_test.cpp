// The small pure pieces: tallies, the address filter, the time-out setting, candidate fields,
// TURN credentials, server URLs and the handshake's helpers.

#include "core/crypto.hpp"
#include "nat/candidates.hpp"
#include "nat/handshake.hpp"
#include "nat/ice_url.hpp"
#include "nat/turn_credentials.hpp"

#include <gtest/gtest.h>

#include <openssl/sha.h>

namespace nilvo::nat {
namespace {

using namespace std::chrono_literals;

// The counters are printed in a fixed order, host, srflx, relay, prflx, and zero counts still
// appear. The filtered count differs: its field is left out while it is zero.
TEST(CandidateTallyTest, TextShowsFilteredOnlyWhenAboveZero) {
  CandidateTally t;
  EXPECT_EQ(tally_text(t), "host=0 srflx=0 relay=0 prflx=0");
  t.count(CandidateType::Host);
  t.count(CandidateType::Relay);
  t.count(CandidateType::Relay);
  t.count(CandidateType::Prflx);
  EXPECT_EQ(tally_text(t), "host=1 srflx=0 relay=2 prflx=1");
  // The filtered count is raised directly, since count() takes a candidate type and a filtered
  // address is tallied apart from the four types.
  t.filtered += 2;
  EXPECT_EQ(tally_text(t), "host=1 srflx=0 relay=2 prflx=1 filtered=2");
}

TEST(DialableTest, AddressTable) {
  const std::pair<const char*, bool> cases[] = {
      {"0.0.0.0", false},          {"255.255.255.255", false},  {"169.254.1.1", false},
      {"224.0.0.1", false},        {"239.255.255.255", false},  {"127.0.0.1", true},
      {"10.0.0.1", true},          {"100.64.0.1", true},        {"240.0.0.1", true},
      {"::", false},               {"fe80::1", false},          {"febf::1", false},
      {"ff02::1", false},          {"::1", true},               {"fd00::1", true},
      {"fec0::1", true},           {"2001:db8::1", true},       {"::ffff:169.254.1.1", false},
      {"64:ff9b::a9fe:1", false},  {"::a9fe:101", false},       {"::ffff:1.2.3.4", true},
      {"64:ff9b::102:304", true},  {"::102:304", true},         {"64:ff9b:1::a9fe:1", true},
  };
  // make_address throws on text it can't parse, so a mistyped row fails the test instead of being
  // skipped.
  for (auto [text, want] : cases) {
    EXPECT_EQ(is_dialable_ip(boost::asio::ip::make_address(text)), want) << text;
  }
}

// There are three outcomes: a positive number is taken as milliseconds, zero in any spelling gives
// nullopt, and unset or malformed text falls back to the default. 18446744073709551616 is 2^64,
// one more than 64 bits hold, and counts as malformed.
TEST(MsSettingTest, ValuesAndFallbacks) {
  const std::pair<std::optional<std::string_view>, std::optional<std::chrono::milliseconds>> cases[] = {
      {"5000", 5000ms},
      {" 250 ", 250ms},
      {"\xE2\x80\x83" "2500\xC2\xA0", 2500ms},  // Unicode spaces around
      {"+100", 100ms},
      {"0", std::nullopt},
      {"+000", std::nullopt},
      {"-5", 13000ms},
      {"abc", 13000ms},
      {"1e3", 13000ms},
      {"18446744073709551616", 13000ms},
      {"", 13000ms},
      {"   ", 13000ms},
      {"+", 13000ms},
      {"-", 13000ms},
      {"++1", 13000ms},
      {std::nullopt, 13000ms},
  };
  for (auto& [text, want] : cases) {
    // The default is passed in seconds while the setting is in milliseconds: 13 becomes 13000ms.
    EXPECT_EQ(parse_ms_setting(text, 13), want) << (text ? std::string(*text) : "<unset>");
  }
}

TEST(CandidateFieldsTest, ParsesAddressPortAndType) {
  auto f = candidate_fields("candidate:1 1 UDP 2013266431 10.0.0.2 50000 typ host");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->address, "10.0.0.2");
  EXPECT_EQ(f->port, 50000);
  EXPECT_EQ(f->type, CandidateType::Host);
  // A leading "a=" is accepted, and so are further fields after the type.
  auto r = candidate_fields("a=candidate:2 1 UDP 1 203.0.113.9 3478 typ relay raddr 10.0.0.2 rport 1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, CandidateType::Relay);
  // The address stays text: a name such as x.local is not resolved or refused at this step.
  EXPECT_EQ(candidate_fields("candidate:1 1 UDP 1 x.local 9 typ prflx")->type, CandidateType::Prflx);
  EXPECT_FALSE(candidate_fields("candidate:1 1 UDP 2013266431 10.0.0.2 50000 typ"));  // 7 fields
  // 99999 doesn't fit a 16-bit port, so the whole line is refused rather than the port being cut.
  EXPECT_FALSE(candidate_fields("candidate:1 1 UDP 1 10.0.0.2 99999 typ host"));
  // The word before the type must be "typ"; eight fields alone are not enough.
  EXPECT_FALSE(candidate_fields("candidate:1 1 UDP 1 10.0.0.2 5 kind host"));
}

TEST(TurnCredentialTest, UsernameIsExpiryAndCredentialIsHmacSha1) {
  // The username is the expiry time, now plus lifetime: 1000 + 3600 = 4600.
  auto c = turn_hmac_credential("secret", 3600, 1000);
  EXPECT_EQ(c.username, "4600");
  // HMAC-SHA1 yields 20 bytes. Base64 turns them into seven groups of four characters, 28 in all,
  // and the last group holds two bytes, hence one '='.
  EXPECT_EQ(c.credential.size(), 28u);
  EXPECT_EQ(c.credential.back(), '=');
  auto zero = turn_hmac_credential("", 0, 0);
  EXPECT_EQ(zero.username, "0");
  EXPECT_EQ(zero.credential.size(), 28u);
  // A key longer than the block equals its SHA-1 digest used as key.
  std::string long_key(70, 'k');
  unsigned char digest[20];
  // SHA-1's HMAC block is 64 bytes, so the 70-byte key is hashed first and the two calls must
  // agree.
  SHA1(reinterpret_cast<const unsigned char*>(long_key.data()), long_key.size(), digest);
  EXPECT_EQ(turn_hmac_credential(long_key, 60, 10).credential,
            turn_hmac_credential(std::string_view(reinterpret_cast<char*>(digest), 20), 60, 10).credential);

  // The servers share a lifetime of 3600 seconds: at time 100 the username is 3700. An empty
  // secret gives no servers at all, although turn_hmac_credential itself accepts one.
  auto servers = client_turn_servers({"turn:10.0.0.1:3478", "turns:t.example:5349"}, "s", 100);
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].username, "3700");
  EXPECT_EQ(servers[1].credential, turn_hmac_credential("s", 3600, 100).credential);
  EXPECT_TRUE(client_turn_servers({"turn:10.0.0.1"}, "", 100).empty());
}

TEST(IceUrlTest, ParsesSchemesHostsPortsAndTransports) {
  auto s = parse_ice_url("stun:127.0.0.1:3479");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->scheme, IceUrlScheme::Stun);
  EXPECT_EQ(s->host, "127.0.0.1");
  EXPECT_EQ(s->port, 3479);
  auto d = parse_ice_url("stun:stun.example.org");
  ASSERT_TRUE(d);
  // Without a port the scheme decides: 3478 for stun, 5349 for turns.
  EXPECT_EQ(d->port, 3478);
  auto v6 = parse_ice_url("turn:[fd00::1]:5000?transport=tcp");
  ASSERT_TRUE(v6);
  // The brackets only separate the IPv6 address from the port and are not part of the host.
  EXPECT_EQ(v6->host, "fd00::1");
  EXPECT_EQ(v6->port, 5000);
  EXPECT_EQ(v6->transport, IceTransport::Tcp);
  EXPECT_TRUE(v6->is_turn());
  auto ts = parse_ice_url("turns:relay.example");
  ASSERT_TRUE(ts);
  EXPECT_EQ(ts->port, 5349);

  // The exact error texts are part of the contract. "stun:host:" is an invalid port, not a missing
  // one, so the default is not used once a colon is there.
  const std::pair<const char*, const char*> bad[] = {
      {"", "missing scheme"},
      {"127.0.0.1", "missing scheme"},
      {"http://x", "unknown scheme http"},
      {"stun:", "missing host"},
      {"stun:host:", "invalid port"},
      {"stun:host:70000", "invalid port"},
      {"stun:host?transport=udp", "query not allowed in stun url"},
      {"turn:host?transport=sctp", "invalid transport"},
      {"turn:user@host", "user info not allowed"},
  };
  for (auto [text, err] : bad) {
    auto r = parse_ice_url(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), err) << text;
  }
}

TEST(HandshakeHelpersTest, WireRevisionKeyTextAndStrictBase64) {
  // The first argument is the other side's highest revision and the second its lowest; nullopt
  // means the ranges meet. (5, 1) covers revision 1 and passes. A highest of 0 counts as 1, so (0,
  // 2) is reported as 2..1.
  EXPECT_FALSE(check_wire_rev(0, 0));
  EXPECT_FALSE(check_wire_rev(5, 1));
  auto m = check_wire_rev(0, 2);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->starts_with("version mismatch: the other side speaks p2p wire rev 2..1, this build speaks 1..1 "
                             "\xE2\x80\x94 both sides must update nilvo ("))
      << *m;
  // 57 characters reach exactly to the end of the other side's range, leaving out the rest of the
  // message.
  EXPECT_EQ(check_wire_rev(3, 2)->substr(0, 57), "version mismatch: the other side speaks p2p wire rev 2..3");

  std::array<std::uint8_t, 32> key{};
  // Marking the first and last bytes makes a shifted or shortened key show up in the round trip.
  key[0] = 1;
  key[31] = 0xFF;
  signal::Offer o;
  set_offer_epk(o, key);
  EXPECT_EQ(o.epk.size(), 44u);
  EXPECT_EQ(decode_b64_32(o.epk), key);
  // 31, 32 and 33 bytes all encode to 44 characters and differ only in padding, so the text's
  // length can't tell them apart; the decoded size has to be checked.
  std::vector<std::uint8_t> b31(31, 7), b33(33, 7);
  EXPECT_FALSE(decode_b64_32(core::base64_encode(b31)));
  EXPECT_FALSE(decode_b64_32(core::base64_encode(b33)));
  EXPECT_FALSE(decode_b64_32(""));
  // Cutting the text to 43 characters removes just the '='. Unpadded text is refused.
  EXPECT_FALSE(decode_b64_32(o.epk.substr(0, 43)));
}

}  // namespace
}  // namespace nilvo::nat
