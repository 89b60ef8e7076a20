// The live tag inbox of nilvo_gui in a real window under Xvfb against `nilvod --embed-signal`
// (PostgreSQL temp cluster, OpenID fixture), bob on `nilvo tag`: the hub stops mid-session and
// comes back on the same address; the window says it is offline, reconnects with its back-off,
// and what came meanwhile (bob's messages and an offer, and rows written straight into the
// hub's tables: an oversized message, one with format characters, an offer with a path for a
// file name and one whose file list is not JSON) shows once, nothing twice. Then the input
// side: a tag with invalid characters typed in the add-contact field and a message longer than
// the hub takes (its refusal shown, the text kept in the chat).
#include "pg/testing/temp_cluster.hpp"
#include "tests/e2e/gui_tags_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>

namespace nilvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gui::testing::GuiRun;
using nlohmann::json;

const std::string kOffline = "Inbox offline \xE2\x80\x94 reconnecting\xE2\x80\xA6";

// How many items of `kind` with exactly `text` a frame has.
std::size_t count_of(const json& frame, const std::string& kind, const std::string& text) {
  std::size_t n = 0;
  for (const auto& item : frame["items"]) {
    if (item["kind"] == kind && item["text"] == text) ++n;
  }
  return n;
}
// How many labels with exactly `text` a frame draws in the chat page's columns (after its first
// chat row; the notification cards come before).
std::size_t count_in_chat(const json& frame, const std::string& text) {
  std::size_t n = 0;
  bool in_chat = false;
  for (const auto& item : frame["items"]) {
    in_chat = in_chat || item["kind"] == "chat_row";
    if (in_chat && item["kind"] == "label" && item["text"] == text) ++n;
  }
  return n;
}
// How many labels of a frame start with `prefix`.
std::size_t labels_starting(const json& frame, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& item : frame["items"]) {
    if (item["kind"] == "label" && item["text"].get<std::string>().starts_with(prefix)) ++n;
  }
  return n;
}

using GuiTagInbox = GuiTags;

