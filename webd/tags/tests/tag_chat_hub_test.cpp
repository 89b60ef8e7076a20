// The tag chat against a real hub: `nilvod --embed-signal` requiring sign-in (PostgreSQL temp
// cluster, the OpenID provider of tests/tools/oidc), alice and bob signed in and befriended with
// the command line. Two daemons chat both ways through their routes, page a conversation and
// delete for both; bob's chat preferences are sealed with his profile key, survive a restart
// of his daemon, and an unreadable file is moved aside rather than lost. Bob's inbox goes down
// with the hub and up again when it returns, and the messages sent while it was away arrive
// once, replayed, with nothing shown twice. An offer made in alice's page and accepted with the
// command line is hosted by her daemon's inbox.
#include "auth/access_token.hpp"
#include "webd/daemon/daemon.hpp"
#include "core/identity.hpp"
#include "core/sealed.hpp"
#include "pg/testing/temp_cluster.hpp"
#include "runtime/runtime.hpp"
#include "signal/cells.hpp"
#include "tests/e2e/signed_in_hub.hpp"
#include "webd/tags/tag_inbox.hpp"
#include "webd/tags/tag_status.hpp"
#include "webd/tests/support/live_daemon.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

namespace nilvo::webd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::DaemonProcess;

// A port on 127.0.0.1 that nothing listens on now.
unsigned short free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A daemon as its page sees it.
struct Page {
  std::unique_ptr<DaemonProcess> daemon;
  unsigned short port = 0;
  std::string token, csrf;

  std::vector<std::pair<std::string, std::string>> headers() const {
    return {{"x-nilvo-token", token}, {"x-nilvo-csrf", csrf}, {"content-type", "application/json"}};
  }
  std::pair<int, Json> get(const std::string& target) const {
    auto [status, body] = testing::http_get(port, target, {{"x-nilvo-token", token}});
    return {status, Json::parse(body, nullptr, false)};
  }
  std::pair<int, Json> post(const std::string& target, const Json& body) const {
    auto [status, text] = testing::http_post(port, target, headers(), body.dump());
    return {status, Json::parse(text, nullptr, false)};
  }
};

class TagChatHub : public e2e::SignedInHub {
 protected:
  // The hub on `port` (0: any), so that it can come back where the clients look for it.
  void start_hub_at(const std::string& pg, unsigned short port) {
    auto env = e2e::signed_in_hub_env(hub_dir_.path, issuer_, pg);
    env["NILVO_CLOUD_DIR"] = objects_dir().string();
    hub_ = std::make_unique<DaemonProcess>(
        std::vector<std::string>{"--embed-signal", "--no-open", "--addr", "127.0.0.1:0", "--signal-addr",
                                 "127.0.0.1:" + std::to_string(port)},
        env);
    constexpr std::string_view prefix = "embedded signaling on ";
    auto line = hub_->wait_line(std::string(prefix), 60s);
    ASSERT_TRUE(line) << ::testing::PrintToString(hub_->lines());
    hub_url_ = line->substr(prefix.size(), line->find(' ', prefix.size()) - prefix.size());
    http_base_ = "http://" + hub_url_.substr(5, hub_url_.find('/', 5) - 5);
    tag_url_ = http_base_ + "/tag";
  }

  Run tag(const std::string& who, std::vector<std::string> args) {
    args.insert(args.begin(), {"--yes", "tag", "--signal", hub_url_});
    return nilvo(who, std::move(args));
  }

  // alice_t and bob_t, signed in and each other's trusted contact.
  void befriend() {
    for (const std::string who : {"alice", "bob"}) {
      login(who);
      ASSERT_EQ(tag(who, {"claim", who + "_t"}).status, 0) << who;
    }
    ASSERT_EQ(tag("alice", {"contacts", "add", "bob_t"}).status, 0);
    ASSERT_EQ(tag("bob", {"contacts", "accept", "alice_t"}).status, 0);
  }

