// File offers between tags on a real hub with its tables in a PostgreSQL test cluster, on a
// clock the test moves.
#include "signal-server/tags/tests/support/tag_hub.hpp"

#include "signal-server/rendezvous/outbox.hpp"
#include "signal-server/tags/tag_offers.hpp"
#include "signal-server/tags/tag_store.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>

namespace nilvo::signal_server {
namespace {

using nlohmann::json;
using testing::error_of;
using testing::kKeyA;
using testing::kKeyB;
using testing::TagHubTest;

// The tests act as three users whose token subjects are "s", "r" and "x", holding the tags sam,
// rita and xena. Requests go through post(), offer() and list() over HTTP, while sql() and hub_
// let a test look at the rows and the session registry behind the answers.
class TagOffers : public TagHubTest {
 protected:
  // Each test calls this first. It returns void because ASSERT_EQ leaves a function with a plain
  // return.
  void start() {
    start_hub();
    // Before the first request: that one starts housekeeping, whose first pass would otherwise
    // read the system clock and expire the offers made on this one.
    hub_->state().tag_store->clock = [this] { return now_.load(); };
    ASSERT_EQ(post("/tag/claim", "s", {{"tag", "sam"}, {"pubkey", kKeyA}}).status, 200);
    ASSERT_EQ(post("/tag/claim", "r", {{"tag", "rita"}, {"pubkey", kKeyB}}).status, 200);
    // xena claims without a public key, so the tag exists but cannot be sent to: an offer to it
    // answers 404 like an unknown tag.
    ASSERT_EQ(post("/tag/claim", "x", {{"tag", "xena"}}).status, 200);
  }
  net::HttpClientResponse post(const std::string& path, const std::string& user, const json& body) {
    return send("POST", path, bearer(user), body.dump());
  }
  net::HttpClientResponse offer(const std::string& from, const std::string& to, json files, std::optional<std::uint64_t> total = {}) {
    json body{{"to", to}, {"files", std::move(files)}};
    // Without a total the member is left out altogether, which lets a test tell "not declared"
    // from a declared 0.
    if (total) body["totalBytes"] = *total;
    return post("/tag/offers", from, body);
  }
  json list(const std::string& user) { return json::parse(get("/tag/offers", bearer(user)).body); }
  // Atomic because the hub reads it through the clock callback while the test thread moves it.
  // Offers made at the start value expire at 1,000,000 + 604,800 = 1,604,800.
  std::atomic<std::int64_t> now_{1'000'000};
};

// The kinds of the events a session was sent, and the bodies of its "offerAnswered" ones.
std::vector<std::string> kinds_of(runtime::Receiver<OutFrame>& events, std::vector<std::string>* answers = nullptr) {
  std::vector<std::string> kinds;
  // Drains what is queued and does not wait, so it must run after the request that caused the
  // events has been answered. A second call on the same receiver sees newer events only.
  while (auto frame = events.try_recv()) {
    // Plain auto copies the member out; a reference would dangle, since the parsed document is a
    // temporary that dies with this statement.
    const auto e = json::parse(frame->payload)["payload"];
    kinds.push_back(e["kind"]);
    if (answers && e["kind"] == "offerAnswered") answers->push_back(e["body"]);
  }
  return kinds;
}

TEST_F(TagOffers, CreateListAcceptComplete) {
  start();
  // The receiver has to stay in scope for as long as sam should count as online: an outbox whose
  // receiver is gone reports itself closed.
  auto [outbox, events] = SessionOutbox::create();  // sam's live session
  hub_->state().tag_sessions["s"].push_back(outbox);

  // The recipient is found despite the leading @ and the capitals; the answers later name it
  // "rita".
  auto made = offer("s", "@RITA", json::array({{{"n", "a.txt"}, {"s", 5}}, {{"n", "dir/b"}, {"s", 7}}}), 12);
  ASSERT_EQ(made.status, 200) << made.body;
  auto id = json::parse(made.body)["offerId"].get<std::string>();
  EXPECT_EQ(json::parse(made.body)["expiresAt"], now_ + 604800);
  EXPECT_EQ(sql("SELECT state, total_bytes, files_json FROM tag_offers").text(0, 0), "created") << "rita is offline";
  // The summary is stored as compact JSON in the order given, with the directory part of a name
  // kept.
  EXPECT_EQ(sql("SELECT files_json FROM tag_offers").text(0, 0), R"([{"n":"a.txt","s":5},{"n":"dir/b","s":7}])");

  auto in = list("r")["incoming"];
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0]["from"], "sam");
  EXPECT_EQ(in[0]["fromKey"], kKeyA);
  EXPECT_EQ(in[0]["totalBytes"], 12) << "a declared total below the sum is raised to the sum";
  EXPECT_EQ(in[0]["isContact"], false);
  EXPECT_EQ(in[0]["files"].size(), 2u);
  // Reading the incoming list is what moved the offer from "created" to "delivered"; no session of
  // rita was involved.
  EXPECT_EQ(sql("SELECT state FROM tag_offers").text(0, 0), "delivered");
  auto out = list("s")["outgoing"];
  ASSERT_EQ(out.size(), 1u);
  // The sender sees no room until the recipient accepts; the same field is read again after that.
  EXPECT_EQ(out[0]["room"], nullptr);
  EXPECT_EQ(out[0]["to"], "rita");

