// The host basket routes over a real socket, on a basket entered in the session table the way
// the host route enters it: listing, removal, clearing, adding picked paths, the plan limit and
// the order of the checks.
#include "webd/transfers/basket.hpp"

#include "signal/cells.hpp"
#include "webd/tests/support/daemon_process.hpp"
#include "webd/tests/support/live_daemon.hpp"
#include "webd/shell/session_table.hpp"
#include "webd/transfers/picked_guard.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <thread>

namespace nilvo::webd {
namespace {

namespace fs = std::filesystem;
using testing::LiveDaemon;

constexpr const char* kId = "T-basket";

struct Hosted {
  testing::TempDir t;
  fs::path root = fs::canonical(t.path);
  LiveDaemon d;
  agent::HostStatePtr host = agent::new_host_state();
  Hosted() {
    fs::create_directories(root / "photos" / "2024");
    fs::create_directories(root / "photos" / "empty");
    std::ofstream(root / "photos" / "2024" / "a.jpg") << "aaaa";
    std::ofstream(root / "one.txt") << "1";
    std::ofstream(root / "big.bin") << std::string(6, 'x');
    for (auto p : {"photos", "one.txt", "big.bin"}) record_picked(*d.state().picked_paths, root / p);
    d.rt().block_on(register_host_catalog(d.state().live, kId, host));
  }
  std::uint64_t version() { return host->subscribe().borrow(); }
  nlohmann::json files() {
    auto r = d.post("/api/host/files", nlohmann::json{{"transferId", kId}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body).at("files");
  }
  testing::Reply add(const std::vector<std::string>& paths, const std::string& id = kId) {
    return d.post("/api/host/add", nlohmann::json{{"transferId", id}, {"paths", paths}}.dump());
  }
};

TEST(Basket, AddListRemoveClear) {
  Hosted h;
  EXPECT_EQ(h.files(), nlohmann::json::array());
  auto added = h.add({(h.root / "photos").string(), (h.root / "one.txt").string(), (h.root / "one.txt").string()});
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.body, R"({"ok":true,"skipped":[]})");
  EXPECT_EQ(agent::empty_dirs_snapshot(*h.host), std::vector<std::string>{"photos/empty"});

  // Pending at once, hashed in the background.
  auto rows = h.files();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].dump(), R"({"hashEtaMs":)" + rows[0].at("hashEtaMs").dump() + R"(,"hashing":)" +
                                rows[0].at("hashing").dump() +
                                R"(,"id":0,"index":0,"name":"a.jpg","relPath":"photos/2024/a.jpg","size":4})");
  EXPECT_EQ(rows[1].at("relPath"), "");
  EXPECT_EQ(rows[2].at("id"), 2) << "the same file twice is two entries";
  const auto all_hashed = [&h] {
    for (const auto& r : h.files())
      if (r.at("hashing") == true) return false;
    return true;
  };
  for (int i = 0; i < 1500 && !all_hashed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const auto& r : h.files()) {
    EXPECT_EQ(r.at("hashing"), false);
    EXPECT_EQ(r.at("hashEtaMs"), 0);
  }

  // Removing from the middle moves the later rows up, keeping their ids; a second removal of the
  // same id changes nothing and signals nothing.
  const auto before = h.version();
  ASSERT_EQ(h.d.post("/api/host/remove", R"({"transferId":"T-basket","id":1})").status, 200);
  rows = h.files();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].at("id"), 2);
  EXPECT_EQ(rows[1].at("index"), 1);
  EXPECT_GT(h.version(), before);
  const auto after = h.version();
  auto again = h.d.post("/api/host/remove", R"({"transferId":"T-basket","id":1})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(h.version(), after);

  // Clearing empties files and folders and signals even an empty basket; ids go on.
  for (int i = 0; i < 2; ++i) {
    const auto v = h.version();
    ASSERT_EQ(h.d.post("/api/host/clear", R"({"transferId":"T-basket"})").status, 200);
    EXPECT_GT(h.version(), v);
  }
  EXPECT_EQ(h.files(), nlohmann::json::array());
  EXPECT_TRUE(agent::empty_dirs_snapshot(*h.host).empty());
  ASSERT_EQ(h.add({(h.root / "one.txt").string()}).status, 200);
  EXPECT_EQ(h.files()[0].at("id"), 3);
}

