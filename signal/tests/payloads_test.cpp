// Offer, hub notices, tag events and relay data: exact writing, strict reading, the cells; the
// bounds of the connect-ladder reports.
#include "signal/cells.hpp"
#include "signal/notices.hpp"
#include "signal/offer.hpp"
#include "signal/report_lists.hpp"
#include "signal/tag_event.hpp"

#include "core/identity_binding.hpp"
#include "core/strict_json.hpp"

#include <gtest/gtest.h>

namespace nilvo::signal {
namespace {

using Json = nlohmann::json;
using Caps = std::vector<std::string>;

// Gives the text that is compared byte for byte in the writing tests.
std::string compact(const Json& j) { return core::json_compact(j); }

// Returns an optional because the decode_ functions for notices and tag events take the envelope's
// payload, which may be absent. Json::parse throws on malformed text, so a typo in a test fails
// loudly.
std::optional<Json> payload_of(const char* text) { return Json::parse(text); }

// Sets all 18 fields to something other than their defaults, so a field that the writer or the
// reader forgets shows up in the text or in the comparison. A field added to Offer needs a value
// here too.
Offer full_offer() {
  Offer o;
  o.ufrag = "u";
  o.pwd = "p";
  o.fingerprint = std::string(64, 'a');
  o.direct = "d";
  o.transport = "https";
  o.tcp = "192.0.2.1:1,[2001:db8::1]:2";
  o.token = core::base64_encode(core::Bytes(32, 1));
  o.relay_tcp = "hub:9";
  // The largest u16, and below it the largest u8: the upper bounds must survive the round trip.
  o.mc_udp_port = 65535;
  o.mc_paths = 255;
  o.epk = core::base64_encode(core::Bytes(32, 2));
  o.require_verify = true;
  o.mobile = true;
  o.wire_rev = 1;
  o.wire_min = 1;
  // Not in alphabetical order on purpose of the check: the list is written as given, while the
  // member names are sorted.
  o.caps = {"redial", "fec"};
  o.idk = "k";
  o.idsig = "s";
  return o;
}

TEST(SignalOffer, WritesSortedSnakeCaseAndOmitsDefaults) {
  // An empty offer still writes three members, the same ones the reader requires.
  EXPECT_EQ(compact(offer_payload(Offer{})), R"({"fingerprint":"","pwd":"","ufrag":""})");
  EXPECT_EQ(compact(offer_payload(full_offer())),
            R"({"caps":["redial","fec"],"direct":"d","epk":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=",)"
            R"("fingerprint":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","idk":"k","idsig":"s",)"
            R"("mc_paths":255,"mc_udp_port":65535,"mobile":true,"pwd":"p","relay_tcp":"hub:9",)"
            R"("require_verify":true,"tcp":"192.0.2.1:1,[2001:db8::1]:2",)"
            R"("token":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","transport":"https","ufrag":"u",)"
            R"("wire_min":1,"wire_rev":1})");
  EXPECT_EQ(decode_offer_payload(offer_payload(full_offer())), full_offer());
  // Checked while compiling: the build stops if Offer no longer satisfies the concept from the
  // identity binding header.
  static_assert(core::HasIdentityFields<Offer>);
}

