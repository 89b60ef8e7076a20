// The hub's small pieces: limiter, frames, identifiers, payload readers, addresses, settings.
#include "signal-server/tests/support/hub_fixture.hpp"

#include "core/strict_json.hpp"
#include "net/listener.hpp"
#include "signal-server/client_ip.hpp"
#include "signal-server/rendezvous/code_limiter.hpp"
#include "signal-server/hub_auth.hpp"
#include "signal-server/hub_config.hpp"
#include "signal-server/rendezvous/hub_payloads.hpp"
#include "signal-server/rendezvous/impairment.hpp"
#include "signal-server/rendezvous/session.hpp"
#include "signal-server/rendezvous/session_frames.hpp"
#include "signal-server/rendezvous/turn_credentials.hpp"

#include <gtest/gtest.h>

namespace nilvo::signal_server {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

// The time is passed in, so refills are tested without sleeping.
TEST(CodeLimiter, ChargesOnlyCodeChangesAndRefills) {
  CodeLimiter lim;
  auto a = ip::make_address("10.0.0.1");
  auto t0 = std::chrono::steady_clock::now();
  // The first code of a new address costs nothing either, which leaves the full burst of 120 for
  // the next loop.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(lim.check(a, "same", t0)) << "repeating is free";
  // 120 switches in a burst pass, the 121st is refused.
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(lim.check(a, "c" + std::to_string(i), t0)) << i;
  EXPECT_FALSE(lim.check(a, "one-more", t0));
  EXPECT_EQ(lim.refused(), 1u);
  // Passes with an empty bucket: the refusal above made "one-more" the current code, so this is a
  // repeat and not a switch.
  EXPECT_TRUE(lim.check(a, "one-more", t0)) << "a refused attempt still records its code";
  EXPECT_TRUE(lim.check(a, "after", t0 + 200ms)) << "one token back after 0.2 s";
  // At the same instant the single refilled token has already gone to "after".
  EXPECT_FALSE(lim.check(a, "after2", t0 + 200ms));
  EXPECT_TRUE(lim.check(ip::make_address("::1"), "x", t0)) << "a new address is always allowed";
}

TEST(CodeLimiter, PrunesFullBucketsAboveTheThreshold) {
  CodeLimiter lim;
  auto t0 = std::chrono::steady_clock::now();
  auto drained = ip::make_address("10.9.9.9");
  lim.check(drained, "a", t0);
  // The second code is a switch and costs a token, so this bucket is no longer full and must
  // outlive the pruning.
  lim.check(drained, "b", t0);
  for (std::uint32_t i = 0; i < CodeLimiter::kPruneAbove; ++i) {
    lim.check(ip::address_v4(0x0B000000u + i), "x", t0);
  }
  // Nothing is pruned yet: when the last of these was added the table held exactly kPruneAbove
  // entries, which is not above the threshold.
  EXPECT_EQ(lim.size(), CodeLimiter::kPruneAbove + 1);
  // Now the table is one over, so this call prunes first. Dropping a full bucket forgets no
  // charge, because a new address starts full as well.
  lim.check(ip::make_address("12.0.0.1"), "x", t0);
  EXPECT_EQ(lim.size(), 2u) << "only the drained bucket survives, plus the new one";
}

TEST(CodeLimiter, SipHash13MatchesReferenceVectors) {
  // SipHash-1-3 with key 00..0f over the empty text (reference test vector).
  std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0F0E0D0C0B0A0908ULL;
  // The key bytes 00..0f are read as two little-endian words, so 00 is the lowest byte of k0.
  EXPECT_EQ(siphash13(k0, k1, ""), 0xabac0158050fc4dcULL);
  // Zero keys: CPython's bytes hash with PYTHONHASHSEED=0 is the same function.
  EXPECT_EQ(siphash13(0, 0, "a"), 0x407448d2b89b1813ULL);
  // Eight bytes fill one block exactly; the one-byte text above and the fifteen-byte text below
  // leave a partial block of one and seven bytes.
  EXPECT_EQ(siphash13(0, 0, "abcdefgh"), 0x3f7b849c0b8e35eaULL);
  EXPECT_EQ(siphash13(0, 0, "abcdefghijklmno"), 0x1fd27a29b0e9dc7aULL);
}

TEST(SessionFrames, ReadyMadeTexts) {
  EXPECT_EQ(error_frame("", "x"), R"({"type":"error","code":"","payload":{"message":"x"}})");
  EXPECT_EQ(error_frame("c", "q\"b\\n\nl\x01\x7f\xc3\xa9"),
            "{\"type\":\"error\",\"code\":\"c\",\"payload\":{\"message\":\"q\\\"b\\\\n\\nl\\u0001\x7f\xc3\xa9\"}}");
  EXPECT_EQ(assign_frame("a", "a#1"), R"({"type":"assign","code":"a","payload":{"room":"a#1"}})");
  // The code comes from the client, so it is escaped like the message.
  EXPECT_EQ(peer_joined_frame("a\"b"), R"({"type":"peerJoined","code":"a\"b"})");
  auto sub = sub_room_code("lob");
  // Three characters of "lob", one more, and 32 that differ from call to call.
  EXPECT_EQ(sub.size(), 4u + 32u);
  EXPECT_NE(sub, sub_room_code("lob"));
  EXPECT_EQ(random_hex_id().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(SessionFrames, PubkeyTtlAndTruncation) {
  std::string k43(43, 'A');
  // 32 bytes in base64 are 43 characters and one "=". The refused forms are 33 bytes, 31 bytes,
  // the URL-safe alphabet, padding in the middle and an empty text.
  EXPECT_TRUE(valid_pubkey_b64(k43 + "="));
  EXPECT_FALSE(valid_pubkey_b64(std::string(44, 'A')));
  EXPECT_FALSE(valid_pubkey_b64(std::string(42, 'A') + "=="));
  EXPECT_FALSE(valid_pubkey_b64(std::string(42, 'A') + "-="));
  EXPECT_FALSE(valid_pubkey_b64(std::string(20, 'A') + "=" + std::string(22, 'A') + "="));
  EXPECT_FALSE(valid_pubkey_b64(""));
  // 604800 is seven days in seconds, the fallback for zero, a negative number, a leading space or
  // a word. A plus sign is accepted.
  for (auto [value, want] : std::vector<std::pair<const char*, std::int64_t>>{
           {"3600", 3600}, {"+3600", 3600}, {"0", 604800}, {"-5", 604800}, {" 3600", 604800}, {"word", 604800}}) {
    testing::ScopedEnv env({{"NILVO_TAG_OFFER_TTL_SECS", value}});
    EXPECT_EQ(tag_offer_ttl_secs(), want) << value;
  }
  EXPECT_EQ(truncate_label(std::string(40, 'a')), std::string(32, 'a'));
  // Cutting at 32 bytes would keep one byte of the three-byte sign, so the cut moves back to 31.
  std::string cut = std::string(31, 'a') + "\xe2\x82\xac";  // euro sign over bytes 32..34
  EXPECT_EQ(truncate_label(cut), std::string(31, 'a'));
  EXPECT_EQ(truncate_utf8("abc", 24), "abc");
}

TEST(SessionFrames, RelayGateBucket) {
  auto cfg = testing::TestHub::test_config();
  cfg.relay_bytes_per_sec = 1000;
  HubState hub(cfg);
  auto [outbox, rx] = SessionOutbox::create();
  RelayGate gate;
  // One second after the gate's start there is time for a full second's allowance, 1000 bytes.
  auto t = gate.refilled_at + 1s;
  EXPECT_FALSE(relay_data_gate(hub, "c", 1, 1500, gate, outbox, t));
  // Five more seconds do not help: unspent time does not pile up to 1500 tokens, so a frame larger
  // than the bucket is refused however long the sender waits.
  EXPECT_FALSE(relay_data_gate(hub, "c", 1, 1500, gate, outbox, t + 5s));
  EXPECT_EQ(rx.size(), 2u) << "one refusal frame per attempt";
  EXPECT_TRUE(relay_data_gate(hub, "c", 1, 1000, gate, outbox, t + 6s)) << "exactly the tokens";
  // Whole numbers this small are exact in a double, so comparing with 0.0 is sound.
  EXPECT_EQ(gate.tokens, 0.0);
}

TEST(HubPayloads, JoinAndStatsReadStrictly) {
  // Splices the payload into a full envelope, so each case passes through the strict parser and
  // envelope_payload before it is decoded.
  auto join = [](const std::string& payload) {
    auto root = core::parse_json_strict(R"({"type":"join","code":"c","payload":)" + payload + "}");
    return decode_join_payload(envelope_payload(*root));
  };
  auto j = join(R"({"code":"c","role":"receiver"})");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->role, signal::Role::Receiver);
  EXPECT_FALSE(j->allow_fanout);
  // The positional form: an array in field order, here with the role written as an object with a
  // null value.
  EXPECT_TRUE(join(R"(["c",{"sender":null},true,"1.0","linux",1,2])"));
  // Key order does not matter and an unknown key is ignored. 4294967295 is the largest 32-bit
  // value; one more is refused below.
  EXPECT_TRUE(join(R"({"role":"sender","x":null,"code":"c","sigRev":4294967295})"));
  // A missing role, wrong letter case, numbers outside 32 bits or with a fraction, a number or
  // null for a boolean, a repeated key, one array element too many, and a payload that is neither
  // object nor array.
  for (const char* bad : {R"({"code":"c"})", R"({"code":"c","role":"Sender"})", R"({"code":"c","role":"sender","sigRev":4294967296})",
                          R"({"code":"c","role":"sender","sigRev":-1})", R"({"code":"c","role":"sender","sigRev":1.0})",
                          R"({"code":"c","role":"sender","allowFanout":1})", R"({"code":"c","role":"sender","allowFanout":null})",
                          R"({"code":"c","code":"d","role":"sender"})", R"(["c","sender",false,"","",0,0,0])", R"("x")"}) {
    EXPECT_FALSE(join(bad)) << bad;
  }
  auto stats = [](const std::string& payload) {
    auto root = core::parse_json_strict(R"({"type":"stats","code":"","payload":)" + payload + "}");
    return decode_stats_payload(envelope_payload(*root));
  };
  // Unlike a join, stats has no required field. A field that is present must still have the right
  // type, so a null transport is refused.
  EXPECT_TRUE(stats("{}"));
  EXPECT_TRUE(stats(R"(["t",1,2,[["r",1,"e"]]])"));
  for (const char* bad : {"null", R"({"files":4294967296})", R"({"transport":null})", R"({"bytes":1,"bytes":2})",
                          R"({"rungs":[{"ms":-1}]})", R"(["t",1,2,[],5])"}) {
    EXPECT_FALSE(stats(bad)) << bad;
  }
}

TEST(ClientIp, ForwardedHeadersOnlyFromTrustedProxies) {
  net::HttpRequest req;
  req.set("x-forwarded-for", "6.6.6.6, 9.9.9.9, 10.0.0.2");
  req.set("x-real-ip", "7.7.7.7");
  // An IPv4 peer on a dual-stack socket looks like this. It has to be unmapped before it can match
  // an IPv4 range, and the result is the plain IPv4 address.
  auto peer = ip::make_address("::ffff:10.0.0.1");
  std::vector<AddressRange> none;
  EXPECT_EQ(client_ip(peer, req, true, none), ip::make_address("10.0.0.1")) << "empty list trusts nobody";
  std::vector<AddressRange> proxies{*parse_address_range("10.0.0.0/24")};
  // The flag alone switches the headers off, even for a peer inside a listed range.
  EXPECT_EQ(client_ip(peer, req, false, proxies), ip::make_address("10.0.0.1"));
  EXPECT_EQ(client_ip(peer, req, true, proxies), ip::make_address("9.9.9.9"))
      << "the right-most hop not run by us, never the client's own claim";
  EXPECT_EQ(client_ip(ip::make_address("10.0.1.1"), req, true, proxies), ip::make_address("10.0.1.1"));
  // A proxy that appends a field line of its own: the lines are one list, in order.
  req.insert("x-forwarded-for", "8.8.8.8, 10.0.0.3");
  EXPECT_EQ(client_ip(peer, req, true, proxies), ip::make_address("8.8.8.8"));
  // set replaces both earlier lines and insert then adds a second one, so "unknown" stands to the
  // left of a usable hop.
  req.set("x-forwarded-for", "unknown");
  req.insert("x-forwarded-for", "8.8.8.8");
  EXPECT_EQ(client_ip(peer, req, true, proxies), ip::make_address("8.8.8.8")) << "the client's own X-Real-IP is not taken";
  req.erase("x-forwarded-for");
  // X-Real-IP counts once no X-Forwarded-For line is left.
  EXPECT_EQ(client_ip(peer, req, true, proxies), ip::make_address("7.7.7.7"));
  req.insert("x-real-ip", "5.5.5.5");
  EXPECT_EQ(client_ip(peer, req, true, proxies), ip::make_address("5.5.5.5")) << "the trusted peer's line is the last";
  req.set("x-real-ip", "7.7.7.7");
  req.set("x-real-ip", "7.7.7.7\x01");
  // A value with a control character is no address, so the peer itself is used.
  EXPECT_EQ(client_ip(peer, req, true, proxies), ip::make_address("10.0.0.1"));
  EXPECT_TRUE(parse_address_range("::1")->contains(ip::make_address("::1")));
  // An IPv4 prefix has at most 32 bits.
  EXPECT_FALSE(parse_address_range("10.0.0.0/33"));
  EXPECT_FALSE(parse_address_range("10.0.0.0/8")->contains(ip::make_address("::1")));
}

TEST(HubAuth, BearerTokenAndPlans) {
  EXPECT_EQ(bearer_token("bearer   abc  "), "abc");
  // An all-capital scheme, another scheme, a scheme with blanks but no token, and a token with a
  // byte outside ASCII.
  for (const char* bad : {"BEARER abc", "Basic abc", "Bearer    ", "Bearer ab\x80"}) EXPECT_FALSE(bearer_token(bad)) << bad;
  EXPECT_EQ(plan_max_bytes("free"), 524288000u);
  EXPECT_EQ(plan_max_bytes("basic"), 0u);
}

TEST(HubStartup, SettingsLinesAndEnvironment) {
  auto c = daemon_hub_config("127.0.0.1:8080");
  // The relay keeps the host the hub listens on, IPv6 brackets included, and takes port 8443.
  // Without a host the result is ":8443".
  EXPECT_EQ(c.relay_addr, "127.0.0.1:8443");
  EXPECT_EQ(daemon_hub_config("[::1]:8080").relay_addr, "[::1]:8443");
  EXPECT_EQ(daemon_hub_config("8080").relay_addr, ":8443");
  EXPECT_EQ(limits_line(c), "nilvo-signal: limits \u2014 max_conns=10000 max_conns_per_ip=64 control=16/s(burst 32)");
  c.max_conns = 0;
  EXPECT_NE(limits_line(c).find("max_conns=unlimited "), std::string::npos);
  {
    testing::ScopedEnv env({{"NILVO_PG", "postgres://u:secret@h/db"}, {"NILVO_MAX_CONNS_PER_IP", "3"},
                            {"NILVO_TRUSTED_PROXIES", "10.0.0.0/8, ::1"}, {"NILVO_RELAY_DROP_RATE", "1"},
                            {"NILVO_REENCODE_OFFERS", "1"}});
    HubConfig h;
    // Fills h and returns the names of the variables it used, which the counts below rely on.
    auto taken = apply_hub_env(h);
    EXPECT_EQ(h.pg_url, "postgres://u:secret@h/db");
    EXPECT_EQ(h.max_conns_per_ip, 3u);
    EXPECT_EQ(h.trusted_proxies.size(), 2u);
    // The variable is set to 1 above, yet the field keeps its default and the name is not among
    // those taken.
    EXPECT_EQ(h.relay_drop_prob, 0.0) << "the test settings are no variables";
    EXPECT_FALSE(h.reencode_offers);
    EXPECT_EQ(std::count(taken.begin(), taken.end(), "NILVO_RELAY_DROP_RATE"), 0);
    EXPECT_EQ(std::count(taken.begin(), taken.end(), "NILVO_PG"), 1);
  }
  {
    // The start-up line names every hub variable in effect, not only those of the hub's own record.
    testing::ScopedEnv env({{"NILVO_OIDC_ISSUER", "https://i/r"}, {"NILVO_OIDC_AUDIENCE", "nilvo"},
                            {"NILVO_REQUIRE_AUTH", "1"}, {"NILVO_CLOUD_DIR", "/srv/cloud"}, {"NILVO_TURN_URL", ""}});
    // NILVO_TURN_URL is set but empty, so it is not listed. The names come in the hub's own order,
    // not in the order set above.
    EXPECT_EQ(hub_env_read_at_start(), (std::vector<std::string>{"NILVO_REQUIRE_AUTH", "NILVO_OIDC_ISSUER",
                                                                 "NILVO_OIDC_AUDIENCE", "NILVO_CLOUD_DIR"}));
  }
  {
    // Spaces and letter case are ignored in the switch, and all trailing slashes are cut from the
    // issuer.
    testing::ScopedEnv env({{"NILVO_REQUIRE_AUTH", " Yes "}, {"NILVO_OIDC_ISSUER", "https://i/r///"}});
    auto a = auth_settings_from_env();
    EXPECT_TRUE(a.require_auth);
    EXPECT_EQ(a.issuer, "https://i/r");
    EXPECT_EQ(a.jwks_url, "") << "unset: the key set's address comes from the issuer's discovery document";
    // With sign-in required and an issuer present, the missing audience alone is enough for a
    // fatal message.
    auto fatal = auth_settings_fatal(a);
    ASSERT_TRUE(fatal);
    EXPECT_NE(fatal->find("NILVO_OIDC_AUDIENCE is empty"), std::string::npos);
  }
  {
    // An issuer of slashes alone is no issuer.
    testing::ScopedEnv env({{"NILVO_REQUIRE_AUTH", "on"}, {"NILVO_OIDC_ISSUER", " /// "}, {"NILVO_OIDC_AUDIENCE", "nilvo"}});
    auto a = auth_settings_from_env();
    EXPECT_EQ(a.issuer, "");
    auto fatal = auth_settings_fatal(a);
    ASSERT_TRUE(fatal);
    EXPECT_NE(fatal->find("NILVO_OIDC_ISSUER is empty"), std::string::npos);
  }
  // An unrecognised word leaves sign-in off, unlike "1", "on" or "yes".
  for (const char* v : {"2", "enabled", ""}) {
    testing::ScopedEnv env({{"NILVO_REQUIRE_AUTH", v}});
    EXPECT_FALSE(auth_settings_from_env().require_auth) << v;
  }
}

TEST(HubStartup, BindListenerForms) {
  runtime::Runtime rt(runtime::Runtime::Options{1});
  auto bind = [&](std::string text) {
    using Result = std::optional<std::expected<ip::tcp::acceptor, std::string>>;
    // The coroutine reads text from the lambda object, a temporary that lives until the end of
    // this statement. block_on waits for the coroutine to finish, so text stays valid throughout.
    return *rt.block_on([text]() -> boost::asio::awaitable<Result> {
      co_return co_await net::bind_listener(text);
    }());
  };
  // A port above 65535, no port, a sign without digits, and digits followed by a letter.
  for (const char* bad : {":70000", ":", ":+", ":8x"}) {
    auto r = bind(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("bad port in bind address \"") + bad + "\"");
  }
  auto any = bind(":0");
  ASSERT_TRUE(any);
  auto lo = bind("127.0.0.1:0");
  ASSERT_TRUE(lo);
  EXPECT_EQ(lo->local_endpoint().address().to_string(), "127.0.0.1");
  // lo still holds the port, so it must stay alive up to here for the second bind to fail.
  auto taken = bind("127.0.0.1:" + std::to_string(lo->local_endpoint().port()));
  EXPECT_FALSE(taken);
}

TEST(HubSessionParts, RefusalLabelTurnAndImpairmentDraws) {
  EXPECT_EQ(refusal_label(RefusalReason::BelowFloor), "belowFloor");
  auto cred = turn_hmac_credential("secret", 60, 1000);
  // The username is the moment of expiry: 1000 + 60.
  EXPECT_EQ(cred.username, "1060");
  // Base64 turns the 20 bytes of an HMAC-SHA1 into 28 characters.
  EXPECT_EQ(cred.credential.size(), 28u);
  std::uint64_t a = next_impair_seed(), b = next_impair_seed();
  EXPECT_NE(a, b);
  // An odd seed is never zero, a state that a shift-and-xor generator could not leave.
  EXPECT_EQ(a & 1, 1u);
  std::uint64_t x = 1;
  // From 1, xor with itself shifted left 13 gives 0x2001, right 7 gives 0x2041, and left 17 gives
  // 0x40822041.
  EXPECT_EQ(impair_step(x), 0x40822041ULL);
}

}  // namespace
}  // namespace nilvo::signal_server
