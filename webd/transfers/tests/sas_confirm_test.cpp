// The daemon's SAS questions: the prompt on the events stream (replayed to a page that connects
// later), the answer through POST /api/confirm-sas, refusals, the 300 s wait in virtual time, a
// cancelled wait withdrawn (and the pages told), the tag pin check, and the tag peers kept per
// room.
#include "webd/transfers/sas_confirm.hpp"
#include "webd/daemon/daemon.hpp"

#include "runtime/clock.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "webd/tests/support/daemon_process.hpp"
#include "webd/tests/support/live_daemon.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <thread>

namespace nilvo::webd {
namespace {

using namespace std::chrono_literals;
using testing::EventsClient;
using testing::LiveDaemon;

agent::SasPrompt prompt_for(std::string code, std::optional<std::string> key = std::nullopt) {
  agent::SasPrompt p;
  p.sas = "ALPHA-BRAVO-42";
  p.peer_fingerprint = "fp";
  p.code = std::move(code);
  p.peer_identity = std::move(key);
  p.role = 1;
  p.relayed = true;
  return p;
}

struct GateReset {
  GateReset() { agent::reset_sas_gate_for_tests(); }
  ~GateReset() { agent::reset_sas_gate_for_tests(); }
};

testing::Headers page_headers(const LiveDaemon& d) {
  return {{"origin", d.origin()}, {"cookie", d.cookie()}};
}

// The next sasConfirm frame of `events` other than `seen`'s. A question raised while a page
// subscribes can reach it twice (live and replayed), so a repeat is skipped.
nlohmann::json next_prompt(EventsClient& events, std::string_view seen = {}) {
  for (;;) {
    auto frame = events.next();
    if (!frame) return nullptr;
    auto j = nlohmann::json::parse(*frame);
    if (j.value("state", "") == "sasConfirm" && j.value("confirmId", "") != seen) return j;
  }
}

TEST(SasConfirm, PromptReplayAnswerAndRefusals) {
  GateReset reset;
  LiveDaemon d;
  install_sas_confirmation(d.state());
  agent::set_sas_confirm_mode(agent::SecurityProfile::Paranoid);

  EventsClient page(d.port(), page_headers(d));
  ASSERT_EQ(page.status(), 101);
  auto first = d.rt().spawn(agent::await_sas_confirmation(prompt_for("ROOM1")));
  auto prompt = next_prompt(page);
  ASSERT_TRUE(prompt.is_object());
  const std::string id = prompt.at("confirmId");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(prompt.at("transferId"), id);
  EXPECT_EQ(prompt.at("role"), "receiving");
  EXPECT_EQ(prompt.at("sas"), "ALPHA-BRAVO-42");
  EXPECT_EQ(prompt.at("relayLimited"), true);
  EXPECT_FALSE(prompt.contains("peerTag"));

  // A page that (re)connects while the question waits still gets it.
  EventsClient reloaded(d.port(), page_headers(d));
  auto replayed = next_prompt(reloaded);
  ASSERT_TRUE(replayed.is_object());
  EXPECT_EQ(replayed.at("confirmId"), id);

  // A second question waits beside the first; answering one leaves the other.
  auto second = d.rt().spawn(agent::await_sas_confirmation(prompt_for("ROOM2")));
  auto prompt2 = next_prompt(page, id);
  ASSERT_TRUE(prompt2.is_object());
  const std::string id2 = prompt2.at("confirmId");
  EXPECT_NE(id2, id);

  struct Refusal {
    std::string body;
    bool csrf;
    int status;
    std::string text;
  } refusals[] = {
      {R"({"confirmId":")" + id + R"(","accept":true})", false, 403, "missing or invalid CSRF token"},
      {R"({"confirmId":"0123456789abcdef0123456789abcdef","accept":true})", true, 404, "no pending SAS confirmation"},
      {R"({"confirmId":")" + id + R"("})", true, 422, ""},
      {"{", false, 400, ""},  // the body's refusal comes before the CSRF check
  };
  for (const auto& r : refusals) {
    auto reply = d.post("/api/confirm-sas", r.body, r.csrf);
    EXPECT_EQ(reply.status, r.status) << r.body;
    if (!r.text.empty()) {
      EXPECT_EQ(reply.body, r.text) << r.body;
    }
  }
  EXPECT_EQ(d.state().pending_sas->size(), 2u);

  auto yes = d.post("/api/confirm-sas", R"({"confirmId":")" + id + R"(","accept":true})");
  EXPECT_EQ(yes.status, 200);
  EXPECT_EQ(yes.body, "");
  auto ended = d.rt().block_on(first.join());
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  EXPECT_EQ(d.post("/api/confirm-sas", R"({"confirmId":")" + id + R"(","accept":true})").status, 404);

  // Only the question still open is replayed now.
  EventsClient later(d.port(), page_headers(d));
  auto open = next_prompt(later);
  ASSERT_TRUE(open.is_object());
  EXPECT_EQ(open.at("confirmId"), id2);

  EXPECT_EQ(d.post("/api/confirm-sas", R"({"confirmId":")" + id2 + R"(","accept":false})").status, 200);
  auto refused = d.rt().block_on(second.join());
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(d.state().pending_sas->size(), 0u);
}

TEST(SasConfirm, StandardAsksOnlyWhenThePeerRequires) {
  GateReset reset;
  LiveDaemon d;
  install_sas_confirmation(d.state());
  agent::set_sas_confirm_mode(agent::SecurityProfile::Standard);
  EXPECT_TRUE(d.rt().block_on(agent::await_sas_confirmation(prompt_for("ROOM3"))));
  EXPECT_EQ(d.state().pending_sas->size(), 0u);

  EventsClient page(d.port(), page_headers(d));
  auto p = prompt_for("ROOM3");
  p.peer_requires_verify = true;
  auto asking = d.rt().spawn(agent::await_sas_confirmation(p));
  auto prompt = next_prompt(page);
  ASSERT_TRUE(prompt.is_object());
  // A session cancelled while it waits withdraws its question, and the page is told.
  asking.abort();
  (void)d.rt().block_on(asking.join());
  EXPECT_EQ(d.state().pending_sas->size(), 0u);
  nlohmann::json withdrawn;
  while (auto frame = page.next()) {
    withdrawn = nlohmann::json::parse(*frame);
    if (withdrawn.value("state", "") == "sasWithdrawn") break;
  }
  ASSERT_TRUE(withdrawn.is_object());
  EXPECT_EQ(withdrawn.value("state", ""), "sasWithdrawn");
  EXPECT_EQ(withdrawn.at("confirmId"), prompt.at("confirmId"));
  EXPECT_EQ(withdrawn.at("role"), "receiving");
  EXPECT_EQ(d.post("/api/confirm-sas", R"({"confirmId":")" + prompt.at("confirmId").get<std::string>() +
                                           R"(","accept":true})")
                .status,
            404);
}

