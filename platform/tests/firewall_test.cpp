// The Linux firewall exception: nft's ruleset as it reads and the scripts it gets, the firewalld
// and ufw commands, the elevated runs; and, in network namespaces of the test's own with a real
// nftables ruleset whose input policy is drop (root only), an exception that lets a peer's UDP
// and TCP reach this program's ports through every dropping chain, and goes again whole.
#include "platform/firewall.hpp"

#include "tests/testkit/netns.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <utility>

namespace nilvo::platform {
namespace {

// A ruleset as `nft -j list ruleset` writes it: a dropping input chain in two tables (one with
// the exception's two rules, the other without), an input chain that accepts, a dropping forward
// chain, another program's rule and the table of earlier versions.
constexpr std::string_view kRuleset = R"({"nftables": [
  {"metainfo": {"version": "1.0.6", "json_schema_version": 1}},
  {"table": {"family": "inet", "name": "filter", "handle": 1}},
  {"chain": {"family": "inet", "table": "filter", "name": "input", "handle": 1, "type": "filter", "hook": "input", "prio": 0, "policy": "drop"}},
  {"chain": {"family": "inet", "table": "filter", "name": "forward", "handle": 2, "type": "filter", "hook": "forward", "prio": 0, "policy": "drop"}},
  {"rule": {"family": "inet", "table": "filter", "chain": "input", "handle": 7, "comment": "nilvo 0123456789abcdef", "expr": []}},
  {"rule": {"family": "inet", "table": "filter", "chain": "input", "handle": 8, "comment": "nilvo 0123456789abcdef", "expr": []}},
  {"rule": {"family": "inet", "table": "filter", "chain": "input", "handle": 9, "comment": "nilvo ffffffffffffffff", "expr": []}},
  {"table": {"family": "ip", "name": "extra", "handle": 2}},
  {"chain": {"family": "ip", "table": "extra", "name": "inbound", "handle": 1, "type": "filter", "hook": "input", "prio": 10, "policy": "drop"}},
  {"table": {"family": "ip6", "name": "open", "handle": 3}},
  {"chain": {"family": "ip6", "table": "open", "name": "input", "handle": 1, "type": "filter", "hook": "input", "prio": 0, "policy": "accept"}},
  {"table": {"family": "inet", "name": "nilvo", "handle": 4}}
]})";
// Handles 7 and 8 carry exactly this comment. Handle 9 shares just the "nilvo " prefix, so
// matching by prefix would hand another program's rule to the delete script.
constexpr std::string_view kTag = "nilvo 0123456789abcdef";

