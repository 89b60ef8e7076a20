// The machine-tool routes over a real socket: room codes, the interface list (in a network
// namespace of its own), the diagnostics summary and clear.
#include "webd/machine/machine_routes.hpp"

#include "agent/runner/ledger_files.hpp"
#include "agent/runner/ledger_record.hpp"
#include "agent/session/diagnostics_log.hpp"
#include "core/atomic_file.hpp"
#include "core/userdirs.hpp"
#include "core/word_list.hpp"
#include "webd/tests/support/live_daemon.hpp"
#include "tests/testkit/netns.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <algorithm>

namespace nilvo::webd {
namespace {

namespace fs = std::filesystem;
using testing::LiveDaemon;

// One daemon answers every row, and the shared `seen` set demands that all seven codes differ. The
// style is compared after percent-decoding and with case: "w%6Frds" decodes to "words" and gives
// words, while "Words", "random" and an empty value fall back to the plain form instead of being
// refused.
TEST(MachineRoutes, GencodeStyles) {
  LiveDaemon d;
  const std::set<std::string_view> list(core::kWordList.begin(), core::kWordList.end());
  struct Case {
    std::string target;
    bool words;
  } cases[] = {{"/api/gencode?style=words", true},  {"/api/gencode?other=1&style=words", true},
               {"/api/gencode", false},             {"/api/gencode?style=Words", false},
               {"/api/gencode?style=random", false}, {"/api/gencode?style=", false},
               {"/api/gencode?style=w%6Frds", true}};
  std::set<std::string> seen;
  for (const auto& c : cases) {
    auto r = d.get(c.target);
    ASSERT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.header("cache-control"), "no-store") << c.target;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.target;
    const std::string code = nlohmann::json::parse(r.body).at("code");
    EXPECT_TRUE(seen.insert(code).second) << "repeated " << code;
    if (c.words) {
      // Eleven hyphens separate twelve words. Only the first word is looked up in the list; the
      // character check covers the rest.
      EXPECT_EQ(std::count(code.begin(), code.end(), '-'), 11) << code;
      EXPECT_TRUE(list.contains(code.substr(0, code.find('-')))) << code;
      EXPECT_EQ(code.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string::npos) << code;
    } else {
      // The base32 alphabet has 32 symbols of 5 bits each, so 30 characters carry 150 bits.
      EXPECT_EQ(code.size(), 30u) << code;
      EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << code;
    }
  }
  // A repeated `style` is refused even when both values agree, whereas the unknown `other` above
  // is ignored.
  auto twice = d.get("/api/gencode?style=words&style=words");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `style`");
  EXPECT_EQ(d.get("/api/gencode?style=%zz").status, 400);
  // Behind the access-token gate like every route.
  EXPECT_EQ(d.request(net::http::verb::get, "/api/gencode").status, 401);
}

// The list depends on the machine, so the daemon runs in a namespace whose addresses are all set
// here. All three links are made as the same kind of veth pair, so what marks docker0 and br-x as
// virtual, and eth0 as not, cannot be the kind of link.
TEST(MachineRoutes, InterfacesInANamespace) {
  NILVO_SKIP_WITHOUT_NETNS();
  testkit::Topology topo;
  auto a = topo.add_namespace("a");
  auto b = topo.add_namespace("b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(topo.add_veth({*a, "eth0", "10.9.0.1/24"}, {*b, "eth0", "10.9.0.2/24"}));
  ASSERT_TRUE(topo.add_veth({*a, "docker0", "172.17.0.1/16"}, {*b, "d0", "172.17.0.2/16"}));
  ASSERT_TRUE(topo.add_veth({*a, "br-x", "172.18.0.1/16"}, {*b, "bx", "172.18.0.2/16"}));
  // The daemon is built inside the callback so that it sees the interfaces of `a`; only the
  // reply's text leaves the namespace.
  auto body = testkit::in_netns(*a, [] {
    LiveDaemon d;
    auto r = d.get("/api/interfaces");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    return r.body;
  });
  ASSERT_TRUE(body) << body.error();
  const auto list = nlohmann::json::parse(*body).at("interfaces");
  std::vector<std::string> order;
  for (const auto& e : list) {
    if (e.at("ip").get<std::string>().find(':') != std::string::npos) continue;  // IPv6 depends on the kernel
    order.push_back(e.at("name").get<std::string>() + " " + e.at("ip").get<std::string>() +
                    (e.at("reachable").get<bool>() ? " r" : " u") + (e.at("virtual").get<bool>() ? "v" : ""));
    EXPECT_TRUE(e.at("index").is_number_unsigned()) << e;
  }
  // A vector keeps the order part of the check: ordinary links first, then virtual ones, loopback
  // last.
  EXPECT_EQ(order, (std::vector<std::string>{"eth0 10.9.0.1 r", "docker0 172.17.0.1 rv", "br-x 172.18.0.1 rv",
                                             "lo 127.0.0.1 u"}));
}

// The config root, active account, ledger buffer and enabled flag belong to the whole process, so
// they are reset around each test to keep one test's state out of the next.
class DiagnosticsRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = core::make_private_temp_dir(fs::temp_directory_path(), "webd-diag-");
    ASSERT_TRUE(made);
    tmp_ = *made;
    ::setenv("NILVO_CONFIG_ROOT", (tmp_ / "root").c_str(), 1);
    core::set_active_account(std::nullopt);
    agent::ledger_clear_buffer();
  }
  void TearDown() override {
    core::set_active_account(std::nullopt);
    agent::ledger_clear_buffer();
    agent::set_diagnostics_enabled(false);
    ::unsetenv("NILVO_CONFIG_ROOT");
    fs::remove_all(tmp_);
  }
  fs::path tmp_;
};

