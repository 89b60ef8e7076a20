// A daemon that joins transfers from the page's API, as real processes: a hub (`nilvod
// --embed-signal`), a daemon with its own profile at level "paranoid", and `nilvo send`. The
// page's part is played over HTTP and the events socket: the SAS question arrives on the events
// stream and is answered through POST /api/confirm-sas, the offered file is chosen through
// POST /api/download and arrives byte-exact; a refused SAS ends the transfer on both sides. A
// daemon stopped mid-transfer, receiving or hosting (to `nilvo recv`), ends its peer at once.
// Two receives of two files of one name into one folder (two `nilvo recv`, a join beside one)
// each save their own file.
#include "webd/tests/support/daemon_process.hpp"
#include "webd/tests/support/live_daemon.hpp"
#include "tests/testkit/netns.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace nilvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using webd::testing::DaemonProcess;
using webd::testing::TempDir;
using Json = nlohmann::json;
using Env = std::map<std::string, std::optional<std::string>>;

// Loopback only: no public STUN server, no public address service.
const std::vector<std::pair<std::string, std::string>> kLocalOnly{
    {"NILVO_STUN_URL", "stun:127.0.0.1:9"},
    {"NILVO_ADVERTISE_IP", "127.0.0.1"},
    {"NILVO_QUIC_DIRECT_UPGRADE", "off"},
    {"NILVO_PUBLIC_IP_URL", "http://127.0.0.1:9/"},
};

fs::path home_of(const TempDir& t, const std::string& who) { return t.path / who; }

Env daemon_env(const TempDir& t, const std::string& who) {
  const auto home = home_of(t, who);
  Env env{{"NILVO_CONFIG_ROOT", (home / "cfg").string()},
          {"HOME", home.string()},
          {"XDG_RUNTIME_DIR", (home / "run").string()},
          {"NILVO_KEYCHAIN_DIR", (home / "keys").string()},
          {"NILVO_BROWSER_CMD", "none"},
          {"NILVO_WEBD_TOKEN", std::nullopt},
          {"NILVO_PICKER_CMD", (t.path / "pick.sh").string()},
          {"NILVO_WORKER_THREADS", "2"}};
  for (const auto& [k, v] : kLocalOnly) env[k] = v;
  return env;
}

testkit::EnvList peer_env(const TempDir& t, const std::string& who) {
  const auto home = home_of(t, who);
  fs::create_directories(home / "cfg");
  fs::create_directories(home / "keys");
  testkit::EnvList env{{"NILVO_CONFIG_ROOT", (home / "cfg").string()},
                       {"NILVO_KEYCHAIN_DIR", (home / "keys").string()},
                       {"HOME", home.string()}};
  env.insert(env.end(), kLocalOnly.begin(), kLocalOnly.end());
  return env;
}

// The receiving daemon as the page sees it: its port, token and CSRF token.
struct Page {
  unsigned short port = 0;
  std::string token, csrf;
  std::vector<std::pair<std::string, std::string>> headers() const {
    return {{"x-nilvo-token", token}, {"x-nilvo-csrf", csrf}, {"content-type", "application/json"}};
  }
  std::pair<int, std::string> post(const std::string& target, const Json& body) const {
    return webd::testing::http_post(port, target, headers(), body.dump());
  }
};

std::optional<Page> page_of(DaemonProcess& d) {
  const auto entry = webd::testing::wait_entry(d);
  if (entry.port == 0) return std::nullopt;
  Page p;
  p.port = entry.port;
  p.token = entry.token;
  auto [status, body] = webd::testing::http_get(p.port, "/api/csrf", {{"x-nilvo-token", p.token}});
  if (status != 200) return std::nullopt;
  p.csrf = Json::parse(body).at("csrf");
  return p;
}

// The next event of `id` (or, with an empty id, the next SAS question), up to `limit`.
Json next_event(webd::testing::EventsClient& events, const std::string& id, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto frame = events.next(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    if (!frame) return nullptr;
    auto j = Json::parse(*frame);
    if (id.empty() ? j.value("state", "") == "sasConfirm" : j.value("transferId", "") == id) return j;
  }
  return nullptr;
}

