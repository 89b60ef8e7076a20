// The tag routes of two daemons signed in to one real hub (`nilvod --embed-signal` with a
// PostgreSQL temp cluster, accounts through the test OpenID provider): the sync loop loading
// each account's tag, a claim with its check, a taken name with suggestions, contacts asked
// for and accepted from the other page, look-ups with the pin state (a pin of another key is
// not verified), the reachability switch, the key, and offers listed, made, declined,
// cancelled and accepted.
#include "pg/testing/temp_cluster.hpp"
#include "tests/e2e/signed_in_hub.hpp"
#include "webd/tests/support/daemon_process.hpp"
#include "webd/tests/support/live_daemon.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>

namespace nilvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// A daemon as its page sees it.
struct Page {
  std::unique_ptr<webd::testing::DaemonProcess> proc;
  unsigned short port = 0;
  std::string token, csrf;
  fs::path pick_list;  // what the fake picker answers, one path a line

  std::vector<std::pair<std::string, std::string>> headers(bool csrf_header = true) const {
    std::vector<std::pair<std::string, std::string>> h{{"x-nilvo-token", token}, {"content-type", "application/json"}};
    if (csrf_header) h.emplace_back("x-nilvo-csrf", csrf);
    return h;
  }
  std::pair<int, Json> get(const std::string& target) const {
    auto [status, body] = webd::testing::http_get(port, target, {{"x-nilvo-token", token}});
    return {status, Json::parse(body, nullptr, false)};
  }
  std::pair<int, Json> post(const std::string& target, const Json& body, bool csrf_header = true) const {
    auto [status, text] = webd::testing::http_post(port, target, headers(csrf_header), body.dump());
    auto parsed = Json::parse(text, nullptr, false);
    return {status, parsed.is_discarded() ? Json(text) : parsed};
  }
  // Picks `paths` through the fake picker (files, or one folder).
  void pick(const std::vector<fs::path>& paths, bool folders) const {
    std::string list;
    for (const auto& p : paths) list += p.string() + "\n";
    write_file(pick_list, list);
    auto [status, body] = post("/api/pick", {{"kind", folders ? "folders" : "files"}});
    ASSERT_EQ(status, 200) << body;
  }
};

class WebdTag : public SignedInHub {
 protected:
  // `who`'s daemon against the hub, its pins in a plaintext file the test can write.
  void start_page(Page& page, const std::string& who) {
    auto list = env(who);
    std::map<std::string, std::optional<std::string>> e(list.begin(), list.end());
    const fs::path home = dir_ / who;
    page.pick_list = home / "picks.txt";
    write_file(page.pick_list, "");
    write_file(home / "pick.sh", "#!/bin/sh\ncat '" + page.pick_list.string() + "'\n");
    fs::permissions(home / "pick.sh", fs::perms::owner_all);
    e["NILVO_PICKER_CMD"] = (home / "pick.sh").string();
    e["NILVO_TAG_PINS_PATH"] = (home / "pins.json").string();
    e["XDG_RUNTIME_DIR"] = (home / "run").string();
    e["NILVO_WEBD_TOKEN"] = std::nullopt;
    e["NILVO_BROWSER_CMD"] = "none";
    e["NILVO_STUN_URL"] = "stun:127.0.0.1:9";
    e["NILVO_ADVERTISE_IP"] = "127.0.0.1";
    e["NILVO_PUBLIC_IP_URL"] = "http://127.0.0.1:9/";
    e["NILVO_WORKER_THREADS"] = "2";
    fs::create_directories(home / "run");
    page.proc = std::make_unique<webd::testing::DaemonProcess>(
        std::vector<std::string>{"--signal", hub_url_, "--addr", "127.0.0.1:0", "--no-open"}, e);
    const auto entry = webd::testing::wait_entry(*page.proc);
    ASSERT_NE(entry.port, 0) << ::testing::PrintToString(page.proc->lines());
    page.port = entry.port;
    page.token = entry.token;
    auto [status, body] = webd::testing::http_get(page.port, "/api/csrf", {{"x-nilvo-token", page.token}});
    ASSERT_EQ(status, 200) << body;
    page.csrf = Json::parse(body).at("csrf");
  }

