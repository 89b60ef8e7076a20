// POST /api/join over a real socket (its refusals, the folder guard, what a join leaves in the
// session table), and the join's reconnecting loop in virtual time.
#include "webd/transfers/join_route.hpp"

#include "transport/tls_policy.hpp"

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "webd/tests/support/daemon_process.hpp"
#include "webd/tests/support/live_daemon.hpp"
#include "webd/transfers/join_reconnect.hpp"
#include "webd/shell/session_table.hpp"
#include "tag/peer_table.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

namespace nilvo::webd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LiveDaemon;

const std::string kCode = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string join_body(const std::string& code, const std::string& dir) {
  return nlohmann::json{{"code", code}, {"outDir", dir}}.dump();
}

TEST(JoinRoute, RefusalsAndTheFolderGuard) {
  testing::TempDir t;
  const fs::path picked = t.path / "picked", outside = t.path / "outside";
  fs::create_directories(picked);
  fs::create_directories(outside);
  fs::create_symlink(outside, picked / "link");
  LiveDaemon d([&](WebdState& s) {
    s.picked_dirs->paths.insert(picked);
    s.signal_url = "ws://127.0.0.1:1/ws";
  });
  const std::string unpicked = "refusing to save into a folder not chosen via the file picker: ";
  struct Case {
    std::string body;
    bool csrf;
    int status;
    std::string text;
  } cases[] = {
      {join_body(kCode, picked.string()), false, 403, "missing or invalid CSRF token"},
      {R"({"code":"x"})", false, 422, ""},  // the body's refusal first
      {join_body("  ", picked.string()), true, 400, "code and destination folder are required"},
      {join_body(kCode, " "), true, 400, "code and destination folder are required"},
      {join_body("short", picked.string()), true, 400,
       "code is too short for a public signaling server: have 5 chars, need at least 26"},
      {join_body(std::string(121, 'a'), picked.string()), true, 400, "code is too long: max 120 chars"},
      {join_body(std::string(25, 'a') + "!", picked.string()), true, 400,
       "code may only contain letters, digits, '-' and '_'"},
      {join_body(kCode, outside.string()), true, 403, unpicked + outside.string()},
      {join_body(kCode, (picked / "new/../../outside").string()), true, 403,
       unpicked + (picked / "new/../../outside").string()},
      {join_body(kCode, "picked"), true, 403, unpicked + "picked"},
      {join_body(kCode, (picked / "link" / "sub").string()), true, 403, unpicked + (picked / "link" / "sub").string()},
  };
  for (const auto& c : cases) {
    auto r = d.post("/api/join", c.body, c.csrf);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text) << c.body;
    }
  }
  EXPECT_TRUE(d.rt().block_on(d.state().live->progress_snapshot()).empty());

  // A folder that does not exist yet inside a picked one; code and folder with blanks around.
  // A running tag-room transfer's peer stays through the joins.
  auto tag_peer = tag::TagPeerTable::set_pending_tag_peer(d.state().tag_peers, "t#running", "alice", "o1");
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto r = d.post("/api/join", join_body("  " + kCode + std::string(26, 'a').substr(0, i) + " ",
                                           "  " + (picked / "new" / "deeper").string() + "\t"));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id = nlohmann::json::parse(r.body).at("transferId");
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 2u);
  ASSERT_TRUE(d.state().tag_peers->find("t#running"));
  EXPECT_EQ(d.state().tag_peers->find("t#running")->peer_tag, "alice");
}

TEST(JoinRoute, ConnectionSettings) {
  JoinReq req;
  req.interfaces = {"10.0.0.5", " fe80::1 ", "eth0", "10.0.0.5x"};
  req.transport = "https";
  req.relay = true;
  req.cipher = " ChaCha20-Poly1305 ";
  const auto config = join_conn_config(req);
  ASSERT_EQ(config.interfaces.size(), 2u);
  EXPECT_EQ(config.interfaces[0].to_string(), "10.0.0.5");
  EXPECT_EQ(config.interfaces[1].to_string(), "fe80::1");
  EXPECT_EQ(config.transport, agent::TransportKind::Https);
  EXPECT_EQ(config.peer_wait, std::chrono::milliseconds(600000));
  EXPECT_TRUE(config.relay);
  EXPECT_FALSE(config.allow_fanout);
  EXPECT_EQ(config.bandwidth_cap, 0u);
  // The cipher is this join's own: the process-wide preference other links use stays.
  EXPECT_EQ(config.cipher, transport::CipherPref::ChaCha20);
  EXPECT_EQ(transport::cipher_pref(), transport::CipherPref::Auto);
  req.cipher = "rot13";
  EXPECT_EQ(join_conn_config(req).cipher, transport::CipherPref::Auto);
}