std::string random_data(std::size_t n) {
  std::string s(n, '\0');
  std::mt19937 gen(42);
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

class WebdJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(t_.path / "out");
    file_ = t_.path / "out" / "data.bin";
    std::ofstream(file_, std::ios::binary) << random_data(3 * 1024 * 1024 + 11);
    // The stand-in file dialog chooses the test's file.
    std::ofstream(t_.path / "pick.sh") << "#!/bin/sh\necho '" << file_.string() << "'\n";
    fs::permissions(t_.path / "pick.sh", fs::perms::owner_all);
    start_hub("0");
    auto line = hub_->wait_line("embedded signaling on ");
    ASSERT_TRUE(line);
    signal_ = line->substr(std::string("embedded signaling on ").size());
    signal_ = signal_.substr(0, signal_.find(' '));
    hub_port_ = std::to_string(webd::testing::port_after(*line, "signaling on"));
    receiver_.emplace(std::vector<std::string>{"--signal", signal_, "--addr", "127.0.0.1:0", "--no-open"},
                      daemon_env(t_, "receiver"));
    auto page = page_of(*receiver_);
    ASSERT_TRUE(page) << ::testing::PrintToString(receiver_->lines());
    page_ = *page;
    auto level = page_.post("/api/settings", Json{{"security_profile", "paranoid"}});
    ASSERT_EQ(level.first, 200) << level.second;
    events_.emplace(page_.port, webd::testing::Headers{{"x-nilvo-token", page_.token}});
    ASSERT_EQ(events_->status(), 101);
  }

  void start_hub(const std::string& port) {
    hub_.reset();
    hub_.emplace(std::vector<std::string>{"--embed-signal", "--signal-addr", "127.0.0.1:" + port, "--addr",
                                          "127.0.0.1:0", "--no-open"},
                 daemon_env(t_, "hub"));
  }
  std::string code(const std::string& tag) const {
    return "WEBDJOIN" + tag + std::to_string(::getpid()) + "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  }
  // Joins `code` into Downloads/<sub>; the transfer id.
  std::string join(const std::string& room, const std::string& sub, bool relay = false) {
    auto [status, body] =
        page_.post("/api/join", Json{{"code", room}, {"outDir", dest(sub).string()}, {"relay", relay}});
    EXPECT_EQ(status, 200) << body;
    return status == 200 ? Json::parse(body).at("transferId").get<std::string>() : "";
  }
  fs::path dest(const std::string& sub) const { return home_of(t_, "receiver") / "Downloads" / sub; }
  std::unique_ptr<testkit::Child> send(const std::string& room, std::vector<std::string> extra = {},
                                       const std::string& wait = "60") {
    std::vector<std::string> argv{"send", file_.string(), "--code", room, "--signal", signal_, "--wait", wait};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return command_line("sender", std::move(argv));
  }
  // `nilvo --json --yes <args>` with its own profile `who`.
  std::unique_ptr<testkit::Child> command_line(const std::string& who, std::vector<std::string> args) {
    // The command line's own level: it does not ask, whatever the daemon requires.
    auto level = testkit::run_command({NILVO_BIN, "config", "set", "security_profile", "simple"}, peer_env(t_, who));
    EXPECT_TRUE(level && level->status == 0) << (level ? level->err : level.error());
    std::vector<std::string> argv{NILVO_BIN, "--json", "--yes"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = testkit::spawn_child(argv, peer_env(t_, who));
    EXPECT_TRUE(child) << child.error();
    return child ? std::move(*child) : nullptr;
  }
  // The SAS question of the daemon's side `role`, answered with `accept`.
  void answer_sas(bool accept, const std::string& role = "receiving") {
    auto prompt = next_event(*events_, "");
    ASSERT_TRUE(prompt.is_object()) << "no SAS question";
    EXPECT_EQ(prompt.at("role"), role);
    EXPECT_FALSE(prompt.value("sas", "").empty());
    auto [status, body] =
        page_.post("/api/confirm-sas", Json{{"confirmId", prompt.at("confirmId")}, {"accept", accept}});
    EXPECT_EQ(status, 200) << body;
  }
  // Events of `id` up to the first whose state is one of `states`.
  Json until_state(const std::string& id, std::initializer_list<std::string_view> states) {
    for (;;) {
      auto e = next_event(*events_, id);
      if (!e.is_object()) return Json::object({{"state", "none"}, {"seen", seen_}});
      seen_.push_back(e.value("state", ""));
      for (auto s : states) {
        if (e.at("state") == s) return e;
      }
    }
  }

  // SIGTERM to the daemon mid-transfer: its command-line `peer` ends within 3 s with the
  // daemon's words and no reconnect, and the daemon ends as the signal ends a program.
  void stop_daemon_under(testkit::Child& peer, const std::string& who) {
    const auto stopped_at = std::chrono::steady_clock::now();
    receiver_->send_signal(SIGTERM);
    const auto status = peer.wait(3s);
    ASSERT_TRUE(status) << status.error() << peer.err();
    std::cout << "the " << who << " ended "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped_at).count()
              << " s after the daemon was stopped\n";
    EXPECT_NE(*status, 0);
    const std::string err = peer.err();
    EXPECT_NE(err.find("closed by peer: stopped by SIGTERM (code 0)"), std::string::npos) << err;
    EXPECT_EQ(err.find("reconnecting"), std::string::npos) << err;
    EXPECT_EQ(receiver_->wait_exit(10s), 128 + SIGTERM) << ::testing::PrintToString(receiver_->lines());
    for (const auto& line : receiver_->lines()) EXPECT_EQ(line.find("server error"), std::string::npos) << line;
  }

  TempDir t_;
  std::optional<DaemonProcess> hub_, receiver_;  // receiver_: the daemon under test
  std::string signal_, hub_port_;
  Page page_;
  std::optional<webd::testing::EventsClient> events_;
  fs::path file_;
  std::vector<std::string> seen_;  // states of the events read so far
};

