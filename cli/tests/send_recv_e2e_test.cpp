// Two `nilvo` processes move a file through an in-process hub on 127.0.0.1: byte-exact, with
// --json lines on standard output, exit status 0 and a delivery receipt; a refused code exits 1
// with an error line.
#include "cli/tests/support/program.hpp"
#include "core/blake3_tree.hpp"
#include "core/integrity.hpp"
#include "net/http_server.hpp"
#include "runtime/runtime.hpp"
#include "signal-server/hub.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace nilvo::cli {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::slurp;

class LocalHub {
 public:
  LocalHub() : rt_(runtime::Runtime::Options{2}) {
    signal_server::HubConfig config;
    config.relay_addr.reset();
    auto built = signal_server::hub_router(std::move(config), {}, rt_.executor());
    if (!built) throw std::runtime_error(built.error());
    router_ = std::move(*built);
    asio::ip::tcp::acceptor acceptor(rt_.context(), {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    rt_.spawn_detached(net::serve_http(std::move(acceptor), router_.router, signal_server::hub_server_options()));
    rt_.start();
  }
  ~LocalHub() {
    rt_.stop();
    rt_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

 private:
  runtime::Runtime rt_;
  signal_server::HubRouter router_;
  std::uint16_t port_ = 0;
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
  std::vector<std::string> send_args{"--json", "--yes", "send", (dir_ / "in" / "data.bin").string()};
  std::vector<std::string> recv_args{"--json", "--yes", "recv", "--out", (dir_ / "got").string()};
  send_args.insert(send_args.end(), common.begin(), common.end());
  recv_args.insert(recv_args.end(), common.begin(), common.end());
  Proc sender = start("sender", send_args);
  Proc receiver = start("receiver", recv_args, {"NILVO_RECEIPT_DIR=" + (dir_ / "receipts").string()});
  const int rs = wait_for(receiver, 120s);
  const int ss = wait_for(sender, 60s);
  const std::string both = "--- receiver:\n" + slurp(receiver.err) + slurp(receiver.out) + "--- sender:\n" +
                           slurp(sender.err) + slurp(sender.out);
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
  Proc later = start("later", {"whoami"});
  EXPECT_EQ(wait_for(later, 30s), 1);
  EXPECT_NE(slurp(later.err).find("not available in this build yet"), std::string::npos);
}

}  // namespace
}  // namespace nilvo::cli
