// Two `nilvo` processes move a file through an in-process hub on 127.0.0.1: byte-exact, with
// --json lines on standard output, exit status 0 and a delivery receipt; a refused code exits 1
// with an error line. Against hubs that misbehave (silent, hostile texts, refusals no retry
// mends) and sends whose entries the walk leaves out, the program ends promptly and says why.
#include "cli/tests/support/local_hub.hpp"
#include "cli/tests/support/program.hpp"
#include "core/blake3_tree.hpp"
#include "core/integrity.hpp"
#include "signal/notices.hpp"
#include "tests/testkit/eventually.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace nilvo::cli {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::LocalHub;
using test_support::slurp;

// A stand-in for a hub on 127.0.0.1, on a thread of its own. Connection n (counted from 0)
// follows steps[n], the last step repeating: hold the TCP connection without a word, or
// complete the WebSocket upgrade, read the join, send `frame` when there is one, and hold. With
// a `page`, every connection is answered with it instead, as a plain web server does.
class FakeHub {
 public:
  struct Step {
    bool upgrade = false;
    std::optional<std::string> frame;
  };
  explicit FakeHub(std::vector<Step> steps, std::optional<std::string> page = std::nullopt)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), steps_(std::move(steps)), page_(std::move(page)) {
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeHub() {
    io_.stop();
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws"; }
  std::size_t connections() const { return accepted_.load(); }

 private:
  static constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kNoThrow);
      if (ec) co_return;
      const std::size_t n = accepted_.fetch_add(1);
      asio::co_spawn(io_, handle(std::move(socket), steps_[std::min(n, steps_.size() - 1)], page_), asio::detached);
    }
  }

  static asio::awaitable<void> handle(asio::ip::tcp::socket socket, Step step, std::optional<std::string> page) {
    if (page) {
      std::string request(4096, '\0');
      auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(request), kNoThrow);
      if (read_ec) co_return;
      auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(*page), kNoThrow);
      (void)write_ec;
      co_return;
    }
    if (!step.upgrade) {
      char byte = 0;
      for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), kNoThrow);
        if (ec) co_return;
      }
    }
    boost::beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
    auto [accept_ec] = co_await ws.async_accept(kNoThrow);
    if (accept_ec) co_return;
    boost::beast::flat_buffer buffer;
    auto [join_ec, join_n] = co_await ws.async_read(buffer, kNoThrow);
    if (join_ec) co_return;
    if (step.frame) {
      ws.text(true);
      auto [write_ec, written] = co_await ws.async_write(asio::buffer(*step.frame), kNoThrow);
      if (write_ec) co_return;
    }
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await ws.async_read(buffer, kNoThrow);
      if (ec) co_return;
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<Step> steps_;
  std::optional<std::string> page_;
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

struct Proc {
  pid_t pid = -1;
  fs::path out, err;
};

class SendRecvE2e : public test_support::TempDirTest {
 protected:
  Proc start(const std::string& who, std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    Proc p;
    p.out = dir_ / (who + ".out");
    p.err = dir_ / (who + ".err");
    fs::create_directories(dir_ / who / "config");
    fs::create_directories(dir_ / who / "keys");
    std::vector<std::string> env{
        "NILVO_CONFIG_ROOT=" + (dir_ / who / "config").string(),
        "NILVO_KEYCHAIN_DIR=" + (dir_ / who / "keys").string(),
        "NILVO_STUN_URL=stun:127.0.0.1:9",
        "NILVO_ADVERTISE_IP=127.0.0.1",
        "NILVO_QUIC_DIRECT_UPGRADE=off",
        "HOME=" + (dir_ / who).string(),
        "PATH=/usr/bin:/bin",
    };
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    p.pid = test_support::spawn_program(NILVO_BIN, std::move(args), std::move(env), p.out, p.err);
    EXPECT_NE(p.pid, -1);
    return p;
  }

  // The exit status, or -1 after the time-out (the process is killed).
  static int wait_for(Proc& p, std::chrono::seconds limit) { return test_support::wait_program(p.pid, limit); }

  // A sender and a receiver in one room: `common` (the code, the hub, …) follows the arguments
  // of each.
  std::pair<Proc, Proc> start_both(std::vector<std::string> send_args, std::vector<std::string> recv_args,
                                   const std::vector<std::string>& common,
                                   std::vector<std::string> recv_env = {}) {
    send_args.insert(send_args.end(), common.begin(), common.end());
    recv_args.insert(recv_args.end(), common.begin(), common.end());
    Proc sender = start("sender", std::move(send_args));
    Proc receiver = start("receiver", std::move(recv_args), std::move(recv_env));
    return {std::move(sender), std::move(receiver)};
  }
  // What both printed, for a failure's message.
  static std::string printed(const Proc& receiver, const Proc& sender) {
    return "--- receiver:\n" + slurp(receiver.err) + slurp(receiver.out) + "--- sender:\n" + slurp(sender.err) +
           slurp(sender.out);
  }

  static std::vector<nlohmann::json> json_lines(const fs::path& p) {
    std::vector<nlohmann::json> out;
    std::istringstream in(slurp(p));
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));  // every line is JSON
    return out;
  }
};

