// The contacts-and-chat page headless: its model functions on the record, and the drawn page
// through the shell (open the contacts overlay, click at the traced rectangles): an offer card's
// Accept reaches the tag tasks, a typed message is sent under a "tmp-" id, remote text with
// format directives shows as written, and Dismiss empties the notices.

#include "gui/views/tags/chat_page.hpp"
#include "gui/views/tags/chat_pane.hpp"
#include "gui/views/tags/contacts_column.hpp"
#include "gui/views/tags/notices_view.hpp"
#include "gui/views/tags/offer_cards.hpp"

#include "gui/app/i18n.hpp"
#include "gui/app/record.hpp"
#include "gui/app/side_panel.hpp"
#include "gui/app/tests/support/tag_fixture.hpp"
#include "tag/chat_prefs.hpp"

#include <gtest/gtest.h>

namespace nilvo::gui::views {
namespace {

using testing::TagHarness;

signal::TagEvent offer_from(std::string from, std::string id) {
  signal::TagEvent e;
  e.kind = "offer";
  e.id = std::move(id);
  e.from = std::move(from);
  e.files = {{"report %s %n.pdf", 1500}};
  e.total_bytes = 1500;
  return e;
}

tag::ContactEntry contact(std::string tag, bool online = false) { return {std::move(tag), "trusted", std::nullopt, online, 0}; }

class TagViews : public ::testing::Test {
 protected:
  void SetUp() override {
    t.ready();
    t.send(ContactsResult{std::vector<tag::ContactEntry>{contact("bob", true), contact("cy")}});
    t.frame();
    register_tag_pages(t.app());
    open_overlay(t.app(), Overlay::Contacts);
  }
  void frames(int n = 2) {
    for (int i = 0; i < n; ++i) t.frame();
  }
  bool click(std::string_view kind, std::string_view text) {
    frames();
    const auto* item = testing::traced(t.app(), kind, text);
    if (item == nullptr) return false;
    testing::click(t.h, testing::centre(*item));
    return true;
  }
  TagHarness t;
};

TEST_F(TagViews, PageStates) {
  struct Case {
    std::optional<std::string> account, tag;
    bool contacts;
    ChatPageState state;
  };
  const Case cases[] = {{std::nullopt, std::nullopt, false, ChatPageState::SignIn},
                        {"a", std::nullopt, false, ChatPageState::ClaimFirst},
                        {"a", "ann", false, ChatPageState::Empty},
                        {"a", "ann", true, ChatPageState::Chats}};
  for (const auto& c : cases) {
    TagHarness h;
    h.tag().account_id = c.account;
    h.tag().my_tag = c.tag;
    if (c.contacts) h.tag().contacts = {contact("bob")};
    EXPECT_EQ(chat_page_state(h.app()), c.state);
  }
}

TEST_F(TagViews, ContactsColumnOrder) {
  t.tag().contacts = {contact("zed"), contact("amy"), contact("old"), contact("pin")};
  t.app().chat.chats["old"].archived = true;
  t.app().chat.chats["pin"].pinned = true;
  chat_thread(t.app().chat, "zed").last_ts = 200;
  chat_thread(t.app().chat, "amy").last_ts = 100;
  chat_thread(t.app().chat, "amy").unread = 3;
  std::vector<std::string> order;
  const auto m = contacts_column_model(t.app());
  for (const auto& r : m.rows) order.push_back(r.tag);
  EXPECT_EQ(order, (std::vector<std::string>{"pin", "zed", "amy", "old"}));
  EXPECT_EQ(m.rows[2].unread, 3u);
}

TEST_F(TagViews, OfferCardsFollowTheAnswer) {
  t.event(offer_from("bob", "o1"));
  t.event(offer_from("cy", "o2"));
  t.frame();
  auto cards = offer_cards(t.app(), "bob");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].id, "o1");
  EXPECT_FALSE(cards[0].in_progress);
  t.tag().answering_offers["o1"] = OfferAnswer::Accept;
  EXPECT_TRUE(offer_cards(t.app(), "bob")[0].in_progress);
  t.tag().answering_offers.clear();
  t.tag().offer_errors["o1"] = "offer not found";
  EXPECT_EQ(offer_cards(t.app(), "bob")[0].error, "offer not found");