TEST_F(WebdJoin, ReceivesFromNilvoSendAfterTheSas) {
  const std::string room = code("OK");
  const std::string id = join(room, "got");
  ASSERT_FALSE(id.empty());
  auto sender = send(room);
  ASSERT_TRUE(sender);
  auto connected = until_state(id, {"connected", "error"});
  ASSERT_EQ(connected.value("state", ""), "connected") << connected.dump() << sender->err();
  EXPECT_FALSE(connected.value("sas", "").empty());
  answer_sas(true);
  auto catalog = until_state(id, {"catalog", "error"});
  ASSERT_EQ(catalog.value("state", ""), "catalog") << catalog.dump();
  ASSERT_EQ(catalog.at("files").size(), 1u);
  EXPECT_EQ(catalog.at("files")[0].at("name"), "data.bin");
  auto [status, body] = page_.post("/api/download", Json{{"transferId", id}, {"indices", {0}}});
  EXPECT_EQ(status, 200) << body;
  auto ready = until_state(id, {"fileReady", "error"});
  EXPECT_EQ(ready.value("fileName", ""), "data.bin") << ready.dump() << sender->err();
  EXPECT_TRUE(slurp(dest("got") / "data.bin") == slurp(file_));
  // The sender's program stops after its file went: the transfer ends, and takes no more commands.
  sender->kill(SIGTERM);
  auto end = until_state(id, {"disconnected", "error"});
  EXPECT_EQ(end.value("state", ""), "disconnected") << end.dump();
  EXPECT_EQ(page_.post("/api/download", Json{{"transferId", id}, {"indices", {0}}}).first, 404);
}

