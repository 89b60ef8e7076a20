// The chat menu and the chat's marks in a real window under Xvfb, against `nilvod
// --embed-signal` with the tag service in a PostgreSQL temp cluster: alice runs nilvo_gui, bob
// and carol run `nilvo tag` with profiles of their own. Pin and mute from a row's menu, archive
// and Clear history from the chat's "•••" outlive a restart (the file sealed under the profile
// key), Delete chat closes the chat and turns its marks off, and the web daemon on the same
// profile reads what the window wrote.
#include "pg/testing/temp_cluster.hpp"
#include "tests/e2e/gui_tags_fixture.hpp"
#include "webd/tests/support/daemon_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>

namespace nilvo::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kArchivedOne = "\xE2\x8F\xB5  Archived chats (1)";

class GuiChat : public GuiTags {
 protected:
  std::string accounts() const override {
    return R"([{"sub":"user-1","username":"alice","password":"alice-pw","email":"alice@example.test","plan":"premium"},)"
           R"({"sub":"user-2","username":"bob","password":"bob-pw","email":"bob@example.test","plan":"free"},)"
           R"({"sub":"user-3","username":"carol","password":"carol-pw","email":"carol@example.test","plan":"free"}])";
  }

  // The row's mark toggled from its chat menu (secondary click): `entry` clicked until the menu,
  // opened again, offers `opposite` instead (a click that lands while the menu settles closes
  // it without its action).
  bool row_mark(GuiRun& run, const std::string& row, const std::string& entry, const std::string& opposite) {
    const auto either = [&](const json& f) { return has("menu_item", entry)(f) || has("menu_item", opposite)(f); };
    for (int attempt = 0; attempt < 6; ++attempt) {
      if (!click(run, "chat_row", row, 3) || !newest_shows(run, either, 4s)) continue;
      const auto frames = run.frames();
      const json& last = frames.back();
      if (has("menu_item", opposite)(last) && !has("menu_item", entry)(last)) return close_menu(run);
      (void)click(run, "menu_item", entry);
    }
    return false;
  }
  // Closes an open menu with a click on the page's title (Escape would close the page too).
  bool close_menu(GuiRun& run) {
    return click_until(run, "label", "Contacts", [](const json& f) {
      for (const auto& item : f["items"]) {
        if (item.value("kind", std::string()) == "menu_item") return false;
      }
      return true;
    });
  }
  // An entry of a chat menu, opened by `open` (a click), clicked until the newest frame shows `then`.
  bool menu_entry(GuiRun& run, const std::function<bool()>& open, const std::string& entry,
                  const std::function<bool(const json&)>& then) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (!open()) continue;
      if (click(run, "menu_item", entry) && newest_shows(run, then, 5s)) return true;
    }
    return newest_shows(run, then, 1s);
  }
  bool row_menu(GuiRun& run, const std::string& row, const std::string& entry, const std::function<bool(const json&)>& then) {
    return menu_entry(run, [&] { return click_until(run, "chat_row", row, has("menu_item", entry), 3); }, entry, then);
  }
  bool pane_menu(GuiRun& run, const std::string& entry, const std::function<bool(const json&)>& then) {
    return menu_entry(run, [&] { return click_until(run, "button", "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2", has("menu_item", entry)); },
                      entry, then);
  }
  // `nilvo` as bob on a second device: a configuration root and keychain of its own, so a tag
  // identity key of its own.
  Run bob_elsewhere(std::vector<std::string> args) {
    const fs::path home = dir_ / "bob-device-2";
    fs::create_directories(home / "config");
    fs::create_directories(home / "keys");
    return nilvo("bob", std::move(args), 120s, second_device());
  }
  testkit::EnvList second_device() const {
    const fs::path home = dir_ / "bob-device-2";
    return {{"NILVO_CONFIG_ROOT", (home / "config").string()},
            {"NILVO_KEYCHAIN_DIR", (home / "keys").string()},
            {"HOME", home.string()}};
  }
  // Accepts the offer of `file_label` from its card in the open chat: true once the code check opens.
  bool accept_offer_card(GuiRun& run, const std::string& file_label) {
    if (!run.wait_frame(has("label", file_label), 60s)) return false;
    return click_until(run, "button", "Accept", has("dialog", "Verify the security code"));
  }
  // Whether the frames of `within` keep `text` away (a label that would come with a page).
  static bool never_shows(GuiRun& run, const std::string& text, std::chrono::milliseconds within) {
    return !run.wait_frame(has("label", text), within).has_value();
  }
};

