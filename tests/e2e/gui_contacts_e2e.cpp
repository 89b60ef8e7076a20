// The contacts column and the contact list's refresh in a real window under Xvfb against
// `nilvod --embed-signal` (PostgreSQL temp cluster, sign-in through the OpenID fixture), the
// other accounts on `nilvo tag`: a request made while the window was closed (the contact list
// alone knows it) and one that arrives live are rows with their Accept and Decline, a chat's
// unread count is the row's badge; against a hub without the tag service (none configured, or
// an address that answers 404) the window asks once and then leaves it alone; the list is asked
// again an interval after its answer, not after its request, and a failed refresh is one line
// on standard error. The tag service is reached through a relay of the test's own that counts
// the requests (and holds one when asked). The page's looks in English and Ukrainian, dark and
// light, at 1280 x 940 and 800 x 600.
#include "pg/testing/temp_cluster.hpp"
#include "tests/e2e/gui_tags_fixture.hpp"
#include "tests/e2e/holding_proxy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>

namespace nilvo::e2e {
namespace {

namespace fs = std::filesystem;  // GuiRun, json and the time literals come with the fixture

class GuiContacts : public GuiTags {
 protected:
  std::string accounts() const override {
    std::string out = "[";
    int n = 0;
    for (const std::string who : {"alice", "bob", "cy", "dee", "erin"}) {
      if (n++ > 0) out += ",";
      out += R"({"sub":"user-)" + std::to_string(n) + R"(","username":")" + who +
             R"(","password":")" + who + R"(-pw","email":")" + who + R"(@example.test","plan":")" +
             (who == "alice" ? "premium" : "free") + R"("})";
    }
    return out + "]";
  }
  // The hub's HTTP port (of http_base_, "http://127.0.0.1:<port>").
  int hub_http_port() const { return std::stoi(http_base_.substr(http_base_.rfind(':') + 1)); }
  // Moves the pointer over the window now and then for `span`, so that it draws frames as a
  // window in use does (an idle one draws none).
  void keep_drawing(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
      (void)gui::testing::on_display(xvfb_->display(), {"xdotool", "mousemove", "--window", window_,
                                                        std::to_string(600 + (i % 2) * 40), "500"});
      std::this_thread::sleep_for(500ms);
    }
  }
  fs::path picker() {
    const fs::path p = dir_ / "picker.sh";
    write_picker(p, "/nonexistent");
    return p;
  }
  // The contacts page shown (Ctrl+7, pressed again until it is).
  bool on_contacts_page(GuiRun& run) {
    for (int attempt = 0; attempt < 6; ++attempt) {
      if (!keys({"ctrl+7"})) return false;
      if (run.wait_frame([](const json& f) { return f.value("page", std::string()) == "contacts"; }, 10s)) return true;
    }
    return false;
  }
};

bool has_time_label(const json& frame) {
  static const std::regex hh_mm("[0-2][0-9]:[0-5][0-9]");
  for (const auto& item : frame["items"]) {
    if (item["kind"] == "label" && std::regex_match(item["text"].get<std::string>(), hh_mm)) return true;
  }
  return false;
}

// A request the list alone knows (made while the window was closed: the hub replays no
// requests) is a row with "Wants to connect:", Accept and Decline under it, and Accept makes the
// contact; a request that comes live is a row that opens its chat; ten unread messages are the
// badge "9+", gone once the chat is open, and each message shows its time.
TEST_F(GuiContacts, RequestsAreRowsWithTheirAnswersAndTheBadgeCountsUnread) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_hub(cluster.url()));
  ASSERT_NO_FATAL_FAILURE(contacts_of_alice({"bob"}));
  for (const auto& who : {"dee", "erin"}) {
    ASSERT_NO_FATAL_FAILURE(login(who));
    ASSERT_EQ(nilvo(who, tag({"claim", std::string(who) + "_t"})).status, 0);
  }
  ASSERT_EQ(nilvo("dee", tag({"contacts", "add", "alice_t"})).status, 0);
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(nilvo("bob", tag({"msg", "alice_t", "unread " + std::to_string(i)})).status, 0);

  auto run = open_alice(picker());
  ASSERT_TRUE(run) << "no window";
  ASSERT_TRUE(contacts_page(*run, "dee_t")) << last_texts(*run);
  ASSERT_TRUE(run->wait_frame(has("badge", "9+"), 30s)) << last_texts(*run);
  ASSERT_TRUE(run->wait_frame(has("label", "Wants to connect:"), 10s)) << last_texts(*run);
  (void)run->screenshot("gui_contacts_requests");
  ASSERT_TRUE(click(*run, "button", "Accept")) << last_texts(*run);
  ASSERT_TRUE(wait_until([&] {
    const auto out = nilvo("dee", tag({"contacts"})).out;
    return out.find("alice_t") != std::string::npos && out.find("trusted") != std::string::npos;
  }, 30s)) << nilvo("dee", tag({"contacts"})).out;

  // A request that comes while the window is open: its row opens its chat.
  ASSERT_EQ(nilvo("erin", tag({"contacts", "add", "alice_t"})).status, 0);
  ASSERT_TRUE(click_until(*run, "chat_row", "erin_t", has("label", "You can chat once you are mutual trusted contacts.")))
      << last_texts(*run);
  EXPECT_TRUE(has("label", "@erin_t")(run->frames().back()));

  // Bob's chat: the badge goes, the messages show their times.
  ASSERT_TRUE(click_until(*run, "chat_row", "bob_t", has("label", "unread 10"))) << last_texts(*run);
  ASSERT_TRUE(run->wait_frame([](const json& f) { return !has("badge", "9+")(f) && has_time_label(f); }, 20s))
      << last_texts(*run);
  (void)run->screenshot("gui_contacts_chat");
  EXPECT_TRUE(run->terminate());
}