// The handler on a runtime of its own in virtual time.
struct VirtualDaemonState {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  runtime::Runtime rt{runtime::Runtime::Options{}, clock};
  WebdState state = make_webd_state();

  // Runs `handler` on `p` and answers its question with `accept` as soon as it is there: the
  // result and the question's prompt (none when nothing was asked).
  std::pair<bool, std::optional<ProgressEvent>> ask(const agent::SasConfirmHandler& handler, agent::SasPrompt p,
                                                    bool accept) {
    std::optional<ProgressEvent> seen;
    auto answering = [&]() -> boost::asio::awaitable<void> {
      for (;;) {
        auto prompts = state.pending_sas->prompts();
        if (!prompts.empty()) {
          seen = prompts.front();
          state.pending_sas->answer(seen->confirm_id, accept);
          co_return;
        }
        co_await runtime::sleep_for(10ms);
      }
    };
    auto answerer = rt.spawn(answering());
    const bool result = rt.block_on(handler(std::move(p)));
    if (!seen) answerer.abort();
    (void)rt.block_on(answerer.join());
    return std::pair{result, seen};
  }
};

TEST(SasConfirm, UnansweredQuestionEndsAfter300Seconds) {
  GateReset reset;
  VirtualDaemonState v;
  auto events = v.state.live->subscribe();
  auto handler = webd_sas_prompt(v.state);
  const auto start = v.clock->now();
  const bool answer = v.rt.block_on(handler(prompt_for("ROOM4")));
  EXPECT_FALSE(answer);
  EXPECT_GE(v.clock->now() - start, 300s);
  EXPECT_LT(v.clock->now() - start, 301s);
  EXPECT_EQ(v.state.pending_sas->size(), 0u);
  auto sent = events.try_recv();
  ASSERT_TRUE(sent);
  EXPECT_EQ(std::get<ProgressEvent>(*sent).state, "sasConfirm");
}

