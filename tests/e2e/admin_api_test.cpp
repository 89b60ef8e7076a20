// The hub's admin API on `nilvod --embed-signal`, with the data real use leaves behind: two
// accounts signed in through a real OpenID provider send a file to each other, claim tags, become
// contacts and chat, and store files in the hosted storage; then every admin route is asked with
// and without its token, one account is erased while the other's data stays as it was, and the
// database goes away in the middle of the run and comes back.
#include "net/http_client.hpp"
#include "pg/testing/temp_cluster.hpp"
#include "tests/e2e/signed_in_hub.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>

namespace nilvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Three different values, so a route that takes the wrong one shows up. The beginnings of the
// first two are searched for in replies further down.
constexpr std::string_view kAdmin = "adm1n-t0ken-e2e";
constexpr std::string_view kErasure = "er4se-t0ken-e2e";
constexpr std::string_view kUsage = "us4ge-t0ken-e2e";

// The fixture looks at the hub from three sides: over HTTP as an operator, in the database through
// psql, and in the object directory on disk. The test compares these views with each other.
class AdminApi : public SignedInHub {
 protected:
  // The admin routes and the SQL below know the accounts by `sub`, the command line by user name:
  // user-1 is alice, user-2 is bob. The last check of the test relies on bob's premium plan.
  std::string accounts() const override {
    return R"([{"sub":"user-1","username":"alice","password":"alice-pw","email":"alice@example.test","plan":"premium"},)"
           R"({"sub":"user-2","username":"bob","password":"bob-pw","email":"bob@example.test","plan":"premium"}])";
  }

  // A request that got no response has status -1 and the error text as its body, so a failed
  // status check can print the reason.
  struct Reply {
    long status = 0;
    std::string body;
    // Parsing without exceptions: a body that is not JSON gives a discarded value, for which
    // is_object() is false.
    json doc() const { return json::parse(body, nullptr, false); }
  };
  Reply call(const std::string& method, const std::string& path, std::string_view token = kAdmin,
             std::optional<std::string> body = std::nullopt) {
    net::HttpClientRequest req;
    req.method = method;
    req.url = http_base_ + path;
    // An empty token sends no Authorization header at all, which is a different case from a wrong
    // token.
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
    if (body) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = std::move(body);
    }
    net::HttpClientOptions opts;
    opts.timeout = 30s;
    auto r = http_->fetch(req, opts);
    if (!r) return Reply{-1, r.error().text};
    return Reply{r->status, r->body};
  }

  // One statement through psql; the rows as text, one line each, columns split by '|'.
  std::string sql(const pg::testing::TempCluster& cluster, const std::string& statement) {
    // With -At psql prints bare rows, each ended by a newline, which is why a count is compared
    // with "0\n" and not "0".
    auto child = testkit::spawn_child({"psql", cluster.url(), "-At", "-v", "ON_ERROR_STOP=1", "-c", statement});
    if (!child) return "psql: " + child.error();
    // A wait without a result counts as -1 and is reported like a failed statement. The check does
    // not stop the test; the caller still gets whatever was printed.
    const int status = (*child)->wait(30s).value_or(-1);
    EXPECT_EQ(status, 0) << statement << ": " << (*child)->err();
    return (*child)->out();
  }

  // Everything that belongs to `sub` alone: its history rows, its storage rows and objects, and
  // its tag rows that name no other account.
  std::string snapshot(const pg::testing::TempCluster& cluster, const std::string& sub) {
    // Two snapshots are compared as whole strings, so the text must not depend on row or directory
    // order: queries that can give several rows are sorted.
    std::string out;
    const std::string q = "'" + sub + "'";
    out += sql(cluster, "SELECT id, user_sub, username, plan, ip, role, transport, bytes, connected_at FROM sessions "
                        "WHERE user_sub = " + q + " ORDER BY id");
    // All columns are taken, counters included, so the account's own activity between two
    // snapshots changes the text.
    out += sql(cluster, "SELECT * FROM cloud_usage WHERE user_sub = " + q);
    out += sql(cluster, "SELECT * FROM cloud_traffic WHERE user_sub = " + q + " ORDER BY ym");
    out += sql(cluster, "SELECT token, owner_sub, path FROM cloud_shares WHERE owner_sub = " + q + " ORDER BY token");
    out += sql(cluster, "SELECT user_sub, tag, created_at FROM tag_users WHERE user_sub = " + q);
    out += sql(cluster, "SELECT user_sub, key FROM profile_keys WHERE user_sub = " + q);
    const fs::path mine = objects_dir() / "users" / sub;
    std::set<std::string> files;
    // The iterator throws if the directory does not exist, so the account must have stored
    // something before its first snapshot.
    for (const auto& e : fs::recursive_directory_iterator(mine))
      if (e.is_regular_file()) files.insert(fs::relative(e.path(), mine).string() + "=" + read_file(e.path()));
    // The set has put the files in order, since directory iteration promises none. Each entry is
    // path=content, so a renamed file shows as well as a changed one.
    for (const auto& f : files) out += f + "\n";
    return out;
  }

  std::shared_ptr<net::HttpClient> http_ = net::make_curl_http_client();
};