TEST_F(GuiTagInbox, AHubRestartReplaysWhatCameMeanwhileOnceAndBadRowsBreakNothing) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_hub(cluster.url()));
  ASSERT_NO_FATAL_FAILURE(login("alice"));
  ASSERT_NO_FATAL_FAILURE(login("bob"));
  ASSERT_NO_FATAL_FAILURE(pair_alice_and_bob(dir_ / "received"));
  const fs::path picker = dir_ / "picker.sh";
  write_picker(picker, "/nonexistent");
  write_file(dir_ / "bob-in" / "while_away.bin", random_bytes(64 * 1024, 80));
  auto run = open_alice(picker);
  ASSERT_TRUE(run) << "no window";
  ASSERT_TRUE(keys({"ctrl+7"}));
  ASSERT_TRUE(click_until(*run, "chat_row", "bob_t", has("input", "##chat-input"))) << last_texts(*run);
  ASSERT_TRUE(run->wait_frame([](const json& f) { return has("input", "##chat-input")(f) && !has("label", kOffline)(f); },
                              60s))
      << last_texts(*run);
  ASSERT_EQ(nilvo("bob", tag({"msg", "alice_t", "before the restart"})).status, 0);
  ASSERT_TRUE(run->wait_frame(has("label", "before the restart"), 30s)) << last_texts(*run);

  // The hub goes away: the window says so.
  stop_hub();
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(run->wait_frame(has("label", kOffline), 30s)) << last_texts(*run);
  (void)run->screenshot("gui_tag_inbox_offline");
  // Rows the hub will replay that no client would write: an oversized message, one with format
  // characters and placeholders, an offer with a path for a file name, one with a file list
  // that is not JSON.
  const std::string from_bob = "(SELECT user_sub FROM tag_users WHERE tag = 'bob_t')";
  const std::string to_alice = "(SELECT user_sub FROM tag_users WHERE tag = 'alice_t')";
  const std::string now = "(extract(epoch from now())::bigint)";
  for (const std::string& row : {
           "INSERT INTO tag_messages (id, sender_sub, recipient_sub, body, created_at) VALUES ('crafted-big', " +
               from_bob + ", " + to_alice + ", 'big:' || repeat('x', 300000), " + now + ")",
           "INSERT INTO tag_messages (id, sender_sub, recipient_sub, body, created_at) VALUES ('crafted-fmt', " +
               from_bob + ", " + to_alice + ", 'fmt %s %n %d {tag} {name}', " + now + ")",
           "INSERT INTO tag_offers (id, sender_sub, recipient_sub, files_json, file_count, total_bytes, created_at, "
           "updated_at, expires_at) VALUES ('crafted-path', " +
               from_bob + ", " + to_alice + ", '[[\"../../etc/evil\", 5]]', 1, 5, " + now + ", " + now + ", " + now +
               " + 3600)",
           "INSERT INTO tag_offers (id, sender_sub, recipient_sub, files_json, file_count, total_bytes, created_at, "
           "updated_at, expires_at) VALUES ('crafted-json', " +
               from_bob + ", " + to_alice + ", 'not json {', 1, 5, " + now + ", " + now + ", " + now + " + 3600)"}) {
    const auto out = psql(cluster.url(), row);
    ASSERT_EQ(out.find("psql"), std::string::npos) << out;
  }
  std::this_thread::sleep_for(8s);
  ASSERT_NO_FATAL_FAILURE(start_hub_again(cluster.url()));
  const auto restarted = std::chrono::steady_clock::now();
  // Bob writes and offers before alice is back (her back-off is past its first steps by now).
  ASSERT_EQ(nilvo("bob", tag({"msg", "alice_t", "while away"})).status, 0);
  auto sender = send_by_tag("bob", "alice_t", {(dir_ / "bob-in" / "while_away.bin").string()});
  ASSERT_TRUE(sender);

  // Back online: each event once, the old message not again.
  ASSERT_TRUE(run->wait_frame([](const json& f) { return has("label", "while away")(f) && !has("label", kOffline)(f); },
                              90s))
      << last_texts(*run);
  const auto online = std::chrono::steady_clock::now();
  ASSERT_TRUE(run->wait_frame(has("label", "while_away.bin  (65.5 KB)"), 30s)) << last_texts(*run) << sender->err();
  std::this_thread::sleep_for(3s);
  const json last = run->frames().back();
  (void)run->screenshot("gui_tag_inbox_after_restart");
  EXPECT_EQ(count_of(last, "label", "before the restart"), 1u) << last_texts(*run);
  EXPECT_EQ(count_of(last, "label", "while away"), 1u) << last_texts(*run);
  EXPECT_EQ(count_of(last, "label", "while_away.bin  (65.5 KB)"), 1u) << last_texts(*run);
  EXPECT_EQ(count_of(last, "label", "fmt %s %n %d {tag} {name}"), 1u) << last_texts(*run);  // as written
  EXPECT_LE(labels_starting(last, "big:"), 1u);
  std::cout << "offline " << std::chrono::duration_cast<std::chrono::seconds>(restarted - stopped).count()
            << " s; back online " << std::chrono::duration_cast<std::chrono::milliseconds>(online - restarted).count()
            << " ms after the restart\n"
            << last_texts(*run);
  sender->kill(SIGTERM);
  if (!sender->wait(20s)) sender->kill(SIGKILL);

  // A tag with invalid characters in the add-contact field: the format hint, nothing asked.
  ASSERT_TRUE(click(*run, "input", "##add-contact"));
  ASSERT_TRUE(type("no way"));
  ASSERT_TRUE(keys({"exclam", "Return"}));
  ASSERT_TRUE(run->wait_frame(
      has("label", "3\xE2\x80\x93" "32 characters: a\xE2\x80\x93z, 0\xE2\x80\x93" "9 and _, starting with a letter."), 10s))
      << last_texts(*run);
  (void)run->screenshot("gui_tag_inbox_bad_tag");
  EXPECT_EQ(nilvo("bob", tag({"contacts"})).out.find("no way"), std::string::npos);

  // A message longer than the hub takes: its refusal is shown, the text stays in the chat.
  std::string long_text;
  while (long_text.size() < 4200) long_text += "abcdefghij";
  ASSERT_TRUE(click(*run, "input", "##chat-input"));
  auto typed = gui::testing::on_display(xvfb_->display(), {"xdotool", "windowfocus", "--sync", window_, "type", "--delay", "4", long_text});
  ASSERT_TRUE(typed && typed->status == 0);
  ASSERT_TRUE(keys({"Return"}));
  ASSERT_TRUE(run->wait_frame(has("label", "\xE2\x80\xA2 Message not sent: message too long"), 60s)) << last_texts(*run);
  (void)run->screenshot("gui_tag_inbox_too_long");
  EXPECT_EQ(labels_starting(run->frames().back(), "abcdefghijabcdefghij"), 1u) << "the text stays in the chat";
  EXPECT_EQ(nilvo("bob", tag({"log", "alice_t"})).out.find("abcdefghijabcdefghij"), std::string::npos);
  EXPECT_TRUE(run->terminate());
}

