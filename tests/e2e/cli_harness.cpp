/*
 * Runs the real programs inside network namespaces and judges them by exit status, captured output
 * and files on disk. The fixture makes a scratch directory, then a Machine that builds the
 * topology, coturn and the hub in that order, because each step needs addresses or secrets from
 * the one before. The hub's URL is read from its log and handed to both peers on their command
 * lines. Tests then poll the peers' growing output until a condition holds or a process ends.
 * Teardown destroys the Machine before the directory its processes use.
 */
#include "tests/e2e/cli_harness.hpp"

#include "core/crypto.hpp"
#include "tests/testkit/regex.hpp"

#include <algorithm>
#include <bit>
#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>

#include <unistd.h>

namespace nilvo::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a caller that must tell missing from
// empty checks for existence first, as journal_chunks does.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << data;
}

// Each draw of the generator fills eight bytes, lowest byte first, so a seed gives the same data
// whatever the host's byte order. The inner bound cuts the last draw short: for n = 10 the second
// draw fills only s[8] and s[9].
std::string random_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937_64 gen(seed);
  for (std::size_t i = 0; i < n; i += 8) {
    const auto v = gen();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

std::vector<Json> json_lines(const std::string& out) {
  std::vector<Json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions turned off, a bad line comes back as a discarded value. The check below
    // records a failure without stopping, so the remaining lines are still collected.
    auto j = Json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
    if (!j.is_discarded()) lines.push_back(std::move(j));
  }
  return lines;
}

std::vector<Json> events(const std::vector<Json>& lines, std::string_view kind) {
  std::vector<Json> out;
  for (const auto& j : lines) {
    // Each line has to be a JSON object here, since value() throws on any other JSON type.
    if (j.value("event", "") == kind) out.push_back(j);
  }
  return out;
}

std::uint64_t done_chunks(const std::string& out) {
  std::uint64_t done = 0;
  std::istringstream in(out);
  std::string line;
  // Only whole lines: the last one may still be being written.
  while (std::getline(in, line)) {
    // getline reaches end of file only when the text it read has no closing newline. Given a whole
    // line reporting 3 chunks and then half of the next line, the half is dropped and the result
    // is 3.
    if (in.eof()) break;
    auto j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == "progress") {
      done = std::max(done, j.value("doneChunks", std::uint64_t{0}));
    }
  }
  return done;
}

Json last_line(const std::string& out) {
  const auto lines = json_lines(out);
  return lines.empty() ? Json() : lines.back();
}

std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  // A root that cannot be opened sets ec instead of throwing, and the map stays empty. Directories
  // get no entry of their own, so comparing two maps does not notice an empty folder.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) files[fs::relative(it->path(), root).string()] = slurp(it->path());
  }
  return files;
}

std::string next_code() {
  static int n = 0;
  // The process id separates test programs running side by side, and the counter separates calls
  // within one. The X keeps their digits apart: without it, id 12 with count 3 and id 1 with count
  // 23 would both read 123.
  return "CLIE2E" + std::to_string(::getpid()) + "X" + std::to_string(n++) + "QZWKPLMRTVBNMHJ";
}

namespace {

// The programs end with detached background tasks still suspended, as designed; process exit
// reclaims them, so leak reports at exit say nothing.
std::string asan_options() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Our setting goes last because the sanitizer lets a later option override an earlier one. An
  // inherited "detect_leaks=1" becomes "detect_leaks=1:detect_leaks=0", and leak reports stay off.
  return (asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0";
}

}  // namespace

EnvList profile_env(const fs::path& dir, const std::string& who, const std::string& stun) {
  fs::create_directories(dir / who / "config");
  fs::create_directories(dir / who / "keys");
  return {{"NILVO_CONFIG_ROOT", (dir / who / "config").string()},
          {"NILVO_KEYCHAIN_DIR", (dir / who / "keys").string()},
          {"HOME", (dir / who).string()},
          {"NILVO_STUN_URL", stun},
          {"ASAN_OPTIONS", asan_options()}};
}

// --- Machine ---------------------------------------------------------------------------------