// The page in both languages and both themes, at the window's size and the smallest one.
TEST_F(GuiContacts, ThePageInEveryLook) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_hub(cluster.url()));
  ASSERT_NO_FATAL_FAILURE(contacts_of_alice({"bob", "cy"}));
  ASSERT_NO_FATAL_FAILURE(login("dee"));
  ASSERT_EQ(nilvo("dee", tag({"claim", "dee_t"})).status, 0);
  ASSERT_EQ(nilvo("dee", tag({"contacts", "add", "alice_t"})).status, 0);
  ASSERT_EQ(nilvo("bob", tag({"msg", "alice_t", "hello from bob"})).status, 0);
  ASSERT_EQ(nilvo("cy", tag({"msg", "alice_t", "one from cy"})).status, 0);
  const fs::path p = picker();
  for (const std::string language : {"en", "uk"}) {
    for (const std::string theme : {"dark", "light"}) {
      for (const auto& [key, value] : {std::pair{"language", language}, std::pair{"theme", theme}}) {
        // The hub hands out the profile key at a bounded rate: a refused unlock is asked again.
        Run set;
        for (int attempt = 0; attempt < 10; ++attempt) {
          set = nilvo("alice", {"config", "set", key, value});
          if (set.status == 0) break;
          std::this_thread::sleep_for(3s);
        }
        ASSERT_EQ(set.status, 0) << key << ": " << set.out << set.err;
      }
      std::this_thread::sleep_for(12s);  // the window's unlock takes a key of its own
      auto run = open_alice(p);
      ASSERT_TRUE(run) << "no window";
      ASSERT_TRUE(contacts_page(*run, "dee_t")) << last_texts(*run);
      // The page in the language set (the profile's settings read once it is unlocked).
      const std::string title = language == "uk" ? "\xD0\x9A\xD0\xBE\xD0\xBD\xD1\x82\xD0\xB0\xD0\xBA\xD1\x82\xD0\xB8" : "Contacts";
      ASSERT_TRUE(run->wait_frame(has("nav-selected", title), 60s)) << last_texts(*run);
      ASSERT_TRUE(click_until(*run, "chat_row", "bob_t", has("label", "hello from bob"))) << last_texts(*run);
      // A request to a tag nobody holds: its refusal stands in the notices frame above the
      // columns, inside the frame's margin.
      ASSERT_TRUE(click(*run, "input", "##add-contact")) << last_texts(*run);
      ASSERT_TRUE(type("nobody_t"));
      ASSERT_TRUE(click(*run, "button", "+")) << last_texts(*run);
      const auto refused = [](const json& f) {
        for (const auto& item : f["items"]) {
          if (item["kind"] == "label" && item["text"].get<std::string>().starts_with("\xE2\x80\xA2 @nobody_t: ")) return true;
        }
        return false;
      };
      const auto notice = run->wait_frame(refused, 30s);
      ASSERT_TRUE(notice) << last_texts(*run);
      const json* frame = item_of(*notice, "frame", "notices");
      ASSERT_NE(frame, nullptr);
      for (const auto& item : (*notice)["items"]) {
        if (item["kind"] != "label" || !item["text"].get<std::string>().starts_with("\xE2\x80\xA2 @nobody_t: ")) continue;
        EXPECT_GE(item["rect"][0].get<double>(), (*frame)["rect"][0].get<double>() + 5.5) << item["text"];
        EXPECT_LE(item["rect"][2].get<double>(), (*frame)["rect"][2].get<double>() - 5.5) << item["text"];
      }
      const std::string look = language + "_" + theme;
      (void)run->screenshot("gui_contacts_" + look + "_1280");
      (void)gui::testing::on_display(xvfb_->display(), {"xdotool", "windowsize", "--sync", window_, "800", "600"});
      std::this_thread::sleep_for(1500ms);
      keep_drawing(1s);
      (void)run->screenshot("gui_contacts_" + look + "_800");
      EXPECT_TRUE(run->terminate());
    }
  }
}

