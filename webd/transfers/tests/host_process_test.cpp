// Hosting from the daemon's API to real receivers: a hub (`nilvod --embed-signal`) and
// `nilvo recv` processes; the daemon's routes run in this process so the test can pick paths
// as the picker would. A hosted file and folder arrive byte-exact, a receiver that dies
// mid-transfer ends it with an error, a fan-out host serves two receivers at once and "Stop
// hosting" ends them, the client-session controls reach their channels, disconnect ends what
// it names, and the host route refuses what it must.
#include "webd/tests/support/daemon_process.hpp"
#include "webd/tests/support/live_daemon.hpp"

#include "s3/store.hpp"
#include "s3/tests/support/s3rver.hpp"
#include "tests/testkit/netns.hpp"
#include "webd/shell/session_table.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <random>
#include <thread>

namespace nilvo::webd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::DaemonProcess;
using testing::EventsClient;
using testing::LiveDaemon;
using testing::TempDir;

void write_random(const fs::path& p, std::size_t n, unsigned seed) {
  fs::create_directories(p.parent_path());
  std::mt19937 gen(seed);
  std::string data(n, '\0');
  for (auto& c : data) c = static_cast<char>(gen());
  std::ofstream(p, std::ios::binary) << data;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Regular files and empty folders below `root`, by relative path ("/" for a folder).
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = fs::relative(e.path(), root).string();
    if (e.is_regular_file()) out[rel] = slurp(e.path());
    else if (e.is_directory() && fs::is_empty(e.path())) out[rel + "/"] = "";
  }
  return out;
}

std::string code_for(const std::string& what) {
  static std::atomic<int> n{0};
  std::string code = "HOSTTEST" + what + std::to_string(::getpid()) + "X" + std::to_string(n++);
  while (code.size() < 30) code += 'Q';
  return code;
}