TEST_F(WebdJoin, ARefusedSasEndsBothSides) {
  const std::string room = code("NO");
  const std::string id = join(room, "refused");
  ASSERT_FALSE(id.empty());
  auto sender = send(room);
  ASSERT_TRUE(sender);
  answer_sas(false);
  auto end = until_state(id, {"disconnected", "error"});
  EXPECT_EQ(end.value("state", ""), "error");
  EXPECT_EQ(end.value("error", ""),
            "aborted receive: the security code (SAS) was not confirmed \xE2\x80\x94 if the two codes differ, a "
            "man-in-the-middle is relaying your transfer");
  const auto status = sender->wait(60s);
  ASSERT_TRUE(status) << status.error();
  EXPECT_NE(*status, 0);
  EXPECT_FALSE(fs::exists(dest("refused") / "data.bin"));
  // The refusal can reach the sender while its dial is still finishing or while its own question
  // waits: it ends with the refusal, read as the receiver's, and never tries another path for a
  // peer that said no.
  EXPECT_NE(sender->err().find("nilvo: error: the receiver refused the security code"), std::string::npos)
      << sender->err();
  EXPECT_EQ(sender->err().find("did not connect"), std::string::npos) << sender->err();
}

// A receiver that ends the session before it took what it asked for, at once or mid-file: the
// sender does not report success; it ends non-zero and says what reached the receiver.
TEST_F(WebdJoin, ASendWhoseReceiverLeftEndsNonZeroWithWhatItTook) {
  std::ofstream(file_, std::ios::binary | std::ios::trunc) << random_data(24 * 1024 * 1024);
  for (const bool mid_file : {false, true}) {
    SCOPED_TRACE(mid_file ? "left mid-file" : "left before asking");
    const std::string room = code(mid_file ? "LM" : "LA");
    const std::string id = join(room, mid_file ? "left-mid" : "left-at-once");
    ASSERT_FALSE(id.empty());
    auto sender = send(room, {"--bandwidth", "8"});
    ASSERT_TRUE(sender);
    answer_sas(true);
    auto catalog = until_state(id, {"catalog", "error"});
    ASSERT_EQ(catalog.value("state", ""), "catalog") << catalog.dump() << sender->err();
    if (mid_file) {
      EXPECT_EQ(page_.post("/api/download", Json{{"transferId", id}, {"indices", {0}}}).first, 200);
      auto moving = until_state(id, {"downloading", "error"});
      ASSERT_EQ(moving.value("state", ""), "downloading") << moving.dump() << sender->err();
    }
    auto [status, body] = page_.post("/api/disconnect", Json{{"transferId", id}});
    ASSERT_EQ(status, 200) << body;
    const auto exit = sender->wait(30s);
    ASSERT_TRUE(exit) << exit.error() << sender->err();
    EXPECT_NE(*exit, 0) << sender->out();
    EXPECT_NE(sender->err().find("nilvo: error: the receiver left without taking a file"), std::string::npos)
        << sender->err();
    EXPECT_EQ(sender->out().find("\"event\":\"done\""), std::string::npos) << sender->out();
  }
}

// A daemon that is stopped (SIGTERM) mid-transfer closes its QUIC link with that reason: the
// sender ends within moments with the daemon's words instead of waiting out the idle time-out or
// reconnecting, and the daemon ends as the signal ends a program.
TEST_F(WebdJoin, AStoppedDaemonEndsItsSenderWithItsReason) {
  std::ofstream(file_, std::ios::binary | std::ios::trunc) << random_data(24 * 1024 * 1024);
  const std::string room = code("ST");
  const std::string id = join(room, "stopped");
  ASSERT_FALSE(id.empty());
  auto sender = send(room, {"--transport", "quic", "--bandwidth", "2"});
  ASSERT_TRUE(sender);
  answer_sas(true);
  auto catalog = until_state(id, {"catalog", "error"});
  ASSERT_EQ(catalog.value("state", ""), "catalog") << catalog.dump() << sender->err();
  EXPECT_EQ(page_.post("/api/download", Json{{"transferId", id}, {"indices", {0}}}).first, 200);
  auto moving = until_state(id, {"downloading", "error"});
  ASSERT_EQ(moving.value("state", ""), "downloading") << moving.dump() << sender->err();
  EXPECT_EQ(moving.value("path", ""), "ice") << moving.dump();  // QUIC, direct

  stop_daemon_under(*sender, "sender");
}