// One transfer per route family: HTTPS forced, and the automatic ladder (QUIC first).
class SendRecvRoutes : public SendRecvE2e,
                       public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(SendRecvRoutes, SmallFileArrivesByteExact) {
  const auto [transport_arg, expected_transport] = GetParam();
  LocalHub hub;
  fs::create_directories(dir_ / "in");
  fs::create_directories(dir_ / "got");
  std::string data(300 * 1024 + 17, '\0');
  std::mt19937 gen(7);
  for (auto& c : data) c = static_cast<char>(gen());
  {
    std::ofstream f(dir_ / "in" / "data.bin", std::ios::binary);
    f << data;
  }
  const std::string code = "E2ECLITESTROOMCODE" + std::to_string(::getpid()) + "ABCDEFGH";
  const std::vector<std::string> common{"--code", code, "--signal", hub.url(), "--wait", "60",
                                        "--transport", transport_arg};
  auto [sender, receiver] = start_both({"--json", "--yes", "send", (dir_ / "in" / "data.bin").string()},
                                       {"--json", "--yes", "recv", "--out", (dir_ / "got").string()}, common,
                                       {"NILVO_RECEIPT_DIR=" + (dir_ / "receipts").string()});
  const int rs = wait_for(receiver, 120s);
  const int ss = wait_for(sender, 60s);
  const std::string both = printed(receiver, sender);
  ASSERT_EQ(rs, 0) << both;
  ASSERT_EQ(ss, 0) << both;
  EXPECT_EQ(slurp(dir_ / "got" / "data.bin"), data);

  auto rlines = json_lines(receiver.out);
  ASSERT_FALSE(rlines.empty());
  EXPECT_EQ(rlines.front()["event"], "connected");
  EXPECT_EQ(rlines.front()["transport"], expected_transport);
  const auto& done = rlines.back();
  EXPECT_EQ(done["event"], "done");
  EXPECT_EQ(done["role"], "recv");
  EXPECT_EQ(done["files"], nlohmann::json::array({"data.bin"}));
  auto slines = json_lines(sender.out);
  ASSERT_FALSE(slines.empty());
  EXPECT_EQ(slines.back()["event"], "done");
  EXPECT_EQ(slines.back()["role"], "send");
  EXPECT_EQ(slines.back()["paths"], 1);
  // The SAS never reaches standard output.
  EXPECT_EQ(slurp(sender.out).find("SAS"), std::string::npos);
  EXPECT_NE(slurp(sender.err).find("verification code (SAS): "), std::string::npos);

  // The delivery receipt names the verified file with its root hash and where it was saved.
  EXPECT_NE(slurp(receiver.err).find("[receipt] wrote delivery receipt: " + (dir_ / "receipts").string()),
            std::string::npos) << both;
  std::vector<fs::path> receipts;
  for (const auto& e : fs::directory_iterator(dir_ / "receipts")) receipts.push_back(e.path());
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_TRUE(receipts[0].filename().string().starts_with("nilvo-receipt-"));
  const auto receipt = nlohmann::json::parse(slurp(receipts[0]));
  EXPECT_EQ(receipt["schema"], 1);
  EXPECT_EQ(receipt["transport"], expected_transport);
  ASSERT_EQ(receipt["files"].size(), 1u);
  EXPECT_EQ(receipt["files"][0]["name"], "data.bin");
  EXPECT_EQ(receipt["files"][0]["size"], data.size());
  EXPECT_EQ(receipt["files"][0]["savedPath"], (dir_ / "got" / "data.bin").string());
  const auto digest = core::blake3_hash(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  EXPECT_EQ(receipt["files"][0]["rootHash"], core::hash_hex(digest));
}

INSTANTIATE_TEST_SUITE_P(Transports, SendRecvRoutes,
                         ::testing::Values(std::pair{"https", "https"}, std::pair{"auto", "quic"}),
                         [](const auto& info) { return std::string(info.param.first); });

// A folder that holds only empty folders has no file to take, and is received as its folders:
// the receiver makes them under a destination it creates and says nothing was selected, and
// the sender ends as a finished send; both exit 0.
TEST_F(SendRecvE2e, AFolderOfEmptyFoldersArrivesAsItsFolders) {
  LocalHub hub;
  const fs::path od = dir_ / "in" / "od";
  fs::create_directories(od / "e");
  fs::create_directories(od / "f" / "g");
  const fs::path got = dir_ / "got";
  const std::string code = "E2EEMPTYFOLDERSCODE" + std::to_string(::getpid()) + "ABCDEFGH";
  const std::vector<std::string> common{"--code", code, "--signal", hub.url(), "--wait", "30"};
  auto [sender, receiver] = start_both({"--yes", "send", od.string()}, {"--yes", "recv", "--out", got.string()}, common);
  const int rs = wait_for(receiver, 60s);
  const int ss = wait_for(sender, 30s);
  const std::string both = printed(receiver, sender);
  EXPECT_EQ(rs, 0) << both;
  EXPECT_EQ(ss, 0) << both;
  EXPECT_TRUE(fs::is_directory(got / "od" / "e")) << both;
  EXPECT_TRUE(fs::is_directory(got / "od" / "f" / "g")) << both;
  EXPECT_EQ(slurp(receiver.out), "nothing selected\n") << both;
  EXPECT_NE(slurp(receiver.err).find("offered files (0):"), std::string::npos) << both;
  EXPECT_EQ(slurp(sender.out), "send complete: delivered 0 file(s), 0 B\n") << both;
  EXPECT_EQ(slurp(sender.err).find("nilvo: error"), std::string::npos) << both;
}

// `nilvo config set signal` names the hub of every later command: send and recv meet through it
// without --signal, `speedtest` asks it for its planes, and help shows it as the default.
TEST_F(SendRecvE2e, SavedHubIsTheDefaultOfEveryCommand) {
  LocalHub hub;
  for (const std::string who : {"sender", "receiver"}) {
    Proc set = start(who, {"config", "set", "signal", hub.url()});
    ASSERT_EQ(wait_for(set, 30s), 0) << slurp(set.err);
  }
  fs::create_directories(dir_ / "in");
  {
    std::ofstream f(dir_ / "in" / "note.txt", std::ios::binary);
    f << "through the saved hub\n";
  }
  const std::string code = "E2ESAVEDHUBROOMCODE" + std::to_string(::getpid()) + "ABCDEFGH";
  const std::vector<std::string> common{"--code", code, "--wait", "60"};
  auto [sender, receiver] =
      start_both({"--yes", "send", (dir_ / "in" / "note.txt").string()}, {"--yes", "recv", "--out", (dir_ / "got").string()},
                 common);
  const int rs = wait_for(receiver, 120s);
  const int ss = wait_for(sender, 60s);
  const std::string both = "--- receiver:\n" + slurp(receiver.err) + "--- sender:\n" + slurp(sender.err);
  ASSERT_EQ(rs, 0) << both;
  ASSERT_EQ(ss, 0) << both;
  EXPECT_EQ(slurp(dir_ / "got" / "note.txt"), "through the saved hub\n");

  // A hub that takes the connection and says nothing: the speed test's information request goes
  // to it (and is given up here), not to the public service.
  FakeHub silent({FakeHub::Step{}});
  Proc set = start("tester", {"config", "set", "signal", silent.url()});
  ASSERT_EQ(wait_for(set, 30s), 0) << slurp(set.err);
  Proc speed = start("tester", {"speedtest", "--transport", "https", "--secs", "1"});
  for (int i = 0; i < 500 && silent.connections() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GE(silent.connections(), 1u) << slurp(speed.err);
  (void)wait_for(speed, 1s);
  Proc help = start("tester", {"send", "--help"});
  ASSERT_EQ(wait_for(help, 30s), 0);
  EXPECT_NE(slurp(help.out).find(silent.url()), std::string::npos) << slurp(help.out);
}

// The settings the desktop app and the web page share are the defaults of nilvo's options: a
// saved download folder and transport take the place of --out and --transport (the help says
// so), and an option given on the command line still wins.
TEST_F(SendRecvE2e, SavedSettingsAreTheDefaultsOfTheOptions) {
  LocalHub hub;
  const fs::path saved_out = dir_ / "saved-downloads";
  const std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>> settings{
      {"sender", {{"transport", "https"}, {"bandwidth_mbps", "80"}}},
      {"receiver", {{"transport", "https"}, {"out_dir", saved_out.string()}}},
  };
  for (const auto& [who, keys] : settings) {
    for (const auto& kv : keys) {
      Proc set = start(who, {"config", "set", kv[0], kv[1]});
      ASSERT_EQ(wait_for(set, 30s), 0) << slurp(set.err);
    }
  }
  Proc help = start("sender", {"send", "--help"});
  ASSERT_EQ(wait_for(help, 30s), 0);
  EXPECT_NE(slurp(help.out).find("--bandwidth MBPS=80 "), std::string::npos) << slurp(help.out);
  EXPECT_NE(slurp(help.out).find("(here: 80, the saved `bandwidth_mbps` setting)"), std::string::npos) << slurp(help.out);

  std::ofstream(dir_ / "note.txt") << "saved settings\n";
  auto [sender, receiver] = start_both({"--json", "--yes", "send", (dir_ / "note.txt").string()}, {"--json", "--yes", "recv"},
                                       {"--code", "SAVEDSETTINGSCODEQZWKPLMRTVBN", "--signal", hub.url(), "--wait", "30"});
  ASSERT_EQ(wait_for(receiver, 60s), 0) << printed(receiver, sender);
  ASSERT_EQ(wait_for(sender, 30s), 0) << printed(receiver, sender);
  EXPECT_EQ(slurp(saved_out / "note.txt"), "saved settings\n") << printed(receiver, sender);
  for (const Proc* p : {&sender, &receiver}) {
    const auto lines = json_lines(p->out);
    ASSERT_FALSE(lines.empty()) << printed(receiver, sender);
    EXPECT_EQ(lines.front()["event"], "connected");
    EXPECT_EQ(lines.front()["transport"], "https") << slurp(p->out);
  }

  // Given on the command line, the option wins over the setting.
  std::ofstream(dir_ / "other.txt") << "given\n";
  auto [s2, r2] = start_both({"--yes", "send", (dir_ / "other.txt").string()},
                             {"--yes", "recv", "--out", (dir_ / "given").string()},
                             {"--code", "GIVENOPTIONWINSCODEQZWKPLMRTV", "--signal", hub.url(), "--wait", "30"});
  ASSERT_EQ(wait_for(r2, 60s), 0) << printed(r2, s2);
  ASSERT_EQ(wait_for(s2, 30s), 0) << printed(r2, s2);
  EXPECT_EQ(slurp(dir_ / "given" / "other.txt"), "given\n");
  EXPECT_FALSE(fs::exists(saved_out / "other.txt"));
}

// A receiver stopped (Ctrl-C) while a folder comes says how many of its files it saved and
// where; received again into the same folder, every file of it is told in --json, those saved
// before included, as the "done" line lists them.
TEST_F(SendRecvE2e, AStoppedFolderReceiveSaysWhatItKeptAndTheNextTellsEveryFile) {
  LocalHub hub;
  const fs::path fold = dir_ / "fold";
  fs::create_directories(fold);
  std::set<std::string> names;
  for (const char* small : {"a1.txt", "a2.txt", "a3.txt", "a4.txt"}) {
    std::ofstream(fold / small) << small;
    names.insert(std::string("fold/") + small);
  }
  {
    std::string big(4 << 20, '\0');
    std::mt19937 gen(11);
    for (auto& c : big) c = static_cast<char>(gen());
    std::ofstream(fold / "z.bin", std::ios::binary) << big;
    names.insert("fold/z.bin");
  }
  const fs::path got = dir_ / "got";
  const std::vector<std::string> common{"--code", "STOPPEDFOLDERCODEQZWKPLMRTVBN", "--signal", hub.url(), "--wait", "30"};
  // 2 Mbit/s: the big file takes about 16 s, long enough to be stopped in.
  auto [sender, receiver] = start_both({"--yes", "send", fold.string(), "--bandwidth", "2"},
                                       {"--json", "--yes", "recv", "--out", got.string()}, common);
  ASSERT_TRUE(testkit::eventually(
      [&] { return slurp(receiver.out).find(R"({"event":"file","name":"fold/z.bin",)") != std::string::npos; }, 60s))
      << printed(receiver, sender);
  ::kill(receiver.pid, SIGINT);
  EXPECT_EQ(wait_for(receiver, 30s), 128 + SIGINT) << printed(receiver, sender);
  EXPECT_NE(slurp(receiver.err).find("[recv] stopped: 4 of 5 file(s) saved in " + got.string() +
                                     "; receive again with the same code into the same folder to fetch the rest"),
            std::string::npos)
      << printed(receiver, sender);
  (void)wait_for(sender, 30s);

  auto [again_sender, again] = start_both({"--yes", "send", fold.string()}, {"--json", "--yes", "recv", "--out", got.string()},
                                          common);
  ASSERT_EQ(wait_for(again, 60s), 0) << printed(again, again_sender);
  ASSERT_EQ(wait_for(again_sender, 30s), 0) << printed(again, again_sender);
  std::set<std::string> told;
  for (const auto& line : json_lines(again.out)) {
    if (line["event"] == "file") told.insert(line["name"].get<std::string>());
  }
  EXPECT_EQ(told, names) << slurp(again.out);
  const auto done = json_lines(again.out).back();
  EXPECT_EQ(done["event"], "done");
  EXPECT_EQ(done["files"].size(), 5u) << done.dump();
  EXPECT_EQ(fs::file_size(got / "fold" / "z.bin"), 4u << 20);
}

// With --json both sides tell every file, however fast a folder of small files goes, and end
// with the "done" members of their role; a batch queue's short code is refused as no retry mends.
TEST_F(SendRecvE2e, JsonTellsEveryFileAndEachRolesDone) {
  LocalHub hub;
  std::set<std::string> names;
  fs::create_directories(dir_ / "six");
  for (int i = 0; i < 6; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    std::ofstream(dir_ / "six" / name) << name;
    names.insert("six/" + name);
  }
  auto [sender, receiver] = start_both({"--json", "--yes", "send", (dir_ / "six").string()},
                                       {"--json", "--yes", "recv", "--out", (dir_ / "got").string()},
                                       {"--code", "JSONEVERYFILECODEQZWKPLMRTVBN", "--signal", hub.url(), "--wait", "30"});
  ASSERT_EQ(wait_for(receiver, 60s), 0) << printed(receiver, sender);
  ASSERT_EQ(wait_for(sender, 30s), 0) << printed(receiver, sender);
  for (const Proc* p : {&sender, &receiver}) {
    std::set<std::string> told;
    std::size_t events = 0;
    for (const auto& line : json_lines(p->out)) {
      if (line["event"] != "file") continue;
      ++events;
      told.insert(line["name"].get<std::string>());
    }
    EXPECT_EQ(told, names) << slurp(p->out);
    EXPECT_EQ(events, names.size()) << slurp(p->out);
    // Standard error is a file: no meter drew on it, so nothing erases a line there either.
    EXPECT_EQ(slurp(p->err).find('\r'), std::string::npos) << slurp(p->err);
  }
  const auto sent = json_lines(sender.out).back();
  EXPECT_EQ(sent["event"], "done");
  EXPECT_EQ(sent["paths"], 1);
  EXPECT_FALSE(sent.contains("files")) << "\"files\" is the receiver's list of names: " << sent.dump();
  EXPECT_EQ(sent.value("deliveredFiles", -1), 6);
  const auto got = json_lines(receiver.out).back();
  EXPECT_EQ(got["event"], "done");
  ASSERT_TRUE(got["files"].is_array());
  EXPECT_EQ(got["files"].size(), 6u);
  EXPECT_EQ(got["bytes"], sent["bytes"]);

  const fs::path queue = dir_ / "queue.json";
  std::ofstream(queue) << nlohmann::json::array({{{"code", "JSONEVERYFILECODEQZWKPLMRTVBN"}, {"files", {"a"}}},
                                                 {{"code", "SHORT"}, {"files", {"b"}}}})
                              .dump();
  Proc batch = start("batch", {"--json", "batch", queue.string(), "--signal", hub.url()});
  EXPECT_EQ(wait_for(batch, 30s), 1);
  const auto refused = json_lines(batch.out);
  ASSERT_EQ(refused.size(), 1u) << slurp(batch.out);
  EXPECT_EQ(refused[0]["message"],
            "job 2: --code is too short for a public signaling server: have 5 chars, need at least 26");
  EXPECT_EQ(refused[0]["transient"], false);
  EXPECT_EQ(refused[0]["kind"], "Unknown");
}

// A batch job's "done" says what its receiver took, as a send's does.
TEST_F(SendRecvE2e, ABatchJobTellsWhatItDelivered) {
  LocalHub hub;
  std::ofstream(dir_ / "job.txt") << "twelve bytes";
  const std::string code = "BATCHDELIVEREDCODEQZWKPLMRTVB";
  const fs::path queue = dir_ / "queue.json";
  std::ofstream(queue) << nlohmann::json::array({{{"code", code}, {"files", {(dir_ / "job.txt").string()}}}}).dump();
  Proc batch = start("batch", {"--json", "--yes", "batch", queue.string(), "--signal", hub.url(), "--wait", "30"});
  Proc receiver = start("receiver", {"--yes", "recv", "--out", (dir_ / "got").string(), "--code", code, "--signal",
                                     hub.url(), "--wait", "30"});
  ASSERT_EQ(wait_for(receiver, 60s), 0) << printed(receiver, batch);
  ASSERT_EQ(wait_for(batch, 30s), 0) << printed(receiver, batch);
  const auto lines = json_lines(batch.out);
  ASSERT_GE(lines.size(), 2u) << slurp(batch.out);
  const auto& job = lines[lines.size() - 2];
  EXPECT_EQ(job["event"], "done");
  EXPECT_EQ(job["job"], 1);
  EXPECT_EQ(job.value("deliveredFiles", -1), 1) << job.dump();
  EXPECT_EQ(job.value("deliveredBytes", -1), 12) << job.dump();
  EXPECT_EQ(lines.back()["role"], "batch");
}

TEST_F(SendRecvE2e, RefusedCodeEndsWithErrorLineAndStatusOne) {
  Proc p = start("short", {"--json", "recv", "--code", "short", "--signal", "ws://127.0.0.1:9/ws"});
  ASSERT_EQ(wait_for(p, 30s), 1);
  EXPECT_EQ(slurp(p.err), "nilvo: error: --code is too short for a public signaling server: have 5 chars, need at least 26\n");
  auto lines = json_lines(p.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "error");
  EXPECT_EQ(lines[0]["message"], "--code is too short for a public signaling server: have 5 chars, need at least 26");
  EXPECT_TRUE(lines[0].contains("kind") && lines[0].contains("transient"));
  Proc usage = start("usage", {"send"});
  EXPECT_EQ(wait_for(usage, 30s), 2);
  Proc failed = start("failed", {"benchmark", "hardware", "--path", "/nonexistent/dir"});
  EXPECT_EQ(wait_for(failed, 30s), 1);
  EXPECT_NE(slurp(failed.err).find("nilvo: error: create /nonexistent/dir/"), std::string::npos);
}


// `recv --files` naming a file the offer does not hold is the command line's error (status 2),
// said once the offer is known and before a file is asked for; the sender hears why.
TEST_F(SendRecvE2e, AFilesIndexNotOfferedIsAUsageError) {
  LocalHub hub;
  std::ofstream(dir_ / "a.txt") << "a";
  std::ofstream(dir_ / "b.txt") << "b";
  auto [sender, receiver] =
      start_both({"--json", "--yes", "send", (dir_ / "a.txt").string(), (dir_ / "b.txt").string()},
                 {"--json", "--yes", "recv", "--out", (dir_ / "got").string(), "--files", "1,7"},
                 {"--code", "FILESNOTOFFEREDCODEQZWKPLMRTV", "--signal", hub.url(), "--wait", "20"});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_for(receiver, 30s), 2) << printed(receiver, sender);
  EXPECT_EQ(wait_for(sender, 30s), 1) << printed(receiver, sender);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_NE(slurp(receiver.err).find("nilvo: error: --files 7: not in the offer (it holds 2 files, indices 0 to 1)\n"),
            std::string::npos)
      << printed(receiver, sender);
  EXPECT_NE(slurp(sender.err).find("nilvo: error: peer error: bad_selection the receiver asked for a file the offer "
                                   "does not hold\n"),
            std::string::npos)
      << printed(receiver, sender);
  EXPECT_FALSE(fs::exists(dir_ / "got" / "b.txt")) << "nothing was asked for";
  EXPECT_EQ(slurp(receiver.out).find("nothing selected"), std::string::npos);
  const auto lines = json_lines(receiver.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["event"], "error");
  EXPECT_EQ(lines.back()["transient"], false);
}

// Two files of one name in two offered folders are listed, chosen and reported by their paths.
TEST_F(SendRecvE2e, FilesOfOneNameAreToldApartByTheirPaths) {
  LocalHub hub;
  for (const char* folder : {"a", "b"}) {
    fs::create_directories(dir_ / folder);
    std::ofstream(dir_ / folder / "x.txt") << folder;
  }
  auto [sender, receiver] = start_both({"--yes", "send", (dir_ / "a").string(), (dir_ / "b").string()},
                                       {"--yes", "recv", "--out", (dir_ / "got").string(), "--files", "1"},
                                       {"--code", "SAMENAMEDFILESCODEQZWKPLMRTVB", "--signal", hub.url(), "--wait", "20"});
  ASSERT_EQ(wait_for(receiver, 30s), 0) << printed(receiver, sender);
  ASSERT_EQ(wait_for(sender, 30s), 0) << printed(receiver, sender);
  EXPECT_NE(slurp(receiver.err).find("offered files (2):\n  [0] a/x.txt (1 B)\n  [1] b/x.txt (1 B)\n"), std::string::npos)
      << slurp(receiver.err);
  EXPECT_EQ(slurp(receiver.out), "receive complete (1 file(s)):\n  b/x.txt\n");
  EXPECT_EQ(slurp(dir_ / "got" / "b" / "x.txt"), "b");
  EXPECT_FALSE(fs::exists(dir_ / "got" / "a" / "x.txt"));
}

// A file saved under a numbered name because its own was taken is told by where it went: the
// result lines name the saved path (with the offered name beside it), and --json gives it as
// "savedAs" in its "file" event and in "done", beside the offered names. For a lone file, a file
// of a folder, and two offered files of one name.
TEST_F(SendRecvE2e, FilesSavedUnderANumberedNameAreToldWhereTheyWent) {
  LocalHub hub;
  struct Case {
    const char* what;
    std::vector<std::string> sent;             // below dir_/src/<case>
    std::vector<std::string> already;          // already in the destination, other bytes
    std::vector<std::string> files, saved_as;  // "done"
  };
  const std::vector<Case> cases = {
      {"a lone file", {"med.bin"}, {"med.bin"}, {"med.bin"}, {"med (1).bin"}},
      {"a folder", {"big/a.bin", "big/b.bin"}, {"big/b.bin"}, {"big/a.bin", "big/b.bin"}, {"big/a.bin", "big/b (1).bin"}},
      {"two files of one name", {"one/y.bin", "two/y.bin"}, {}, {"y.bin", "y.bin"}, {"y.bin", "y (1).bin"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const bool json : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (json ? ", --json" : ", text"));
      const std::string tag = std::to_string(n++);
      const fs::path src = dir_ / "src" / tag, got = dir_ / "got" / tag;
      for (const auto& rel : c.sent) {
        fs::create_directories((src / rel).parent_path());
        std::ofstream(src / rel, std::ios::binary) << "sent " << rel;
      }
      for (const auto& rel : c.already) {
        fs::create_directories((got / rel).parent_path());
        std::ofstream(got / rel, std::ios::binary) << "the user's own " << rel;
      }
      std::vector<std::string> send_args{"--yes", "send"};
      if (c.sent.size() == 1 || c.sent[0].starts_with("one/")) {
        for (const auto& rel : c.sent) send_args.push_back((src / rel).string());
      } else {
        send_args.push_back((src / "big").string());
      }
      std::vector<std::string> recv_args{"--yes", "recv", "--out", got.string()};
      if (json) recv_args.insert(recv_args.begin(), "--json");
      auto [sender, receiver] =
          start_both(send_args, recv_args, {"--code", "SAVEDNAMESTOLDCODEQZWKPLMRTV" + tag, "--signal", hub.url(), "--wait", "30"});
      ASSERT_EQ(wait_for(receiver, 60s), 0) << printed(receiver, sender);
      ASSERT_EQ(wait_for(sender, 30s), 0) << printed(receiver, sender);
      for (const auto& rel : c.already) EXPECT_EQ(slurp(got / rel), "the user's own " + rel);
      for (std::size_t i = 0; i < c.saved_as.size(); ++i) {
        const std::string& sent = c.sent[i];
        EXPECT_EQ(slurp(got / c.saved_as[i]), "sent " + sent) << c.saved_as[i];
      }
      if (!json) {
        std::string want = "receive complete (" + std::to_string(c.files.size()) + " file(s)):\n";
        for (std::size_t i = 0; i < c.files.size(); ++i) {
          want += "  " + c.saved_as[i];
          if (c.saved_as[i] != c.files[i]) want += " (offered as " + c.files[i] + ")";
          want += "\n";
        }
        EXPECT_EQ(slurp(receiver.out), want);
        continue;
      }
      const auto lines = json_lines(receiver.out);
      std::vector<std::string> told;
      for (const auto& line : lines) {
        if (line["event"] == "file") told.push_back(line.value("savedAs", "?") + " as " + line.value("name", "?"));
      }
      std::vector<std::string> want_told;
      for (std::size_t i = 0; i < c.files.size(); ++i) want_told.push_back(c.saved_as[i] + " as " + c.files[i]);
      EXPECT_EQ(told, want_told) << slurp(receiver.out);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back()["files"], nlohmann::json(c.files));
      EXPECT_EQ(lines.back()["savedAs"], nlohmann::json(c.saved_as));
    }
  }
}

