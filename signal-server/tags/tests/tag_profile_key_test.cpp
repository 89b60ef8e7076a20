// The tag service's guard, store and GET /tag/profile-key on a real hub over loopback, with
// tokens from a local issuer and the tables in a PostgreSQL test cluster.
#include "signal-server/tags/tests/support/tag_hub.hpp"

#include "signal-server/tags/tag_guard.hpp"
#include "signal-server/tags/tag_store.hpp"
#include "tests/testkit/regex.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>

namespace nilvo::signal_server {
namespace {

using nlohmann::json;
using testing::TagHubTest;

std::string error_of(const net::HttpClientResponse& r) {
  // The false turns parse exceptions off: text that is not JSON gives a discarded value, which is
  // no object and so falls into the second branch.
  auto body = json::parse(r.body, nullptr, false);
  // A body counts as an error only if "error" is its sole member. Otherwise the returned text
  // quotes the body, which matches no expected message and shows up in the failure output.
  return body.is_object() && body.size() == 1 && body.contains("error") ? body["error"].get<std::string>()
                                                                       : "<not an error body: " + r.body + ">";
}

class TagProfileKey : public TagHubTest {};

TEST_F(TagProfileKey, MakesTheKeyOnceAndAnswersItEveryTime) {
  start_hub();
  auto first = get("/tag/profile-key", bearer("user-1"));
  ASSERT_EQ(first.status, 200) << first.body;
  auto body = json::parse(first.body);
  // Exactly the key and its generation; a further member in the answer would fail here.
  ASSERT_EQ(body.size(), 2u) << first.body;
  EXPECT_TRUE(testkit::regex_matches(body["key"].get<std::string>(), "[0-9a-f]{64}")) << first.body;
  EXPECT_EQ(body["gen"], 1);
  EXPECT_EQ(get("/tag/profile-key", bearer("user-1")).body, first.body) << "no claimed tag is needed, and the key stays";
  EXPECT_NE(json::parse(get("/tag/profile-key", bearer("user-2")).body)["key"], body["key"]);

  // Two first requests of one account at once store one key, and both answer it.
  auto ask = [this] { return get("/tag/profile-key", bearer("user-3")).body; };
  // The async policy forces a thread for each request. A deferred call would first run inside
  // get(), one after the other, and the two would not meet.
  auto a = std::async(std::launch::async, ask);
  auto b = std::async(std::launch::async, ask);
  auto ra = a.get();
  EXPECT_EQ(ra, b.get());
  EXPECT_EQ(json::parse(ra)["gen"], 1);

  // After the account's row is erased the next request makes a new key.
  sql("DELETE FROM profile_keys WHERE user_sub = 'user-1'");
  auto again = json::parse(get("/tag/profile-key", bearer("user-1")).body);
  EXPECT_NE(again["key"], body["key"]);
  // The generation goes with the erased row, so the new key starts at 1 again instead of 2.
  EXPECT_EQ(again["gen"], 1);
  // One row each for user-1, user-2 and user-3; a second row from the simultaneous requests would
  // make it 4.
  EXPECT_EQ(sql("SELECT count(*) FROM profile_keys").int8(0, 0), 3);
}

TEST_F(TagProfileKey, GuardRefusesInItsOrder) {
  start_hub();
  struct Case {
    const char* what;
    std::string authorization;
    std::string error;
  };
  // One token text serves the whole test. The budget belongs to the account, so requests of user-1
  // with this token share it.
  const std::string tok = token("user-1");
  // The scheme word is not free in its case: "BEARER" is refused here, while "bearer" passes
  // further down.
  const Case refused[] = {
      {"no header", "", "missing bearer token"},
      {"nothing after the word", "Bearer ", "missing bearer token"},
      {"capitals", "BEARER " + tok, "missing bearer token"},
      {"byte above 0x7E", "Bearer " + tok + "\xC3\xA9", "missing bearer token"},
      {"unknown key", "Bearer " + test::key_b().token({{"sub", "user-1"}}), "invalid token: no JWKS key for kid key-b"},
      {"no subject", "Bearer " + token(""), "token has no subject"},
  };
  // None of these refusals, nor that of the forged token, uses up budget of user-1, or the ten
  // requests counted at the end would not all pass.
  for (const auto& c : refused) {
    auto r = get("/tag/profile-key", c.authorization);
    EXPECT_EQ(r.status, 401) << c.what;
    EXPECT_EQ(error_of(r), c.error) << c.what;
  }
  // A forged token is refused, and its text never comes back.
  auto forged = tok.substr(0, tok.rfind('.') + 1) + "AAAA";
  auto r = get("/tag/profile-key", "Bearer " + forged);
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(error_of(r).starts_with("invalid token: ")) << r.body;
  EXPECT_EQ(r.body.find(forged), std::string::npos) << r.body;
  // Surrounding white space is not part of the token.
  EXPECT_EQ(get("/tag/profile-key", "bearer   " + tok + "  ").status, 200);

  // Ten at once pass, the eleventh is refused, and other accounts keep their own budget.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(get("/tag/profile-key", "Bearer " + tok).status, 200) << i;
  // 1 request with extra spaces + 9 in the loop = 10, so this is the eleventh.
  auto limited = get("/tag/profile-key", "Bearer " + tok);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, R"({"error":"rate limited"})");
  EXPECT_EQ(get("/tag/profile-key", bearer("user-2")).status, 200);
}

TEST_F(TagProfileKey, HubWithoutDatabaseOrSignInAnswers503) {
  start_hub({.database = false});
  EXPECT_EQ(get("/tag/profile-key").status, 401) << "authentication comes first";
  auto r = get("/tag/profile-key", bearer("user-1"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(error_of(r), kTagNotConfiguredText);

  // A new hub takes the place of the first, now with a database but without sign-in.
  start_hub({.database = true, .require_auth = false});
  r = get("/tag/profile-key", bearer("user-1"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(error_of(r), kTagNeedsAuthText);
  // The tables are made on the first request that gets as far as the database, and this hub
  // refused its request before that.
  EXPECT_EQ(sql("SELECT count(*) FROM pg_tables WHERE tablename = 'profile_keys'").int8(0, 0), 0)
      << "a hub that never served a tag request made no tables";
}

TEST_F(TagProfileKey, FailedSchemaIsTriedAgainAndStartsHousekeepingOnlyOnSuccess) {
  // An index of the schema cannot go on a view: the schema text fails.
  sql("CREATE VIEW tag_contacts AS SELECT ''::text AS peer_sub");
  start_hub();
  auto r = get("/tag/profile-key", bearer("user-1"));
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(error_of(r).starts_with("tag schema: ")) << r.body;
  // The reference is held across the retry to show that the same running hub recovers, without a
  // restart.
  auto& store = *hub_->state().tag_store;
  // The flag is set on success only, which is what lets the next request run the schema again.
  EXPECT_FALSE(store.schema_ready.load());
  EXPECT_FALSE(store.housekeeping_started.load());

  sql("DROP VIEW tag_contacts");
  EXPECT_EQ(get("/tag/profile-key", bearer("user-1")).status, 200);
  EXPECT_TRUE(store.schema_ready.load());
  EXPECT_TRUE(store.housekeeping_started.load());
  EXPECT_EQ(sql("SELECT count(*) FROM pg_tables WHERE tablename IN "
                "('tag_users','tag_contacts','tag_offers','tag_messages','profile_keys')")
                .int8(0, 0),
            5);
  EXPECT_EQ(sql("SELECT count(*) FROM pg_indexes WHERE indexname LIKE 'idx_tag_%'").int8(0, 0), 5);

  // A second hub on the same database runs the schema over the existing tables unchanged.
  start_hub();
  auto again = get("/tag/profile-key", bearer("user-1"));
  EXPECT_EQ(again.status, 200) << again.body;
}

// Offers and messages at the edges of the housekeeping cut-offs.
TEST_F(TagProfileKey, HousekeepingExpiresAndRemovesByAge) {
  start_hub();
  ASSERT_EQ(get("/tag/profile-key", bearer("user-1")).status, 200);  // the schema is there
  // Beyond the hub's own passes (they run on the real clock and touch none of these rows).
  const std::int64_t now = static_cast<std::int64_t>(unix_now()) + 100 * 86400;
  const std::int64_t week = 604800, month = 2592000;
  // State, last update and expiry are the columns that decide a row's fate here; the others get
  // fixed values.
  auto offer = [&](const std::string& id, const std::string& state, std::int64_t updated, std::int64_t expires) {
    sql("INSERT INTO tag_offers (id, sender_sub, recipient_sub, files_json, file_count, total_bytes, state, "
        "created_at, updated_at, expires_at) VALUES ('" + id + "', 's', 'r', '[]', 0, 0, '" + state + "', 0, " +
        std::to_string(updated) + ", " + std::to_string(expires) + ")");
  };
  // One second past its expiry, so it expires. The next offer expires exactly now and stays: the
  // comparison is strict.
  offer("open-due", "created", now - 10, now - 1);
  offer("open-at-now", "delivered", now - 10, now);
  // Accepted offers go by their last update and not by expires_at, which is still 100 seconds
  // ahead: 604,801 seconds expire the offer, 604,800 do not.
  offer("accepted-old", "accepted", now - week - 1, now + 100);
  offer("accepted-at-week", "accepted", now - week, now + 100);
  // Closed offers are deleted once their last update is more than 2,592,000 seconds, 30 days,
  // back; at exactly 30 days the next one stays.
  offer("done-old", "done", now - month - 1, 0);
  offer("declined-at-month", "declined", now - month, 0);
  sql("INSERT INTO tag_messages (id, sender_sub, recipient_sub, body, created_at) VALUES "
      "('m-old', 's', 'r', 'x', " + std::to_string(now - month - 1) + "), ('m-kept', 's', 'r', 'x', " +
      std::to_string(now - month) + ")");
  // Only 's' gets a tag, so that the lookups below cover a user with one and a user without.
  sql("INSERT INTO tag_users (user_sub, tag, created_at, updated_at) VALUES ('s', 'sender', 0, 0)");

  runtime::Runtime rt{runtime::Runtime::Options{.worker_threads = 1}};
  // The coroutine reaches its captures through the closure. That temporary lives until the end of
  // the full expression, and so until block_on returns.
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    auto conn = co_await tag_db_client(hub_->state().tag_store);
    // ASSERT_TRUE would expand to a plain return, which a coroutine does not allow, hence the
    // check followed by co_return.
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    co_await tag_housekeeping_pass(*conn, now);
    auto sender = co_await tag_of_user(*conn, "s");
    auto nobody = co_await tag_of_user(*conn, "r");
    // The outer value tells a failed query from an answer, the inner optional a user without a tag
    // from one with a tag.
    EXPECT_EQ(sender.value_or("<error>"), std::optional<std::string>("sender"));
    EXPECT_EQ(nobody.value_or("<error>"), std::optional<std::string>());
  }());

  auto states = sql("SELECT id || '=' || state || '@' || updated_at FROM tag_offers ORDER BY id");
  std::vector<std::string> got;
  for (int i = 0; i < states.rows(); ++i) got.emplace_back(states.text(i, 0));
  const std::string n = std::to_string(now);
  // Expired rows carry the pass's own time as their update, so the month until deletion starts
  // anew; untouched rows keep theirs. "done-old" is missing because it was deleted.
  EXPECT_EQ(got, (std::vector<std::string>{"accepted-at-week=accepted@" + std::to_string(now - week),
                                           "accepted-old=expired@" + n, "declined-at-month=declined@" +
                                           std::to_string(now - month), "open-at-now=delivered@" +
                                           std::to_string(now - 10), "open-due=expired@" + n}));
  EXPECT_EQ(sql("SELECT string_agg(id, ',') FROM tag_messages").text(0, 0), "m-kept");
}

// The per-user buckets on an injected clock.
TEST(TagRateLimit, RefillsCapsAndPrunes) {
  using std::chrono::seconds;
  RateBuckets buckets;
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto pass = [&](const char* sub, const char* bucket, double cap, auto at) {
    // The limiter returns a value when it refuses, so an empty result means the request passed.
    return !tag_rate_limit(buckets, sub, bucket, cap, at).has_value();
  };
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pass("u", "profilekey", 10, t0)) << i;
  EXPECT_FALSE(pass("u", "profilekey", 10, t0));
  EXPECT_FALSE(pass("u", "profilekey", 10, t0 + seconds(5))) << "one token takes six seconds";
  // Ten tokens a minute make one in six seconds. The refused attempt at five seconds, with 5/6 of
  // a token there, must not throw that part away, or this one would fail.
  EXPECT_TRUE(pass("u", "profilekey", 10, t0 + std::chrono::milliseconds(6001)));
  EXPECT_TRUE(pass("u", "offer", 20, t0)) << "another bucket of the same account";
  EXPECT_TRUE(pass("v", "profilekey", 10, t0)) << "another account";
  // After a long idle time the bucket holds exactly its capacity.
  auto later = t0 + std::chrono::hours(5);
  // Five hours would refill 3,000 tokens; the cap leaves 10.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pass("u", "profilekey", 10, later)) << i;
  EXPECT_FALSE(pass("u", "profilekey", 10, later));
  // One entry per account and bucket: u with "profilekey", u with "offer" and v with "profilekey".
  EXPECT_EQ(buckets.map.size(), 3u);

  // Pruning only above 4096 entries, and only buckets idle for 600 s or more.
  RateBuckets big;
  auto fill = [&](std::size_t n) {
    big.map.clear();
    // n - 2 fresh entries plus the two idle ones below give a map of exactly n. The fresh ones
    // were last used at the very time of the call and are idle for 0 seconds.
    for (std::size_t i = 0; i < n - 2; ++i) big.map["b:" + std::to_string(i)] = RateBucket{1, t0 + seconds(600)};
    big.map["idle:599"] = RateBucket{1, t0 + seconds(1)};
    big.map["idle:600"] = RateBucket{1, t0};
  };
  auto at = t0 + seconds(600);
  // The call adds an entry of its own for "x", which makes 4097. Nothing is pruned even so, hence
  // the size is judged before that entry goes in.
  fill(4096);
  (void)tag_rate_limit(big, "x", "b", 1, at);
  EXPECT_TRUE(big.map.contains("idle:600")) << "4096 entries: nothing pruned";
  fill(4097);
  (void)tag_rate_limit(big, "x", "b", 1, at);
  EXPECT_TRUE(big.map.contains("idle:599"));
  EXPECT_FALSE(big.map.contains("idle:600"));
}

}  // namespace
}  // namespace nilvo::signal_server