  // GET /api/tag/me once it satisfies `done` (the sync loop runs in the background).
  Json me_when(const Page& page, const std::function<bool(const Json&)>& done) {
    Json me;
    wait_until([&] {
      me = page.get("/api/tag/me").second;
      return me.is_object() && done(me);
    }, 30s);
    return me;
  }

  void SetUp() override {
    SignedInHub::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto made = pg::testing::TempCluster::create();
    if (!made) NILVO_SKIP_UNLESS_CI() << "no PostgreSQL test cluster: " << made.error();
    if (IsSkipped() || HasFatalFailure()) return;
    cluster_.emplace(std::move(*made));
    ASSERT_NO_FATAL_FAILURE(start_hub(cluster_->url()));
    ASSERT_NO_FATAL_FAILURE(login("alice"));
    ASSERT_NO_FATAL_FAILURE(login("bob"));
    ASSERT_NO_FATAL_FAILURE(start_page(alice_, "alice"));
    ASSERT_NO_FATAL_FAILURE(start_page(bob_, "bob"));
  }
  void TearDown() override {
    alice_.proc.reset();
    bob_.proc.reset();
    SignedInHub::TearDown();
  }

  // Both accounts hold their tags: alice_t and bob_t.
  void claim_both() {
    me_when(alice_, [](const Json& m) { return m.value("loaded", false); });
    me_when(bob_, [](const Json& m) { return m.value("loaded", false); });
    ASSERT_EQ(alice_.post("/api/tag/claim", {{"tag", "alice_t"}}).first, 200);
    ASSERT_EQ(bob_.post("/api/tag/claim", {{"tag", "bob_t"}}).first, 200);
  }

  std::optional<pg::testing::TempCluster> cluster_;
  Page alice_, bob_;
};