// A code's receiver role is held (here by a receiver that waits in the room; a window that
// hosts one receiver at a time holds it the same way while it sends): a second receiver is told
// at once what the hub said, and ends with it when its wait is over.
TEST_F(SendRecvE2e, ASecondReceiverIsToldTheCodeIsInUse) {
  LocalHub hub;
  const std::string code = "SECONDRECEIVERCODEQZWKPLMRTV";
  Proc first = start("first", {"--yes", "recv", "--out", (dir_ / "first").string(), "--code", code, "--signal",
                               hub.url(), "--wait", "30"});
  ASSERT_TRUE(testkit::eventually([&] { return slurp(first.err).find("connecting") != std::string::npos; }, 20s));
  std::this_thread::sleep_for(1500ms);  // its join reaches the hub
  const auto started = std::chrono::steady_clock::now();
  Proc second = start("second", {"--json", "--yes", "recv", "--out", (dir_ / "second").string(), "--code", code,
                                 "--signal", hub.url(), "--wait", "5"});
  const std::string told =
      "the hub refuses this receiver: this code is already in use (another receiver holds the code, and its sender "
      "takes one at a time); asking again until the wait ends…\n";
  EXPECT_TRUE(testkit::eventually([&] { return slurp(second.err).find(told) != std::string::npos; }, 4s))
      << slurp(second.err);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(wait_for(second, 20s), 1) << slurp(second.err);
  const std::string err = slurp(second.err);
  EXPECT_NE(err.find("nilvo: error: signal: this code is already in use\n"), std::string::npos) << err;
  EXPECT_EQ(err.find(told), err.rfind(told)) << "told once: " << err;
  const auto lines = json_lines(second.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["message"], "signal: this code is already in use");
  ::kill(first.pid, SIGKILL);
  wait_for(first, 5s);
}