// The hub, and the daemon's routes in this process pointed at it.
class Hosting : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hub_dir_ = new TempDir;
    const auto& t = hub_dir_->path;
    hub_ = new DaemonProcess({"--embed-signal", "--signal-addr", "127.0.0.1:0", "--addr", "127.0.0.1:0"},
                             {{"NILVO_CONFIG_ROOT", (t / "cfg").string()},
                              {"HOME", (t / "home").string()},
                              {"NILVO_KEYCHAIN_DIR", (t / "keys").string()},
                              {"NILVO_BROWSER_CMD", "none"},
                              {"NILVO_WORKER_THREADS", "2"}});
    auto line = hub_->wait_line("embedded signaling on ");
    ASSERT_TRUE(line);
    hub_url_ = "ws://127.0.0.1:" + std::to_string(testing::port_after(*line, "signaling on")) + "/ws";
    ::setenv("NILVO_STUN_URL", "stun:127.0.0.1:9", 1);
  }
  static void TearDownTestSuite() {
    delete hub_;
    delete hub_dir_;
  }

  void SetUp() override {
    ASSERT_FALSE(hub_url_.empty());
    daemon_.emplace([this](WebdState& s) {
      s.signal_url = hub_url_;
      picked_ = s.picked_paths;
    });
  }

  void pick(const fs::path& p) {
    std::lock_guard lock(picked_->mu);
    picked_->paths.insert(p);
  }

  // A 64 MiB file hosted over HTTPS at 16 Mbit/s under a new code (it takes over half a minute,
  // so a receiver killed once data flows dies well before the end), and `nilvo recv` started
  // once the host is in the room. The transfer id and the receiver (null on a failure).
  std::pair<std::string, std::unique_ptr<testkit::Child>> slow_large_to_receiver(EventsClient& ev, const std::string& what,
                                                                                 unsigned seed, bool fanout) {
    const fs::path in = dir_.path / "in";
    write_random(in / "large.bin", 64 * 1024 * 1024, seed);
    pick(in / "large.bin");
    const std::string code = code_for(what);
    Json body{{"paths", {(in / "large.bin").string()}}, {"code", code}, {"transport", "https"}, {"bandwidthMbps", 16}};
    if (fanout) body["allowFanout"] = true;
    const std::string id = host(std::move(body));
    if (!wait_state(ev, id, fanout ? "hostingFanout" : "connecting")) return {id, nullptr};
    return {id, recv(what + "-recv", code, dir_.path / "got")};
  }

  // POST /api/host; the transfer id.
  std::string host(Json body) {
    auto r = daemon_->post("/api/host", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return {};
    return Json::parse(r.body).at("transferId").get<std::string>();
  }

  std::unique_ptr<testkit::Child> recv(const std::string& who, const std::string& code, const fs::path& out,
                                       const std::string& wait = "60", testkit::EnvList extra = {},
                                       bool json = true) {
    const fs::path home = dir_.path / who;
    fs::create_directories(home / "cfg");
    fs::create_directories(home / "keys");
    testkit::EnvList env{{"NILVO_CONFIG_ROOT", (home / "cfg").string()},
                         {"NILVO_KEYCHAIN_DIR", (home / "keys").string()},
                         {"HOME", home.string()},
                         {"NILVO_STUN_URL", "stun:127.0.0.1:9"}};
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<std::string> args{NILVO_BIN, "--json", "--yes", "recv", "--out", out.string(), "--code", code,
                                  "--signal", hub_url_, "--transport", "https", "--wait", wait};
    if (!json) args.erase(args.begin() + 1);  // the receiver's own lines on standard error
    auto child = testkit::spawn_child(args, env);
    EXPECT_TRUE(child) << child.error();
    return child ? std::move(*child) : nullptr;
  }

  // The next Progress frame of `id` whose state is `state` (and that `also` accepts), within
  // `limit`; the last frame of `id` seen goes to `last_seen_`.
  std::optional<Json> wait_state(EventsClient& events, const std::string& id, const std::string& state,
                                 const std::function<bool(const Json&)>& also = {},
                                 std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto frame = events.next(30000);
      if (!frame) return std::nullopt;
      auto j = Json::parse(*frame);
      if (j.value("transferId", "") != id) continue;
      last_seen_ = *frame;
      if (j.value("state", "") == state && (!also || also(j))) return j;
    }
    ADD_FAILURE() << "no " << state << " event; last: " << last_seen_;
    return std::nullopt;
  }

  SessionTable& table() { return daemon_->state().live->table(); }
  template <class F>
  auto with_table(F f) {
    auto live = daemon_->state().live;
    return daemon_->rt().block_on([](LivePtr l, F g) -> boost::asio::awaitable<decltype(g(l->table()))> {
      auto guard = co_await l->table_lock().lock();
      co_return g(l->table());
    }(live, f));
  }

  // A page on the events socket, once the daemon has subscribed it: an event sent between the
  // handshake and the subscription (a notice, which no replay carries) would pass it by.
  struct SubscribedPage : EventsClient {
    explicit SubscribedPage(LiveDaemon& d, std::size_t before)
        : EventsClient(d.port(), {{"x-nilvo-token", d.token()}}) {
      for (int i = 0; i < 1000 && d.state().live->subscribers() <= before; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_GT(d.state().live->subscribers(), before) << "the events page was never subscribed";
    }
  };
  SubscribedPage events() { return SubscribedPage(*daemon_, daemon_->state().live->subscribers()); }

  static inline TempDir* hub_dir_ = nullptr;
  static inline DaemonProcess* hub_ = nullptr;
  static inline std::string hub_url_;
  TempDir dir_;
  std::shared_ptr<PathSet> picked_;
  std::optional<LiveDaemon> daemon_;
  std::string last_seen_;
};

