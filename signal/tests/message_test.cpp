// Envelope and small payloads: byte-exact writing, strict reading.
#include "signal/message.hpp"

#include "core/crypto.hpp"
#include "core/strict_json.hpp"

#include <gtest/gtest.h>

namespace nilvo::signal {
namespace {

using Json = nlohmann::json;

// Builds an envelope in one line for the tables below. The text and payload are taken by value and
// moved in, so a caller can pass temporaries. Passing nullopt for the role, or leaving out the
// payload, drops that key from the written text instead of writing null.
Envelope env(MsgType t, std::string code, std::optional<Role> role,
             std::optional<Json> payload = std::nullopt) {
  return Envelope{t, std::move(code), role, std::move(payload)};
}

// An envelope that fails to encode makes value() throw, and gtest reports that as a failed test,
// so callers can compare the text directly.
std::string enc(const Envelope& e) { return encode_envelope(e).value(); }

// Walks the enumerators by number, which needs them to run without gaps from 0 to kMsgTypeCount -
// 1.
TEST(SignalMessage, TypeNamesRoundTripAndAreCaseSensitive) {
  for (std::size_t i = 0; i < kMsgTypeCount; ++i) {
    auto t = static_cast<MsgType>(i);
    EXPECT_EQ(decode_msg_type(msg_type_name(t)), t);
  }
  // The loop would also pass if a name were misspelled the same way in both directions. These two
  // literals pin the camelCase spelling that goes on the wire.
  EXPECT_EQ(msg_type_name(MsgType::PeerJoined), "peerJoined");
  EXPECT_EQ(msg_type_name(MsgType::TagEvent), "tagEvent");
  // A capital first letter is enough to be refused: names match byte for byte, for types and for
  // roles.
  EXPECT_FALSE(decode_msg_type("Join"));
  EXPECT_FALSE(decode_role("Sender"));
}

// Every message type: the exact text written, and reading it back gives the same envelope.
TEST(SignalMessage, EveryTypeWritesExactlyAndRoundTrips) {
  // 32 bytes of value 7 encode to 44 base64 characters: ten groups of three give "BwcH" ten times,
  // and the last two bytes give "Bwc=". The remaining fields hold their defaults, so the row that
  // uses this value writes commit alone.
  SasCommit commit{core::base64_encode(core::Bytes(32, 7)), "", 0, std::nullopt};
  // Each row serves both directions: the envelope must write exactly this text, and this text must
  // read back as an equal envelope.
  struct Case {
    Envelope e;
    std::string text;
  } cases[] = {
      {env(MsgType::Join, "ABC", Role::Sender,
           join_payload({"ABC", Role::Sender, false, "0.27.2", "windows", 1, 1})),
       R"({"type":"join","code":"ABC","role":"sender","payload":{"allowFanout":false,"appVersion":"0.27.2","code":"ABC","platform":"windows","role":"sender","sigRev":1,"wireRev":1}})"},
      {env(MsgType::PeerJoined, "R", std::nullopt), R"({"type":"peerJoined","code":"R"})"},
      {env(MsgType::Offer, "R", Role::Sender, Json{{"ufrag", "u"}}),
       R"({"type":"offer","code":"R","role":"sender","payload":{"ufrag":"u"}})"},
      {env(MsgType::Answer, "R", Role::Receiver, Json{{"pwd", "p"}}),
       R"({"type":"answer","code":"R","role":"receiver","payload":{"pwd":"p"}})"},
      {env(MsgType::Candidate, "R", Role::Sender, candidate_payload({""})),
       R"({"type":"candidate","code":"R","role":"sender","payload":{"candidate":""}})"},
      {env(MsgType::Fingerprint, "R", Role::Receiver, fingerprint_payload({"ab"})),
       R"({"type":"fingerprint","code":"R","role":"receiver","payload":{"fingerprint":"ab"}})"},
      {env(MsgType::Bye, "R", Role::Sender, Json{{"message", ""}}),
       R"({"type":"bye","code":"R","role":"sender","payload":{"message":""}})"},
      {env(MsgType::Error, "", std::nullopt, Json{{"message", "x"}}),
       R"({"type":"error","code":"","payload":{"message":"x"}})"},
      {env(MsgType::RelayData, "R", Role::Sender, Json{{"data", "AAECAw=="}}),
       R"({"type":"relayData","code":"R","role":"sender","payload":{"data":"AAECAw=="}})"},
      {env(MsgType::Assign, "R", std::nullopt, assign_payload({"R-2"})),
       R"({"type":"assign","code":"R","payload":{"room":"R-2"}})"},
      {env(MsgType::Turn, "R", std::nullopt, turn_payload({{"turn:a:3478", "turns:b"}, "u", "c"})),
       R"({"type":"turn","code":"R","payload":{"credential":"c","urls":["turn:a:3478","turns:b"],"username":"u"}})"},
      {env(MsgType::Limits, "", std::nullopt, Json{{"plan", ""}, {"maxBytes", 0u}}),
       R"({"type":"limits","code":"","payload":{"maxBytes":0,"plan":""}})"},
      {env(MsgType::Stats, "R", Role::Receiver, stats_payload({})),
       R"({"type":"stats","code":"R","role":"receiver","payload":{"bytes":0}})"},
      {env(MsgType::SasCommit, "R", Role::Sender, sas_commit_payload(commit)),
       R"({"type":"sasCommit","code":"R","role":"sender","payload":{"commit":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc="}})"},
      {env(MsgType::TagSub, "", std::nullopt), R"({"type":"tagSub","code":""})"},
      {env(MsgType::TagEvent, "", std::nullopt, Json{{"kind", "message"}}),
       R"({"type":"tagEvent","code":"","payload":{"kind":"message"}})"},
  };
  // A message type added to the enum raises kMsgTypeCount and stops the build until a row is added
  // here. Just the counts are compared, so keep one row per type.
  static_assert(std::size(cases) == kMsgTypeCount);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The envelope keys come out in the fixed order type, code, role, payload, while payload keys
    // are sorted by name, because nlohmann::json keeps object members in a sorted map. In the join
    // row allowFanout therefore precedes code, although code is the first initializer.
    EXPECT_EQ(enc(c.e), c.text);
    auto back = decode_envelope(c.text);
    // Must be an ASSERT: the next check dereferences the result, which is undefined when it holds
    // an error. The streamed error() is evaluated only when the check fails.
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.e);
  }
}

