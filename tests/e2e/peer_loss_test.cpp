// A peer that goes away, a source file that shrinks, a destination that cannot be used: the
// other side learns of it quickly and ends with a non-zero status instead of waiting or
// reconnecting without end. Real `nilvod --embed-signal`, coturn and two `nilvo` processes on a
// LAN made of network namespaces. Needs root; skipped otherwise.
#include "tests/e2e/cli_harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace nilvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The chunk time-out of every peer here, and the room wait of every peer.
constexpr int kChunkTimeoutSecs = 8;
constexpr const char* kWait = "10";

// The settings every peer here takes on top of its profile.
EnvList chunk_timeout_env() { return {{"NILVO_CHUNK_TIMEOUT_SECS", std::to_string(kChunkTimeoutSecs)}}; }

// Routes on the one LAN segment.
const Route kQuic{"Quic", Net::Lan, {"--transport", "quic"}, {}, "quic", false, "direct/ICE (QUIC)"};
const Route kHttps{"Https", Net::Lan, {"--transport", "https"}, {}, "https", false, "HTTPS (TCP)"};
const Route kRelayed{"Relayed", Net::Lan, {"--transport", "https", "--relay"}, {}, "https", true, "HTTPS relay (TCP)"};

class PeerLoss : public CliE2e {
 protected:
  PeerLoss() { wait_secs_ = kWait; }

  // Starts a receiver into `out` and a sender of `file` on `route`; `receiver_env` is given to
  // the receiver after the settings of every peer.
  Pair start(const Route& route, const fs::path& file, const fs::path& out, const std::string& mbps,
             const EnvList& receiver_env = {}) {
    return start_pair(next_code(), route, file, out, mbps, chunk_timeout_env(), receiver_env);
  }

  // Starts a 48 MiB file (made from `seed`) on `route` at 16 Mbit/s: about 25 s, so a fault
  // that comes once it is under way comes mid-file.
  Pair start_big(const Route& route, unsigned seed, const EnvList& receiver_env = {}) {
    const fs::path file = dir_ / "in" / "big.bin";
    write_file(file, random_bytes(48u << 20, seed));
    return start(route, file, dir_ / "got", "16", receiver_env);
  }