// The live inbox on a stand-in hub (fake_tag_inbox.py; the tag service stays the real one)
// sending what the real hub never does: a kind this client does not know, a known kind in
// another case, fields of the wrong type, a payload that is not an object, a frame that is not
// JSON, a contact request and a message from no one, an offer without a file list. Nothing
// crashes, each of them is skipped (the ones that decode are counted in the frame trace), the
// messages around them show once, and the offer without a list says its list is unreadable.
TEST_F(GuiTagInbox, UnknownKindsAndMalformedEventsAreSkippedAndNothingElseIsLost) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_hub(cluster.url()));
  ASSERT_NO_FATAL_FAILURE(login("alice"));
  ASSERT_NO_FATAL_FAILURE(login("bob"));
  ASSERT_NO_FATAL_FAILURE(pair_alice_and_bob(dir_ / "received"));
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto event = [](const json& payload) { return json{{"type", "tagEvent"}, {"code", ""}, {"payload", payload}}.dump(); };
  const std::vector<std::string> frames{
      event({{"kind", "message"}, {"id", "odd-1"}, {"from", "bob_t"}, {"body", "before the odd ones"}, {"ts", now}}),
      event({{"kind", "wave"}, {"id", "odd-2"}, {"from", "bob_t"}, {"body", "an unknown kind"}, {"ts", now}}),
      event({{"kind", "Message"}, {"id", "odd-3"}, {"from", "bob_t"}, {"body", "a kind in another case"}}),
      event({{"kind", "message"}, {"id", 5}, {"from", "bob_t"}, {"body", "an id that is a number"}}),
      event({{"kind", "message"}, {"id", "odd-5"}, {"from", "bob_t"}, {"body", "a time that is text"}, {"ts", "yesterday"}}),
      event({{"kind", "message"}, {"id", "odd-6"}, {"body", "a message from no one"}}),
      json{{"type", "tagEvent"}, {"code", ""}, {"payload", "junk"}}.dump(),
      "this is not json {",
      event({{"kind", "offer"}, {"id", "odd-offer-1"}, {"from", "bob_t"}, {"files", "a.bin"}, {"totalBytes", 5}}),
      event({{"kind", "contactRequest"}}),
      event({{"kind", "offer"}, {"id", "odd-offer-2"}, {"from", "bob_t"}, {"totalBytes", 5}, {"expiresAt", now + 3600}}),
      event({{"id", "odd-7"}, {"from", "bob_t"}, {"body", "an event without a kind"}}),
      event({{"kind", "message"}, {"id", "odd-8"}, {"from", "bob_t"}, {"body", "after the odd ones"}, {"ts", now}}),
  };
  constexpr std::uint64_t kIgnoredEachTime = 3;  // "wave", "Message", the request from no one
  std::string script;
  for (const auto& f : frames) script += f + "\n";
  write_file(dir_ / "inbox-frames.jsonl", script);
  auto inbox = testkit::spawn_child({"/usr/bin/python3", NILVO_FAKE_TAG_INBOX, (dir_ / "inbox-frames.jsonl").string()}, {});
  ASSERT_TRUE(inbox) << inbox.error();
  ASSERT_TRUE(wait_until([&] { return (*inbox)->out().find('\n') != std::string::npos; }, 20s)) << (*inbox)->err();
  const std::string port = (*inbox)->out().substr(10, (*inbox)->out().find('\n') - 10);
  ASSERT_EQ(nilvo("alice", {"config", "set", "signal", "ws://127.0.0.1:" + port + "/ws"}).status, 0);

  const fs::path picker = dir_ / "picker.sh";
  write_picker(picker, "/nonexistent");
  auto run = open_alice(picker);
  ASSERT_TRUE(run) << "no window";
  ASSERT_TRUE(keys({"ctrl+7"}));
  // The live offer without a list asks in the offer dialog first, saying its list is unreadable.
  ASSERT_TRUE(run->wait_frame(has("label", "@bob_t wants to send you files whose list cannot be read (5 B)."), 60s))
      << last_texts(*run);
  (void)run->screenshot("gui_tag_inbox_odd_offer_dialog");
  ASSERT_TRUE(click_until(*run, "button", "Later", [](const json& f) { return !has("dialog", "Incoming file offer")(f); }))
      << last_texts(*run);
  // The dialog took every key while it was open (the page shortcut too): the chats again.
  ASSERT_TRUE(keys({"ctrl+7"}));
  ASSERT_TRUE(click_until(*run, "chat_row", "bob_t", has("input", "##chat-input"))) << last_texts(*run);
  ASSERT_TRUE(run->wait_frame(has("label", "after the odd ones"), 60s)) << last_texts(*run) << (*inbox)->err();
  std::this_thread::sleep_for(3s);
  const json last = run->frames().back();
  (void)run->screenshot("gui_tag_inbox_odd_events");
  std::cout << last_texts(*run);
  // Once in the chat (the cards of the notifications above it repeat the text).
  EXPECT_EQ(count_in_chat(last, "before the odd ones"), 1u);
  EXPECT_EQ(count_in_chat(last, "after the odd ones"), 1u);
  for (const char* skipped : {"an unknown kind", "a kind in another case", "an id that is a number", "a time that is text",
                              "a message from no one", "an event without a kind"}) {
    EXPECT_EQ(count_of(last, "label", skipped), 0u) << skipped;
  }
  // The offer whose list did not come says so; the one whose list was a text never arrived.
  EXPECT_TRUE(run->wait_frame(
      [](const json& f) {
        for (const auto& item : f["items"]) {
          if (item["text"].get<std::string>().find("(file list unreadable)") != std::string::npos) return true;
        }
        return false;
      },
      10s))
      << last_texts(*run);
  EXPECT_EQ(last["chat"].value("offers", 0), 1);
  EXPECT_EQ(last["chat"].value("requests", 0), 0);
  // Skipped, and counted once for each time the hub sent them.
  const std::string said = (*inbox)->out();
  std::uint64_t subscriptions = 0;
  for (std::size_t at = said.find("sent "); at != std::string::npos; at = said.find("sent ", at + 1)) ++subscriptions;
  EXPECT_GE(subscriptions, 1u);
  EXPECT_EQ(last["chat"].value("ignored", std::uint64_t{0}), kIgnoredEachTime * subscriptions);
  // Still drawing: the window took all of it without stopping.
  const auto drawn = last.value("frame", std::uint64_t{0});
  ASSERT_TRUE(click(*run, "input", "##chat-input"));
  EXPECT_TRUE(run->wait_frame([&](const json& f) { return f.value("frame", std::uint64_t{0}) > drawn; }, 10s));
  EXPECT_TRUE(run->terminate());
  (*inbox)->kill(SIGKILL);
}

}  // namespace
}  // namespace nilvo::e2e