TEST(SasConfirm, TagRoomPins) {
  GateReset reset;
  testing::TempDir dir;
  const auto pins = dir.path / "pins.json";
  ::setenv("NILVO_TAG_PINS_PATH", pins.c_str(), 1);
  const std::string room = "t#room-token";
  VirtualDaemonState v;
  auto handler = webd_sas_prompt(v.state);
  auto events = v.state.live->subscribe();
  auto enter = [&](std::string token) {
    return tag::TagPeerTable::add(v.state.tag_peers, tag::PendingTagPeer{std::move(token), "alice", std::nullopt, false});
  };
  auto ask = [&](agent::SasPrompt p, bool accept) { return v.ask(handler, std::move(p), accept); };

  auto own = enter(room);
  ASSERT_TRUE(tag::record_pin("alice", "key-1", false));  // seen, never verified
  auto [first_ok, first] = ask(prompt_for(room, "key-1"), true);
  EXPECT_TRUE(first_ok);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->peer_tag, "alice");
  EXPECT_TRUE(first->first_time);
  EXPECT_TRUE(tag::lookup_pin("alice")->value().verified);

  // A verified pin of the same key: no question under the standard profile.
  agent::set_sas_confirm_mode(agent::SecurityProfile::Standard);
  while (events.try_recv()) {  // the question and its withdrawal
  }
  const bool silent = v.rt.block_on(handler(prompt_for(room, "key-1")));
  EXPECT_TRUE(silent);
  EXPECT_FALSE(events.try_recv());
  EXPECT_TRUE(v.state.tag_peers->find(room)->pin_confirmed);

  // Paranoid: the same pin still asks, with the tag and no flag.
  agent::set_sas_confirm_mode(agent::SecurityProfile::Paranoid);
  auto [plain_ok, plain] = ask(prompt_for(room, "key-1"), false);
  EXPECT_FALSE(plain_ok);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->peer_tag, "alice");
  EXPECT_FALSE(plain->first_time || plain->key_changed || plain->key_missing);

  // No key although the pin is verified, then a changed key (confirming it re-pins).
  auto [missing_ok, missing] = ask(prompt_for(room), true);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->key_missing);
  EXPECT_EQ(tag::lookup_pin("alice")->value().pubkey, "key-1");
  auto [changed_ok, changed] = ask(prompt_for(room, "key-2"), true);
  EXPECT_TRUE(changed_ok);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->key_changed);
  EXPECT_EQ(tag::lookup_pin("alice")->value().pubkey, "key-2");

  // A room with no context of its own gives a plain prompt, however many others are running.
  {
    auto other_room = enter("t#other");
    auto [other_ok, other] = ask(prompt_for("t#third", "key-2"), true);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->peer_tag, "");
  }

  // A pins file that cannot be used: the confirmation stands, and the page is told why the key
  // was not pinned.
  { std::ofstream(dir.path / "plain") << "a file, not a folder"; }
  ::setenv("NILVO_TAG_PINS_PATH", (dir.path / "plain" / "pins.json").c_str(), 1);
  while (events.try_recv()) {
  }
  auto [blocked_ok, blocked] = ask(prompt_for(room, "key-3"), true);
  EXPECT_TRUE(blocked_ok);
  bool told = false;
  while (auto e = events.try_recv()) {
    if (const auto* t = std::get_if<WsTagEvent>(&*e); t && t->event == "pin") {
      told = t->from == "alice" && t->error.starts_with("the key of @alice was not pinned: ");
    }
  }
  EXPECT_TRUE(told);
  own = {};
  EXPECT_EQ(v.state.tag_peers->size(), 0u);
  ::unsetenv("NILVO_TAG_PINS_PATH");
}