TEST(FirewallForms, NftRulesetExceptionAndScripts) {
  auto view = read_nft_ruleset(kRuleset, kTag);
  ASSERT_TRUE(view) << view.error();
  // The forward chain is out because of its hook and ip6 open because of its accept policy. The
  // order is that of the ruleset, and the inserts below follow it.
  EXPECT_EQ(view->dropping, (std::vector<NftChain>{{"inet", "filter", "input"}, {"ip", "extra", "inbound"}}));
  ASSERT_EQ(view->tagged.size(), 2u);
  EXPECT_EQ(view->tagged[1].handle, 8u);
  EXPECT_TRUE(view->legacy_table);
  // Presence means a tagged rule in every dropping chain. Here handles 7 and 8 both sit in inet
  // filter input, so ip extra inbound is uncovered.
  EXPECT_FALSE(nft_exception_present(*view)) << "the second dropping chain lacks it";

  auto script = nft_add_script(*view, {48997, 48999}, kTag);
  ASSERT_TRUE(script) << script.error();
  // Deletes come before inserts, so adding over an older exception leaves one set of rules. Insert
  // without a position puts a rule at the head of its chain, ahead of any drop rule already there.
  // The first port, 48997, is opened for UDP and TCP by a single rule, the second, 48999, for UDP
  // alone.
  EXPECT_EQ(*script,
            "delete rule inet filter input handle 7\n"
            "delete rule inet filter input handle 8\n"
            "delete table inet nilvo\n"
            "insert rule inet filter input udp dport 48999 accept comment \"nilvo 0123456789abcdef\"\n"
            "insert rule inet filter input meta l4proto { tcp, udp } th dport 48997 accept comment \"nilvo 0123456789abcdef\"\n"
            "insert rule ip extra inbound udp dport 48999 accept comment \"nilvo 0123456789abcdef\"\n"
            "insert rule ip extra inbound meta l4proto { tcp, udp } th dport 48997 accept comment \"nilvo 0123456789abcdef\"\n");
  // Removal is the same three deletes without the inserts. Chains and handles come from the view,
  // so it has to be read from the current ruleset before a script is made.
  EXPECT_EQ(nft_remove_script(*view),
            "delete rule inet filter input handle 7\ndelete rule inet filter input handle 8\ndelete table inet nilvo\n");

  // One tagged rule in the second chain completes the cover, and presence turns true although
  // legacy_table is still set.
  view->tagged.push_back({{"ip", "extra", "inbound"}, 3});
  EXPECT_TRUE(nft_exception_present(*view));
  // With no dropping chain there is nothing to cover, and that counts as absent, not as covered.
  EXPECT_FALSE(nft_exception_present(NftView{}));
  EXPECT_EQ(nft_remove_script(NftView{}), "");

  // A chain whose name a script would have to quote is refused, not written.
  NftView odd;
  // The space would split the name and the semicolon would end the statement, turning the rest of
  // the line into a command of its own.
  odd.dropping.push_back({"inet", "filter", "in put;"});
  EXPECT_FALSE(nft_add_script(odd, {48997, 48999}, kTag));
  EXPECT_FALSE(read_nft_ruleset("not json", kTag));
  // Valid JSON without the "nftables" list is an error too. Read as an empty ruleset it would look
  // like a host with no firewall.
  EXPECT_FALSE(read_nft_ruleset(R"({"other": []})", kTag));

  // Each program its own tag, within nft's comment length.
  const std::string gui = exception_tag("/opt/nilvo/nilvo_gui");
  // Six characters of "nilvo " plus sixteen more, the same shape as kTag.
  EXPECT_EQ(gui.size(), 22u);
  EXPECT_TRUE(gui.starts_with("nilvo "));
  EXPECT_NE(gui, exception_tag("/opt/nilvo/nilvod"));
  // The same path must give the same tag in a later run, because the tag is how a program finds
  // its own rules again.
  EXPECT_EQ(gui, exception_tag("/opt/nilvo/nilvo_gui"));
}

TEST(FirewallForms, FirewalldUfwAndTheElevatedRuns) {
  const ExceptionPorts ports{48997, 48999};
  // The first port yields two items and the second one, matching the protocols of the nft rules.
  EXPECT_EQ(firewalld_port_items(ports), (std::vector<std::string>{"48997/udp", "48997/tcp", "48999/udp"}));
  // Without --permanent the change reaches the running firewall but is lost on a reload. With it
  // the change is stored but not yet in force. Both commands are needed for a port that opens now
  // and stays open.
  EXPECT_EQ(firewalld_change_commands(ports, true),
            (std::vector<std::vector<std::string>>{
                {"firewall-cmd", "--add-port=48997/udp", "--add-port=48997/tcp", "--add-port=48999/udp"},
                {"firewall-cmd", "--permanent", "--add-port=48997/udp", "--add-port=48997/tcp", "--add-port=48999/udp"}}));
  // In the second command, index 2 is the first port item, after "firewall-cmd" and "--permanent".
  EXPECT_EQ(firewalld_change_commands(ports, false)[1][2], "--remove-port=48997/udp");
  EXPECT_TRUE(firewalld_zone_drops("public\n"));
  // The trusted zone accepts every connection, so no exception is needed there. The newline is
  // kept in the input as the command prints it, so the comparison has to cope with it.
  EXPECT_FALSE(firewalld_zone_drops("trusted\n"));

  EXPECT_TRUE(ufw_config_enabled("# comment\nENABLED=yes\nLOGLEVEL=low\n"));
  EXPECT_FALSE(ufw_config_enabled("ENABLED=no\n"));
  EXPECT_FALSE(ufw_config_enabled(""));
  EXPECT_TRUE(ufw_default_drops("DEFAULT_INPUT_POLICY=\"DROP\"\n"));
  // REJECT keeps uninvited packets out just as DROP does and differs only in answering them, so
  // both need the exception.
  EXPECT_TRUE(ufw_default_drops("DEFAULT_INPUT_POLICY=\"REJECT\"\n"));
  EXPECT_FALSE(ufw_default_drops("DEFAULT_INPUT_POLICY=\"ACCEPT\"\n"));
  // A bare port in ufw means TCP and UDP, which is why 48997 has no suffix while 48999 is limited
  // to UDP.
  EXPECT_EQ(ufw_change_commands(ports, kTag, true),
            (std::vector<std::vector<std::string>>{{"ufw", "allow", "48997", "comment", std::string(kTag)},
                                                   {"ufw", "allow", "48999/udp", "comment", std::string(kTag)}}));
  // The delete form repeats the rule without its comment.
  EXPECT_EQ(ufw_change_commands(ports, kTag, false)[1], (std::vector<std::string>{"ufw", "delete", "allow", "48999/udp"}));
  const std::string status =
      "Status: active\n\nTo                         Action      From\n--                         ------      ----\n"
      "48997                      ALLOW       Anywhere                   # nilvo 0123456789abcdef\n";
  EXPECT_TRUE(ufw_status_shows(status, kTag));
  // The port line is the same, but the tag after the hash sign differs, so another program's rule
  // for the same port does not count as this one's.
  EXPECT_FALSE(ufw_status_shows(status, "nilvo ffffffffffffffff"));

  // As root each command runs as it is; otherwise one prompt for all of them.
  const std::vector<std::vector<std::string>> two{{"ufw", "allow", "48997"}, {"ufw", "status"}};
  EXPECT_EQ(elevated_runs(two, true), two);
  // Several commands are joined into one shell line, since each pkexec call could prompt again.
  // Every word is quoted so the shell passes it on unchanged, and && stops at the first command
  // that fails.
  EXPECT_EQ(elevated_runs(two, false),
            (std::vector<std::vector<std::string>>{{"pkexec", "/bin/sh", "-c", "'ufw' 'allow' '48997' && 'ufw' 'status'"}}));
  // A single command needs no shell and goes to pkexec word by word.
  EXPECT_EQ(elevated_runs({{"nft", "-f", "/tmp/x"}}, false),
            (std::vector<std::vector<std::string>>{{"pkexec", "nft", "-f", "/tmp/x"}}));
}