// Counterpart of the commit and stats rows above, which hold defaults: once set, phase and epoch
// are written, again in sorted order.
TEST(SignalMessage, PayloadsWriteSortedAndOmitDefaults) {
  EXPECT_EQ(enc(env(MsgType::SasCommit, "R", Role::Sender,
                    sas_commit_payload({"c", "ice", 2, std::nullopt}))),
            R"({"type":"sasCommit","code":"R","role":"sender","payload":{"commit":"c","epoch":2,"phase":"ice"}})");
  // The second rung is all defaults and shrinks to {}, but it keeps its place in the array, so the
  // number of rungs and their order survive. In the stats row above bytes is written even at 0,
  // while files, rungs and transport disappear.
  Stats s{"quic-direct", 10, 3, {{"ice", 12, "boom"}, {"", 0, ""}}};
  EXPECT_EQ(core::json_compact(stats_payload(s)),
            R"({"bytes":10,"files":3,"rungs":[{"err":"boom","ms":12,"rung":"ice"},{}],"transport":"quic-direct"})");
  // Reading {} back must yield an all-default rung, otherwise leaving out defaults would lose
  // data.
  EXPECT_EQ(decode_stats(stats_payload(s)), s);
}

TEST(SignalMessage, StringsEscapeOnlyWhatTheProtocolEscapes) {
  std::string code = "a\"b\\c\b\t\n\f\r\x01\x1f/\xC3\xA9\x7f";
  EXPECT_EQ(enc(env(MsgType::TagSub, code, std::nullopt)),
            "{\"type\":\"tagSub\",\"code\":\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f/\xC3\xA9\x7f\"}");
}

