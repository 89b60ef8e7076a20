// The hub's /admin/ routes on a real hub over loopback, with the session history in a
// PostgreSQL test cluster.
#include "signal-server/history/tests/support/history_fixture.hpp"
#include "signal-server/tests/support/hub_fixture.hpp"

#include "signal-server/admin/admin.hpp"
#include "signal-server/history/archive.hpp"
#include "signal-server/storage/cloud.hpp"
#include "signal-server/hub.hpp"

#include "core/tag.hpp"
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>

namespace nilvo::signal_server {
namespace {

using nlohmann::json;
using testing::HistoryFixture;
using testing::TestHub;
using testing::WsClient;

// Must carry the token that start_hub() configures as admin_token: call() sends this value unless
// a test passes another one, so a change on one side alone turns nearly every reply into a 401.
constexpr const char* kAdmin = "Bearer adm1n-t0ken";

// Runs one hub per test and talks to it over HTTP, while rows are written straight into the
// sessions table behind it. hub_ is null until start_hub() has run, and call() and forgive()
// dereference it. Whatever start_hub() copies into the configuration, such as trusted_proxies_,
// has to be set before it is called.
class Admin : public HistoryFixture {
 protected:
  // Without `history` the hub has no session store (no PostgreSQL at all).
  void start_hub(bool tokens = true, bool tag_tables = false, bool history = true) {
    // A test may call this twice to change the configuration; the old hub is gone before the next
    // one is built, so two hubs never run side by side.
    hub_.reset();
    auto config = TestHub::test_config();
    // Three different tokens, so that a test can show that one route's token does not open another
    // route.
    if (tokens) {
      config.admin_token = "adm1n-t0ken";
      config.usage_token = "us4ge-t0ken";
      config.erasure_token = "er4se-t0ken";
    }
    // The hub itself gets the database URL only on request, for the tag and hosted-storage tables.
    // Session history does not depend on it: it goes through store_ below.
    if (tag_tables) config.pg_url = cluster_->url();
    config.trusted_proxies = trusted_proxies_;
    HubServices services;
    // The hub shares the fixture's own store, so rows inserted with sql() and a configuration set
    // with set_config() are what its routes work on. Without history the service pointer is left
    // unset.
    if (history) services.history = std::make_shared<SessionHistory>(store_, rt_.executor());
    hub_ = std::make_unique<TestHub>(std::move(config), std::move(services));
  }