// A whole number written as 1.0 is still a floating point value and is refused for a u32. In the
// array form the first three elements are required and the rest default, so three are accepted,
// two are too few and 19 exceed the 18 fields.
TEST(SignalOffer, DecodeRefusalsAndLeniency) {
  struct Case {
    const char* payload;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"ufrag":"u","pwd":"p","fingerprint":"f","mc_udp_port":65536})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"ufrag":"u","pwd":"p","fingerprint":"f","mc_paths":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"ufrag":"u","pwd":"p","fingerprint":"f","wire_rev":1.0})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"ufrag":"u","pwd":"p","fingerprint":"f","require_verify":null})",
       "invalid type: null, expected a boolean"},
      {R"({"ufrag":"u","pwd":"p","fingerprint":"f","caps":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"ufrag":"u","pwd":"p"})", "missing field `fingerprint`"},
      {R"(["u","p"])", "invalid length 2, expected struct Offer with 18 elements"},
      {R"(["u","p","f","","","","","",0,0,"",false,false,0,0,[],"","",1])",
       "invalid length 19, expected struct Offer with 18 elements"},
      {R"("u")", "invalid type: string \"u\", expected struct Offer"},
      {R"({"ufrag":"u","pwd":"p","fingerprint":"f","extra":{"x":[null]}})", nullptr},
      {R"(["u","p","f"])", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = decode_offer_payload(Json::parse(c.payload));
    // Accepted rows share these two checks, so a new one must also carry ufrag "u" and fingerprint
    // "f".
    if (!c.error) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->ufrag, "u");
      EXPECT_EQ(r->fingerprint, "f");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Through the envelope: a repeated member counts with its last value; no payload gives none.
  auto env = decode_envelope(R"({"type":"answer","code":"R","payload":{"ufrag":"a","ufrag":"b","pwd":"","fingerprint":""}})");
  ASSERT_TRUE(env);
  EXPECT_EQ(decode_offer(*env)->ufrag, "b");
  // The right message type is not enough; without a payload there is nothing to decode.
  EXPECT_FALSE(decode_offer(Envelope{MsgType::Offer, "R", std::nullopt, std::nullopt}));
}

// prepare_offer reads the limits stored last, so the calls to store_last_limits between the checks
// change its result for the same argument.
TEST(SignalOffer, PrepareFillsRevisionsAndFiltersDisabledCaps) {
  Offer o;
  o.caps = {"zstd"};
  auto p = prepare_offer(o);
  EXPECT_EQ(p.wire_rev, 1u);
  EXPECT_EQ(p.wire_min, 1u);
  // The list is replaced, not extended: "zstd" from the argument is gone.
  EXPECT_EQ(p.caps, (Caps{"redial", "fec", "cv", "cvlayer", "st-invite"}));
  EXPECT_EQ(o.caps, Caps{"zstd"});  // argument untouched

  // Disabled names are taken out and the others keep their order. Whole names are compared, so
  // disabling "cv" leaves "cvlayer" in place.
  store_last_limits(Limits{"", 0, "", "", "", "", "", {"fec", "cv"}, {}});
  EXPECT_EQ(prepare_offer(o).caps, (Caps{"redial", "cvlayer", "st-invite"}));
  // "FEC" does not match "fec", so all five capabilities remain.
  store_last_limits(Limits{"", 0, "", "", "", "", "", {"FEC"}, {}});
  EXPECT_EQ(prepare_offer(o).caps.size(), 5u);
  // An offer that already has a wire revision comes back unchanged: wire_min is not filled in and
  // the caps stay as {"zstd"}.
  o.wire_rev = 3;
  EXPECT_EQ(prepare_offer(o), o);
}