  // Only the recipient accepts; a second accept answers the same token. Rita's two windows
  // each learn that the offer was answered.
  auto [rita_1, rita_events_1] = SessionOutbox::create();
  auto [rita_2, rita_events_2] = SessionOutbox::create();
  // Both windows join after the offer was made, so their queues start with the events of the
  // accept.
  hub_->state().tag_sessions["r"].push_back(rita_1);
  hub_->state().tag_sessions["r"].push_back(rita_2);
  // The sender and a stranger get the very answer an unknown id gets below, so the refusal does
  // not tell them whether the offer exists.
  EXPECT_EQ(error_of(post("/tag/offers/" + id + "/accept", "s", json::object())), "offer not available");
  EXPECT_EQ(error_of(post("/tag/offers/" + id + "/accept", "x", json::object())), "offer not available");
  auto accepted = json::parse(post("/tag/offers/" + id + "/accept", "r", {{"alsoTrust", true}}).body);
  auto room = accepted["room"].get<std::string>();
  // The token is the prefix "t#" and 32 more characters, 34 in all.
  EXPECT_TRUE(room.starts_with("t#") && room.size() == 34) << room;
  EXPECT_EQ(accepted["senderOnline"], true);
  // Repeating the accept is harmless to the room but is not silent: it sends its events again,
  // which is why the lists below hold them twice.
  EXPECT_EQ(json::parse(post("/tag/offers/" + id + "/accept", "r", json::object()).body)["room"], room);
  // One contactAccepted against two offerAccepted: the first accept carried alsoTrust, the second
  // did not. The contact event comes ahead of the offer event.
  EXPECT_EQ(kinds_of(events), (std::vector<std::string>{"contactAccepted", "offerAccepted", "offerAccepted"}));
  for (auto* rita : {&rita_events_1, &rita_events_2}) {
    std::vector<std::string> answers;
    EXPECT_EQ(kinds_of(*rita, &answers), (std::vector<std::string>{"offerAnswered", "offerAnswered"}));
    EXPECT_EQ(answers, (std::vector<std::string>{"accepted", "accepted"}));
  }
  EXPECT_EQ(sql("SELECT count(*) FROM tag_contacts WHERE state = 'trusted'").int8(0, 0), 2) << "both rows or none";
  // The sender can pick the room up from the list too, so missing the event does not lose it.
  EXPECT_EQ(list("s")["outgoing"][0]["room"], room);
  // Once accepted, the offer can no longer be declined, not even by its recipient.
  EXPECT_EQ(error_of(post("/tag/offers/" + id + "/decline", "r", json::object())), "offer not available");
  // Completing is for the two parties: xena is refused, and sam's own request right after
  // succeeds.
  EXPECT_EQ(error_of(post("/tag/offers/" + id + "/complete", "x", json::object())), "offer not available");
  EXPECT_EQ(post("/tag/offers/" + id + "/complete", "s", json::object()).body, "{}");
  // Completed once: every later close, by either party, finds nothing to close.
  for (const char* who : {"r", "s"}) {
    auto again = post("/tag/offers/" + id + "/complete", who, json::object());
    EXPECT_EQ(again.status, 409) << who;
    EXPECT_EQ(error_of(again), "offer not available") << who;
  }
  EXPECT_EQ(error_of(post("/tag/offers/" + id + "/cancel", "s", json::object())), "offer not available");
  EXPECT_TRUE(list("s")["outgoing"].empty());
  EXPECT_EQ(error_of(post("/tag/offers/nosuchid/accept", "r", json::object())), "offer not available");
  // Takes out the sessions registered by hand while their receivers are still alive.
  hub_->state().tag_sessions.clear();
}