  // Waits until the receiver has stored a chunk (the transfer is under way).
  ::testing::AssertionResult under_way(const Pair& p) {
    if (wait_until([&] { return done_chunks(p.receiver->out()) >= 1; }, 60s,
                   [&] { return p.receiver->wait(0ms).has_value() || p.sender->wait(0ms).has_value(); }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no chunk arrived\n" << transcript(p.sender, p.receiver);
  }
};

enum class Gone { Sender, Receiver, Hub };

struct Loss {
  const char* name;
  const Route* route;  // taken by both peers
  Gone gone;
  int sig;  // the hub is always killed with SIGKILL
};

void PrintTo(const Loss& l, std::ostream* os) { *os << l.name; }

class PeerLossRoutes : public PeerLoss, public ::testing::WithParamInterface<Loss> {};

// Mid-file, one side (or the hub under a relayed link) goes away. Each survivor notices within
// the chunk time-out, reconnects for at most the room wait, and ends with status 1.
TEST_P(PeerLossRoutes, SurvivorEndsWithinTheTimeOuts) {
  const Loss& loss = GetParam();
  START_SETUP(Net::Lan);
  const Pair p = start_big(*loss.route, 5);
  ASSERT_TRUE(p.sender && p.receiver);
  ASSERT_TRUE(under_way(p));

  std::vector<Child*> survivors;
  if (loss.gone == Gone::Sender) {
    p.sender->kill(loss.sig);
    survivors = {p.receiver};
  } else if (loss.gone == Gone::Receiver) {
    p.receiver->kill(loss.sig);
    survivors = {p.sender};
  } else {
    setup_->kill_hub();
    survivors = {p.receiver, p.sender};
  }
  // Noticing takes at most the chunk time-out (a QUIC peer that vanished is noticed sooner, by
  // the connection's liveness check), a failed session lets its last frames drain for 3 s, and
  // reconnecting is bounded by the room wait and the back-off after it.
  const auto bound = std::chrono::seconds(kChunkTimeoutSecs + 3 + std::stoi(kWait) + 20);
  for (Child* c : survivors) {
    ASSERT_EQ(status_of(c, bound), 1) << transcript(p.sender, p.receiver);
    EXPECT_NE(c->err().find("nilvo: error: "), std::string::npos) << c->err();
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, PeerLossRoutes,
                         ::testing::Values(Loss{"QuicSenderKilled", &kQuic, Gone::Sender, SIGKILL},
                                           Loss{"QuicSenderInterrupted", &kQuic, Gone::Sender, SIGINT},
                                           Loss{"HttpsSenderKilled", &kHttps, Gone::Sender, SIGKILL},
                                           Loss{"HttpsSenderTerminated", &kHttps, Gone::Sender, SIGTERM},
                                           Loss{"RelayedSenderKilled", &kRelayed, Gone::Sender, SIGKILL},
                                           Loss{"HttpsReceiverKilled", &kHttps, Gone::Receiver, SIGKILL},
                                           Loss{"RelayedReceiverKilled", &kRelayed, Gone::Receiver, SIGKILL},
                                           Loss{"HubKilledUnderRelay", &kRelayed, Gone::Hub, SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

// A sender that is stopped (SIGTERM, SIGINT) says so before it goes: a QUIC one in its close, an
// HTTPS one (whose close carries no reason) on its control stream, direct or through the hub's TCP
// relay. The receiver ends within moments with the sender's words and does not wait to reconnect.
struct Stop {
  const char* name;
  const Route* route;
  int sig;
};

void PrintTo(const Stop& s, std::ostream* os) { *os << s.name; }

class StoppedSender : public PeerLoss, public ::testing::WithParamInterface<Stop> {};

TEST_P(StoppedSender, ReceiverEndsWithItsReason) {
  const Stop& stop = GetParam();
  START_SETUP(Net::Lan);
  const Pair p = start_big(*stop.route, 8, {{"NILVO_CHUNK_TIMEOUT_SECS", "90"}});
  ASSERT_TRUE(p.sender && p.receiver);
  ASSERT_TRUE(under_way(p));
  const auto killed_at = std::chrono::steady_clock::now();
  p.sender->kill(stop.sig);
  ASSERT_EQ(status_of(p.receiver, 3s), 1) << transcript(p.sender, p.receiver);
  const auto took = std::chrono::steady_clock::now() - killed_at;
  std::cout << stop.name << ": the receiver ended after " << std::chrono::duration<double>(took).count() << " s\n";
  EXPECT_LT(took, 3s);
  const std::string err = p.receiver->err();
  const std::string reason = std::string("stopped by ") + (stop.sig == SIGTERM ? "SIGTERM" : "SIGINT");
  EXPECT_NE(err.find("nilvo: error: closed by peer: " + reason + " (code 0)\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("reconnecting"), std::string::npos) << err;
  EXPECT_EQ(err.find("connection lost"), std::string::npos) << err;
  // The sender ends as the signal ends a program: with no error line of its own, and no word of
  // a lost connection it would mend.
  EXPECT_EQ(status_of(p.sender, 10s), 128 + stop.sig);
  EXPECT_EQ(p.sender->err().find("nilvo: error: "), std::string::npos) << p.sender->err();
  EXPECT_EQ(p.sender->err().find("connection lost"), std::string::npos) << p.sender->err();
  EXPECT_EQ(p.sender->err().find("retrying"), std::string::npos) << p.sender->err();
}

INSTANTIATE_TEST_SUITE_P(Routes, StoppedSender,
                         ::testing::Values(Stop{"QuicTerminated", &kQuic, SIGTERM}, Stop{"QuicInterrupted", &kQuic, SIGINT},
                                           Stop{"HttpsTerminated", &kHttps, SIGTERM},
                                           Stop{"HttpsInterrupted", &kHttps, SIGINT},
                                           Stop{"RelayedTerminated", &kRelayed, SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// A receiver that is stopped mid-file (Ctrl-C, SIGTERM) keeps what it has for a later run and
// ends as the signal ends it: it does not take its own stop for a sender gone away and offer to
// reconnect. The sender ends at once with an error.
class StoppedReceiver : public PeerLoss, public ::testing::WithParamInterface<Stop> {};

TEST_P(StoppedReceiver, EndsWithoutTakingItsStopForALostLink) {
  const Stop& stop = GetParam();
  START_SETUP(Net::Lan);
  const Pair p = start_big(*stop.route, 10);
  ASSERT_TRUE(p.sender && p.receiver);
  ASSERT_TRUE(under_way(p));
  p.receiver->kill(stop.sig);
  EXPECT_EQ(status_of(p.receiver, 10s), 128 + stop.sig) << transcript(p.sender, p.receiver);
  const std::string err = p.receiver->err();
  EXPECT_NE(err.find("kept for a later attempt"), std::string::npos) << err;
  EXPECT_EQ(err.find("connection lost"), std::string::npos) << err;
  EXPECT_EQ(err.find("retrying"), std::string::npos) << err;
  EXPECT_EQ(err.find("nilvo: error: "), std::string::npos) << err;
  ASSERT_EQ(status_of(p.sender, 10s), 1) << transcript(p.sender, p.receiver);
  EXPECT_NE(p.sender->err().find("nilvo: error: "), std::string::npos) << p.sender->err();
}

INSTANTIATE_TEST_SUITE_P(Routes, StoppedReceiver,
                         ::testing::Values(Stop{"QuicInterrupted", &kQuic, SIGINT}, Stop{"HttpsTerminated", &kHttps, SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// A sender killed outright says nothing. Its receiver notices within 10 s on every route (the
// QUIC liveness check, 6 s after the last packet, instead of the 60 s idle time-out; the TCP
// connections' end at once), and the room wait (--wait 10 here) counts from when the sender went
// missing: the receiver ends about 10 s after the kill, not 10 s after it noticed.
class VanishedSender : public PeerLoss, public ::testing::WithParamInterface<const Route*> {};

TEST_P(VanishedSender, NoticedWithinTenSecondsAndWaitedForFromTheLoss) {
  const Route& route = *GetParam();
  START_SETUP(route.net);
  // The chunk time-out is longer than the whole test: it is not what notices.
  const Pair p = start_big(route, 9, {{"NILVO_CHUNK_TIMEOUT_SECS", "90"}});
  ASSERT_TRUE(p.sender && p.receiver);
  ASSERT_TRUE(under_way(p));
  const auto killed_at = std::chrono::steady_clock::now();
  p.sender->kill(SIGKILL);
  auto since_kill = [&] { return std::chrono::steady_clock::now() - killed_at; };
  ASSERT_TRUE(wait_until([&] { return p.receiver->err().find("connection lost (attempt 1)") != std::string::npos; }, 15s,
                         [&] { return p.receiver->wait(0ms).has_value(); }))
      << transcript(p.sender, p.receiver);
  const auto noticed = since_kill();
  std::cout << route.name << ": kill -9 noticed after " << std::chrono::duration<double>(noticed).count() << " s\n";
  EXPECT_LT(noticed, 10s) << p.receiver->err();
  const int wait = std::stoi(kWait);
  ASSERT_EQ(status_of(p.receiver, std::chrono::seconds(wait) + 10s), 1) << transcript(p.sender, p.receiver);
  const auto ended = since_kill();
  std::cout << route.name << ": the receiver ended after " << std::chrono::duration<double>(ended).count() << " s\n";
  EXPECT_LT(ended, std::chrono::seconds(wait + 2)) << p.receiver->err();
  EXPECT_NE(p.receiver->err().find("nilvo: error: "), std::string::npos) << p.receiver->err();
}

const Route kQuicWebSocketRelay = route_named("QuicWebSocketRelay");

INSTANTIATE_TEST_SUITE_P(Routes, VanishedSender, ::testing::Values(&kQuic, &kHttps, &kRelayed, &kQuicWebSocketRelay),
                         [](const auto& info) { return std::string(info.param->name); });

// A peer whose program is stopped (SIGSTOP) says nothing, but its kernel still answers TCP: on
// the HTTPS routes the other side notices by the link's own traffic (the control streams' keep-
// alives) within 10 s, whichever side was stopped, as a QUIC peer notices by its probes.
struct Stopped {
  const char* name;
  const Route* route;
  Gone gone;
};

void PrintTo(const Stopped& s, std::ostream* os) { *os << s.name; }

class StoppedPeer : public PeerLoss, public ::testing::WithParamInterface<Stopped> {};

TEST_P(StoppedPeer, NoticedWithinTenSeconds) {
  const auto& c = GetParam();
  START_SETUP(c.route->net);
  // The chunk time-out is longer than the whole test: it is not what notices.
  const Pair p = start_big(*c.route, 11, {{"NILVO_CHUNK_TIMEOUT_SECS", "90"}});
  ASSERT_TRUE(p.sender && p.receiver);
  ASSERT_TRUE(under_way(p));
  Child* stopped = c.gone == Gone::Sender ? p.sender : p.receiver;
  Child* survivor = c.gone == Gone::Sender ? p.receiver : p.sender;
  const auto stopped_at = std::chrono::steady_clock::now();
  stopped->kill(SIGSTOP);
  const bool noticed = wait_until([&] { return survivor->err().find("connection lost (attempt 1)") != std::string::npos; },
                                  20s, [&] { return survivor->wait(0ms).has_value(); });
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  stopped->kill(SIGCONT);
  stopped->kill(SIGKILL);
  ASSERT_TRUE(noticed) << transcript(p.sender, p.receiver);
  std::cout << c.name << ": SIGSTOP noticed after " << std::chrono::duration<double>(took).count() << " s\n";
  EXPECT_LT(took, 10s) << survivor->err();
}

INSTANTIATE_TEST_SUITE_P(Routes, StoppedPeer,
                         ::testing::Values(Stopped{"HttpsSender", &kHttps, Gone::Sender},
                                           Stopped{"HttpsReceiver", &kHttps, Gone::Receiver},
                                           Stopped{"RelayedSender", &kRelayed, Gone::Sender},
                                           Stopped{"RelayedReceiver", &kRelayed, Gone::Receiver}),
                         [](const auto& info) { return std::string(info.param.name); });

// The source file is cut short after it was offered: both sides say so and end with status 1;
// nothing is re-dialed as if the network had dropped.
TEST_F(PeerLoss, ShrunkSourceEndsBothSides) {
  START_SETUP(Net::Lan);
  const fs::path src = dir_ / "in" / "shrinking.bin";
  // Larger than the chunks the sender reads ahead of the throttle on all its streams, so that
  // chunks are still read from the file after the cut.
  write_file(src, random_bytes(256u << 20, 6));
  // The throttle lets a data stream wait its turn for longer than the short time-out of the
  // other cases; here no stream may be given up, so the receiver keeps a long one.
  const Pair p = start(kHttps, src, dir_ / "got", "16", {{"NILVO_CHUNK_TIMEOUT_SECS", "60"}});
  ASSERT_TRUE(p.sender && p.receiver);
  Child* s = p.sender;
  Child* r = p.receiver;
  // Cut once a chunk has arrived: the file is being sent. A file that changes before its turn
  // comes is hashed again and sent as it is then, which is not this case.
  ASSERT_TRUE(under_way(p));
  fs::resize_file(src, 1u << 20);
  ASSERT_EQ(status_of(s, 30s), 1) << transcript(s, r);
  ASSERT_EQ(status_of(r, 30s), 1) << transcript(s, r);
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
// the sender is told that the receiver cannot use its destination (not where it is) instead of
// reconnecting.
TEST_F(PeerLoss, UnusableDestinationReachesTheSender) {
  START_SETUP(Net::Lan);
  write_file(dir_ / "in" / "tree" / "a.bin", random_bytes(64 * 1024, 7));
  std::ofstream(dir_ / "plain-file") << "x";

  std::vector<std::string> early_args{"--json", "--yes", "recv", "--out", (dir_ / "plain-file").string()};
  for (auto& a : peer_args(next_code(), kHttps.args)) early_args.push_back(a);
  Child* early = setup_->nilvo("early", false, early_args, chunk_timeout_env());
  ASSERT_TRUE(early);
  ASSERT_EQ(status_of(early, 20s), 1) << transcript(nullptr, early);
  EXPECT_NE(early->err().find("nilvo: error: create dest dir: Not a directory"), std::string::npos) << early->err();
  EXPECT_EQ(early->out().find("\"connected\""), std::string::npos) << early->out();

  fs::create_directories(dir_ / "got");
  std::ofstream(dir_ / "got" / "tree") << "in the way";
  const Pair p = start(kHttps, dir_ / "in" / "tree", dir_ / "got", "0");
  ASSERT_TRUE(p.sender && p.receiver);
  Child* s = p.sender;
  Child* r = p.receiver;
  ASSERT_EQ(status_of(r, 45s), 1) << transcript(s, r);
  ASSERT_EQ(status_of(s, 20s), 1) << transcript(s, r);
  const std::string why = "destination component exists and is not a directory: " + (dir_ / "got" / "tree").string();
  EXPECT_NE(r->err().find(why), std::string::npos) << r->err();
  // The sender hears that the receiver's destination is unusable, not the receiver's path.
  EXPECT_NE(s->err().find("nilvo: error: peer error: io_error cannot open destination\n"), std::string::npos) << s->err();
  EXPECT_EQ(s->err().find((dir_ / "got").string()), std::string::npos) << s->err();
  EXPECT_EQ(s->err().find("read resume"), std::string::npos) << s->err();
  EXPECT_EQ(s->err().find("retrying in"), std::string::npos) << s->err();
}

// A pipe, or a folder holding one, is not offered: the send ends at once with the reason, or
// skips the pipe, instead of blocking in open() for a writer that never comes.
TEST_F(PeerLoss, PipeIsRefusedWithoutBlocking) {
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EnvList env = profile_env(dir_, "peer", "stun:127.0.0.1:9");
  for (auto& kv : chunk_timeout_env()) env.push_back(kv);
  auto spawned = testkit::spawn_child({NILVO_BIN, "--json", "--yes", "send", fifo.string(), "--code", next_code(),
                                       "--signal", "ws://127.0.0.1:9/ws", "--wait", "5"},
                                      env);
  ASSERT_TRUE(spawned) << spawned.error();
  Child* p = spawned->get();
  ASSERT_EQ(status_of(p, 20s), 1) << p->err() << p->out();
  EXPECT_NE(p->err().find("nilvo: error: " + fifo.string() + ": not a regular file\n"), std::string::npos) << p->err();
}

}  // namespace
}  // namespace nilvo::e2e