TEST_F(Hosting, PickedFileAndFolderReachACommandLineReceiverByteExact) {
  const fs::path in = dir_.path / "in";
  write_random(in / "big.bin", 12 * 1024 * 1024 + 17, 1);
  write_random(in / "folder" / "a.txt", 1000, 2);
  write_random(in / "folder" / "sub" / "b.bin", 300000, 3);
  fs::create_directories(in / "folder" / "empty");
  pick(in / "big.bin");
  pick(in / "folder");

  auto ev = events();
  const std::string code = code_for("one");
  // Surrounding blanks are trimmed for the checks and for the room.
  const auto id = host({{"paths", {(in / "big.bin").string(), (in / "folder").string()}},
                        {"code", "  " + code + " "},
                        {"transport", "https"}});
  ASSERT_EQ(id.size(), 32u);
  ASSERT_TRUE(wait_state(ev, id, "connecting"));

  auto receiver = recv("r1", code, dir_.path / "got");
  ASSERT_TRUE(receiver);
  auto hosting = wait_state(ev, id, "hosting");
  ASSERT_TRUE(hosting);
  EXPECT_EQ(hosting->value("path", ""), "https");
  EXPECT_EQ(hosting->value("sas", "").size(), 8u);
  EXPECT_EQ(receiver->wait(90s), 0) << receiver->err();
  std::map<std::string, std::string> want = tree_of(in);
  EXPECT_EQ(tree_of(dir_.path / "got"), want);

  // After the receiver, back to the room for the next one, telling what it delivered.
  auto again = wait_state(ev, id, "connecting", [](const Json& j) { return j.value("outcome", "") == "delivered"; });
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->contains("sas"));
  EXPECT_FALSE(again->value("reconnecting", false)) << again->dump();
  EXPECT_GE(again->value("outcomeFiles", 0), 1) << again->dump();
  EXPECT_GT(again->value("outcomeBytes", 0), 0) << again->dump();
  EXPECT_EQ(again->value("code", ""), code);

  // Stop hosting: the task goes, only the final event stays (and is replayed).
  EXPECT_EQ(daemon_->post("/api/disconnect", Json{{"transferId", id}}.dump()).status, 200);
  for (int i = 0; i < 200 && with_table([&](SessionTable& t) { return t.progress.count(id); }); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(with_table([&](SessionTable& t) {
              return t.tasks.count(id) + t.host_catalogs.count(id) + t.progress.count(id);
            }),
            0u);
  // A page that connects now is told that it ended, not that it still waits.
  auto late = events();
  auto replayed = wait_state(late, id, "disconnected");
  EXPECT_TRUE(replayed);
}

// A receiver that dies mid-transfer ends that transfer as one that vanished: the host goes back
// to the room saying so and what it took, never as if the receiver had finished.
TEST_F(Hosting, ReceiverThatDiesMidTransferEndsItWithAnError) {
  auto ev = events();
  auto [id, receiver] = slow_large_to_receiver(ev, "die", 6, false);
  ASSERT_TRUE(receiver);
  ASSERT_TRUE(wait_state(ev, id, "hosting", [](const Json& j) { return j.value("transferBytes", 0) > 0; }));
  receiver->kill(SIGKILL);
  EXPECT_EQ(receiver->wait(10s).value_or(0), 128 + SIGKILL);
  std::optional<Json> ended;
  while (!ended) {
    auto frame = ev.next(90000);
    ASSERT_TRUE(frame) << "no end after the receiver died; last: " << last_seen_;
    auto j = Json::parse(*frame);
    if (j.value("transferId", "") != id) continue;
    last_seen_ = *frame;
    const auto state = j.value("state", "");
    if (state == "error" || (state == "connecting" && j.contains("outcome"))) ended = j;
  }
  EXPECT_EQ(ended->value("state", ""), "connecting") << ended->dump();
  EXPECT_EQ(ended->value("outcome", ""), "vanished") << ended->dump();
  EXPECT_EQ(ended->value("outcomeFiles", 0), 0) << ended->dump();
  EXPECT_FALSE(ended->value("reconnecting", false)) << ended->dump();
  EXPECT_EQ(daemon_->post("/api/disconnect", Json{{"transferId", id}}.dump()).status, 200);
}