// The frame shows an item of `kind` whose text ends with `suffix`.
auto has_ending(std::string kind, std::string suffix) {
  return [kind, suffix](const json& f) {
    for (const auto& item : f["items"]) {
      if (item.value("kind", std::string()) == kind && item.value("text", std::string()).ends_with(suffix)) return true;
    }
    return false;
  };
}

// The chat preferences file of alice's profile, wherever the profile folder is.
std::optional<fs::path> prefs_file_below(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == "chat_prefs.json") return it->path();
  }
  return std::nullopt;
}

TEST_F(GuiChat, ClearHistoryDeleteChatAndTheMarksAcrossARestart) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_hub(cluster.url()));
  ASSERT_NO_FATAL_FAILURE(contacts_of_alice({"bob", "carol"}));
  const std::int64_t started =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const char* text : {"old one", "old two"}) ASSERT_EQ(nilvo("bob", tag({"msg", "alice_t", text})).status, 0);

  std::chrono::system_clock::time_point cleared_by;
  {
    auto run = window_of("alice", "gui1");
    ASSERT_TRUE(run->started());
    ASSERT_FALSE(window_.empty()) << run->child().err();
    ASSERT_TRUE(contacts_page(*run, "bob_t")) << last_texts(*run) << run->child().err();
    ASSERT_TRUE(click_until(*run, "chat_row", "bob_t", has("label", "old two"))) << last_texts(*run) << run->child().err();
    ASSERT_TRUE(row_mark(*run, "bob_t", "Pin chat", "Unpin chat")) << last_texts(*run);
    ASSERT_TRUE(row_mark(*run, "bob_t", "Mute notifications", "Unmute notifications")) << last_texts(*run);
    ASSERT_TRUE(click_until(*run, "chat_row", "carol_t", has("label", "@carol_t"))) << last_texts(*run);
    ASSERT_TRUE(pane_menu(*run, "Archive chat", has("button", kArchivedOne))) << last_texts(*run);
    ASSERT_TRUE(click_until(*run, "chat_row", "bob_t", has("label", "old two"))) << last_texts(*run);
    (void)run->screenshot("gui_chat_marked");
    ASSERT_TRUE(pane_menu(*run, "Clear history",
                          [](const json& f) { return !has("label", "old one")(f) && !has("label", "old two")(f); }))
        << last_texts(*run);
    // The clear hides what is not newer than its second: the next message comes in a later one.
    cleared_by = std::chrono::system_clock::now();
    (void)run->screenshot("gui_chat_cleared");
    EXPECT_TRUE(run->terminate());
  }
  // Stored sealed: the file is a sealed record, no chat's name in the clear.
  const auto file = prefs_file_below(dir_ / "alice" / "config");
  ASSERT_TRUE(file);
  const std::string stored = read_file(*file);
  EXPECT_TRUE(stored.starts_with("NVP1")) << stored.substr(0, 80);
  EXPECT_EQ(stored.find("bob_t"), std::string::npos);

  std::this_thread::sleep_until(std::chrono::floor<std::chrono::seconds>(cleared_by) + 1100ms);
  ASSERT_EQ(nilvo("bob", tag({"msg", "alice_t", "after the clear"})).status, 0);
  {
    auto run = window_of("alice", "gui2");
    ASSERT_FALSE(window_.empty()) << run->child().err();
    ASSERT_TRUE(contacts_page(*run, "bob_t")) << last_texts(*run) << run->child().err();
    // The marks read back: the row's menu offers the opposite, carol's chat is in the archive.
    ASSERT_TRUE(click_until(*run, "chat_row", "bob_t", has("menu_item", "Unpin chat"), 3)) << last_texts(*run);
    EXPECT_TRUE(has("menu_item", "Unmute notifications")(*run->wait_frame(has("menu_item", "Unpin chat"))));
    EXPECT_TRUE(run->wait_frame(has("button", kArchivedOne), 5s)) << last_texts(*run);
    ASSERT_TRUE(close_menu(*run));
    ASSERT_TRUE(click_until(*run, "chat_row", "bob_t", has("label", "after the clear"))) << last_texts(*run);
    EXPECT_TRUE(never_shows(*run, "old one", 3s)) << "a cleared message came back";
    (void)run->screenshot("gui_chat_after_restart");
    // Delete chat: the chat closes, its marks go, the contact stays.
    ASSERT_TRUE(row_menu(*run, "bob_t", "Delete chat", has("label", "Select a contact to start chatting."))) << last_texts(*run);
    EXPECT_TRUE(run->wait_frame(has("chat_row", "bob_t"), 5s));
    (void)run->screenshot("gui_chat_deleted");
    EXPECT_TRUE(run->terminate());
  }

  // The web daemon on the same profile reads what the window wrote.
  auto list = env("alice");
  std::map<std::string, std::optional<std::string>> e(list.begin(), list.end());
  e["XDG_RUNTIME_DIR"] = (dir_ / "alice" / "run").string();
  e["NILVO_WEBD_TOKEN"] = std::nullopt;
  e["NILVO_BROWSER_CMD"] = "none";
  fs::create_directories(dir_ / "alice" / "run");
  webd::testing::DaemonProcess daemon({"--signal", hub_url_, "--addr", "127.0.0.1:0", "--no-open"}, e);
  const auto entry = webd::testing::wait_entry(daemon);
  ASSERT_NE(entry.port, 0) << ::testing::PrintToString(daemon.lines());
  const auto [status, body] = webd::testing::http_get(entry.port, "/api/tag/chat-prefs", {{"x-nilvo-token", entry.token}});
  ASSERT_EQ(status, 200) << body;
  const json chats = json::parse(body).at("chats");
  ASSERT_TRUE(chats.contains("bob_t") && chats.contains("carol_t")) << body;
  const json& bob = chats["bob_t"];
  EXPECT_FALSE(bob["pinned"].get<bool>() || bob["muted"].get<bool>() || bob["archived"].get<bool>()) << body;
  // Cleared up to the present: every message bob sent before stays hidden.
  EXPECT_GE(bob["cleared_ts"].get<std::int64_t>(), started) << body;
  EXPECT_TRUE(chats["carol_t"]["archived"].get<bool>()) << body;
  EXPECT_FALSE(chats["carol_t"]["pinned"].get<bool>()) << body;
}


