// The tag directory and contact routes on a real hub over loopback, with tokens from a local
// issuer and the tables in a PostgreSQL test cluster.
#include "signal-server/tags/tests/support/tag_hub.hpp"

#include "signal-server/rendezvous/outbox.hpp"
#include "signal-server/tags/tag_directory.hpp"
#include "signal-server/tags/tag_messages.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>

namespace nilvo::signal_server {
namespace {

using nlohmann::json;
using testing::error_of;
using testing::kKeyA;
using testing::kKeyB;
using testing::TagHubTest;

// Sends the requests as JSON over HTTP on behalf of a named account. SetUp makes only the cluster,
// so each test starts its hub itself, and since googletest builds a new fixture for each test,
// accounts such as "a" and "b" can be reused without meeting rows left by another test.
class TagDirectory : public TagHubTest {
 protected:
  net::HttpClientResponse post(const std::string& path, const std::string& user, const json& body) {
    return send("POST", path, bearer(user), body.dump());
  }
  // An empty key leaves `pubkey` out of the body instead of sending an empty string, so the
  // two-argument form is a claim without a key.
  net::HttpClientResponse claim(const std::string& user, const std::string& tag, const std::string& key = "") {
    json body{{"tag", tag}};
    if (!key.empty()) body["pubkey"] = key;
    return post("/tag/claim", user, body);
  }
  // A body that is not JSON becomes a discarded value instead of an exception, so a comparison
  // with the expected JSON fails and reports it.
  json body_of(const net::HttpClientResponse& r) { return json::parse(r.body, nullptr, false); }
};

TEST_F(TagDirectory, ClaimOwnsOneTagPerAccountAndKeepsTheFirstKey) {
  start_hub();
  // The leading @ is dropped and the letters are lowered before the tag is stored, which is why
  // the reply below says "alice".
  auto first = claim("u1", "@Alice");
  ASSERT_EQ(first.status, 200) << first.body;
  // The body is compared as text, so the order of the members is part of what is checked.
  EXPECT_EQ(first.body, R"({"claimed":true,"enabled":true,"hasKey":false,"tag":"alice"})");
  EXPECT_EQ(sql("SELECT count(*) FROM tag_users WHERE pubkey IS NULL AND pubkey_set_at IS NULL").int8(0, 0), 1);
  // Repeating the claim of one's own tag may still add a key as long as none is stored.
  EXPECT_EQ(claim("u1", "alice", kKeyA).body, R"({"claimed":true,"enabled":true,"hasKey":true,"tag":"alice"})");
  // A repeated claim with another key is refused, not answered as success with the old key
  // kept; the same key, or none, answers the profile.
  auto other = claim("u1", "alice", kKeyB);
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(error_of(other), kTagOtherKeyText);
  EXPECT_EQ(sql("SELECT pubkey FROM tag_users WHERE user_sub = 'u1'").text(0, 0), kKeyA);
  EXPECT_EQ(claim("u1", "alice", kKeyA).status, 200);
  EXPECT_EQ(claim("u1", "alice").status, 200);
  EXPECT_EQ(error_of(claim("u1", "bob")), "tag already claimed by this account");

  // Folded to lower case this is u1's tag. The suggestions start at alice_1 because the bare name
  // is held.
  auto taken = claim("u2", "ALICE");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body, R"({"error":"taken","suggestions":["alice_1","alice_2","alice_3","alice_4","alice_5"]})");