// Plan and maxBytes are written even at their defaults, the other members just when set.
TEST(SignalNotices, LimitsWriteExactly) {
  EXPECT_EQ(compact(encode_limits(Limits{})), R"({"maxBytes":0,"plan":""})");
  EXPECT_EQ(compact(encode_limits(Limits{"premium", 0, "", "", "", "", "", {}, {"tag", "chat"}})),
            R"({"maxBytes":0,"plan":"premium","serverCaps":["tag","chat"]})");
  // Limits is filled by position and several neighbours are strings, so swapping two fields would
  // still compile. Distinct values in each place make such a swap visible in the text. 524288000
  // is 500 * 1024 * 1024.
  Limits all{"free", 524288000, "0.27.0", "0.28.0", "2030-01-01", "https://x/dl", "n", {"fec"}, {"tag"}};
  EXPECT_EQ(compact(encode_limits(all)),
            R"({"disabledCaps":["fec"],"hardAfter":"2030-01-01","latestApp":"0.28.0","maxBytes":524288000,)"
            R"("minApp":"0.27.0","notice":"n","plan":"free","serverCaps":["tag"],"updateUrl":"https://x/dl"})");
  EXPECT_EQ(decode_limits(encode_limits(all)), all);
}

// Plan is the one required member; maxBytes and the rest default, in the array form as well, where
// the list may stop early.
TEST(SignalNotices, LimitsReading) {
  EXPECT_EQ(decode_limits(payload_of(R"({"plan":"free"})")), (Limits{"free"}));
  EXPECT_EQ(decode_limits(payload_of(R"(["basic",1000])")), (Limits{"basic", 1000}));
  EXPECT_EQ(decode_limits(payload_of(R"({"plan":"a","plan":"b","zz":null})"))->plan, "b");
  // The number 1e3 is whole but parses as floating point, so it is refused and shown as 1000.0. An
  // empty array is refused for its length, whereas an object without plan names the missing field.
  struct Case {
    const char* payload;
    const char* error;
  } refused[] = {
      {R"({"maxBytes":1})", "missing field `plan`"},
      {R"({"plan":"","maxBytes":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"plan":"","maxBytes":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"plan":"","maxBytes":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"plan":"","maxBytes":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"plan":"","notice":null})", "invalid type: null, expected a string"},
      {R"(["a",0,"","","","","",[],[],1])", "invalid length 10, expected struct Limits with 9 elements"},
      {R"([])", "invalid length 0, expected struct Limits with 9 elements"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.payload);
    // read_limits gives the reason for a refusal. decode_limits, below, takes an optional payload
    // and turns the same refusal into an empty result.
    auto r = read_limits(Json::parse(c.payload));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(decode_limits(Json::parse(c.payload)));
  }
  EXPECT_FALSE(decode_limits(std::nullopt));
}

// encode_signal_error writes the upgradeRequired code by itself, and adds minApp and updateUrl
// when given. error_frame writes the message alone. Both escape quotes, and the backslash in the
// room code is doubled as well.
TEST(SignalNotices, ErrorFramesEscapeAndFallBack) {
  EXPECT_EQ(encode_signal_error("R", "say \"hi\"", "", ""),
            R"({"type":"error","code":"R","payload":{"code":"upgradeRequired","message":"say \"hi\""}})");
  EXPECT_EQ(encode_signal_error("", "m", "0.28.0", "https://u"),
            R"({"type":"error","code":"","payload":{"code":"upgradeRequired","message":"m","minApp":"0.28.0","updateUrl":"https://u"}})");
  EXPECT_EQ(error_frame("R\\", "say \"hi\"\n"),
            R"({"type":"error","code":"R\\","payload":{"message":"say \"hi\"\n"}})");
  EXPECT_EQ(decode_signal_error(payload_of(R"({"message":"m","code":"c"})")),
            (SignalError{"m", "c", "", ""}));
  // Message is required on reading; a code alone is not enough.
  EXPECT_FALSE(decode_signal_error(payload_of(R"({"code":"upgradeRequired"})")));
  // Pins the length of the fixed text in bytes, so an edit to it has to be made here too.
  EXPECT_EQ(kSignalUnauthorizedText.size(), 120u);
}

// Follows the cells through one session: the plan, the last limits and the last upgrade notice are
// stored apart and have different lifetimes.
TEST(SignalCells, PlanLimitsAndUpgradeCells) {
  EXPECT_FALSE(session_cell_get());
  EXPECT_TRUE(disabled_caps().empty());
  EXPECT_EQ(filter_disabled_caps({"redial", "fec", "cv"}), (Caps{"redial", "fec", "cv"}));
  session_cell_set("premium", 7);
  // Two spellings are disabled, but just "fec" is in the list being filtered, so one entry goes
  // and "redial" and "cv" stay.
  store_last_limits(Limits{"premium", 7, "", "", "", "", "", {"fec", "FEC"}, {}});
  store_last_upgrade_required(SignalError{"old", "upgradeRequired", "1", "u"});
  EXPECT_EQ(filter_disabled_caps({"redial", "fec", "cv"}), (Caps{"redial", "cv"}));
  // Clears the limits and the upgrade notice, and with the limits the disabled caps. The plan has
  // to be cleared separately.
  reset_session_cells();
  EXPECT_FALSE(last_limits());
  EXPECT_FALSE(upgrade_required_info());
  EXPECT_EQ(session_cell_get(), (PlanCell{"premium", 7}));  // survives a new connection
  clear_plan_cell();
  EXPECT_FALSE(session_cell_get());
}