TEST_F(TagOffers, DeclineCancelAndExpiry) {
  start();
  auto files = json::array({{{"n", "f"}, {"s", 1}}});
  // A refused offer has no offerId, so get() throws here and the test fails at once instead of
  // going on with an empty id.
  auto make = [&] { return json::parse(offer("s", "rita", files).body)["offerId"].get<std::string>(); };
  // One offer for each way to end: a is declined, b canceled, c left to expire, d accepted and
  // completed.
  auto a = make(), b = make(), c = make(), d = make();
  // An accepted offer is no longer the sender's to withdraw: it stays accepted, and listed with
  // its room, until a party completes it.
  ASSERT_EQ(post("/tag/offers/" + d + "/accept", "r", json::object()).status, 200);
  // The recipient may not cancel in any case; the sender is refused on the next line because of
  // the state.
  EXPECT_EQ(error_of(post("/tag/offers/" + d + "/cancel", "r", json::object())), "offer not available");
  EXPECT_EQ(error_of(post("/tag/offers/" + d + "/cancel", "s", json::object())), "offer not available");
  EXPECT_EQ(sql("SELECT state FROM tag_offers WHERE id = '" + d + "'").text(0, 0), "accepted");
  const auto outgoing = list("s")["outgoing"];
  // All four offers are in the outgoing list at this point, so d is looked up by id and no order
  // of the list is assumed.
  const auto listed = std::find_if(outgoing.begin(), outgoing.end(), [&](const json& o) { return o["id"] == d; });
  ASSERT_NE(listed, outgoing.end()) << outgoing;
  EXPECT_EQ((*listed)["state"], "accepted");
  // This time the recipient completes. With a and b closed below as well, c is the one open offer
  // when the clock moves, and the empty lists then speak about it.
  EXPECT_EQ(post("/tag/offers/" + d + "/complete", "r", json::object()).body, "{}");
  // Cancel belongs to the sender and decline to the recipient; a and b each try the wrong party
  // first and then the right one.
  EXPECT_EQ(error_of(post("/tag/offers/" + a + "/cancel", "r", json::object())), "offer not available");
  EXPECT_EQ(post("/tag/offers/" + a + "/decline", "r", json::object()).body, "{}");
  EXPECT_EQ(error_of(post("/tag/offers/" + b + "/decline", "s", json::object())), "offer not available");
  EXPECT_EQ(post("/tag/offers/" + b + "/cancel", "s", json::object()).body, "{}");
  EXPECT_EQ(error_of(post("/tag/offers/" + b + "/accept", "r", json::object())), "offer not available");
  // At its expiry an offer can no longer be accepted, and leaves both lists.
  now_ += 604800;
  // The clock now stands exactly on the expiry, 1,604,800, so the last second in which c could be
  // accepted was 1,604,799.
  EXPECT_EQ(error_of(post("/tag/offers/" + c + "/accept", "r", json::object())), "offer not available");
  EXPECT_TRUE(list("r")["incoming"].empty());
  EXPECT_TRUE(list("s")["outgoing"].empty());
  // Its withdrawal still tells the recipient, as every withdrawal does.
  auto [outbox, events] = SessionOutbox::create();  // rita's live session
  // Registered after the earlier requests, so the first event in this queue has to be the one for
  // c.
  hub_->state().tag_sessions["r"].push_back(outbox);
  EXPECT_EQ(post("/tag/offers/" + c + "/cancel", "s", json::object()).body, "{}") << "until housekeeping marks it";
  auto told = events.try_recv();
  ASSERT_TRUE(told) << "the recipient of an offer withdrawn past its expiry is told";
  const auto event = json::parse(told->payload)["payload"];
  EXPECT_EQ(event["kind"], "offerCanceled");
  EXPECT_EQ(event["id"], c);
  EXPECT_EQ(event["from"], "sam");
  // A decline is told to the recipient's own sessions as answered; the sender's withdrawal is not.
  const auto e = make();
  ASSERT_EQ(post("/tag/offers/" + e + "/decline", "r", json::object()).body, "{}");
  std::vector<std::string> answers;
  EXPECT_EQ(kinds_of(events, &answers), (std::vector<std::string>{"offer", "offerAnswered"}));
  EXPECT_EQ(answers, (std::vector<std::string>{"declined"}));
  hub_->state().tag_sessions.clear();
}