// The code every hub-fault case uses (long enough for a public hub).
const std::string kFaultCode = "HUBFAULTSROOMCODEQZWKPLMRTVBNM";

// How long a command ran: the exit status, and whether it ended within `limit`.
struct Timed {
  int status = -1;
  std::chrono::steady_clock::duration took{};
};

class HubFaults : public SendRecvE2e {
 protected:
  Timed run_for(const std::string& who, std::vector<std::string> args, std::chrono::seconds limit) {
    const auto start_at = std::chrono::steady_clock::now();
    Proc p = start(who, std::move(args));
    Timed t;
    t.status = wait_for(p, limit);
    t.took = std::chrono::steady_clock::now() - start_at;
    err_[who] = slurp(p.err);
    out_[who] = slurp(p.out);
    return t;
  }
  std::map<std::string, std::string> err_, out_;
};

// A listener that accepts TCP and never answers the upgrade: both commands end within about
// --wait with the dial's own text, instead of waiting minutes.
TEST_F(HubFaults, SilentHubEndsWithinTheWait) {
  FakeHub hub({FakeHub::Step{}});
  for (const std::string cmd : {"recv", "send"}) {
    std::vector<std::string> args{"--yes", cmd, "--code", kFaultCode, "--signal", hub.url(), "--wait", "3"};
    if (cmd == "send") {
      std::ofstream(dir_ / "one.bin") << "x";
      args.insert(args.begin() + 2, (dir_ / "one.bin").string());
    }
    const Timed t = run_for(cmd, args, 25s);
    EXPECT_EQ(t.status, 1) << err_[cmd];
    EXPECT_LT(t.took, 12s) << err_[cmd];
    EXPECT_NE(err_[cmd].find("nilvo: error: signal dial: the hub did not answer the opening handshake within 3 s\n"),
              std::string::npos)
        << err_[cmd];
    EXPECT_EQ(err_[cmd].find("reconnecting"), std::string::npos) << err_[cmd];
  }
}

