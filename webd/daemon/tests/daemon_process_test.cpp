// nilvod started as a real process: the embedded hub pairs two WebSocket clients, the local
// listener answers, the entry point is printed and published, the browser program receives a
// private page file that forwards to the entry URL (never the URL itself), a second start finds
// the first, and the fatal starts end with 1.
#include "webd/tests/support/daemon_process.hpp"

#include "core/atomic_file.hpp"
#include "tests/testkit/eventually.hpp"
#include "tests/testkit/netns.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

namespace nilvo::webd {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using testing::DaemonProcess;
using testing::TempDir;

using testing::Env;

Env isolated(const TempDir& t) { return testing::isolated_env(t); }

// A blocking WebSocket client on the hub's /ws with a receive time limit.
struct WsClient {
  boost::asio::io_context io;
  beast::websocket::stream<boost::asio::ip::tcp::socket> ws{io};
  explicit WsClient(unsigned short port, const std::string& host = "127.0.0.1") {
    ws.next_layer().connect({boost::asio::ip::make_address(host), port});
    timeval tv{5, 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws.handshake(host + ":" + std::to_string(port), "/ws");
  }
  void send(const std::string& text) { ws.write(boost::asio::buffer(text)); }
  std::string next() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws.read(buf, ec);
    return ec ? "<" + ec.message() + ">" : beast::buffers_to_string(buf.data());
  }
};

std::string join_text(const std::string& code, const std::string& role) {
  return R"({"type":"join","code":")" + code + R"(","role":")" + role + R"(","payload":{"code":")" + code +
         R"(","role":")" + role + R"("}})";
}

std::vector<std::string> recorded_args(const fs::path& out) {
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(20ms);
  std::vector<std::string> lines;
  std::ifstream f(out);
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  return lines;
}