// The same for a daemon that hosts: its `nilvo recv` ends at once with the daemon's words.
TEST_F(WebdJoin, AStoppedHostingDaemonEndsItsReceiverWithItsReason) {
  std::ofstream(file_, std::ios::binary | std::ios::trunc) << random_data(24 * 1024 * 1024);
  auto picked = page_.post("/api/pick", Json{{"kind", "files"}});
  ASSERT_EQ(picked.first, 200) << picked.second;
  const std::string room = code("HS");
  auto [status, body] = page_.post("/api/host", Json{{"paths", {file_.string()}},
                                                     {"code", room},
                                                     {"transport", "quic"},
                                                     {"bandwidthMbps", 2}});
  ASSERT_EQ(status, 200) << body;
  const std::string id = Json::parse(body).at("transferId");
  ASSERT_EQ(until_state(id, {"connecting", "error"}).value("state", ""), "connecting");
  auto receiver = command_line("receiver", {"recv", "--out", (t_.path / "got").string(), "--code", room, "--signal",
                                            signal_, "--transport", "quic", "--wait", "60"});
  ASSERT_TRUE(receiver);
  answer_sas(true, "sending");
  Json moving;
  do {
    moving = until_state(id, {"hosting", "error"});
  } while (moving.value("state", "") == "hosting" && moving.value("transferBytes", 0) == 0);
  ASSERT_EQ(moving.value("state", ""), "hosting") << moving.dump() << receiver->err();
  EXPECT_EQ(moving.value("path", ""), "ice") << moving.dump();  // QUIC, direct

  stop_daemon_under(*receiver, "receiver");
}

// A daemon that hosts a file and a folder to a daemon whose page downloads them all and then
// stops the transfer mid-file: the host tells the receiver's end as its leaving ("left"), with
// what it took, never as a receiver that went silent or a failed send.
TEST_F(WebdJoin, AHostToldOfAStoppedDaemonReceiverSaysItLeft) {
  std::ofstream(file_, std::ios::binary | std::ios::trunc) << random_data(24 * 1024 * 1024);
  const fs::path folder = t_.path / "out" / "Fotos";
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "a.txt") << random_data(100);
  std::ofstream(folder / "sub" / "b.dat") << random_data(5000);
  std::ofstream(t_.path / "pick.sh", std::ios::trunc)
      << "#!/bin/sh\necho '" << file_.string() << "'\necho '" << folder.string() << "'\n";
  auto host = page_of(*hub_);
  ASSERT_TRUE(host) << ::testing::PrintToString(hub_->lines());
  webd::testing::EventsClient host_events(host->port, webd::testing::Headers{{"x-nilvo-token", host->token}});
  ASSERT_EQ(host_events.status(), 101);
  ASSERT_EQ(host->post("/api/settings", Json{{"security_profile", "simple"}}).first, 200);
  ASSERT_EQ(host->post("/api/pick", Json{{"kind", "files"}}).first, 200);
  const std::string room = code("PL");
  auto [status, body] = host->post(
      "/api/host", Json{{"paths", {file_.string(), folder.string()}}, {"code", room}, {"bandwidthMbps", 8}});
  ASSERT_EQ(status, 200) << body;
  const std::string host_id = Json::parse(body).at("transferId");

  const std::string id = join(room, "stopped-mid-file");
  ASSERT_FALSE(id.empty());
  answer_sas(true);
  auto catalog = until_state(id, {"catalog", "error"});
  ASSERT_EQ(catalog.value("state", ""), "catalog") << catalog.dump();
  ASSERT_EQ(catalog.at("files").size(), 3u) << catalog.dump();
  EXPECT_EQ(page_.post("/api/download", Json{{"transferId", id}, {"indices", {0, 1, 2}}}).first, 200);
  Json moving;
  do {
    moving = until_state(id, {"downloading", "error"});
  } while (moving.value("state", "") == "downloading" && moving.value("transferBytes", 0) == 0);
  ASSERT_EQ(moving.value("state", ""), "downloading") << moving.dump();
  // The page's "Stop transfer".
  ASSERT_EQ(page_.post("/api/disconnect", Json{{"transferId", id}}).first, 200);

  Json told;
  for (;;) {
    told = next_event(host_events, host_id, 30s);
    if (!told.is_object() || (told.value("state", "") == "connecting" && told.contains("outcome"))) break;
  }
  ASSERT_TRUE(told.is_object()) << "the host never went back to the room";
  EXPECT_EQ(told.value("outcome", ""), "left") << told.dump();
  EXPECT_FALSE(told.contains("error")) << told.dump();
  EXPECT_LT(told.value("outcomeFiles", 0), 3) << told.dump();
}