// A pins file that cannot be read says nothing about the peer: the question names the tag and
// marks no first meeting (nor a changed or missing key), the daemon says why (a line through
// the event sink, which the daemon prints), a yes is not turned into a pin, and the file is
// left as it was. Even the key the broken file holds is asked, under the standard profile.
TEST(SasConfirm, AnUnreadablePinsFileIsAskedAsUnverified) {
  GateReset reset;
  agent::set_sas_confirm_mode(agent::SecurityProfile::Standard);
  testing::TempDir dir;
  const auto pins = dir.path / "pins.json";
  const std::string broken = R"({"pins":{"alice":{"pubkey":"key-1","verified":true,"first_seen":1,"last_verified":1}}})";
  { std::ofstream(pins) << broken; }  // no version: not a pins file
  ::setenv("NILVO_TAG_PINS_PATH", pins.c_str(), 1);
  const std::string room = "t#room-token";
  VirtualDaemonState v;
  auto handler = webd_sas_prompt(v.state);
  auto events = v.state.live->subscribe();
  auto own = tag::TagPeerTable::add(v.state.tag_peers, tag::PendingTagPeer{room, "alice", std::nullopt, false});
  for (const char* key : {"key-2", "key-1"}) {
    runtime::EventRecorder said(runtime::EventLevel::warning);
    auto [confirmed, seen] = v.ask(handler, prompt_for(room, key), true);
    EXPECT_TRUE(confirmed) << key;
    ASSERT_TRUE(seen) << key << ": asked, not confirmed by the pin";
    EXPECT_EQ(seen->peer_tag, "alice");
    EXPECT_FALSE(seen->first_time) << key;
    EXPECT_FALSE(seen->key_changed || seen->key_missing) << key;
    EXPECT_NE(said.text().find("[tag] pins: @alice is treated as unverified: the pins file " + pins.string() +
                               " is not readable ("),
              std::string::npos)
        << said.text();
    bool told = false;
    while (auto e = events.try_recv()) {
      if (const auto* t = std::get_if<WsTagEvent>(&*e); t && t->event == "pin") {
        told = t->error.starts_with("the key of @alice was not pinned: the pins file ");
      }
    }
    EXPECT_TRUE(told) << key;
  }
  std::ifstream in(pins);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), broken);
  ::unsetenv("NILVO_TAG_PINS_PATH");
}

// Two tag-room transfers at once: each question names its own room's peer; a transfer task
// that holds its context drops it when it ends or is aborted.
TEST(SasConfirm, ConcurrentTagRoomsReadTheirOwnPeer) {
  GateReset reset;
  testing::TempDir dir;
  ::setenv("NILVO_TAG_PINS_PATH", (dir.path / "pins.json").c_str(), 1);
  VirtualDaemonState v;
  auto handler = webd_sas_prompt(v.state);
  auto& table = v.state.tag_peers;
  auto transfer = [&](std::string room, std::string peer) {
    auto asking = [](agent::SasConfirmHandler h, agent::SasPrompt p) -> boost::asio::awaitable<void> {
      co_await h(std::move(p));
    };
    return tag::holding_tag_peer(tag::TagPeerTable::set_pending_tag_peer(table, room, std::move(peer), std::nullopt),
                            asking(handler, prompt_for(room, "key")));
  };
  auto run = [&]() -> boost::asio::awaitable<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto first = runtime::spawn(ex, transfer("t#room-a", "alice"));
    auto second = runtime::spawn(ex, transfer("t#room-b", "bob"));
    std::vector<ProgressEvent> prompts;
    for (int i = 0; i < 500 && prompts.size() < 2; ++i) {
      co_await runtime::sleep_for(10ms);
      prompts = v.state.pending_sas->prompts();
    }
    EXPECT_EQ(prompts.size(), 2u);
    EXPECT_EQ(table->size(), 2u);
    std::map<std::string, std::string> ids;  // confirmId by the prompt's peer tag
    for (const auto& p : prompts) ids[p.peer_tag] = p.confirm_id;
    EXPECT_TRUE(ids.contains("alice") && ids.contains("bob"));
    // The first transfer ends; the second one still reads its own peer.
    EXPECT_TRUE(v.state.pending_sas->answer(ids["alice"], true));
    co_await first.join();
    EXPECT_FALSE(table->find("t#room-a"));
    const auto b = table->find("t#room-b");
    EXPECT_TRUE(b && b->peer_tag == "bob");
    // The second one is aborted while its question waits.
    second.abort();
    co_await second.join();
    EXPECT_EQ(table->size(), 0u);
    EXPECT_EQ(v.state.pending_sas->size(), 0u);
  };
  v.rt.block_on(run());
  ::unsetenv("NILVO_TAG_PINS_PATH");
}

}  // namespace
}  // namespace nilvo::webd
