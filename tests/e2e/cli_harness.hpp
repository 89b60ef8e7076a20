#pragma once
// What the command-line end-to-end tests share: one machine set-up (network namespaces,
// coturn, `nilvod --embed-signal` as the hub) with two `nilvo` peers of their own profiles,
// the routes those peers can take, and helpers for files and --json output. Needs root for the
// namespaces; the fixture skips otherwise.
#include "tests/testkit/netns.hpp"
#include "tests/testkit/turn_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::e2e {

using Json = nlohmann::json;
using testkit::Child;
using testkit::EnvList;

std::string slurp(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& data);
std::string random_bytes(std::size_t n, unsigned seed);

// Every line of a --json standard output parsed (a line that is not JSON fails the test).
std::vector<Json> json_lines(const std::string& out);
// The lines of one event kind.
std::vector<Json> events(const std::vector<Json>& lines, std::string_view kind);
// The largest "doneChunks" of the progress lines in `out` (0 before the first).
std::uint64_t done_chunks(const std::string& out);
// The last line of a --json output (null when there is none).
Json last_line(const std::string& out);

// Regular files below `root` by relative path, with their contents.
std::map<std::string, std::string> tree_of(const std::filesystem::path& root);

// A room code no other test of this machine uses.
std::string next_code();

// A profile of its own below `dir` for the program `who`, STUN pointed at `stun`.
EnvList profile_env(const std::filesystem::path& dir, const std::string& who, const std::string& stun);

enum class Net { Lan, Nat };

// One machine set-up: the topology, coturn and nilvod with its embedded hub beside the peers.
class Machine {
 public:
  // Builds the network `net`, starts coturn and nilvod; the failure text, or empty.
  std::string start(Net net, const std::filesystem::path& dir);

  // Starts `nilvo` with a profile of its own (`who`) in the sender's or the receiver's namespace,
  // every default pointed at the servers of this set-up.
  Child* nilvo(const std::string& who, bool sender_side, std::vector<std::string> args, const EnvList& extra = {});

  // Kills the hub (SIGKILL) and waits for its end.
  void kill_hub();
  // Starts the hub again on the address and port it had; the failure text, or empty.
  std::string restart_hub();

  // Runs a command in the sender's or the receiver's namespace; the failure text, or empty.
  std::string exec(bool sender_side, const std::vector<std::string>& argv);

  const std::string& hub_url() const { return hub_url_; }
  testkit::TurnServer& turn() { return *turn_; }
  std::string daemon_log() const;

 private:
  testkit::Topology& topo() { return lan_ ? lan_->topo : nat_->topo; }
  std::string start_hub(const std::string& signal_addr);

  std::filesystem::path dir_;
  std::optional<testkit::LanTopology> lan_;
  std::optional<testkit::NatPairTopology> nat_;
  std::unique_ptr<testkit::TurnServer> turn_;
  std::vector<Child*> daemons_;  // every hub started, the running one last
  std::string hub_ns_, hub_ip_, hub_url_, sender_ns_, receiver_ns_;
};

enum class Payload { Mixed, EmptyOnly };

struct Route {
  const char* name;
  Net net;
  std::vector<std::string> args;  // given to both peers
  EnvList env;                    // for both peers
  const char* transport;          // the "connected" line
  bool relayed;
  const char* via;                // "connected via …" on standard error
  Payload payload = Payload::Mixed;
};

class CliE2e : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds the set-up; false (with a failure or a skip recorded) when it cannot be made.
  bool start_setup(Net net);

  // Both outputs of both peers, for failure messages.
  std::string transcript(Child* s, Child* r) const;

  static int status_of(Child* c, std::chrono::seconds limit);

  // The connection options both peers take: code, hub, wait (`wait_secs_`), then `route`.
  std::vector<std::string> peer_args(const std::string& code, const std::vector<std::string>& route) const;

  // The two programs of one transfer of one file.
  struct Pair {
    Child* sender = nullptr;
    Child* receiver = nullptr;
  };
  // Starts a receiver into `out` and a sender of `file`, both over `route` (its options and
  // settings, then `env`) in room `code`; `bandwidth` (Mbit/s, "0": none) throttles the sender.
  // `receiver_env` comes last in the receiver's settings only.
  Pair start_pair(const std::string& code, const Route& route, const std::filesystem::path& file,
                  const std::filesystem::path& out, const std::string& bandwidth, const EnvList& env = {},
                  const EnvList& receiver_env = {});

  // Waits for the receiver of `p` to report `n` chunks done; false when it ends first (its own
  // time-outs end a transfer that cannot start) or `kHangGuard` passes.
  static bool wait_chunks(const Pair& p, std::uint64_t n);

  // Both programs of `p` end on their own (the receiver within `limit`, the sender 30 s after)
  // with a non-zero status and a last --json line that is an error; one that does not end is
  // killed and fails the test.
  void expect_both_fail(const Pair& p, std::chrono::seconds limit);

  // Waits up to `limit` for `c` to end on its own, then kills it (SIGKILL); its status.
  static int end_of(Child* c, std::chrono::seconds limit);

  std::filesystem::path dir_;
  std::optional<Machine> setup_;
  std::string skip_reason_;
  std::string wait_secs_ = "60";  // --wait of both peers
};

#define START_SETUP(net)                                          \
  do {                                                            \
    if (!start_setup(net)) {                                      \
      if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;    \
      return;                                                     \
    }                                                             \
  } while (0)

void PrintTo(const Route& r, std::ostream* os);

// Every route a transfer between the two peers can take here.
const std::vector<Route>& all_routes();
// The route of that name (the test fails at once on an unknown name).
const Route& route_named(std::string_view name);

// How long a test waits for a step whose speed is the machine's (programs starting, hashing, the
// first chunks): only a guard against a hang, since the programs' own time-outs end a step that
// cannot succeed. On a machine loaded by parallel compiles such steps have taken over a minute.
inline constexpr std::chrono::seconds kHangGuard{180};

// Polls `ready` every 20 ms for up to `limit`; true once it holds. `gone` (optional) stops the
// wait early with false, for a process that ended.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit,
                const std::function<bool()>& gone = {});

// The chunks a resume journal on disk holds (set bits of its bitmap); nullopt when the file is
// absent or not a journal.
std::optional<std::uint64_t> journal_chunks(const std::filesystem::path& journal);

}  // namespace nilvo::e2e