// Bob's first transfer pins his key on alice's side; bob then sends from a second device with a
// key of its own: the code check warns that the key changed, and Abort takes nothing and leaves
// the pin as it was.
TEST_F(GuiChat, AChangedKeyIsWarnedAndAbortKeepsThePin) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_hub(cluster.url()));
  ASSERT_NO_FATAL_FAILURE(contacts_of_alice({"bob"}));
  const fs::path received = dir_ / "received";
  const fs::path pins = dir_ / "alice-pins.json";
  const std::string first = random_bytes(1000000, 71), second = random_bytes(1000000, 72);
  write_file(dir_ / "bob-in" / "first.bin", first);
  write_file(dir_ / "bob-in" / "second.bin", second);

  auto run = window_of("alice", "gui", {{"NILVO_TAG_PINS_PATH", pins.string()}});
  ASSERT_FALSE(window_.empty()) << run->child().err();
  ASSERT_TRUE(contacts_page(*run, "bob_t")) << last_texts(*run) << run->child().err();
  ASSERT_TRUE(click_until(*run, "chat_row", "bob_t", has("input", "##chat-input"))) << last_texts(*run);

  // The first meeting: the code is compared once, the key is pinned.
  auto sender = testkit::spawn_child({NILVO_BIN, "--yes", "tag", "--signal", hub_url_, "send", "alice_t",
                                      (dir_ / "bob-in" / "first.bin").string()},
                                     env("bob"));
  ASSERT_TRUE(sender) << sender.error();
  ASSERT_TRUE(accept_offer_card(*run, "first.bin  (1.0 MB)")) << last_texts(*run) << (*sender)->err();
  ASSERT_TRUE(click_until(*run, "button", "Codes match \xE2\x80\x94 continue",
                          [](const json& f) { return !has("dialog", "Verify the security code")(f); }))
      << last_texts(*run);
  const bool arrived = wait_until([&] { return read_file(received / "first.bin") == first; }, 100s);
  ASSERT_TRUE(arrived) << (*sender)->err();
  (*sender)->kill(SIGTERM);
  if (!(*sender)->wait(20s)) (*sender)->kill(SIGKILL);
  ASSERT_TRUE(wait_until([&] { return read_file(pins).find("bob_t") != std::string::npos; }, 10s)) << read_file(pins);
  const std::string pinned = read_file(pins);

  // The same account on another device: another identity key.
  {
    const auto signed_in = bob_elsewhere({"login"});
    ASSERT_EQ(signed_in.status, 0) << signed_in.err;
  }
  std::vector<std::string> send_args = {NILVO_BIN, "--yes", "tag", "--signal", hub_url_, "send", "alice_t",
                                        (dir_ / "bob-in" / "second.bin").string()};
  auto bob_env = env("bob");
  for (auto& kv : second_device()) bob_env.push_back(kv);
  auto again = testkit::spawn_child(send_args, bob_env);
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(keys({"ctrl+7"}));
  ASSERT_TRUE(accept_offer_card(*run, "second.bin  (1.0 MB)")) << last_texts(*run) << (*again)->err();
  ASSERT_TRUE(run->wait_frame(has_ending("label", "'s security key has CHANGED"), 30s)) << last_texts(*run);
  EXPECT_TRUE(run->wait_frame(has("label", "@bob_t's security key has CHANGED"), 5s)) << last_texts(*run);
  EXPECT_TRUE(run->wait_frame(has("button", "Trust new key"), 5s)) << last_texts(*run);
  (void)run->screenshot("gui_chat_key_changed");
  ASSERT_TRUE(click_until(*run, "button", "Abort", [](const json& f) { return !has("dialog", "Verify the security code")(f); }))
      << last_texts(*run);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(read_file(pins), pinned) << "Abort changed the pin";
  EXPECT_FALSE(fs::exists(received / "second.bin"));
  (void)run->screenshot("gui_chat_key_changed_aborted");
  (*again)->kill(SIGTERM);
  if (!(*again)->wait(20s)) (*again)->kill(SIGKILL);
  EXPECT_TRUE(run->terminate());
}


