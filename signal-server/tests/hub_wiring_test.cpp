// The hub as its start-up assembles it, on loopback: OpenID Connect sign-in against a key set
// served by a local issuer, the version policy from its file, and the session history in a
// PostgreSQL test cluster (including the database going away and coming back).
#include "signal-server/history/tests/support/history_fixture.hpp"
#include "runtime/events.hpp"
#include "signal-server/tests/support/hub_fixture.hpp"

#include "core/tests/jwt_mint.hpp"
#include "net/tests/local_http_server.hpp"
#include "signal-server/version_policy.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace nilvo::signal_server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
using testing::join_text;
using testing::ScopedEnv;
using testing::TestHub;
using testing::WsClient;

constexpr const char* kIssuer = "https://issuer.test/realms/nilvo";

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string peer_joined(const std::string& code) { return R"({"type":"peerJoined","code":")" + code + "\"}"; }

TEST(HubWiring, RequiredSignInChecksTokensAgainstTheIssuerKeys) {
  test::LocalHttpServer issuer([](const std::string&, const std::string&) {
    return test::LocalReply{200, test::jwks_of(test::key_a()), {{"Content-Type", "application/json"}}};
  });
  ScopedEnv env{{"NILVO_REQUIRE_AUTH", " Yes "},
                {"NILVO_OIDC_ISSUER", std::string(kIssuer) + "/"},
                {"NILVO_OIDC_JWKS", issuer.url("/certs")},
                {"NILVO_OIDC_AUDIENCE", "nilvo"}};
  TestHub hub;

  auto claims = [](json changes) {
    json c = {{"sub", "user-1"}, {"iss", kIssuer}, {"aud", "nilvo"}, {"exp", now_s() + 600}};
    if (changes.is_object()) c.update(changes);
    return c;
  };
  struct Case {
    const char* what;
    std::string authorization;
    std::string body_prefix;  // of the 401 reply
  };
  const Case refused[] = {
      {"no header", "", "missing bearer token"},
      {"expired", "Bearer " + test::key_a().token(claims({{"exp", now_s() - 3600}})), "invalid token: token rejected: "},
      {"wrong issuer", "Bearer " + test::key_a().token(claims({{"iss", "https://other.test/realms/nilvo"}})),
       "invalid token: token rejected: "},
      {"issuer with slash", "Bearer " + test::key_a().token(claims({{"iss", std::string(kIssuer) + "/"}})),
       "invalid token: token rejected: "},
      {"wrong audience", "Bearer " + test::key_a().token(claims({{"aud", "another-client"}})),
       "invalid token: token rejected: "},
      {"unknown key", "Bearer " + test::key_b().token(claims({})), "invalid token: no JWKS key for kid key-b"},
      {"no subject", "Bearer " + test::key_a().token(claims({{"sub", ""}})), "token has no subject"},
  };
  for (const auto& c : refused) {
    std::map<std::string, std::string> headers;
    if (!c.authorization.empty()) headers["Authorization"] = c.authorization;
    WsClient client(hub.port(), "127.0.0.1", headers);
    EXPECT_FALSE(client.ok()) << c.what;
    EXPECT_EQ(client.refused_status(), 401) << c.what;
    EXPECT_TRUE(client.refused_body().starts_with(c.body_prefix)) << c.what << ": " << client.refused_body();
  }
  {
    std::lock_guard lock(hub.state().live_lock);
    EXPECT_TRUE(hub.state().live_sessions.empty()) << "no refused token makes a session";
  }

  // Within leeway, with the audience among others: admitted as the token's user and plan.
  WsClient ok(hub.port(), "127.0.0.1",
              {{"Authorization", "Bearer " + test::key_a().token(claims({{"exp", now_s() - 30},
                                                                         {"aud", {"account", "nilvo"}},
                                                                         {"preferred_username", "ann"},
                                                                         {"plan", "Basic"}}))}});
  ASSERT_TRUE(ok.ok()) << ok.refused_status() << " " << ok.refused_body();
  EXPECT_EQ(ok.next_text(), R"({"type":"limits","code":"","payload":{"maxBytes":0,"plan":"basic"}})");
  std::lock_guard lock(hub.state().live_lock);
  ASSERT_EQ(hub.state().live_sessions.size(), 1u);
  const auto& entry = hub.state().live_sessions.begin()->second;
  EXPECT_EQ(entry.user_sub, "user-1");
  EXPECT_EQ(entry.username, "ann");
  EXPECT_EQ(entry.plan, "basic");
}

TEST(HubWiring, OpenHubBuildsTheVerifierButAdmitsWithoutTokens) {
  ScopedEnv env{{"NILVO_REQUIRE_AUTH", "0"}, {"NILVO_OIDC_ISSUER", kIssuer}};
  TestHub hub;
  EXPECT_FALSE(hub.state().verifier->require_auth());
  WsClient c(hub.port(), "127.0.0.1", {{"Authorization", "Bearer not-a-token"}});
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(hub.state().live_lock);
    return hub.state().live_sessions.size() == 1;
  }));
  std::lock_guard lock(hub.state().live_lock);
  EXPECT_FALSE(hub.state().live_sessions.begin()->second.user_sub);
}

