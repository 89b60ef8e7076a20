// The peer speed-test routes over a real socket: each reaches a transfer only through the
// session table (its command channel, the flags of its progress record), and the information
// route reports what the record holds, null for the rest.
#include "webd/machine/peer_speedtest_routes.hpp"

#include "webd/tests/support/live_daemon.hpp"

#include <gtest/gtest.h>

namespace nilvo::webd {
namespace {

using testing::LiveDaemon;

const std::string kJoined = "0123456789abcdef0123456789abcdef";
const std::string kHosted = "fedcba9876543210fedcba9876543210";

std::string body_for(const std::string& id) { return R"({"transferId":")" + id + R"("})"; }

TEST(PeerSpeedtestRoutes, ReachTransfersThroughTheTable) {
  LiveDaemon d;
  auto live = d.state().live;
  auto joined = agent::make_transfer_progress();
  auto hosted = agent::make_transfer_progress();
  auto [commands_tx, commands_rx] = runtime::channel<ClientCommand>(kClientCommandCapacity);
  d.rt().block_on(register_progress(live, kJoined, joined));
  d.rt().block_on(register_client_commands(live, kJoined, std::move(commands_tx)));
  d.rt().block_on(register_progress(live, kHosted, hosted));

  struct Case {
    std::string target, id;
    bool csrf;
    int status;
    std::string body;
  } cases[] = {
      {"/api/speedtest", kHosted, true, 404, "no such client session"},
      {"/api/speedtest", kJoined, false, 403, "missing or invalid CSRF token"},
      {"/api/host/speedtest", "unknown", true, 404, "no such session"},
      {"/api/host/speedtest", kHosted, true, 409,
       R"({"error":"The other side's nilvo is too old for a host-started test.","errorKey":"speedtest.peer_old","ok":false})"},
      {"/api/speedtest/cancel", "unknown", true, 404, "no such session"},
      {"/api/speedtest/info", "unknown", true, 404, "no such session"},
  };
  for (const auto& c : cases) {
    auto r = d.post(c.target, body_for(c.id), c.csrf);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.id;
    EXPECT_EQ(r.body, c.body) << c.target << " " << c.id;
  }
  EXPECT_FALSE(hosted->host_speedtest_requested.load());
  // The body's refusal comes before the CSRF check.
  EXPECT_EQ(d.post("/api/speedtest", "{", false).status, 400);
  EXPECT_EQ(d.post("/api/speedtest/info", "{}", true).status, 422);

  auto asked = d.post("/api/speedtest", body_for(kJoined));
  EXPECT_EQ(asked.status, 200);
  EXPECT_EQ(asked.body, "");
  auto command = commands_rx.try_recv();
  ASSERT_TRUE(command);
  EXPECT_EQ(*command, ClientCommand{SPEEDTEST_INDEX});

  hosted->peer_accepts_speedtest.store(true);
  EXPECT_EQ(d.post("/api/host/speedtest", body_for(kHosted)).status, 200);
  EXPECT_TRUE(hosted->host_speedtest_requested.load());
  EXPECT_EQ(d.post("/api/speedtest/cancel", body_for(kJoined)).status, 200);
  EXPECT_TRUE(joined->speedtest_cancel_requested.load());

  // Nothing known yet: every member null. Then the addresses the record holds.
  auto empty = d.post("/api/speedtest/info", body_for(kJoined));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"clientGeo":null,"clientIp":null,"hostGeo":null,"hostIp":null,"rttMs":null})");
  agent::progress_set_list(*joined, "203.0.113.9");
  ASSERT_TRUE(agent::progress_set_public_ip(*joined, "198.51.100.2"));
  d.rt().block_on(register_peer_link(live, kJoined, PeerLinkEntry{nullptr, true}));
  auto known = d.post("/api/speedtest/info", body_for(kJoined));
  EXPECT_EQ(known.body,
            R"({"clientGeo":null,"clientIp":"198.51.100.2","hostGeo":null,"hostIp":"203.0.113.9","rttMs":null})");
  // Nothing told: a direct link over the ICE path names the two ends of its pair.
  d.rt().block_on(register_progress(live, "direct", agent::make_transfer_progress()));
  d.rt().block_on(register_peer_link(live, "direct", PeerLinkEntry{nullptr, false, "192.0.2.7", "192.0.2.8"}));
  EXPECT_EQ(d.post("/api/speedtest/info", body_for("direct")).body,
            R"({"clientGeo":null,"clientIp":"192.0.2.8","hostGeo":null,"hostIp":"192.0.2.7","rttMs":null})");

  // A transfer whose reader is gone takes no more commands.
  commands_rx = runtime::channel<ClientCommand>(1).second;
  EXPECT_EQ(d.post("/api/speedtest", body_for(kJoined)).status, 404);
}

}  // namespace
}  // namespace nilvo::webd
