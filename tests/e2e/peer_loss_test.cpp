// A peer that goes away, a source file that shrinks, a destination that cannot be used: the
// other side learns of it quickly and ends with a non-zero status instead of waiting or
// reconnecting without end. Real `nilvod --embed-signal`, coturn and two `nilvo` processes on a
// LAN made of network namespaces. Needs root; skipped otherwise.
#include "tests/testkit/netns.hpp"
#include "tests/testkit/turn_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace nilvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::Child;
using testkit::EnvList;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The chunk time-out of every receiver here, and the room wait of every peer.
constexpr int kChunkTimeoutSecs = 8;
constexpr const char* kWait = "10";

void write_random(const fs::path& p, std::size_t n, unsigned seed) {
  fs::create_directories(p.parent_path());
  std::string s(n, '\0');
  std::mt19937_64 gen(seed);
  for (std::size_t i = 0; i < n; i += 8) {
    const auto v = gen();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  std::ofstream(p, std::ios::binary) << s;
}

std::string next_code() {
  static int n = 0;
  return "PEERLOSS" + std::to_string(::getpid()) + "X" + std::to_string(n++) + "QZWKPLMRTVBNMQ";
}

std::string asan_options() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return (asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0";
}

EnvList profile_env(const fs::path& dir, const std::string& who, const std::string& stun) {
  fs::create_directories(dir / who / "config");
  fs::create_directories(dir / who / "keys");
  return {{"NILVO_CONFIG_ROOT", (dir / who / "config").string()},
          {"NILVO_KEYCHAIN_DIR", (dir / who / "keys").string()},
          {"HOME", (dir / who).string()},
          {"NILVO_STUN_URL", stun},
          {"NILVO_CHUNK_TIMEOUT_SECS", std::to_string(kChunkTimeoutSecs)},
          {"ASAN_OPTIONS", asan_options()}};
}

// The highest doneChunks of the --json progress lines so far.
std::uint64_t done_chunks(const std::string& out) {
  std::uint64_t most = 0;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto j = Json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("event", "") == "progress")
      most = std::max(most, j.value("doneChunks", std::uint64_t{0}));
  }
  return most;
}

class PeerLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nilvo-peer-loss-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    daemon_ = nullptr;
    turn_.reset();
    lan_.reset();  // children and namespaces
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The LAN, coturn and the hub; the failure text, or empty.
  std::string start() {
    auto t = testkit::make_lan_topology();
    if (!t) return t.error();
    lan_.emplace(std::move(*t));
    const std::string hub_ip = "10.3.0.254";
    if (auto ok = lan_->topo.exec(lan_->sw, {"ip", "addr", "add", hub_ip + "/24", "dev", "br0"}); !ok)
      return ok.error();
    testkit::TurnServerOptions o;
    o.address = hub_ip;
    o.ns = lan_->sw;
    auto turn = testkit::TurnServer::start(o);
    if (!turn) return "coturn: " + turn.error();
    turn_ = std::move(*turn);
    fs::create_directories(dir_ / "hub" / "config");
    auto daemon = lan_->topo.start(lan_->sw,
                                   {NILVOD_PATH, "--embed-signal", "--no-open", "--addr", "127.0.0.1:0",
                                    "--signal-addr", hub_ip + ":0"},
                                   {{"NILVO_CONFIG_ROOT", (dir_ / "hub" / "config").string()},
                                    {"NILVO_KEYCHAIN_DIR", (dir_ / "hub" / "keys").string()},
                                    {"HOME", (dir_ / "hub").string()},
                                    {"NILVO_TURN_URL", turn_->turn_url()},
                                    {"NILVO_TURN_SECRET", turn_->secret()},
                                    {"NILVO_RELAY_TCP_BYTES_PER_SEC", "0"},
                                    {"ASAN_OPTIONS", asan_options()}});
    if (!daemon) return "nilvod: " + daemon.error();
    daemon_ = *daemon;
    static const std::regex kUrl(R"(embedded signaling on (ws://\S+))");
    for (auto until = Clock::now() + 30s; Clock::now() < until;) {
      std::smatch m;
      const std::string err = daemon_->err();
      if (std::regex_search(err, m, kUrl)) {
        hub_url_ = m[1].str();
        return {};
      }
      if (daemon_->wait(0ms)) return "nilvod ended early:\n" + daemon_->err();
      std::this_thread::sleep_for(50ms);
    }
    return "nilvod never announced its hub:\n" + daemon_->err();
  }

  Child* nilvo(const std::string& who, bool sender_side, std::vector<std::string> args, const EnvList& extra = {}) {
    args.insert(args.begin(), NILVO_BIN);
    EnvList env = profile_env(dir_, who, turn_->stun_url());
    env.insert(env.end(), extra.begin(), extra.end());
    auto child = lan_->topo.start(sender_side ? lan_->a : lan_->b, args, env);
    EXPECT_TRUE(child) << child.error();
    return child ? *child : nullptr;
  }

  std::vector<std::string> send_args(const std::string& code, const std::vector<std::string>& route,
                                     const std::vector<std::string>& paths, const char* mbps) const {
    std::vector<std::string> a{"--json", "--yes", "send"};
    a.insert(a.end(), paths.begin(), paths.end());
    a.insert(a.end(), {"--code", code, "--signal", hub_url_, "--wait", kWait, "--bandwidth", mbps});
    a.insert(a.end(), route.begin(), route.end());
    return a;
  }
  std::vector<std::string> recv_args(const std::string& code, const std::vector<std::string>& route,
                                     const fs::path& out) const {
    std::vector<std::string> a{"--json", "--yes", "recv", "--out", out.string(), "--code", code,
                               "--signal", hub_url_, "--wait", kWait};
    a.insert(a.end(), route.begin(), route.end());
    return a;
  }

  // Waits until the receiver has stored a chunk (the transfer is under way).
  ::testing::AssertionResult under_way(Child* r, Child* s) {
    for (auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (done_chunks(r->out()) >= 1) return ::testing::AssertionSuccess();
      if (r->wait(0ms) || s->wait(0ms)) break;
    }
    return ::testing::AssertionFailure() << "no chunk arrived\n" << transcript(s, r);
  }

  // The status, or -1 when the child still runs after `limit`.
  static int status_within(Child* c, std::chrono::seconds limit) {
    auto st = c->wait(limit);
    return st ? *st : -1;
  }

  std::string transcript(Child* s, Child* r) const {
    std::string t;
    if (r) t += "--- receiver stderr:\n" + r->err() + "--- receiver stdout:\n" + r->out();
    if (s) t += "--- sender stderr:\n" + s->err() + "--- sender stdout:\n" + s->out();
    return t + "--- hub:\n" + (daemon_ ? daemon_->err() : std::string());
  }

  fs::path dir_;
  std::optional<testkit::LanTopology> lan_;
  std::unique_ptr<testkit::TurnServer> turn_;
  Child* daemon_ = nullptr;
  std::string hub_url_;
};

#define START()                                                        \
  do {                                                                 \
    if (auto why = testkit::netns_unavailable()) GTEST_SKIP() << *why; \
    const std::string failed = start();                                \
    ASSERT_EQ(failed, "");                                             \
  } while (0)

enum class Gone { Sender, Receiver, Hub };

struct Loss {
  const char* name;
  std::vector<std::string> route;  // given to both peers
  Gone gone;
  int sig;
};

void PrintTo(const Loss& l, std::ostream* os) { *os << l.name; }

class PeerLossRoutes : public PeerLoss, public ::testing::WithParamInterface<Loss> {};