// A file in a folder of its own, removed with the object.
struct TempFile {
  std::filesystem::path dir;
  std::filesystem::path path;
  explicit TempFile(const std::string& text) {
    dir = std::filesystem::temp_directory_path() / ("h-wire-" + std::to_string(::getpid()) + "-" +
                                                    std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(dir);
    path = dir / "policy.json";
    std::ofstream(path) << text;
  }
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::string client_join(const std::string& code, const std::string& version, const std::string& platform,
                        const std::string& role = "sender") {
  std::string extra;
  if (!version.empty()) extra += R"(,"appVersion":")" + version + "\"";
  if (!platform.empty()) extra += R"(,"platform":")" + platform + "\"";
  return join_text(code, role, extra);
}

TEST(HubWiring, VersionPolicyFileRefusesGracesAndTakesOverrides) {
  TempFile file(R"({"minApp":{"linux":"0.28.0","windows":"0.28.0"},
                    "graceUntil":{"linux":"2000-01-01","windows":"2999-01-01"},
                    "blockedApps":["0.27.1"],"rejectUnversioned":true,"updateUrl":"https://u.test/dl"})");
  auto config = TestHub::test_config();
  config.version_policy_file = file.path.string();
  TestHub hub(config);
  ASSERT_TRUE(hub.state().version_policy) << "the admin API's handle on the policy";

  struct Refused {
    const char* version;
    const char* platform;
    std::string message;
    std::string min_app;
    std::string label;
  };
  const Refused refused[] = {
      {"0.27.1", "linux",
       "version mismatch: nilvo 0.27.1 has a known critical defect and is refused \u2014 update at https://u.test/dl", "",
       "blocked"},
      {"0.27.2", "linux",
       "version mismatch: nilvo 0.27.2 is below the supported minimum 0.28.0 \u2014 update at https://u.test/dl",
       "0.28.0", "belowFloor"},
      {"", "linux", "version mismatch: (unversioned) predates the supported baseline \u2014 update at https://u.test/dl",
       "", "unversioned"},
  };
  for (const auto& r : refused) {
    WsClient c(hub.port());
    c.send(client_join("room-" + std::string(r.label), r.version, r.platform));
    auto text = c.next_text();
    ASSERT_TRUE(text) << r.label;
    auto msg = json::parse(*text);
    EXPECT_EQ(msg["type"], "error");
    EXPECT_EQ(msg["code"], "room-" + std::string(r.label));
    EXPECT_EQ(msg["payload"]["message"], r.message);
    EXPECT_EQ(msg["payload"]["code"], "upgradeRequired");
    EXPECT_EQ(msg["payload"].value("minApp", ""), r.min_app);
    EXPECT_EQ(msg["payload"]["updateUrl"], "https://u.test/dl");
    EXPECT_TRUE(c.closed()) << r.label;
  }
  {
    std::lock_guard lock(hub.state().refusals_lock);
    EXPECT_EQ(hub.state().refusals, (std::map<std::string, std::uint64_t>{
                                        {"belowFloor", 1}, {"blocked", 1}, {"unversioned", 1}}));
  }

  // Below the minimum before its platform's deadline: admitted, told the deadline, marked.
  WsClient grace(hub.port());
  grace.send(client_join("grace", "0.27.2", "windows"));
  auto limits = grace.next_text();
  ASSERT_TRUE(limits);
  auto l = json::parse(*limits);
  EXPECT_EQ(l["type"], "limits");
  EXPECT_EQ(l["payload"]["minApp"], "0.28.0");
  EXPECT_EQ(l["payload"]["hardAfter"], "2999-01-01");
  WsClient current(hub.port());
  current.send(client_join("grace", "0.28.1", "linux", "receiver"));
  auto current_limits = current.next_text();
  ASSERT_TRUE(current_limits);
  EXPECT_NE(current_limits->find(R"("hardAfter":"2000-01-01")"), std::string::npos) << *current_limits;
  EXPECT_EQ(current.next_text(), peer_joined("grace"));
  EXPECT_EQ(grace.next_text(), peer_joined("grace"));
  {
    // Only the graced session carries the mark.
    std::lock_guard lock(hub.state().live_lock);
    std::size_t marked = 0;
    for (const auto& [id, e] : hub.state().live_sessions) marked += e.below_minimum ? 1 : 0;
    EXPECT_EQ(marked, 1u);
  }

  // The operators' override replaces the file's policy for later joins.
  auto override = parse_version_policy(R"({"blockedApps":["0.27.2"]})");
  ASSERT_TRUE(override);
  hub.state().version_policy->set_version_policy_override(*override);
  WsClient late(hub.port());
  late.send(client_join("late", "0.27.2", "windows"));
  auto refusal = late.next_text();
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find("has a known critical defect"), std::string::npos) << *refusal;
  EXPECT_NE(refusal->find(kBuiltinUpdateUrl), std::string::npos) << "the override names no page";
}