  // `who`'s daemon on the hub, its page's port, token and CSRF token.
  Page start_daemon(const std::string& who) {
    std::map<std::string, std::optional<std::string>> denv;
    for (auto& [k, v] : env(who)) denv[k] = v;
    denv["NILVO_BROWSER_CMD"] = "none";
    denv["NILVO_WEBD_TOKEN"] = std::nullopt;
    denv["XDG_RUNTIME_DIR"] = (dir_ / who / "run").string();
    denv["NILVO_WORKER_THREADS"] = "2";
    // The fake picker answers the paths listed in picks.txt.
    e2e::write_file(dir_ / who / "picks.txt", "");
    e2e::write_file(dir_ / who / "pick.sh", "#!/bin/sh\ncat '" + (dir_ / who / "picks.txt").string() + "'\n");
    fs::permissions(dir_ / who / "pick.sh", fs::perms::owner_all);
    denv["NILVO_PICKER_CMD"] = (dir_ / who / "pick.sh").string();
    fs::create_directories(dir_ / who / "run");
    Page p;
    p.daemon = std::make_unique<DaemonProcess>(
        std::vector<std::string>{"--no-open", "--addr", "127.0.0.1:0", "--signal", hub_url_}, denv);
    const auto entry = testing::wait_entry(*p.daemon, 60s);
    if (entry.port == 0) {
      ADD_FAILURE() << ::testing::PrintToString(p.daemon->lines());
      return p;
    }
    p.port = entry.port;
    p.token = entry.token;
    auto [status, body] = testing::http_get(p.port, "/api/csrf", {{"x-nilvo-token", p.token}});
    EXPECT_EQ(status, 200) << body;
    p.csrf = Json::parse(body).value("csrf", "");
    return p;
  }

  // `who`'s chat_prefs.json in their account's profile folder.
  fs::path chat_prefs_of(const std::string& who) {
    for (const auto& e : fs::recursive_directory_iterator(dir_ / who / "config"))
      if (e.path().filename() == "chat_prefs.json") return e.path();
    return {};
  }
};