TEST_F(Hosting, FanOutServesTwoReceiversAndStopHostingEndsThem) {
  const fs::path in = dir_.path / "in";
  write_random(in / "small.bin", 2 * 1024 * 1024, 4);
  pick(in / "small.bin");
  auto ev = events();
  const std::string code = code_for("fan");
  const auto id = host({{"paths", {(in / "small.bin").string()}}, {"code", code}, {"transport", "https"},
                        {"allowFanout", true}});
  ASSERT_TRUE(wait_state(ev, id, "hostingFanout"));
  auto r1 = recv("f1", code, dir_.path / "got1");
  auto r2 = recv("f2", code, dir_.path / "got2");
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->wait(90s), 0) << r1->err();
  EXPECT_EQ(r2->wait(90s), 0) << r2->err();
  EXPECT_EQ(tree_of(dir_.path / "got1"), tree_of(in));
  EXPECT_EQ(tree_of(dir_.path / "got2"), tree_of(in));
  auto listed = wait_state(ev, id, "hostingFanout", [](const Json& j) {
    return j.contains("receivers") && j["receivers"].size() == 2 && j["receivers"][0].value("frac", 0.0) == 1.0 &&
           j["receivers"][1].value("frac", 0.0) == 1.0;
  });
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["receivers"][0].value("tag", ""), code);

  // A third receiver mid-transfer (slowed host: 16 Mbit/s for 2 MiB takes about a second),
  // then "Stop hosting": its session is aborted with the lobby.
  const auto slow = host({{"paths", {(in / "small.bin").string()}}, {"code", code + "S"}, {"transport", "https"},
                          {"allowFanout", true}, {"bandwidthMbps", 2}});
  auto r3 = recv("f3", code + "S", dir_.path / "got3", "5");
  ASSERT_TRUE(wait_state(ev, slow, "hostingFanout", [](const Json& j) { return j.contains("receivers"); }));
  EXPECT_EQ(daemon_->post("/api/disconnect", Json{{"transferId", slow}}.dump()).status, 200);
  EXPECT_NE(r3->wait(120s).value_or(0), 0);
  EXPECT_NE(tree_of(dir_.path / "got3"), tree_of(in));
  EXPECT_EQ(daemon_->post("/api/disconnect", Json{{"transferId", id}}.dump()).status, 200);
}

// A fan-out receiver that dies mid-transfer leaves the receivers list at once, and the pages
// are told which one went and why.
TEST_F(Hosting, FanOutReceiverThatDiesLeavesTheListWithANotice) {
  auto ev = events();
  auto [id, receiver] = slow_large_to_receiver(ev, "fandie", 7, true);
  ASSERT_TRUE(receiver);
  auto sending = wait_state(ev, id, "hostingFanout", [](const Json& j) {
    return j.contains("receivers") && j["receivers"].size() == 1 && j["receivers"][0].value("frac", 0.0) > 0.0;
  });
  ASSERT_TRUE(sending) << last_seen_;
  const std::string sas = (*sending)["receivers"][0].value("sas", "");
  receiver->kill(SIGKILL);
  EXPECT_EQ(receiver->wait(10s).value_or(0), 128 + SIGKILL);
  auto told = wait_state(ev, id, "notices", {}, 90s);
  ASSERT_TRUE(told) << last_seen_;
  ASSERT_EQ((*told)["notices"].size(), 1u) << told->dump();
  const std::string notice = (*told)["notices"][0];
  EXPECT_TRUE(notice.starts_with("receiver " + sas + " ended: ")) << notice;
  EXPECT_GT(notice.size(), ("receiver " + sas + " ended: ").size());
  EXPECT_TRUE(wait_state(ev, id, "hostingFanout", [](const Json& j) { return !j.contains("receivers"); }, 5s))
      << last_seen_;
  EXPECT_EQ(daemon_->post("/api/disconnect", Json{{"transferId", id}}.dump()).status, 200);
}