// The last --json line of a command-line receiver: its "done" (null when it has none).
Json done_of(const std::string& out) {
  Json last;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) last = Json::parse(line);
  }
  return last.is_object() && last.value("event", "") == "done" ? last : Json();
}

// Two receives into one folder at once, of two different files of one name: two `nilvo recv`,
// then the daemon's join beside a `nilvo recv` (folders this time), started together and a
// moment apart. Neither writes into the other's partial file: the second goes to the next
// numbered name, each saved file holds its own sender's bytes, and each receiver tells the path
// its own file went to.
TEST_F(WebdJoin, TwoReceivesOfOneNameIntoOneFolderKeepTheirOwnFiles) {
  const std::size_t size = 12 * 1024 * 1024 + 5;
  const std::string a = random_data(size);
  std::string b = a;
  for (auto& c : b) c = static_cast<char>(c ^ 0x5a);
  // Each sender's folder "pack" holds its own "same.bin"; lone files are sent as "same.bin" too.
  for (const auto& [who, data] : {std::pair<std::string, const std::string*>{"a", &a}, {"b", &b}}) {
    fs::create_directories(t_.path / who / "pack");
    std::ofstream(t_.path / who / "pack" / "same.bin", std::ios::binary) << *data;
  }
  auto sender = [&](const std::string& who, const std::string& room, bool folder) {
    const fs::path what = folder ? t_.path / who / "pack" : t_.path / who / "pack" / "same.bin";
    return command_line("sender-" + who, {"send", what.string(), "--code", room, "--signal", signal_, "--wait", "60",
                                          "--bandwidth", "24"});
  };
  auto receiver = [&](const std::string& who, const std::string& room, const fs::path& out) {
    return command_line("receiver-" + who, {"recv", "--out", out.string(), "--code", room, "--signal", signal_,
                                            "--wait", "60"});
  };
  // What the folder holds and whose bytes, by the name each receiver gave.
  auto expect_own = [&](const fs::path& folder, const std::string& told, const std::string& data) {
    EXPECT_TRUE(slurp(folder / told) == data) << told << " does not hold its own sender's bytes";
  };
  for (const auto gap : {0ms, 1500ms}) {
    SCOPED_TRACE("two nilvo recv, " + std::to_string(gap.count()) + " ms apart");
    const fs::path out = t_.path / ("both-" + std::to_string(gap.count()));
    const std::string ra = code("TA" + std::to_string(gap.count())), rb = code("TB" + std::to_string(gap.count()));
    auto sa = sender("a", ra, false);
    auto sb = sender("b", rb, false);
    auto first = receiver("a", ra, out);
    std::this_thread::sleep_for(gap);
    auto second = receiver("b", rb, out);
    ASSERT_TRUE(sa && sb && first && second);
    for (auto* c : {first.get(), second.get(), sa.get(), sb.get()}) {
      const auto status = c->wait(120s);
      ASSERT_TRUE(status) << status.error() << c->err();
      EXPECT_EQ(*status, 0) << c->err();
    }
    const Json da = done_of(first->out()), db = done_of(second->out());
    ASSERT_TRUE(da.is_object() && db.is_object()) << first->out() << second->out();
    EXPECT_EQ(da.at("files"), Json::array({"same.bin"}));
    const std::string at = da.at("savedAs").at(0), bt = db.at("savedAs").at(0);
    EXPECT_NE(at, bt);
    EXPECT_EQ(std::set<std::string>({at, bt}), std::set<std::string>({"same.bin", "same (1).bin"}));
    expect_own(out, at, a);
    expect_own(out, bt, b);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>({"same.bin", "same (1).bin"})) << "no working file is left";
  }

  SCOPED_TRACE("the daemon's join beside nilvo recv");
  const fs::path shared = dest("shared");
  const std::string ra = code("JA"), rb = code("JB");
  auto sa = sender("a", ra, true);
  auto sb = sender("b", rb, true);
  auto beside = receiver("b", rb, shared);
  const std::string id = join(ra, "shared");
  ASSERT_TRUE(sa && sb && beside && !id.empty());
  answer_sas(true);
  auto catalog = until_state(id, {"catalog", "error"});
  ASSERT_EQ(catalog.value("state", ""), "catalog") << catalog.dump() << sa->err();
  EXPECT_EQ(page_.post("/api/download", Json{{"transferId", id}, {"indices", {0}}}).first, 200);
  auto ready = until_state(id, {"fileReady", "error"});
  ASSERT_EQ(ready.value("state", ""), "fileReady") << ready.dump() << sa->err();
  const auto status = beside->wait(120s);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 0) << beside->err();
  const Json db = done_of(beside->out());
  ASSERT_TRUE(db.is_object()) << beside->out();
  EXPECT_EQ(db.at("files"), Json::array({"pack/same.bin"}));
  const std::string bt = db.at("savedAs").at(0);
  const std::string at = "pack/" + ready.value("fileName", "");
  EXPECT_NE(at, bt);
  EXPECT_EQ(std::set<std::string>({at, bt}), std::set<std::string>({"pack/same.bin", "pack/same (1).bin"}));
  expect_own(shared, at, a);
  expect_own(shared, bt, b);
  sa->kill(SIGTERM);
  (void)sb->wait(30s);
}