std::string Machine::start(Net net, const fs::path& dir) {
  // The order below matters: the topology supplies the namespaces and the hub address, coturn
  // listens on that address, and nilvod is given coturn's URL and secret. The first step that
  // fails returns its text and the later ones are not tried.
  dir_ = dir;
  if (net == Net::Lan) {
    auto t = testkit::make_lan_topology();
    if (!t) return t.error();
    lan_.emplace(std::move(*t));
    // The switch gets an address of its own for the hub and coturn.
    hub_ns_ = lan_->sw;
    hub_ip_ = "10.3.0.254";
    if (auto ok = lan_->topo.exec(hub_ns_, {"ip", "addr", "add", hub_ip_ + "/24", "dev", "br0"}); !ok) return ok.error();
    sender_ns_ = lan_->a;
    receiver_ns_ = lan_->b;
  } else {
    auto t = testkit::make_nat_pair_topology();
    if (!t) return t.error();
    nat_.emplace(std::move(*t));
    hub_ns_ = nat_->pub;
    hub_ip_ = testkit::NatPairTopology::kPubAddr;
    sender_ns_ = nat_->a;
    receiver_ns_ = nat_->b;
  }
  testkit::TurnServerOptions o;
  o.address = hub_ip_;
  o.ns = hub_ns_;
  auto turn = testkit::TurnServer::start(o);
  if (!turn) return "coturn: " + turn.error();
  turn_ = std::move(*turn);
  // Port 0 lets the system pick a free port. The actual one is known only once start_hub has read
  // it from the daemon's log.
  return start_hub(hub_ip_ + ":0");
}

std::string Machine::start_hub(const std::string& signal_addr) {
  fs::create_directories(dir_ / "hub" / "config");
  // turn_ must already be set, since its URL and secret go into the daemon's environment. A
  // restart reuses the same config and key directories, so the new run finds what the earlier one
  // stored there.
  auto daemon = topo().start(hub_ns_,
                             {NILVOD_PATH, "--embed-signal", "--no-open", "--addr", "127.0.0.1:0", "--signal-addr",
                              signal_addr},
                             {{"NILVO_CONFIG_ROOT", (dir_ / "hub" / "config").string()},
                              {"NILVO_KEYCHAIN_DIR", (dir_ / "hub" / "keys").string()},
                              {"HOME", (dir_ / "hub").string()},
                              {"NILVO_TURN_URL", turn_->turn_url()},
                              {"NILVO_TURN_SECRET", turn_->secret()},
                              {"NILVO_RELAY_TCP_BYTES_PER_SEC", "0"},
                              {"ASAN_OPTIONS", asan_options()}});
  if (!daemon) return "nilvod: " + daemon.error();
  Child* d = *daemon;
  // Recorded before it has announced anything, so the log of a daemon that fails to come up still
  // appears in daemon_log.
  daemons_.push_back(d);
  // The whole log is searched again on each round, looking for the announcement before checking
  // for an exit. wait(0ms) only asks whether the process has ended and does not block.
  for (auto until = std::chrono::steady_clock::now() + kHangGuard; std::chrono::steady_clock::now() < until;) {
    if (auto url = testkit::regex_group(d->err(), R"(embedded signaling on (ws://\S+))")) {
      hub_url_ = *url;
      return {};
    }
    if (d->wait(0ms)) return "nilvod ended early:\n" + d->err();
    std::this_thread::sleep_for(50ms);
  }
  return "nilvod never announced its hub:\n" + d->err();
}

// The dead hub stays in the list so that its log is kept. Waiting for its end matters because
// restart_hub listens on the same port, which the old process must have released.
void Machine::kill_hub() {
  if (daemons_.empty()) return;
  daemons_.back()->kill(SIGKILL);
  (void)daemons_.back()->wait(10s);
}

std::string Machine::restart_hub() {
  auto addr = testkit::regex_group(hub_url_, R"(ws://([^/]+)/)");
  if (!addr) return "no hub address in " + hub_url_;
  return start_hub(*addr);
}

Child* Machine::nilvo(const std::string& who, bool sender_side, std::vector<std::string> args, const EnvList& extra) {
  EnvList env = profile_env(dir_, who, turn_->stun_url());
  env.insert(env.end(), extra.begin(), extra.end());
  args.insert(args.begin(), NILVO_BIN);
  auto child = topo().start(sender_side ? sender_ns_ : receiver_ns_, args, env);
  // A launch that fails is recorded as a test failure and gives null, which status_of reports as
  // -1 and transcript leaves out.
  EXPECT_TRUE(child) << child.error();
  return child ? *child : nullptr;
}

