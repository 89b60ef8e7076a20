#pragma once
// Network-namespace topologies for tests (root only).
//
// A Topology owns uniquely named namespaces ("nvt<pid>-<n>-<role>", so parallel test programs
// never collide), the veth pairs, bridges, routes and NAT rules inside them (addresses from
// 10.0.0.0/8 and 172.16.0.0/12, only inside our namespaces) and the children started in them.
// Its destructor kills those children and deletes the namespaces. Namespaces left behind by a
// test program that died are deleted by the next Topology made on the machine.
//
// Running code inside a namespace:
// - enter(ns) moves the calling thread; threads it starts later inherit the namespace, sockets
//   it opens belong there. Call it before starting any runtime (a Runtime's worker threads are
//   started by the thread that starts it). in_netns(ns, fn) runs fn on a fresh thread there.
// - run_in(ns, argv, env) starts a program there with captured output.
// - A peer usually runs as this test program itself, re-executed in its namespace on one test
//   with a role variable (run_self_in): that test body reads the variable, skips when it is
//   unset (the normal ctest run), and otherwise plays its role and exits with the gtest result.
//
//   TEST(Peers, Receiver) {
//     if (!std::getenv("MY_ROLE")) GTEST_SKIP() << "runs as a child";
//     ...
//   }
//   TEST(Peers, Transfer) {
//     NILVO_SKIP_WITHOUT_NETNS();
//     auto t = testkit::make_lan_topology().value();
//     auto child = testkit::run_self_in(t.b, "Peers.Receiver", {{"MY_ROLE", "1"}}).value();
//     ...
//     auto status = child->wait(std::chrono::seconds(30));   // 0 when the child's test passed
//   }

#include <gtest/gtest.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace nilvo::testkit {

// Why namespaces cannot be made here (not root, `ip netns add` refused), or nullopt when they
// can. Probed once per process.
std::optional<std::string> netns_unavailable();

// In a TEST body: skips the test with the reason when namespaces cannot be made.
#define NILVO_SKIP_WITHOUT_NETNS()                                                     \
  do {                                                                                 \
    if (auto why_ = ::nilvo::testkit::netns_unavailable()) GTEST_SKIP() << *why_;      \
  } while (0)

using EnvList = std::vector<std::pair<std::string, std::string>>;

// A started program: its own process group, stdin /dev/null, stdout and stderr captured.
// Destruction kills the group (SIGKILL) and reaps the child.
class Child {
 public:
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the exit up to `limit`: the exit code, or 128 + the signal number. "timed out"
  // when it still runs (it is left running).
  std::expected<int, std::string> wait(std::chrono::milliseconds limit);
  // Sends `sig` to the child's process group (nothing once it has been reaped).
  void kill(int sig = SIGTERM);
  // Output so far; complete once wait() has returned a status.
  std::string out() const;
  std::string err() const;

 private:
  friend std::expected<std::unique_ptr<Child>, std::string> spawn_child(
      const std::vector<std::string>&, const EnvList&);
  Child() = default;
  void pump();

  pid_t pid_ = -1;
  std::optional<int> status_;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drained_{false};
  mutable std::mutex mutex_;
  std::string out_, err_;
  std::thread reader_;
};

// Starts argv (PATH lookup) with this process's environment plus `env` (later entries win).
std::expected<std::unique_ptr<Child>, std::string> spawn_child(const std::vector<std::string>& argv,
                                                              const EnvList& env = {});

struct CommandOutput {
  int status = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
};
// How long run_command waits: a guard against a command that hangs, not a measure of speed (on a
// machine loaded by parallel compiles a plain `ip` call has taken more than 30 s).
inline constexpr std::chrono::seconds kCommandLimit{120};
// Runs argv to its end (kCommandLimit at most, then killed: "timed out").
std::expected<CommandOutput, std::string> run_command(const std::vector<std::string>& argv,
                                                      const EnvList& env = {});

// Starts argv inside namespace `ns` (through `ip netns exec`).
std::expected<std::unique_ptr<Child>, std::string> run_in(const std::string& ns,
                                                          const std::vector<std::string>& argv,
                                                          const EnvList& env = {});
// This test program re-run inside `ns` on the tests `gtest_filter` selects.
std::expected<std::unique_ptr<Child>, std::string> run_self_in(const std::string& ns,
                                                               const std::string& gtest_filter,
                                                               const EnvList& env = {});

// Moves the calling thread into namespace `ns`.
std::expected<void, std::string> enter(const std::string& ns);