TEST_F(TagOffers, NamesAndTotalsFollowTheCatalogRules) {
  start();
  // The character takes two bytes in UTF-8. A limit counted in characters and one counted in bytes
  // therefore disagree about this name, and the first case shows that bytes count.
  std::string wide;
  for (int i = 0; i < 255; ++i) wide += "\xC3\xA9";
  // The recipient would land these names: the catalog's rules hold for them.
  const std::pair<json, const char*> cases[] = {
      {json::array({{{"n", wide}, {"s", 1}}}), "invalid file name"},  // 255 characters, 510 bytes
      {json::array({{{"n", "../up"}, {"s", 1}}}), "invalid file name"},
      {json::array({{{"n", "a/../../b"}, {"s", 1}}}), "invalid file name"},
      {json::array({{{"n", "/etc/x"}, {"s", 1}}}), "invalid file name"},
      {json::array({{{"n", "bell\x07"}, {"s", 1}}}), "invalid file name"},
      {json::array({{{"n", "a\nb"}, {"s", 1}}}), "invalid file name"},
      {json::array({{{"n", "x"}, {"s", 1}}, {{"n", "x"}, {"s", 2}}}), "duplicate file name"},
      {json::array({{{"n", "d"}, {"s", 1}}, {{"n", "d/x"}, {"s", 2}}}), "duplicate file name"},
  };
  // In the last case no name repeats, yet "d" would have to be a file and a directory at once, so
  // it is refused as a duplicate too.
  for (const auto& [files, error] : cases) {
    auto r = offer("s", "rita", files);
    EXPECT_EQ(r.status, 400) << files.dump();
    EXPECT_EQ(error_of(r), error) << files.dump();
  }
  // The stored total is the larger of the declared one and the sizes' sum (12).
  auto two = json::array({{{"n", "a"}, {"s", 5}}, {{"n", "dir/b"}, {"s", 7}}});
  // Totals of 0 and 3 are lifted to 12 and 13 is kept. The column is a signed 64-bit integer, so
  // the largest unsigned value is stored as INT64_MAX.
  const std::pair<std::optional<std::uint64_t>, std::int64_t> totals[] = {
      {std::nullopt, 12}, {0, 12}, {3, 12}, {12, 12}, {13, 13}, {UINT64_MAX, INT64_MAX}};
  for (const auto& [declared, stored] : totals) {
    auto made = offer("s", "rita", two, declared);
    ASSERT_EQ(made.status, 200) << made.body;
    const auto id = json::parse(made.body)["offerId"].get<std::string>();
    // Looked up by id because the offers of the earlier rounds are still in the table.
    EXPECT_EQ(sql("SELECT total_bytes FROM tag_offers WHERE id = '" + id + "'").int8(0, 0), stored)
        << declared.value_or(0);
  }
}

