/*
 * Gives a tag test its surroundings: a PostgreSQL cluster, a loopback issuer that serves the
 * signing keys, and a hub pointed at both through its environment and config. SetUp makes the
 * cluster and the issuer, and start_hub reads the URLs of both, so it can only follow SetUp. The
 * request helpers and the two URL builders read the hub's port and need start_hub first. The sql
 * helper goes straight to the cluster, so it sees the tables without passing through the hub.
 */
#include "signal-server/tags/tests/support/tag_hub.hpp"

#include "pg/pool.hpp"
#include "tests/testkit/ci_skip.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

namespace nilvo::signal_server::testing {

void TagHubTest::SetUp() {
  auto made = pg::testing::TempCluster::create();
  if (!made) NILVO_SKIP_UNLESS_CI() << "no PostgreSQL test cluster: " << made.error();
  cluster_.emplace(std::move(*made));
  // The handler ignores its arguments and answers any request with the key set of key_a, the key
  // that token() signs with.
  issuer_ = std::make_unique<test::LocalHttpServer>([](const std::string&, const std::string&) {
    return test::LocalReply{200, test::jwks_of(test::key_a()), {{"Content-Type", "application/json"}}};
  });
}

void TagHubTest::start_hub(HubOptions options) {
  // The old hub goes first, then the old environment, before a new one is built. Assigning over
  // env_ directly would construct the new object before destroying the old one.
  hub_.reset();
  env_.reset();
  env_ = std::make_unique<ScopedEnv>(std::initializer_list<std::pair<std::string, std::string>>{
      {"NILVO_REQUIRE_AUTH", options.require_auth ? "1" : "0"},
      {"NILVO_OIDC_ISSUER", kTagIssuer},
      {"NILVO_OIDC_JWKS", issuer_->url("/certs")},
      {"NILVO_OIDC_AUDIENCE", "nilvo"}});
  auto config = TestHub::test_config();
  if (options.database) config.pg_url = cluster_->url();
  config.max_conns_per_ip = options.max_conns_per_ip;
  config.http_conns_per_ip = options.max_conns_per_ip;
  config.http_body_idle_secs = options.body_idle_secs;
  hub_ = std::make_unique<TestHub>(config);
}

std::string error_of(const net::HttpClientResponse& r) {
  // Parsing with exceptions off turns a body that is not JSON into a value that is no object, so
  // it ends in the marker too.
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  return body.is_object() && body.contains("error") && body["error"].is_string() ? body["error"].get<std::string>()
                                                                                : "<no error member: " + r.body + ">";
}

std::string TagHubTest::token(const std::string& sub) {
  // The token expires 600 seconds after it is minted.
  auto exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 600;
  return test::key_a().token({{"sub", sub}, {"iss", kTagIssuer}, {"aud", "nilvo"}, {"exp", exp}});
}

std::string TagHubTest::http_base() const { return "http://127.0.0.1:" + std::to_string(hub_->port()); }
std::string TagHubTest::signal_url() const { return "ws://127.0.0.1:" + std::to_string(hub_->port()) + "/ws"; }

net::HttpClientResponse TagHubTest::get(const std::string& path, const std::string& authorization) {
  net::HttpClientRequest req;
  req.url = http_base() + path;
  if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
  auto reply = net::make_curl_http_client()->fetch(req, net::HttpClientOptions{});
  EXPECT_TRUE(reply) << path << ": " << (reply ? "" : reply.error().text);
  // The failed expectation does not end the test; the caller goes on with a default-constructed
  // reply.
  return reply ? *reply : net::HttpClientResponse{};
}

net::HttpClientResponse TagHubTest::send(const std::string& method, const std::string& path,
                                         const std::string& authorization, const std::optional<std::string>& body,
                                         const std::string& content_type) {
  net::HttpClientRequest req;
  req.method = method;
  req.url = http_base() + path;
  if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
  if (!content_type.empty()) req.headers.emplace_back("Content-Type", content_type);
  req.body = body;
  auto reply = net::make_curl_http_client()->fetch(req, net::HttpClientOptions{});
  EXPECT_TRUE(reply) << method << " " << path << ": " << (reply ? "" : reply.error().text);
  return reply ? *reply : net::HttpClientResponse{};
}

pg::Result TagHubTest::sql(const std::string& statement) {
  // Each statement gets a runtime and pool of its own, and block_on keeps the captured references
  // alive until the coroutine ends.
  runtime::Runtime rt{runtime::Runtime::Options{.worker_threads = 1}};
  return rt.block_on([&]() -> boost::asio::awaitable<pg::Result> {
    auto pool = pg::Pool::create(cluster_->url());
    EXPECT_TRUE(pool);
    if (!pool) co_return pg::Result();
    auto conn = co_await (*pool)->acquire();
    EXPECT_TRUE(conn) << conn.error();
    if (!conn) co_return pg::Result();
    std::string text = statement;
    auto r = co_await conn->query(std::move(text));
    EXPECT_TRUE(r) << statement << ": " << r.error();
    co_return r ? *r : pg::Result();
  }());
}

}  // namespace nilvo::signal_server::testing