  // Sends one blocking request through a client made for this call. `extra` is added last and in
  // order, and repeated names stay separate lines, which the proxy test relies on.
  net::HttpClientResponse call(const std::string& method, const std::string& path,
                               const std::string& authorization = kAdmin,
                               std::optional<std::string> body = std::nullopt,
                               const std::string& content_type = "application/json",
                               std::vector<std::pair<std::string, std::string>> extra = {}) {
    net::HttpClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(hub_->port()) + path;
    // An empty string means no Authorization header at all, which is a different case from a
    // Bearer header with a blank token.
    if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
    // The type is sent only along with a body; an empty content_type leaves the header out even
    // then.
    if (body && !content_type.empty()) req.headers.emplace_back("Content-Type", content_type);
    for (auto& h : extra) req.headers.push_back(std::move(h));
    req.body = std::move(body);
    auto reply = net::make_curl_http_client()->fetch(req, net::HttpClientOptions{});
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. After a
    // transport error the caller goes on with a default reply, and the test is already marked as
    // failed.
    EXPECT_TRUE(reply) << path << ": " << (reply ? "" : reply.error().text);
    return reply ? *reply : net::HttpClientResponse{};
  }
  // Forgets this test's failed authentications (every call comes from 127.0.0.1).
  void forgive() { hub_->state().admin_failures.clear("127.0.0.1"); }
  json get_json(const std::string& path) {
    auto r = call("GET", path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of a
    // throw, so the test fails on its comparisons.
    return json::parse(r.body, nullptr, false);
  }

  // One finished session row.
  void add_row(const std::string& sub, std::int64_t connected_at, const std::string& transport,
               std::int64_t bytes, const std::string& plan = "free") {
    // Elements of a braced list are evaluated left to right, so `++rows_` has run before `rows_ %
    // 2` is read. The first row gets id 1 and valid rungs, the second id 2 and text that is not
    // JSON, and so on in turn. Adding a row in the middle of a test therefore changes which later
    // rows have readable rungs.
    sql("INSERT INTO sessions (session_id,user_sub,plan,transport,bytes,connected_at,rungs) VALUES "
        "($1,$2,$3,$4,$5,$6,$7)",
        {pg::int8(++rows_), pg::text(std::string_view(sub)), pg::text(std::string_view(plan)),
         pg::text(std::string_view(transport)), pg::int8(bytes), pg::int8(connected_at),
         pg::text(std::string_view(rows_ % 2 ? R"([{"rung":"lan"}])" : "not json"))});
  }

  // An empty archive folder of this test, which the session store uses from now on.
  std::filesystem::path use_archive_dir() {
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process get the same path, so whatever an earlier one left is removed first.
    archive_dir_ = std::filesystem::temp_directory_path() / ("nilvo-admin-archives-" + std::to_string(::getpid()));
    std::filesystem::remove_all(archive_dir_);
    std::filesystem::create_directories(archive_dir_);
    // Starts from a default RetentionConfig, so every setting other than the archive folder goes
    // back to its default.
    RetentionConfig with_archives;
    with_archives.archive_dir = archive_dir_;
    set_config(with_archives);
    return archive_dir_;
  }
  // Stops the hub before its archive folder is deleted. GoogleTest calls this after a failed
  // ASSERT too, so the folder does not stay behind; the empty check covers tests that never asked
  // for one.
  void TearDown() override {
    hub_.reset();
    if (!archive_dir_.empty()) std::filesystem::remove_all(archive_dir_);
  }

  std::unique_ptr<TestHub> hub_;
  // Empty means that no proxy is trusted. start_hub() copies the list, so a later change has no
  // effect on a running hub.
  std::vector<AddressRange> trusted_proxies_;
  // Source of the session ids. GoogleTest builds a new fixture object for each test, so the ids
  // start at 1 every time.
  std::int64_t rows_ = 0;
  std::filesystem::path archive_dir_;
};

// Goes through spellings of the Authorization header one by one, then the order of input checks
// and token check, and ends with a hub that has no tokens, where /admin/healthz alone still
// answers.
TEST_F(Admin, TokensAreCheckedExactlyAndOnlyHealthzIsOpen) {
  start_hub();
  struct Case {
    std::string authorization;
    int status;
  };
  // The scheme is taken as `Bearer` or `bearer`, but not in capitals. Extra spaces before the
  // token and blanks after it are ignored, while a tab in place of the separating space is
  // refused. A token one character shorter or longer than the right one fails, as does one with a
  // non-ASCII letter.
  const Case cases[] = {
      {kAdmin, 200},
      {"bearer adm1n-t0ken", 200},
      {"Bearer    adm1n-t0ken \t ", 200},
      {"BEARER adm1n-t0ken", 401},
      {"Bearer\tadm1n-t0ken", 401},
      {"Basic adm1n-t0ken", 401},
      {"Bearer adm1n-t0ke", 401},
      {"Bearer adm1n-t0kenn", 401},
      {"Bearer adm1n-t0ke\xC3\xA9", 401},
      {"Bearer    ", 401},
      {"", 401},
      {"Bearer us4ge-t0ken", 401},  // the usage token opens the usage report only
  };
  for (const auto& c : cases) {
    auto r = call("GET", "/admin/stats", c.authorization);
    EXPECT_EQ(r.status, c.status) << c.authorization;
    if (c.status == 401) {
      EXPECT_EQ(r.body, "admin: unauthorized") << c.authorization;
    }
    // Nine of the twelve cases fail, and six failures hold an address back. Without this reset the
    // later cases would get 429 instead of the status under test.
    forgive();
  }
  // The query string is decoded before the token is looked at.
  auto bad = call("GET", "/admin/history?limit=many", "");
  // No token was sent, so a 400 in place of a 401 shows which check ran first.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Failed to deserialize query string: limit: invalid digit found in string");
  EXPECT_EQ(call("GET", "/admin/history?from=1&from=2", "").body,
            "Failed to deserialize query string: duplicate field `from`");
  // So is a version-policy body: one that is not text is refused as input, not as a failed token.
  auto not_text = call("PUT", "/admin/version-policy", "", "{\"notice\":\"\xff\"}");
  // The byte 0xFF cannot occur in UTF-8, so the body is refused before it is parsed as JSON.
  EXPECT_EQ(not_text.status, 400);
  EXPECT_TRUE(not_text.body.starts_with("Request body didn't contain valid UTF-8: ")) << not_text.body;
  EXPECT_EQ(hub_->state().admin_failures.failures("127.0.0.1"), 0u) << "an input refusal is no failed token";

  // Without configured tokens every guarded route is closed, whatever the request carries.
  start_hub(false);
  // The first element fixes the element type as std::pair; the bare braces after it are converted
  // to that type and could not be deduced without it.
  for (auto [method, path] : {std::pair{"GET", "/admin/sessions"}, {"GET", "/admin/stats"}, {"GET", "/admin/history"},
                              {"DELETE", "/admin/history?from=0&to=1"}, {"GET", "/admin/version-policy"},
                              {"DELETE", "/admin/version-policy"}}) {
    auto r = call(method, path);
    // call() sent the default admin header here, so an unset token has to mean closed and must not
    // match whatever arrives.
    EXPECT_EQ(r.status, 401) << method << " " << path;
    EXPECT_EQ(r.body, "admin: unauthorized") << method << " " << path;
    forgive();
  }
  // Sent with a wrong token to a hub that has none configured, and still answered, since this
  // route does not look at the header.
  auto health = call("GET", "/admin/healthz", "Bearer whatever");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
}

// Follows one address through the whole cycle: six failures, the hold that then applies to all
// routes and tokens, the end of the delay, and the reset by a right token.
TEST_F(Admin, FailedTokensHoldTheAddressBackEvenFromTheRightToken) {
  start_hub();
  // The sixth wrong token still gets 401. The hold starts with that failure and shows only from
  // the next request on.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(call("GET", "/admin/stats", "Bearer guess-" + std::to_string(i)).status, 401);
  // The sixth failure held the address back: the right token waits too, on every route.
  for (auto [method, path] : {std::pair{"GET", "/admin/stats"}, {"PUT", "/admin/version-policy"},
                              {"GET", "/admin/usage?sub=a"}}) {
    // Each request is complete and valid, with a body for PUT and a `sub` for the usage report, so
    // that the 429 cannot be confused with a refusal of bad input.
    auto held = call(method, path, kAdmin, std::string(method) == "PUT" ? std::optional<std::string>("{}") : std::nullopt);
    EXPECT_EQ(held.status, 429) << path;
    EXPECT_EQ(held.body, "admin: too many failed attempts; try again later") << path;
  }
  auto erase = call("POST", "/admin/forget", "Bearer er4se-t0ken", R"({"user_sub":"x"})");
  EXPECT_EQ(erase.status, 429);
  // Four more requests were refused since the sixth failure, yet the count stays at 6. If they
  // counted, a client that keeps trying with the right token would add failures of its own.
  EXPECT_EQ(hub_->state().admin_failures.failures("127.0.0.1"), 6u) << "refusals while held back are not checked";
  // Has to be longer than the hold that six failures bring. If that delay is raised, this wait
  // must grow with it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(call("GET", "/admin/stats").status, 200) << "the delay has passed";
  EXPECT_EQ(hub_->state().admin_failures.failures("127.0.0.1"), 0u) << "a right token clears the count";
}

// Behind a trusted proxy that appends its own X-Forwarded-For field line after the one the client
// sent, the client is the right-most entry of all the field's lines, in order, that is not a
// trusted proxy: a client's forged first line, or a forged X-Real-IP beside an unusable one,
// neither spreads its failed tokens over made-up addresses nor opens its locked address.
TEST_F(Admin, BehindAProxyTheClientIsTheRightMostForwardedEntryOfEveryFieldLine) {
  trusted_proxies_ = {*parse_address_range("127.0.0.1")};
  start_hub();
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Takes the headers by value and appends the proxy's line, so the client's own lines always come
  // first, in the order a real proxy that adds its line would send them.
  auto through_proxy = [](Headers from_client) {
    from_client.emplace_back("X-Forwarded-For", "127.0.9.9");  // the proxy's own line, last
    return from_client;
  };
  for (int i = 0; i < 6; ++i) {
    const auto forged = "127.0.6." + std::to_string(i + 1);
    auto r = call("GET", "/admin/stats", "Bearer guess", std::nullopt, "", through_proxy({{"X-Forwarded-For", forged}}));
    EXPECT_EQ(r.status, 401) << i;
    EXPECT_EQ(hub_->state().admin_failures.failures(forged), 0u) << "no failure is put on a forged address";
  }
  // All six failures landed on the address that the proxy named, which is now locked for the
  // checks below.
  EXPECT_EQ(hub_->state().admin_failures.failures("127.0.9.9"), 6u);
  const Headers forgeries[] = {
      {{"X-Forwarded-For", "127.0.6.77"}},
      {{"X-Forwarded-For", "unknown"}, {"X-Real-IP", "127.0.6.78"}},
      {{"X-Forwarded-For", "127.0.6.79, 127.0.0.1"}},
  };
  for (const auto& forged : forgeries) {
    // Uses the right token, so only the lock can explain a 429. The lock runs out with time, as
    // the previous test shows, so no slow step belongs between the sixth failure and these calls.
    auto held = call("GET", "/admin/stats", kAdmin, std::nullopt, "", through_proxy(forged));
    EXPECT_EQ(held.status, 429) << forged.back().second << ": the locked address stays locked";
  }
  // The proxy's line alone, and X-Real-IP from the proxy when no X-Forwarded-For names anyone.
  EXPECT_EQ(call("GET", "/admin/stats", kAdmin, std::nullopt, "", {{"X-Forwarded-For", "127.0.9.9"}}).status, 429);
  EXPECT_EQ(call("GET", "/admin/stats", kAdmin, std::nullopt, "", {{"X-Real-IP", "127.0.9.9"}}).status, 429);
  EXPECT_EQ(call("GET", "/admin/stats", kAdmin, std::nullopt, "", {{"X-Real-IP", "127.0.9.10"}}).status, 200);
}

// Sends `request` as it stands (then ends the sending side when `half_close`) and reads until the
// hub ends the connection: the reply's status and body.
std::pair<int, std::string> raw_exchange(std::uint16_t port, const std::string& request, bool half_close) {
  namespace asio = boost::asio;
  // Runs on this thread alone, which lets run_for() below put a limit on the whole read.
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  // Status 0 stands for "no HTTP reply". It matches no expected status, and the second value then
  // carries the reason into the test's message.
  if (ec) return {0, ec.message()};
  asio::write(s, asio::buffer(request), ec);  // the hub may answer and stop reading before the end
  // Closes only the sending direction: the hub sees the body end early but can still send its
  // reply. Closing the whole socket would lose the text that the test wants to read.
  if (half_close) s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::string reply;
  std::array<char, 16384> buf{};
  // A std::function, because a lambda cannot name itself to start the next read. Everything is
  // captured by reference, which holds since io runs only inside this function.
  std::function<void()> read = [&] {
    s.async_read_some(asio::buffer(buf), [&](boost::system::error_code rec, std::size_t n) {
      reply.append(buf.data(), n);
      // After an error, end of stream included, no further read is queued. io then has no work
      // left and run_for() returns at once instead of using up its ten seconds.
      if (!rec) read();
    });
  };
  read();
  io.run_for(std::chrono::seconds(10));
  // The first blank line ends the headers. `HTTP/1.1 ` is 9 characters long, so the three digits
  // from offset 9 are the status, and end + 4 steps over the blank line. The body is returned as
  // it came, so chunk framing in a reply would show up in it.
  const auto end = reply.find("\r\n\r\n");
  if (!reply.starts_with("HTTP/1.1 ") || end == std::string::npos) return {0, reply.substr(0, 200)};
  return {std::stoi(reply.substr(9, 3)), reply.substr(end + 4)};
}

// The texts of a request body that cannot be taken and of a failed erasure, on the hub's own
// routes as a client meets them.
TEST_F(Admin, BodiesThatCannotBeTakenAndFailedErasuresSayWhy) {
  start_hub(true, true);
  // `Connection: close` matters here: raw_exchange() reads until the hub ends the connection, and
  // a connection kept open would hold each case for the full ten seconds.
  const std::string host = "Host: 127.0.0.1\r\nConnection: close\r\n";
  // The request heads stop before the blank line, so that each case can add its own framing header
  // and then end the head itself.
  const std::string policy = "PUT /admin/version-policy HTTP/1.1\r\n" + host + "Authorization: " + kAdmin + "\r\n";
  const std::string forget = "POST /admin/forget HTTP/1.1\r\n" + host + "Authorization: Bearer er4se-t0ken\r\n" +
                             "Content-Type: application/json\r\n";
  const std::string claim = "POST /tag/claim HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n";
  // Builds a body with no declared length, so that the limit can be noticed only while reading. It
  // rounds up to whole chunks of 65536 bytes (hex 10000): 100000 becomes 2 chunks or 131072 bytes,
  // and 1200 * 1024 becomes 19 chunks or 1245184 bytes.
  auto chunked = [](std::size_t bytes) {
    std::string out = "Transfer-Encoding: chunked\r\n\r\n";
    for (std::size_t sent = 0; sent < bytes; sent += 65536) out += "10000\r\n" + std::string(65536, ' ') + "\r\n";
    return out + "0\r\n\r\n";
  };
  const std::string too_large = "Failed to buffer the request body: length limit exceeded";
  const std::string cut = "Failed to buffer the request body: connection closed before the body ended";
  struct Case {
    const char* what;
    std::string request;
    bool half_close;
    int status;
    std::string body;
  };
  // The cases with a declared length over the limit send no body byte, so the hub has to refuse on
  // the header alone; if it waited for the body, the exchange would end with status 0. The cut-off
  // cases announce 100 bytes, send a few and close the sending side. 100000 bytes is already too
  // much for the erasure and tag routes, while the policy cases go past a million.
  const Case cases[] = {
      {"a policy declared over the limit", policy + "Content-Length: 2000000\r\n\r\n", false, 413, too_large},
      {"a chunked policy past the limit", policy + chunked(1200 * 1024), false, 413, too_large},
      {"a policy cut off", policy + "Content-Length: 100\r\n\r\n{\"notice\":", true, 400, cut},
      {"an erasure declared over the limit", forget + "Content-Length: 100000\r\n\r\n", false, 413, too_large},
      {"an erasure cut off", forget + "Content-Length: 100\r\n\r\n{\"user_sub\":", true, 400, cut},
      {"a JSON route's body declared over its limit", claim + "Content-Length: 100000\r\n\r\n", false, 413, too_large},
      {"a JSON route's chunked body past it", claim + chunked(100000), false, 413, too_large},
  };
  for (const auto& c : cases) {
    const auto [status, body] = raw_exchange(hub_->port(), c.request, c.half_close);
    EXPECT_EQ(status, c.status) << c.what << ": " << body;
    EXPECT_EQ(body, c.body) << c.what;
  }

  // The history statement fails: its own text, which asks for no retry (nothing is half done).
  sql("CREATE FUNCTION refuse_change() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'history is read-only'; END $$ "
      "LANGUAGE plpgsql");
  // A statement-level trigger fires even when no row matches. That makes the erasure fail here
  // although the table holds nothing of alice's.
  sql("CREATE TRIGGER read_only BEFORE UPDATE OR DELETE ON sessions FOR EACH STATEMENT EXECUTE FUNCTION refuse_change()");
  auto failed = call("POST", "/admin/forget", "Bearer er4se-t0ken", R"({"user_sub":"alice"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.body.starts_with("erase failed: ")) << failed.body;
  EXPECT_NE(failed.body.find("history is read-only"), std::string::npos) << failed.body;
  // The text must not ask for a retry, as the failure came before anything was changed.
  EXPECT_EQ(failed.body.find("RETRY"), std::string::npos) << failed.body;
  // PostgreSQL does not drop a function that a trigger still uses, so the trigger goes first.
  sql("DROP TRIGGER read_only ON sessions");
  sql("DROP FUNCTION refuse_change()");
}

// Every PUT that succeeds replaces the override, and the guard checks a new policy against the one
// in force at that moment. The steps therefore build on each other and cannot be reordered.
TEST_F(Admin, VersionPolicyOverrideIsGuardedAgainstBlockingThisRelease) {
  start_hub();
  EXPECT_EQ(get_json("/admin/version-policy"), json::parse(R"({"effective":null,"overridden":false})"));
  auto put = call("PUT", "/admin/version-policy", kAdmin, "{}");
  ASSERT_EQ(put.status, 200) << put.body;
  // An empty object is an override in its own right: `overridden` turns true and the one field
  // with a default is written out.
  EXPECT_EQ(put.body, R"({"effective":{"rejectUnversioned":false},"overridden":true})");

  // 0.27.2 has to be the release that the hub itself reports. When that changes, this body, the
  // near miss with `-rc1` and the expected message must change with it.
  const std::string self_block = R"({"blockedApps":["0.27.2"]})";
  auto refused = call("PUT", "/admin/version-policy", kAdmin, self_block);
  EXPECT_EQ(refused.status, 400);
  // The brackets after latestApp are empty because the override in force, `{}`, names no latest
  // version.
  EXPECT_EQ(refused.body,
            "blockedApps contains this server's own release (0.27.2) or the policy's latestApp () \u2014 almost "
            "certainly a typo for the broken version. Repeat with ?force=1 if intended.");
  // Only the exact value `1` forces the change; `true` is treated as if the parameter were not
  // there.
  EXPECT_EQ(call("PUT", "/admin/version-policy?force=true", kAdmin, self_block).status, 400);
  EXPECT_EQ(call("PUT", "/admin/version-policy", kAdmin, R"({"blockedApps":["0.27.2-rc1"]})").status, 200)
      << "the guard compares exact text";

  // The latest version of the override in force is guarded too, until it is cleared.
  ASSERT_EQ(call("PUT", "/admin/version-policy", kAdmin, R"({"latestApp":"0.30.0"})").status, 200);
  // The new body names no latestApp of its own. The version it collides with comes from the
  // override put just before, and so the same body is accepted once that is cleared.
  EXPECT_EQ(call("PUT", "/admin/version-policy", kAdmin, R"({"blockedApps":["0.30.0"]})").status, 400);
  auto cleared = call("DELETE", "/admin/version-policy");
  EXPECT_EQ(cleared.body, R"({"effective":null,"overridden":false})");
  EXPECT_EQ(call("PUT", "/admin/version-policy", kAdmin, R"({"blockedApps":["0.30.0"]})").status, 200);
  EXPECT_TRUE(get_json("/admin/stats")["version_policy_overridden"].get<bool>());

  auto forced = call("PUT", "/admin/version-policy?force=1", kAdmin, self_block);
  EXPECT_EQ(forced.status, 200) << forced.body;
  auto broken = call("PUT", "/admin/version-policy", kAdmin, "{not json");
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(broken.body.starts_with("NILVO_VERSION_POLICY: bad JSON: ")) << broken.body;
  // Still the policy from the forced PUT: the broken body was refused before it could replace
  // anything.
  EXPECT_EQ(get_json("/admin/version-policy")["effective"]["blockedApps"], json::array({"0.27.2"}))
      << "a refused PUT leaves the override in force";
  auto not_utf8 = call("PUT", "/admin/version-policy", kAdmin, "{\"notice\":\"\xff\"}");
  EXPECT_EQ(not_utf8.status, 400);
  EXPECT_TRUE(not_utf8.body.starts_with("Request body didn't contain valid UTF-8: ")) << not_utf8.body;
}

// Uses three sockets, of which one never joins a room, so that each statistic has to count joined
// and unjoined sessions together: 2 + 1 = 3 active.
TEST_F(Admin, LiveSessionsShowRedactedCodesAndFeedTheStatistics) {
  start_hub();
  auto empty = get_json("/admin/stats");
  EXPECT_EQ(empty["active"], 0);
  EXPECT_EQ(empty["by_country"], json::object());
  EXPECT_EQ(empty["version_rejects"], json::object());
  EXPECT_EQ(empty["history_enabled"], true);
  EXPECT_EQ(empty["geo_enabled"], false);
  EXPECT_EQ(get_json("/admin/sessions"), json::parse(R"({"count":0,"sessions":[]})"));

  // Connects and then sends nothing. It is the one counted as `legacy` by version and as `unknown`
  // by platform.
  WsClient idle(hub_->port());
  ASSERT_TRUE(idle.ok());
  const std::string code = "orbit-lantern-cobalt";
  WsClient sender(hub_->port()), receiver(hub_->port());
  // Begins with a comma because it continues the JSON object that join_text() builds.
  const std::string client = R"(,"appVersion":"0.27.2","platform":"linux","sigRev":3)";
  sender.send(testing::join_text(code, "sender", client));
  receiver.send(testing::join_text(code, "receiver", client));
  // A join's client details are recorded before its room is: wait for both roles.
  const auto both_joined = json::parse(R"({"0.27.2":2,"legacy":1})");
  // The sends return before the hub has handled the joins, so the test polls the route itself
  // until the whole state can be seen.
  ASSERT_TRUE(testing::eventually([&] {
    auto sessions = get_json("/admin/sessions")["sessions"];
    return sessions.size() == 3 &&
           std::ranges::count_if(sessions, [](const json& s) { return s.contains("role"); }) == 2;
  }));

  auto r = call("GET", "/admin/sessions");
  // Searches the raw text and not one parsed field, so a leak of the code in any field would be
  // found.
  EXPECT_EQ(r.body.find(code), std::string::npos) << "the room code never appears";
  auto listed = json::parse(r.body)["sessions"];
  // Split by whether a role is present, since the order of the list is not something to rely on.
  std::vector<json> joined;
  for (const auto& s : listed) {
    if (s.contains("role")) joined.push_back(s);
    else EXPECT_FALSE(s.contains("code_id") || s.contains("app_version") || s.contains("transport")) << s;
    EXPECT_EQ(s["plan"], "unknown");
    EXPECT_FALSE(s.contains("user_sub"));
  }
  ASSERT_EQ(joined.size(), 2u) << listed;
  EXPECT_EQ(joined[0]["code_id"], joined[1]["code_id"]);
  // Both roles used one room code and so share one code_id. An administrator can pair the two
  // sides without learning the code.
  EXPECT_EQ(joined[0]["code_id"], core::redacted_id(code));
  auto stats = get_json("/admin/stats");
  EXPECT_EQ(stats["active"], 3);
  EXPECT_EQ(stats["by_version"], both_joined);
  EXPECT_EQ(stats["by_platform"], json::parse(R"({"linux":2,"unknown":1})"));
  EXPECT_EQ(joined[0]["sig_rev"], 3);
  EXPECT_EQ(stats["by_country"]["unknown"], 3);
  EXPECT_EQ(stats["by_plan"]["unknown"], 3);
}

// Covers both ends of each limit: 32 characters pass and 33 do not, 32 labels pass and 33 do not.
// Blanks around a label are dropped, and a repeated label keeps its first place.
TEST(AdminTransportLabels, AreCheckedAndDeduplicated) {
  std::string thirty_two(32, 'a'), many;
  // Gives `l0,l1,...,l31,` with a comma at the end, which is 32 labels and one empty piece.
  for (int i = 0; i < 32; ++i) many += "l" + std::to_string(i) + ",";
  struct Case {
    std::optional<std::string> value;
    std::optional<std::vector<std::string>> labels;
    std::string error;
  };
  // A lone comma has no label in it and gives the same result as no parameter, not an empty list.
  // The last case has 33 labels but only 32 different ones and is still refused, so repeats count
  // towards the limit.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {",", std::nullopt, ""},
      {" quic-direct , https,quic-direct ", std::vector<std::string>{"quic-direct", "https"}, ""},
      {thirty_two, std::vector<std::string>{thirty_two}, ""},
      {thirty_two + "a", std::nullopt, "transport: expected comma-separated labels like quic-direct"},
      {"Quic", std::nullopt, "transport: expected comma-separated labels like quic-direct"},
      {many + "l0", std::nullopt, "transport: too many labels"},
  };
  for (const auto& c : cases) {
    auto got = parse_transport_labels(c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.value.value_or("<none>");
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.labels) << c.value.value_or("<none>");
    }
  }
  // Exactly 32 labels are accepted, and the empty piece after the last comma is not counted.
  auto accepted = parse_transport_labels(many);
  // Two checks in one: the parse succeeded, and the optional inside it holds a list.
  ASSERT_TRUE(accepted && *accepted);
  EXPECT_EQ((*accepted)->size(), 32u);
}

// Four rows, told apart by connected_at, serve the list, its filters and the grouped view. The
// table is then renamed to make the queries fail.
TEST_F(Admin, HistoryListsGroupsAndAnswersAnOutageAsAFailure) {
  start_hub();
  add_row("alice", 100, "quic-direct", 1000);
  add_row("alice", 200, "https", 500, "premium");
  add_row("bob", 300, "quic-direct", 50);
  // An empty subject, which is text and not NULL, together with a negative byte count; the `user=`
  // case, the zero clamp and the group with an empty key all depend on this row.
  add_row("", 400, "quic-relay", -7);

  auto all = get_json("/admin/history");
  ASSERT_EQ(all["rows"].size(), 4u) << all;
  EXPECT_EQ(all["enabled"], true);
  EXPECT_TRUE(all["transport"].is_null());
  EXPECT_EQ(all["rows"][0]["connected_at"], 400) << "newest first";
  EXPECT_EQ(all["rows"][0]["bytes"], 0) << "a negative byte count reads as 0";
  EXPECT_TRUE(all["rows"][0]["disconnected_at"].is_null());
  EXPECT_FALSE(all["rows"][0].contains("app_version"));
  // This is the third row added, and odd rows get valid rungs from add_row(). The newest row is
  // the fourth, whose rungs are not JSON.
  EXPECT_EQ(all["rows"][1]["rungs"], json::parse(R"([{"rung":"lan"}])"));
  EXPECT_FALSE(all["rows"][0].contains("rungs")) << "stored text that is not JSON is left out";

  struct Case {
    std::string query;
    std::vector<std::int64_t> connected;
  };
  // The window includes `from` and excludes `to`, so 100 to 100 is empty, yet a bound of 0 means
  // no bound and 0 to 0 returns everything. `limit=0` really returns nothing. `user=` filters for
  // the empty subject and does not switch the filter off. The labels of the transport case are
  // trimmed after %20 is decoded.
  const Case cases[] = {
      {"user=alice", {200, 100}},
      {"user=", {400}},
      {"from=150&to=350", {300, 200}},
      {"from=100&to=100", {}},
      {"from=0&to=0", {400, 300, 200, 100}},
      {"limit=2", {400, 300}},
      {"limit=0", {}},
      {"limit=100000", {400, 300, 200, 100}},
      {"transport=quic-direct,%20https,quic-direct", {300, 200, 100}},
      {"country=xx", {}},
  };
  for (const auto& c : cases) {
    auto body = get_json("/admin/history?" + c.query);
    std::vector<std::int64_t> got;
    for (const auto& row : body["rows"]) got.push_back(row["connected_at"].get<std::int64_t>());
    EXPECT_EQ(got, c.connected) << c.query;
  }
  // The reply gives back the list as it was applied, without the blank and the repeated label.
  EXPECT_EQ(get_json("/admin/history?transport=quic-direct,%20https,quic-direct")["transport"],
            json::array({"quic-direct", "https"}));
  auto capital = call("GET", "/admin/history?transport=Quic");
  EXPECT_EQ(capital.status, 400);
  EXPECT_EQ(capital.body, "transport: expected comma-separated labels like quic-direct");

  // The `user=bob` filter has no effect on groups. Alice's 1500 is 1000 + 500, and the row with -7
  // bytes adds 0 to its group.
  auto groups = get_json("/admin/history?group_by=user_sub&user=bob")["rows"];
  EXPECT_EQ(groups, json::parse(R"([{"bytes":1500,"key":"alice","sessions":2},{"bytes":50,"key":"bob","sessions":1},)"
                                R"({"bytes":0,"key":"","sessions":1}])"))
      << "groups cover every subject, largest volume first";
  // Grouping works only for certain exact column names. Any other name, `Plan` with a capital
  // included, gives an empty list with status 200 and not an error.
  for (const char* column : {"Plan", "ip", ""}) {
    EXPECT_EQ(get_json(std::string("/admin/history?group_by=") + column)["rows"], json::array()) << column;
  }

  // A statement that fails is a failure, not an empty history; it is logged too.
  sql("ALTER TABLE sessions RENAME TO sessions_away");
  // Drops earlier lines, so that the count of one below speaks for the failed query alone.
  clear_log();
  auto failed = call("GET", "/admin/history");
  EXPECT_EQ(failed.status, 503);
  EXPECT_TRUE(failed.body.starts_with("history query failed: ")) << failed.body;
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("nilvo-signal: db: history query failed: ")) << lines[0];
  EXPECT_EQ(call("GET", "/admin/history?group_by=plan").status, 503);
  sql("ALTER TABLE sessions_away RENAME TO sessions");
}

// Compares what the admin token and the usage token are shown for the same account, then what is
// reported for an unknown account, and last that a failed query looks different from both.
TEST_F(Admin, UsageReportsOneAccountAndTheListAllOfThem) {
  start_hub();
  add_row("bob", 100, "https", 70, "basic");
  add_row("alice", 200, "https", 500);
  add_row("alice", 300, "quic-direct", 1000, "premium");
  // Only the older of alice's two rows gets a name and a version. The report must take the plan
  // from the newest row and look further back for these fields.
  sql("UPDATE sessions SET username = 'al', app_version = '0.27.1', platform = 'linux' WHERE connected_at = 200");
  // A row with NULL as its subject belongs to no account, so the user list below must still have
  // two entries.
  sql("INSERT INTO sessions (session_id,plan,bytes,connected_at) VALUES (99,'free',5,400)");  // no subject

  auto missing = call("GET", "/admin/usage", "");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `sub`");
  EXPECT_EQ(call("GET", "/admin/usage?sub=alice", "Bearer wrong").status, 401);
  EXPECT_EQ(call("GET", "/admin/users", "Bearer us4ge-t0ken").status, 401) << "the usage token opens the report only";

  auto admin = get_json("/admin/usage?sub=alice");
  // The size is checked as well as the values, so a field added to the report is noticed. The
  // usage token sees 11 of these 14 fields: username, app_version and platform are left out.
  EXPECT_EQ(admin.size(), 14u) << admin;
  EXPECT_EQ(admin["plan"], "premium") << "the newest row's plan";
  EXPECT_EQ(admin["per_transfer_cap"], 0);
  EXPECT_EQ(admin["sessions"], 2);
  // The sum over both rows, 500 + 1000.
  EXPECT_EQ(admin["p2p_bytes"], 1500);
  EXPECT_EQ(admin["last_seen"], 300);
  EXPECT_EQ(admin["username"], "al") << "the newest row that has one";
  EXPECT_EQ(admin["app_version"], "0.27.1");
  EXPECT_EQ(admin["found"], true);
  EXPECT_EQ(admin["cloud"], nullptr);
  EXPECT_EQ(admin["month"], current_month_key());

  auto limited = call("GET", "/admin/usage?sub=alice", "Bearer us4ge-t0ken");
  ASSERT_EQ(limited.status, 200);
  auto narrow = json::parse(limited.body);
  EXPECT_EQ(narrow.size(), 11u) << narrow;
  EXPECT_FALSE(narrow.contains("username") || narrow.contains("app_version") || narrow.contains("platform"));

  auto nobody = get_json("/admin/usage?sub=nobody");
  // An unknown subject is answered with status 200 and `found` false, with the free plan filled in
  // and a cap of 524288000 bytes, which is 500 * 1024 * 1024.
  EXPECT_EQ(nobody["found"], false);
  EXPECT_EQ(nobody["plan"], "free");
  EXPECT_EQ(nobody["per_transfer_cap"], 524288000);
  EXPECT_EQ(nobody["last_seen"], nullptr);
  EXPECT_EQ(nobody["username"], nullptr);
  // A plan in the query takes the place of the recorded one. It is decoded and trimmed, but its
  // capital letter stays in the reply.
  auto as_premium = get_json("/admin/usage?sub=bob&plan=%20Premium%20");
  EXPECT_EQ(as_premium["plan"], "Premium");
  EXPECT_EQ(as_premium["per_transfer_cap"], 0);
  EXPECT_EQ(get_json("/admin/usage?sub=bob&plan=%20")["plan"], "basic") << "a blank plan is no plan";

  auto list = get_json("/admin/users");
  ASSERT_EQ(list["users"].size(), 2u) << list;
  EXPECT_EQ(list["users"][0]["sub"], "alice") << "by subject, not by recency";
  EXPECT_EQ(list["users"][1]["sub"], "bob");
  EXPECT_EQ(list["users"][1]["per_transfer_cap"], 0);
  EXPECT_EQ(list["users"][0].size(), 10u) << list["users"][0];
  EXPECT_EQ(list["history_enabled"], true);
  EXPECT_EQ(list["cloud_enabled"], false);

  // An outage is a failure, not an account without use.
  sql("ALTER TABLE sessions RENAME TO sessions_away");
  // With the table away, alice must not come back as `found: false`: the caller would take an
  // outage for an account that was never used.
  EXPECT_EQ(call("GET", "/admin/usage?sub=alice").status, 503);
  auto failed = call("GET", "/admin/users");
  EXPECT_EQ(failed.status, 503);
  EXPECT_TRUE(failed.body.starts_with("per-user aggregate failed: ")) << failed.body;
  sql("ALTER TABLE sessions_away RENAME TO sessions");
}

// One DELETE has to remove matching rows from the table and from the archive files. The refusals
// are tested first, while all rows are still there to be lost.
TEST_F(Admin, ClearingAWindowReachesTheArchives) {
  const auto dir = use_archive_dir();
  start_hub();
  add_row("alice", 100, "https", 1);
  add_row("alice", 200, "https", 1);
  add_row("bob", 200, "https", 1);
  // Only the first line can match the window 100 to 300 for alice: the second has its time as a
  // floating-point number, the third has no subject, and the fourth lies on the excluded end.
  const std::string archived =
      R"({"connected_at":150,"user_sub":"alice"})"
      "\n"
      R"({"connected_at":150.0,"user_sub":"alice"})"
      "\n"
      R"({"connected_at":160,"user_sub":null})"
      "\n"
      R"({"connected_at":300,"user_sub":"alice"})"
      "\n";
  // Rows are chosen by their own connected_at and not by the file they are in, so one file can
  // hold rows from inside and outside the window. The callback for messages is not needed here.
  ASSERT_TRUE(append_archive_files(dir, {{archive_file_name(150), archived}}, [](const std::string&) {}));

  // `to` is missing as well, so the 401 shows that the check for both bounds comes after the
  // token.
  EXPECT_EQ(call("DELETE", "/admin/history?from=100", "").status, 401) << "the token comes first";
  auto unbounded = call("DELETE", "/admin/history?from=100");
  EXPECT_EQ(unbounded.status, 400);
  EXPECT_EQ(unbounded.body,
            "admin: from and to are required (unix seconds, window [from,to)) \u2014 refusing an unbounded wipe; "
            "whole-log retention is NILVO_DB_RETAIN_DAYS");
  // A blank subject is refused and not read as "no subject". Otherwise the request would clear the
  // window for every account.
  auto blank = call("DELETE", "/admin/history?from=0&to=1000&user_sub=%20%20");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, "admin: user_sub must not be empty when given");
  // A window that ends before it starts is empty, not an error.
  EXPECT_EQ(call("DELETE", "/admin/history?from=500&to=100").body, R"({"archive_deleted":0,"deleted":0})");

