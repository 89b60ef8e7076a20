// The contacts page's prompts in a real window under Xvfb against `nilvod --embed-signal`
// (PostgreSQL temp cluster, OpenID fixture whose scripted browser signs in on the page the window
// opens): signed out, the page's "Sign in" starts the window's own browser sign-in; signed in
// without a tag, its "Claim" opens the claim dialog again after it was put off; and on a hub whose
// capabilities lack "chat" (the stand-in inbox, fake_tag_inbox.py, offering "tag" alone; the tag
// service stays the real one) the page says so instead of drawing the contacts and chats. The
// prompts in Ukrainian too. A hub address that is no hub is named with what it answered, and the
// claim dialog is seen in each language and theme at both sizes.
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

const std::string kSignInPrompt = "Sign in to use contacts and chat.";
const std::string kClaimPrompt = "Choose your @tag first \xE2\x80\x94 contacts and chat are tied to it.";
const std::string kUnsupported = "This server does not support chat.";
const std::string kClaimTitle = "Choose your nilvotag";
// The same in Ukrainian: the prompt, its button, and the hub without chat.
const std::string kSignInPromptUk =
    "\xD0\xA3\xD0\xB2\xD1\x96\xD0\xB9\xD0\xB4\xD1\x96\xD1\x82\xD1\x8C, \xD1\x89\xD0\xBE\xD0\xB1 "
    "\xD0\xBA\xD0\xBE\xD1\x80\xD0\xB8\xD1\x81\xD1\x82\xD1\x83\xD0\xB2\xD0\xB0\xD1\x82\xD0\xB8\xD1\x81\xD1\x8F "
    "\xD0\xBA\xD0\xBE\xD0\xBD\xD1\x82\xD0\xB0\xD0\xBA\xD1\x82\xD0\xB0\xD0\xBC\xD0\xB8 \xD0\xB9 \xD1\x87\xD0\xB0\xD1\x82\xD0\xBE\xD0\xBC.";
const std::string kSignInUk = "\xD0\xA3\xD0\xB2\xD1\x96\xD0\xB9\xD1\x82\xD0\xB8";
const std::string kUnsupportedUk =
    "\xD0\xA6\xD0\xB5\xD0\xB9 \xD1\x81\xD0\xB5\xD1\x80\xD0\xB2\xD0\xB5\xD1\x80 \xD0\xBD\xD0\xB5 "
    "\xD0\xBF\xD1\x96\xD0\xB4\xD1\x82\xD1\x80\xD0\xB8\xD0\xBC\xD1\x83\xD1\x94 \xD1\x87\xD0\xB0\xD1\x82.";

class GuiChatPrompts : public GuiTags {
 protected:
  // The scripted browser of the OpenID fixture, signing in as `who`.
  testkit::EnvList browser_as(const std::string& who) const {
    const std::string tool = NILVO_OIDC_TOOL_DIR;
    return {{"NILVO_BROWSER_CMD", tool + "/open-url.sh"},
            {"OIDC_BROWSER_LOG", (dir_ / "browser.log").string()},
            {"OIDC_USER", who},
            {"OIDC_PASSWORD", who + "-pw"}};
  }
  // The picker stand-in the windows are given (no dialog is expected to open).
  fs::path no_picker() {
    const fs::path picker = dir_ / "picker.sh";
    write_picker(picker, "/nonexistent");
    return picker;
  }
  // The contacts page (Ctrl+7, pressed again until it is taken) once it shows `label`.
  bool page_shows(GuiRun& run, const std::string& label) {
    for (int attempt = 0; attempt < 6; ++attempt) {
      if (!keys({"ctrl+7"})) return false;
      if (run.wait_frame(has("label", label), 15s)) return true;
    }
    return false;
  }
};