TEST_F(AdminApi, EveryRouteErasureAndADatabaseOutage) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  start_hub(cluster.url(), {{"NILVO_ADMIN_TOKEN", std::string(kAdmin)},
                            {"NILVO_ERASURE_TOKEN", std::string(kErasure)},
                            {"NILVO_USAGE_TOKEN", std::string(kUsage)}});
  ASSERT_TRUE(hub_);
  login("alice");
  login("bob");

  // --- real use: a transfer each way, tags, contacts, chat, stored files and a share ---
  write_file(dir_ / "in" / "a.txt", "from alice\n");
  write_file(dir_ / "in" / "b.txt", "from bob\n");
  // Both sides get the same `common` options, above all the code by which they meet. They run at
  // the same time and are waited for only after both have started. A failed ASSERT leaves just the
  // lambda, not the test; the file comparisons after the two calls then catch it.
  auto transfer = [&](const std::string& from, const std::string& to, const std::string& file, const std::string& code) {
    const std::vector<std::string> common{"--code", code, "--signal", hub_url_, "--wait", "20", "--transport", "https"};
    std::vector<std::string> recv{NILVO_BIN, "--yes", "recv", "--out", (dir_ / ("got-" + to)).string()};
    recv.insert(recv.end(), common.begin(), common.end());
    std::vector<std::string> send{NILVO_BIN, "--yes", "send", (dir_ / "in" / file).string()};
    send.insert(send.end(), common.begin(), common.end());
    auto r = testkit::spawn_child(recv, env(to));
    auto s = testkit::spawn_child(send, env(from));
    ASSERT_TRUE(r && s);
    EXPECT_EQ((*s)->wait(90s).value_or(-1), 0) << (*s)->err();
    EXPECT_EQ((*r)->wait(90s).value_or(-1), 0) << (*r)->err();
  };
  // One transfer each way makes each account a sender once and a receiver once. The two codes are
  // looked for again in the admin replies.
  transfer("alice", "bob", "a.txt", "4-admin-e2e-first-code-abc");
  transfer("bob", "alice", "b.txt", "5-admin-e2e-second-code-abc");
  EXPECT_EQ(read_file(dir_ / "got-bob" / "a.txt"), "from alice\n");
  EXPECT_EQ(read_file(dir_ / "got-alice" / "b.txt"), "from bob\n");

  auto tag = [&](const std::string& who, std::vector<std::string> args) {
    // The group and the hub go in front of the caller's words: {"claim", "alice_adm"} becomes tag
    // --signal <hub> claim alice_adm.
    args.insert(args.begin(), {"tag", "--signal", hub_url_});
    return nilvo(who, std::move(args));
  };
  ASSERT_EQ(tag("alice", {"claim", "alice_adm"}).status, 0);
  ASSERT_EQ(tag("bob", {"claim", "bob_adm"}).status, 0);
  // The contact and the messages tie the two accounts together, so the erasure later has shared
  // rows to deal with and not only alice's own.
  EXPECT_EQ(tag("alice", {"contacts", "add", "bob_adm"}).status, 0);
  EXPECT_EQ(tag("bob", {"contacts", "accept", "alice_adm"}).status, 0);
  EXPECT_EQ(tag("alice", {"msg", "bob_adm", "hello bob"}).status, 0);
  EXPECT_EQ(tag("bob", {"msg", "alice_adm", "hello alice"}).status, 0);

  // The sizes differ so that the usage figures tell the accounts apart: 204800 bytes for alice,
  // 307200 for bob, 512000 if they were wrongly added up.
  const std::string alice_bytes = random_bytes(200 * 1024, 1), bob_bytes = random_bytes(300 * 1024, 2);
  write_file(dir_ / "up" / "alice.bin", alice_bytes);
  write_file(dir_ / "up" / "bob.bin", bob_bytes);
  auto cloud = [&](const std::string& who, std::vector<std::string> args) {
    args.insert(args.begin(), {"cloud", "--signal", hub_url_});
    return nilvo(who, std::move(args));
  };
  ASSERT_EQ(cloud("alice", {"up", (dir_ / "up" / "alice.bin").string(), "/docs/"}).status, 0);
  ASSERT_EQ(cloud("bob", {"up", (dir_ / "up" / "bob.bin").string(), "/docs/"}).status, 0);
  // One share each: the usage route must later report exactly 1 for alice.
  ASSERT_EQ(cloud("alice", {"share", "docs/alice.bin"}).status, 0);
  ASSERT_EQ(cloud("bob", {"share", "docs/bob.bin"}).status, 0);

  // The history rows are written when the sessions end.
  ASSERT_TRUE(wait_until([&] { return sql(cluster, "SELECT count(DISTINCT user_sub) FROM sessions") == "2\n"; }, 20s))
      << sql(cluster, "SELECT user_sub, role FROM sessions");

  // --- every route without its token, and with a wrong one ---
  EXPECT_EQ(call("GET", "/admin/healthz", "").status, 200);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/admin/sessions"},       {"GET", "/admin/stats"},           {"GET", "/admin/history"},
           {"DELETE", "/admin/history?from=0&to=1"}, {"GET", "/admin/version-policy"},
           {"DELETE", "/admin/version-policy"}, {"GET", "/admin/usage?sub=user-1"}, {"GET", "/admin/users"}}) {
    // The empty view sends no header, the other a wrong bearer token; both must get the same
    // status and text, so the reply does not tell the cases apart.
    for (std::string_view token : {std::string_view(), std::string_view("wrong-token")}) {
      auto r = call(method, path, token);
      EXPECT_EQ(r.status, 401) << method << " " << path;
      EXPECT_EQ(r.body, "admin: unauthorized") << method << " " << path;
    }
    // A right token clears the address's failures, which would soon hold it back (429).
    ASSERT_EQ(call("GET", "/admin/stats").status, 200);
  }
  // The body names a real account: were this request let through, alice's data would be gone
  // before the checks that count it.
  EXPECT_EQ(call("POST", "/admin/forget", kAdmin, R"({"user_sub":"user-1"})").status, 401)
      << "only the erasure token erases";
  EXPECT_EQ(call("GET", "/admin/users", kUsage).status, 401) << "the usage token opens the usage route only";

  // --- with the token ---
  // A receiver waiting in a room is a live session; it reports this build's platform.
  {
    // No sender ever uses this code, so the receiver stays in its room. Its 60 seconds of waiting
    // outlast the 20 seconds of polling below.
    auto waiting = testkit::spawn_child({NILVO_BIN, "--yes", "recv", "--out", (dir_ / "got-none").string(), "--code",
                                         "6-admin-e2e-waiting-code-abc", "--signal", hub_url_, "--wait", "60"},
                                        env("bob"));
    ASSERT_TRUE(waiting) << waiting.error();
    json live;
    EXPECT_TRUE(wait_until([&] {
      // is_object() comes first because indexing a discarded value throws. `live` is declared
      // outside the lambda so that the last reply remains for the checks and messages that follow.
      live = call("GET", "/admin/sessions").doc();
      // A session is listed from its connection on; its platform from its join.
      return live.is_object() && live["count"] == 1 && !live["sessions"][0]["platform"].is_null();
    }, 20s)) << live.dump();
    // The EXPECT above does not end the test, so the condition is repeated before the first
    // session is indexed.
    if (live.is_object() && live["count"] == 1) {
      EXPECT_EQ(live["sessions"][0]["platform"], "linux") << live.dump();
    }
    auto live_stats = call("GET", "/admin/stats").doc();
    EXPECT_EQ(live_stats["by_platform"], json({{"linux", 1}})) << live_stats.dump();
    (*waiting)->kill(SIGKILL);
    (void)(*waiting)->wait(10s);
    // A killed client cannot take its leave, so the hub has to notice the lost connection by
    // itself. Waiting for that here keeps the zero count checked next from being a race.
    EXPECT_TRUE(wait_until([&] { return call("GET", "/admin/sessions").doc()["count"] == 0; }, 20s));
  }
  auto stats = call("GET", "/admin/stats");
  ASSERT_EQ(stats.status, 200) << stats.body;
  auto sessions = call("GET", "/admin/sessions");
  ASSERT_EQ(sessions.status, 200) << sessions.body;
  EXPECT_EQ(sessions.doc()["count"], 0) << "both rooms are over";
  auto history = call("GET", "/admin/history?limit=100");
  ASSERT_EQ(history.status, 200) << history.body;
  std::set<std::string> subjects;
  // Kept in a named value: a range-for directly over history.doc()["rows"] would walk into a
  // temporary that is already destroyed.
  const json rows = history.doc()["rows"];
  for (const auto& row : rows) {
    subjects.insert(row["user_sub"].get<std::string>());
    EXPECT_EQ(row["platform"], "linux") << row.dump();
  }
  EXPECT_EQ(subjects, (std::set<std::string>{"user-1", "user-2"})) << history.body;
  // The raw body is searched, not chosen fields, so a leak at any depth of the JSON is found.
  for (const char* code : {"4-admin-e2e-first-code-abc", "5-admin-e2e-second-code-abc", "adm1n", "er4se"}) {
    EXPECT_EQ(history.body.find(code), std::string::npos) << "no room code or token in a reply";
    EXPECT_EQ(stats.body.find(code), std::string::npos);
  }
  auto grouped = call("GET", "/admin/history?group_by=user_sub");
  ASSERT_EQ(grouped.status, 200) << grouped.body;
  // One row per account, however many sessions each has had.
  EXPECT_EQ(grouped.doc()["rows"].size(), 2u) << grouped.body;
  auto usage = call("GET", "/admin/usage?sub=user-1");
  ASSERT_EQ(usage.status, 200) << usage.body;
  EXPECT_EQ(usage.doc()["found"], true);
  EXPECT_EQ(usage.doc()["cloud"]["bytes"], alice_bytes.size()) << usage.body;
  EXPECT_EQ(usage.doc()["cloud"]["shares"], 1);
  // The narrower token does open this route, but the reply must not carry the account's email
  // address.
  auto limited = call("GET", "/admin/usage?sub=user-1", kUsage);
  ASSERT_EQ(limited.status, 200) << limited.body;
  EXPECT_EQ(limited.body.find("alice@example.test"), std::string::npos) << limited.body;
  auto users = call("GET", "/admin/users");
  ASSERT_EQ(users.status, 200) << users.body;
  EXPECT_NE(users.body.find("user-2"), std::string::npos) << users.body;

  // The version policy: blocking the operator's own client is refused unless forced.
  auto version = nilvo("alice", {"--version"});
  // Takes the text between the last space and the first newline: for "nilvo 1.2.3\n" the space is
  // at 5 and the newline at 11, so 5 characters from position 6 give "1.2.3". The last space has
  // to be on the first line.
  const std::string own = version.out.substr(version.out.rfind(' ') + 1, version.out.find('\n') - version.out.rfind(' ') - 1);
  ASSERT_FALSE(own.empty()) << version.out;
  auto self_block = call("PUT", "/admin/version-policy", kAdmin, R"({"blockedApps":[")" + own + R"("]})");
  EXPECT_EQ(self_block.status, 400) << self_block.body;
  EXPECT_NE(self_block.body.find("Repeat with ?force=1 if intended."), std::string::npos) << self_block.body;
  // A version other than the client's own needs no force. The override is deleted again right
  // after, so the commands later in the test do not run under it.
  auto override_set = call("PUT", "/admin/version-policy", kAdmin, R"({"blockedApps":["0.0.1"]})");
  EXPECT_EQ(override_set.status, 200) << override_set.body;
  EXPECT_EQ(override_set.doc()["overridden"], true);
  EXPECT_EQ(call("DELETE", "/admin/version-policy").doc()["overridden"], false);

  // --- erasure of alice: gone everywhere, bob's own data exactly as it was ---
  const std::string bob_before = snapshot(cluster, "user-2");
  // Shows that the snapshot really holds bob's rows; two empty texts would compare equal and prove
  // nothing.
  ASSERT_NE(bob_before.find("bob_adm"), std::string::npos) << bob_before;
  auto forget = call("POST", "/admin/forget", kErasure, R"({"user_sub":"user-1","hard":true})");
  ASSERT_EQ(forget.status, 200) << forget.body;
  // Alice took part in two transfers, once sending and once receiving, hence at least two history
  // rows.
  EXPECT_GE(forget.doc()["history_rows"].get<int>(), 2) << forget.body;
  EXPECT_GE(forget.doc()["cloud_objects"].get<int>(), 1) << forget.body;
  EXPECT_EQ(sql(cluster, "SELECT count(*) FROM sessions WHERE user_sub = 'user-1'"), "0\n");
  for (const char* table : {"tag_users", "profile_keys", "cloud_usage"})
    EXPECT_EQ(sql(cluster, std::string("SELECT count(*) FROM ") + table + " WHERE user_sub = 'user-1'"), "0\n") << table;
  EXPECT_EQ(sql(cluster, "SELECT count(*) FROM cloud_shares WHERE owner_sub = 'user-1'"), "0\n");
  // Rows that name alice on either side must go, including those where bob is the owner. That is
  // why the snapshot leaves contacts and messages out of what counts as bob's alone.
  EXPECT_EQ(sql(cluster, "SELECT count(*) FROM tag_contacts WHERE owner_sub = 'user-1' OR peer_sub = 'user-1'"), "0\n");
  EXPECT_EQ(sql(cluster, "SELECT count(*) FROM tag_messages WHERE sender_sub = 'user-1' OR recipient_sub = 'user-1'"),
            "0\n");
  EXPECT_FALSE(fs::exists(objects_dir() / "users" / "user-1" / "docs" / "alice.bin"));
  // Compared before bob downloads anything, because the download changes his traffic figures.
  EXPECT_EQ(snapshot(cluster, "user-2"), bob_before);
  auto bob_down = cloud("bob", {"down", "docs/bob.bin", "--to", (dir_ / "bob-down").string()});
  ASSERT_EQ(bob_down.status, 0) << bob_down.err;
  // Compared inside EXPECT_TRUE, so a mismatch does not print 300 KiB of binary data.
  EXPECT_TRUE(read_file(dir_ / "bob-down" / "bob.bin") == bob_bytes);
  const std::string bob_now = snapshot(cluster, "user-2");  // the download counted its egress
  auto again = call("POST", "/admin/forget", kErasure, R"({"user_sub":"user-1","hard":true})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.doc()["erased"], 0) << "a rerun finds nothing left: " << again.body;

  // --- the database goes away: failures, never empty successes; then it comes back ---
  ASSERT_TRUE(cluster.stop());
  // Each of these reads needs the database. An empty list with status 200 would look like a hub
  // without users, so the test insists on 503 and a text.
  for (const std::string path : {"/admin/history", "/admin/history?group_by=plan", "/admin/usage?sub=user-2", "/admin/users"}) {
    auto r = call("GET", path);
    EXPECT_EQ(r.status, 503) << path << ": " << r.body;
    EXPECT_FALSE(r.body.empty()) << path;
  }
  auto cleared = call("DELETE", "/admin/history?from=0&to=4102444800");
  EXPECT_GE(cleared.status, 500) << cleared.body;
  // user-9 is neither of the two accounts, so this request concerns no data that the later checks
  // rely on.
  auto erase_down = call("POST", "/admin/forget", kErasure, R"({"user_sub":"user-9"})");
  // The history step fails first, before it has done anything: its own error, nothing to retry.
  EXPECT_EQ(erase_down.status, 500) << erase_down.body;
  EXPECT_TRUE(erase_down.body.starts_with("pg pool: ") || erase_down.body.starts_with("pg schema: ") ||
              erase_down.body.starts_with("erase failed: "))
      << erase_down.body;
  EXPECT_EQ(erase_down.body.find("RETRY"), std::string::npos) << erase_down.body;
  EXPECT_EQ(call("GET", "/admin/healthz", "").status, 200) << "the hub itself stays up";
  ASSERT_TRUE(cluster.start());
  // The hub was not restarted and has to find the database again by itself, so the first good
  // reply is polled for.
  EXPECT_TRUE(wait_until([&] { return call("GET", "/admin/history").status == 200; }, 30s));
  auto recovered = call("GET", "/admin/usage?sub=user-2");
  ASSERT_EQ(recovered.status, 200) << recovered.body;
  EXPECT_EQ(recovered.doc()["cloud"]["bytes"], bob_bytes.size()) << recovered.body;
  // Measured against the snapshot taken after the download; bob_before has the older traffic
  // figures.
  EXPECT_EQ(snapshot(cluster, "user-2"), bob_now) << "the outage touched nothing of bob's";

  // Bob's session history cleared, his hosted storage still lists him among the users.
  auto wiped = call("DELETE", "/admin/history?from=0&to=4102444800&user_sub=user-2");
  ASSERT_EQ(wiped.status, 200) << wiped.body;
  const json listed = call("GET", "/admin/users").doc();
  // Points into `listed`, which therefore has to stay alive and unchanged until the last check.
  const json* bob = nullptr;
  for (const auto& u : listed["users"])
    if (u["sub"] == "user-2") bob = &u;
  ASSERT_NE(bob, nullptr) << listed.dump();
  // Session count, last visit and user name come from the history and are empty once it is
  // cleared; null here means JSON null. Plan and stored bytes come from the storage side and must
  // survive.
  EXPECT_EQ((*bob)["sessions"], 0) << bob->dump();
  EXPECT_EQ((*bob)["last_seen"], nullptr) << bob->dump();
  EXPECT_EQ((*bob)["username"], nullptr) << bob->dump();
  EXPECT_EQ((*bob)["plan"], "premium") << "the plan of his storage record: " << bob->dump();
  EXPECT_EQ((*bob)["cloud"]["bytes"], bob_bytes.size()) << bob->dump();
}

}  // namespace
}  // namespace nilvo::e2e
