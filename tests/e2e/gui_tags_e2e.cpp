// The desktop's tags, contacts and chat in a real window under Xvfb against `nilvod
// --embed-signal` (tag service and history in a PostgreSQL temp cluster, sign-in through the
// OpenID fixture). Account alice runs nilvo_gui, account bob runs `nilvo tag` with a profile of
// its own. Alice claims a tag in the dialog (a taken name shows taken, a free one enables
// Claim), bob asks to become her contact and she accepts on the contacts page, messages go both
// ways live, a file offered from the chat arrives byte for byte on bob's side, one bob offers is
// accepted in the window and arrives whole, and a message deleted in the confirmation window is
// gone for both. NILVO_TEST_LOOK ("uk:light:800x600") runs it up to the chat in another
// language, theme and size for the screenshots of the chat.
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

TEST_F(GuiTags, ClaimContactChatOfferAndDelete) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_hub(cluster.url()));
  ASSERT_NO_FATAL_FAILURE(login("alice"));
  ASSERT_NO_FATAL_FAILURE(login("bob"));
  ASSERT_EQ(nilvo("bob", tag({"claim", "bob_t"})).status, 0);
  const std::string received = (dir_ / "received").string();
  fs::create_directories(received);
  for (auto [key, value] : {std::pair{"security_profile", "standard"}, std::pair{"show_start_page", "false"},
                           std::pair{"tag_enabled", "true"}, std::pair{"signal", hub_url_.c_str()},
                           std::pair{"out_dir", received.c_str()}}) {
    auto set = nilvo("alice", {"config", "set", key, value});
    ASSERT_EQ(set.status, 0) << key << ": " << set.err;
  }
  const auto look = gui::testing::look_asked();
  if (look) {
    ASSERT_EQ(nilvo("alice", {"config", "set", "language", look->language}).status, 0);
    ASSERT_EQ(nilvo("alice", {"config", "set", "theme", look->theme}).status, 0);
  }
  const std::string taken = "@bob_t \xE2\x80\x94 " + gui::testing::look_word("tag.taken");
  const std::string available = "\xE2\x9C\x93 " + gui::testing::look_word("tag.available");

  const std::string blob = random_bytes(3 * 1024 * 1024 + 17, 62);
  write_file(dir_ / "in" / "offer.bin", blob);
  const fs::path picker = dir_ / "picker.sh";
  write_file(picker, "#!/bin/sh\necho '" + (dir_ / "in" / "offer.bin").string() + "'\n");
  fs::permissions(picker, fs::perms::owner_all);

  GuiRun run = alice_window({{"NILVO_PICKER_CMD", picker.string()}});
  ASSERT_NO_FATAL_FAILURE(find_window(run));
  if (look && look->width != 0) {
    ASSERT_TRUE(run.wait_frame([](const json& f) { return f["window"][0] == 1280 && f["window"][1] == 940; }, 90s));
    gui::testing::size_window(xvfb_->display(), window_);
  }

  // The claim dialog opens by itself for a signed-in user without a tag.
  ASSERT_TRUE(run.wait_frame(has("dialog", "Choose your nilvotag"), 90s)) << last_texts(run) << run.child().err();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(type("bob_t"));
  ASSERT_TRUE(run.wait_frame(has("label", taken), 30s)) << last_texts(run);
  (void)run.screenshot("gui_tags_claim_taken");
  for (int i = 0; i < 5; ++i) {  // one call each: the window takes a repeated key in one burst once
    ASSERT_TRUE(keys({"BackSpace"}));
    std::this_thread::sleep_for(150ms);
  }
  ASSERT_TRUE(type("alice_t"));
  ASSERT_TRUE(run.wait_frame([&](const json& f) { return !has("label", taken)(f); }, 10s));
  ASSERT_TRUE(run.wait_frame(has("label", available), 30s)) << last_texts(run);
  (void)run.screenshot("gui_tags_claim_free");
  ASSERT_TRUE(click_until(run, "button", "Claim", [](const json& f) { return !has("dialog", "Choose your nilvotag")(f); }))
      << last_texts(run);
  ASSERT_TRUE(wait_until([&] { return nilvo("alice", tag({"me"})).out.starts_with("@alice_t\n"); }, 30s))
      << nilvo("alice", tag({"me"})).out;

  // Bob asks; alice accepts on the contacts page.
  const auto asked = nilvo("bob", tag({"contacts", "add", "alice_t"}));
  ASSERT_EQ(asked.status, 0) << asked.out << asked.err << nilvo("alice", tag({"me"})).out
                             << nilvo("bob", tag({"check", "alice_t"})).out;
  ASSERT_TRUE(keys({"ctrl+7"}));
  ASSERT_TRUE(run.wait_frame(has("label", "@bob_t"), 60s)) << last_texts(run);
  (void)run.screenshot("gui_tags_request");
  ASSERT_TRUE(click(run, "button", "Accept")) << last_texts(run);
  ASSERT_TRUE(wait_until([&] {
    const auto out = nilvo("bob", tag({"contacts"})).out;
    return out.find("alice_t") != std::string::npos && out.find("trusted") != std::string::npos;
  }, 30s)) << nilvo("bob", tag({"contacts"})).out;

  // Messages both ways, live.
  ASSERT_TRUE(click_until(run, "chat_row", "bob_t", has("input", "##chat-input"))) << last_texts(run);
  // Bob's reply quotes a line: the bubble shows the quote (slanted, small) above the message.
  const auto said = nilvo("bob", tag({"msg", "alice_t", "> are you there?\nhello from bob"}));
  ASSERT_EQ(said.status, 0) << said.out << said.err;
  ASSERT_TRUE(run.wait_frame(has("label", "hello from bob"), 30s)) << last_texts(run);
  EXPECT_TRUE(run.wait_frame(has("label", "are you there?"), 10s)) << last_texts(run);
  ASSERT_TRUE(click(run, "input", "##chat-input"));
  ASSERT_TRUE(type("hi from alice"));
  ASSERT_TRUE(keys({"Return"}));
  ASSERT_TRUE(wait_until([&] { return nilvo("bob", tag({"log", "alice_t"})).out.find("hi from alice") != std::string::npos; },
                         30s))
      << nilvo("bob", tag({"log", "alice_t"})).out;
  // Characters beyond the 16 bits of the window's text fields, typed as GLFW gives them.
  ASSERT_TRUE(click(run, "input", "##chat-input"));
  ASSERT_TRUE(keys({"h", "i", "space", "U65E5", "U672C", "space", "U1F600", "space", "e", "n", "d"}));
  ASSERT_TRUE(keys({"Return"}));
  ASSERT_TRUE(wait_until([&] { return nilvo("bob", tag({"log", "alice_t"})).out.find("hi 日本 😀 end") != std::string::npos; },
                         30s))
      << nilvo("bob", tag({"log", "alice_t"})).out;
  (void)run.screenshot("gui_tags_chat" + gui::testing::look_suffix());
  // A run for the chat's screenshots in another look ends here.
  if (look) {
    EXPECT_TRUE(run.terminate());
    return;
  }

  // Bob offers a file; alice accepts it in the window and confirms the code; it arrives whole.
  const std::string from_bob = random_bytes(2 * 1024 * 1024 + 3, 63);
  write_file(dir_ / "bob-in" / "from_bob.bin", from_bob);
  std::vector<std::string> send_args = tag({"send", "alice_t", (dir_ / "bob-in" / "from_bob.bin").string()});
  send_args.insert(send_args.begin(), NILVO_BIN);
  auto sender = testkit::spawn_child(send_args, env("bob"));
  ASSERT_TRUE(sender) << sender.error();
  // The offer shows as a card in the open chat (and as the offer dialog on the other pages).
  ASSERT_TRUE(run.wait_frame(has("label", "from_bob.bin  (2.1 MB)"), 60s)) << last_texts(run) << (*sender)->err();
  (void)run.screenshot("gui_tags_offer_in");
  ASSERT_TRUE(click_until(run, "button", "Accept", [](const json& f) {
    return !has("button", "Accept")(f) || has("dialog", "Verify the security code")(f);
  })) << last_texts(run);
  if (run.wait_frame(has("dialog", "Verify the security code"), 60s)) {
    ASSERT_TRUE(click_until(run, "button", "Codes match \xE2\x80\x94 continue",
                            [](const json& f) { return !has("dialog", "Verify the security code")(f); }))
        << last_texts(run);
  }
  // The receive takes the offered file by itself.
  const bool arrived = wait_until([&] { return read_file(fs::path(received) / "from_bob.bin") == from_bob; }, 100s);
  (void)run.screenshot("gui_tags_offer_received");
  ASSERT_TRUE(arrived) << (*sender)->err();
  // The sending side hosts until it is stopped; its end closes alice's receive.
  (*sender)->kill(SIGTERM);
  if (!(*sender)->wait(20s)) (*sender)->kill(SIGKILL);

  // Files offered from the chat: bob accepts, alice confirms the code, the bytes arrive.
  // (While the receive above still ends, Send files says a transfer runs: asked again.)
  std::string offer;
  for (int attempt = 0; attempt < 12 && offer.empty(); ++attempt) {
    ASSERT_TRUE(keys({"ctrl+7"}));
    ASSERT_TRUE(click(run, "button", "Send files")) << last_texts(run);
    wait_until([&] {
      offer = incoming_offer_in(nilvo("bob", tag({"offers"}, true), 30s).out);
      return !offer.empty();
    }, 5s);
  }
  ASSERT_FALSE(offer.empty()) << last_texts(run);
  const fs::path got = dir_ / "got";
  auto receive = accept_by_tag("bob", offer, got);
  ASSERT_TRUE(receive);
  if (run.wait_frame(has("dialog", "Verify the security code"), 90s)) {
    (void)run.screenshot("gui_tags_sas");
    ASSERT_TRUE(click_until(run, "button", "Codes match \xE2\x80\x94 continue",
                            [](const json& f) { return !has("dialog", "Verify the security code")(f); }))
        << last_texts(run);
  }
  const auto status = receive->wait(180s);
  if (!status) receive->kill(SIGKILL);
  ASSERT_EQ(status.value_or(-1), 0) << receive->out() << receive->err() << last_texts(run);
  EXPECT_TRUE(read_file(got / "offer.bin") == blob);

  // Delete for both, after the confirmation window.
  ASSERT_TRUE(keys({"ctrl+7"}));
  // A click that lands while the message menu is still settling closes the menu without its
  // action: the menu is opened again for the next try.
  bool delete_asked = false;
  for (int attempt = 0; attempt < 3 && !delete_asked; ++attempt) {
    ASSERT_TRUE(click_until(run, "label", "hi from alice", has("menu_item", "Delete message"), 3)) << last_texts(run);
    delete_asked = click_until(run, "menu_item", "Delete message", has("dialog", "Do you want to delete this message?"));
  }
  ASSERT_TRUE(delete_asked) << last_texts(run);
  (void)run.screenshot("gui_tags_delete");
  ASSERT_TRUE(click_until(run, "button", "Delete message",
                          [](const json& f) { return !has("dialog", "Do you want to delete this message?")(f); }))
      << last_texts(run);
  EXPECT_TRUE(wait_until([&] { return nilvo("bob", tag({"log", "alice_t"})).out.find("hi from alice") == std::string::npos; },
                         30s))
      << nilvo("bob", tag({"log", "alice_t"})).out;
  EXPECT_NE(nilvo("bob", tag({"log", "alice_t"})).out.find("hello from bob"), std::string::npos);
  (void)run.screenshot("gui_tags_done");
  EXPECT_TRUE(run.terminate());
}

}  // namespace
}  // namespace nilvo::e2e
