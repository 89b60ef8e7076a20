// The command line end to end: `nilvod --embed-signal` as the hub, coturn for STUN and TURN, and
// two `nilvo` processes with profiles of their own, all inside network namespaces made here.
// Every route moves a file, a folder tree and an empty file byte for byte, with the --json lines
// and exit codes checked; a receiver killed mid-transfer resumes with only the missing chunks; a
// refused SAS ends both sides; `batch` runs a queue. Needs root; skipped otherwise.
#include "tests/e2e/cli_harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

namespace nilvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CliRoutes : public CliE2e, public ::testing::WithParamInterface<Route> {};

TEST_P(CliRoutes, FilesFolderAndEmptyFileArriveByteExact) {
  const Route& route = GetParam();
  START_SETUP(route.net);
  const fs::path in = dir_ / "in";
  std::vector<std::string> send_paths;
  if (route.payload == Payload::Mixed) {
    write_file(in / "data.bin", random_bytes(1536 * 1024 + 17, 7));
    write_file(in / "tree" / "a" / "b" / "deep.bin", random_bytes(200 * 1024 + 3, 8));
    write_file(in / "tree" / "a" / "note.txt", "a note\n");
    write_file(in / "tree" / "top.txt", "top of the tree\n");
    write_file(in / "tree" / "a" / "zero.txt", "");
    send_paths = {(in / "data.bin").string(), (in / "tree").string()};
  }
  write_file(in / "empty.txt", "");
  send_paths.push_back((in / "empty.txt").string());
  const std::uint64_t payload_bytes = [&] {
    std::uint64_t n = 0;
    for (const auto& [name, data] : tree_of(in)) n += data.size();
    return n;
  }();

  const std::string code = next_code();
  std::vector<std::string> send_args{"--json", "--yes", "send"};
  send_args.insert(send_args.end(), send_paths.begin(), send_paths.end());
  auto common = peer_args(code, route.args);
  send_args.insert(send_args.end(), common.begin(), common.end());
  std::vector<std::string> recv_args{"--json", "--yes", "recv", "--out", (dir_ / "got").string()};
  recv_args.insert(recv_args.end(), common.begin(), common.end());

  Child* receiver = setup_->nilvo("receiver", false, recv_args, route.env);
  Child* sender = setup_->nilvo("sender", true, send_args, route.env);
  const int rs = status_of(receiver, 120s);
  const int ss = status_of(sender, 60s);
  ASSERT_EQ(rs, 0) << transcript(sender, receiver);
  ASSERT_EQ(ss, 0) << transcript(sender, receiver);
  EXPECT_EQ(tree_of(dir_ / "got"), tree_of(in));

  // The receiver: one "connected" line with the route, then progress, then "done".
  const auto rlines = json_lines(receiver->out());
  const auto connected = events(rlines, "connected");
  ASSERT_EQ(connected.size(), 1u) << receiver->out();
  EXPECT_EQ(connected[0]["transport"], route.transport) << receiver->out();
  EXPECT_EQ(connected[0]["relayed"], route.relayed) << receiver->out();
  EXPECT_EQ(connected[0]["reconnected"], false);
  EXPECT_TRUE(connected[0].contains("ipv6"));
  EXPECT_NE(receiver->err().find(std::string("connected via ") + route.via), std::string::npos) << receiver->err();
  EXPECT_NE(sender->err().find(std::string("connected via ") + route.via), std::string::npos) << sender->err();
  // Signed out, neither program has a token to hold back from the (untrusted) hub: no warning.
  EXPECT_EQ(sender->err().find("refusing to attach bearer token"), std::string::npos) << sender->err();
  EXPECT_EQ(receiver->err().find("refusing to attach bearer token"), std::string::npos) << receiver->err();
  ASSERT_FALSE(rlines.empty());
  const Json& rdone = rlines.back();
  EXPECT_EQ(rdone["event"], "done");
  EXPECT_EQ(rdone["role"], "recv");
  // The names of the catalog entries, with their paths in the offer: every file, those of the
  // folder included.
  std::vector<std::string> names = rdone["files"].get<std::vector<std::string>>();
  std::sort(names.begin(), names.end());
  const std::vector<std::string> want =
      route.payload == Payload::Mixed
          ? std::vector<std::string>{"data.bin",        "empty.txt",       "tree/a/b/deep.bin",
                                     "tree/a/note.txt", "tree/a/zero.txt", "tree/top.txt"}
          : std::vector<std::string>{"empty.txt"};
  EXPECT_EQ(names, want) << rdone.dump();
  EXPECT_GE(rdone["bytes"].get<std::uint64_t>(), payload_bytes);
  EXPECT_TRUE(rdone["notices"].is_array());

  const auto slines = json_lines(sender->out());
  ASSERT_FALSE(slines.empty());
  const Json& sdone = slines.back();
  EXPECT_EQ(sdone["event"], "done");
  EXPECT_EQ(sdone["role"], "send");
  EXPECT_EQ(sdone["paths"], send_paths.size());
  EXPECT_GE(sdone["bytes"].get<std::uint64_t>(), payload_bytes);
  // The SAS stays on standard error.
  EXPECT_NE(sender->err().find("verification code (SAS): "), std::string::npos);
  EXPECT_EQ(sender->out().find("SAS"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Routes, CliRoutes, ::testing::ValuesIn(all_routes()),
                         [](const auto& info) { return std::string(info.param.name); });

// The receiver is killed mid-transfer; a new receiver (and a new sender: the old one refuses a
// peer with another certificate) finishes the file with only the chunks that were missing. The
// receiver saves its resume journal every 64 MiB of chunks, so the kill comes a few chunks after
// the first save (which is written off the receiving path and can lag a little).
TEST_F(CliE2e, KilledReceiverResumesWithOnlyTheMissingChunks) {
  START_SETUP(Net::Lan);
  constexpr std::uint64_t kChunk = 4u << 20;
  constexpr std::uint64_t kSaved = 16;  // chunks in the journal after its first save
  const std::size_t size = 32 * kChunk;
  const std::string data = random_bytes(size, 11);
  write_file(dir_ / "in" / "big.bin", data);
  const std::string code = next_code();
  const auto common = peer_args(code, {"--transport", "https"});
  auto send_args = [&] {
    // 400 Mbit/s: about 2.7 s for the file, time enough to kill the receiver half-way.
    std::vector<std::string> a{"--json", "--yes", "send", (dir_ / "in" / "big.bin").string(), "--bandwidth", "400"};
    a.insert(a.end(), common.begin(), common.end());
    return a;
  };
  std::vector<std::string> recv_args{"--json", "--yes", "recv", "--out", (dir_ / "got").string()};
  recv_args.insert(recv_args.end(), common.begin(), common.end());

  Child* r1 = setup_->nilvo("receiver", false, recv_args);
  Child* s1 = setup_->nilvo("sender", true, send_args());
  std::uint64_t done_chunks = 0;
  for (auto until = std::chrono::steady_clock::now() + 90s;
       done_chunks < kSaved + 4 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    for (const auto& p : events(json_lines(r1->out()), "progress")) {
      done_chunks = std::max(done_chunks, p["doneChunks"].get<std::uint64_t>());
    }
    ASSERT_FALSE(r1->wait(0ms)) << transcript(s1, r1);
  }
  r1->kill(SIGKILL);
  ASSERT_EQ(status_of(r1, 10s), 128 + SIGKILL);
  s1->kill(SIGKILL);
  ASSERT_EQ(status_of(s1, 10s), 128 + SIGKILL);
  ASSERT_GT(done_chunks, kSaved) << transcript(s1, r1);
  ASSERT_LT(done_chunks, size / kChunk) << "the transfer finished before the kill";

  Child* r2 = setup_->nilvo("receiver", false, recv_args);
  Child* s2 = setup_->nilvo("sender", true, send_args());
  ASSERT_EQ(status_of(r2, 120s), 0) << transcript(s2, r2);
  ASSERT_EQ(status_of(s2, 60s), 0) << transcript(s2, r2);
  EXPECT_TRUE(slurp(dir_ / "got" / "big.bin") == data) << "the resumed file differs";

  // Only the chunks missing from the journal crossed the wire again.
  const auto lines = json_lines(r2->out());
  ASSERT_FALSE(lines.empty());
  const std::uint64_t most = size - kSaved * kChunk;
  const Json& done = lines.back();
  EXPECT_EQ(done["event"], "done");
  EXPECT_LE(done["bytes"].get<std::uint64_t>(), most) << done.dump();
  const auto slines = json_lines(s2->out());
  ASSERT_FALSE(slines.empty());
  EXPECT_LE(slines.back()["bytes"].get<std::uint64_t>(), most) << slines.back().dump();
}

// The receiver asks for the check and nobody confirms it: both sides end with status 1 and the
// refusal text, without retrying, and nothing is written.
TEST_F(CliE2e, RefusedSasEndsBothSides) {
  START_SETUP(Net::Lan);
  write_file(dir_ / "in" / "data.bin", random_bytes(64 * 1024, 3));
  const auto common = peer_args(next_code(), {"--transport", "https"});
  std::vector<std::string> recv_args{"--json", "--require-verify", "recv", "--out", (dir_ / "got").string()};
  recv_args.insert(recv_args.end(), common.begin(), common.end());
  std::vector<std::string> send_args{"--json", "--yes", "send", (dir_ / "in" / "data.bin").string()};
  send_args.insert(send_args.end(), common.begin(), common.end());
  Child* r = setup_->nilvo("receiver", false, recv_args);  // standard input is empty: no answer
  Child* s = setup_->nilvo("sender", true, send_args);
  ASSERT_EQ(status_of(r, 60s), 1) << transcript(s, r);
  ASSERT_EQ(status_of(s, 60s), 1) << transcript(s, r);
  const std::string refused =
      "aborted receive: the security code (SAS) was not confirmed — if the two codes differ, a "
      "man-in-the-middle is relaying your transfer";
  EXPECT_NE(r->err().find("nilvo: error: " + refused + "\n"), std::string::npos) << r->err();
  const auto rlines = json_lines(r->out());
  ASSERT_FALSE(rlines.empty());
  EXPECT_EQ(rlines.back()["event"], "error");
  EXPECT_EQ(rlines.back()["message"], refused);
  EXPECT_EQ(rlines.back()["kind"], "SasRejected");
  EXPECT_EQ(rlines.back()["transient"], false);
  EXPECT_EQ(r->err().find("reconnecting"), std::string::npos) << r->err();
  const auto slines = json_lines(s->out());
  ASSERT_FALSE(slines.empty());
  EXPECT_EQ(slines.back()["event"], "error") << s->out();
  EXPECT_EQ(s->err().find("reconnecting"), std::string::npos) << s->err();
  EXPECT_FALSE(fs::exists(dir_ / "got" / "data.bin"));
}

// Two jobs, each with its own code and receiver, run one after the other.
TEST_F(CliE2e, BatchRunsItsQueue) {
  START_SETUP(Net::Lan);
  write_file(dir_ / "in" / "one.bin", random_bytes(300 * 1024, 21));
  write_file(dir_ / "in" / "two" / "x.txt", "x\n");
  write_file(dir_ / "in" / "two" / "y.bin", random_bytes(70 * 1024, 22));
  const std::string code1 = next_code(), code2 = next_code();
  const Json queue = Json::array({Json{{"code", code1}, {"files", {(dir_ / "in" / "one.bin").string()}}},
                                  Json{{"code", code2},
                                       {"files", {(dir_ / "in" / "two").string(), (dir_ / "in" / "one.bin").string()}}}});
  write_file(dir_ / "queue.json", queue.dump());
  const std::vector<std::string> conn{"--signal", setup_->hub_url(), "--wait", "60", "--transport", "https"};
  auto recv_args = [&](const std::string& code, const std::string& out) {
    std::vector<std::string> a{"--json", "--yes", "recv", "--out", (dir_ / out).string(), "--code", code};
    a.insert(a.end(), conn.begin(), conn.end());
    return a;
  };
  std::vector<std::string> batch_args{"--json", "--yes", "batch", (dir_ / "queue.json").string()};
  batch_args.insert(batch_args.end(), conn.begin(), conn.end());
  Child* r1 = setup_->nilvo("r1", false, recv_args(code1, "got1"));
  Child* r2 = setup_->nilvo("r2", false, recv_args(code2, "got2"));
  Child* b = setup_->nilvo("batch", true, batch_args);
  ASSERT_EQ(status_of(b, 120s), 0) << transcript(b, r1) << transcript(nullptr, r2);
  ASSERT_EQ(status_of(r1, 30s), 0) << transcript(b, r1);
  ASSERT_EQ(status_of(r2, 30s), 0) << transcript(b, r2);
  EXPECT_EQ(slurp(dir_ / "got1" / "one.bin"), slurp(dir_ / "in" / "one.bin"));
  EXPECT_EQ(slurp(dir_ / "got2" / "one.bin"), slurp(dir_ / "in" / "one.bin"));
  EXPECT_EQ(tree_of(dir_ / "got2" / "two"), tree_of(dir_ / "in" / "two"));

  auto dones = events(json_lines(b->out()), "done");
  ASSERT_EQ(dones.size(), 3u) << b->out();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(dones[i]["role"], "send");
    EXPECT_EQ(dones[i]["job"], i + 1);
    EXPECT_EQ(dones[i]["jobs"], 2);
    EXPECT_EQ(dones[i]["paths"], i + 1);
  }
  EXPECT_EQ(dones[2], (Json{{"event", "done"}, {"role", "batch"}, {"jobs", 2}}));
  const std::string err = b->err();
  const auto first = err.find("[batch 1/2] code " + code1 + " — offering 1 path(s)…");
  const auto second = err.find("[batch 2/2] code " + code2 + " — offering 2 path(s)…");
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_NE(second, std::string::npos) << err;
  EXPECT_LT(first, second);
}

// Codes the room-code check refuses end before anything connects: status 1, the error line on
// standard error and one JSON error object. A batch queue is checked whole before its first job.
struct WrongCode {
  const char* name;
  std::vector<std::string> args;  // after "--json"
  std::string message;
  const char* kind;  // the failure class of the message (a code no retry mends: not transient)
  bool transient;
};

void PrintTo(const WrongCode& c, std::ostream* os) { *os << c.name; }

class CliWrongCodes : public CliE2e, public ::testing::WithParamInterface<WrongCode> {};

TEST_P(CliWrongCodes, EndWithTheCheckText) {
  const WrongCode& c = GetParam();
  const Json queue = Json::array({Json{{"code", next_code()}, {"files", {"/etc/hostname"}}},
                                  Json{{"code", "ABCDEFGHIJKLMNOPQRSTUVWXY"}, {"files", {"/etc/hostname"}}}});
  write_file(dir_ / "queue.json", queue.dump());
  std::vector<std::string> args{"--json"};
  for (const auto& a : c.args) args.push_back(a == "QUEUE" ? (dir_ / "queue.json").string() : a);
  // Nothing is contacted: the hub named is a closed port on loopback.
  args.insert(args.end(), {"--signal", "ws://127.0.0.1:9/ws", "--wait", "5"});
  args.insert(args.begin(), NILVO_BIN);
  auto spawned = testkit::spawn_child(args, profile_env(dir_, "peer", "stun:127.0.0.1:9"));
  ASSERT_TRUE(spawned) << spawned.error();
  Child* p = spawned->get();
  ASSERT_EQ(status_of(p, 30s), 1) << p->err() << p->out();
  EXPECT_EQ(p->err(), "nilvo: error: " + c.message + "\n");
  const auto lines = json_lines(p->out());
  ASSERT_EQ(lines.size(), 1u) << p->out();
  EXPECT_EQ(lines[0]["event"], "error");
  EXPECT_EQ(lines[0]["message"], c.message);
  EXPECT_EQ(lines[0]["kind"], c.kind);
  EXPECT_EQ(lines[0]["transient"], c.transient);
}

const std::string kTagText =
    "that is a nilvotag rendezvous token, not a room code — the offer flow uses it for you (`nilvo tag offers "
    "accept <id>`)";

INSTANTIATE_TEST_SUITE_P(
    Codes, CliWrongCodes,
    ::testing::Values(
        WrongCode{"RecvTooShort", {"recv", "--code", "ABCDEFGHIJKLMNOPQRSTUVWXY"},
                  "--code is too short for a public signaling server: have 25 chars, need at least 26", "Unknown",
                  false},
        WrongCode{"SendTagToken", {"send", "/etc/hostname", "--code", "t#ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"}, kTagText,
                  "Unknown", false},
        WrongCode{"BatchSecondJob", {"batch", "QUEUE"},
                  "job 2: --code is too short for a public signaling server: have 25 chars, need at least 26",
                  "Unknown", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nilvo::e2e
