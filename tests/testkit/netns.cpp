/*
 * Starts child programs with captured output and builds test networks out of Linux namespaces by
 * running the `ip`, `nft` and `sysctl` commands. Programs go through spawn_child, which gives the
 * Child a reader thread; run_command waits for the exit, and checked turns a non-zero status into
 * an error text. Topology methods put their commands together on top of checked and record what
 * they create, so that the destructor can end the children first and then delete the namespaces.
 * The presets at the end chain those methods in dependency order: namespaces, links with
 * addresses, routes, then packet rules. Failures travel upward as std::expected texts.
 */
#include "tests/testkit/netns.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace nilvo::testkit {

namespace {

constexpr std::string_view kPrefix = "nvt";

// Reads errno at the moment of the call, so it has to run before any other library call that may
// change errno.
std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Folds both kinds of ending into one number, as shells do: exit code 3 gives 3, death by SIGKILL
// (9) gives 137.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Shared by topology prefixes and bridge port names, so the numbers of either kind may have gaps;
// what counts is that no value is handed out twice in this process.
std::atomic<unsigned> g_counter{0};

}  // namespace

// --- Child -----------------------------------------------------------------------------------

std::expected<std::unique_ptr<Child>, std::string> spawn_child(const std::vector<std::string>& argv,
                                                              const EnvList& env) {
  if (argv.empty()) return std::unexpected(std::string("spawn: empty command"));
  // Everything the child needs is built before the spawn.
  std::map<std::string, std::string> vars;
  // The map makes names unique, so an entry of `env` replaces the inherited one instead of
  // standing beside it. The split is at the first '=', so a value may itself contain '='.
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers are taken only once env_strings is complete: a later push_back could move the
  // strings and leave the earlier pointers dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // A copy, since posix_spawnp takes pointers to non-const char and argv is const.
  std::vector<std::string> args(argv);
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of programs spawned at the same time by other
  // threads. A stray write end there would delay the end of file that pump() waits for. The dup2
  // copies on 1 and 2 lose the flag and so survive the exec.
  if (pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe"));
  if (pipe2(err, O_CLOEXEC) != 0) {
    // The text is made before the closes, which may overwrite errno.
    const auto text = errno_text("pipe");
    close(out[0]);
    close(out[1]);
    return std::unexpected(text);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  // Group 0 means a new group whose id is the child's own pid; that is why kill() and the
  // destructor can signal -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  // An empty mask, so signals blocked in the spawning thread do not stay blocked in the child.
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argp[0], &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's write ends must go, or the reader would never see end of file after the child
  // exits.
  close(out[1]);
  close(err[1]);
  // posix_spawnp returns the error number itself, hence strerror(rc) and not errno_text.
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return std::unexpected("spawn " + argv[0] + ": " + std::strerror(rc));
  }
  std::unique_ptr<Child> c(new Child());
  c->pid_ = pid;
  c->out_fd_ = out[0];
  c->err_fd_ = err[0];
  // Started last, when the descriptors it reads are set. The raw pointer stays valid because the
  // Child lives on the heap and its destructor joins the thread.
  c->reader_ = std::thread([p = c.get()] { p->pump(); });
  return c;
}

// Body of the reader thread. Reading both pipes all the time keeps a talkative child from blocking
// on a full pipe while the test waits for its exit.
void Child::pump() {
  char buf[4096];
  bool out_open = true, err_open = true;
  while ((out_open || err_open) && !stop_.load()) {
    // poll() ignores a negative descriptor and reports no events for it, so a finished stream
    // drops out while the other goes on.
    pollfd fds[2] = {{out_open ? out_fd_ : -1, POLLIN, 0}, {err_open ? err_fd_ : -1, POLLIN, 0}};
    // The 50 ms limit bounds how long a silent pipe can hide stop_ from the loop.
    const int n = ::poll(fds, 2, 50);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up also leads to a read, since data may still be buffered; the stream counts as
      // finished only when read returns 0 or an error.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      // Held for the append alone, so out() and err() never wait for a blocking read.
      std::lock_guard lock(mutex_);
      (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(got));
    }
  }
  drained_ = true;
}

std::expected<int, std::string> Child::wait(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return *status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = decode_status(st);
      break;
    }
    if (r < 0 && errno != EINTR) return std::unexpected(errno_text("waitpid"));
    // Checked after waitpid, so even a limit of zero notices a child that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(std::string("timed out"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Let the reader drain what the child wrote (grandchildren may hold the pipes: bounded).
  const auto drain_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!drained_.load() && std::chrono::steady_clock::now() < drain_until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return *status_;
}

void Child::kill(int sig) {
  // After reaping, the system may give the pid to another process, so a stored status turns this
  // into a no-op.
  if (!status_ && pid_ > 0) ::kill(-pid_, sig);
}