TEST_F(WebdTag, ClaimCheckContactsLookUpPinsAndReachability) {
  // The sync loop finds the signed-in account and its unclaimed tag.
  auto me = me_when(alice_, [](const Json& m) { return m.value("loaded", false); });
  EXPECT_EQ(me.at("signedIn"), true) << me;
  EXPECT_EQ(me.at("supported"), true);
  EXPECT_EQ(me.at("claimed"), false);
  EXPECT_TRUE(me.at("tag").is_null());

  auto check = alice_.get("/api/tag/check?tag=@Alice_T");
  ASSERT_EQ(check.first, 200) << check.second;
  EXPECT_EQ(check.second, Json({{"available", true}, {"ok", true}, {"suggestions", Json::array()}, {"tag", "alice_t"}}));
  EXPECT_EQ(alice_.post("/api/tag/claim", {{"tag", "alice_t"}}, false).first, 403);
  auto claimed = alice_.post("/api/tag/claim", {{"tag", "@Alice_T"}});
  ASSERT_EQ(claimed.first, 200) << claimed.second;
  EXPECT_EQ(claimed.second, Json({{"enabled", true}, {"ok", true}, {"tag", "alice_t"}}));
  me = alice_.get("/api/tag/me").second;
  EXPECT_EQ(me.at("claimed"), true);
  EXPECT_EQ(me.at("hasKey"), true);
  EXPECT_EQ(me.at("identityReady"), true);
  EXPECT_EQ(me.at("tag"), "alice_t");

  me_when(bob_, [](const Json& m) { return m.value("loaded", false); });
  auto taken = bob_.post("/api/tag/claim", {{"tag", "alice_t"}});
  EXPECT_EQ(taken.first, 409) << taken.second;
  EXPECT_EQ(taken.second.value("taken", false), true);
  EXPECT_FALSE(taken.second.at("suggestions").empty());
  EXPECT_EQ(bob_.get("/api/tag/me").second.at("claimed"), false) << "a refused claim changes nothing";
  ASSERT_EQ(bob_.post("/api/tag/claim", {{"tag", "bob_t"}}).first, 200);

  // Contacts: asked from alice's page, accepted from bob's.
  auto asked = alice_.post("/api/tag/contacts/request", {{"tag", "@Bob_T"}});
  ASSERT_EQ(asked.first, 200) << asked.second;
  EXPECT_EQ(asked.second, Json({{"ok", true}, {"tag", "bob_t"}}));
  auto pending = bob_.get("/api/tag/contacts").second;
  ASSERT_EQ(pending.at("contacts").size(), 1u) << pending;
  EXPECT_EQ(pending.at("contacts")[0].at("state"), "pendingIn");
  EXPECT_EQ(pending.at("contacts")[0].at("tag"), "alice_t");
  ASSERT_EQ(bob_.post("/api/tag/contacts/accept", {{"tag", "alice_t"}}).first, 200);
  auto contacts = alice_.get("/api/tag/contacts").second;
  ASSERT_EQ(contacts.at("contacts").size(), 1u) << contacts;
  const Json bob_contact = contacts.at("contacts")[0];
  EXPECT_EQ(bob_contact.at("state"), "trusted");
  EXPECT_EQ(bob_contact.at("pinned"), false);
  ASSERT_TRUE(bob_contact.at("pubkey").is_string()) << bob_contact;
  const std::string bob_key = bob_contact.at("pubkey");
  EXPECT_EQ(bob_key.size(), 44u);

  // Look-up and pins: a verified pin of another key is not verified for the key seen now.
  auto resolved = alice_.get("/api/tag/resolve/Bob_T");
  ASSERT_EQ(resolved.first, 200) << resolved.second;
  EXPECT_EQ(resolved.second, Json({{"ok", true}, {"pinned", false}, {"pubkey", bob_key}, {"tag", "bob_t"}, {"verified", false}}));
  const fs::path pins = dir_ / "alice" / "pins.json";
  auto pin_file = [&](const std::string& key) {
    write_file(pins, Json({{"version", 1},
                           {"pins", {{"bob_t", {{"pubkey", key}, {"verified", true}, {"first_seen", 1}, {"last_verified", 2}}}}}})
                         .dump());
  };
  pin_file("c29tZSBvdGhlciBrZXkgdGhhdCBpcyBub3QgYm9icyE=");
  resolved = alice_.get("/api/tag/resolve/bob_t");
  EXPECT_EQ(resolved.second.at("pinned"), true);
  EXPECT_EQ(resolved.second.at("verified"), false) << "a changed key";
  EXPECT_EQ(alice_.get("/api/tag/contacts").second.at("contacts")[0].at("verified"), false);
  pin_file(bob_key);
  EXPECT_EQ(alice_.get("/api/tag/resolve/bob_t").second.at("verified"), true);
  EXPECT_EQ(alice_.get("/api/tag/contacts").second.at("contacts")[0].at("verified"), true);
  auto listed = alice_.get("/api/tag/pins").second;
  ASSERT_EQ(listed.at("pins").size(), 1u);
  EXPECT_EQ(listed.at("pins")[0].at("tag"), "bob_t");
  EXPECT_EQ(alice_.get("/api/tag/resolve/nobody_here").first, 404);

  // The reachability switch: off stops the inbox and stores the local half; on again.
  auto off = alice_.post("/api/tag/settings", {{"enabled", false}});
  ASSERT_EQ(off.first, 200) << off.second;
  EXPECT_EQ(off.second, Json({{"enabled", false}, {"localEnabled", false}, {"ok", true}}));
  me = alice_.get("/api/tag/me").second;
  EXPECT_EQ(me.at("enabled"), false);
  EXPECT_EQ(me.at("localEnabled"), false);
  EXPECT_EQ(me.at("inboxUp"), false);
  auto on = alice_.post("/api/tag/settings", {{"enabled", true}});
  EXPECT_EQ(on.second, Json({{"enabled", true}, {"localEnabled", true}, {"ok", true}}));
  EXPECT_EQ(alice_.post("/api/tag/key", Json::object()).second, Json({{"ok", true}}));

  // Signing out: the sync loop forgets the account's tag at once.
  ASSERT_EQ(alice_.post("/api/auth/logout", Json::object()).first, 200);
  me = me_when(alice_, [](const Json& m) { return !m.value("signedIn", true); });
  EXPECT_EQ(me.at("signedIn"), false) << me;
  EXPECT_EQ(me.at("claimed"), false);
  EXPECT_TRUE(me.at("tag").is_null());
  EXPECT_EQ(alice_.get("/api/tag/contacts").first, 401);
}


