#pragma once
// Test support: a hub that requires sign-in against a local issuer (its key set served on
// loopback, tokens minted with test::key_a()), optionally on a PostgreSQL test cluster, and
// plain HTTP requests to it.
//
//   class MyTest : public testing::TagHubTest {};
//   TEST_F(MyTest, X) {
//     start_hub();                                    // database and sign-in
//     auto r = get("/tag/profile-key", bearer("user-1"));
//   }

#include "signal-server/tests/support/hub_fixture.hpp"

#include "core/tests/jwt_mint.hpp"
#include "net/http_client.hpp"
#include "net/tests/local_http_server.hpp"
#include "pg/result.hpp"
#include "pg/testing/temp_cluster.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace nilvo::signal_server::testing {

inline constexpr const char* kTagIssuer = "https://issuer.test/realms/nilvo";

// Two well-formed account keys (standard base64 of 32 bytes).
inline const std::string kKeyA = std::string(43, 'A') + "=";
inline const std::string kKeyB = std::string(42, 'B') + "A=";

// The `error` member of a JSON reply, or a marker with the body.
std::string error_of(const net::HttpClientResponse& r);

class TagHubTest : public ::testing::Test {
 protected:
  struct HubOptions {
    bool database = true;
    bool require_auth = true;
    // Sessions and not-yet-upgraded connections per address; 0: unlimited (load tests from one
    // address).
    std::uint64_t max_conns_per_ip = 64;
    // The longest wait for the next bytes of a body read as it arrives.
    std::uint64_t body_idle_secs = 60;
  };

  // Makes the test cluster (skips the test when none can start outside CI).
  void SetUp() override;

  void start_hub(HubOptions options);
  void start_hub() { start_hub(HubOptions{}); }

  // A valid token of `sub` from the test issuer, and its Authorization value.
  static std::string token(const std::string& sub);
  static std::string bearer(const std::string& sub) { return "Bearer " + token(sub); }

  // http://127.0.0.1:<port> of the hub, and ws://... of its /ws.
  std::string http_base() const;
  std::string signal_url() const;

  // One request; `authorization` empty sends no such header. A transport failure fails the test.
  net::HttpClientResponse get(const std::string& path, const std::string& authorization = "");
  // A request with a body (sent as application/json unless `content_type` says otherwise).
  net::HttpClientResponse send(const std::string& method, const std::string& path, const std::string& authorization,
                               const std::optional<std::string>& body,
                               const std::string& content_type = "application/json");

  // A statement on the cluster (outside the hub); the rows or a test failure.
  pg::Result sql(const std::string& statement);

  std::optional<pg::testing::TempCluster> cluster_;
  std::unique_ptr<test::LocalHttpServer> issuer_;
  std::unique_ptr<ScopedEnv> env_;
  std::unique_ptr<TestHub> hub_;
};

}  // namespace nilvo::signal_server::testing