TEST_F(GuiChatPrompts, SignInAndClaimFromThePage) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_hub(cluster.url()));
  ASSERT_NO_FATAL_FAILURE(window_settings("alice", dir_ / "received"));
  const fs::path picker = no_picker();

  // Signed out, in Ukrainian: the prompt and its button in the user's language.
  ASSERT_EQ(nilvo("alice", {"config", "set", "language", "uk"}).status, 0);
  {
    auto run = open_alice(picker);
    ASSERT_TRUE(run) << "no window";
    ASSERT_TRUE(page_shows(*run, kSignInPromptUk))
        << last_texts(*run);
    EXPECT_TRUE(has("button", kSignInUk)(run->frames().back())) << last_texts(*run);
    (void)run->screenshot("gui_chat_prompt_sign_in_uk");
    EXPECT_TRUE(run->terminate());
  }
  ASSERT_EQ(nilvo("alice", {"config", "set", "language", "en"}).status, 0);

  // Signed out: the page's Sign in starts the browser sign-in, which signs alice in.
  auto run = open_alice(picker, browser_as("alice"));
  ASSERT_TRUE(run) << "no window";
  ASSERT_TRUE(page_shows(*run, kSignInPrompt)) << last_texts(*run);
  ASSERT_TRUE(run->wait_frame(has("button", "Sign in"), 10s)) << last_texts(*run);
  (void)run->screenshot("gui_chat_prompt_sign_in");
  ASSERT_TRUE(click_until(*run, "button", "Sign in", [](const json& f) {
    return !has("label", kSignInPrompt)(f) || gui::testing::has_prefix_item(f, "account-header", "Signing in");
  })) << last_texts(*run);
  ASSERT_TRUE(run->wait_frame([](const json& f) { return gui::testing::has_prefix_item(f, "account-header", "alice"); }, 90s))
      << last_texts(*run) << read_file(dir_ / "browser.log") << run->child().err();

  // Signed in without a tag: the claim dialog asks by itself; put off, the page asks to claim
  // first, and its Claim opens the dialog again.
  ASSERT_TRUE(run->wait_frame(has("dialog", kClaimTitle), 90s)) << last_texts(*run) << run->child().err();
  ASSERT_TRUE(click_until(*run, "button", "Later", [](const json& f) { return !has("dialog", kClaimTitle)(f); }))
      << last_texts(*run);
  ASSERT_TRUE(page_shows(*run, kClaimPrompt)) << last_texts(*run);
  (void)run->screenshot("gui_chat_prompt_claim_first");
  ASSERT_TRUE(click_until(*run, "button", "Claim", has("dialog", kClaimTitle))) << last_texts(*run);
  (void)run->screenshot("gui_chat_prompt_claim_dialog");
  EXPECT_TRUE(run->terminate());
}

TEST_F(GuiChatPrompts, AHubWithoutChatSaysSoInsteadOfTheColumns) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_hub(cluster.url()));
  ASSERT_NO_FATAL_FAILURE(login("alice"));
  ASSERT_NO_FATAL_FAILURE(login("bob"));
  ASSERT_NO_FATAL_FAILURE(pair_alice_and_bob(dir_ / "received"));
  write_file(dir_ / "inbox-frames.jsonl", "");
  auto inbox = testkit::spawn_child({"/usr/bin/python3", NILVO_FAKE_TAG_INBOX, (dir_ / "inbox-frames.jsonl").string(), "tag"}, {});
  ASSERT_TRUE(inbox) << inbox.error();
  ASSERT_TRUE(wait_until([&] { return (*inbox)->out().find('\n') != std::string::npos; }, 20s)) << (*inbox)->err();
  const std::string port = (*inbox)->out().substr(10, (*inbox)->out().find('\n') - 10);
  ASSERT_EQ(nilvo("alice", {"config", "set", "signal", "ws://127.0.0.1:" + port + "/ws"}).status, 0);
  const fs::path picker = no_picker();

  auto run = open_alice(picker);
  ASSERT_TRUE(run) << "no window";
  ASSERT_TRUE(page_shows(*run, kUnsupported)) << last_texts(*run) << (*inbox)->err();
  std::this_thread::sleep_for(2s);
  const json last = run->frames().back();
  (void)run->screenshot("gui_chat_prompt_unsupported");
  EXPECT_TRUE(has("label", kUnsupported)(last)) << last_texts(*run);
  EXPECT_FALSE(has("chat_row", "bob_t")(last)) << "no columns";
  EXPECT_FALSE(has("input", "##add-contact")(last)) << "no columns";
  EXPECT_FALSE(has("button", "Sign in")(last) || has("button", "Claim")(last)) << "the prompt has no button";
  EXPECT_TRUE(run->terminate());

  ASSERT_EQ(nilvo("alice", {"config", "set", "language", "uk"}).status, 0);
  run = open_alice(picker);
  ASSERT_TRUE(run) << "no window";
  ASSERT_TRUE(page_shows(*run, kUnsupportedUk))
      << last_texts(*run);
  (void)run->screenshot("gui_chat_prompt_unsupported_uk");
  EXPECT_TRUE(run->terminate());
  (*inbox)->kill(SIGKILL);
}