TEST(SignalTagEvent, WritesExactly) {
  EXPECT_EQ(encode_tag_event(TagEvent{"message"}),
            R"({"type":"tagEvent","code":"","payload":{"kind":"message"}})");
  TagEvent offer{"offer", "x", "", {{"a.txt", 3}}, 3};
  EXPECT_EQ(encode_tag_event(offer),
            R"({"type":"tagEvent","code":"","payload":{"files":[{"n":"a.txt","s":3}],"id":"x","kind":"offer","totalBytes":3}})");
  // Fills all 11 fields by position: kind, id, from, files, totalBytes, key, room, expiresAt,
  // body, ts, replay. The negative times show that both are signed. The second file has size 0 and
  // still writes "s", because the reader refuses a file without it.
  TagEvent all{"offer", "i", "f", {{"a", 1}, {"b", 0}}, 1, "k", "r", -5, "b", -6, true};
  EXPECT_EQ(compact(tag_event_payload(all)),
            R"({"body":"b","expiresAt":-5,"files":[{"n":"a","s":1},{"n":"b","s":0}],"from":"f","id":"i",)"
            R"("key":"k","kind":"offer","replay":true,"room":"r","totalBytes":1,"ts":-6})");
  EXPECT_EQ(decode_tag_event(tag_event_payload(all)), all);
}