// The paths the basket offers, as the page shows them (after a reload too): listed once the
// first walk is over, each while something of it is still offered.
TEST(Basket, ThePathsOffered) {
  Hosted h;
  const auto items = [&h] {
    auto r = h.d.post("/api/host/files", nlohmann::json{{"transferId", kId}}.dump());
    auto body = nlohmann::json::parse(r.body);
    return body.contains("items") ? body.at("items") : nlohmann::json();
  };
  EXPECT_TRUE(items().is_null()) << "nothing is walked yet: the offer's paths are not known";
  const std::string photos = (h.root / "photos").string(), one = (h.root / "one.txt").string();
  ASSERT_EQ(h.add({photos, one}).status, 200);
  EXPECT_EQ(items().dump(), nlohmann::json::array({{{"isDir", true}, {"name", "photos"}, {"path", photos}, {"size", 0}},
                                                   {{"isDir", false}, {"name", "one.txt"}, {"path", one}, {"size", 1}}})
                                .dump());
  // Its entry taken off, the file is no longer offered; so is a folder with none of its files left.
  const auto rows = h.files();
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(rows[0].at("name"), "a.jpg");
  ASSERT_EQ(h.d.post("/api/host/remove", nlohmann::json{{"transferId", kId}, {"id", rows[0].at("id")}}.dump()).status, 200);
  ASSERT_EQ(items().size(), 1u);
  EXPECT_EQ(items()[0].at("name"), "one.txt");
  ASSERT_EQ(h.d.post("/api/host/remove", nlohmann::json{{"transferId", kId}, {"id", rows[1].at("id")}}.dump()).status, 200);
  EXPECT_EQ(items(), nlohmann::json::array());
  // Offered again, it is listed again; a cleared basket lists nothing.
  ASSERT_EQ(h.add({one}).status, 200);
  EXPECT_EQ(items().size(), 1u);
  ASSERT_EQ(h.d.post("/api/host/clear", R"({"transferId":"T-basket"})").status, 200);
  EXPECT_EQ(items(), nlohmann::json::array());
}

TEST(Basket, ChecksInOrder) {
  Hosted h;
  const std::string picked = (h.root / "one.txt").string();
  const std::string unpicked = (h.root / "photos" / "2024" / "a.jpg").string();
  struct Case {
    std::string route, body;
    bool csrf;
    int status;
    std::string text;
  } cases[] = {
      {"/api/host/files", "{", false, 400, ""},  // the body before the CSRF header
      {"/api/host/remove", R"({"transferId":"T-basket","id":-1})", true, 422, ""},
      {"/api/host/remove", R"({"transferId":"T-basket","id":1.5})", true, 422, ""},
      {"/api/host/files", R"({"transferId":"nobody"})", false, 403, "missing or invalid CSRF token"},
      {"/api/host/clear", R"({"transferId":"nobody"})", true, 404, "no such host session"},
      {"/api/host/files", R"({"transferId":"t-basket"})", true, 404, "no such host session"},
      {"/api/host/add", nlohmann::json{{"transferId", "nobody"}, {"paths", {unpicked}}}.dump(), true, 403,
       "refusing to host a path not chosen via the file picker: " + unpicked},
      {"/api/host/add", nlohmann::json{{"transferId", kId}, {"paths", {picked, unpicked}}}.dump(), true, 403,
       "refusing to host a path not chosen via the file picker: " + unpicked},
      {"/api/host/add", nlohmann::json{{"transferId", "nobody"}, {"paths", {picked}}}.dump(), true, 404,
       "no such host session"},
  };
  for (const auto& c : cases) {
    auto r = h.d.post(c.route, c.body, c.csrf);
    EXPECT_EQ(r.status, c.status) << c.route << " " << c.body << ": " << r.body;
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text) << c.route << " " << c.body;
    }
  }
  EXPECT_EQ(h.files(), nlohmann::json::array()) << "nothing was added";
  // Once the transfer is gone from the table, its basket is too.
  h.d.rt().block_on([](std::shared_ptr<LiveSessions> live) -> boost::asio::awaitable<void> {
    auto guard = co_await live->table_lock().lock();
    live->table().host_catalogs.erase(kId);
  }(h.d.state().live));
  EXPECT_EQ(h.add({picked}).status, 404);
}

TEST(Basket, WalkFailuresAndPlanLimit) {
  Hosted h;
  // A picked folder the receivers could not name is left out with its name, as a notice.
  const fs::path odd = h.root / "odd:name";
  fs::create_directory(odd);
  std::ofstream(odd / "x") << "x";
  record_picked(*h.d.state().picked_paths, odd);
  signal::session_cell_set("Free", 5);
  auto r = h.add({odd.string(), (h.root / "one.txt").string(), (h.root / "big.bin").string()});
  signal::clear_plan_cell();
  ASSERT_EQ(r.status, 200) << r.body;
  const auto skipped = nlohmann::json::parse(r.body).at("skipped");
  ASSERT_EQ(skipped.size(), 2u) << r.body;
  EXPECT_EQ(skipped[0], "odd:name (name not usable on the receiver)");
  EXPECT_EQ(skipped[1], "big.bin (6 B) exceeds your Free plan limit (5 B) — upgrade at nilvo.app/pricing");
  const auto rows = h.files();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("name"), "one.txt") << "a file at the limit stays";
}

}  // namespace
}  // namespace nilvo::webd