// The claim dialog that opens by itself for a signed-in user without a tag, in English and
// Ukrainian, dark and light, at 1280 x 940 and 800 x 600: a taken name, then a free one with its
// "✓ Available", the dialog inside the window and Claim where it stood.
TEST_F(GuiChatPrompts, TheClaimDialogInEachLook) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_hub(cluster.url()));
  ASSERT_NO_FATAL_FAILURE(login("bob"));
  ASSERT_EQ(nilvo("bob", tag({"claim", "bob_t"})).status, 0);
  ASSERT_NO_FATAL_FAILURE(login("alice"));
  ASSERT_NO_FATAL_FAILURE(window_settings("alice", dir_ / "received"));
  const fs::path picker = no_picker();
  for (const auto& [language, theme] : {std::pair{"en", "dark"}, std::pair{"uk", "light"}, std::pair{"en", "light"},
                                        std::pair{"uk", "dark"}}) {
    const std::string look = std::string(language) + "_" + theme;
    SCOPED_TRACE(look);
    const auto catalog = gui::testing::locale_catalog(NILVO_LOCALES_DIR, language);
    const auto tr = [&](const char* key) { return catalog.value(key, std::string(key)); };
    ASSERT_EQ(nilvo("alice", {"config", "set", "language", language}).status, 0);
    ASSERT_EQ(nilvo("alice", {"config", "set", "theme", theme}).status, 0);
    auto run = open_alice(picker);
    ASSERT_TRUE(run) << "no window";
    const std::string title = tr("tag.claim_title");
    ASSERT_TRUE(run->wait_frame(has("dialog", title), 90s)) << last_texts(*run) << run->child().err();
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(type("bob_t"));
    ASSERT_TRUE(run->wait_frame(has("label", "@bob_t \xE2\x80\x94 " + tr("tag.taken")), 30s)) << last_texts(*run);
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(keys({"BackSpace"}));
      std::this_thread::sleep_for(150ms);
    }
    ASSERT_TRUE(type("alice_t"));
    const std::string available = "\xE2\x9C\x93 " + tr("tag.available");
    ASSERT_TRUE(run->wait_frame(has("label", available), 30s)) << last_texts(*run);
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(has("button", "@bob_t_1")(run->frames().back())) << "bob_t's suggestions under a free name";
    for (const auto& [w, h] : {std::pair{1280, 940}, std::pair{800, 600}}) {
      (void)gui::testing::on_display(xvfb_->display(), {"xdotool", "windowsize", "--sync", window_, std::to_string(w),
                                                        std::to_string(h)});
      ASSERT_TRUE(run->wait_frame([&](const json& f) { return f["window"][0] == w && has("label", available)(f); }, 10s))
          << last_texts(*run);
      std::this_thread::sleep_for(800ms);
      const json last = run->frames().back();
      const json* dialog = item_of(last, "dialog", title);
      const json* claim = item_of(last, "button", tr("tag.claim_cta"));
      ASSERT_TRUE(dialog && claim) << last_texts(*run);
      EXPECT_GE((*dialog)["rect"][0].get<double>(), 0);
      EXPECT_LE((*dialog)["rect"][2].get<double>(), w);
      EXPECT_LE((*claim)["rect"][2].get<double>(), (*dialog)["rect"][2].get<double>());
      EXPECT_LE((*claim)["rect"][3].get<double>(), (*dialog)["rect"][3].get<double>());
      (void)run->screenshot("gui_claim_dialog_" + look + "_" + std::to_string(w));
    }
    EXPECT_TRUE(run->terminate());
  }
}