TEST_F(WebdJoin, ComesBackAfterTheRelayDropped) {
  const std::string room = code("RE");
  // The paranoid level stays off relays (a join through one is refused): the code is asked for
  // by the enforced check instead.
  auto level = page_.post("/api/settings", Json{{"security_profile", "standard"}, {"enforce_verification", true}});
  ASSERT_EQ(level.first, 200) << level.second;
  const std::string id = join(room, "again", true);
  ASSERT_FALSE(id.empty());
  auto sender = send(room, {"--relay", "--bandwidth", "4"});
  ASSERT_TRUE(sender);
  answer_sas(true);
  auto catalog = until_state(id, {"catalog", "error"});
  ASSERT_EQ(catalog.value("state", ""), "catalog") << catalog.dump();
  EXPECT_EQ(page_.post("/api/download", Json{{"transferId", id}, {"indices", {0}}}).first, 200);
  auto moving = until_state(id, {"downloading", "error"});
  ASSERT_EQ(moving.value("state", ""), "downloading") << moving.dump();
  EXPECT_EQ(moving.value("path", ""), "relay");

  // The relay goes with its hub; a new hub on the same port brings both sides back.
  hub_->send_signal(SIGKILL);
  ASSERT_TRUE(hub_->wait_exit());
  auto lost = until_state(id, {"connecting", "error"});
  while (lost.value("state", "") == "connecting" && !lost.value("reconnecting", false)) {
    lost = until_state(id, {"connecting", "error"});
  }
  ASSERT_TRUE(lost.value("reconnecting", false)) << lost.dump();
  EXPECT_FALSE(lost.value("error", "").empty());
  start_hub(hub_port_);
  auto again = until_state(id, {"catalog", "error"});
  ASSERT_EQ(again.value("state", ""), "catalog") << again.dump() << sender->err();
  EXPECT_EQ(page_.post("/api/download", Json{{"transferId", id}, {"indices", {0}}}).first, 200);
  auto ready = until_state(id, {"fileReady", "error"});
  ASSERT_EQ(ready.value("state", ""), "fileReady") << ready.dump() << sender->err();
  EXPECT_TRUE(slurp(dest("again") / "data.bin") == slurp(file_));
}

}  // namespace
}  // namespace nilvo::e2e