  t.app().sent_offer = SentOffer{"s1", "bob", "a.bin  (10 B)", "", 1, 0, false};
  cards = offer_cards(t.app(), "bob");
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_FALSE(cards[1].incoming);
  EXPECT_TRUE(cards[1].can_cancel);
  t.app().sent_offer->accepted = true;
  EXPECT_FALSE(offer_cards(t.app(), "bob")[1].can_cancel);
}

TEST_F(TagViews, AnOfferCardsAcceptReachesTheService) {
  t.event(offer_from("bob", "o1"));
  t.frame();
  t.app().incoming_offers.clear();  // answered from the chat, not from the modal
  ASSERT_TRUE(click("chat_row", "bob"));
  frames();
  ASSERT_TRUE(click("button", tr("chat.accept")));
  frames(1);
  ASSERT_EQ(t.tasks->count("accept"), 1);
  EXPECT_EQ(t.tasks->last("accept")->arg, "o1");
  EXPECT_TRUE(t.tasks->last("accept")->trust);  // bob is a trusted contact
}

TEST_F(TagViews, MessagesShowAsWrittenAndTheInputSends) {
  ChatThread& thread = chat_thread(t.app().chat, "bob");
  thread.loaded = true;
  thread.messages.push_back({tag::ChatMessage{"m1", "> earlier\n%s %n {tag}", 1, 10, false}, false, false});
  const auto m = chat_pane_model(t.app(), "bob");
  ASSERT_EQ(m.bubbles.size(), 1u);
  EXPECT_EQ(m.bubbles[0].quote, "earlier");
  EXPECT_EQ(m.bubbles[0].body, "%s %n {tag}");

  ASSERT_TRUE(click("chat_row", "bob"));
  frames();
  EXPECT_NE(testing::traced(t.app(), "label", "%s %n {tag}"), nullptr);
  t.app().chat.draft = "hello";
  ASSERT_TRUE(click("button", tr("chat.send")));
  frames(1);
  ASSERT_EQ(t.tasks->count("send"), 1);
  EXPECT_EQ(t.tasks->last("send")->text, "hello");
  EXPECT_EQ(t.tasks->last("send")->from, "tmp-1");
  EXPECT_TRUE(t.app().chat.draft.empty());
}

TEST_F(TagViews, TheChatMenuMarksTheChatAndStoresIt) {
  ASSERT_TRUE(click("chat_row", "bob"));
  frames();
  struct Step {
    const char* item;
    bool pinned, muted, archived;
  };
  const Step steps[] = {{"chat.mute", false, true, false},
                        {"chat.pin_chat", true, true, false},
                        {"chat.unmute", true, false, false},
                        {"chat.archive", true, false, true}};
  for (const auto& s : steps) {
    ASSERT_TRUE(click("button", "⋮")) << s.item;
    ASSERT_TRUE(click("menu_item", tr(s.item))) << s.item;
    const tag::ChatPref held = chat_pref(t.app().chat, "bob");
    EXPECT_EQ(held.pinned, s.pinned) << s.item;
    EXPECT_EQ(held.muted, s.muted) << s.item;
    EXPECT_EQ(held.archived, s.archived) << s.item;
    // What a restart reads back: the one store's file.
    const auto stored = tag::chat_prefs_file();
    ASSERT_TRUE(stored.contains("bob")) << s.item;
    EXPECT_EQ(stored.at("bob").muted, s.muted) << s.item;
    EXPECT_EQ(stored.at("bob").archived, s.archived) << s.item;
  }
}