std::string Child::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}
std::string Child::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

Child::~Child() {
  // A child already reaped by wait() is skipped. Otherwise the whole group is killed first, so the
  // blocking waitpid below has an exit to collect.
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  // The order matters: stop the reader, join it, then close. Closing earlier could let the reader
  // poll a descriptor number that has been reused.
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

std::expected<CommandOutput, std::string> run_command(const std::vector<std::string>& argv,
                                                      const EnvList& env) {
  auto c = spawn_child(argv, env);
  if (!c) return std::unexpected(c.error());
  auto st = (*c)->wait(kCommandLimit);
  // On a timeout the return destroys the Child, which kills the command's process group.
  if (!st) return std::unexpected(argv[0] + ": " + st.error());
  return CommandOutput{*st, (*c)->out(), (*c)->err()};
}

std::expected<std::unique_ptr<Child>, std::string> run_in(const std::string& ns,
                                                          const std::vector<std::string>& argv,
                                                          const EnvList& env) {
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return spawn_child(full, env);
}

std::expected<std::unique_ptr<Child>, std::string> run_self_in(const std::string& ns,
                                                               const std::string& gtest_filter,
                                                               const EnvList& env) {
  char path[4096];
  // readlink does not add a terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::unexpected(errno_text("readlink /proc/self/exe"));
  return run_in(ns, {std::string(path, static_cast<std::size_t>(n)), "--gtest_filter=" + gtest_filter},
                env);
}

std::expected<void, std::string> enter(const std::string& ns) {
  const std::string path = "/run/netns/" + ns;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text("open " + path));
  const int rc = ::setns(fd, CLONE_NEWNET);
  // close() may change errno, so the result of setns is saved and put back for the message.
  const int saved = errno;
  close(fd);
  if (rc != 0) {
    errno = saved;
    return std::unexpected(errno_text("setns " + ns));
  }
  return {};
}

// --- availability and cleanup ------------------------------------------------------------

namespace {

std::expected<void, std::string> checked(const std::vector<std::string>& argv) {
  auto r = run_command(argv);
  if (!r) return std::unexpected(r.error());
  if (r->status != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    auto e = r->err;
    while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
    // Prefers the command's own stderr. With it empty, `ip netns add x` ending in 1 reads "ip
    // netns add x: exit 1".
    return std::unexpected(cmd + ": " + (e.empty() ? "exit " + std::to_string(r->status) : e));
  }
  return {};
}

// Deletes our namespaces whose test program is gone.
void delete_orphans() {
  DIR* d = ::opendir("/run/netns");
  if (!d) return;
  std::vector<std::string> stale;
  while (auto* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!name.starts_with(kPrefix)) continue;
    // For "nvt123-0-pub" the rest is "123-0-pub", the dash is at 3 and the pid is 123. Names
    // without digits before a dash are not ours and stay.
    const auto rest = name.substr(kPrefix.size());
    const auto dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos) continue;
    pid_t pid = 0;
    bool digits = true;
    for (char ch : rest.substr(0, dash)) {
      if (ch < '0' || ch > '9') digits = false;
      else pid = pid * 10 + (ch - '0');
    }
    if (!digits || pid == ::getpid()) continue;
    // Signal 0 only tests for existence. Any error but ESRCH, such as a refused permission, means
    // the process may live, so its namespace is kept.
    if (::kill(pid, 0) != 0 && errno == ESRCH) stale.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& ns : stale) (void)run_command({"ip", "netns", "del", ns});
}

}  // namespace

std::optional<std::string> netns_unavailable() {
  // The static's initializer runs once even with several threads calling; later calls return the
  // stored answer.
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (::geteuid() != 0)
      return "network namespaces need root (running as uid " + std::to_string(::geteuid()) + ")";
    // Carries the usual prefix and pid, so a probe left by a killed program is collected by
    // delete_orphans too.
    const std::string probe = std::string(kPrefix) + std::to_string(::getpid()) + "-probe";
    if (auto ok = checked({"ip", "netns", "add", probe}); !ok)
      return "cannot create a network namespace: " + ok.error();
    (void)run_command({"ip", "netns", "del", probe});
    return std::nullopt;
  }();
  return reason;
}

// --- Topology ----------------------------------------------------------------------------

Topology::Topology() {
  static std::once_flag once;
  // One sweep per process, before this topology creates its first namespace.
  std::call_once(once, delete_orphans);
  prefix_ = std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(g_counter++);
}

Topology::Topology(Topology&& other) noexcept
    : prefix_(std::move(other.prefix_)),
      namespaces_(std::move(other.namespaces_)),
      children_(std::move(other.children_)) {
  // The moved-from object must own nothing, or its destructor would delete namespaces now held by
  // the new one. The presets rely on this when they return their local topology.
  other.namespaces_.clear();
  other.children_.clear();
}

