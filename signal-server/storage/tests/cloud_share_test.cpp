// Share links: the password hash's stored form, the attempt limiter and the access gate on their
// own; then the owner routes and the public routes on a real hub with its books in PostgreSQL.
#include "signal-server/storage/tests/support/cloud_share_hub.hpp"

#include "signal-server/storage/cloud_share.hpp"
#include "signal-server/storage/cloud_share_page.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <thread>

namespace nilvo::signal_server {
namespace {

using nlohmann::json;
using testing::error_of;
using testing::pattern;
using Clock = ShareAttempts::Clock;

// Checks share links from the inside out. The first tests build share records in memory and pass
// them to the access check with an attempt counter and a chosen clock, so locks and expiry are
// tested without waiting. The later ones start a hub, create shares through the owner's routes,
// use them through the public routes and read the table row to see what was really stored or
// counted. Two rules run through the file: a guess is counted per token and client as well as per
// share, and a download is counted before its bytes are sent.
core::Bytes salt_0_15() {
  core::Bytes s(16);
  for (int i = 0; i < 16; ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

// Salt and hash are both set, which is what makes a record ask for a password. Expiry and download
// limit stay unset, so the gate can refuse such a record only over its password.
ShareRecord protected_record(const std::string& password) {
  ShareRecord r;
  r.owner_sub = "alice";
  r.path = "a.txt";
  r.pass_salt = salt_0_15();
  auto h = share_password_hash(*r.pass_salt, core::as_bytes(password));
  r.pass_hash = core::Bytes(h.begin(), h.end());
  return r;
}

// The gate returns a response only when it refuses; an empty optional means access is granted and
// is shown here as 200.
int status_of(const std::optional<net::HttpResponse>& r) { return r ? static_cast<int>(r->result_int()) : 200; }
std::string text_of(const std::optional<net::HttpResponse>& r) {
  return r ? json::parse(r->body())["error"].get<std::string>() : "";
}

TEST(SharePassword, HashIsBlake3KeyDerivationOfSaltThenPassword) {
  // b3sum --derive-key "nilvo cloud share password v1" over bytes 0..15 followed by "hunter2".
  auto h = share_password_hash(salt_0_15(), core::as_bytes(std::string_view("hunter2")));
  // A fixed known answer: changing the context string, or the order of salt and password, would
  // make the hashes already stored useless, and this comparison would fail.
  EXPECT_EQ(core::hex_encode(h), "db1f87e0d1e28b327852aee34a468543ce5aa4abb274e4ef9af369f721e86654");
  auto t1 = new_share_token(), t2 = new_share_token();
  // 32 hex digits carry 16 bytes, or 128 bits.
  EXPECT_EQ(t1.size(), 32u);
  EXPECT_EQ(t1.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(t1, t2);
  EXPECT_NE(new_share_salt(), new_share_salt());
}

TEST(SharePassword, CandidateComesFromAVisibleHeaderElseFromTheQuery) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> p;
    std::optional<std::string> want;
  } cases[] = {
      {"pw 1\tx", "q", "pw 1\tx"},         // taken exactly, preferred over p
      {"", std::nullopt, ""},              // an empty header is a candidate
      {"caf\xc3\xa9", "p\xc3\xa9", "p\xc3\xa9"},  // not visible ASCII: ignored, p used
      {"x\x01y", std::nullopt, std::nullopt},
      {std::nullopt, "only-p", "only-p"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  // A header with one unusable byte is ignored as a whole, not cut short, and the query value
  // takes its place if there is one. With neither, there is no candidate at all, which the gate
  // treats differently from an empty password.
  for (const auto& c : cases) {
    net::HttpRequest req;
    if (c.header) req.set("x-nilvo-share-pass", *c.header);
    EXPECT_EQ(share_password_candidate(req, c.p), c.want) << c.header.value_or("<none>");
  }
}

TEST(ShareGate, RefusalsComeInTheirOrder) {
  // One counter serves the whole test, so the count at the end also proves that the refusals
  // before the password step added nothing.
  ShareAttempts attempts;
  const std::int64_t now = 1'800'000'000;
  struct Case {
    const char* what;
    bool revoked;
    std::optional<std::int64_t> expires;
    std::optional<std::int64_t> max;
    std::int64_t downloads;
    int status;
    const char* text;
  } cases[] = {
      {"revoked and expired", true, now - 1, std::nullopt, 0, 410, "this share was revoked"},
      {"expired and exhausted", false, now, 1, 1, 410, "this share has expired"},
      {"one second before expiry", false, now + 1, std::nullopt, 0, 200, ""},
      {"exhausted", false, std::nullopt, 3, 3, 410, "this share reached its download limit"},
      {"one download left", false, std::nullopt, 3, 2, 200, ""},
  };
  // These records hold no password, so revocation, expiry and the download limit decide alone, in
  // that order. Expiry includes its own second: expires == now is refused and now + 1 still
  // passes.
  for (const auto& c : cases) {
    ShareRecord r;
    r.revoked = c.revoked;
    r.expires_at = c.expires;
    r.max_downloads = c.max;
    r.downloads = c.downloads;
    auto out = share_access_check(attempts, r, {.token = "t", .client = "c", .now = now});
    EXPECT_EQ(status_of(out), c.status) << c.what;
    EXPECT_EQ(text_of(out), c.text) << c.what;
  }
  // A salt without a hash (or the reverse) asks for no password; a hash of another length
  // refuses every password.
  ShareRecord half;
  half.pass_salt = salt_0_15();
  EXPECT_FALSE(share_access_check(attempts, half, {.token = "t", .client = "c", .now = now}));
  auto odd = protected_record("pw");
  // Leaves 31 of the 32 bytes. The right password must then fail like a wrong one, and that
  // failure is counted.
  odd.pass_hash->pop_back();
  EXPECT_EQ(text_of(share_access_check(attempts, odd, {.token = "t", .candidate = "pw", .client = "c", .now = now})),
            "wrong password");
  auto r = protected_record("pw");
  // A missing candidate is a question, not a guess: it gets 401 with passwordRequired, so a page
  // can show its form, and it does not use up an attempt.
  auto none = share_access_check(attempts, r, {.token = "t", .client = "c", .now = now});
  EXPECT_EQ(status_of(none), 401);
  EXPECT_EQ(json::parse(none->body()), json::parse(R"({"error":"password required","passwordRequired":true})"));
  EXPECT_EQ(attempts.count("t", "c"), 1u) << "only the one wrong attempt above is counted";
}

TEST(ShareGate, WrongPasswordsLockOnlyTheirClientAndRightOnesAreNeverCounted) {
  ShareAttempts attempts;
  auto r = protected_record("right");
  // All times are offsets from this one instant and are passed in as steady_now, so fifteen
  // minutes go by without a sleep.
  const auto t0 = Clock::now();
  auto check = [&](const char* pw, const std::string& client, Clock::time_point at, bool owner = false) {
    return share_access_check(attempts, r, {.token = "tok", .candidate = pw, .client = client, .owner_signed_in = owner,
                                            .now = 1, .steady_now = at});
  };
  // Forty is twice the limit of twenty, so right passwords would lock the client here if they were
  // counted.
  for (int i = 0; i < 40; ++i) ASSERT_FALSE(check("right", "10.0.0.1", t0)) << i;
  EXPECT_EQ(attempts.count("tok", "10.0.0.1"), 0u);
  // Each of the twenty is still compared and answered as wrong; the lock applies from the next
  // attempt on.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(text_of(check("wrong", "10.0.0.1", t0)), "wrong password") << i;
  EXPECT_EQ(status_of(check("right", "10.0.0.1", t0)), 429) << "the guesser's address is locked, right or wrong";
  // Two locks started at t0: the share's lasts 60 seconds and the address's 900. At 60 only the
  // second is left, and its own text shows which one refused.
  EXPECT_EQ(text_of(check("wrong", "10.0.0.1", t0 + std::chrono::seconds(60))), "too many password attempts; try again later")
      << "the share's lock has passed, the address's window has not";
  EXPECT_FALSE(check("right", "10.0.0.1", t0, true)) << "the signed-in owner is not locked";
  // The twentieth wrong password also locked the share for a minute, for every address.
  EXPECT_EQ(text_of(check("right", "10.0.0.2", t0)), "this share is locked after too many wrong passwords; try again later");
  // The share's lock ends at exactly 60 seconds, and this address has no wrong guesses of its own.
  EXPECT_FALSE(check("right", "10.0.0.2", t0 + std::chrono::seconds(60))) << "another address is not locked";
  EXPECT_EQ(status_of(check("right", "10.0.0.1", t0 + std::chrono::seconds(899))), 429);
  // The window ends at exactly 900 seconds after the guesses. The refused attempt at 60 seconds
  // did not restart it.
  EXPECT_FALSE(check("right", "10.0.0.1", t0 + std::chrono::seconds(900))) << "the window has passed";
  // Another token of the same address has its own count.
  EXPECT_EQ(attempts.count("other", "10.0.0.1"), 0u);
}

TEST(ShareGate, ManyAddressesGuessNoFasterThanOneAndTheLockGrows) {
  ShareAttempts attempts;
  auto r = protected_record("right");
  auto t = Clock::now();
  // Captures t by reference, so moving t forward below moves the clock for later calls.
  auto check = [&](const char* pw, int client) {
    return share_access_check(attempts, r, {.token = "tok", .candidate = pw, .client = "10.0.1." + std::to_string(client),
                                            .now = 1, .steady_now = t});
  };
  // 30 guesses spread over 3 addresses (each under its own limit): refused after the twentieth.
  int compared = 0;
  // With i % 3 the first twenty guesses split 7, 7 and 6, well below twenty for each address, so
  // what stops the last ten is the share's own count.
  for (int i = 0; i < 30; ++i) {
    auto out = check("wrong", i % 3);
    if (text_of(out) == "wrong password") {
      ++compared;
    } else {
      EXPECT_EQ(status_of(out), 429);
      EXPECT_EQ(text_of(out), "this share is locked after too many wrong passwords; try again later");
      // The clock stands still in this loop, so each refusal reports the full 60 seconds. Refused
      // guesses do not lengthen the lock.
      EXPECT_EQ(out->at(net::http::field::retry_after), "60");
    }
  }
  EXPECT_EQ(compared, 20);
  // Client 9 has made no guess before, so this refusal comes from the share's lock alone.
  EXPECT_EQ(status_of(check("right", 9)), 429) << "a locked share refuses the right password too";
  // Each wrong password after a lock doubles the next one; a right one passes in between.
  t += std::chrono::seconds(60);
  // The lock has run out, so this guess is compared; being wrong, it sets a new lock of 2 * 60 =
  // 120 seconds, which the next line reads from Retry-After.
  EXPECT_EQ(text_of(check("wrong", 4)), "wrong password");
  EXPECT_EQ(check("right", 5)->at(net::http::field::retry_after), "120");
  t += std::chrono::seconds(120);
  EXPECT_FALSE(check("right", 5));
  // Uses an address that guessed wrong on the first share, to show that neither its count nor the
  // share's lock carries over to another token.
  EXPECT_FALSE(share_access_check(attempts, r, {.token = "other", .candidate = "right", .client = "10.0.1.0", .now = 1,
                                                .steady_now = t}))
      << "another share is not locked";
}

TEST(ShareGate, RacingGuessesNeverPassTheLimit) {
  ShareAttempts attempts;
  auto r = protected_record("right");
  std::atomic<int> compared{0};
  std::vector<std::future<void>> runs;
  // Eight threads with ten guesses each make 80 attempts against a limit of 20. If checking the
  // limit and taking an attempt were separate steps, several threads could see the last free place
  // and more than 20 would be compared.
  for (int t = 0; t < 8; ++t) {
    runs.push_back(std::async(std::launch::async, [&] {
      for (int i = 0; i < 10; ++i) {
        auto out = share_access_check(attempts, r, {.token = "tok", .candidate = "wrong", .client = "c", .now = 1});
        // 401 means the password was compared and found wrong; 429 means the attempt was turned
        // away before that.
        if (status_of(out) == 401) ++compared;
      }
    }));
  }
  // get() waits for each thread and rethrows its exceptions, so the counter is final when it is
  // read.
  for (auto& f : runs) f.get();
  EXPECT_EQ(compared.load(), 20);
}

TEST(ShareGate, ClientKeyGroupsAnIpv6NetworkAndUnmapsIpv4) {
  namespace ip = boost::asio::ip;
  EXPECT_EQ(share_client_key(ip::make_address("192.0.2.7")), "192.0.2.7");
  // The IPv4-mapped addresses all share their first 64 bits, so without unmapping, grouping by
  // network would put every such client under one key and let one guesser lock out the rest.
  EXPECT_EQ(share_client_key(ip::make_address("::ffff:192.0.2.7")), "192.0.2.7");
  // The two addresses agree in their first four groups, 64 bits, and differ right after. The pair
  // below differs in the last bit of the fourth group, so the key covers exactly a /64, within
  // which one client can often choose its addresses freely.
  EXPECT_EQ(share_client_key(ip::make_address("2001:db8:1:2:aaaa::1")), share_client_key(ip::make_address("2001:db8:1:2::9")));
  EXPECT_NE(share_client_key(ip::make_address("2001:db8:1:2::1")), share_client_key(ip::make_address("2001:db8:1:3::1")));
}

// --- on a real hub ---------------------------------------------------------------------------------

class CloudShares : public testing::CloudShareHub {
 protected:
  // A share of alice's: its token.
  std::string share(const json& req, const std::string& who = auth("alice")) {
    auto r = call_json("POST", "/storage/share", who, req);
    EXPECT_EQ(r.status, 200) << r.body;
    auto body = json::parse(r.body, nullptr, false);
    // A failed creation is recorded above but does not stop the test; the empty token returned
    // here then makes later lookups fail.
    return body.is_object() && body.contains("token") ? body["token"].get<std::string>() : "";
  }
  json listing(const std::string& who) {
    auto r = call("GET", "/storage/share", who);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false)["shares"];
  }
  // Reads the table directly, past the routes, so tests see what is stored and not what the hub
  // reports. Null columns stay JSON null where that has a meaning (no expiry, no limit) and become
  // 0 for the lengths. Without exactly one matching row the result is null.
  json row(const std::string& token) {
    auto r = sql("SELECT downloads, revoked::text, (pass_salt IS NULL)::text, length(pass_salt), length(pass_hash), "
                 "expires_at, max_downloads, is_dir::text, path FROM cloud_shares WHERE token = '" + token + "'");
    if (r.rows() != 1) return nullptr;
    return json{{"downloads", *r.int8(0, 0)}, {"revoked", r.text(0, 1) == "true"}, {"noSalt", r.text(0, 2) == "true"},
                {"saltLen", r.int8(0, 3).value_or(0)}, {"hashLen", r.int8(0, 4).value_or(0)},
                {"expiresAt", r.is_null(0, 5) ? json(nullptr) : json(*r.int8(0, 5))},
                {"max", r.is_null(0, 6) ? json(nullptr) : json(*r.int8(0, 6))}, {"isDir", r.text(0, 7) == "true"},
                {"path", std::string(r.text(0, 8))}};
  }
};

TEST_F(CloudShares, CreateListRevokeAndUpdateTheOwnersShares) {
  start_cloud();
  const auto alice = auth("alice");
  ASSERT_EQ(put_file("docs/report.pdf", alice, "report").status, 200);
  ASSERT_EQ(put_file("docs/deep/x.bin", alice, "x").status, 200);

  // The surrounding slashes are removed before the path is stored, as the row shows.
  const auto t1 = share({{"path", "/docs/report.pdf/"}});
  ASSERT_EQ(t1.size(), 32u);
  EXPECT_EQ(row(t1), json({{"downloads", 0}, {"revoked", false}, {"noSalt", true}, {"saltLen", 0}, {"hashLen", 0},
                           {"expiresAt", nullptr}, {"max", nullptr}, {"isDir", false}, {"path", "docs/report.pdf"}}));
  // Taken before the request, so it is a lower bound for the hub's own clock; the upper check
  // leaves two seconds for the call to finish.
  const auto before = static_cast<std::int64_t>(unix_now());
  const auto t2 = share({{"path", "docs"}, {"dir", true}, {"password", "pw"}, {"expiresSecs", 3600}, {"maxDownloads", 5}});
  const auto r2 = row(t2);
  EXPECT_EQ(r2["saltLen"], 16);
  EXPECT_EQ(r2["hashLen"], 32);
  EXPECT_GE(r2["expiresAt"].get<std::int64_t>(), before + 3600);
  EXPECT_LE(r2["expiresAt"].get<std::int64_t>(), before + 3602);
  // The expiry is 2^64 - 1 seconds, which cannot be added to the present time in a signed 64-bit
  // column. It is held at 9223372036854775807 instead of wrapping into the past. The empty
  // password means none, and the unknown member is ignored.
  const auto t3 = share({{"path", "docs/report.pdf"}, {"password", ""}, {"expiresSecs", 18446744073709551615ull},
                         {"maxDownloads", 0}, {"other", 1}});
  EXPECT_EQ(row(t3)["expiresAt"], 9223372036854775807ll);
  EXPECT_EQ(row(t3)["noSalt"], true);

  auto shares = listing(alice);
  ASSERT_EQ(shares.size(), 3u);
  for (const auto& s : shares) {
    EXPECT_EQ(s["url"], "https://share.test/storage/s/" + s["token"].get<std::string>());
    EXPECT_EQ(s["hasPassword"], s["token"] == t2);
  }
  EXPECT_EQ(listing(auth("bob")).size(), 0u);

  // Refusals of creation.
  struct Refused {
    json body;
    int status;
    std::string text;
  } refused[] = {
      {{{"path", "/"}}, 400, "empty path"},
      {{{"path", "docs/nothing"}}, 404, "no such file"},
      {{{"path", "docs/report.pdf"}, {"dir", true}}, 404, "no such folder (or it is empty)"},
      {{{"path", "docs"}}, 404, "no such file"},
      {{{"path", "a/../b"}}, 400, "invalid path component"},
  };
  for (const auto& c : refused) {
    auto r = call_json("POST", "/storage/share", alice, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(error_of(r), c.text) << c.body.dump();
  }
  // Sent as raw text because a JSON object built in the test could not hold the repeated "path".
  // These bodies are well-formed JSON of the wrong shape and give 422; broken JSON gives 400 and
  // another content type 415.
  for (const char* bad : {R"({"path":"docs","dir":null})", R"({"path":"docs","expiresSecs":-1})",
                          R"({"path":"docs","maxDownloads":2.5})", R"({"path":"docs","maxDownloads":"3"})", R"({})",
                          R"({"path":"a","path":"b"})"}) {
    EXPECT_EQ(call("POST", "/storage/share", alice, bad, {{"Content-Type", "application/json"}}).status, 422) << bad;
  }
  EXPECT_EQ(call("POST", "/storage/share", alice, "{", {{"Content-Type", "application/json"}}).status, 400);
  EXPECT_EQ(call("POST", "/storage/share", alice, R"({"path":"docs"})", {{"Content-Type", "text/plain"}}).status, 415);

  // The free plan may list and revoke but not create or change.
  const auto free_alice = auth("alice", std::nullopt);
  EXPECT_EQ(call_json("POST", "/storage/share", free_alice, {{"path", "docs/report.pdf"}}).status, 403);
  EXPECT_EQ(call_json("PATCH", "/storage/share/" + t1, free_alice, json::object()).status, 403);
  EXPECT_EQ(listing(free_alice).size(), 3u);

  // Update: an empty body changes nothing; each member does what it says.
  EXPECT_EQ(call_json("PATCH", "/storage/share/" + t2, alice, json::object()).status, 200);
  // Comparing the whole row shows that members left out of the update keep their values, the
  // expiry included.
  EXPECT_EQ(row(t2), r2);
  // In an update a present but empty or zero member clears its setting, while a missing one leaves
  // it alone. Both salt and limits end up null.
  EXPECT_EQ(call_json("PATCH", "/storage/share/" + t2, alice, {{"password", ""}, {"expiresSecs", 0}, {"maxDownloads", 0}}).status, 200);
  EXPECT_EQ(row(t2)["noSalt"], true);
  EXPECT_EQ(row(t2)["expiresAt"], nullptr);
  EXPECT_EQ(row(t2)["max"], nullptr);
  EXPECT_EQ(call_json("PATCH", "/storage/share/" + t2, alice, {{"password", "new"}, {"maxDownloads", 3}}).status, 200);
  EXPECT_EQ(row(t2)["hashLen"], 32);
  EXPECT_EQ(row(t2)["max"], 3);
  EXPECT_EQ(call("PATCH", "/storage/share/" + t2, alice, R"({"maxDownloads":"3"})", {{"Content-Type", "application/json"}}).status, 422);

  // Revocation is final; a second one still answers ok.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(call("DELETE", "/storage/share/" + t1, free_alice).status, 200);
  EXPECT_EQ(row(t1)["revoked"], true);
  // Even an update that changes nothing gets 404 on a revoked share, so there is no way to bring
  // one back through this route.
  auto patched = call_json("PATCH", "/storage/share/" + t1, alice, json::object());
  EXPECT_EQ(patched.status, 404);
  EXPECT_EQ(error_of(patched), "no such share");
  EXPECT_EQ(call("GET", "/storage/share", "").status, 401);
}

TEST_F(CloudShares, NoAccountReachesAnotherAccountsShares) {
  start_cloud();
  const auto alice = auth("alice"), bob = auth("bob");
  ASSERT_EQ(put_file("secret.txt", alice, "alice's").status, 200);
  const auto token = share({{"path", "secret.txt"}, {"password", "pw"}});
  const auto before = row(token);
  struct Attempt {
    const char* method;
    std::string target;
    std::optional<json> body;
    int status;
    const char* text;
  } attempts[] = {
      {"DELETE", "/storage/share/" + token, std::nullopt, 404, "no such share"},
      {"PATCH", "/storage/share/" + token, json{{"password", ""}, {"maxDownloads", 1}}, 404, "no such share"},
      {"POST", "/storage/share", json{{"path", "secret.txt"}}, 404, "no such file"},  // bob has no such file
      {"DELETE", "/storage/share/" + std::string(32, '0'), std::nullopt, 404, "no such share"},
  };
  for (const auto& a : attempts) {
    auto r = a.body ? call_json(a.method, a.target, bob, *a.body) : call(a.method, a.target, bob);
    EXPECT_EQ(r.status, a.status) << a.method << " " << a.target;
    EXPECT_EQ(error_of(r), a.text) << a.method << " " << a.target;
  }
  // The refused update asked to remove the password, so the unchanged row matters as much as the
  // status.
  EXPECT_EQ(row(token), before);
  EXPECT_EQ(listing(bob).size(), 0u);
  // Bob signed in is no owner: his guesses are limited like anyone's.
  for (int i = 0; i < 20; ++i) call("GET", "/storage/s/" + token + "/meta", bob, std::nullopt, {{"x-nilvo-share-pass", "guess"}});
  EXPECT_EQ(call("GET", "/storage/s/" + token + "/meta", bob, std::nullopt, {{"x-nilvo-share-pass", "pw"}}).status, 429);
  // The owner is never locked out of her share.
  EXPECT_EQ(call("GET", "/storage/s/" + token + "/meta", alice, std::nullopt, {{"x-nilvo-share-pass", "pw"}}).status, 200);
}

TEST_F(CloudShares, PublicRoutesCheckPasswordExpiryLimitAndRevocation) {
  start_cloud();
  const auto alice = auth("alice");
  const auto bytes = pattern(70'000);
  // The %20 in the upload's address is decoded, so the stored name holds a real blank and the
  // share below has to name it "a b.bin".
  ASSERT_EQ(put_file("pics/a%20b.bin", alice, bytes).status, 200);
  ASSERT_EQ(put_file("pics/sub/c.txt", alice, "c").status, 200);
  const auto file = share({{"path", "pics/a b.bin"}, {"password", "s3cret"}, {"maxDownloads", 1}});
  const auto folder = share({{"path", "pics"}, {"dir", true}});

  // The page is the same constant for any token, with its policy.
  auto page = call("GET", "/storage/s/" + std::string(32, 'f'), "");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, share_page_html());

  // Sends no sign-in, so the requests below are those of a stranger holding the link.
  auto meta = [&](const std::string& token, const std::string& query, Headers headers = {}) {
    return call("GET", "/storage/s/" + token + "/meta" + query, "", std::nullopt, std::move(headers));
  };
  EXPECT_EQ(error_of(meta(file, "")), "password required");
  EXPECT_EQ(error_of(meta(file, "", {{"x-nilvo-share-pass", "nope"}})), "wrong password");
  auto ok = meta(file, "", {{"x-nilvo-share-pass", "s3cret"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The details of a file share give its last name part but not the folder it lies in.
  EXPECT_EQ(json::parse(ok.body), json({{"isDir", false}, {"name", "a b.bin"}, {"size", 70000}}));
  EXPECT_EQ(meta(file, "?p=s3cret").status, 200);
  // A repeated password parameter is ambiguous and refused as a bad request instead of picking
  // one.
  EXPECT_EQ(meta(file, "?p=a&p=b").status, 400);
  EXPECT_EQ(error_of(meta(std::string(32, '0'), "")), "no such share");

  // The path is relative to the shared folder and is normalised like other paths. The name stays
  // that of the share's root, so "pics" is expected here and not "sub".
  auto listed = meta(folder, "?path=/sub/");
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto l = json::parse(listed.body);
  EXPECT_EQ(l["name"], "pics");
  EXPECT_EQ(l["path"], "sub");
  ASSERT_EQ(l["entries"].size(), 1u);
  EXPECT_EQ(l["entries"][0]["name"], "c.txt");
  EXPECT_EQ(error_of(meta(folder, "?path=a/../b")), "invalid path component");

  // Downloads: a wrong password uses nothing up; the one allowed download is served whole.
  auto dl = [&](const std::string& token, const std::string& query) {
    return call("GET", "/storage/s/" + token + "/dl" + query, "");
  };
  // The password is checked before the download is counted, so guessing cannot use up the owner's
  // limit.
  EXPECT_EQ(dl(file, "?p=nope").status, 401);
  EXPECT_EQ(row(file)["downloads"], 0);
  // A file share has a single object to serve, so the path parameter has no effect on it.
  auto got = dl(file, "?p=s3cret&path=ignored");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, bytes);
  EXPECT_EQ(row(file)["downloads"], 1);
  EXPECT_EQ(error_of(dl(file, "?p=s3cret")), "this share reached its download limit");
  // The limit closes the details as well as the download, since both pass through the same
  // refusals.
  EXPECT_EQ(meta(file, "?p=s3cret").status, 410);

  // A folder download without a path serves and counts nothing; one that names no object is
  // counted, then answered 404.
  EXPECT_EQ(error_of(dl(folder, "")), "empty path");
  EXPECT_EQ(row(folder)["downloads"], 0);
  // The count is taken before the object is looked up, so a name that does not exist still costs
  // one. With a limit set, such requests would use it up too.
  EXPECT_EQ(error_of(dl(folder, "?path=missing.txt")), "no such file");
  EXPECT_EQ(row(folder)["downloads"], 1);
  auto c = dl(folder, "?path=sub/c.txt");
  EXPECT_EQ(c.body, "c");
  EXPECT_EQ(row(folder)["downloads"], 2);

  // Expiry and revocation.
  sql("UPDATE cloud_shares SET expires_at = " + std::to_string(unix_now()) + " WHERE token = '" + folder + "'");
  EXPECT_EQ(error_of(meta(folder, "")), "this share has expired");
  EXPECT_EQ(call_json("PATCH", "/storage/share/" + folder, alice, {{"expiresSecs", 600}}).status, 200);
  EXPECT_EQ(meta(folder, "").status, 200) << "a later expiry re-opens it";
  // Revoked after being reopened: expiry can be moved by an update, revocation cannot.
  EXPECT_EQ(call("DELETE", "/storage/share/" + folder, alice).status, 200);
  EXPECT_EQ(error_of(meta(folder, "")), "this share was revoked");
  EXPECT_EQ(error_of(dl(folder, "?path=sub/c.txt")), "this share was revoked");

  // The file itself gone: meta says so; the download is counted and answered 404.
  const auto gone = share({{"path", "pics/sub/c.txt"}});
  // Removing the file leaves its share in place, so the link still resolves and finds out about
  // the loss only when it looks for the object.
  ASSERT_EQ(call("DELETE", "/storage/file?path=pics/sub/c.txt", alice).status, 200);
  EXPECT_EQ(error_of(meta(gone, "")), "the shared file no longer exists");
  EXPECT_EQ(dl(gone, "").status, 404);
  EXPECT_EQ(row(gone)["downloads"], 1);
}

TEST_F(CloudShares, OneDownloadLeftGoesToExactlyOneOfManyRacers) {
  start_cloud();
  const auto alice = auth("alice");
  ASSERT_EQ(put_file("one.bin", alice, pattern(4096)).status, 200);
  const auto token = share({{"path", "one.bin"}, {"maxDownloads", 1}});
  std::vector<std::future<int>> racers;
  // Six requests compete for one download. Reading the count and raising it must be one step in
  // the database, or two of them could both see 0 of 1 used.
  for (int i = 0; i < 6; ++i) {
    // The launch policy forces real threads; a deferred call would run inside get(), one after
    // another, and never race.
    racers.push_back(std::async(std::launch::async, [&] { return static_cast<int>(call("GET", "/storage/s/" + token + "/dl", "").status); }));
  }
  int served = 0;
  for (auto& r : racers) {
    auto status = r.get();
    // The losers get the ordinary refusal for a used-up limit, not a server error from the
    // conflict.
    EXPECT_TRUE(status == 200 || status == 410) << status;
    served += status == 200;
  }
  EXPECT_EQ(served, 1);
  EXPECT_EQ(row(token)["downloads"], 1);
}

// A share download is counted before any of its bytes are read, and nothing gives it back, not
// even a client that goes away before the end. A Range request gets
// the whole object with 200, on the share link and on the owner's own download, so a limit of N
// downloads lets out N copies at most and no resumed download joins two versions of a file.
TEST_F(CloudShares, ADownloadIsCountedBeforeItsBytesAndNeverGivenBack) {
  start_cloud();
  const auto alice = auth("alice");
  // 24 MiB is far more than the 4096 bytes read below, so the client leaves with nearly all of the
  // body outstanding.
  const auto bytes = pattern(24 * 1024 * 1024);
  ASSERT_EQ(put_file("big.bin", alice, bytes).status, 200);
  const auto cut = share({{"path", "big.bin"}, {"maxDownloads", 1}});
  {
    // Read the head and a little of the body, then go away.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), hub_->port()});
    std::string req = "GET /storage/s/" + cut + "/dl HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    boost::asio::write(s, boost::asio::buffer(req));
    std::string got(4096, '\0');
    auto n = s.read_some(boost::asio::buffer(got));
    ASSERT_TRUE(std::string_view(got.data(), n).starts_with("HTTP/1.1 200")) << std::string_view(got.data(), n);
    // Looked up while the connection is still open and the body mostly unread, which rules out a
    // count made at the end of the transfer.
    EXPECT_EQ(row(cut)["downloads"], 1) << "counted before the bytes";
  }
  // The hub has seen the close and ended the body by the time a later download is refused.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto later = call("GET", "/storage/s/" + cut + "/dl", "");
  ASSERT_EQ(later.status, 410) << "a download cut off part-way stays counted";
  EXPECT_EQ(error_of(later), "this share reached its download limit");
  EXPECT_EQ(row(cut)["downloads"], 1);

  // Header names are compared without regard to case. The sizes are compared first because
  // std::equal here reads as many characters from name as k has, and tolower needs an unsigned
  // char to be defined for bytes above 127.
  auto header = [](const net::HttpClientResponse& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return v;
    }
    return std::string("<none>");
  };
  const auto ranged = share({{"path", "big.bin"}, {"maxDownloads", 2}});
  const std::string link = "/storage/s/" + ranged + "/dl";
  struct Case {
    std::string target;
    const char* range;
  };
  // The ranges cover a start, a middle offset (16777216 is 16 MiB of the 24), a suffix, and an
  // offset beyond the end at 25165824. If ranges were honoured, the last could not be satisfied;
  // ignored, it gets the whole file like the others.
  const Case cases[] = {{link, "bytes=0-9"}, {link, "bytes=16777216-"}, {"/storage/file?path=big.bin", "bytes=-5"},
                        {"/storage/file?path=big.bin", "bytes=30000000-"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.range);
    auto r = call("GET", c.target, c.target == link ? "" : alice, std::nullopt, {{"Range", c.range}, {"If-Range", "\"v1\""}});
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    // Compared through a boolean, so that a failure prints the size and not 24 MiB of content.
    EXPECT_TRUE(r.body == bytes) << r.body.size();
    EXPECT_EQ(header(r, "content-range"), "<none>");
    EXPECT_EQ(header(r, "accept-ranges"), "<none>");
  }
  // Two of the four cases use the link, which takes both allowed downloads; the owner's own
  // downloads are not counted against the share.
  EXPECT_EQ(row(ranged)["downloads"], 2) << "each ranged request was a whole download, counted";
  EXPECT_EQ(error_of(call("GET", link, "", std::nullopt, {{"Range", "bytes=0-9"}})), "this share reached its download limit");
}

// Share links follow NILVO_CLOUD_PUBLIC_URL; unset, they name this hub as the request reached
// it. The public routes answer under "/storage/s/" and under "/s/" (a base at the hub's root).
TEST_F(CloudShares, LinksNameTheHubAndOpenUnderEitherBase) {
  start_cloud({{"NILVO_CLOUD_PUBLIC_URL", ""}});
  const auto alice = auth("alice");
  ASSERT_EQ(put_file("a.txt", alice, "hello").status, 200);
  auto made = call_json("POST", "/storage/share", alice, {{"path", "a.txt"}});
  ASSERT_EQ(made.status, 200) << made.body;
  const auto token = json::parse(made.body)["token"].get<std::string>();
  // The expected base is the address and port this test connects to, as no public URL is
  // configured.
  const std::string own = "http://127.0.0.1:" + std::to_string(hub_->port());
  EXPECT_EQ(json::parse(made.body)["url"], own + "/storage/s/" + token);
  EXPECT_EQ(listing(alice)[0]["url"], own + "/storage/s/" + token);
  for (const std::string base : {"/storage/s/", "/s/"}) {
    EXPECT_EQ(call("GET", base + token, "").body, share_page_html()) << base;
    EXPECT_EQ(call("GET", base + token + "/meta", "").status, 200) << base;
    EXPECT_EQ(call("GET", base + token + "/dl", "").body, "hello") << base;
  }
  // Starts again with another base over the same stored share. The old token is now listed under
  // the new address, so links are put together when they are asked for and not stored. The base's
  // trailing slash does not double.
  start_cloud({{"NILVO_CLOUD_PUBLIC_URL", "https://files.example/"}});
  EXPECT_EQ(listing(alice)[0]["url"], "https://files.example/s/" + token);
}

TEST_F(CloudShares, ShareRoutesAnswer503WithoutHostedStorage) {
  // Starts the hub without the storage settings. The routes still exist and answer 503, so a
  // client can tell storage that is switched off from a token that is unknown.
  start_hub();
  EXPECT_EQ(call("GET", "/storage/s/abc", "").status, 503);
  EXPECT_EQ(call("GET", "/storage/s/abc/meta", "").status, 503);
  EXPECT_EQ(call("GET", "/storage/share", auth("alice")).status, 503);
  // With broken JSON the answer is 400 and not 503, which fixes the order of the two checks.
  EXPECT_EQ(call("POST", "/storage/share", auth("alice"), "{", {{"Content-Type", "application/json"}}).status, 400)
      << "the body is read first";
}

}  // namespace
}  // namespace nilvo::signal_server