TEST_F(TagOffers, RefusalsAndLimits) {
  start();
  auto one = json::array({{{"n", "f"}, {"s", 1}}});
  // An empty error text marks a case that must be accepted, and the loop then skips the comparison
  // of the message.
  struct Case {
    std::string who, to;
    json files;
    long status;
    const char* error;
  };
  json many = json::array(), hundred = json::array();
  // All 101 names are the same, yet the expected answer is about the count: the number of files is
  // checked before duplicates. The next line builds 100 distinct names, the largest list accepted
  // here.
  for (int i = 0; i < 101; ++i) many.push_back({{"n", "f"}, {"s", 1}});
  for (int i = 0; i < 100; ++i) hundred.push_back({{"n", "f" + std::to_string(i)}, {"s", 1}});
  std::string wide;
  for (int i = 0; i < 255; ++i) wide += "\xC3\xA9";
  // Cutting at 254 bytes leaves 127 whole two-byte characters, so the accepted name is still valid
  // UTF-8. The refused one has 510 + 1 = 511 bytes.
  const Case cases[] = {
      {"nobody", "rita", one, 409, "claim a tag first"},
      {"s", "9x", one, 404, "not found"},
      {"s", "xena", one, 404, "not found"},  // no key
      {"s", "@Sam", one, 400, "cannot send to yourself"},
      {"s", "rita", json::array(), 400, "invalid file count"},
      {"s", "rita", many, 400, "invalid file count"},
      {"s", "rita", json::array({{{"n", ""}, {"s", 1}}}), 400, "invalid file name"},
      {"s", "rita", json::array({{{"n", wide + "e"}, {"s", 1}}}), 400, "invalid file name"},
      {"s", "rita", json::array({{{"n", wide.substr(0, 254)}, {"s", 1}}}), 200, ""},  // 254 bytes
      {"s", "rita", hundred, 200, ""},
  };
  for (const auto& c : cases) {
    auto r = offer(c.who, c.to, c.files);
    EXPECT_EQ(r.status, c.status) << c.to << " " << r.body.substr(0, 200);
    if (*c.error) {
      EXPECT_EQ(error_of(r), c.error);
    }
  }
  json big = json::array();
  // Each name is 177 + 3 = 180 bytes and the count is 100, both fine by themselves. Together they
  // serialize to 100 * 194 + 99 commas + 2 brackets = 19,501 bytes, and that is what gets refused.
  for (int i = 0; i < 100; ++i) big.push_back({{"n", std::string(177, 'n') + std::to_string(100 + i)}, {"s", 1}});
  EXPECT_EQ(error_of(offer("s", "rita", big)), "files summary too large");
  EXPECT_EQ(json::parse(offer("s", "rita", json::array({{{"n", "f"}, {"s", UINT64_MAX}}, {{"n", "g"}, {"s", 2}}})).body).contains("offerId"), true);
  // With wrapping 64-bit arithmetic the two sizes would add up to 1, and the largest stored total
  // would be the 100 of the hundred-file offer.
  EXPECT_EQ(sql("SELECT max(total_bytes) FROM tag_offers").int8(0, 0), INT64_MAX) << "a sum past 2^64-1 is capped";

  struct Body {
    const char* what;
    std::string body;
    long status;
  };
  // Written as text because a json value could hold neither a repeated member nor broken syntax.
  // Well-formed JSON of the wrong shape answers 422, text that does not parse 400.
  const Body bodies[] = {
      {"negative size", R"({"to":"rita","files":[{"n":"f","s":-1}]})", 422},
      {"fraction", R"({"to":"rita","files":[{"n":"f","s":1.5}]})", 422},
      {"repeated n", R"({"to":"rita","files":[{"n":"f","n":"g","s":1}]})", 422},
      {"files not a list", R"({"to":"rita","files":{}})", 422},
      {"broken", R"({"to":"rita",)", 400},
  };
  // No token is sent, and still the answer is about the body and not a 401: the body is read
  // before the caller is authenticated.
  for (const auto& b : bodies) EXPECT_EQ(send("POST", "/tag/offers", "", b.body).status, b.status) << b.what;
  EXPECT_EQ(send("POST", "/tag/offers/x/accept", "", R"({"alsoTrust":"yes"})").status, 422);

  // 32 outstanding per sender (3 made above); others keep being served.
  sql("INSERT INTO tag_offers (id, sender_sub, recipient_sub, files_json, file_count, total_bytes, state, created_at, "
      "updated_at, expires_at) SELECT 'o' || g, 's', 'q', '[]', 1, 1, 'accepted', 0, 0, 0 FROM generate_series(1, 29) g");
  // 3 + 29 = 32 rows, so this would be the 33rd. The inserted ones are accepted and have
  // expires_at 0, which shows that accepted offers keep counting after their expiry. They go to
  // 'q' and leave rita's inbox alone.
  auto full = offer("s", "rita", one);
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(error_of(full), "too many outstanding offers");
  // 256 pending per recipient.
  ASSERT_EQ(post("/tag/key", "x", {{"pubkey", kKeyA}}).status, 200);
  // Together with sam's 3 offers these make 256 pending for rita. Every row has another sender, so
  // no sender limit is touched, and the unreadable files_json shows that counting does not parse
  // the summaries.
  sql("INSERT INTO tag_offers (id, sender_sub, recipient_sub, files_json, file_count, total_bytes, state, created_at, "
      "updated_at, expires_at) SELECT 'p' || g, 'q' || g, 'r', 'not json', 1, 1, 'created', 0, 0, 99999999999 "
      "FROM generate_series(1, 253) g");
  auto inbox = offer("x", "rita", one);
  EXPECT_EQ(inbox.status, 429);
  EXPECT_EQ(error_of(inbox), "recipient inbox full");
  EXPECT_EQ(offer("x", "sam", one).status, 200) << "other recipients are still served";
}