std::string Machine::exec(bool sender_side, const std::vector<std::string>& argv) {
  auto ok = topo().exec(sender_side ? sender_ns_ : receiver_ns_, argv);
  return ok ? std::string() : ok.error();
}

std::string Machine::daemon_log() const {
  std::string log;
  for (std::size_t i = 0; i < daemons_.size(); ++i) {
    if (daemons_.size() > 1) log += "(hub run " + std::to_string(i + 1) + ")\n";
    log += daemons_[i]->err();
  }
  return log;
}

// --- CliE2e ----------------------------------------------------------------------------------

void CliE2e::SetUp() {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/nilvo-cli-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
}

void CliE2e::TearDown() {
  setup_.reset();  // children and namespaces first
  // Taking an error code keeps a failed removal from throwing out of the teardown.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// False has two meanings, told apart by skip_reason_: when it is set, START_SETUP skips the test;
// when it is empty, a failure has already been recorded and the macro just returns.
bool CliE2e::start_setup(Net net) {
  if (auto why = testkit::netns_unavailable()) {
    skip_reason_ = *why;
    return false;
  }
  setup_.emplace();
  const std::string failed = setup_->start(net, dir_);
  EXPECT_EQ(failed, "");
  return failed.empty();
}

std::string CliE2e::transcript(Child* s, Child* r) const {
  std::string t;
  if (r) t += "--- receiver stderr:\n" + r->err() + "--- receiver stdout:\n" + r->out();
  if (s) t += "--- sender stderr:\n" + s->err() + "--- sender stdout:\n" + s->out();
  return t + "--- hub:\n" + setup_->daemon_log();
}

// Gives -1 both for a child that was never started and for one still running after `limit`; it
// does not kill the latter.
int CliE2e::status_of(Child* c, std::chrono::seconds limit) {
  if (!c) return -1;
  auto st = c->wait(limit);
  return st ? *st : -1;
}

std::vector<std::string> CliE2e::peer_args(const std::string& code, const std::vector<std::string>& route) const {
  std::vector<std::string> a{"--code", code, "--signal", setup_->hub_url(), "--wait", wait_secs_};
  a.insert(a.end(), route.begin(), route.end());
  return a;
}

CliE2e::Pair CliE2e::start_pair(const std::string& code, const Route& route, const fs::path& file,
                                const fs::path& out, const std::string& bandwidth, const EnvList& env,
                                const EnvList& receiver_env) {
  // Settings are layered from general to specific: the route's, then the test's, then the
  // receiver's own. The sender gets only the first two layers.
  EnvList all = route.env;
  all.insert(all.end(), env.begin(), env.end());
  EnvList recv_env = all;
  recv_env.insert(recv_env.end(), receiver_env.begin(), receiver_env.end());
  const auto common = peer_args(code, route.args);
  std::vector<std::string> recv_args{"--json", "--yes", "recv", "--out", out.string()};
  recv_args.insert(recv_args.end(), common.begin(), common.end());
  std::vector<std::string> send_args{"--json", "--yes", "send", file.string(), "--bandwidth", bandwidth};
  send_args.insert(send_args.end(), common.begin(), common.end());
  Pair p;
  // Returns as soon as both are launched, without waiting for either to connect. The shared code,
  // hub URL and route options are what bring the two together.
  p.receiver = setup_->nilvo("receiver", false, recv_args, recv_env);
  p.sender = setup_->nilvo("sender", true, send_args, all);
  return p;
}

bool CliE2e::wait_chunks(const Pair& p, std::uint64_t n) {
  // A receiver that finishes quickly still counts, because wait_until looks at the output once
  // more after the process has ended.
  return wait_until([&] { return done_chunks(p.receiver->out()) >= n; }, kHangGuard,
                    [&] { return p.receiver->wait(0ms).has_value(); });
}

void CliE2e::expect_both_fail(const Pair& p, std::chrono::seconds limit) {
  const int rs = end_of(p.receiver, limit);
  const int ss = end_of(p.sender, 30s);
  for (const auto& [who, c, st] : {std::tuple{"receiver", p.receiver, rs}, std::tuple{"sender", p.sender, ss}}) {
    // A status of 137 (128 + 9) means end_of had to kill the program. It is checked apart from
    // success because a killed program also has a non-zero status and would otherwise pass as a
    // proper failure.
    EXPECT_NE(st, 128 + SIGKILL) << "the " << who << " did not end\n" << transcript(p.sender, p.receiver);
    EXPECT_NE(st, 0) << "the " << who << " succeeded\n" << transcript(p.sender, p.receiver);
    EXPECT_EQ(last_line(c->out()).value("event", ""), "error") << who << ": " << c->out();
  }
}

int CliE2e::end_of(Child* c, std::chrono::seconds limit) {
  if (auto st = c->wait(limit)) return *st;
  c->kill(SIGKILL);
  return status_of(c, 10s);
}

// --- routes ----------------------------------------------------------------------------------

void PrintTo(const Route& r, std::ostream* os) { *os << r.name; }

const std::vector<Route>& all_routes() {
  // Built once on the first call and kept until the program exits, so references handed out here
  // and by route_named stay valid.
  static const std::vector<Route> routes{
      // One LAN segment: multicast discovery without the hub, and the direct routes.
      Route{"Lan", Net::Lan, {"--lan"}, {}, "quic", false, "LAN (QUIC)"},
      Route{"QuicDirect", Net::Lan, {"--transport", "quic"}, {}, "quic", false, "direct/ICE (QUIC)"},
      Route{"HttpsDirect", Net::Lan, {"--transport", "https"}, {}, "https", false, "HTTPS (TCP)"},
      Route{"HttpsDirectEmptyFileOnly", Net::Lan, {"--transport", "https"}, {}, "https", false, "HTTPS (TCP)",
            Payload::EmptyOnly},
      // Behind two NATs that drop unsolicited flows: ICE with server-reflexive candidates,
      // TURN, the hub's TCP relay and its WebSocket relay.
      Route{"QuicThroughNats", Net::Nat, {"--transport", "quic", "--no-relay-fallback"}, {}, "quic", false,
            "direct/ICE (QUIC)"},
      Route{"QuicTurn", Net::Nat, {"--force-turn"}, {}, "quic", true, "relay (QUIC)"},
      Route{"HttpsTcpRelay", Net::Nat, {"--transport", "https", "--relay"}, {}, "https", true, "HTTPS relay (TCP)"},
      // The automatic ladder with ICE made to fail: HTTPS direct cannot pass the NATs either,
      // so the hub's TCP relay carries it.
      Route{"AutoForcedFallbackTakesTcpRelay", Net::Nat, {}, {{"NILVO_FORCE_RELAY_FALLBACK", "1"}}, "https", true,
            "HTTPS relay (TCP)"},
      Route{"QuicWebSocketRelay", Net::Nat, {"--relay"}, {}, "quic", true, "relay (QUIC)"}};
  return routes;
}

const Route& route_named(std::string_view name) {
  for (const auto& r : all_routes()) {
    if (name == r.name) return r;
  }
  // ADD_FAILURE does not leave the function, so some valid route must still be returned; the test
  // carries on with the first one but is already marked failed.
  ADD_FAILURE() << "no route " << name;
  return all_routes().front();
}

// --- waiting and journals --------------------------------------------------------------------

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit,
                const std::function<bool()>& gone) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (ready()) return true;
    // Asked again because the process may have written its last output between the two checks;
    // without this, a condition met just before the exit would be missed.
    if (gone && gone()) return ready();
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline, which also means a limit of zero still checks once.
  return ready();
}

std::optional<std::uint64_t> journal_chunks(const fs::path& journal) {
  std::error_code ec;
  if (!fs::exists(journal, ec)) return std::nullopt;
  const auto j = Json::parse(slurp(journal), nullptr, false);
  // A journal caught half written does not parse, so it gives nullopt like a missing one and a
  // polling caller can simply try again.
  if (!j.is_object() || !j.contains("haveBitmap") || !j["haveBitmap"].is_string()) return std::nullopt;
  auto bits = core::base64_decode(j["haveBitmap"].get<std::string>());
  if (!bits) return std::nullopt;
  std::uint64_t n = 0;
  // The cast is needed because popcount accepts only unsigned types. Decoded bytes FF 03 count as
  // 8 + 2 = 10 chunks.
  for (auto b : *bits) n += static_cast<std::uint64_t>(std::popcount(static_cast<unsigned char>(b)));
  return n;
}

}  // namespace nilvo::e2e