// A hub without tags answers the profile request with 503 (no tag service configured) or 404
// (an address that has none): one request, then nothing, however long the contacts page is
// open; no claim dialog.
TEST_F(GuiContacts, AHubWithoutTheTagServiceIsAskedOnce) {
  ASSERT_NO_FATAL_FAILURE(start_hub("", HubEnv{{"NILVO_PG", std::nullopt}}));
  ASSERT_NO_FATAL_FAILURE(login("alice"));
  ASSERT_NO_FATAL_FAILURE(window_settings("alice", dir_ / "received"));
  const fs::path p = picker();
  for (const std::string path : {"/tag", "/nothing/tag"}) {
    HoldingProxy proxy(hub_http_port());
    proxy.count("GET " + path + "/me ");
    proxy.count("GET " + path + "/contacts ");
    auto run = open_alice(p, {{"NILVO_TAG_URL", "http://127.0.0.1:" + std::to_string(proxy.port()) + path}});
    ASSERT_TRUE(run) << "no window";
    ASSERT_TRUE(wait_until([&] { return proxy.seen("GET " + path + "/me ") >= 1; }, 30s)) << path;
    ASSERT_TRUE(on_contacts_page(*run)) << last_texts(*run);
    keep_drawing(40s);
    EXPECT_EQ(proxy.seen("GET " + path + "/me "), 1) << path << ": the profile is asked once";
    EXPECT_EQ(proxy.seen("GET " + path + "/contacts "), 0) << path << ": no contact list of a service without tags";
    const json last = run->frames().back();
    EXPECT_FALSE(has("dialog", "Choose your nilvotag")(last)) << path;
    // The page says the hub has no chat instead of asking for a tag that cannot be claimed.
    EXPECT_TRUE(has("label", "This server does not support chat.")(last)) << path << last_texts(*run);
    EXPECT_FALSE(has("button", "Claim")(last)) << path;
    if (path == "/tag") (void)run->screenshot("gui_contacts_hub_without_tags");
    EXPECT_TRUE(run->terminate());
  }
}

// The contact list is asked again 15 s after its answer: a reply that took 20 s is not followed
// by another request at once. With the hub gone, the failed refresh is a line on standard error.
TEST_F(GuiContacts, TheListIsAskedAgainAnIntervalAfterItsAnswer) {
  NILVO_PG_CLUSTER_OR_SKIP(cluster);
  ASSERT_NO_FATAL_FAILURE(start_hub(cluster.url()));
  ASSERT_NO_FATAL_FAILURE(contacts_of_alice({"bob"}));
  HoldingProxy proxy(hub_http_port());
  const std::string contacts = "GET /tag/contacts ";
  proxy.count(contacts);
  proxy.hold(contacts);
  auto run = open_alice(picker(), {{"NILVO_TAG_URL", "http://127.0.0.1:" + std::to_string(proxy.port()) + "/tag"}});
  ASSERT_TRUE(run) << "no window";
  ASSERT_TRUE(on_contacts_page(*run)) << last_texts(*run);
  ASSERT_TRUE(wait_until([&] { return proxy.waiting(contacts) == 1; }, 30s)) << last_texts(*run);
  keep_drawing(20s);
  EXPECT_EQ(proxy.seen(contacts), 1) << "one request while it runs";
  proxy.release(contacts);
  ASSERT_TRUE(run->wait_frame(has("chat_row", "bob_t"), 30s)) << last_texts(*run);
  keep_drawing(8s);
  EXPECT_EQ(proxy.seen(contacts), 1) << "the next one counts from the answer";
  keep_drawing(12s);
  EXPECT_EQ(proxy.seen(contacts), 2) << "and comes 15 s after it";

  stop_hub();
  ASSERT_TRUE(wait_until([&] {
    keep_drawing(1s);
    return run->child().err().find("[tag] contacts fetch failed: ") != std::string::npos;
  }, 60s)) << proxy.seen(contacts) << " requests\n" << last_texts(*run) << run->child().err();
  EXPECT_TRUE(has("chat_row", "bob_t")(run->frames().back())) << "the list stays as it was";
  EXPECT_TRUE(run->terminate());
}

}  // namespace
}  // namespace nilvo::e2e
