// The storage tab's multiconnect in a real window with real traffic over two interfaces: in a
// network namespace of the test's own, two interfaces with an address each (the ends of a veth pair) (the window,
// its X server and an S3 server all live there), multiconnect on with both addresses chosen. A
// download spreads its ranges over one connection from each address; the activity page's
// storage card shows one line per address while it runs, each with the bytes that address has
// carried, the server saw requests from both addresses, and the file arrives byte for byte.
#include "gui/main/tests/window_fixture.hpp"

#include "gui/main/tests/storage_rows.hpp"

#include "s3/tests/support/fake_s3.hpp"
#include "tests/testkit/eventually.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace nilvo::gui::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kFirst = "10.61.1.1";
constexpr const char* kSecond = "10.61.2.1";

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The card's line of `ip` ("    ⛓ <ip>: <rate>/s (<bytes>)") once it has carried bytes.
bool carried(const Json& frame, const std::string& ip) {
  const std::string head = "    \xE2\x9B\x93 " + ip + ": ";
  for (const auto& item : frame["items"]) {
    if (item["kind"] != "label") continue;
    const std::string text = item["text"];
    if (text.starts_with(head) && !text.ends_with("(0 B)")) return true;
  }
  return false;
}

// The test's thread enters the namespace before the X server starts, so that the server, the
// window and the S3 server are all started there; it goes home before the namespace goes.
class MulticonnectWindow : public XvfbTest {
 protected:
  void SetUp() override {
    if (auto why = testkit::netns_unavailable()) GTEST_SKIP() << *why;
    auto ns = topo_.add_namespace("mc");
    ASSERT_TRUE(ns.has_value()) << ns.error();
    // The two ends of one veth pair, both in the namespace: an interface for each address.
    const auto made = topo_.exec(*ns, {"ip", "link", "add", "mc0", "type", "veth", "peer", "name", "mc1"});
    ASSERT_TRUE(made.has_value()) << made.error();
    int n = 0;
    for (const char* addr : {kFirst, kSecond}) {
      const std::string dev = "mc" + std::to_string(n++);
      for (const std::vector<std::string>& argv : {std::vector<std::string>{"ip", "addr", "add", std::string(addr) + "/24", "dev", dev},
                                                   std::vector<std::string>{"ip", "link", "set", dev, "up"}}) {
        const auto done = topo_.exec(*ns, argv);
        ASSERT_TRUE(done.has_value()) << done.error();
      }
    }
    home_ns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_ns_, 0);
    auto entered = testkit::enter(*ns);
    ASSERT_TRUE(entered.has_value()) << entered.error();
    XvfbTest::SetUp();
  }
  void TearDown() override {
    if (home_ns_ < 0) return;
    EXPECT_EQ(::setns(home_ns_, CLONE_NEWNET), 0);
    ::close(home_ns_);
    home_ns_ = -1;
  }

  testkit::Topology topo_;
  int home_ns_ = -1;
  testkit::ScratchDir home_{"nilvo-gui-multiconnect"};
};

TEST_F(MulticonnectWindow, ADownloadOverTwoAddressesShowsEachOnTheActivityCard) {
  // 64 MiB in 16 MiB ranges, each answered after a pause, so that the download runs for seconds.
  const std::string object = random_bytes(64 * 1024 * 1024, 61);
  s3::testing::FakeS3 server([&](const s3::testing::FakeRequest& r) {
    if (r.target.find("list-type=2") != std::string::npos)
      return s3::testing::FakeS3::reply(200, "<ListBucketResult><Contents><Key>big.bin</Key><Size>" +
                                                 std::to_string(object.size()) + "</Size></Contents></ListBucketResult>");
    if (r.target.find("big.bin") != std::string::npos && r.method == "HEAD")
      return s3::testing::FakeS3::reply(200, "", {{"Content-Length", std::to_string(object.size())}});
    if (r.target.find("big.bin") != std::string::npos && r.method == "GET") {
      std::this_thread::sleep_for(1200ms);
      const auto range = r.headers.find("range");
      if (range == r.headers.end()) return s3::testing::FakeS3::reply(200, object);
      const std::string v = range->second;  // bytes=a-b
      const auto dash = v.find('-');
      const std::size_t a = std::stoull(v.substr(6, dash - 6));
      const std::size_t b = std::min<std::size_t>(std::stoull(v.substr(dash + 1)), object.size() - 1);
      return s3::testing::FakeS3::reply(
          206, std::string_view(object).substr(a, b - a + 1),
          {{"Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(object.size())}});
    }
    return s3::testing::FakeS3::reply(200, "");
  });

  const fs::path config = home_.path() / "mc-config";
  const fs::path downloads = home_.path() / "mc-downloads";
  fs::create_directories(config);
  fs::create_directories(downloads);
  std::ofstream(config / "gui_settings.json")
      << R"({"show_start_page": false, "security_profile": "standard", "s3_multipath": true, "s3_ifaces": [")" << kFirst
      << R"(", ")" << kSecond << R"("], "s3_dest_dir": ")" << downloads.string() << R"("})";
  const testkit::EnvList env{{"NILVO_CONFIG_ROOT", config.string()},
                             {"NILVO_KEYCHAIN_DIR", (home_.path() / "mc-keychain").string()},
                             {"HOME", home_.path().string()}};
  auto added = testkit::run_command({NILVO_CLI_PATH, "s3", "add", "--name", "twin", "--provider", "minio",
                                     "--endpoint", server.endpoint(), "--allow-http", "--path-style", "--access-key",
                                     "AK", "--secret", "secret", "--bucket", "bucket"},
                                    env);
  ASSERT_TRUE(added && added->status == 0) << (added ? added->err : added.error());

  GuiRun run(display(), home_.path(), {}, "mc");
  const auto ids = nilvo_windows(display(), 5s);
  ASSERT_EQ(ids.size(), 1u) << run.child().err();
  ASSERT_TRUE(run.wait_frame([](const Json& f) { return f["page"] == "send"; })) << run.child().err();
  const auto click = [&](const std::string& kind, const std::string& text) {
    if (!run.wait_frame([&](const Json& f) { return item_of(f, kind, text) != nullptr; }, 30s)) return false;
    std::this_thread::sleep_for(300ms);
    const auto frames = run.frames();
    const Json* item = item_of(frames.back(), kind, text);
    return item != nullptr && click_item(display(), ids[0], *item);
  };
  ASSERT_TRUE(press_keys(display(), ids[0], {"ctrl+4"}));
  ASSERT_TRUE(click("button", "Connect")) << run.child().err();
  ASSERT_TRUE(click_row_entry(run, display(), ids[0], "big.bin", "\xE2\xAC\x87 Download")) << run.child().err();
  ASSERT_TRUE(click("nav", "Activity"));
  auto both = run.wait_frame([](const Json& f) { return carried(f, kFirst) && carried(f, kSecond); }, 60s);
  ASSERT_TRUE(both) << run.frames().back()["items"].dump().substr(0, 4000);
  EXPECT_NE(item_of(*both, "label", "Storages"), nullptr);
  (void)run.screenshot("activity-storage-multiconnect");

  EXPECT_TRUE(testkit::eventually([&] { return read_all(downloads / "big.bin") == object; }, 90s));
  std::set<std::string> peers;
  for (const auto& r : server.requests())
    if (r.method == "GET" && r.target.find("big.bin") != std::string::npos) peers.insert(r.peer);
  EXPECT_EQ(peers, (std::set<std::string>{kFirst, kSecond}));
  EXPECT_EQ(run.terminate(), 0) << run.child().err();
}

}  // namespace
}  // namespace nilvo::gui::testing