TEST_F(Hosting, ClientSessionControlsReachTheirChannels) {
  auto live = daemon_->state().live;
  auto commands = runtime::channel<ClientCommand>(kClientCommandCapacity);
  auto stops = runtime::channel<ClientStop>(kClientStopCapacity);
  daemon_->rt().block_on(register_client_commands(live, "joined", commands.first));
  daemon_->rt().block_on(register_client_stop(live, "joined", stops.first));
  commands.first.reset();
  stops.first.reset();
  // A joined transfer's task, which disconnect must leave running.
  auto forever = daemon_->rt().spawn(runtime::sleep_for(1h));
  daemon_->rt().block_on(register_task(live, "joined", forever));

  auto r = daemon_->post("/api/download", R"({"transferId":"joined","indices":[3,1,18446744073709551615]})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(daemon_->rt().block_on(commands.second.recv()), (ClientCommand{3, 1, SPEEDTEST_INDEX}));
  // A pause is answered once it is over: once the file it stopped told what it keeps, or its
  // signal was let go untold (no file to stop).
  const auto pause = [&] { return daemon_->post("/api/pause", R"({"transferId":"joined"})").status; };
  for (const bool told : {true, false}) {
    auto pausing = std::async(std::launch::async, pause);
    auto stop = daemon_->rt().block_on(stops.second.recv());
    ASSERT_TRUE(stop && stop->ticket);
    EXPECT_EQ(pausing.wait_for(300ms), std::future_status::timeout) << "answered before the pause was over";
    if (told) stop->ticket->kept(42);
    stop.reset();
    EXPECT_EQ(pausing.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(pausing.get(), 200);
  }

  struct Case {
    std::string route, body;
    bool csrf;
    int status;
    std::string text;
  } cases[] = {
      {"/api/download", R"({"transferId":" joined","indices":[]})", true, 404, "no such client session"},
      {"/api/download", R"({"transferId":"joined","indices":[-1]})", true, 422, ""},
      {"/api/download", R"({"transferId":"joined"})", false, 422, ""},
      {"/api/download", R"({"transferId":"joined","indices":[]})", false, 403, "missing or invalid CSRF token"},
      {"/api/pause", R"({"transferId":"hosted"})", true, 404, "no such client session"},
      {"/api/pause", R"({"transferId":"nothing"})", false, 403, "missing or invalid CSRF token"},
      {"/api/disconnect", R"({"transferId":"nothing"})", true, 200, ""},
      {"/api/disconnect", R"({})", false, 422, ""},
  };
  for (const auto& c : cases) {
    auto got = daemon_->post(c.route, c.body, c.csrf);
    EXPECT_EQ(got.status, c.status) << c.route << " " << c.body << ": " << got.body;
    if (!c.text.empty()) {
      EXPECT_EQ(got.body, c.text) << c.route << " " << c.body;
    }
  }

  // Eight pending stop signals fill the channel (their answers wait for them to be taken).
  std::vector<std::future<int>> pending;
  for (int i = 0; i < 8; ++i) pending.push_back(std::async(std::launch::async, pause));
  for (const auto until = std::chrono::steady_clock::now() + 10s; stops.second.size() < 8 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pause(), 404);

  // Disconnect: the channels close, the joined task is left to end on its own.
  EXPECT_EQ(daemon_->post("/api/disconnect", R"({"transferId":"joined"})").status, 200);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(daemon_->rt().block_on(stops.second.recv()));
  for (auto& p : pending) EXPECT_EQ(p.get(), 200);
  EXPECT_FALSE(daemon_->rt().block_on(stops.second.recv()));
  EXPECT_FALSE(daemon_->rt().block_on(commands.second.recv()));
  EXPECT_FALSE(forever.is_finished());
  EXPECT_EQ(daemon_->post("/api/download", R"({"transferId":"joined","indices":[1]})").body, "no such client session");
  forever.abort();
}

TEST_F(Hosting, HostRouteRefusals) {
  const fs::path file = dir_.path / "picked.bin";
  write_random(file, 10, 5);
  pick(file);
  const std::string good(26, 'A');
  const std::string never = (dir_.path / "never.bin").string();
  struct Case {
    std::string body;
    bool csrf;
    int status;
    std::string text;  // the body, or its start when it ends with "*"
  } cases[] = {
      {Json{{"paths", {never}}, {"code", good}}.dump(), true, 403,
       "refusing to host a path not chosen via the file picker: " + never},
      {Json{{"paths", {file.string()}}, {"code", "short"}}.dump(), true, 400,
       "code is too short for a public signaling server: have 5 chars, need at least 26"},
      {Json{{"paths", {file.string()}}, {"code", std::string(25, 'a')}}.dump(), true, 400,
       "code is too short for a public signaling server: have 25 chars, need at least 26"},
      {Json{{"paths", {file.string()}}, {"code", std::string(121, 'a')}}.dump(), true, 400,
       "code is too long: max 120 chars"},
      {Json{{"paths", {file.string()}}, {"code", "t#" + good}}.dump(), true, 400,
       "code may only contain letters, digits, '-' and '_'"},
      {Json{{"paths", {file.string()}}, {"code", "   "}}.dump(), true, 400, "code required"},
      {Json{{"paths", {file.string()}}, {"code", good}}.dump(), false, 403, "missing or invalid CSRF token"},
      {Json{{"paths", {file.string()}}}.dump(), false, 422, "Failed to deserialize the JSON body into the target type*"},
      {Json{{"paths", {file.string()}}, {"code", good}, {"relay", nullptr}}.dump(), true, 422, "*"},
      {"{not json", false, 400, "Failed to parse the request body as JSON*"},
  };
  for (const auto& c : cases) {
    auto got = daemon_->post("/api/host", c.body, c.csrf);
    EXPECT_EQ(got.status, c.status) << c.body << ": " << got.body;
    if (c.text.ends_with("*")) {
      EXPECT_TRUE(got.body.starts_with(c.text.substr(0, c.text.size() - 1))) << got.body;
    } else {
      EXPECT_EQ(got.body, c.text) << c.body;
    }
  }
  EXPECT_TRUE(with_table([](SessionTable& t) { return t.tasks.empty() && t.host_catalogs.empty(); }));

  // Accepted edges: 120 characters, twelve words; two hosts get two ids.
  const auto a = host({{"paths", {file.string()}}, {"code", std::string(120, 'b')}});
  const auto b = host({{"paths", {file.string()}}, {"code", "alpha-bravo-charlie-delta-echo-foxtrot"}});
  EXPECT_NE(a, b);
  EXPECT_EQ(daemon_->post("/api/disconnect", Json{{"transferId", a}}.dump()).status, 200);
  EXPECT_EQ(daemon_->post("/api/disconnect", Json{{"transferId", b}}.dump()).status, 200);
}

}  // namespace
}  // namespace nilvo::webd