// Mid-file, one side (or the hub under a relayed link) goes away. Each survivor notices within
// the chunk time-out, reconnects for at most the room wait, and ends with status 1.
TEST_P(PeerLossRoutes, SurvivorEndsWithinTheTimeOuts) {
  const Loss& loss = GetParam();
  START();
  write_random(dir_ / "in" / "big.bin", 48u << 20, 5);
  const std::string code = next_code();
  Child* r = nilvo("receiver", false, recv_args(code, loss.route, dir_ / "got"));
  // 16 Mbit/s: the file takes about 25 s, so it is mid-file when the kill comes.
  Child* s = nilvo("sender", true, send_args(code, loss.route, {(dir_ / "in" / "big.bin").string()}, "16"));
  ASSERT_TRUE(under_way(r, s));

  std::vector<Child*> survivors;
  if (loss.gone == Gone::Sender) {
    s->kill(loss.sig);
    survivors = {r};
  } else if (loss.gone == Gone::Receiver) {
    r->kill(loss.sig);
    survivors = {s};
  } else {
    daemon_->kill(loss.sig);
    survivors = {r, s};
  }
  // Noticing takes at most the chunk time-out (a QUIC peer that vanished sends nothing more),
  // a failed session lets its last frames drain for 3 s, and reconnecting is bounded by the
  // room wait and the back-off after it.
  const auto bound = std::chrono::seconds(kChunkTimeoutSecs + 3 + std::stoi(kWait) + 20);
  for (Child* c : survivors) {
    ASSERT_EQ(status_within(c, bound), 1) << transcript(s, r);
    EXPECT_NE(c->err().find("nilvo: error: "), std::string::npos) << c->err();
  }
  // The receiver of a vanished QUIC sender gives its streams up with the time-out's own line.
  if (loss.gone == Gone::Sender && loss.route[1] == "quic" && loss.sig == SIGKILL) {
    EXPECT_NE(r->err().find("[recv] data stream stalled (no frame for " + std::to_string(kChunkTimeoutSecs) +
                            "s); dropping subflow"),
              std::string::npos)
        << r->err();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Routes, PeerLossRoutes,
    ::testing::Values(Loss{"QuicSenderKilled", {"--transport", "quic"}, Gone::Sender, SIGKILL},
                      Loss{"QuicSenderInterrupted", {"--transport", "quic"}, Gone::Sender, SIGINT},
                      Loss{"HttpsSenderKilled", {"--transport", "https"}, Gone::Sender, SIGKILL},
                      Loss{"HttpsSenderTerminated", {"--transport", "https"}, Gone::Sender, SIGTERM},
                      Loss{"RelayedSenderKilled", {"--transport", "https", "--relay"}, Gone::Sender, SIGKILL},
                      Loss{"HttpsReceiverKilled", {"--transport", "https"}, Gone::Receiver, SIGKILL},
                      Loss{"RelayedReceiverKilled", {"--transport", "https", "--relay"}, Gone::Receiver, SIGKILL},
                      Loss{"HubKilledUnderRelay", {"--transport", "https", "--relay"}, Gone::Hub, SIGKILL}),
    [](const auto& info) { return std::string(info.param.name); });

// The source file is cut short after it was offered: both sides say so and end with status 1;
// nothing is re-dialed as if the network had dropped.
TEST_F(PeerLoss, ShrunkSourceEndsBothSides) {
  START();
  const fs::path src = dir_ / "in" / "shrinking.bin";
  write_random(src, 48u << 20, 6);
  const std::string code = next_code();
  const std::vector<std::string> route{"--transport", "https"};
  // The throttle lets a data stream wait its turn for longer than the short time-out of the
  // other cases; here no stream may be given up, so the receiver keeps a long one.
  Child* r = nilvo("receiver", false, recv_args(code, route, dir_ / "got"), {{"NILVO_CHUNK_TIMEOUT_SECS", "60"}});
  Child* s = nilvo("sender", true, send_args(code, route, {src.string()}, "16"));
  // Cut as soon as the link is up: the offer was hashed before, the chunks are read after.
  for (auto until = Clock::now() + 60s; Clock::now() < until && s->out().find("\"connected\"") == std::string::npos;)
    std::this_thread::sleep_for(5ms);
  fs::resize_file(src, 1u << 20);
  ASSERT_EQ(status_within(s, 30s), 1) << transcript(s, r);
  ASSERT_EQ(status_within(r, 30s), 1) << transcript(s, r);
  EXPECT_NE(s->err().find("nilvo: error: io error: shrinking.bin changed while it was being sent (short chunk read)"),
            std::string::npos)
      << s->err();
  EXPECT_EQ(s->err().find("re-dialing"), std::string::npos) << transcript(s, r);
  EXPECT_EQ(s->err().find("connection lost"), std::string::npos) << s->err();
  EXPECT_NE(r->err().find("source file changed during the send: shrinking.bin"), std::string::npos) << r->err();
  EXPECT_EQ(r->err().find("connection lost"), std::string::npos) << r->err();
  EXPECT_FALSE(fs::exists(dir_ / "got" / "shrinking.bin"));
}

// A destination the receiver cannot use: a regular file named by --out ends recv before it
// connects; a folder of the offer that meets a file in the destination fails after the SAS, and
// the sender is told why instead of reconnecting.
TEST_F(PeerLoss, UnusableDestinationReachesTheSender) {
  START();
  write_random(dir_ / "in" / "tree" / "a.bin", 64 * 1024, 7);
  std::ofstream(dir_ / "plain-file") << "x";
  const std::vector<std::string> route{"--transport", "https"};

  Child* early = nilvo("early", false, recv_args(next_code(), route, dir_ / "plain-file"));
  ASSERT_EQ(status_within(early, 20s), 1) << transcript(nullptr, early);
  EXPECT_NE(early->err().find("nilvo: error: create dest dir: Not a directory"), std::string::npos) << early->err();
  EXPECT_EQ(early->out().find("\"connected\""), std::string::npos) << early->out();

  fs::create_directories(dir_ / "got");
  std::ofstream(dir_ / "got" / "tree") << "in the way";
  const std::string code = next_code();
  Child* r = nilvo("receiver", false, recv_args(code, route, dir_ / "got"));
  Child* s = nilvo("sender", true, send_args(code, route, {(dir_ / "in" / "tree").string()}, "0"));
  ASSERT_EQ(status_within(r, 45s), 1) << transcript(s, r);
  ASSERT_EQ(status_within(s, 20s), 1) << transcript(s, r);
  const std::string why = "destination component exists and is not a directory: " + (dir_ / "got" / "tree").string();
  EXPECT_NE(r->err().find(why), std::string::npos) << r->err();
  EXPECT_NE(s->err().find("nilvo: error: peer error: bad_manifest " + why), std::string::npos)
      << s->err();
  EXPECT_EQ(s->err().find("read resume"), std::string::npos) << s->err();
  EXPECT_EQ(s->err().find("retrying in"), std::string::npos) << s->err();
}

// A pipe, or a folder holding one, is not offered: the send ends at once with the reason, or
// skips the pipe, instead of blocking in open() for a writer that never comes.
TEST_F(PeerLoss, PipeIsRefusedWithoutBlocking) {
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto spawned = testkit::spawn_child({NILVO_BIN, "--json", "--yes", "send", fifo.string(), "--code", next_code(),
                                       "--signal", "ws://127.0.0.1:9/ws", "--wait", "5"},
                                      profile_env(dir_, "peer", "stun:127.0.0.1:9"));
  ASSERT_TRUE(spawned) << spawned.error();
  Child* p = spawned->get();
  ASSERT_EQ(status_within(p, 20s), 1) << p->err() << p->out();
  EXPECT_NE(p->err().find("nilvo: error: " + fifo.string() + ": not a regular file\n"), std::string::npos) << p->err();
}

}  // namespace
}  // namespace nilvo::e2e