TEST(HubWiring, UnreadablePolicyFileStopsTheStart) {
  auto config = TestHub::test_config();
  config.version_policy_file = "/nonexistent/h-wire/policy.json";
  auto built = hub_router(config);
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().starts_with("nilvo-signal: FATAL \u2014 NILVO_VERSION_POLICY: cannot read ")) << built.error();
  TempFile bad(R"({"minVersion":"1.0"})");
  config.version_policy_file = bad.path.string();
  built = hub_router(config);
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().find("NILVO_VERSION_POLICY: bad JSON: "), std::string::npos) << built.error();
}

// A TURN lifetime whose expiry would wrap stops the start with the reason; one that fits, or one
// without TURN to use it, does not.
TEST(HubWiring, ATurnLifetimeThatWrapsStopsTheStart) {
  struct Case {
    const char* ttl;
    bool turn;
    bool starts;
  } cases[] = {
      {"18446744073709551615", true, false},
      {"9223372036854775807", true, false},
      {"+3600", true, true},
      {"0", true, true},
      {"18446744073709551615", false, true},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"NILVO_TURN_URL", c.turn ? "turn:127.0.0.1:3478" : ""}, {"NILVO_TURN_SECRET", "s"},
                  {"NILVO_TURN_TTL", c.ttl}};
    auto built = hub_router(TestHub::test_config());
    EXPECT_EQ(built.has_value(), c.starts) << c.ttl;
    if (built) continue;
    EXPECT_EQ(built.error(), std::string("nilvo-signal: FATAL \u2014 NILVO_TURN_TTL is ") + c.ttl +
                                 " seconds: the TURN credentials' expiry (now + lifetime) would pass the largest time "
                                 "they can carry and wrap to one long past, so every credential would be expired. Set "
                                 "a lifetime in seconds (the default is 3600). Refusing to start.");
  }
}

// The test cluster of the history fixture, with a hub whose NILVO_PG points at it.
class HubHistory : public testing::HistoryFixture {
 protected:
  void SetUp() override {
    HistoryFixture::SetUp();
    // The table exists before the hub starts: two first schema batches at once can collide.
    if (cluster_) {
      ASSERT_EQ(count("TRUE"), 0);
    }
  }

  HubConfig config() {
    auto c = TestHub::test_config();
    c.pg_url = cluster_->url();
    return c;
  }

  // A sender and a receiver pair under `code` and leave.
  static void pair_and_leave(std::uint16_t port, const std::string& code) {
    WsClient s(port), r(port);
    s.send(join_text(code, "sender"));
    r.send(join_text(code, "receiver"));
    EXPECT_EQ(s.next_text(), peer_joined(code));
    EXPECT_EQ(r.next_text(), peer_joined(code));
    s.send(R"({"type":"bye","code":")" + code + "\"}");
    EXPECT_EQ(r.next_text(), R"({"type":"bye","code":")" + code + "\"}");
    EXPECT_TRUE(s.closed());
    r.close();
  }
};

TEST_F(HubHistory, PairedSessionsLeaveRows) {
  TestHub hub(config());
  ASSERT_TRUE(hub.state().history) << "NILVO_PG gives the hub its session store";
  pair_and_leave(hub.port(), "hist-1");
  EXPECT_TRUE(eventually([&] { return count("role IS NOT NULL") == 2; }));
  EXPECT_EQ(count("role = 'sender' AND ip = '127.0.0.1' AND plan = 'unknown' AND disconnected_at >= connected_at"), 1);
  EXPECT_EQ(count("role = 'receiver'"), 1);
  // A session that never joins leaves no row.
  { WsClient idle(hub.port()); }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count("TRUE"), 2);
}

TEST_F(HubHistory, DatabaseOutageIsLoggedAndHealsWithoutDisturbingPairing) {
  TestHub hub(config());
  pair_and_leave(hub.port(), "before");
  ASSERT_TRUE(eventually([&] { return count("TRUE") == 2; }));

  ASSERT_TRUE(cluster_->stop());
  runtime::EventRecorder recorder;
  pair_and_leave(hub.port(), "during");
  // One failure line per lost row.
  std::string log;
  auto failures = [&] {
    std::size_t n = 0;
    for (auto at = log.find("nilvo-signal: db insert failed: pg pool: "); at != std::string::npos;
         at = log.find("nilvo-signal: db insert failed: pg pool: ", at + 1)) {
      ++n;
    }
    return n;
  };
  auto deadline = std::chrono::steady_clock::now() + 40s;
  while (failures() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    log = recorder.text();
  }
  log = recorder.text();
  EXPECT_EQ(failures(), 2u) << log;

  ASSERT_TRUE(cluster_->start());
  pair_and_leave(hub.port(), "after");
  EXPECT_TRUE(eventually([&] { return count("TRUE") == 4; })) << count("TRUE");
  EXPECT_EQ(count("role IS NOT NULL AND connected_at > 0"), 4) << "the outage's two rows are lost, the rest kept";
}

}  // namespace
}  // namespace nilvo::signal_server