TEST_F(WebdTag, OffersMadeListedDeclinedCancelledAndAccepted) {
  ASSERT_NO_FATAL_FAILURE(claim_both());
  const fs::path share = dir_ / "alice" / "share";
  write_file(share / "report.txt", "the report");
  write_file(share / "folder" / "a.bin", std::string(1000, 'a'));
  write_file(share / "folder" / "sub" / "b.bin", std::string(24, 'b'));

  // Refusals before the tag service is asked.
  EXPECT_EQ(alice_.post("/api/tag/offers", {{"to", "bob_t"}}).second,
            Json({{"error", "no files to offer"}, {"ok", false}}));
  auto unpicked = alice_.post("/api/tag/offers", {{"to", "bob_t"}, {"paths", {(share / "report.txt").string()}}});
  EXPECT_EQ(unpicked.first, 403) << unpicked.second;
  ASSERT_NO_FATAL_FAILURE(alice_.pick({share / "report.txt"}, false));
  ASSERT_NO_FATAL_FAILURE(alice_.pick({share / "folder"}, true));

  auto offer = [&](std::vector<std::string> paths) {
    auto made = alice_.post("/api/tag/offers", {{"to", "@Bob_T"}, {"paths", paths}});
    EXPECT_EQ(made.first, 200) << made.second;
    return made.second;
  };
  const Json first = offer({(share / "report.txt").string(), (share / "folder").string()});
  EXPECT_EQ(first.at("to"), "bob_t");
  EXPECT_EQ(first.at("totalBytes"), 10 + 1000 + 24);
  EXPECT_EQ(first.at("files").size(), 3u) << first;
  EXPECT_TRUE(first.at("notices").empty());
  const std::string first_id = first.at("id");
  const std::string declined_id = offer({(share / "report.txt").string()}).at("id");
  const std::string canceled_id = offer({(share / "report.txt").string()}).at("id");

  auto mine = alice_.get("/api/tag/offers").second;
  ASSERT_EQ(mine.at("outgoing").size(), 3u) << mine;
  for (const auto& o : mine.at("outgoing")) {
    EXPECT_EQ(o.at("staged"), true) << o;
    EXPECT_EQ(o.at("to"), "bob_t");
    EXPECT_FALSE(o.contains("room"));
  }
  auto theirs = bob_.get("/api/tag/offers").second;
  ASSERT_EQ(theirs.at("incoming").size(), 3u) << theirs;
  const Json in = theirs.at("incoming")[0];
  EXPECT_EQ(in.at("from"), "alice_t");
  EXPECT_EQ(in.at("verified"), false) << "no pin yet";
  ASSERT_TRUE(in.at("fromKey").is_string()) << in;
  // A verified pin counts only for the key the sender presents now.
  auto pin_alice = [&](const std::string& key) {
    write_file(dir_ / "bob" / "pins.json",
               Json({{"version", 1},
                     {"pins", {{"alice_t", {{"pubkey", key}, {"verified", true}, {"first_seen", 1}, {"last_verified", 2}}}}}})
                   .dump());
  };
  pin_alice("c29tZSBvdGhlciBrZXkgdGhhdCBpcyBub3QgYWxpY2U=");
  EXPECT_EQ(bob_.get("/api/tag/offers").second.at("incoming")[0].at("verified"), false) << "a changed key";
  pin_alice(in.at("fromKey"));
  EXPECT_EQ(bob_.get("/api/tag/offers").second.at("incoming")[0].at("verified"), true);
  std::filesystem::remove(dir_ / "bob" / "pins.json");

  // Answers: a decline from bob, a cancel from alice; odd ids name one object each.
  EXPECT_EQ(bob_.post("/api/tag/offers/" + declined_id + "/decline", Json::object()).second, Json({{"ok", true}}));
  EXPECT_EQ(alice_.post("/api/tag/offers/" + canceled_id + "/cancel", Json::object()).second, Json({{"ok", true}}));
  // (the hub's own answer for an offer id it holds no offer under: the request reached the
  // decline of one object, not another route)
  for (const std::string odd : {"a%2Fb", "x%3Fy%3Dz", "%2E%2E", "."}) {
    auto answered = bob_.post("/api/tag/offers/" + odd + "/decline", Json::object());
    EXPECT_EQ(answered.first, 409) << odd << ": " << answered.second;
    EXPECT_EQ(answered.second, Json({{"error", "offer not available"}, {"ok", false}})) << odd;
  }
  // Accepting: not one's own offer, not into an unpicked folder, then into a picked one.
  EXPECT_EQ(alice_.post("/api/tag/offers/" + first_id + "/accept", Json::object()).first, 404);
  const fs::path inbox = dir_ / "bob" / "received";
  fs::create_directories(inbox);
  auto refused = bob_.post("/api/tag/offers/" + first_id + "/accept", {{"outDir", inbox.string()}});
  EXPECT_EQ(refused.first, 403) << refused.second;
  ASSERT_NO_FATAL_FAILURE(bob_.pick({inbox}, true));
  auto accepted = bob_.post("/api/tag/offers/" + first_id + "/accept", {{"outDir", "  " + inbox.string() + " "}});
  ASSERT_EQ(accepted.first, 200) << accepted.second;
  EXPECT_EQ(accepted.second.at("from"), "alice_t");
  EXPECT_EQ(accepted.second.at("transferId").get<std::string>().size(), 32u);
  EXPECT_EQ(accepted.second.size(), 4u) << "never the room token: " << accepted.second;

  // After a restart the daemon holds no staged catalog: the offer is listed, not served.
  alice_.proc.reset();
  ASSERT_NO_FATAL_FAILURE(start_page(alice_, "alice"));
  auto listed = alice_.get("/api/tag/offers").second;
  ASSERT_FALSE(listed.at("outgoing").empty()) << listed;
  for (const auto& o : listed.at("outgoing")) EXPECT_EQ(o.at("staged"), false) << o;
}