// Null for role or payload counts as absent. Unknown keys are skipped, even when repeated, unlike
// a repeated type or code, which is refused below. The array form is positional (type, code, role,
// payload) and may stop after code. Inside the payload a repeated key keeps its last value, and
// the payload may be any JSON value, such as a bare string.
TEST(SignalMessage, ReaderAcceptsVariants) {
  struct Case {
    const char* text;
    Envelope want;
  } cases[] = {
      {R"({"code":"R","type":"bye","role":null,"payload":null})", env(MsgType::Bye, "R", std::nullopt)},
      {R"({"type":"bye","x":[1,{"y":null}],"code":"R","x":2})", env(MsgType::Bye, "R", std::nullopt)},
      {" \t\r\n{\"type\":\"bye\",\"code\":\"R\"} \r\n\t", env(MsgType::Bye, "R", std::nullopt)},
      {R"(["offer","R","sender",{"a":1}])", env(MsgType::Offer, "R", Role::Sender, Json{{"a", 1}})},
      {R"(["bye","R"])", env(MsgType::Bye, "R", std::nullopt)},
      {R"({"type":"offer","code":"R","payload":{"a":1,"a":2}})",
       env(MsgType::Offer, "R", std::nullopt, Json{{"a", 2}})},
      {R"({"type":"offer","code":"R","payload":"text"})", env(MsgType::Offer, "R", std::nullopt, Json("text"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = decode_envelope(c.text);
    // Stops before the dereference below, and prints the reader's reason when a variant is
    // refused.
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(*e, c.want);
  }
}

// Texts are compared whole, position included. The column counts bytes from 1 up to where reading
// stopped: in the row with type Join, the opening brace, key and colon take 8 bytes and the quoted
// name 6 more, hence column 14. A missing field is reported at the last byte before the closing
// brace.
TEST(SignalMessage, ReaderRefusalsAndTheirTexts) {
  // 127 arrays plus the envelope object make 128 levels, the first depth that is refused.
  std::string deep = std::string(127, '[') + std::string(127, ']');
  // 128 arrays plus the envelope object make 129 levels, past the limit by two.
  std::string deeper = std::string(128, '[') + std::string(128, ']');
  // The error column selects the check: an empty one asks just for a refusal, the recursion text
  // is searched for as a part, and any other text must match exactly.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"type":"Join","code":""})",
       "unknown variant `Join`, expected one of `join`, `peerJoined`, `offer`, `answer`, "
       "`candidate`, `fingerprint`, `bye`, `error`, `relayData`, `assign`, `turn`, `limits`, "
       "`stats`, `sasCommit`, `tagSub`, `tagEvent` at line 1 column 14"},
      {R"({"type":"bye","type":"bye","code":""})", "duplicate field `type` at line 1 column 20"},
      {R"({"type":"bye","code":"","code":""})", "duplicate field `code` at line 1 column 30"},
      {R"({"type":"bye"})", "missing field `code` at line 1 column 13"},
      {R"({"code":""})", "missing field `type` at line 1 column 10"},
      {R"({"type":"bye","code":null})", "invalid type: null, expected a string at line 1 column 25"},
      {R"({"type":"bye","code":"","role":"Sender"})",
       "unknown variant `Sender`, expected `sender` or `receiver` at line 1 column 39"},
      {R"({"type":"bye","code":""}x)", "trailing characters at line 1 column 25"},
      {R"({"type":"bye","code":""},)", "trailing characters at line 1 column 25"},
      {R"(["bye"])", "invalid length 1, expected struct Envelope with 4 elements at line 1 column 6"},
      {R"(["bye","R",null,null,1])", "trailing characters at line 1 column 22"},
      {R"("bye")", "invalid type: string \"bye\", expected struct Envelope at line 1 column 5"},
      {R"({"type":"bye","code":"","payload":)" + deep + "}", ""},
      {R"({"type":"bye","code":"","payload":)" + deeper + "}", "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = decode_envelope(c.text);
    if (c.error.empty()) {
      EXPECT_FALSE(e) << "126 levels inside the envelope make 127 in all";
      continue;
    }
    ASSERT_FALSE(e);
    // The recursion message is looked for inside the error, so whatever surrounds it, such as a
    // position, is left open.
    if (c.error == "recursion limit exceeded") {
      EXPECT_NE(e.error().find(c.error), std::string::npos) << e.error();
    } else {
      EXPECT_EQ(e.error(), c.error);
    }
  }
  // 126 levels inside the envelope object: 127 in all, accepted.
  std::string ok = R"({"type":"bye","code":"","payload":)" + std::string(126, '[') +
                   std::string(126, ']') + "}";
  // The accepting side of the limit. Together with the 127-array row it fixes the boundary
  // exactly, so a change of one level either way fails this test.
  EXPECT_TRUE(decode_envelope(ok));
}

// These readers get JSON that is already parsed, so their messages carry no line or column, unlike
// the envelope's.
TEST(SignalMessage, PayloadRefusalsAndTheirTexts) {
  struct Case {
    const char* what;
    // One plain function pointer type for all rows. The readers return different value types, so
    // the success value is dropped and just the error text is kept.
    std::expected<void, std::string> (*read)(const Json&);
    Json payload;
    std::string error;
  };
// Wraps a reader in a lambda that drops its value. It captures nothing, which is what lets it
// convert to the function pointer in Case.
#define READER(fn) [](const Json& p) -> std::expected<void, std::string> { \
    auto r = fn(p);                                                         \
    if (!r) return std::unexpected(r.error());                              \
    return {};                                                              \
  }
  // "invalid value" means the right kind of number but out of range: 4294967296 is 2^32, one more
  // than a u32 holds, and -1 does not fit a u64. "invalid type" means the wrong kind, such as 1.5,
  // null or a quoted number. An array is read by position, so its length is checked first.
  Case cases[] = {
      {"sasCommit without commit", READER(decode_sas_commit), Json::parse(R"({"phase":"ice"})"),
       "missing field `commit`"},
      {"epoch too wide", READER(decode_sas_commit), Json::parse(R"({"commit":"c","epoch":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"turn without credential", READER(decode_turn), Json::parse(R"({"urls":[],"username":"u"})"),
       "missing field `credential`"},
      {"turn urls of numbers", READER(decode_turn),
       Json::parse(R"({"urls":[1],"username":"u","credential":"c"})"),
       "invalid type: integer `1`, expected a string"},
      {"stats bytes -1", READER(decode_stats), Json::parse(R"({"bytes":-1})"),
       "invalid value: integer `-1`, expected u64"},
      {"stats bytes 1.5", READER(decode_stats), Json::parse(R"({"bytes":1.5})"),
       "invalid type: floating point `1.5`, expected u64"},
      {"candidate null", READER(decode_candidate), Json::parse(R"({"candidate":null})"),
       "invalid type: null, expected a string"},
      {"candidate of two", READER(decode_candidate), Json::parse(R"(["a","b"])"),
       "invalid length 2, expected struct Candidate with 1 elements"},
      {"candidate bare string", READER(decode_candidate), Json("a"),
       "invalid type: string \"a\", expected struct Candidate"},
      {"assign empty array", READER(decode_assign), Json::array(),
       "invalid length 0, expected struct Assign with 1 elements"},
      {"join bad role", READER(decode_join), Json::parse(R"({"code":"c","role":"Sender"})"),
       "unknown variant `Sender`, expected `sender` or `receiver`"},
      {"fingerprint bool", READER(decode_fingerprint), Json::parse(R"({"fingerprint":true})"),
       "invalid type: boolean `true`, expected a string"},
      {"rung ms as text", READER(decode_stats), Json::parse(R"({"rungs":[{"ms":"1"}]})"),
       "invalid type: string \"1\", expected u64"},
  };
#undef READER
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.read(c.payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// Members that are absent take their defaults. Bytes may be missing on reading although the writer
// puts it out even at 0.
TEST(SignalMessage, PayloadReadingDefaultsOrderAndLastValue) {
  EXPECT_EQ(decode_sas_commit(Json::parse(R"({"commit":"c"})")), (SasCommit{"c", "", 0, std::nullopt}));
  EXPECT_EQ(decode_stats(Json::object()), Stats{});
  EXPECT_EQ(decode_candidate(Json::parse(R"(["x"])")), Candidate{"x"});
  // The keys stand in reverse order with an unknown one at the end, to show that neither matters
  // in the object form.
  auto a = Json::parse(R"({"wireRev":1,"sigRev":1,"platform":"windows","appVersion":"v","allowFanout":true,"role":"receiver","code":"C","z":null})");
  // The same join by position: code, role, allowFanout, appVersion, platform, wireRev, sigRev.
  auto b = Json::parse(R"(["C","receiver",true,"v","windows",1,1])");
  EXPECT_EQ(decode_join(a), decode_join(b));
  // Two equal errors would also compare equal above, so this looks at a field of the value itself.
  EXPECT_EQ(decode_join(a)->role, Role::Receiver);
  // A member given twice in the text keeps its last value (the envelope keeps one per name).
  auto e = decode_envelope(R"({"type":"assign","code":"","payload":{"room":"a","room":"b"}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(decode_assign(*e->payload), Assign{"b"});
}

// The route offer beside a commitment is optional both ways: absent it is left out and read as
// none; present it goes out as "routes" and "forced"; a malformed one (not an array of short
// texts, too many keys) is read as none and never costs the commitment.
TEST(SignalMessage, RouteOfferBesideTheCommitment) {
  EXPECT_EQ(sas_commit_payload(SasCommit{"c", "ice", 1, std::nullopt}).dump(), R"({"commit":"c","epoch":1,"phase":"ice"})");
  // The keys are not in alphabetical order, which shows that the route list keeps its order while
  // the member names around it are sorted.
  const SasCommit told{"c", "", 0, RouteOffer{{"ice", "turn", "relay"}, "quic"}};
  EXPECT_EQ(sas_commit_payload(told).dump(), R"({"commit":"c","forced":"quic","routes":["ice","turn","relay"]})");
  EXPECT_EQ(decode_sas_commit(sas_commit_payload(told)), told);
  // An offer that is present but lists nothing is different from no offer: it still writes an
  // empty routes array, and reading that must give an offer again.
  const SasCommit none{"c", "", 0, RouteOffer{{}, ""}};
  EXPECT_EQ(sas_commit_payload(none).dump(), R"({"commit":"c","routes":[]})");
  EXPECT_EQ(decode_sas_commit(sas_commit_payload(none)), none);
  // One bad part drops the whole offer, not just that part: the number 3 takes the valid "ice"
  // with it, and so does a forced value of the wrong type.
  for (const char* text : {R"({"commit":"c","routes":"ice"})", R"({"commit":"c","routes":["ice",3]})",
                           R"({"commit":"c","routes":["ice"],"forced":1})",
                           R"({"commit":"c","routes":["a","a","a","a","a","a","a","a","a","a","a","a","a","a","a","a","a"]})",
                           R"({"commit":"c","routes":["xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"]})"}) {
    SCOPED_TRACE(text);
    auto read = decode_sas_commit(Json::parse(text));
    // The commitment must still be read, so a malformed offer may not surface as an error.
    ASSERT_TRUE(read);
    EXPECT_EQ(read->commit, "c");
    EXPECT_FALSE(read->offer);
  }
}

}  // namespace
}  // namespace nilvo::signal