// A hub's error text may try to clear the screen, set the title and forge a success line: the
// final error line shows it sanitised; the JSON error event carries it whole and valid.
TEST_F(HubFaults, HostileHubTextIsSanitisedOnTheTerminal) {
  const std::string hostile = "\x1b[2J\x1b]0;pwned\x07\rsend complete\nnilvo: \x08\xe2\x80\xae this code is already in use";
  FakeHub hub({FakeHub::Step{true, signal::error_frame(kFaultCode, hostile)}});
  std::ofstream(dir_ / "one.bin") << "x";
  const Timed t = run_for("sender", {"--json", "--yes", "send", (dir_ / "one.bin").string(), "--code", kFaultCode,
                                     "--signal", hub.url(), "--wait", "5"},
                          25s);
  const std::string& err = err_["sender"];
  EXPECT_EQ(t.status, 1) << err;
  EXPECT_LT(t.took, 10s) << err;
  // The hub's bytes never reach the terminal raw (the meter's own line erasing aside).
  EXPECT_EQ(err.find_first_of("\x1b\x07\x08"), std::string::npos) << err;
  EXPECT_EQ(err.find("\xe2\x80\xae"), std::string::npos) << err;
  const auto at = err.rfind("nilvo: error: ");
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find_first_of("\r\n", at), err.size() - 1) << err;
  EXPECT_NE(err.find("nilvo: error: signal: \\u{1b}[2J\\u{1b}]0;pwned\\u{7}\\u{d}send complete\\u{a}nilvo: "
                     "\\u{8}\\u{202e} this code is already in use\n"),
            std::string::npos)
      << err;
  const auto lines = json_lines(dir_ / "sender.out");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["event"], "error");
  EXPECT_EQ(lines.back()["message"], "signal: " + hostile);
}