TEST(SignalTagEvent, Reading) {
  auto e = decode_tag_event(payload_of(R"({"kind":"contactRequest","from":"peer","replay":true,"zz":[1]})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (TagEvent{"contactRequest", "", "peer", {}, 0, "", "", 0, "", 0, true}));
  EXPECT_EQ(decode_tag_event(payload_of(R"({"kind":"offer","expiresAt":-1})"))->expires_at, -1);
  // The array form also nests: a file may be given as name and size by position.
  EXPECT_EQ(decode_tag_event(payload_of(R"(["offer","x","f",[["a",1]]])"))->files,
            (std::vector<TagFile>{{"a", 1}}));
  // 9223372036854775808 is 2^63, one above the largest i64. Replay must be a real boolean; neither
  // 1 nor "true" is converted. Errors inside a file entry come through with the same texts as
  // those of the event itself.
  struct Case {
    const char* payload;
    const char* error;
  } refused[] = {
      {R"({"from":"x"})", "missing field `kind`"},
      {R"({"kind":null})", "invalid type: null, expected a string"},
      {R"({"kind":"offer","files":[{"n":"a"}]})", "missing field `s`"},
      {R"({"kind":"offer","files":[{"n":"a","s":-1}]})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"offer","files":[{"n":"a","s":"1"}]})", "invalid type: string \"1\", expected u64"},
      {R"({"kind":"offer","files":[["a"]]})", "invalid length 1, expected struct TagFile with 2 elements"},
      {R"({"kind":"offer","totalBytes":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"offer","ts":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"kind":"offer","replay":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"kind":"offer","replay":1})", "invalid type: integer `1`, expected a boolean"},
      {R"(["a","","",[],0,"","",0,"",0,false,1])", "invalid length 12, expected struct TagEvent with 11 elements"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.payload);
    // As with the limits, read_tag_event keeps the reason and decode_tag_event reduces it to an
    // empty result.
    auto r = read_tag_event(Json::parse(c.payload));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(decode_tag_event(Json::parse(c.payload)));
  }
}

// Four bytes give "AAEC" for the first three and "Aw==" for the last. The byte 3 is 00000011: its
// first six bits give "A", the last two plus four zero bits give 110000, which is "w".
TEST(SignalRelayData, StrictBase64) {
  core::Bytes four{0, 1, 2, 3};
  EXPECT_EQ(read_relay_data(Json::parse(R"({"data":"AAECAw=="})"))->data, four);
  EXPECT_EQ(read_relay_data(Json::parse(R"(["AAECAw=="])"))->data, four);
  EXPECT_EQ(read_relay_data(Json::parse(R"({"data":""})"))->data, core::Bytes{});
  EXPECT_EQ(compact(relay_data_payload(RelayData{four})), R"({"data":"AAECAw=="})");
  // Missing padding, inner spaces and the URL alphabet are refused. So is "Ax==": "x" is 110001,
  // which leaves a set bit in the unused part, so one byte string has just one accepted spelling.
  for (const char* bad : {R"({"data":"AAECAw"})", R"({"data":"AAECAx=="})", R"({"data":"AAEC Aw=="})",
                          R"({"data":"-_-_"})", R"({"data":null})", R"({"x":"AAECAw=="})",
                          R"(["AAECAw==","x"])", R"([])", R"("AAECAw==")"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_relay_data(Json::parse(bad)));
  }
}

// Nine entries go in, one more than the limit of eight; the entry at the end, r8, is the one
// dropped.
TEST(ReportListTest, ClampsCountTextsAndDurations) {
  std::vector<RungOutcome> in;
  for (int i = 0; i < 9; ++i) in.push_back({"r" + std::to_string(i), 5, ""});
  // One byte over the limit of 24, so the last one is cut off.
  in[0].rung = std::string(25, 'a');
  in[1].rung = std::string(22, 'b') + "\xC3\xA9";  // 24 bytes exactly
  // Cutting at 24 would keep 0xC3 and lose 0xA9, so the cut moves back to 23 and the text stays
  // valid UTF-8.
  in[2].err = std::string(23, 'c') + "\xC3\xA9";   // 25 bytes: the character would be split
  // 2^32 is lowered to 4294967295, the largest u32, not wrapped to 0. The next entry holds that
  // maximum and must pass unchanged.
  in[3].ms = 4294967296ull;
  in[4].ms = 4294967295ull;
  auto out = clamp_entries(in);
  // Must stop here on a mismatch, since the lines below index up to 7.
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[7].rung, "r7");
  EXPECT_EQ(out[0].rung, std::string(24, 'a'));
  EXPECT_EQ(out[1].rung, in[1].rung);
  EXPECT_EQ(out[2].err, std::string(23, 'c'));
  EXPECT_EQ(out[3].ms, 4294967295ull);
  EXPECT_EQ(out[4].ms, 4294967295ull);
  EXPECT_EQ(out[5].ms, 5u);
  EXPECT_TRUE(clamp_entries({}).empty());
}

// Names are accepted from a fixed set and matched whole.
TEST(ReportLists, OnlyTheTransportNamesTheClientsReport) {
  for (const char* name : {"quic-direct", "quic-direct-v6", "https-direct", "https-direct-v6", "quic-turn", "ws-relay",
                           "https-relay", "speedtest"}) {
    EXPECT_TRUE(reported_transport(name)) << name;
  }
  // Near misses: a bare prefix, other capitals, a trailing space and a doubled suffix are refused,
  // so the check neither trims, folds case nor matches by prefix.
  for (const char* name : {"", "made-up-transport", "quic", "https", "https-intent", "Quic-Direct", "quic-direct ",
                           "quic-direct-v6-v6"}) {
    EXPECT_FALSE(reported_transport(name)) << name;
  }
}

}  // namespace
}  // namespace nilvo::signal