// The next event of transfer `id` whose state is one of `states` (or any SAS question for an
// empty id), up to 90 s; null when none came.
Json next_state(webd::testing::EventsClient& events, const std::string& id, std::initializer_list<std::string_view> states) {
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < until) {
    auto frame = events.next(90000);
    if (!frame) return nullptr;
    auto j = Json::parse(*frame, nullptr, false);
    if (!j.is_object() || j.value("kind", "") != "Progress") continue;
    if (!id.empty() && j.value("transferId", "") != id) continue;
    for (auto s : states) {
      if (j.value("state", "") == s) return j;
    }
  }
  return nullptr;
}

TEST_F(WebdTag, AnOfferFromTheCommandLineAcceptedInThePageArrivesWholeAfterTheSas) {
  ASSERT_NO_FATAL_FAILURE(claim_both());
  const fs::path src = dir_ / "alice" / "src";
  const std::string blob = random_bytes(300 * 1024 + 7, 11);
  write_file(src / "data.bin", blob);
  write_file(src / "album" / "one.txt", "one\n");
  const fs::path got = dir_ / "bob" / "got";
  fs::create_directories(got);
  ASSERT_NO_FATAL_FAILURE(bob_.pick({got}, true));
  webd::testing::EventsClient events(bob_.port, webd::testing::Headers{{"x-nilvo-token", bob_.token}});
  ASSERT_EQ(events.status(), 101);

  std::vector<std::string> send{NILVO_BIN, "--yes", "tag", "--signal", hub_url_, "send", "@Bob_T",
                                (src / "data.bin").string(), (src / "album").string()};
  auto sender = testkit::spawn_child(send, env("alice"));
  ASSERT_TRUE(sender) << sender.error();
  std::string offer_id;
  ASSERT_TRUE(wait_until([&] {
    auto incoming = bob_.get("/api/tag/offers").second;
    if (!incoming.is_object() || incoming.at("incoming").empty()) return false;
    offer_id = incoming.at("incoming")[0].at("id");
    return true;
  }, 30s)) << (*sender)->err();
  auto accepted = bob_.post("/api/tag/offers/" + offer_id + "/accept", {{"outDir", got.string()}});
  ASSERT_EQ(accepted.first, 200) << accepted.second;
  const std::string id = accepted.second.at("transferId");

  // The SAS question names the peer by its tag, met for the first time.
  auto prompt = next_state(events, "", {"sasConfirm"});
  ASSERT_TRUE(prompt.is_object()) << (*sender)->err();
  EXPECT_EQ(prompt.value("peerTag", ""), "alice_t") << prompt;
  EXPECT_EQ(prompt.value("firstTime", false), true) << prompt;
  EXPECT_EQ(bob_.post("/api/confirm-sas", {{"confirmId", prompt.at("confirmId")}, {"accept", true}}).first, 200);
  auto catalog = next_state(events, id, {"catalog", "error"});
  ASSERT_EQ(catalog.value("state", ""), "catalog") << catalog << (*sender)->err();
  Json all = Json::array();
  for (const auto& f : catalog.at("files")) all.push_back(f.at("index"));
  EXPECT_EQ(bob_.post("/api/download", {{"transferId", id}, {"indices", all}}).first, 200);
  EXPECT_TRUE(wait_until([&] { return read_file(got / "album" / "one.txt") == "one\n" && read_file(got / "data.bin") == blob; },
                         60s))
      << ::testing::PrintToString(bob_.proc->lines());
  // The page ends the transfer once every file is in; the sender is done then.
  EXPECT_EQ(bob_.post("/api/disconnect", {{"transferId", id}}).first, 200);
  ASSERT_EQ((*sender)->wait(60s).value_or(-1), 0) << (*sender)->err();
  // The confirmed key is pinned, verified.
  auto pins = bob_.get("/api/tag/pins").second;
  ASSERT_EQ(pins.at("pins").size(), 1u) << pins;
  EXPECT_EQ(pins.at("pins")[0].at("tag"), "alice_t");
  EXPECT_EQ(pins.at("pins")[0].at("verified"), true);
  EXPECT_TRUE(wait_until([&] { return alice_.get("/api/tag/offers").second.at("outgoing").empty(); }, 30s))
      << "the offer is done";
}