TEST(DaemonProcess, EmbeddedHubListenerTokenAndBrowser) {
  TempDir t;
  const fs::path browser = t.path / "browser.sh", opened = t.path / "opened";
  testing::write_recorder_script(browser, opened);
  Env env = isolated(t);
  env["NILVO_BROWSER_CMD"] = browser.string();
  // Loopback address and no --open/--no-open: the browser is opened.
  // A signalling address without a host binds every address; the daemon's own URL to its hub is
  // the loopback one.
  DaemonProcess d({"--embed-signal", "--signal-addr", ":0", "--addr", "127.0.0.1:0"}, env);

  auto hub_line = d.wait_line("embedded signaling on ");
  ASSERT_TRUE(hub_line);
  const auto hub_port = testing::port_after(*hub_line, "signaling on");
  EXPECT_EQ(*hub_line, "embedded signaling on ws://127.0.0.1:" + std::to_string(hub_port) + "/ws (relay enabled)");
  for (const char* other_address : {"127.0.0.2"}) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket other(io);
    boost::system::error_code ec;
    other.connect({boost::asio::ip::make_address(other_address), hub_port}, ec);
    EXPECT_FALSE(ec) << other_address << ": " << ec.message();
  }

  // The entry point's line names the address and where the token is, never the token itself:
  // no line of the daemon holds it.
  auto entry_line = d.wait_line("nilvod: authorized entry point");
  ASSERT_TRUE(entry_line) << ::testing::PrintToString(d.lines());
  const auto port = testing::port_after(*entry_line, "http://");
  const fs::path token_file = t.path / "cfg" / "webd-token";
  EXPECT_EQ(*entry_line, "nilvod: authorized entry point: http://127.0.0.1:" + std::to_string(port) +
                             "/?token=\xE2\x80\xA6 (the token is in " + token_file.string() + ")");
  EXPECT_EQ(d.wait_line("nilvod: local access token in "), "nilvod: local access token in " + token_file.string());
  const std::string token = core::read_file_text(token_file).value_or("");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/?token=" + token;
  for (const auto& line : d.lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;

  // The banner.
  auto banner = d.wait_line("nilvo web UI on ");
  ASSERT_TRUE(banner);
  EXPECT_TRUE(banner->starts_with("nilvo web UI on http://127.0.0.1:" + std::to_string(port) + "/  (")) << *banner;
  struct stat st{};
  ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((t.path / "cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The browser program got, as its one argument, a private page in the user's own folder of the
  // runtime folder that forwards to the entry URL: the token is in no command line.
  const fs::path page = testing::user_temp_in(t.path / "run") / ("nilvod-" + std::to_string(d.pid()) + "-open.html");
  EXPECT_EQ(recorded_args(opened), (std::vector<std::string>{"1", "file://" + page.string()}));
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(core::read_file_text(page)->find("content=\"0;url=" + url + "\""), std::string::npos);

  // The local listener: the probe route with the token, and 404 elsewhere.
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers with_token{{"x-nilvo-token", token}};
  auto [status, body] = testing::http_get(port, "/api/defaults", with_token);
  EXPECT_EQ(status, 200);
  EXPECT_NE(body.find("\"signalUrl\":\"ws://127.0.0.1:" + std::to_string(hub_port) + "/ws\""), std::string::npos) << body;
  EXPECT_EQ(testing::http_get(port, "/no/such/path", with_token).first, 404);
  // The browser coming to the entry URL: the cookie, which is not the token, and the page file
  // goes.
  const auto entry = testing::http_ask(port, boost::beast::http::verb::get, "/?token=" + token);
  EXPECT_EQ(entry.status, 303);
  const std::string set_cookie = entry.headers.count("set-cookie") ? entry.headers.at("set-cookie") : "";
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  EXPECT_TRUE(cookie.starts_with("nilvo_local=")) << set_cookie;
  EXPECT_EQ(cookie.find(token), std::string::npos) << "the cookie does not carry the token";
  EXPECT_EQ(testing::http_get(port, "/", {{"cookie", cookie}}).first, 200);
  EXPECT_EQ(testing::http_get(port, "/", {{"cookie", "nilvo_local=" + token}}).first, 401);
  for (int i = 0; i < 200 && fs::exists(page); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(page)) << "the page file goes once the browser has come";

  // Without the token, or for a name other than this machine's, the download folder stays
  // unseen: 401 token page, 403 foreign Host or Origin (before the token is looked at).
  struct Refused {
    Headers headers;
    int status;
  } refused[] = {
      {{}, 401},
      {{{"x-nilvo-token", std::string(token.size(), '0')}}, 401},
      {{{"host", "attacker.example"}, {"x-nilvo-token", token}}, 403},
      {{{"host", "attacker.example:" + std::to_string(port)}}, 403},
      {{{"origin", "http://attacker.example"}, {"x-nilvo-token", token}}, 403},
      {{{"origin", "null"}, {"x-nilvo-token", token}}, 403},
  };
  for (const auto& r : refused) {
    auto [refused_status, refused_body] = testing::http_get(port, "/api/defaults", r.headers);
    EXPECT_EQ(refused_status, r.status) << ::testing::PrintToString(r.headers);
    EXPECT_EQ(refused_body.find("downloadDir"), std::string::npos) << refused_body;
    EXPECT_EQ(refused_body.find(token), std::string::npos) << "the token page never shows the token";
  }

  // The embedded hub pairs two clients by room code.
  WsClient sender(hub_port), receiver(hub_port);
  sender.send(join_text("webd-room", "sender"));
  receiver.send(join_text("webd-room", "receiver"));
  EXPECT_EQ(sender.next(), R"({"type":"peerJoined","code":"webd-room"})");
  EXPECT_EQ(receiver.next(), R"({"type":"peerJoined","code":"webd-room"})");
  sender.send(R"({"type":"candidate","code":"webd-room","payload":{"candidate":"c1"}})");
  EXPECT_EQ(receiver.next(), R"({"type":"candidate","code":"webd-room","payload":{"candidate":"c1"}})");

  // A second start on the same profile (here on the same address) finds the first through the
  // running marker, points the browser at its entry URL through the first one's page file
  // (which the first removes when the browser comes), and ends with 0: the user has the daemon.
  const fs::path opened2 = t.path / "opened2", browser2 = t.path / "browser2.sh";
  testing::write_recorder_script(browser2, opened2);
  Env env2 = env;
  env2["NILVO_BROWSER_CMD"] = browser2.string();
  DaemonProcess second({"--addr", "127.0.0.1:" + std::to_string(port)}, env2);
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_EQ(second.lines().back(), "nilvod: already running at http://127.0.0.1:" + std::to_string(port) +
                                       "/ (the token of its entry point is in " + token_file.string() +
                                       ") \u2014 opening the browser");
  EXPECT_EQ(recorded_args(opened2), (std::vector<std::string>{"1", "file://" + page.string()}));
  EXPECT_NE(core::read_file_text(page)->find("content=\"0;url=" + url + "\""), std::string::npos);
  EXPECT_EQ(testing::http_get(port, "/?token=" + token).first, 303);
  for (int i = 0; i < 200 && fs::exists(page); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(page));

  EXPECT_EQ(d.wait_exit(100ms), std::nullopt) << "still serving";
  // Stopped, it takes nothing of the browser's with it and leaves no page file.
  ASSERT_TRUE(core::write_file_atomic(page, std::string("x")));
  d.send_signal(SIGTERM);
  EXPECT_EQ(d.wait_exit(), 128 + SIGTERM);
  EXPECT_FALSE(fs::exists(page)) << "removed at the end";
}

// A hub on every address (":port") serves another machine: two WebSocket clients in a network
// namespace of their own pair through the daemon's hub in another, over its address there.
TEST(DaemonProcess, AHubOnEveryAddressPairsPeersOfAnotherMachine) {
  NILVO_SKIP_WITHOUT_NETNS();
  auto lan = testkit::make_lan_topology();
  ASSERT_TRUE(lan) << lan.error();
  TempDir t;
  std::vector<std::string> argv{"env"};
  testkit::EnvList set;
  for (const auto& [name, value] : isolated(t)) {
    if (value) {
      set.emplace_back(name, *value);
    } else {
      argv.insert(argv.end(), {"-u", name});
    }
  }
  argv.insert(argv.end(), {testing::nilvod_path(), "--embed-signal", "--signal-addr", ":0", "--addr", "127.0.0.1:0",
                           "--no-open"});
  auto daemon = lan->topo.start(lan->a, argv, set);
  ASSERT_TRUE(daemon) << daemon.error();
  const std::string announced = "embedded signaling on ws://127.0.0.1:";
  ASSERT_TRUE(testkit::eventually([&] { return (*daemon)->err().find(announced) != std::string::npos; }, 60s))
      << (*daemon)->err();
  const std::string err = (*daemon)->err();
  const auto hub_port = static_cast<unsigned short>(std::stoi(err.substr(err.find(announced) + announced.size())));

  auto paired = testkit::in_netns(lan->b, [&]() -> std::pair<std::string, std::string> {
    try {
      WsClient sender(hub_port, testkit::LanTopology::kAAddr), receiver(hub_port, testkit::LanTopology::kAAddr);
      sender.send(join_text("lan-room", "sender"));
      receiver.send(join_text("lan-room", "receiver"));
      return {sender.next(), receiver.next()};
    } catch (const std::exception& e) {
      return {std::string("<") + e.what() + ">", ""};
    }
  });
  ASSERT_TRUE(paired) << paired.error();
  EXPECT_EQ(paired->first, R"({"type":"peerJoined","code":"lan-room"})");
  EXPECT_EQ(paired->second, R"({"type":"peerJoined","code":"lan-room"})");
}

// The embedded hub relays every frame once, at once and as it came, whatever the environment
// says of the hub's impairments (drop, duplication, delay, offers re-encoded with a flipped key
// bit): nilvod takes none of them, and its settings line names none.
TEST(DaemonProcess, TheEmbeddedHubTakesNoImpairmentFromTheEnvironment) {
  TempDir t;
  Env env = isolated(t);
  env["NILVO_RELAY_DROP_RATE"] = "0.5";
  env["NILVO_RELAY_DUP_RATE"] = "1";
  env["NILVO_RELAY_DELAY_MS"] = "300";
  env["NILVO_REENCODE_OFFERS"] = "1";
  DaemonProcess d({"--embed-signal", "--signal-addr", "127.0.0.1:0", "--addr", "127.0.0.1:0", "--no-open"}, env);
  auto hub_line = d.wait_line("embedded signaling on ");
  ASSERT_TRUE(hub_line) << ::testing::PrintToString(d.lines());
  const auto hub_port = testing::port_after(*hub_line, "signaling on");
  for (const auto& line : d.lines()) EXPECT_EQ(line.find("NILVO_RE"), std::string::npos) << line;

  WsClient sender(hub_port), receiver(hub_port);
  sender.send(join_text("calm-room", "sender"));
  receiver.send(join_text("calm-room", "receiver"));
  ASSERT_EQ(sender.next(), R"({"type":"peerJoined","code":"calm-room"})");
  ASSERT_EQ(receiver.next(), R"({"type":"peerJoined","code":"calm-room"})");
  const std::string offer =
      R"({"type":"offer","code":"calm-room","payload":{"ufrag":"u","pwd":"p","fingerprint":"f",)"
      R"("epk":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}})";
  sender.send(offer);
  EXPECT_EQ(receiver.next(), offer) << "the offer as it was sent";
  // Ten relayed frames, then a signalling one: the frames come each once, in order, before it.
  std::vector<std::string> sent;
  for (int i = 0; i < 10; ++i) {
    sent.push_back(R"({"type":"relayData","code":"calm-room","payload":{"data":"frame-)" + std::to_string(i) + R"("}})");
    sender.send(sent.back());
  }
  const std::string candidate = R"({"type":"candidate","code":"calm-room","payload":{"candidate":"c1"}})";
  sender.send(candidate);
  sent.push_back(candidate);
  // (Read up to the signalling frame, which is never impaired: a frame dropped or held back is
  // missing from what came before it, a duplicate is there twice.)
  std::vector<std::string> got;
  while (got.size() < 3 * sent.size()) {
    got.push_back(receiver.next());
    if (got.back() == candidate || got.back().starts_with("<")) break;
  }
  EXPECT_EQ(got, sent);
  d.send_signal(SIGTERM);
  (void)d.wait_exit();
}

// The runtime folder (XDG_RUNTIME_DIR) is not the daemon's: a shared one (1777, as /tmp) or a
// group's (2775) keeps its mode; the daemon works in a private folder of its own inside it.
TEST(DaemonProcess, TheRuntimeFolderKeepsItsMode) {
  for (const mode_t mode : {mode_t{01777}, mode_t{02775}}) {
    SCOPED_TRACE(mode);
    TempDir t;
    const fs::path run = t.path / "run";
    fs::create_directories(run);
    ASSERT_EQ(::chmod(run.c_str(), mode), 0);
    Env env = isolated(t);
    env["XDG_RUNTIME_DIR"] = run.string();
    DaemonProcess d({"--addr", "127.0.0.1:0", "--no-open"}, env);
    ASSERT_TRUE(d.wait_line("nilvo web UI on ")) << ::testing::PrintToString(d.lines());
    ASSERT_TRUE(d.wait_line("nilvod: authorized entry point"));
    // The start-up's last steps (the staging folder, the page for the browser) have run.
    std::this_thread::sleep_for(300ms);
    struct stat st{};
    ASSERT_EQ(::stat(run.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    const fs::path own = testing::user_temp_in(run);
    if (fs::exists(own)) {
      ASSERT_EQ(::lstat(own.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    d.send_signal(SIGTERM);
    (void)d.wait_exit();
    ASSERT_EQ(::stat(run.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

// A worker count the runtime cannot take stops the daemon before anything listens.
TEST(DaemonProcess, AMalformedWorkerCountStopsTheStart) {
  TempDir t;
  Env env = isolated(t);
  env["NILVO_WORKER_THREADS"] = "many";
  DaemonProcess d({"--addr", "127.0.0.1:0", "--no-open"}, env);
  const auto status = d.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 128 + SIGABRT);
  const auto lines = d.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Failed building the Runtime: NILVO_WORKER_THREADS must be a positive integer, not \"many\""),
            lines.end())
      << ::testing::PrintToString(lines);
  EXPECT_FALSE(fs::exists(t.path / "cfg" / "webd-token"));
}

// Sign-in required without an issuer, or without an audience, stops the daemon's embedded hub
// with its fatal line and the whole daemon with status 1.
TEST(DaemonProcess, FatalSignInSettingsEndTheDaemon) {
  const std::string fatal = "nilvo-signal: FATAL \u2014 NILVO_REQUIRE_AUTH is set but ";
  struct Case {
    Env env;
    std::string line_start;
  };
  const std::vector<Case> cases = {
      {{{"NILVO_REQUIRE_AUTH", " Yes "}}, fatal + "NILVO_OIDC_ISSUER is empty. Set NILVO_OIDC_ISSUER (e.g. "},
      {{{"NILVO_REQUIRE_AUTH", "1"}, {"NILVO_OIDC_ISSUER", "https://auth.example.test/realms/nilvo//"}},
       fatal + "NILVO_OIDC_AUDIENCE is empty. Token `aud` would NOT be validated, so any token from issuer "
               "https://auth.example.test/realms/nilvo \u2014 including one minted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line_start);
    TempDir t;
    Env env = isolated(t);
    for (const auto& [k, v] : c.env) env[k] = v;
    DaemonProcess d({"--embed-signal", "--signal-addr", "127.0.0.1:0", "--addr", "127.0.0.1:0", "--no-open"}, env);
    EXPECT_EQ(d.wait_exit(), 1);
    const auto lines = d.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(c.line_start); }))
        << ::testing::PrintToString(lines);
  }
}

TEST(DaemonProcess, QuickEndings) {
  // A port held by something that is not a daemon (it accepts and closes).
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor foreign(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto foreign_port = foreign.local_endpoint().port();
  std::thread closer([&] {
    boost::system::error_code ec;
    while (true) {  // until the listener is shut down
      boost::asio::ip::tcp::socket s(io);
      foreign.accept(s, ec);
      if (ec) return;
    }
  });

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string last_line_start;
    Env env = {};
  };
  const std::vector<Case> cases = {
      {{"--no-open", "--help", "--addr", "x"}, 0, "  NILVO_CONFIG_ROOT "},
      {{"--addr", "0.0.0.0:0", "--no-open"}, 1, "nilvod: refusing to bind non-loopback address 0.0.0.0:0 without"},
      {{"--addr", "--open"}, 1, "nilvod: refusing to bind non-loopback address --open without"},
      {{"--addr", "127.0.0.1:abc", "--no-open"}, 1, "nilvod: cannot bind 127.0.0.1:abc: "},
      {{"--embed-signal", "--signal-addr", ":70000", "--addr", "127.0.0.1:0"}, 1,
       "nilvod: cannot bind embedded signal :70000: bad port in bind address \":70000\""},
      {{"--addr", "127.0.0.1:" + std::to_string(foreign_port), "--no-open"}, 1,
       "nilvod: cannot bind 127.0.0.1:" + std::to_string(foreign_port) + ": "},
      // A fixed token that anyone could guess is refused before anything listens.
      {{"--addr", "127.0.0.1:0", "--no-open"}, 1, "nilvod: NILVO_WEBD_TOKEN must be at least 32",
       {{"NILVO_WEBD_TOKEN", "letmein"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
    TempDir t;
    Env env = isolated(t);
    for (const auto& [k, v] : c.env) env[k] = v;
    DaemonProcess d(c.args, env);
    EXPECT_EQ(d.wait_exit(), c.status);
    auto lines = d.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with(c.last_line_start)) << lines.back();
    EXPECT_FALSE(fs::exists(t.path / "cfg" / "webd-token")) << "no token is published";
    // The help begins with the usage line.
    if (c.status == 0) {
      EXPECT_EQ(lines.front(),
                "nilvod [--addr 127.0.0.1:7777] [--signal <wss-url>] [--embed-signal [--signal-addr 127.0.0.1:8080]] "
                "[--open|--no-open] [--console]");
    }
  }
  // The foreign port's line says what it is.
  {
    TempDir t;
    DaemonProcess d({"--addr", "127.0.0.1:" + std::to_string(foreign_port), "--no-open"}, isolated(t));
    EXPECT_EQ(d.wait_exit(), 1);
    EXPECT_TRUE(d.lines().back().ends_with("(the port is in use by something that does not look like nilvod)"))
        << d.lines().back();
  }
  // Unknown words are skipped, and named on standard error before anything else is done.
  {
    TempDir t;
    DaemonProcess d({"--bogus", "--addr", "127.0.0.1:abc", "stray word", "--no-open"}, isolated(t));
    EXPECT_EQ(d.wait_exit(), 1);
    const auto lines = d.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "nilvod: skipped unknown word(s): --bogus \"stray word\""), lines.end())
        << ::testing::PrintToString(lines);
  }
  ::shutdown(foreign.native_handle(), SHUT_RDWR);  // wakes the blocked accept
  closer.join();
}

}  // namespace
}  // namespace nilvo::webd