// Runs fn() on a fresh thread inside `ns` and returns its result.
template <class F>
auto in_netns(const std::string& ns, F&& fn)
    -> std::expected<std::invoke_result_t<F>, std::string> {
  using R = std::invoke_result_t<F>;
  std::optional<std::expected<R, std::string>> result;
  std::thread t([&] {
    if (auto ok = enter(ns); !ok) {
      result.emplace(std::unexpected(ok.error()));
      return;
    }
    if constexpr (std::is_void_v<R>) {
      fn();
      result.emplace();
    } else {
      result.emplace(fn());
    }
  });
  t.join();
  return std::move(*result);
}

// One end of a veth pair: the namespace (full name), the interface name inside it and its
// address with prefix length ("10.1.0.2/24"; empty: no address).
struct VethEnd {
  std::string ns;
  std::string ifname;
  std::string cidr;
};

class Topology {
 public:
  Topology();
  ~Topology();  // kills the children, deletes the namespaces
  Topology(Topology&& other) noexcept;
  Topology& operator=(Topology&&) = delete;
  Topology(const Topology&) = delete;

  // A new namespace with lo up; returns its full name.
  std::expected<std::string, std::string> add_namespace(std::string_view role);
  // A veth pair between two of our namespaces, addresses set, both ends up.
  std::expected<void, std::string> add_veth(const VethEnd& a, const VethEnd& b);
  // A bridge in `ns` (up, multicast snooping off; address optional).
  std::expected<void, std::string> add_bridge(const std::string& ns, const std::string& name,
                                              const std::string& cidr = "");
  // A veth pair from `port` to bridge `bridge` in namespace `bridge_ns`.
  std::expected<void, std::string> add_bridge_port(const VethEnd& port, const std::string& bridge_ns,
                                                   const std::string& bridge);
  // `ip route add <dest> via <via>` (dest "default" allowed) or `... dev <dev>` when via is empty.
  std::expected<void, std::string> add_route(const std::string& ns, const std::string& dest,
                                             const std::string& via, const std::string& dev = "");
  // Forwarding on and source NAT (nftables masquerade) of everything leaving `out_if`.
  std::expected<void, std::string> add_masquerade(const std::string& ns, const std::string& out_if);
  // Runs a command inside `ns` and fails unless it exits 0 ("<argv0>: <stderr>").
  std::expected<void, std::string> exec(const std::string& ns, const std::vector<std::string>& argv);
  // run_in, the child owned by the topology (killed before the namespaces go).
  std::expected<Child*, std::string> start(const std::string& ns, const std::vector<std::string>& argv,
                                           const EnvList& env = {});

  const std::vector<std::string>& namespaces() const { return namespaces_; }

 private:
  std::string prefix_;
  std::vector<std::string> namespaces_;
  std::vector<std::unique_ptr<Child>> children_;
};

// (a) Two peers, each behind its own NAT, and a "public" namespace for the hub and TURN:
//   pub:   br0 172.16.0.1/24 (the public segment)
//   nat_a: wan0 172.16.0.11/24 on br0, lan0 10.1.0.1/24, masquerade on wan0
//   nat_b: wan0 172.16.0.12/24 on br0, lan0 10.2.0.1/24, masquerade on wan0
//   (each NAT drops new, unsolicited flows arriving on wan0, as home routers do)
//   a:     eth0 10.1.0.2/24, default via 10.1.0.1      b: eth0 10.2.0.2/24, default via 10.2.0.1
struct NatPairTopology {
  Topology topo;
  std::string pub, nat_a, nat_b, a, b;  // namespace names
  static constexpr const char* kPubAddr = "172.16.0.1";
  static constexpr const char* kNatAAddr = "172.16.0.11";
  static constexpr const char* kNatBAddr = "172.16.0.12";
  static constexpr const char* kAAddr = "10.1.0.2";
  static constexpr const char* kBAddr = "10.2.0.2";
};
std::expected<NatPairTopology, std::string> make_nat_pair_topology();

// (b) Two peers on one LAN segment (a bridge in namespace `sw`), multicast routed to eth0:
//   a: eth0 10.3.0.1/24      b: eth0 10.3.0.2/24
struct LanTopology {
  Topology topo;
  std::string sw, a, b;
  static constexpr const char* kAAddr = "10.3.0.1";
  static constexpr const char* kBAddr = "10.3.0.2";
};
std::expected<LanTopology, std::string> make_lan_topology();

// (c) Two peers joined by two veth pairs (multiconnect):
//   a: eth0 10.4.1.1/24, eth1 10.4.2.1/24      b: eth0 10.4.1.2/24, eth1 10.4.2.2/24
struct MultiLinkTopology {
  Topology topo;
  std::string a, b;
  static constexpr const char* kA0 = "10.4.1.1";
  static constexpr const char* kA1 = "10.4.2.1";
  static constexpr const char* kB0 = "10.4.1.2";
  static constexpr const char* kB1 = "10.4.2.2";
};
std::expected<MultiLinkTopology, std::string> make_multilink_topology();

}  // namespace nilvo::testkit