  // [100, 300) of alice: two table rows and the one archived row written as an integer.
  auto cleared = call("DELETE", "/admin/history?from=100&to=300&user_sub=%20alice%20");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  // `deleted` already includes the archive: 2 table rows + 1 archived row = 3. The blanks around
  // alice were trimmed, or nothing would have matched.
  EXPECT_EQ(cleared.body, R"({"archive_deleted":1,"deleted":3})");
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(count("user_sub = 'bob'"), 1);
  // Repeating it finds nothing more.
  EXPECT_EQ(call("DELETE", "/admin/history?from=100&to=300&user_sub=alice").body, R"({"archive_deleted":0,"deleted":0})");
}

// With hosted storage the erasure also removes the account's objects (staged parts included)
// and its usage, traffic, share and upload-session rows; other accounts keep theirs.
TEST_F(Admin, ForgetPurgesTheAccountsHostedStorage) {
  namespace fs = std::filesystem;
  using testing::ScopedEnv;
  const fs::path root = fs::temp_directory_path() / ("nilvo-admin-cloud-" + std::to_string(::getpid()));
  fs::create_directories(root);
  // The hub learns its storage folder from the environment, so the variable is set before
  // start_hub().
  ScopedEnv env{{"NILVO_CLOUD_DIR", root.string()}};
  start_hub(true, true);
  const std::string erasure = "Bearer er4se-t0ken";
  // Erasing an account that has nothing stored succeeds with zero counts.
  auto first = call("POST", "/admin/forget", erasure, R"({"user_sub":"alice"})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json::parse(first.body)["cloud_objects"], 0);
  EXPECT_EQ(json::parse(first.body)["cloud_rows"], 0);
  // One finished object and one staged upload part for alice, and a single object for carol that
  // must survive.
  for (const char* file : {"users/alice/docs/a.txt", "users/alice/.uploads/u1/0", "users/carol/b.txt"}) {
    fs::create_directories((root / file).parent_path());
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the next request.
    std::ofstream(root / file) << "x";
  }
  sql("INSERT INTO cloud_usage (user_sub, bytes, objects) VALUES ('alice', 2, 2), ('carol', 1, 1)");
  // A month long past, so the report's figure for the current month must stay 0 although the row
  // exists and has to be erased later.
  sql("INSERT INTO cloud_traffic (user_sub, ym, ingress) VALUES ('alice', '2000-01', 2)");
  sql("INSERT INTO cloud_shares (token, owner_sub, path, created_at) VALUES ('t1', 'alice', 'docs/a.txt', 1), "
      "('t2', 'carol', 'b.txt', 1)");
  // The usage report and the user list carry the hosted-storage figures and the plan's caps.
  auto usage = get_json("/admin/usage?sub=alice");
  EXPECT_EQ(usage["cloud_enabled"], true);
  EXPECT_EQ(usage["found"], true) << "a usage row alone finds the account";
  EXPECT_EQ(usage["cloud"]["bytes"], 2);
  EXPECT_EQ(usage["cloud"]["ingress"], 0) << "last month's traffic is not this month's";
  EXPECT_EQ(usage["cloud"]["shares"], 1);
  EXPECT_EQ(usage["cloud"]["storage_cap"], builtin_plan_limits(Plan::Free).storage_bytes) << "the free plan's caps";
  EXPECT_EQ(get_json("/admin/usage?sub=nobody")["cloud"]["objects"], 0);
  // Accounts with a usage row and no session are listed too, with the plan of their record.
  sql("UPDATE cloud_usage SET plan = 'basic' WHERE user_sub = 'carol'");
  auto users = get_json("/admin/users");
  EXPECT_EQ(users["cloud_enabled"], true);
  ASSERT_EQ(users["users"].size(), 2u) << users;
  // The list is ordered by subject, which puts carol second. She has no session, so the session
  // figures are zero or null and her plan comes from her cloud_usage row.
  const json carol = users["users"][1];
  EXPECT_EQ(users["users"][0]["sub"], "alice");
  EXPECT_EQ(carol["sub"], "carol");
  EXPECT_EQ(carol["plan"], "basic");
  EXPECT_EQ(carol["per_transfer_cap"], 0);
  EXPECT_EQ(carol["sessions"], 0);
  EXPECT_EQ(carol["p2p_bytes"], 0);
  EXPECT_EQ(carol["last_seen"], nullptr);
  EXPECT_EQ(carol["username"], nullptr);
  EXPECT_EQ(carol["cloud"]["bytes"], 1);
  EXPECT_EQ(carol["cloud"]["shares"], 1);
  EXPECT_EQ(carol["cloud"]["storage_cap"], builtin_plan_limits(Plan::Basic).storage_bytes);

  auto purged = call("POST", "/admin/forget", erasure, R"({"user_sub":"alice"})");
  ASSERT_EQ(purged.status, 200) << purged.body;
  // Two objects, the document and the staged part, and three rows: usage, traffic and share.
  EXPECT_EQ(json::parse(purged.body)["cloud_objects"], 2);
  EXPECT_EQ(json::parse(purged.body)["cloud_rows"], 3);
  EXPECT_FALSE(fs::exists(root / "users/alice/docs/a.txt"));
  EXPECT_FALSE(fs::exists(root / "users/alice/.uploads/u1/0"));
  EXPECT_TRUE(fs::exists(root / "users/carol/b.txt"));
  // Joins the subjects of the whole table, so the result is exactly `carol` only when hers is the
  // one row left.
  EXPECT_EQ(sql("SELECT string_agg(user_sub, ',') FROM cloud_usage").text(0, 0), "carol");
  EXPECT_EQ(sql("SELECT string_agg(owner_sub, ',') FROM cloud_shares").text(0, 0), "carol");
  // The hub goes before the folder it works in.
  hub_.reset();
  fs::remove_all(root);
}

// Checks the body and token rules first, since each refusal must leave the data alone, then
// anonymises alice, repeats that, and deletes bob's rows for good.
TEST_F(Admin, ForgetErasesTheAccountEverywhereAndCanBeRepeated) {
  const auto dir = use_archive_dir();
  start_hub(true, true);
  add_row("alice", 100, "https", 1);
  add_row("alice", 200, "https", 1);
  add_row("bob", 300, "https", 1);
  sql("UPDATE sessions SET username = 'al', ip = '127.0.0.9', city = 'X' WHERE user_sub = 'alice'");
  // Only the first line belongs to alice. The last has a blank before the name: the subject in the
  // request is trimmed, but a stored one must match exactly, so that line is not counted.
  ASSERT_TRUE(append_archive_files(dir,
                                   {{archive_file_name(100), "{\"connected_at\":50,\"user_sub\":\"alice\",\"plan\":\"free\"}\n"
                                                             "{\"connected_at\":60,\"user_sub\":null}\n"
                                                             "{\"connected_at\":70,\"user_sub\":\" alice\"}\n"}},
                                   [](const std::string&) {}));
  const std::string forget = "/admin/forget";
  // `hard` given as null reads as false, which the reply to the soft erasure confirms.
  const std::string alice = R"({"user_sub":" alice ","hard":null})";
  const std::string erasure = "Bearer er4se-t0ken";

  // The body is read before the token is looked at: a request it refuses gets the reader's
  // answer with any token or none, and counts no failed token.
  for (const std::string& who : {std::string(), erasure}) {
    // The checks go from the outside in: wrong content type 415, text that is not JSON 400, JSON
    // of the wrong shape 422.
    EXPECT_EQ(call("POST", forget, who, alice, "text/plain").status, 415) << who;
    auto broken = call("POST", forget, who, "{");
    EXPECT_EQ(broken.status, 400) << who;
    EXPECT_TRUE(broken.body.starts_with("Failed to parse the request body as JSON: ")) << broken.body;
    // In order: the subject is missing, it is a number, `hard` is text, and one key appears twice.
    for (const char* bad : {R"({"hard":true})", R"({"user_sub":5})", R"({"user_sub":"a","hard":"yes"})",
                            R"({"user_sub":"a","user_sub":"b"})"}) {
      auto r = call("POST", forget, who, bad);
      EXPECT_EQ(r.status, 422) << bad;
      EXPECT_TRUE(r.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << r.body;
    }
  }
  EXPECT_EQ(hub_->state().admin_failures.failures("127.0.0.1"), 0u);
  // The same request with a body that can be read now gets as far as the token check and is
  // counted as a failure, which forgive() then clears.
  auto anonymous = call("POST", forget, "", alice);
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, "admin: unauthorized");
  forgive();
  EXPECT_EQ(call("POST", forget, kAdmin, alice).body, "admin: unauthorized") << "the admin token does not open it";
  EXPECT_EQ(call("POST", forget, erasure, R"({"user_sub":"  "})").body, "admin: user_sub is required");

  auto soft = call("POST", forget, erasure, alice);
  ASSERT_EQ(soft.status, 200) << soft.body;
  // `erased` is the total: 1 archived row + 2 table rows + 0 live sessions.
  EXPECT_EQ(soft.body, R"({"archive_rows":1,"erased":3,"hard":false,"history_rows":2,"live_scrubbed":0})");
  EXPECT_EQ(count("user_sub IS NULL AND username IS NULL AND ip IS NULL AND city IS NULL"), 2)
      << "the rows stay for the statistics, without who";
  EXPECT_EQ(count("user_sub = 'bob'"), 1);
  EXPECT_EQ(call("POST", forget, erasure, alice).body,
            R"({"archive_rows":0,"erased":0,"hard":false,"history_rows":0,"live_scrubbed":0})")
      << "nothing carries the subject any more";

  // The tag tables (made by the first erasure) lose the account's rows and keep the others'.
  sql("INSERT INTO tag_users (user_sub, tag, created_at, updated_at) VALUES ('alice', 'al', 1, 1), ('carol', 'ca', 1, 1)");
  // The doubled backslash leaves `\x00` in the SQL text, which is PostgreSQL's hex form for bytes.
  sql("INSERT INTO profile_keys (user_sub, key) VALUES ('alice', '\\x00'), ('carol', '\\x01')");
  ASSERT_EQ(call("POST", forget, erasure, alice).status, 200);
  EXPECT_EQ(sql("SELECT string_agg(user_sub, ',') FROM tag_users").text(0, 0), "carol");
  EXPECT_EQ(sql("SELECT string_agg(user_sub, ',') FROM profile_keys").text(0, 0), "carol");

  // Hard: bob's rows go, and the archive keeps what is not his.
  auto hard = call("POST", forget, erasure, R"({"user_sub":"bob","hard":true})");
  // Bob has no archived row, so the count there is 0. The archive was still gone through, and the
  // rows of others stay.
  EXPECT_EQ(hard.body, R"({"archive_rows":0,"erased":1,"hard":true,"history_rows":1,"live_scrubbed":0})");
  // What is left are alice's two rows, which the soft erasure kept without a name.
  EXPECT_EQ(count(), 2);

  // Without the token configured the route stays closed, after its body was read.
  start_hub(false);
  auto closed = call("POST", forget, erasure, alice);
  EXPECT_EQ(closed.status, 401);
  // A different text from that for a wrong token, so an operator can tell a route that is switched
  // off from a mistyped token.
  EXPECT_EQ(closed.body, "admin: erasure disabled");
  EXPECT_EQ(call("POST", forget, "", alice, "text/plain").status, 415) << "with no token at all";
}

// A hub without PostgreSQL has no history to erase: the live sessions are scrubbed, then the
// erasure fails with that reason.
TEST_F(Admin, ForgetWithoutASessionStoreScrubsTheLiveSessionsThenFails) {
  start_hub(true, false, /*history=*/false);
  {
    // The hub's own thread uses this map too. The inner block gives the lock back before the
    // request, because the hub must change the same map to answer it.
    std::lock_guard lock(hub_->state().live_lock);
    for (auto [id, sub] : {std::pair{1u, "alice"}, {2u, "bob"}}) {
      LiveSessionEntry s;
      s.id = id;
      s.ip = "127.0.0.9";
      s.user_sub = sub;
      s.username = sub;
      s.city = "X";
      s.country = "ZZ";
      // Entered straight into the state with no socket behind it, so the test controls every
      // field.
      hub_->state().live_sessions[id] = s;
    }
  }
  auto r = call("POST", "/admin/forget", "Bearer er4se-t0ken", R"({"user_sub":"alice"})");
  // The request fails although the live sessions have been scrubbed by then; the checks below show
  // that this work is kept.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "history is disabled; nothing to erase");
  // Taken again for reading and held to the end, since `alice` below refers to an entry inside the
  // map.
  std::lock_guard lock(hub_->state().live_lock);
  const auto& alice = hub_->state().live_sessions.at(1);
  EXPECT_FALSE(alice.user_sub || alice.username || alice.city);
  // The address is a plain string and not an optional, so being erased means being empty.
  EXPECT_EQ(alice.ip, "");
  EXPECT_EQ(alice.country, "ZZ") << "the other fields stay";
  EXPECT_EQ(hub_->state().live_sessions.at(2).user_sub, "bob");
}

// Checks the decision for a single archived row: Replace for a soft erasure, Drop for a hard one,
// and Keep for everything that does not name the subject.
TEST(AdminForgetFilter, AnonymisesOrDropsOnlyTheSubjectsRows) {
  struct Case {
    const char* row;
    bool hard;
    ArchiveEdit::Kind kind;
    const char* replaced;
  };
  // The replacement sets all the personal fields to null, also those the row never had, such as ip
  // and rungs, and leaves the plan. Its keys are in alphabetical order because nlohmann::json
  // sorts them. Rows with a null or missing subject, or that are no object, are kept even for a
  // hard erasure.
  const Case cases[] = {
      {R"({"user_sub":"a","plan":"free","city":"Y"})", false, ArchiveEdit::Kind::Replace,
       R"({"city":null,"ip":null,"plan":"free","rungs":null,"user_sub":null,"username":null})"},
      {R"({"user_sub":"a"})", true, ArchiveEdit::Kind::Drop, ""},
      {R"({"user_sub":"b"})", true, ArchiveEdit::Kind::Keep, ""},
      {R"({"user_sub":null})", true, ArchiveEdit::Kind::Keep, ""},
      {R"({"plan":"free"})", true, ArchiveEdit::Kind::Keep, ""},
      {R"(["a"])", true, ArchiveEdit::Kind::Keep, ""},
  };
  for (const auto& c : cases) {
    auto edit = forget_row_filter(json::parse(c.row), "a", c.hard);
    EXPECT_EQ(edit.kind, c.kind) << c.row;
    if (c.kind == ArchiveEdit::Kind::Replace) {
      EXPECT_EQ(edit.text, c.replaced);
    }
  }
}

// Calls the scrubbing function on a bare HubState with no server running, so no other thread
// touches the map and no lock is taken.
TEST(AdminForgetLive, ScrubsOnlyTheSubjectsSessionsAndKeepsThemRunning) {
  HubState hub{HubConfig{}};
  LiveSession a;
  a.id = 1;
  a.user_sub = "a";
  a.username = "al";
  a.ip = "127.0.0.5";
  a.city = "X";
  a.country = "NL";
  a.rungs = std::vector<signal::RungOutcome>{{"lan", 5, ""}};
  // A copy of the first session that differs only in id and subject, so only the subject can
  // decide which one is scrubbed.
  LiveSession b = a;
  b.id = 2;
  b.user_sub = "b";
  hub.live_sessions = {{1, a}, {2, b}};
  EXPECT_EQ(scrub_live_sessions(hub, "a"), 1u);
  const auto& s = hub.live_sessions.at(1);
  EXPECT_FALSE(s.user_sub || s.username || s.city || s.rungs);
  EXPECT_EQ(s.ip, "");
  EXPECT_EQ(s.country, "NL");
  EXPECT_EQ(hub.live_sessions.at(2).user_sub, "b");
  // The first pass cleared user_sub, so nothing matches any more and a repeated erasure counts 0.
  EXPECT_EQ(scrub_live_sessions(hub, "a"), 0u);
}

// Each row is tested against the window from 10, included, to 20, excluded, first for any subject
// and then for one only.
TEST(AdminArchiveFilter, MatchesIntegersInTheWindowAndTheExactSubject) {
  struct Case {
    const char* row;
    std::optional<std::string> sub;
    bool dropped;
  };
  // Only JSON integers count as times: 10.0 and 1e1 have the same value but are parsed as floating
  // point, and "10" is text. 18446744073709551615 is the largest unsigned 64-bit number and would
  // turn into -1 as a signed one; it must simply fall outside the window. When a subject is given,
  // a row with a null or missing user_sub stays.
  const Case cases[] = {
      {R"({"connected_at":10})", std::nullopt, true},
      {R"({"connected_at":20})", std::nullopt, false},
      {R"({"connected_at":9})", std::nullopt, false},
      {R"({"connected_at":10.0})", std::nullopt, false},
      {R"({"connected_at":1e1})", std::nullopt, false},
      {R"({"connected_at":"10"})", std::nullopt, false},
      {R"({"connected_at":18446744073709551615})", std::nullopt, false},
      {R"([10])", std::nullopt, false},
      {R"({"connected_at":10,"user_sub":"a"})", "a", true},
      {R"({"connected_at":10,"user_sub":"b"})", "a", false},
      {R"({"connected_at":10})", "a", false},
      {R"({"connected_at":10,"user_sub":null})", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clear_archive_filter(json::parse(c.row), 10, 20, c.sub), c.dropped) << c.row;
  }
}

}  // namespace
}  // namespace nilvo::signal_server