  struct Case {
    const char* tag;
    std::string key;
    const char* error;
  };
  // The key for carol has the right length, 44 characters, but decodes to 31 bytes: 40 characters
  // give 30 and the last group of two letters and two pads gives one. The last key is also 44
  // characters long but has padding in the middle. Its tag is already held by u1, so the 400 also
  // shows that the key is checked before the tag is looked up.
  const Case refused[] = {
      {"Admin", "", "reserved"},   {"me", "", "too short"},       {"1abc", "", "must start with a letter"},
      {"a b c", "", "invalid character"}, {"", "", "empty"},
      {"carol", std::string(42, 'A') + "==", "invalid pubkey"},
      {"alice", std::string(20, 'A') + "=" + std::string(22, 'A') + "=", "invalid pubkey"},
  };
  for (const auto& c : refused) {
    auto r = claim("u3", c.tag, c.key);
    EXPECT_EQ(r.status, 400) << c.tag;
    EXPECT_EQ(error_of(r), c.error) << c.tag;
  }
  // None of the refused claims left a row behind; an account without a tag is reported as enabled.
  EXPECT_EQ(body_of(get("/tag/me", bearer("u3"))), json::parse(R"({"claimed":false,"enabled":true,"hasKey":false,"tag":""})"));
  // Ten claims a minute: the eleventh is refused whatever it holds.
  for (int i = 0; i < 3; ++i) claim("u3", "zed");
  // The seven refused claims above and the three for "zed" make ten, so this is the eleventh for
  // u3. Without the limit it would be answered 200, as a repeated claim of the account's own tag.
  auto limited = claim("u3", "zed");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(error_of(limited), "rate limited");
}

TEST_F(TagDirectory, ConcurrentClaimsAnswerAsIfSequential) {
  start_hub();
  // Two accounts, one free tag: one wins, the other is told it is taken.
  auto a = std::async(std::launch::async, [&] { return claim("c1", "race"); });
  // The async launch policy puts each claim on a thread of its own, so the two requests can
  // overlap in the hub.
  auto b = std::async(std::launch::async, [&] { return claim("c2", "race"); });
  // Either claim may win, so the statuses are compared as a multiset, which ignores their order.
  std::multiset<long> statuses{a.get().status, b.get().status};
  EXPECT_EQ(statuses, (std::multiset<long>{200, 409}));
  // One account, two tags at once: one is its tag, the other answers the account's refusal.
  auto x = std::async(std::launch::async, [&] { return claim("c3", "one_tag"); });
  auto y = std::async(std::launch::async, [&] { return claim("c3", "two_tag"); });
  auto rx = x.get(), ry = y.get();
  EXPECT_EQ(std::multiset<long>({rx.status, ry.status}), (std::multiset<long>{200, 409}));
  // Neither tag was held by someone else, so the loser must hear about its own account and not
  // "taken". The 409 reply is picked by status because either request can be the loser.
  EXPECT_EQ(error_of(rx.status == 409 ? rx : ry), "tag already claimed by this account");
  EXPECT_EQ(sql("SELECT count(*) FROM tag_users WHERE user_sub = 'c3'").int8(0, 0), 1);
}

TEST_F(TagDirectory, SettingsKeyAndResolve) {
  start_hub();
  auto settings = [&](const std::string& user, const std::string& body) {
    return send("PUT", "/tag/settings", bearer(user), body);
  };
  // Settings and key both belong to a claimed tag; without one, each route refuses instead of
  // creating a row.
  EXPECT_EQ(error_of(settings("k1", R"({"enabled":false})")), "claim a tag first");
  EXPECT_EQ(error_of(post("/tag/key", "k1", {{"pubkey", kKeyA}})), "claim a tag first");
  ASSERT_EQ(claim("k1", "keyed").status, 200);
  // A tag without a key is answered just like one that does not exist.
  EXPECT_EQ(error_of(get("/tag/resolve/keyed", bearer("k2"))), "not found") << "no key yet";
  // In turn: an empty key, 43 characters without the padding, a character outside the standard
  // base64 alphabet, and a 44-character key that decodes to only 31 bytes.
  for (const auto& bad : {std::string(), std::string(43, 'A'), std::string(42, 'A') + "-=", std::string(42, 'A') + "=="}) {
    auto r = post("/tag/key", "k1", {{"pubkey", bad}});
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(error_of(r), "invalid pubkey");
  }
  EXPECT_EQ(post("/tag/key", "k1", {{"pubkey", kKeyA}}).body, "{}");
  EXPECT_EQ(body_of(get("/tag/resolve/@KEYED", bearer("k2"))), (json{{"tag", "keyed"}, {"pubkey", kKeyA}}));
  // Unlike a repeated claim, which refuses a different key with 409, this route overwrites the
  // stored one.
  EXPECT_EQ(post("/tag/key", "k1", {{"pubkey", kKeyB}}).status, 200);
  EXPECT_EQ(body_of(get("/tag/resolve/keyed", bearer("k2")))["pubkey"], kKeyB) << "the new key replaces the old";

  EXPECT_EQ(settings("k1", R"({"enabled":false})").body, R"({"enabled":false})");
  EXPECT_EQ(body_of(get("/tag/me", bearer("k1")))["enabled"], false);
  EXPECT_EQ(get("/tag/resolve/keyed", bearer("k2")).status, 404) << "a disabled tag does not resolve";
  EXPECT_EQ(settings("k1", R"({"enabled":true})").status, 200);
  EXPECT_EQ(get("/tag/resolve/keyed", bearer("k2")).status, 200);
  // Tags that break the naming rules get the same 404 as unknown ones, not a 400 with the reason:
  // too short, a leading digit, a space once decoded, and 36 letters.
  for (const auto* bad : {"ab", "9lives", "x%20y", "waytoolongtagthatgoesbeyondthirtytwo"}) {
    auto r = get(std::string("/tag/resolve/") + bad, bearer("k2"));
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(error_of(r), "not found") << bad;
  }
}

TEST_F(TagDirectory, CheckAndSuggest) {
  start_hub();
  EXPECT_EQ(get("/tag/check?tag=free_one", bearer("s1")).body, R"({"available":true})");
  ASSERT_EQ(claim("s1", "alice").status, 200);
  auto held = body_of(get("/tag/check?tag=Alice", bearer("s2")));
  EXPECT_EQ(held["available"], false);
  EXPECT_EQ(held["suggestions"][0], "alice_1");
  // A reserved name still serves as the base for suggestions, while a name that is too short, as
  // on the next line, is an error.
  EXPECT_EQ(body_of(get("/tag/check?tag=admin", bearer("s2")))["suggestions"][0], "admin_1");
  EXPECT_EQ(error_of(get("/tag/check?tag=me", bearer("s2"))), "too short");
  EXPECT_EQ(get("/tag/check", bearer("s2")).status, 400) << "no tag parameter";
  EXPECT_EQ(get("/tag/check?tag=a&tag=b", bearer("s2")).status, 400) << "a repeated parameter";

  // Fills alice_1 to alice_9 directly in the table, which avoids nine claims over HTTP. The values
  // are given by position, so this statement depends on the column order of tag_users.
  for (int i = 1; i <= 9; ++i) sql("INSERT INTO tag_users VALUES ('h" + std::to_string(i) + "', 'alice_" +
                                   std::to_string(i) + "', TRUE, NULL, NULL, 0, 0)");
  // With alice and its nine underscore forms taken, the free candidates begin with the plain
  // numbers, which start at 10 and go up by 7: 10, 17, 24, 31, 38.
  EXPECT_EQ(get("/tag/suggest?base=alice", bearer("s2")).body,
            R"({"suggestions":["alice10","alice17","alice24","alice31","alice38"]})");
  // The encoded %2B arrives as a plus sign. The base is cut there, the dot becomes an underscore
  // and the letters are lowered.
  EXPECT_EQ(body_of(get("/tag/suggest?base=John.Doe%2Bwork", bearer("s2")))["suggestions"][0], "john_doe");
  // A tag must start with a letter, so a base that starts with a digit gets a "u" in front.
  EXPECT_EQ(body_of(get("/tag/suggest?base=42", bearer("s2")))["suggestions"][0], "u42");
  EXPECT_EQ(body_of(get("/tag/suggest?base=%20%20", bearer("s2")))["suggestions"][0], "user") << "blank is absent";
  // The token is minted by hand because the fixture's token() sets no preferred_username. With no
  // base in the query, the suggestions come from that claim, cut at the at sign.
  auto named = test::key_a().token({{"sub", "s3"}, {"iss", testing::kTagIssuer}, {"aud", "nilvo"},
                                    {"exp", std::time(nullptr) + 600}, {"preferred_username", "Zoe.Q@example.org"}});
  EXPECT_EQ(body_of(get("/tag/suggest", "Bearer " + named))["suggestions"][0], "zoe_q");

  // The twenty candidates are the bare base, nine with an underscore and a digit, and ten with a
  // number. The base is shortened so that the suffix still fits in 32 characters: 30 letters plus
  // "_1", or 30 plus "10".
  auto cands = tag_suggestion_candidates(std::string(40, 'a'));
  ASSERT_EQ(cands.size(), 20u);
  EXPECT_EQ(cands[0], std::string(32, 'a'));
  EXPECT_EQ(cands[1], std::string(30, 'a') + "_1");
  EXPECT_EQ(cands[10].size(), 32u);
  // Cutting this 32-character base to 30 leaves 29 letters and an underscore. That trailing
  // underscore is dropped before "_1" is added, so the result has a single one.
  EXPECT_EQ(tag_suggestion_candidates(std::string(29, 'a') + "_bb")[1], std::string(29, 'a') + "_1");
}

TEST_F(TagDirectory, BadBodiesAreRefusedBeforeSignIn) {
  start_hub();
  struct Case {
    const char* what;
    std::string method, path, body, content_type;
    long status;
  };
  // A body that does not parse is 400, one that parses but does not fit the route is 422, a wrong
  // content type is 415 and one that is too large is 413.
  const Case cases[] = {
      {"not json", "POST", "/tag/claim", "{tag:", "application/json", 400},
      {"wrong content type", "POST", "/tag/claim", R"({"tag":"abc"})", "text/plain", 415},
      {"missing member", "POST", "/tag/claim", R"({"pubkey":""})", "application/json", 422},
      {"duplicate member", "POST", "/tag/claim", R"({"tag":"abc","tag":"abd"})", "application/json", 422},
      {"wrong type", "PUT", "/tag/settings", R"({"enabled":"yes"})", "application/json", 422},
      {"array body", "POST", "/tag/key", R"(["x"])", "application/json", 422},
      {"number tag", "POST", "/tag/contacts/request", R"({"tag":5})", "application/json", 422},
      {"oversized", "POST", "/tag/contacts/accept", R"({"tag":")" + std::string(20000, 'a') + "\"}", "application/json", 413},
  };
  for (const auto& c : cases) {
    // The empty authorization sends no header although this hub requires sign-in, so these
    // statuses show that the body is judged before the caller.
    auto r = send(c.method, c.path, "", c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
  }
  // The schema is created by the first request that asks for a database client, so a missing table
  // proves that none of these got that far. The catalog is queried because selecting from
  // tag_users itself would fail.
  EXPECT_EQ(sql("SELECT count(*) FROM pg_tables WHERE tablename = 'tag_users'").int8(0, 0), 0) << "nothing ran";
}

TEST_F(TagDirectory, ContactsRequestAcceptDeclineAndEvents) {
  start_hub();
  ASSERT_EQ(claim("a", "anna", kKeyA).status, 200);
  ASSERT_EQ(claim("b", "bert", kKeyB).status, 200);
  ASSERT_EQ(claim("c", "cleo").status, 200);  // no key: not reachable by requests
  // bert's live session, registered for tag events.
  auto [outbox, events] = SessionOutbox::create();
  // Puts an outbox straight into the hub's session table, under the account's subject and not its
  // tag, so that events can be read here without a WebSocket.
  hub_->state().tag_sessions["b"].push_back(outbox);
  // Takes the next queued event, or null when there is none. It does not wait, so the checks rely
  // on an event being queued by the time the HTTP reply has arrived.
  auto next_event = [&, &events = events]() -> json {
    auto frame = events.try_recv();
    return frame ? json::parse(frame->payload) : json();
  };

  EXPECT_EQ(error_of(post("/tag/contacts/request", "z", {{"tag", "bert"}})), "claim a tag first");
  EXPECT_EQ(error_of(post("/tag/contacts/request", "a", {{"tag", "cleo"}})), "not found");
  EXPECT_EQ(error_of(post("/tag/contacts/request", "a", {{"tag", "9bad"}})), "not found");
  EXPECT_EQ(error_of(post("/tag/contacts/request", "a", {{"tag", "anna"}})), "cannot add yourself");
  // Accepting names a malformed tag as invalid, whereas requesting hides it behind the same "not
  // found" as an unreachable one.
  EXPECT_EQ(error_of(post("/tag/contacts/accept", "a", {{"tag", "9bad"}})), "invalid tag");

  ASSERT_EQ(post("/tag/contacts/request", "a", {{"tag", "@Bert"}}).body, "{}");
  auto ev = next_event();
  EXPECT_EQ(ev["type"], "tagEvent") << ev;
  EXPECT_EQ(ev["payload"]["kind"], "contactRequest") << ev;
  EXPECT_EQ(ev["payload"]["from"], "anna") << ev;
  EXPECT_EQ(post("/tag/contacts/request", "a", {{"tag", "bert"}}).body, "{}");
  EXPECT_TRUE(next_event().is_null()) << "a repeated request sends nothing";

  auto list_a = body_of(get("/tag/contacts", bearer("a")));
  ASSERT_EQ(list_a.size(), 1u) << list_a;
  EXPECT_EQ(list_a[0]["state"], "pendingOut");
  EXPECT_EQ(list_a[0]["online"], false) << "pending entries are never online";
  // One request shows up in both lists, as outgoing for the asker and incoming for the asked.
  EXPECT_EQ(body_of(get("/tag/contacts", bearer("b")))[0]["state"], "pendingIn");
  EXPECT_EQ(error_of(post("/tag/contacts/accept", "a", {{"tag", "bert"}})), "no pending request") << "only the asked accepts";

  // Declining removes both rows; anna may ask again.
  EXPECT_EQ(post("/tag/contacts/decline", "b", {{"tag", "anna"}}).body, "{}");
  EXPECT_EQ(get("/tag/contacts", bearer("a")).body, "[]");
  ASSERT_EQ(post("/tag/contacts/request", "a", {{"tag", "bert"}}).status, 200);
  EXPECT_EQ(next_event()["payload"]["kind"], "contactRequest");

  ASSERT_EQ(post("/tag/contacts/accept", "b", {{"tag", "anna"}}).body, "{}");
  EXPECT_TRUE(next_event().is_null()) << "the accepting side gets no event of its own";
  auto trusted = body_of(get("/tag/contacts", bearer("a")));
  EXPECT_EQ(trusted[0]["state"], "trusted");
  EXPECT_EQ(trusted[0]["online"], true) << "bert has a live session";
  EXPECT_EQ(trusted[0]["pubkey"], kKeyB);
  EXPECT_EQ(error_of(post("/tag/contacts/request", "a", {{"tag", "bert"}})), "already trusted");
  EXPECT_EQ(error_of(post("/tag/contacts/accept", "b", {{"tag", "anna"}})), "no pending request");

  // Someone else's contacts are out of reach: removing an unrelated pair changes nothing. What
  // finds nothing to remove (an unrelated pair, a tag nobody holds, a removal already done, a
  // decline with no request) is answered as a removal: afterwards there is no relation.
  auto unrelated = send("DELETE", "/tag/contacts/bert", bearer("c"), std::nullopt, "");
  EXPECT_EQ(unrelated.status, 200);
  EXPECT_EQ(unrelated.body, "{}");
  // A trusted pair is two rows, one for each side, and both must still be there.
  EXPECT_EQ(sql("SELECT count(*) FROM tag_contacts").int8(0, 0), 2);
  // Removal by either side takes both rows, so the count below drops from 2 to 0.
  EXPECT_EQ(send("DELETE", "/tag/contacts/@BERT", bearer("a"), std::nullopt, "").body, "{}");
  EXPECT_EQ(sql("SELECT count(*) FROM tag_contacts").int8(0, 0), 0);
  for (const char* again : {"/tag/contacts/bert", "/tag/contacts/nobody"}) {
    auto none = send("DELETE", again, bearer("a"), std::nullopt, "");
    EXPECT_EQ(none.status, 200) << again;
    EXPECT_EQ(none.body, "{}") << again;
  }
  auto nothing_asked = post("/tag/contacts/decline", "b", {{"tag", "anna"}});
  EXPECT_EQ(nothing_asked.status, 200) << "no request to decline";
  EXPECT_EQ(nothing_asked.body, "{}");
  EXPECT_EQ(error_of(send("DELETE", "/tag/contacts/9bad", bearer("a"), std::nullopt, "")), "invalid tag");
  EXPECT_TRUE(next_event().is_null()) << "a decline or removal tells nobody";

  // Requests cross: the second request counts as acceptance, and the first asker hears of it.
  ASSERT_EQ(post("/tag/contacts/request", "b", {{"tag", "anna"}}).status, 200);
  ASSERT_EQ(post("/tag/contacts/request", "a", {{"tag", "bert"}}).status, 200);
  // The event read here belongs to the second request. The first was addressed to anna, who has no
  // outbox registered in this test.
  EXPECT_EQ(next_event()["payload"]["kind"], "contactAccepted");
  EXPECT_EQ(sql("SELECT count(*) FROM tag_contacts WHERE state = 'trusted'").int8(0, 0), 2);

  // Twenty requests a minute; the refused ones count too.
  int limited = 0;
  // Account c has sent no contact request before this loop, so the first 20 pass the limit and get
  // "not found", and only the last one gets 429.
  for (int i = 0; i < 21; ++i) {
    if (post("/tag/contacts/request", "c", {{"tag", "nobody"}}).status == 429) ++limited;
  }
  EXPECT_EQ(limited, 1) << "the 21st request within the minute";
  EXPECT_EQ(get("/tag/contacts", bearer("c")).status, 200) << "the list is not limited";
  // The receiving end is a local of this test while the hub lives on in the fixture, so the
  // registration is dropped before the local goes away. The other test with an outbox does the
  // same.
  hub_->state().tag_sessions.clear();
}

TEST_F(TagDirectory, MessagesBetweenTrustedContacts) {
  start_hub();
  ASSERT_EQ(claim("a", "anna", kKeyA).status, 200);
  ASSERT_EQ(claim("b", "bert", kKeyB).status, 200);
  auto msg = [&](const std::string& user, const std::string& to, const std::string& body) {
    return post("/tag/messages", user, {{"to", to}, {"body", body}});
  };
  EXPECT_EQ(error_of(msg("a", "bert", "hi")), "not a trusted contact");
  ASSERT_EQ(post("/tag/contacts/request", "a", {{"tag", "bert"}}).status, 200);
  ASSERT_EQ(post("/tag/contacts/accept", "b", {{"tag", "anna"}}).status, 200);

  struct Case {
    std::string body;
    long status;
    const char* error;
  };
  std::string three_byte;
  // 1366 characters of three bytes each are 4098 bytes, just over the limit of 4096, so this body
  // shows that bytes are counted and not characters.
  for (int i = 0; i < 1366; ++i) three_byte += "\xE2\x82\xAC";
  // Only the first body is stored, and it becomes the oldest message of the conversation paged
  // through below. The last one mixes a multi-byte blank with ASCII ones and still counts as
  // empty.
  const Case cases[] = {
      {std::string(4096, 'x'), 200, ""},
      {std::string(4097, 'x'), 400, "message too long"},
      {three_byte, 400, "message too long"},
      {" \t\n\xE3\x80\x80 ", 400, "empty message"},
  };
  for (const auto& c : cases) {
    auto r = msg("a", "@BERT", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.size();
    if (*c.error) {
      EXPECT_EQ(error_of(r), c.error);
    }
  }
  EXPECT_EQ(error_of(msg("z", "bert", "x")), "claim a tag first");
  EXPECT_EQ(error_of(msg("a", "9x", "x")), "not a trusted contact");

  auto sent = body_of(msg("b", "anna", "  spaced  "));
  ASSERT_TRUE(sent.contains("id")) << sent;
  // The conversation now holds seven messages, oldest first: the 4096-byte one, "  spaced  ", and
  // n0 to n4.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(msg("a", "bert", "n" + std::to_string(i)).status, 200);
  // Pages run from newest to oldest, so a limit of 3 yields n4, n3, n2.
  auto page = body_of(get("/tag/messages?peer=anna&limit=3", bearer("b")))["messages"];
  ASSERT_EQ(page.size(), 3u) << page;
  EXPECT_EQ(page[0]["body"], "n4");
  EXPECT_EQ(page[0]["dir"], "in");
  // `before` excludes the given sequence number. Starting from n2 it leaves n1, n0, the spaced
  // message and the long one, hence 4 entries with the spaced one at index 2.
  auto older = body_of(get("/tag/messages?peer=anna&limit=100&before=" + std::to_string(page[2]["seq"].get<long>()),
                           bearer("b")))["messages"];
  ASSERT_EQ(older.size(), 4u) << older;
  EXPECT_EQ(older[2]["body"], "  spaced  ") << "kept as sent";
  EXPECT_EQ(older[2]["dir"], "out");
  EXPECT_EQ(older[3]["body"].get<std::string>().size(), 4096u);
  // A negative limit is raised to one message instead of being refused.
  EXPECT_EQ(body_of(get("/tag/messages?peer=anna&limit=-3", bearer("b")))["messages"].size(), 1u);
  // "a" is anna's account subject, not a tag. A peer that matches no tag gives an empty page, not
  // an error.
  EXPECT_EQ(get("/tag/messages?peer=a", bearer("b")).body, R"({"messages":[]})");
  // An empty limit is not treated as an absent one, `peer` must appear exactly once, and the last
  // number does not fit in 64 bits.
  for (const auto* bad : {"peer=anna&limit=abc", "peer=anna&limit=", "limit=5", "peer=anna&peer=bert",
                          "peer=anna&before=99999999999999999999"}) {
    auto r = get(std::string("/tag/messages?") + bad, bearer("b"));
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string")) << r.body;
  }
  // The two pages together covered all six messages sent to bert, so none may be left undelivered.
  EXPECT_EQ(sql("SELECT count(*) FROM tag_messages WHERE delivered_at IS NULL AND recipient_sub = 'b'").int8(0, 0), 0)
      << "reading marks the peer's messages delivered";

  // Deleting: another user's message is out of reach; one's own goes for both and tells the other.
  auto [outbox, events] = SessionOutbox::create();
  hub_->state().tag_sessions["a"].push_back(outbox);
  auto id = sent["id"].get<std::string>();
  // An account without a tag is refused before the message id matters; the same call is answered
  // 200 once z has claimed one.
  EXPECT_EQ(post("/tag/messages/" + id + "/delete", "z", json::object()).status, 409);
  ASSERT_EQ(claim("z", "zara").status, 200);
  // Another user's message and an unknown id alike: nothing is deleted and nobody is told, and
  // the answer is that of a deletion, so the caller learns nothing of other people's messages.
  for (const std::string& target : {id, std::string("no-such-message")}) {
    auto untouched = post("/tag/messages/" + target + "/delete", "z", json::object());
    EXPECT_EQ(untouched.status, 200) << target;
    EXPECT_EQ(untouched.body, "{}") << target;
  }
  EXPECT_EQ(sql("SELECT count(*) FROM tag_messages WHERE id = '" + id + "'").int8(0, 0), 1);
  EXPECT_FALSE(events.try_recv()) << "a delete that found nothing tells nobody";
  EXPECT_EQ(post("/tag/messages/" + id + "/delete", "b", json::object()).body, "{}");
  EXPECT_EQ(sql("SELECT count(*) FROM tag_messages WHERE id = '" + id + "'").int8(0, 0), 0);
  EXPECT_EQ(post("/tag/messages/" + id + "/delete", "b", json::object()).body, "{}") << "deleted already";
  // Read only after both deletes, so the single event found here and the empty queue below show
  // that just the first delete was announced.
  auto deleted = events.try_recv();
  ASSERT_TRUE(deleted);
  EXPECT_EQ(json::parse(deleted->payload)["payload"]["kind"], "messageDeleted");
  EXPECT_FALSE(events.try_recv()) << "the second delete found nothing and told nobody";

  // A live recipient gets the message pushed, and it counts as delivered at once.
  ASSERT_EQ(msg("b", "anna", "live").status, 200);
  auto pushed = events.try_recv();
  ASSERT_TRUE(pushed);
  EXPECT_EQ(json::parse(pushed->payload)["payload"]["body"], "live");
  // The earlier message to anna was deleted above, so "live" is the only row this count can
  // concern.
  EXPECT_EQ(sql("SELECT count(*) FROM tag_messages WHERE delivered_at IS NULL AND recipient_sub = 'a'").int8(0, 0), 0);
  hub_->state().tag_sessions.clear();

  // The mailbox: 500 undelivered from one sender to one recipient, then refused until read.
  sql("INSERT INTO tag_messages (id, sender_sub, recipient_sub, body, created_at) SELECT 'm' || g, 'a', 'b', 'x', 0 "
      "FROM generate_series(1, " + std::to_string(kTagMailboxLimit - 1) + ") g");
  // The seeded rows leave delivered_at null and so count as undelivered, while the earlier
  // messages to bert were marked delivered when he read them. This message brings the count
  // exactly to the limit, and the next is one over.
  EXPECT_EQ(msg("a", "bert", "last").status, 200);
  auto full = msg("a", "bert", "one too many");
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(error_of(full), "recipient mailbox full");
  // The limit is counted for each sender and recipient, so anna's full queue to bert does not
  // block the opposite direction.
  EXPECT_EQ(msg("b", "anna", "others are still served").status, 200);
}

// A plain TEST without the fixture: the parser is called directly, so neither a cluster nor a hub
// is started.
TEST(TagQueryInt, ReadsSigned64BitDecimals) {
  // The smallest value has no positive counterpart in 64 bits, so a parser that read the digits
  // first and negated afterwards would overflow here. The checks below go one past each end.
  EXPECT_EQ(net::query_int_field("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(net::query_int_field("+42"), 42);
  EXPECT_EQ(net::query_int_field("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(net::query_int_field("9223372036854775808").error(), "number too large to fit in target type");
  EXPECT_EQ(net::query_int_field("-9223372036854775809").error(), "number too small to fit in target type");
  EXPECT_EQ(net::query_int_field("").error(), "cannot parse integer from empty string");
  // The whole text has to be a number: nothing is trimmed, no prefix is understood, and parsing
  // does not stop early at the dot. A lone sign counts as a bad digit, not as an empty string.
  for (const auto* bad : {"-", "1.5", " 1", "0x1"}) EXPECT_EQ(net::query_int_field(bad).error(), "invalid digit found in string") << bad;
}

}  // namespace
}  // namespace nilvo::signal_server