Topology::~Topology() {
  children_.clear();  // kills and reaps
  for (const auto& ns : namespaces_) {
    // Whatever still runs in a namespace of ours was started by this program.
    if (auto pids = run_command({"ip", "netns", "pids", ns}); pids && pids->status == 0) {
      std::size_t pos = 0;
      const auto& s = pids->out;
      while (pos < s.size()) {
        const auto end = s.find('\n', pos);
        // With "812\n815\n" the loop takes 812, then 815, and stops when pos reaches the size.
        const auto line = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (!line.empty()) ::kill(static_cast<pid_t>(std::stol(line)), SIGKILL);
        if (end == std::string::npos) break;
        pos = end + 1;
      }
    }
    (void)run_command({"ip", "netns", "del", ns});
  }
}

std::expected<std::string, std::string> Topology::add_namespace(std::string_view role) {
  const std::string name = prefix_ + "-" + std::string(role);
  if (auto ok = checked({"ip", "netns", "add", name}); !ok) return std::unexpected(ok.error());
  // Recorded before lo is brought up, so a failure there still leaves the namespace to the
  // destructor.
  namespaces_.push_back(name);
  if (auto ok = checked({"ip", "-n", name, "link", "set", "lo", "up"}); !ok)
    return std::unexpected(ok.error());
  return name;
}

namespace {

std::expected<void, std::string> address_and_up(const VethEnd& e) {
  if (!e.cidr.empty()) {
    if (auto ok = checked({"ip", "-n", e.ns, "addr", "add", e.cidr, "dev", e.ifname}); !ok)
      return ok;
  }
  return checked({"ip", "-n", e.ns, "link", "set", e.ifname, "up"});
}

}  // namespace

std::expected<void, std::string> Topology::add_veth(const VethEnd& a, const VethEnd& b) {
  // Both ends are created directly inside their namespaces, so names such as eth0 cannot clash
  // with interfaces of the host.
  if (auto ok = checked({"ip", "-n", a.ns, "link", "add", a.ifname, "type", "veth", "peer", "name",
                         b.ifname, "netns", b.ns});
      !ok)
    return ok;
  if (auto ok = address_and_up(a); !ok) return ok;
  return address_and_up(b);
}

std::expected<void, std::string> Topology::add_bridge(const std::string& ns, const std::string& name,
                                                      const std::string& cidr) {
  if (auto ok = checked({"ip", "-n", ns, "link", "add", name, "type", "bridge", "mcast_snooping", "0"});
      !ok)
    return ok;
  return address_and_up(VethEnd{ns, name, cidr});
}

std::expected<void, std::string> Topology::add_bridge_port(const VethEnd& port,
                                                           const std::string& bridge_ns,
                                                           const std::string& bridge) {
  // The bridge side gets a generated name such as "p7", so several ports can sit in one bridge
  // namespace. It has no address: it only forwards frames for the bridge.
  const std::string sw_if = "p" + std::to_string(g_counter++);
  if (auto ok = add_veth(port, VethEnd{bridge_ns, sw_if, ""}); !ok) return ok;
  return checked({"ip", "-n", bridge_ns, "link", "set", sw_if, "master", bridge});
}

std::expected<void, std::string> Topology::add_route(const std::string& ns, const std::string& dest,
                                                     const std::string& via, const std::string& dev) {
  std::vector<std::string> argv = {"ip", "-n", ns, "route", "add", dest};
  // `via` and `dev` are independent: either one or both end up in the command.
  if (!via.empty()) argv.insert(argv.end(), {"via", via});
  if (!dev.empty()) argv.insert(argv.end(), {"dev", dev});
  return checked(argv);
}

std::expected<void, std::string> Topology::add_masquerade(const std::string& ns,
                                                          const std::string& out_if) {
  if (auto ok = exec(ns, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}); !ok) return ok;
  // The table must exist before the chain, and the chain before the rule.
  if (auto ok = exec(ns, {"nft", "add table ip nilvo_nat"}); !ok) return ok;
  if (auto ok = exec(ns, {"nft", "add chain ip nilvo_nat post { type nat hook postrouting priority 100 ; }"});
      !ok)
    return ok;
  return exec(ns, {"nft", "add rule ip nilvo_nat post oifname \"" + out_if + "\" masquerade"});
}

std::expected<void, std::string> Topology::exec(const std::string& ns,
                                                const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return checked(full);
}

std::expected<Child*, std::string> Topology::start(const std::string& ns,
                                                   const std::vector<std::string>& argv,
                                                   const EnvList& env) {
  auto c = run_in(ns, argv, env);
  if (!c) return std::unexpected(c.error());
  children_.push_back(std::move(*c));
  // The pointer stays good when children_ grows, since the vector moves the unique_ptrs and not
  // the Child objects. It ends with the topology.
  return children_.back().get();
}