TEST_F(TagViews, TheAddRowRequestsValidTagsOnly) {
  struct Case {
    std::string input;
    std::optional<std::string> requested;
  };
  const Case cases[] = {{" @Alice ", "alice"}, {"al", std::nullopt}, {"9lives", std::nullopt}, {"a-b", std::nullopt}};
  for (const auto& c : cases) {
    ChatState chat;
    chat.add_input = c.input;
    std::vector<ChatAction> actions;
    submit_add_contact(chat, actions);
    if (!c.requested) {
      EXPECT_TRUE(actions.empty()) << c.input;
      EXPECT_EQ(chat.add_input, c.input);  // kept as typed
      EXPECT_EQ(chat.add_status, tr("tag.format_hint"));
      EXPECT_TRUE(chat.add_status_is_error);
      continue;
    }
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].kind, ChatAction::Kind::RequestContact);
    EXPECT_EQ(actions[0].tag, *c.requested);
    EXPECT_TRUE(chat.add_input.empty());
    EXPECT_EQ(chat.add_status, fill_placeholder(tr("chat.add_sent"), "{tag}", "@alice"));
  }
  // Through the page: the request reaches the tag tasks.
  t.app().chat.add_input = "dee";
  ASSERT_TRUE(click("button", "+"));
  ASSERT_EQ(t.tasks->count("contact_request"), 1);
  EXPECT_EQ(t.tasks->last("contact_request")->arg, "dee");
}

TEST_F(TagViews, ReplyAndDeleteActions) {
  ChatThread& thread = chat_thread(t.app().chat, "bob");
  thread.messages.push_back({tag::ChatMessage{"m1", "first line\nsecond", 1, 10, false}, false, false});
  thread.messages.push_back({tag::ChatMessage{"m2", "two", 2, 11, false}, false, false});
  thread.messages.push_back({tag::ChatMessage{"tmp-9", "mine", 0, 12, true}, true, false});
  t.app().chat.chats["bob"].deleted.assign(kDeletedHereLimit, "old");
  t.app().chat.chats["bob"].deleted.front() = "oldest";

  run_chat_actions(t.app(), {{ChatAction::Kind::Reply, "bob", "m1", "first line\nsecond"},
                             {ChatAction::Kind::SendMessage, "bob", {}, "ok"}});
  ASSERT_EQ(t.tasks->count("send"), 1);
  EXPECT_EQ(t.tasks->last("send")->text, "> first line…\nok");
  EXPECT_FALSE(t.app().chat.threads.at("bob").quoted.has_value());

  run_chat_actions(t.app(), {{ChatAction::Kind::DeleteHere, "bob", "m1"},
                             {ChatAction::Kind::DeleteHere, "bob", "tmp-9"},
                             {ChatAction::Kind::DeleteForBoth, "bob", "m2"}});
  std::vector<std::string> left;
  for (const auto& m : t.app().chat.threads.at("bob").messages) left.push_back(m.message.id);
  EXPECT_EQ(left, std::vector<std::string>{"tmp-1"});  // the reply just sent
  const auto& deleted = t.app().chat.chats.at("bob").deleted;
  ASSERT_EQ(deleted.size(), kDeletedHereLimit);  // the newest 500 are kept
  EXPECT_EQ(deleted.back(), "m1");
  EXPECT_NE(deleted.front(), "oldest");
  EXPECT_EQ(tag::chat_prefs_file().at("bob").deleted.back(), "m1");  // stays hidden after a restart
  ASSERT_EQ(t.tasks->count("delete"), 1);
  EXPECT_EQ(t.tasks->last("delete")->text, "m2");
}

TEST_F(TagViews, NoticesShowUntilDismissed) {
  EXPECT_FALSE(notices_lines(t.app()).has_value());
  t.app().add_notice("Message not sent: %s");
  t.app().add_notice("@bob: not found");
  EXPECT_EQ(notices_lines(t.app()), (std::vector<std::string>{"• Message not sent: %s", "• @bob: not found"}));
  ASSERT_TRUE(click("button", tr("common.dismiss")));
  EXPECT_TRUE(t.app().notice_list.empty());
}

}  // namespace
}  // namespace nilvo::gui::views