TEST(FirewallForms, RunCaptureKeepsBothOutputs) {
  auto ran = run_capture({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(ran) << ran.error();
  // A nonzero exit is still a result, with its code and both outputs kept apart. The error case is
  // a program that could not be started, as in the last check.
  EXPECT_EQ(ran->exit_code, 3);
  EXPECT_EQ(ran->out, "out\n");
  EXPECT_EQ(ran->err, "err\n");
  EXPECT_FALSE(run_capture({"nilvo-no-such-program"}));
}

// Behind pkexec (a stand-in for the system's prompt on PATH): a dismissed prompt is the declined
// elevation, an approved one runs the commands in one go, a failing command gives its own words.
TEST(FirewallForms, TheElevatedRunAsTheUserSeesIt) {
  const std::filesystem::path bin = std::filesystem::temp_directory_path() / ("nilvo-fw-bin-" + std::to_string(::getpid()));
  std::filesystem::create_directories(bin);
  // The destructor restores PATH and removes the folder on every way out of the test, including an
  // ASSERT that returns early. The old PATH is held as a copy, because setenv may invalidate the
  // pointer getenv gave.
  struct Cleanup {
    std::filesystem::path dir;
    std::string path;
    ~Cleanup() {
      ::setenv("PATH", path.c_str(), 1);
      std::filesystem::remove_all(dir);
    }
  } cleanup{bin, std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"};
  const std::filesystem::path pkexec = bin / "pkexec";
  auto shim = [&](const std::string& body) {
    std::ofstream(pkexec) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(pkexec, std::filesystem::perms::owner_all);
  };
  ::setenv("PATH", (bin.string() + ":" + cleanup.path).c_str(), 1);
  // pkexec ends with 126 when the prompt is dismissed and with 127 when authorisation is not
  // obtained. Both lead to the same message.
  shim("exit 126");
  EXPECT_EQ(run_elevated({{"true"}}, false).error(), "elevation was declined or failed");
  shim("exit 127");
  EXPECT_EQ(run_elevated({{"true"}}, false).error(), "elevation was declined or failed");
  shim("exec \"$@\"");
  auto both = run_elevated({{"echo", "one"}, {"echo", "two"}}, false);
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->out, "one\ntwo\n");
  auto failed = run_elevated({{"sh", "-c", "echo no such table >&2; exit 1"}}, false);
  ASSERT_FALSE(failed);
  // The message is the command's own name and its error output without the final newline. The name
  // is "sh" from the command given, not pkexec.
  EXPECT_EQ(failed.error(), "sh: no such table");
}

// --- the exception in network namespaces -------------------------------------------------------

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  // The source is left at -1, so a socket moved out of a lambda through a tuple or pair is closed
  // once, by its last owner.
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in v4(const char* addr, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, addr, &sa.sin_addr);
  return sa;
}

// Waits at most ms milliseconds and gives false on a timeout. For a listening socket, readable
// means that a connection is waiting to be accepted.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

constexpr const char* kHostAddr = "10.9.7.1";
constexpr const char* kPeerAddr = "10.9.7.2";
constexpr ExceptionPorts kPorts{48997, 48999};

// What reaches the host's sockets on the exception's ports from the peer's namespace: a UDP
// datagram to the peer port, a TCP connection to it, a datagram to the LAN port.
struct Reached {
  bool udp = false, tcp = false, lan = false;
  bool operator==(const Reached&) const = default;
};

// A socket stays in the namespace it was created in, so both ends can be used here after in_netns
// has returned. The host's sockets are bound first, as a datagram sent to an unbound port would be
// lost and look like a dropped one.
Reached probe(const std::string& host, const std::string& peer) {
  auto sockets = testkit::in_netns(host, [] {
    Fd udp(::socket(AF_INET, SOCK_DGRAM, 0)), tcp(::socket(AF_INET, SOCK_STREAM, 0)), lan(::socket(AF_INET, SOCK_DGRAM, 0));
    // The probe binds the same TCP port several times in one test, and remains of an earlier
    // connection could otherwise make the bind fail.
    const int one = 1;
    ::setsockopt(tcp.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = v4("0.0.0.0", kPorts.peer), b = v4("0.0.0.0", kPorts.peer), c = v4("0.0.0.0", kPorts.lan);
    // UDP and TCP have separate port spaces, so both can bind the peer port. No accept is needed,
    // since the kernel completes the handshake for a listening socket.
    const bool ok = ::bind(udp.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::bind(tcp.fd, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0 && ::listen(tcp.fd, 4) == 0 &&
                    ::bind(lan.fd, reinterpret_cast<sockaddr*>(&c), sizeof c) == 0;
    return std::make_tuple(ok, std::move(udp), std::move(tcp), std::move(lan));
  });
  if (!sockets || !std::get<0>(*sockets)) {
    ADD_FAILURE() << "the host's sockets could not be bound";
    return {};
  }
  auto& [ok, udp, tcp, lan] = *sockets;
  auto client = testkit::in_netns(peer, [] {
    // A nonblocking connect returns at once. A blocking one would hang through the kernel's
    // retries when the firewall drops the opening packet.
    Fd d(::socket(AF_INET, SOCK_DGRAM, 0)), s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    auto to_peer = v4(kHostAddr, kPorts.peer), to_lan = v4(kHostAddr, kPorts.lan);
    (void)::sendto(d.fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to_peer), sizeof to_peer);
    (void)::sendto(d.fd, "y", 1, 0, reinterpret_cast<sockaddr*>(&to_lan), sizeof to_lan);
    (void)::connect(s.fd, reinterpret_cast<sockaddr*>(&to_peer), sizeof to_peer);
    // The sockets are handed back open, because closing the TCP one here could abort a handshake
    // still under way.
    return std::make_pair(std::move(d), std::move(s));
  });
  if (!client) {
    ADD_FAILURE() << "the peer's sockets could not be made";
    return {};
  }
  Reached r;
  // A fully blocked probe takes 1500 + 1500 + 500 = 3500 ms, as each wait runs out.
  r.udp = readable(udp.fd, 1500);
  r.tcp = readable(tcp.fd, 1500);
  r.lan = readable(lan.fd, 500);
  return r;
}

TEST(FirewallLive, TheExceptionLetsPeersThroughEveryDroppingChainAndGoesWhole) {
  NILVO_SKIP_WITHOUT_NETNS();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for nftables";
  testkit::Topology topo;
  auto host = topo.add_namespace("fwhost");
  auto peer = topo.add_namespace("fwpeer");
  ASSERT_TRUE(host && peer);
  ASSERT_TRUE(topo.add_veth({*host, "eth0", std::string(kHostAddr) + "/24"}, {*peer, "eth0", std::string(kPeerAddr) + "/24"}));
  // The host's firewall: what the machine itself started and the replies to it, nothing else; a
  // second table drops too. An earlier version's table of its own is there as well.
  ASSERT_TRUE(topo.exec(*host, {"nft", "add table inet filter; "
                                       "add chain inet filter input { type filter hook input priority 0; policy drop; }; "
                                       "add rule inet filter input iif lo accept; "
                                       "add rule inet filter input ct state established,related accept; "
                                       "add table ip extra; "
                                       "add chain ip extra inbound { type filter hook input priority 10; policy drop; }; "
                                       "add rule ip extra inbound iif lo accept; "
                                       "add rule ip extra inbound ct state established,related accept; "
                                       "add table inet nilvo; "
                                       "add chain inet nilvo input { type filter hook input priority -1; policy accept; }"}));
  const Reached none{}, all{true, true, true};
  // This baseline gives the later success its meaning: the same probe fails before the exception
  // is added.
  EXPECT_EQ(probe(*host, *peer), none) << "the firewall drops what it was not told about";

  // Every call builds a new backend inside the host's namespace, so a reading reflects the
  // kernel's ruleset and not something an earlier backend object remembered. If the namespace
  // cannot be entered, the test is marked failed and a default value is returned.
  auto run = [&](auto&& fn) {
    auto out = testkit::in_netns(*host, [&] {
      auto backend = firewall_backend(kPorts);
      return fn(*backend);
    });
    EXPECT_TRUE(out.has_value());
    return out ? *out : decltype(fn(std::declval<FirewallBackend&>())){};
  };
  auto reading = run([](FirewallBackend& b) { return read_firewall(b); });
  EXPECT_EQ(reading.kind, FirewallKind::Nftables);
  EXPECT_TRUE(reading.enabled);
  // The old nilvo table is there but does not count as the exception.
  EXPECT_FALSE(reading.rule_present);

  auto added = run([](FirewallBackend& b) { return b.firewall_rule_add(); });
  ASSERT_TRUE(added) << added.error();
  reading = run([](FirewallBackend& b) { return read_firewall(b); });
  EXPECT_TRUE(reading.rule_present);
  // An accept in one chain ends that chain only. The packet still goes on to the next chain on the
  // input hook, so filter input at priority 0 and extra inbound at priority 10 each need the
  // rules.
  EXPECT_EQ(probe(*host, *peer), all) << "the exception's ports get through both chains";
  auto listed = testkit::run_command({"ip", "netns", "exec", *host, "nft", "list", "ruleset"});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->out.find("table inet nilvo"), std::string::npos) << "the earlier version's table went";
  EXPECT_NE(listed->out.find("th dport 48997 accept comment \"nilvo "), std::string::npos) << listed->out;

  // A second add replaces the rules instead of doubling them.
  ASSERT_TRUE(run([](FirewallBackend& b) { return b.firewall_rule_add(); }));
  listed = testkit::run_command({"ip", "netns", "exec", *host, "nft", "-j", "list", "ruleset"});
  ASSERT_TRUE(listed);
  auto view = read_nft_ruleset(listed->out, "");
  ASSERT_TRUE(view);
  // Counted in nft's own text, independently of the view: 2 chains with 2 rules each make 4, while
  // a doubled add would make 8.
  std::size_t ours = 0;
  for (auto at = listed->out.find("\"comment\": \"nilvo "); at != std::string::npos;
       at = listed->out.find("\"comment\": \"nilvo ", at + 1)) {
    ++ours;
  }
  EXPECT_EQ(ours, 4u) << "two rules in each of the two dropping chains";

  auto removed = run([](FirewallBackend& b) { return b.firewall_rule_remove(); });
  ASSERT_TRUE(removed) << removed.error();
  reading = run([](FirewallBackend& b) { return read_firewall(b); });
  // The dropping chains are still in place, so the firewall reads as enabled with the exception
  // gone.
  EXPECT_TRUE(reading.enabled);
  EXPECT_FALSE(reading.rule_present);
  EXPECT_EQ(probe(*host, *peer), none) << "the ports are closed again";
  listed = testkit::run_command({"ip", "netns", "exec", *host, "nft", "list", "ruleset"});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->out.find("nilvo"), std::string::npos) << listed->out;
  EXPECT_NE(listed->out.find("ct state established,related accept"), std::string::npos) << "the user's rules stay";

  // Without a dropping chain there is no firewall to manage.
  ASSERT_TRUE(topo.exec(*host, {"nft", "flush ruleset"}));
  reading = run([](FirewallBackend& b) { return read_firewall(b); });
  EXPECT_EQ(reading.kind, FirewallKind::None);
  EXPECT_FALSE(reading.enabled);
}

}  // namespace
}  // namespace nilvo::platform