// The notifications the service was given: one JSON object each.
std::vector<json> notifications(const fs::path& log) {
  std::vector<json> out;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.push_back(json::parse(line, nullptr, false));
  }
  return out;
}
bool notified(const fs::path& log, const std::string& summary) {
  for (const auto& n : notifications(log)) {
    if (n.is_object() && n.value("summary", std::string()) == summary) return true;
  }
  return false;
}

// Two desktop clients on one display, each with its own profile: messages both ways and one
// offer from alice's chat that bob accepts in his window; each message and the offer raise a
// system notification for the window that is not focused, and none for the one typed in.
TEST_F(GuiChat, TwoWindowsChatAndAnOfferWithNotificationsForTheWindowWithoutFocus) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_hub(cluster.url()));
  ASSERT_NO_FATAL_FAILURE(contacts_of_alice({"bob"}));
  ASSERT_NO_FATAL_FAILURE(window_settings("bob", dir_ / "bob-received"));
  const fs::path log = dir_ / "notifications.jsonl";
  gui::testing::StandInBus bus;
  const std::string failure = bus.start(NILVO_FAKE_NOTIFYD, {log.string()});
  if (!failure.empty()) NILVO_SKIP_UNLESS_CI() << "no private session bus: " << failure;
  const std::string blob = random_bytes(1500000, 81);
  write_file(dir_ / "in" / "for_bob.bin", blob);
  const fs::path picker = dir_ / "picker.sh";
  write_file(picker, "#!/bin/sh\necho '" + (dir_ / "in" / "for_bob.bin").string() + "'\n");
  fs::permissions(picker, fs::perms::owner_all);

  auto alice = window_of("alice", "alice-gui", {{"DBUS_SESSION_BUS_ADDRESS", bus.address}, {"NILVO_PICKER_CMD", picker.string()}});
  const std::string alice_id = window_;
  ASSERT_FALSE(alice_id.empty()) << alice->child().err();
  auto bob = window_of("bob", "bob-gui", {{"DBUS_SESSION_BUS_ADDRESS", bus.address}});
  const std::string bob_id = window_;
  ASSERT_FALSE(bob_id.empty()) << bob->child().err();
  // Side by side, neither over the other.
  for (const auto& [id, x] : {std::pair{alice_id, 0}, std::pair{bob_id, 960}}) {
    auto placed = gui::testing::on_display(xvfb_->display(), {"xdotool", "windowsize", "--sync", id, "950", "1000",
                                                              "windowmove", "--sync", id, std::to_string(x), "0"});
    ASSERT_TRUE(placed && placed->status == 0) << (placed ? placed->err : placed.error());
  }
  auto use = [&](const std::string& id) { window_ = id; };

  use(bob_id);
  ASSERT_TRUE(contacts_page(*bob, "alice_t")) << last_texts(*bob) << bob->child().err();
  ASSERT_TRUE(click_until(*bob, "chat_row", "alice_t", has("input", "##chat-input"))) << last_texts(*bob);
  use(alice_id);
  ASSERT_TRUE(contacts_page(*alice, "bob_t")) << last_texts(*alice) << alice->child().err();
  ASSERT_TRUE(click_until(*alice, "chat_row", "bob_t", has("input", "##chat-input"))) << last_texts(*alice);

  // Alice types (her window has the focus): bob's window, in the background, notifies.
  ASSERT_TRUE(click(*alice, "input", "##chat-input"));
  ASSERT_TRUE(type("hi bob"));
  ASSERT_TRUE(keys({"Return"}));
  ASSERT_TRUE(bob->wait_frame(has("label", "hi bob"), 30s)) << last_texts(*bob);
  EXPECT_TRUE(wait_until([&] { return notified(log, "New message from @alice_t"); }, 20s)) << read_file(log);
  EXPECT_FALSE(notified(log, "New message from @bob_t")) << read_file(log);
  (void)bob->screenshot("gui_chat_two_windows_bob");

  // Bob answers from his window: now alice's is the one without focus.
  use(bob_id);
  ASSERT_TRUE(click(*bob, "input", "##chat-input"));
  ASSERT_TRUE(type("hi alice"));
  ASSERT_TRUE(keys({"Return"}));
  ASSERT_TRUE(alice->wait_frame(has("label", "hi alice"), 30s)) << last_texts(*alice);
  EXPECT_TRUE(wait_until([&] { return notified(log, "New message from @bob_t"); }, 20s)) << read_file(log);
  (void)alice->screenshot("gui_chat_two_windows_alice");

  // Alice offers a file from the chat; bob's window, in the background, notifies; he accepts on
  // the card, both compare the code, the bytes arrive.
  use(alice_id);
  ASSERT_TRUE(keys({"ctrl+7"}));  // the focus to alice's window
  const std::size_t before = notifications(log).size();
  // The card of bob's message stands over the pane's header (Send files on its right) until it
  // expires.
  ASSERT_TRUE(newest_shows(*alice, [](const json& f) {
    for (const auto& item : f["items"]) {
      if (item.value("kind", std::string()) == "card") return false;
    }
    return true;
  }, 20s)) << last_texts(*alice);
  ASSERT_TRUE(click(*alice, "button", "Send files")) << last_texts(*alice);
  ASSERT_TRUE(bob->wait_frame(has("label", "for_bob.bin  (1.5 MB)"), 60s)) << last_texts(*bob) << last_texts(*alice);
  EXPECT_TRUE(wait_until([&] { return notifications(log).size() > before; }, 20s)) << read_file(log);
  (void)bob->screenshot("gui_chat_two_windows_offer");
  use(bob_id);
  ASSERT_TRUE(accept_offer_card(*bob, "for_bob.bin  (1.5 MB)")) << last_texts(*bob);
  ASSERT_TRUE(click_until(*bob, "button", "Codes match \xE2\x80\x94 continue",
                          [](const json& f) { return !has("dialog", "Verify the security code")(f); }))
      << last_texts(*bob);
  use(alice_id);
  if (alice->wait_frame(has("dialog", "Verify the security code"), 60s)) {
    ASSERT_TRUE(click_until(*alice, "button", "Codes match \xE2\x80\x94 continue",
                            [](const json& f) { return !has("dialog", "Verify the security code")(f); }))
        << last_texts(*alice);
  }
  use(bob_id);
  const bool arrived = wait_until([&] { return read_file(dir_ / "bob-received" / "for_bob.bin") == blob; }, 100s);
  (void)bob->screenshot("gui_chat_two_windows_received");
  EXPECT_TRUE(arrived) << last_texts(*bob);
  EXPECT_TRUE(alice->terminate());
  EXPECT_TRUE(bob->terminate());
}

}  // namespace
}  // namespace nilvo::e2e