TEST_F(TagChatHub, MessagesBothWaysAndChatPrefsSurviveARestart) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  start_hub_at(cluster.url(), 0);
  befriend();
  Page alice = start_daemon("alice");
  Page bob = start_daemon("bob");
  ASSERT_TRUE(alice.port && bob.port);

  auto [s1, sent1] = alice.post("/api/tag/messages", {{"to", "@Bob_T"}, {"body", "hello bob"}});
  ASSERT_EQ(s1, 200) << sent1;
  auto [s2, sent2] = bob.post("/api/tag/messages", {{"to", "alice_t"}, {"body", " hi alice "}});
  ASSERT_EQ(s2, 200) << sent2;
  EXPECT_GT(sent2.at("ts").get<std::int64_t>(), 0);

  // Both see the conversation, newest first, from their own side.
  auto [l1, seen_by_alice] = alice.get("/api/tag/messages?peer=%40BOB_T");
  ASSERT_EQ(l1, 200) << seen_by_alice;
  EXPECT_EQ(seen_by_alice.at("peer"), "bob_t");
  const Json& list = seen_by_alice.at("messages");
  ASSERT_EQ(list.size(), 2u) << seen_by_alice;
  EXPECT_EQ(list[0].at("body"), " hi alice ");
  EXPECT_EQ(list[0].at("out"), false);
  EXPECT_EQ(list[0].at("id"), sent2.at("id"));
  EXPECT_EQ(list[1].at("body"), "hello bob");
  EXPECT_EQ(list[1].at("out"), true);
  EXPECT_GT(list[0].at("seq").get<std::int64_t>(), list[1].at("seq").get<std::int64_t>());
  auto [l2, seen_by_bob] = bob.get("/api/tag/messages?peer=alice_t");
  ASSERT_EQ(seen_by_bob.at("messages").size(), 2u);
  EXPECT_EQ(seen_by_bob.at("messages")[1].at("out"), false);

  // Pages: one at a time, the older one before the newest's seq.
  auto [p1, first] = bob.get("/api/tag/messages?peer=alice_t&limit=1");
  ASSERT_EQ(first.at("messages").size(), 1u) << first;
  const auto newest = first.at("messages")[0].at("seq").get<std::int64_t>();
  auto [p2, older] = bob.get("/api/tag/messages?peer=alice_t&limit=1&before=" + std::to_string(newest));
  ASSERT_EQ(older.at("messages").size(), 1u) << older;
  EXPECT_EQ(older.at("messages")[0].at("body"), "hello bob");

  // Deleted for both.
  auto [d1, deleted] = alice.post("/api/tag/messages/" + sent1.at("id").get<std::string>() + "/delete", Json::object());
  EXPECT_EQ(d1, 200) << deleted;
  auto [l3, after] = bob.get("/api/tag/messages?peer=alice_t");
  ASSERT_EQ(after.at("messages").size(), 1u) << after;
  EXPECT_EQ(after.at("messages")[0].at("body"), " hi alice ");
  // The tag rules answer before any request; a blank message is not sent.
  auto [b1, bad_peer] = bob.get("/api/tag/messages?peer=ab");
  EXPECT_EQ(b1, 400);
  EXPECT_EQ(bad_peer, Json({{"error", "too short"}, {"ok", false}}));
  auto [b2, blank] = bob.post("/api/tag/messages", {{"to", "alice_t"}, {"body", "  "}});
  EXPECT_EQ(blank, Json({{"error", "empty message"}, {"ok", false}}));

  // Chat preferences: sealed with bob's profile key, still there after his daemon restarts.
  auto [c0, none] = bob.get("/api/tag/chat-prefs");
  EXPECT_EQ(none, Json({{"chats", Json::object()}, {"ok", true}}));
  const Json muted{{"chats", {{"@Alice_T", {{"muted", true}, {"deleted", {"m-x"}}}}}}};
  auto [c1, stored] = bob.post("/api/tag/chat-prefs", muted);
  ASSERT_EQ(c1, 200) << stored;
  const fs::path file = chat_prefs_of("bob");
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(core::looks_sealed(e2e::read_file(file)));
  bob.daemon.reset();
  bob = start_daemon("bob");
  auto [c2, again] = bob.get("/api/tag/chat-prefs");
  EXPECT_EQ(again, stored);
  EXPECT_TRUE(again.at("chats").at("alice_t").at("muted").get<bool>());

  // A file that does not read is kept aside, and the new one holds what was posted now.
  e2e::write_file(file, R"({"chats":{"carol_t":{"pinned":true}}})");
  auto [c3, replaced] = bob.post("/api/tag/chat-prefs", {{"chats", {{"carol_t", {{"archived", true}}}}}});
  ASSERT_EQ(c3, 200) << replaced;
  EXPECT_NE(replaced.value("notice", "").find("missing field `version`"), std::string::npos) << replaced;
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().starts_with("chat_prefs.json.unreadable-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(e2e::read_file(aside[0]), R"({"chats":{"carol_t":{"pinned":true}}})");
  EXPECT_TRUE(bob.daemon->wait_line("[tag] chat prefs: " + file.string() + " could not be read", 5s));
  EXPECT_EQ(replaced.at("chats").size(), 1u);
  EXPECT_TRUE(core::looks_sealed(e2e::read_file(file)));
}

// The next frame of `events` for which `want` holds, up to `limit`; null when none came.
Json next_frame(testing::EventsClient& events, const std::function<bool(const Json&)>& want, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto frame = events.next(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    if (!frame) return nullptr;
    auto j = Json::parse(*frame, nullptr, false);
    if (j.is_object() && want(j)) return j;
  }
  return nullptr;
}

