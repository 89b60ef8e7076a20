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
// How many labels of a frame start with `prefix`.
std::size_t labels_starting(const json& frame, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& item : frame["items"]) {
    if (item["kind"] == "label" && item["text"].get<std::string>().starts_with(prefix)) ++n;
  }
  return n;
}

class GuiTagInbox : public GuiTags {
 protected:
  // One statement through psql on the hub's database.
  std::string psql(const std::string& url, const std::string& statement) {
    auto child = testkit::spawn_child({"psql", url, "-At", "-v", "ON_ERROR_STOP=1", "-c", statement}, {});
    if (!child) return "psql: " + child.error();
    const int status = (*child)->wait(30s).value_or(-1);
    return status == 0 ? (*child)->out() : "psql failed: " + (*child)->err();
  }
  // Stops the hub and starts it again on the same address (its state stays in `pg`).
  void stop_hub() { hub_.reset(); }
  void start_hub_again(const std::string& pg) {
    auto hub_env = signed_in_hub_env(hub_dir_.path, issuer_, pg);
    hub_env["NILVO_CLOUD_DIR"] = objects_dir().string();
    const std::string host_port = hub_url_.substr(5, hub_url_.find('/', 5) - 5);
    for (int attempt = 0; attempt < 10; ++attempt) {
      hub_ = std::make_unique<webd::testing::DaemonProcess>(
          std::vector<std::string>{"--embed-signal", "--no-open", "--addr", "127.0.0.1:0", "--signal-addr", host_port},
          hub_env);
      if (hub_->wait_line("embedded signaling on ")) return;
      hub_.reset();
      std::this_thread::sleep_for(500ms);  // the port may not be free yet
    }
    FAIL() << "the hub did not start again on " << host_port;
  }
};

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

}  // namespace
}  // namespace nilvo::e2e