// A request's text against the daemon's own: blanks (Unicode ones too) give the default as it
// stands, anything else is taken trimmed.
TEST(JoinRoute, TrimmedOrDefault) {
  struct Case {
    std::string_view fallback, given, want;
  };
  for (const auto& c : {Case{"wss://hub.example", "", "wss://hub.example"},
                        Case{"wss://hub.example", " \t\n\u3000", "wss://hub.example"},
                        Case{"wss://hub.example", "  wss://own.example/ ", "wss://own.example/"},
                        Case{" kept as is ", "", " kept as is "}, Case{"", "", ""}}) {
    EXPECT_EQ(trimmed_or_default(c.fallback, c.given), c.want) << "given \"" << c.given << "\"";
  }
}

// The loop with a connector that always fails with `error`, in virtual time.
struct FailingLoop {
  std::vector<agent::ConnectionEvent> events;
  std::expected<void, std::string> result;
  std::chrono::steady_clock::duration took{};

  explicit FailingLoop(std::string error) {
    auto clock = std::make_shared<runtime::VirtualClock>();
    runtime::Runtime rt(runtime::Runtime::Options{}, clock);
    auto [commands_tx, commands_rx] = runtime::channel<ClientCommand>(kClientCommandCapacity);
    auto [stops_tx, stops_rx] = runtime::channel<ClientStop>(kClientStopCapacity);
    JoinLoopInputs in;
    in.reconnect.config.peer_wait = std::chrono::milliseconds(600000);
    in.reconnect.code = kCode;
    in.reconnect.events = [this](const agent::ConnectionEvent& ev) { events.push_back(ev); };
    in.reconnect.connect = [error](agent::ConnConfig, std::optional<agent::LastRoute>, std::optional<std::string>)
        -> boost::asio::awaitable<agent::ConnectResult> { co_return std::unexpected(error); };
    in.commands = std::move(commands_rx);
    in.stops = std::move(stops_rx);
    const auto start = clock->now();
    result = rt.block_on(receive_with_reconnect(std::move(in)));
    took = clock->now() - start;
  }
  std::vector<agent::ConnectionLost> losses() const {
    std::vector<agent::ConnectionLost> out;
    for (const auto& ev : events) {
      if (auto* l = std::get_if<agent::ConnectionLost>(&ev)) out.push_back(*l);
    }
    return out;
  }
};

TEST(JoinReconnect, TransientFailuresBackOffUpToTwelveAttempts) {
  FailingLoop loop("connection lost");
  ASSERT_FALSE(loop.result);
  EXPECT_EQ(loop.result.error(), "connection lost");
  const auto losses = loop.losses();
  ASSERT_EQ(losses.size(), 11u);
  std::chrono::milliseconds total{0};
  for (std::size_t i = 0; i < losses.size(); ++i) {
    const auto n = losses[i].attempt;
    EXPECT_EQ(n, i + 1);
    const auto cap = std::chrono::milliseconds(std::min<std::int64_t>(1000LL << std::min<std::uint32_t>(n - 1, 20), 20000));
    EXPECT_GE(losses[i].retry_in, cap / 2) << n;
    EXPECT_LE(losses[i].retry_in, cap) << n;
    total += losses[i].retry_in;
  }
  EXPECT_GE(loop.took, total);
  EXPECT_LT(loop.took, total + 1s);
}

TEST(JoinReconnect, NonTransientFailureEndsAtOnce) {
  FailingLoop loop("version mismatch: peer speaks 3");
  ASSERT_FALSE(loop.result);
  EXPECT_TRUE(loop.losses().empty());
  EXPECT_EQ(loop.events.size(), 1u);  // the one Connecting
}

}  // namespace
}  // namespace nilvo::webd