namespace nilvo::webd {
namespace {

// The saved integrations of this process for the length of a test.
struct ScopedStorageHome {
  explicit ScopedStorageHome(const fs::path& dir) {
    ::setenv("NILVO_CONFIG_ROOT", (dir / "config").c_str(), 1);
    ::setenv("NILVO_KEYCHAIN_DIR", (dir / "keychain").c_str(), 1);
  }
  ~ScopedStorageHome() {
    ::unsetenv("NILVO_CONFIG_ROOT");
    ::unsetenv("NILVO_KEYCHAIN_DIR");
  }
};

// A hosted transfer that names a storage integration in `mirrorS3` copies its regular files
// into the bucket before it joins the room; the receiver pulls their chunks from the copies and
// the folder from the host. Hosting only a folder says why nothing was mirrored and hosts anyway.
TEST_F(Hosting, MirrorS3CopiesFilesIntoTheBucketForReceiversToPull) {
  auto server = s3::testing::S3rver::start();
  ASSERT_TRUE(server) << server.error();
  ScopedStorageHome home(dir_.path / "storage");
  auto profile = (*server)->profile("mirror-bucket");
  profile.provider_id = "other-s3";
  profile.name = "Mirror Box";
  profile.prefix = "one/two";
  ASSERT_TRUE(s3::add_profile(profile, s3::testing::kS3rverKey));
  ASSERT_TRUE(s3::create_profile_bucket(profile, std::string(s3::testing::kS3rverKey)));

  const fs::path in = dir_.path / "in";
  write_random(in / "a.bin", 9 * 1024 * 1024 + 17, 21);  // three chunks
  write_random(in / "docs" / "note.txt", 100, 22);
  pick(in / "a.bin");
  pick(in / "docs");

  auto ev = events();
  const std::string code = code_for("mirror");
  // The name in other letter case finds the integration.
  const auto id = host({{"paths", {(in / "a.bin").string(), (in / "docs").string()}},
                        {"code", code},
                        {"transport", "https"},
                        {"mirrorS3", "  mirror box "}});
  auto notice = wait_state(ev, id, "notices");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->value("notices", Json::array()), Json::array({"Web-seed: mirroring 1 file(s) to mirror box"}));
  EXPECT_TRUE(fs::exists((*server)->data_dir() / "mirror-bucket" / "one" / "two" / "a.bin._S3rver_object"));
  ASSERT_TRUE(wait_state(ev, id, "connecting"));