// A hub address where nothing listens is retried for the wait and then named with what the dial
// met; a plain web server there (404) is no hub, said at once and not retried.
TEST_F(HubFaults, AHubThatIsDownOrNotAHubIsNamedWithWhatItAnswered) {
  asio::io_context io;
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string closed_port = std::to_string(closed.local_endpoint().port());
  closed.close();
  FakeHub web({FakeHub::Step{}}, "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 9\r\n"
                                "Connection: close\r\n\r\nnot here\n");
  struct Case {
    std::string who, url;
    std::string error;
    bool transient;
    std::chrono::seconds at_least, below;
  } cases[] = {
      {"down", "ws://127.0.0.1:" + closed_port + "/ws",
       "nilvo: error: the hub could not be reached in the 4 s wait: signal dial 127.0.0.1:" + closed_port +
           ": Connection refused\n",
       true, 3s, 10s},
      {"web", web.url(),
       "nilvo: error: signal dial: HTTP error: 404 Not Found from " + web.url() +
           " \xE2\x80\x94 no nilvo hub answers at that address\n",
       false, 0s, 4s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    const Timed t = run_for(c.who, {"--json", "--yes", "recv", "--code", kFaultCode, "--signal", c.url, "--wait", "4"},
                            25s);
    const std::string& err = err_[c.who];
    EXPECT_EQ(t.status, 1) << err;
    EXPECT_GE(t.took, c.at_least) << err;
    EXPECT_LT(t.took, c.below) << err;
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_EQ(err.find("timed out waiting for peer"), std::string::npos) << err;
    if (!c.transient) {
      EXPECT_EQ(err.find("reconnecting"), std::string::npos) << err;
    }
    const auto lines = json_lines(dir_ / (c.who + ".out"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["event"], "error");
    EXPECT_EQ(lines.back()["transient"], c.transient);
  }
  EXPECT_EQ(web.connections(), 1u) << "the 404 was not retried";
}

// Settings and refusals that no retry mends end the command at once with their own text.
TEST_F(HubFaults, PermanentRefusalsAreNotRetried) {
  LocalHub hub;
  const std::string http_url = "http" + hub.url().substr(2);
  struct Case {
    std::string signal;
    std::string code;
    std::string error;
  } cases[] = {
      {"notaurl", kFaultCode, "nilvo: error: signal dial: bad url: "},
      {http_url, kFaultCode, "nilvo: error: signal dial: URL error: unsupported URL scheme: http\n"},
      {hub.url(), std::string(200, 'C'), "nilvo: error: signal: code too long\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string who = "refused" + std::to_string(n++);
    const Timed t = run_for(who, {"--json", "--yes", "recv", "--code", c.code, "--signal", c.signal, "--wait", "20"},
                            25s);
    EXPECT_EQ(t.status, 1) << err_[who];
    EXPECT_LT(t.took, 10s) << err_[who];
    EXPECT_NE(err_[who].find(c.error), std::string::npos) << err_[who];
    EXPECT_EQ(err_[who].find("reconnecting"), std::string::npos) << err_[who];
    EXPECT_NE(out_[who].find(R"("transient":false)"), std::string::npos) << out_[who];
  }
}

// A receiver whose code another receiver holds is refused while that pair is live; when the
// room frees and still no sender comes by the deadline, it is told it lost the code, once.
TEST_F(HubFaults, ReceiverThatLosesTheCodeIsToldSo) {
  const std::string in_use = signal::error_frame(kFaultCode, "this code is already in use");
  FakeHub hub({FakeHub::Step{true, in_use}, FakeHub::Step{true, in_use}, FakeHub::Step{true, in_use},
               FakeHub::Step{true, std::nullopt}});
  const Timed t =
      run_for("late", {"--yes", "recv", "--code", kFaultCode, "--signal", hub.url(), "--wait", "4"}, 25s);
  const std::string& err = err_["late"];
  EXPECT_EQ(t.status, 1) << err;
  EXPECT_LT(t.took, 12s) << err;
  EXPECT_NE(err.find("nilvo: error: signal: this code is already in use\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("timed out waiting for peer"), std::string::npos) << err;
  EXPECT_EQ(err.find("reconnecting"), std::string::npos) << err;
}

// Nobody comes: the room wait bounds the whole run, not each attempt, and a wait that ran out
// is not retried. Without --wait a send waits 60 s and a receive 30 s.
TEST_F(HubFaults, WaitBoundsTheWholeRunWhenNobodyComes) {
  LocalHub hub;
  std::ofstream(dir_ / "one.bin") << "x";
  struct Case {
    std::string who;
    std::string cmd;
    std::optional<std::string> wait;
    std::chrono::seconds at_least, below;
  } cases[] = {
      {"send10", "send", "10", 9s, 15s},
      {"recv10", "recv", "10", 9s, 15s},
      {"send-default", "send", std::nullopt, 59s, 66s},
      {"recv-default", "recv", std::nullopt, 29s, 36s},
  };
  // All at once, each in a room of its own, each timed by a watcher of its own.
  struct Run {
    Proc proc;
    int status = -1;
    std::chrono::steady_clock::duration took{};
  };
  std::vector<Run> runs(std::size(cases));
  std::vector<std::thread> watchers;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string code = kFaultCode + "WAIT" + std::to_string(i);
    std::vector<std::string> args{"--yes", c.cmd, "--code", code, "--signal", hub.url()};
    if (c.cmd == "send") args.insert(args.begin() + 2, (dir_ / "one.bin").string());
    if (c.wait) {
      args.push_back("--wait");
      args.push_back(*c.wait);
    }
    const auto at = std::chrono::steady_clock::now();
    runs[i].proc = start(c.who, args);
    watchers.emplace_back([&run = runs[i], at] {
      run.status = wait_for(run.proc, 90s);
      run.took = std::chrono::steady_clock::now() - at;
    });
  }
  for (auto& w : watchers) w.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const int status = runs[i].status;
    const auto took = runs[i].took;
    const std::string err = slurp(runs[i].proc.err);
    const std::string timing = c.who + " ended after " + std::to_string(std::chrono::duration<double>(took).count()) + " s";
    std::cout << timing << "\n";
    SCOPED_TRACE(timing);
    EXPECT_EQ(status, 1) << err;
    EXPECT_GE(took, c.at_least) << err;
    EXPECT_LT(took, c.below) << err;
    EXPECT_NE(err.find("nilvo: error: timed out waiting for peer\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("reconnecting"), std::string::npos) << err;
  }
}

// Route choices on the two sides, as a table. Where no route is open to both (transports
// forced apart, a side that stays off relays against one that takes only the hub's relay,
// --force-turn with no TURN server), each side says so at once with the settings of both and
// ends without a retry, well inside its --wait. Where one is (an automatic or HTTPS ladder
// against a side that forces HTTPS or the relay), the ladder goes straight to it and the file
// arrives. The paranoid profile stays off the relay that a plain QUIC pair falls back to.
struct RouteCase {
  std::string name;
  std::vector<std::string> send_args, recv_args;
  std::string send_says, recv_says;  // both empty: the file arrives
  std::string via;                   // then: the route both name
  std::vector<std::string> env{};
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

std::vector<RouteCase> route_cases() {
  const std::string https_side = "the peer forces another transport, QUIC (UDP), and this side HTTPS (TCP)";
  const std::string quic_side = "the peer forces another transport, HTTPS (TCP), and this side QUIC (UDP)";
  const std::string paranoid_words = "stays off relays (--security-profile paranoid)";
  const std::string relay_words = "takes only the hub's relay (--relay)";
  const std::string no_relay_fallback = "takes no relay through the hub (--no-relay-fallback)";
  const std::string no_route = ": no route is open to both";
  const std::vector<std::string> no_check{"NILVO_FORCE_RELAY_FALLBACK=1"};
  return {
      {"HttpsAgainstQuic", {"--transport", "https"}, {"--transport", "quic"}, https_side, quic_side, ""},
      {"QuicAgainstHttps", {"--transport", "quic"}, {"--transport", "https"}, quic_side, https_side, ""},
      {"ParanoidAgainstRelay", {"--security-profile", "paranoid"}, {"--relay"},
       "the receiver " + relay_words + ", and this side " + paranoid_words + no_route +
           " \xE2\x80\x94 try another --security-profile here, or without --relay there",
       "the sender " + paranoid_words + ", and this side " + relay_words + no_route +
           " \xE2\x80\x94 try without --relay here, or another --security-profile there",
       ""},
      {"RelayAgainstParanoid", {"--relay"}, {"--security-profile", "paranoid"},
       "the receiver " + paranoid_words + ", and this side " + relay_words + no_route,
       "the sender " + relay_words + ", and this side " + paranoid_words + no_route, ""},
      {"NoRelayFallbackAgainstRelay", {"--no-relay-fallback"}, {"--relay"},
       "the receiver " + relay_words + ", and this side " + no_relay_fallback + no_route +
           " \xE2\x80\x94 try without --no-relay-fallback here, or without --relay there",
       "the sender " + no_relay_fallback + ", and this side " + relay_words + no_route, ""},
      {"QuicWithoutFallbackAgainstRelay", {"--transport", "quic", "--no-relay-fallback"}, {"--relay"},
       "the receiver " + relay_words + ", and this side forces QUIC (--transport quic) and " + no_relay_fallback +
           no_route,
       "the sender forces QUIC (--transport quic) and " + no_relay_fallback + ", and this side " + relay_words +
           no_route,
       ""},
      {"ForceTurnWithoutATurnServer", {"--force-turn"}, {},
       "--force-turn: no TURN server is known (the hub offers none, and NILVO_TURN_URL names none)",
       "the sender refused its own connection settings (its output says why), so no route is open to both", ""},
      {"ParanoidQuicPairWhoseIceFails", {"--security-profile", "paranoid", "--transport", "quic"},
       {"--transport", "quic"},
       "ICE connectivity failed and relay fallback is disabled (this side stays off relays: --security-profile "
       "paranoid)",
       "ICE connectivity failed and relay fallback is disabled (the peer takes no relay)", "", no_check},
      {"QuicPairWhoseIceFails", {"--transport", "quic"}, {"--transport", "quic"}, "", "", "relay (QUIC)", no_check},
      {"AutoAgainstRelay", {}, {"--relay"}, "", "", "relay (QUIC)"},
      {"HttpsAgainstRelay", {"--transport", "https"}, {"--relay"}, "", "", "relay (QUIC)"},
      {"RelayAgainstAuto", {"--relay"}, {}, "", "", "relay (QUIC)"},
      {"AutoAgainstHttps", {}, {"--transport", "https"}, "", "", "HTTPS (TCP)"},
  };
}

class RouteChoices : public HubFaults, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteChoices, EitherMeetAtOnceOrEndAtOnceOnBothSides) {
  const RouteCase& c = GetParam();
  LocalHub hub;
  std::ofstream(dir_ / "one.bin") << "x";
  const std::string code = kFaultCode + "ROUTES" + c.name;
  const std::vector<std::string> common{"--code", code, "--signal", hub.url(), "--wait", "15"};
  std::vector<std::string> send{"--json", "--yes", "send", (dir_ / "one.bin").string()};
  send.insert(send.end(), c.send_args.begin(), c.send_args.end());
  send.insert(send.end(), common.begin(), common.end());
  std::vector<std::string> recv{"--json", "--yes", "recv", "--out", (dir_ / "got").string()};
  recv.insert(recv.end(), c.recv_args.begin(), c.recv_args.end());
  recv.insert(recv.end(), common.begin(), common.end());
  const auto started = std::chrono::steady_clock::now();
  Proc sender = start("sender", send, c.env);
  Proc receiver = start("receiver", recv, c.env);
  const int rs = wait_for(receiver, 60s);
  const int ss = wait_for(sender, 30s);
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string both = printed(receiver, sender);
  const bool meets = c.send_says.empty();
  EXPECT_EQ(ss, meets ? 0 : 1) << both;
  EXPECT_EQ(rs, meets ? 0 : 1) << both;
  // At once: well before either side's 15 s wait has run out.
  EXPECT_LT(took, meets ? 14s : 10s) << both;
  for (const Proc* p : {&sender, &receiver}) {
    EXPECT_EQ(slurp(p->err).find("reconnecting"), std::string::npos) << both;
    const auto lines = json_lines(p->out);
    ASSERT_FALSE(lines.empty()) << both;
    if (meets) {
      EXPECT_NE(slurp(p->err).find("connected via " + c.via), std::string::npos) << both;
      EXPECT_EQ(lines.back()["event"], "done") << both;
    } else {
      EXPECT_EQ(slurp(p->err).find("connected via"), std::string::npos) << both;
      EXPECT_EQ(lines.back()["event"], "error") << both;
      EXPECT_EQ(lines.back()["transient"], false) << both;
    }
  }
  if (!meets) {
    EXPECT_NE(slurp(sender.err).find("nilvo: error: " + c.send_says), std::string::npos) << both;
    EXPECT_NE(slurp(receiver.err).find("nilvo: error: " + c.recv_says), std::string::npos) << both;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RouteChoices, ::testing::ValuesIn(route_cases()),
                         [](const auto& info) { return info.param.name; });

// Entries the walk leaves out (control characters in names, symbolic links) are named on the
// sender, sanitised; a send that keeps no file at all fails before it connects.
TEST_F(HubFaults, SkippedEntriesAreNamedAndAnEmptyOfferFails) {
  LocalHub hub;
  const fs::path only = dir_ / "only";
  fs::create_directories(only);
  std::ofstream(only / "bad\nname") << "x";
  std::ofstream(only / "\x1b[31mred") << "x";
  std::ofstream(only / "evil\xe2\x80\xaetxt.exe") << "x";
  fs::create_symlink("/etc/hostname", only / "link");
  const Timed t = run_for("empty", {"--yes", "send", only.string(), "--code", kFaultCode, "--signal", hub.url(),
                                    "--wait", "20"},
                          25s);
  const std::string& err = err_["empty"];
  EXPECT_EQ(t.status, 1) << err;
  EXPECT_LT(t.took, 10s) << err;
  EXPECT_EQ(err.find_first_of("\x1b\r"), std::string::npos) << err;
  for (const std::string note : {"note: not sent: only/bad\\u{a}name (name not usable on the receiver)\n",
                                 "note: not sent: only/\\u{1b}[31mred (name not usable on the receiver)\n",
                                 "note: not sent: only/evil\\u{202e}txt.exe (name not usable on the receiver)\n",
                                 "note: not sent: only/link (symlink)\n"}) {
    EXPECT_NE(err.find(note), std::string::npos) << note << "\n" << err;
  }
  EXPECT_NE(err.find("nilvo: error: no files to send (folder empty or all entries skipped)\n"), std::string::npos)
      << err;
  EXPECT_EQ(slurp(dir_ / "empty.out").find("send complete"), std::string::npos);

  // With one good file beside them the rest is sent and both sides say how many entries were
  // left out; the sender fails unless --skip-unsendable accepts that.
  std::ofstream(only / "good.txt") << "good";
  for (const bool accepted : {false, true}) {
    SCOPED_TRACE(accepted ? "--skip-unsendable" : "plain");
    const std::string tag = accepted ? "accepted" : "partial";
    const fs::path got = dir_ / ("got-" + tag);
    fs::create_directories(got);
    const std::string code = kFaultCode + "PARTIAL" + tag;
    std::vector<std::string> send_args{"--json", "--yes", "send", only.string(), "--code", code, "--signal", hub.url(),
                                       "--wait", "30"};
    if (accepted) send_args.push_back("--skip-unsendable");
    Proc sender = start(tag, send_args);
    Proc receiver = start(tag + "-recv", {"--json", "--yes", "recv", "--out", got.string(), "--code", code, "--signal",
                                          hub.url(), "--wait", "30"});
    const int rs = wait_for(receiver, 30s);
    const int ss = wait_for(sender, 20s);
    const std::string serr = slurp(sender.err);
    const std::string rerr = slurp(receiver.err);
    const std::string both = serr + "\n---\n" + rerr;
    EXPECT_EQ(rs, 0) << both;
    EXPECT_EQ(ss, accepted ? 0 : 1) << both;
    EXPECT_EQ(slurp(got / "only" / "good.txt"), "good");
    EXPECT_NE(serr.find("note: not sent: only/link (symlink)\n"), std::string::npos) << both;
    EXPECT_NE(rerr.find("note: the sender left out 4 folder entries that cannot be sent"), std::string::npos) << both;
    const auto rlines = json_lines(receiver.out);
    ASSERT_FALSE(rlines.empty());
    EXPECT_EQ(rlines.back()["event"], "done");
    EXPECT_EQ(rlines.back()["skipped"], 4);
    const auto slines = json_lines(sender.out);
    ASSERT_FALSE(slines.empty());
    if (accepted) {
      EXPECT_EQ(slines.back()["event"], "done");
      EXPECT_EQ(slines.back()["skipped"], 4);
      EXPECT_NE(serr.find("note: left out 4 folder entries that cannot be sent (named above)\n"), std::string::npos)
          << serr;
    } else {
      EXPECT_EQ(slines.back()["event"], "error");
      EXPECT_NE(serr.find("nilvo: error: left out 4 folder entries that cannot be sent (named above); everything "
                          "else was sent — pass --skip-unsendable to accept that\n"),
                std::string::npos)
          << serr;
    }
  }

  // A batch runs every job, then ends the same way when a walk left entries out.
  const fs::path got = dir_ / "got-batch";
  fs::create_directories(got);
  const std::string code = kFaultCode + "PARTIALBATCH";
  const fs::path queue = dir_ / "queue.json";
  std::ofstream(queue) << nlohmann::json::array({{{"code", code}, {"files", {only.string()}}}}).dump();
  Proc batch = start("batch", {"--yes", "batch", queue.string(), "--signal", hub.url(), "--wait", "30"});
  Proc receiver = start("batch-recv", {"--yes", "recv", "--out", got.string(), "--code", code, "--signal", hub.url(),
                                       "--wait", "30"});
  EXPECT_EQ(wait_for(receiver, 30s), 0) << slurp(receiver.err);
  const int bs = wait_for(batch, 20s);
  EXPECT_EQ(bs, 1) << slurp(batch.err);
  EXPECT_EQ(slurp(got / "only" / "good.txt"), "good");
  EXPECT_NE(slurp(batch.out).find("batch complete (1 jobs)"), std::string::npos) << slurp(batch.out);
  EXPECT_NE(slurp(batch.err).find("nilvo: error: left out 4 folder entries that cannot be sent"), std::string::npos)
      << slurp(batch.err);
}

}  // namespace
}  // namespace nilvo::cli