// A hub address that is no hub (the hub's own port with a path it does not serve: it answers
// the upgrade with 404; the tag service stays the real one, so contacts and chats are there):
// the open chat says under "Inbox offline — reconnecting…" what the address answered, in the
// Connection section's words, in English and Ukrainian, dark and light, at both sizes.
TEST_F(GuiChatPrompts, AHubAddressThatIsNoHubIsNamedWithWhatItAnswered) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_hub(cluster.url()));
  ASSERT_NO_FATAL_FAILURE(login("alice"));
  ASSERT_NO_FATAL_FAILURE(login("bob"));
  ASSERT_NO_FATAL_FAILURE(pair_alice_and_bob(dir_ / "received"));
  const std::string wrong = hub_url_.substr(0, hub_url_.rfind('/')) + "/nothing";
  ASSERT_EQ(nilvo("alice", {"config", "set", "signal", wrong}).status, 0);
  const std::string answered = " (signal dial: HTTP error: 404 Not Found)";
  const fs::path picker = no_picker();
  for (const auto& [language, theme] : {std::pair{"en", "dark"}, std::pair{"uk", "light"}, std::pair{"en", "light"},
                                        std::pair{"uk", "dark"}}) {
    ASSERT_EQ(nilvo("alice", {"config", "set", "language", language}).status, 0);
    ASSERT_EQ(nilvo("alice", {"config", "set", "theme", theme}).status, 0);
    auto run = open_alice(picker);
    ASSERT_TRUE(run) << "no window";
    ASSERT_TRUE(contacts_page(*run, "bob_t")) << last_texts(*run);
    const auto names_the_answer = [&](const json& f) {
      for (const auto& item : f["items"]) {
        const std::string text = item["text"].get<std::string>();
        if (item["kind"] == "error" && text.starts_with(wrong + " ") && text.find(answered) != std::string::npos) return true;
      }
      return false;
    };
    ASSERT_TRUE(click_until(*run, "chat_row", "bob_t", names_the_answer)) << last_texts(*run);
    if (std::string(language) == "en") {
      EXPECT_TRUE(has("error", wrong + " answers, but not as a hub" + answered + ". A hub address usually ends in /ws.")(
          run->frames().back()))
          << last_texts(*run);
      EXPECT_TRUE(has("label", "Inbox offline \xE2\x80\x94 reconnecting\xE2\x80\xA6")(run->frames().back())) << last_texts(*run);
      // Settings → Profile, under its own "Inbox offline" note, says the same.
      ASSERT_TRUE(keys({"ctrl+comma"}));
      ASSERT_TRUE(click_until(*run, "choice", "Profile", names_the_answer)) << last_texts(*run);
      (void)run->screenshot(std::string("gui_settings_profile_wrong_hub_") + theme);
      ASSERT_TRUE(keys({"ctrl+7"}));
      ASSERT_TRUE(run->wait_frame(has("chat_row", "bob_t"), 10s)) << last_texts(*run);
    }
    const std::string look = std::string(language) + "_" + theme;
    (void)run->screenshot("gui_chat_wrong_hub_" + look + "_1280");
    (void)gui::testing::on_display(xvfb_->display(), {"xdotool", "windowsize", "--sync", window_, "800", "600"});
    ASSERT_TRUE(run->wait_frame([](const json& f) { return f["window"][0] == 800; }, 10s)) << last_texts(*run);
    std::this_thread::sleep_for(1s);
    (void)run->screenshot("gui_chat_wrong_hub_" + look + "_800");
    EXPECT_TRUE(run->terminate());
  }
}

}  // namespace
}  // namespace nilvo::e2e