// An event for a user drops that user's sessions it finds closed, and the user's entry once
// none is left open.
TEST_F(TagOffers, AnEventDropsClosedSessionsAndAnEmptiedUser) {
  start();
  auto files = json::array({{{"n", "f"}, {"s", 1}}});
  auto make = [&] { return json::parse(offer("s", "rita", files).body)["offerId"].get<std::string>(); };
  const auto a = make(), b = make();
  auto& registry = hub_->state().tag_sessions;
  auto closed = SessionOutbox::create().first;  // its reader is gone
  ASSERT_TRUE(closed.closed());
  // Optional, so that the test can destroy the receiver midway and thereby close the session.
  std::optional<runtime::Receiver<OutFrame>> reader;
  {
    auto [open, events] = SessionOutbox::create();
    // Moved out of the block, because a receiver destroyed at its end would close the session
    // before the test begins.
    reader.emplace(std::move(events));
    // Closed sessions stand on both sides of the open one, so dropping them has to work at the
    // front and at the back of the list.
    registry["s"] = {closed, open, closed};
  }
  // Declining tells the sender, without asking first whether it is online.
  ASSERT_EQ(post("/tag/offers/" + a + "/decline", "r", json::object()).body, "{}");
  // Asked with contains() first, since operator[] on the map would itself create the missing
  // entry.
  ASSERT_TRUE(registry.contains("s"));
  ASSERT_EQ(registry["s"].size(), 1u) << "only the open session stays";
  EXPECT_FALSE(registry["s"][0].closed());
  auto told = reader->try_recv();
  ASSERT_TRUE(told);
  EXPECT_EQ(json::parse(told->payload)["payload"]["kind"], "offerDeclined");
  reader.reset();  // the last session ends without leaving the registry
  ASSERT_EQ(post("/tag/offers/" + b + "/decline", "r", json::object()).body, "{}");
  EXPECT_FALSE(registry.contains("s")) << "a user without an open session leaves the registry";
}

TEST(TagOfferFiles, StrictSummaryReading) {
  // What strict reading still allows: white space around the list, members in either order, an
  // unknown member, and a file written as a [name, size] pair.
  EXPECT_EQ(parse_offer_files(R"( [{"s":2,"n":"a","x":1},["b",3]] )")->size(), 2u);
  // Refused are empty text, a missing or repeated member, an element or name of the wrong type,
  // text after the list and a negative size.
  for (const auto* bad : {"", "[{\"n\":\"a\"}]", "[{\"n\":\"a\",\"s\":1,\"s\":2}]", "[1]", "[{\"n\":1,\"s\":1}]", "[] x",
                          "[{\"n\":\"a\",\"s\":-1}]"}) {
    EXPECT_FALSE(parse_offer_files(bad)) << bad;
  }
  // Writing and reading back must return equal files even for a quote, a non-ASCII letter and 2^64
  // - 1, which neither a signed integer nor a double holds exactly.
  std::vector<signal::TagFile> files{{"é\"q", 18446744073709551615ULL}};
  EXPECT_EQ(parse_offer_files(offer_files_json(files)).value(), files);
}

}  // namespace
}  // namespace nilvo::signal_server
