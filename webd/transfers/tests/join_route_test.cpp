// POST /api/join over a real socket (its refusals, the folder guard, what a join leaves in the
// session table), and the request's texts against the daemon's own.
#include "webd/transfers/join_route.hpp"
#include "webd/transfers/picked_guard.hpp"

#include "webd/tests/support/daemon_process.hpp"
#include "webd/tests/support/live_daemon.hpp"
#include "webd/shell/session_table.hpp"
#include "tag/peer_table.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

namespace nilvo::webd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LiveDaemon;

const std::string kCode = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string join_body(const std::string& code, const std::string& dir) {
  return nlohmann::json{{"code", code}, {"outDir", dir}}.dump();
}

TEST(JoinRoute, RefusalsAndTheFolderGuard) {
  testing::TempDir t;
  const fs::path picked = t.path / "picked", outside = t.path / "outside";
  fs::create_directories(picked);
  fs::create_directories(outside);
  fs::create_symlink(outside, picked / "link");
  LiveDaemon d([&](WebdState& s) {
    s.picked_dirs->paths.insert(picked);
    s.signal_url = "ws://127.0.0.1:1/ws";
  });
  const std::string unpicked = "refusing to save into a folder not chosen via the file picker: ";
  struct Case {
    std::string body;
    bool csrf;
    int status;
    std::string text;
  } cases[] = {
      {join_body(kCode, picked.string()), false, 403, "missing or invalid CSRF token"},
      {R"({"code":"x"})", false, 422, ""},  // the body's refusal first
      {join_body("  ", picked.string()), true, 400, "code and destination folder are required"},
      {join_body(kCode, " "), true, 400, "code and destination folder are required"},
      {join_body("short", picked.string()), true, 400,
       "code is too short for a public signaling server: have 5 chars, need at least 26"},
      {join_body(std::string(121, 'a'), picked.string()), true, 400, "code is too long: max 120 chars"},
      {join_body(std::string(25, 'a') + "!", picked.string()), true, 400,
       "code may only contain letters, digits, '-' and '_'"},
      {join_body(kCode, outside.string()), true, 403, unpicked + outside.string()},
      {join_body(kCode, (picked / "new/../../outside").string()), true, 403,
       unpicked + (picked / "new/../../outside").string()},
      {join_body(kCode, "picked"), true, 403, unpicked + "picked"},
      {join_body(kCode, (picked / "link" / "sub").string()), true, 403, unpicked + (picked / "link" / "sub").string()},
  };
  for (const auto& c : cases) {
    auto r = d.post("/api/join", c.body, c.csrf);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text) << c.body;
    }
  }
  EXPECT_TRUE(d.rt().block_on(d.state().live->progress_snapshot()).empty());

  // A folder that does not exist yet inside a picked one; code and folder with blanks around.
  // A running tag-room transfer's peer stays through the joins.
  auto tag_peer = tag::TagPeerTable::set_pending_tag_peer(d.state().tag_peers, "t#running", "alice", "o1");
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto r = d.post("/api/join", join_body("  " + kCode + std::string(26, 'a').substr(0, i) + " ",
                                           "  " + (picked / "new" / "deeper").string() + "\t"));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id = nlohmann::json::parse(r.body).at("transferId");
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 2u);
  // Codes as typed: joined under the form of the codes made here, which the reply names; a
  // spaced word code with a word not of the list is refused, naming it.
  const std::string words = "abandon-ability-able-about-above-absent-absorb-abstract-absurd-abuse-access-accident";
  for (const auto& [typed, joined] : {std::pair<std::string, std::string>{"ABANDON ability able about above absent absorb abstract absurd abuse access accident", words},
                                      {"abcdefghijklmnopqrstuvwxyz2345", "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345"}}) {
    auto r = d.post("/api/join", join_body(typed, picked.string()));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(nlohmann::json::parse(r.body).at("code"), joined);
  }
  auto typo = d.post("/api/join", join_body("abandon abilty able about above absent absorb abstract absurd abuse access accident", picked.string()));
  EXPECT_EQ(typo.status, 400);
  // A picked folder that takes no files (a process's folder of /proc) is refused before the
  // join connects, with why.
  ASSERT_TRUE(record_picked(*d.state().picked_dirs, "/proc/1"));
  auto proc = d.post("/api/join", join_body(kCode, "/proc/1"));
  EXPECT_EQ(proc.status, 400);
  EXPECT_EQ(proc.body, "cannot save files in /proc/1: No such file or directory");
  EXPECT_EQ(typo.body, "not a word of the code list: \"abilty\" (a word code is twelve words of the list, as the sender shows them)");
  ASSERT_TRUE(d.state().tag_peers->find("t#running"));
  EXPECT_EQ(d.state().tag_peers->find("t#running")->peer_tag, "alice");
}

// A request's text against the daemon's own: blanks (Unicode ones too) give the default as it
// stands, anything else is taken trimmed.
TEST(JoinRoute, TrimmedOrDefault) {
  struct Case {
    std::string_view fallback, given, want;
  };
  for (const auto& c : {Case{"wss://hub.example", "", "wss://hub.example"},
                        Case{"wss://hub.example", " \t\n\u3000", "wss://hub.example"},
                        Case{"wss://hub.example", "  wss://own.example/ ", "wss://own.example/"},
                        Case{" kept as is ", "", " kept as is "}, Case{"", "", ""}}) {
    EXPECT_EQ(trimmed_or_default(c.fallback, c.given), c.want) << "given \"" << c.given << "\"";
  }
}

}  // namespace
}  // namespace nilvo::webd