// The recipient takes one of the two offered files and ends the transfer: the offer is done for
// the tag service and leaves the sender's list, as one received whole does.
TEST_F(WebdTag, AnOfferReceivedInPartIsCompleted) {
  ASSERT_NO_FATAL_FAILURE(claim_both());
  const fs::path src = dir_ / "alice" / "src";
  write_file(src / "one.txt", "one\n");
  write_file(src / "two.txt", "two\n");
  const fs::path got = dir_ / "bob" / "got";
  fs::create_directories(got);
  ASSERT_NO_FATAL_FAILURE(bob_.pick({got}, true));
  webd::testing::EventsClient events(bob_.port, webd::testing::Headers{{"x-nilvo-token", bob_.token}});
  ASSERT_EQ(events.status(), 101);
  std::vector<std::string> send{NILVO_BIN, "--yes", "tag", "--signal", hub_url_, "send", "bob_t",
                                (src / "one.txt").string(), (src / "two.txt").string()};
  auto sender = testkit::spawn_child(send, env("alice"));
  ASSERT_TRUE(sender) << sender.error();
  std::string offer_id;
  ASSERT_TRUE(wait_until([&] {
    auto incoming = bob_.get("/api/tag/offers").second;
    if (!incoming.is_object() || incoming.at("incoming").empty()) return false;
    offer_id = incoming.at("incoming")[0].at("id");
    return true;
  }, 30s)) << (*sender)->err();
  auto accepted = bob_.post("/api/tag/offers/" + offer_id + "/accept", {{"outDir", got.string()}});
  ASSERT_EQ(accepted.first, 200) << accepted.second;
  const std::string id = accepted.second.at("transferId");
  auto prompt = next_state(events, "", {"sasConfirm"});
  ASSERT_TRUE(prompt.is_object()) << (*sender)->err();
  EXPECT_EQ(bob_.post("/api/confirm-sas", {{"confirmId", prompt.at("confirmId")}, {"accept", true}}).first, 200);
  auto catalog = next_state(events, id, {"catalog", "error"});
  ASSERT_EQ(catalog.value("state", ""), "catalog") << catalog;
  ASSERT_EQ(catalog.at("files").size(), 2u);
  EXPECT_EQ(bob_.post("/api/download", {{"transferId", id}, {"indices", {catalog.at("files")[0].at("index")}}}).first, 200);
  auto ready = next_state(events, id, {"fileReady", "error"});
  ASSERT_EQ(ready.value("state", ""), "fileReady") << ready;
  (*sender)->kill(SIGKILL);
  EXPECT_EQ(bob_.post("/api/disconnect", {{"transferId", id}}).first, 200);
  auto end = next_state(events, id, {"disconnected", "error"});
  EXPECT_TRUE(end.is_object());
  EXPECT_EQ(read_file(got / catalog.at("files")[0].at("name").get<std::string>()),
            catalog.at("files")[0].at("name") == "one.txt" ? "one\n" : "two\n");
  EXPECT_TRUE(wait_until([&] { return alice_.get("/api/tag/offers").second.at("outgoing").empty(); }, 30s))
      << alice_.get("/api/tag/offers").second << ::testing::PrintToString(bob_.proc->lines());
}

}  // namespace
}  // namespace nilvo::e2e