TEST_F(TagChatHub, AnOfferFromThePageIsHostedByItsInboxOnceAccepted) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  start_hub_at(cluster.url(), 0);
  befriend();
  Page alice = start_daemon("alice");
  ASSERT_TRUE(alice.port);
  testing::EventsClient events(alice.port, {{"x-nilvo-token", alice.token}});
  ASSERT_EQ(events.status(), 101);
  auto tag_frame = [](std::string name) {
    return [name](const Json& j) { return j.value("kind", "") == "Tag" && j.value("event", "") == name; };
  };
  // The sync loop starts the inbox once the tag is usable (perhaps before the page listened).
  ASSERT_TRUE(e2e::wait_until([&] { return alice.get("/api/tag/me").second.value("inboxUp", false); }, 60s))
      << alice.get("/api/tag/me").second << ::testing::PrintToString(alice.daemon->lines());

  const std::string blob = e2e::random_bytes(200 * 1024 + 3, 5);
  const fs::path file = dir_ / "alice" / "share" / "data.bin";
  e2e::write_file(file, blob);
  e2e::write_file(dir_ / "alice" / "picks.txt", file.string() + "\n");
  ASSERT_EQ(alice.post("/api/pick", {{"kind", "files"}}).first, 200);
  auto [made, offer] = alice.post("/api/tag/offers", {{"to", "bob_t"}, {"paths", {file.string()}}});
  ASSERT_EQ(made, 200) << offer;
  const std::string offer_id = offer.at("id");

  // Bob takes it with the command line; alice's daemon hosts it from the acceptance event.
  const fs::path got = dir_ / "bob" / "got";
  std::vector<std::string> accept{NILVO_BIN, "--yes", "tag", "--signal", hub_url_, "offers", "accept", offer_id,
                                  "--out", got.string()};
  auto receiver = testkit::spawn_child(accept, env("bob"));
  ASSERT_TRUE(receiver) << receiver.error();
  Json accepted = next_frame(events, tag_frame("offerAccepted"), 60s);
  ASSERT_TRUE(accepted.is_object()) << (*receiver)->err();
  EXPECT_EQ(accepted.value("id", ""), offer_id);
  EXPECT_EQ(accepted.value("from", ""), "bob_t");
  const std::string transfer = accepted.value("transferId", "");
  EXPECT_EQ(transfer.size(), 32u) << accepted;
  EXPECT_FALSE(accepted.contains("room"));
  Json prompt = next_frame(events, [](const Json& j) { return j.value("state", "") == "sasConfirm"; }, 90s);
  ASSERT_TRUE(prompt.is_object()) << (*receiver)->err() << ::testing::PrintToString(alice.daemon->lines());
  EXPECT_EQ(prompt.value("peerTag", ""), "bob_t") << prompt;
  EXPECT_EQ(alice.post("/api/confirm-sas", {{"confirmId", prompt.at("confirmId")}, {"accept", true}}).first, 200);
  ASSERT_EQ((*receiver)->wait(120s).value_or(-1), 0) << (*receiver)->err();
  EXPECT_TRUE(e2e::read_file(got / "data.bin") == blob);
  // The hosting runs under the transfer the acceptance event named.
  EXPECT_FALSE(next_frame(events, [&](const Json& j) { return j.value("transferId", "") == transfer && j.value("kind", "") == "Progress"; }, 30s)
                   .is_null());
  // The delivery completes the offer at the tag service.
  EXPECT_TRUE(e2e::wait_until([&] { return alice.get("/api/tag/offers").second.at("outgoing").empty(); }, 30s))
      << alice.get("/api/tag/offers").second;
}