TEST_F(DiagnosticsRoutes, SummaryAndClear) {
  LiveDaemon d;
  agent::set_diagnostics_enabled(true);
  auto none = d.get("/api/diagnostics");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.header("cache-control"), "no-store");
  // The exact text can be compared because nlohmann's default object writes its keys sorted. With
  // no segments, `newest` and `oldest` are null, not 0.
  EXPECT_EQ(none.body,
            R"({"buffered":0,"bytes":0,"enabled":true,"newest":null,"oldest":null,"persisted":false,"rows":0,"segments":0,"stored":0,"storedBytes":0,"unsaved":0})");

  core::set_active_account("diag-user");
  const fs::path dir = *core::profile_dir() / "diagnostics";
  fs::create_directories(dir);
  // Seven files of ten bytes, of which three have a segment's name: "ledger-", a number, and
  // perhaps a suffix such as "-2". Hence 3 segments and 30 bytes below.
  for (const char* name : {"ledger-1700000000.nvp", "ledger-1700000500-2.nvp", "ledger-1600000000.nvp", "salt.nvp",
                           "x.nvtmp", "ledger-abc.nvp", "notes.txt"}) {
    std::ofstream(dir / name) << "0123456789";
  }
  auto some = nlohmann::json::parse(d.get("/api/diagnostics").body);
  EXPECT_EQ(some.at("segments"), 3);
  EXPECT_EQ(some.at("bytes"), 30);
  EXPECT_EQ(some.at("rows"), 0) << "undecodable segments count no rows";
  // The times come from the file names; the files themselves were written just now.
  EXPECT_EQ(some.at("oldest"), 1600000000);
  EXPECT_EQ(some.at("newest"), 1700000500);
  EXPECT_EQ(some.at("persisted"), false) << "no profile key held";

  auto refused = d.post("/api/diagnostics/clear", "{}", false);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "missing or invalid CSRF token");
  EXPECT_TRUE(fs::exists(dir / "salt.nvp"));

  auto cleared = d.post("/api/diagnostics/clear", "{}");
  EXPECT_EQ(cleared.status, 200);
  // `removed` counts the three segments only, though the salt and the .nvtmp file go too. A name
  // that merely resembles a segment, such as ledger-abc.nvp, is kept.
  EXPECT_EQ(cleared.body, R"({"ok":true,"removed":3})");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"ledger-abc.nvp", "notes.txt"}));
  EXPECT_EQ(nlohmann::json::parse(d.get("/api/diagnostics").body).at("segments"), 0);

  core::set_active_account(std::nullopt);
  EXPECT_EQ(d.post("/api/diagnostics/clear", "{}").body, R"({"ok":true,"removed":0})") << "no folder";
}

}  // namespace
}  // namespace nilvo::webd