  auto receiver = recv("mirror", code, dir_.path / "got", "60", {{"NILVO_WEBSEED_ALLOW_LOCAL", "1"}}, false);
  ASSERT_TRUE(receiver);
  EXPECT_EQ(receiver->wait(90s), 0) << receiver->err();
  EXPECT_NE(receiver->err().find("web-seed: pulled 3/3 chunk(s) of a.bin"), std::string::npos)
      << receiver->err();
  EXPECT_EQ(receiver->err().find("X-Amz-Signature"), std::string::npos) << receiver->err();
  EXPECT_EQ(tree_of(dir_.path / "got"), tree_of(in));
  EXPECT_EQ(daemon_->post("/api/disconnect", Json{{"transferId", id}}.dump()).status, 200);

  // Only a folder: nothing to mirror, said once, and the host still joins the room.
  auto ev2 = events();
  const auto folder_only = host({{"paths", {(in / "docs").string()}},
                                 {"code", code_for("mirrorfolder")},
                                 {"transport", "https"},
                                 {"mirrorS3", profile.id}});
  auto refused = wait_state(ev2, folder_only, "notices");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value("notices", Json::array()),
            Json::array({"Web-seed: S3 mirror failed (no regular files to mirror (folders aren't mirrored yet)) — "
                         "receivers will pull from this computer instead"}));
  EXPECT_TRUE(wait_state(ev2, folder_only, "connecting"));
  EXPECT_EQ(daemon_->post("/api/disconnect", Json{{"transferId", folder_only}}.dump()).status, 200);

  // An unknown name is said the same way.
  auto ev3 = events();
  const auto unknown = host({{"paths", {(in / "a.bin").string()}}, {"code", code_for("mirrorunknown")},
                             {"transport", "https"}, {"mirrorS3", "nobox"}});
  auto missing = wait_state(ev3, unknown, "notices");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->value("notices", Json::array()),
            Json::array({"Web-seed: S3 mirror failed (no S3 integration named 'nobox') — receivers will pull from "
                         "this computer instead"}));
  EXPECT_EQ(daemon_->post("/api/disconnect", Json{{"transferId", unknown}}.dump()).status, 200);
}

}  // namespace
}  // namespace nilvo::webd