// The Tag frames of an inbox, collected on a thread of the test.
class Frames {
 public:
  explicit Frames(runtime::BroadcastReceiver<WsEvent> rx) : rx_(std::move(rx)) {}
  // The next frame for which `want` holds, up to `limit`; every frame read is kept in all().
  std::optional<Json> next(const std::function<bool(const Json&)>& want, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (auto e = rx_.try_recv()) {
        if (!std::holds_alternative<WsTagEvent>(*e)) continue;
        all_.push_back(Json::parse(encode_ws_event(*e)));
        if (want(all_.back())) return all_.back();
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  std::optional<Json> inbox(bool up, std::chrono::milliseconds limit) {
    return next([up](const Json& j) { return j.value("event", "") == "inbox" && j.value("up", !up) == up; }, limit);
  }
  std::optional<Json> message(const std::string& body, std::chrono::milliseconds limit) {
    return next([&](const Json& j) { return j.value("event", "") == "message" && j.value("body", "") == body; }, limit);
  }
  const std::vector<Json>& all() const { return all_; }

 private:
  runtime::BroadcastReceiver<WsEvent> rx_;
  std::vector<Json> all_;
};

TEST_F(TagChatHub, InboxDownAndUpAcrossAHubRestartReplaysTheBacklogOnce) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  const unsigned short port = free_port();
  start_hub_at(cluster.url(), port);
  befriend();

  // Bob's inbox runs in this process, signed in as bob.
  for (const auto& [k, v] : env("bob")) ::setenv(k.c_str(), v.c_str(), 1);
  auto account = core::load_signed_in_account();
  ASSERT_TRUE(account && *account) << (account ? "nobody signed in" : account.error());
  signal::signal_set_token_provider(auth::access_token_or_none);
  runtime::Runtime rt;
  rt.start();
  WebdState state = make_webd_state();
  Frames frames(state.live->subscribe());
  auto inbox = rt.spawn(tag_inbox_task(state, hub_url_, state.tag_status->inbox_generation.load(), {}));
  auto up = frames.inbox(true, 30s);
  ASSERT_TRUE(up) << ::testing::PrintToString(frames.all());
  EXPECT_NE(std::find(up->at("caps").begin(), up->at("caps").end(), "tag"), up->at("caps").end());

  ASSERT_EQ(tag("alice", {"msg", "bob_t", "one"}).status, 0);
  auto live = frames.message("one", 20s);
  ASSERT_TRUE(live) << ::testing::PrintToString(frames.all());
  EXPECT_EQ(live->at("from"), "alice_t");
  EXPECT_FALSE(live->contains("replay"));

  // The hub goes: down at once, then four more failed attempts (after 1, 2, 5 and 15 s), so the
  // next one comes 30 s later; the hub returns meanwhile and alice writes twice.
  hub_.reset();
  ASSERT_TRUE(frames.inbox(false, 20s));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(frames.inbox(false, 30s)) << i;
  const auto returned = std::chrono::steady_clock::now();
  start_hub_at(cluster.url(), port);
  ASSERT_EQ(tag("alice", {"msg", "bob_t", "two"}).status, 0);
  ASSERT_EQ(tag("alice", {"msg", "bob_t", "three"}).status, 0);
  ASSERT_FALSE(frames.inbox(true, 0ms)) << "the inbox came back before the backlog was written ("
                                        << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - returned).count()
                                        << " s)";
  ASSERT_TRUE(frames.inbox(true, 90s)) << ::testing::PrintToString(frames.all()) << ::testing::PrintToString(hub_->lines());
  auto two = frames.message("two", 20s);
  auto three = frames.message("three", 20s);
  ASSERT_TRUE(two && three) << ::testing::PrintToString(frames.all());
  EXPECT_EQ(two->value("replay", false), true);
  EXPECT_EQ(three->value("replay", false), true);
  (void)frames.next([](const Json&) { return false; }, 3s);  // anything else that would come

  std::map<std::string, int> shown;
  for (const auto& j : frames.all())
    if (j.value("event", "") == "message") ++shown[j.value("body", "")];
  EXPECT_EQ(shown, (std::map<std::string, int>{{"one", 1}, {"three", 1}, {"two", 1}}));
  {
    std::lock_guard lock(state.tag_status->mu);
    EXPECT_TRUE(state.tag_status->fields.inbox_up);
  }
  stop_tag_inbox(*state.tag_status);
  inbox.abort();
}

}  // namespace
}  // namespace nilvo::webd