// --- presets -----------------------------------------------------------------------------

#define NILVO_TRY(expr)                                  \
  do {                                                   \
    if (auto ok_ = (expr); !ok_) return std::unexpected(ok_.error()); \
  } while (0)

// Returns from the enclosing function on failure; the local topology is then destroyed and takes
// the half-built network with it.
#define NILVO_TRY_NS(var, topo, role)                    \
  do {                                                   \
    auto n_ = (topo).add_namespace(role);                \
    if (!n_) return std::unexpected(n_.error());         \
    var = *n_;                                           \
  } while (0)

std::expected<NatPairTopology, std::string> make_nat_pair_topology() {
  NatPairTopology t;
  NILVO_TRY_NS(t.pub, t.topo, "pub");
  NILVO_TRY_NS(t.nat_a, t.topo, "nat-a");
  NILVO_TRY_NS(t.nat_b, t.topo, "nat-b");
  NILVO_TRY_NS(t.a, t.topo, "a");
  NILVO_TRY_NS(t.b, t.topo, "b");
  NILVO_TRY(t.topo.add_bridge(t.pub, "br0", "172.16.0.1/24"));
  NILVO_TRY(t.topo.add_bridge_port({t.nat_a, "wan0", "172.16.0.11/24"}, t.pub, "br0"));
  NILVO_TRY(t.topo.add_bridge_port({t.nat_b, "wan0", "172.16.0.12/24"}, t.pub, "br0"));
  NILVO_TRY(t.topo.add_veth({t.nat_a, "lan0", "10.1.0.1/24"}, {t.a, "eth0", "10.1.0.2/24"}));
  NILVO_TRY(t.topo.add_veth({t.nat_b, "lan0", "10.2.0.1/24"}, {t.b, "eth0", "10.2.0.2/24"}));
  NILVO_TRY(t.topo.add_route(t.a, "default", "10.1.0.1"));
  NILVO_TRY(t.topo.add_route(t.b, "default", "10.2.0.1"));
  NILVO_TRY(t.topo.add_masquerade(t.nat_a, "wan0"));
  NILVO_TRY(t.topo.add_masquerade(t.nat_b, "wan0"));
  // Each NAT drops unsolicited inbound packets on its WAN side, as home routers do. Without it a
  // peer's first check reaching a NAT before that NAT's own side has sent leaves an unreplied
  // flow there which takes the mapped port, so the outgoing checks get another one.
  for (const auto* ns : {&t.nat_a, &t.nat_b}) {
    NILVO_TRY(t.topo.exec(*ns, {"nft", "add table ip nilvo_fw"}));
    NILVO_TRY(t.topo.exec(*ns, {"nft", "add chain ip nilvo_fw pre { type filter hook prerouting priority -150 ; }"}));
    // Replies to flows begun on the LAN side are not `new` to connection tracking, so they still
    // pass. Traffic entering by lan0 does not match the rule.
    NILVO_TRY(t.topo.exec(*ns, {"nft", "add rule ip nilvo_fw pre iifname \"wan0\" ct state new drop"}));
  }
  return t;
}

std::expected<LanTopology, std::string> make_lan_topology() {
  LanTopology t;
  NILVO_TRY_NS(t.sw, t.topo, "sw");
  NILVO_TRY_NS(t.a, t.topo, "a");
  NILVO_TRY_NS(t.b, t.topo, "b");
  NILVO_TRY(t.topo.add_bridge(t.sw, "br0"));
  NILVO_TRY(t.topo.add_bridge_port({t.a, "eth0", "10.3.0.1/24"}, t.sw, "br0"));
  NILVO_TRY(t.topo.add_bridge_port({t.b, "eth0", "10.3.0.2/24"}, t.sw, "br0"));
  NILVO_TRY(t.topo.add_route(t.a, "224.0.0.0/4", "", "eth0"));
  NILVO_TRY(t.topo.add_route(t.b, "224.0.0.0/4", "", "eth0"));
  return t;
}

std::expected<MultiLinkTopology, std::string> make_multilink_topology() {
  MultiLinkTopology t;
  NILVO_TRY_NS(t.a, t.topo, "a");
  NILVO_TRY_NS(t.b, t.topo, "b");
  NILVO_TRY(t.topo.add_veth({t.a, "eth0", "10.4.1.1/24"}, {t.b, "eth0", "10.4.1.2/24"}));
  NILVO_TRY(t.topo.add_veth({t.a, "eth1", "10.4.2.1/24"}, {t.b, "eth1", "10.4.2.2/24"}));
  return t;
}

#undef NILVO_TRY
#undef NILVO_TRY_NS

}  // namespace nilvo::testkit
