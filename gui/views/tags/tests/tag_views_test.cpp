// The contacts-and-chat page headless: its model functions on the record, and the drawn page
// through the shell (open the contacts overlay, click at the traced rectangles): an offer card's
// Accept reaches the tag tasks, a typed message is sent under a "tmp-" id, remote text with
// format directives shows as written, and Dismiss empties the notices.

#include "gui/views/tags/chat_page.hpp"
#include "gui/views/tags/chat_pane.hpp"
#include "gui/views/tags/contacts_column.hpp"
#include "gui/views/tags/delete_dialog.hpp"
#include "gui/views/tags/send_files.hpp"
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
  using Caps = std::optional<std::vector<std::string>>;
  struct Case {
    std::optional<std::string> account, tag;
    bool contacts;
    Caps caps;
    ChatPageState state;
    bool service_missing = false;
  };
  const Caps tag_only = std::vector<std::string>{"tag"};
  const Caps with_chat = std::vector<std::string>{"tag", "chat"};
  const Case cases[] = {{std::nullopt, std::nullopt, false, std::nullopt, ChatPageState::SignIn},
                        {std::nullopt, "ann", true, tag_only, ChatPageState::SignIn},  // signed out comes first
                        {"a", std::nullopt, false, std::nullopt, ChatPageState::ClaimFirst},
                        {"a", std::nullopt, false, tag_only, ChatPageState::ClaimFirst},
                        {"a", "ann", true, tag_only, ChatPageState::Unsupported},
                        {"a", "ann", true, std::vector<std::string>{}, ChatPageState::Unsupported},
                        {"a", "ann", true, std::vector<std::string>{"tag", "Chat", "chats"}, ChatPageState::Unsupported},
                        {"a", "ann", false, std::nullopt, ChatPageState::Chats},  // no list yet: the columns
                        {"a", "ann", false, with_chat, ChatPageState::Chats},
                        {"a", "ann", true, std::nullopt, ChatPageState::Chats},
                        {"a", "ann", true, with_chat, ChatPageState::Chats},
                        // A hub without tags: no tag to claim, so no chat.
                        {"a", std::nullopt, false, std::nullopt, ChatPageState::Unsupported, true},
                        {std::nullopt, std::nullopt, false, std::nullopt, ChatPageState::SignIn, true}};
  for (const auto& c : cases) {
    TagHarness h;
    h.tag().account_key = c.account;
    h.tag().my_tag = c.tag;
    h.tag().server_caps = c.caps;
    h.tag().service_missing = c.service_missing;
    if (c.contacts) h.tag().contacts = {contact("bob")};
    EXPECT_EQ(chat_page_state(h.app()), c.state) << c.account.value_or("-") << " " << c.tag.value_or("-");
  }
}

// The prompts: signed out, "Sign in" (the account's sign-in, nothing else); without a tag,
// "Claim" opens the claim dialog even after it was put off; a hub without chat, no button.
TEST_F(TagViews, PromptsAndTheirButtons) {
  t.tag().my_tag.reset();
  t.tag().dialog_dismissed = true;
  frames();
  EXPECT_NE(testing::traced(t.app(), "label", tr("chat.claim_first")), nullptr);
  ASSERT_TRUE(click("button", tr("tag.claim_cta")));
  EXPECT_TRUE(t.tag().dialog_requested);
  EXPECT_FALSE(t.tag().dialog_dismissed);

  t.tag().dialog_requested = false;
  t.tag().my_tag = "ann";
  t.tag().server_caps = std::vector<std::string>{"tag"};
  frames();
  EXPECT_NE(testing::traced(t.app(), "label", tr("chat.unsupported")), nullptr);
  EXPECT_EQ(testing::traced(t.app(), "chat_row", "bob"), nullptr) << "no columns";
  EXPECT_EQ(testing::traced(t.app(), "button", tr("tag.claim_cta")), nullptr);
  EXPECT_EQ(testing::traced(t.app(), "button", tr("settings.sign_in")), nullptr);
}

TEST_F(TagViews, ContactsColumnOrder) {
  t.tag().contacts = {contact("zed"), contact("amy"), contact("old"), contact("pin")};
  t.app().chat.chats["old"].archived = true;
  t.app().chat.chats["pin"].pinned = true;
  chat_thread(t.app().chat, "zed").last_ts = 200;
  chat_thread(t.app().chat, "amy").last_ts = 100;
  chat_thread(t.app().chat, "amy").unread = 3;
  std::vector<std::string> order;
  t.tag().contacts.push_back({"asks", "pendingIn", std::nullopt, false, 0});
  t.tag().contacts.push_back({"sent", "pendingOut", std::nullopt, false, 0});
  t.tag().contacts.push_back(contact("arch"));
  t.app().chat.chats["arch"].archived = true;
  const auto m = contacts_column_model(t.app());
  for (const auto& r : m.rows) order.push_back(r.tag);
  // A received request above every trusted contact (even a pinned one), a sent one below.
  EXPECT_EQ(order, (std::vector<std::string>{"asks", "pin", "zed", "amy", "sent"}));
  EXPECT_EQ(m.rows[3].unread, 3u);
  std::vector<std::string> archived;
  for (const auto& r : m.archived) archived.push_back(r.tag);
  EXPECT_EQ(archived, (std::vector<std::string>{"arch", "old"}));  // by tag only
  // A request that came as an event is one row (listed or not yet), a received request.
  signal::TagEvent asked;
  asked.kind = "contactRequest";
  asked.from = "asks";
  t.tag().contact_requests.push_back(asked);
  asked.from = "newer";
  t.tag().contact_requests.push_back(asked);
  const auto once = contacts_column_model(t.app());
  order.clear();
  for (const auto& r : once.rows) order.push_back(r.tag + ":" + r.state);
  EXPECT_EQ(order, (std::vector<std::string>{"asks:pendingIn", "newer:pendingIn", "pin:trusted", "zed:trusted",
                                             "amy:trusted", "sent:pendingOut"}));

  // The group is closed until its header is clicked.
  const std::string closed = archived_group_label(false, 2);
  EXPECT_EQ(closed, "⏵  " + tr("chat.archived_group") + " (2)");
  frames();
  EXPECT_EQ(testing::traced(t.app(), "chat_row", "old"), nullptr);
  ASSERT_TRUE(click("button", closed));
  frames();
  EXPECT_TRUE(t.app().chat.archived_expanded);
  EXPECT_NE(testing::traced(t.app(), "chat_row", "old"), nullptr);
  EXPECT_NE(testing::traced(t.app(), "button", archived_group_label(true, 2)), nullptr);
}

// The column is 250 points wide whatever the window; without contacts it shows the loading row
// while the list is being fetched, and the empty state once none came.
TEST_F(TagViews, TheContactsColumnKeepsItsWidthAndSaysWhileTheListLoads) {
  frames();
  const auto* row = testing::traced(t.app(), "chat_row", "bob");
  ASSERT_NE(row, nullptr);
  EXPECT_NEAR(row->max.x - row->min.x, 250.0f, 1.0f);
  t.tag().contacts.clear();
  t.tag().contacts_loading = true;
  frames();
  EXPECT_NE(testing::traced(t.app(), "label", tr("chat.history_loading")), nullptr);
  EXPECT_EQ(testing::traced(t.app(), "label", tr("chat.empty_title")), nullptr);
  t.tag().contacts_loading = false;
  frames();
  EXPECT_EQ(testing::traced(t.app(), "label", tr("chat.history_loading")), nullptr);
  EXPECT_NE(testing::traced(t.app(), "label", tr("chat.empty_title")), nullptr);
}

// The painted rows: presence, the unread badge ("9", "9+", grey when muted, none for requests),
// "pending" for a sent request, and under a received request known only from the list its strip,
// whose Accept reaches the service; a request's row opens its chat like any other.
TEST_F(TagViews, RowsShowTheirStateAndARequestHasItsAnswers) {
  t.tag().inbox_online = true;
  t.tag().contacts.push_back({"dee", "pendingIn", std::nullopt, false, 0});
  t.tag().contacts.push_back({"ed", "pendingOut", std::nullopt, true, 0});
  chat_thread(t.app().chat, "bob").unread = 12;
  chat_thread(t.app().chat, "cy").unread = 9;
  chat_thread(t.app().chat, "ed").unread = 4;
  t.app().chat.chats["cy"].muted = true;
  frames();
  EXPECT_NE(testing::traced(t.app(), "badge", "9+"), nullptr);
  EXPECT_NE(testing::traced(t.app(), "badge", "9"), nullptr);
  EXPECT_EQ(testing::traced(t.app(), "badge", "4"), nullptr) << "a sent request shows no badge";
  EXPECT_NE(testing::traced(t.app(), "label", tr("chat.pending_out")), nullptr);
  const auto* strip = testing::traced(t.app(), "label", tr("chat.pending_in"));
  const auto* row = testing::traced(t.app(), "chat_row", "dee");
  ASSERT_NE(strip, nullptr);
  ASSERT_NE(row, nullptr);
  EXPECT_GE(strip->min.y, row->max.y) << "the strip is under the row";
  EXPECT_LT(row->max.y, testing::traced(t.app(), "chat_row", "bob")->min.y) << "a received request comes first";
  EXPECT_FLOAT_EQ(row->max.y - row->min.y, kChatRowHeight);
  ASSERT_TRUE(click("button", tr("chat.accept")));
  frames(1);
  ASSERT_EQ(t.tasks->count("contact_accept"), 1);
  EXPECT_EQ(t.tasks->last("contact_accept")->arg, "dee");
  ASSERT_TRUE(click("chat_row", "dee"));
  frames(1);
  EXPECT_EQ(t.app().chat.current_chat, "dee");
  EXPECT_NE(testing::traced(t.app(), "label", tr("chat.not_trusted_yet")), nullptr);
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

  t.app().outgoing_offer = SentOffer{"s1", "bob", "a.bin  (10 B)", "", 1, 0, false};
  cards = offer_cards(t.app(), "bob");
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_FALSE(cards[1].incoming);
  EXPECT_TRUE(cards[1].can_cancel);
  t.app().outgoing_offer->accepted = true;
  EXPECT_FALSE(offer_cards(t.app(), "bob")[1].can_cancel);
}

// The activity page's card lists the offers of every peer, each named by its sender, while one
// waits for an answer.
TEST_F(TagViews, TheActivityCardListsEveryWaitingOffer) {
  const auto& sections = t.app().transfer_views.activity_sections;
  const auto section = std::find_if(sections.begin(), sections.end(),
                                    [](const ActivitySection& s) { return s.title_key == "activity.offers_title"; });
  ASSERT_NE(section, sections.end());
  EXPECT_FALSE(section->active(t.app()));
  t.event(offer_from("bob", "o1"));
  t.event(offer_from("cy", "o2"));
  t.frame();
  t.app().outgoing_offer = SentOffer{"s1", "bob", "a.bin  (10 B)", "", 1, 0, false};
  EXPECT_TRUE(section->active(t.app()));
  const auto cards = offer_cards(t.app(), std::nullopt);
  ASSERT_EQ(cards.size(), 2u);  // the own offer is the chat's only
  EXPECT_EQ(cards[0].title, fill_placeholder(tr("chat.offer_card_from"), "{tag}", "@bob"));
  EXPECT_EQ(cards[1].title, fill_placeholder(tr("chat.offer_card_from"), "{tag}", "@cy"));
  EXPECT_TRUE(cards[1].incoming);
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
  // The reply quote is in the oblique face: its first glyph is drawn from that face's texels.
  const auto* quote = testing::traced(t.app(), "label", "earlier");
  ASSERT_NE(quote, nullptr);
  const ImFont* oblique = t.app().toolkit.fonts.oblique;
  ASSERT_NE(oblique, nullptr);
  const ImFontGlyph* e = oblique->FindGlyphNoFallback('e');
  ASSERT_NE(e, nullptr);
  bool slanted = false;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int i = 0; data != nullptr && i < data->CmdListsCount; ++i) {
    for (const auto& v : data->CmdLists[i]->VtxBuffer) {
      const bool inside = v.pos.x >= quote->min.x && v.pos.x <= quote->max.x && v.pos.y >= quote->min.y &&
                          v.pos.y <= quote->max.y;
      slanted = slanted || (inside && v.uv.x == e->U0 && v.uv.y == e->V0);
    }
  }
  EXPECT_TRUE(slanted);
  // A draft of white space only is not sent (Send is disabled), and stays.
  chat_thread(t.app().chat, "bob").draft = "   ";
  ASSERT_TRUE(click("button", tr("chat.send")));
  frames(1);
  EXPECT_EQ(t.tasks->count("send"), 0);
  EXPECT_EQ(chat_thread(t.app().chat, "bob").draft, "   ");
  // Another chat's draft is its own; this one goes trimmed.
  chat_thread(t.app().chat, "cy").draft = "for cy";
  chat_thread(t.app().chat, "bob").draft = "  hello \n";
  ASSERT_TRUE(click("button", tr("chat.send")));
  frames(1);
  ASSERT_EQ(t.tasks->count("send"), 1);
  EXPECT_EQ(t.tasks->last("send")->text, "hello");
  EXPECT_EQ(t.tasks->last("send")->from, "tmp-1");
  EXPECT_TRUE(chat_thread(t.app().chat, "bob").draft.empty());
  EXPECT_EQ(chat_thread(t.app().chat, "cy").draft, "for cy");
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
                        {"chat.archive", false, false, true}};
  for (const auto& s : steps) {
    ASSERT_TRUE(click("button", "•••")) << s.item;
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

// "Request sent to @tag." stands while the request is on its way and while it waits; an accepted
// request, one that was waiting and is gone (declined, removed), a failed one and a removal of
// the contact take it away.
TEST_F(TagViews, TheRequestSentLineLastsWhileTheRequestWaits) {
  const std::string sent = fill_placeholder(tr("chat.add_sent"), "{tag}", "@dee");
  auto submitted = [] {
    ChatState chat;
    chat.add_input = "dee";
    std::vector<ChatAction> actions;
    submit_add_contact(chat, actions);
    return chat;
  };
  auto entry = [](const char* state) {
    tag::ContactEntry c = contact("dee");
    c.state = state;
    return c;
  };
  ChatState chat = submitted();
  settle_add_status(chat, {});
  EXPECT_EQ(chat.add_status, sent) << "on its way";
  settle_add_status(chat, {entry("pendingOut")});
  EXPECT_EQ(chat.add_status, sent) << "waiting";
  settle_add_status(chat, {entry("trusted")});
  EXPECT_TRUE(chat.add_status.empty()) << "accepted";

  chat = submitted();
  settle_add_status(chat, {entry("pendingOut")});
  settle_add_status(chat, {});
  EXPECT_TRUE(chat.add_status.empty()) << "declined or removed";

  chat = submitted();
  forget_add_status(chat, "bob");
  EXPECT_EQ(chat.add_status, sent) << "another tag";
  forget_add_status(chat, "dee");
  EXPECT_TRUE(chat.add_status.empty()) << "failed";

  // Removed from the pane's menu.
  t.app().chat = submitted();
  t.tag().contacts = {entry("pendingOut")};
  frames();
  EXPECT_NE(testing::traced(t.app(), "label", sent), nullptr);
  run_chat_actions(t.app(), {{ChatAction::Kind::RemoveContact, "dee"}});
  EXPECT_TRUE(t.app().chat.add_status.empty());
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
                             {ChatAction::Kind::DeleteMessage, "bob", "m2"}});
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

// A long chat draws the rows in view only: the newest at first, the oldest after scrolling to
// the top, a bounded number of labels either way; the layout spans every message.
TEST_F(TagViews, AChatOfFiveThousandMessagesDrawsOnlyTheRowsInView) {
  ChatThread& thread = chat_thread(t.app().chat, "bob");
  thread.loaded = true;
  for (int i = 1; i <= 5000; ++i) {
    const std::string text = "line " + std::to_string(i) + (i % 7 == 0 ? std::string(300, 'w') : std::string());
    thread.messages.push_back({tag::ChatMessage{"m" + std::to_string(i), text, i, 10, i % 3 == 0}, false, false});
  }
  ASSERT_TRUE(click("chat_row", "bob"));
  frames(3);
  auto lines_drawn = [&] {
    std::size_t n = 0;
    for (const auto& item : t.app().toolkit.trace) n += item.kind == "label" && item.text.starts_with("line ");
    return n;
  };
  EXPECT_NE(testing::traced(t.app(), "label", "line 4999"), nullptr) << "the newest in view";
  EXPECT_EQ(testing::traced(t.app(), "label", "line 1"), nullptr);
  EXPECT_LT(lines_drawn(), 80u);
  const MessageListLayout& layout = t.app().chat.threads.at("bob").layout;
  ASSERT_EQ(layout.tops.size(), 5001u);
  EXPECT_GT(layout.tops.back(), 5000 * 12.0f);  // every row has its place, drawn or not
  // The wheel over the messages up to the top.
  const auto* newest = testing::traced(t.app(), "label", "line 4999");
  ASSERT_NE(newest, nullptr);
  const ImVec2 over = testing::centre(*newest);
  for (int i = 0; i < 3000 && testing::traced(t.app(), "label", "line 1") == nullptr; ++i) {
    t.frame([&](FrameInput& in) {
      in.pointer.pos = over;
      in.pointer.wheel = 100;
    });
  }
  EXPECT_NE(testing::traced(t.app(), "label", "line 1"), nullptr) << "the oldest at the top";
  EXPECT_LT(lines_drawn(), 80u);
}

TEST_F(TagViews, NoticesShowUntilDismissed) {
  EXPECT_FALSE(notices_lines(t.app()).has_value());
  t.app().add_notice("Message not sent: %s");
  t.app().add_notice("@bob: not found");
  EXPECT_EQ(notices_lines(t.app()), (std::vector<std::string>{"• Message not sent: %s", "• @bob: not found"}));
  // An entry a send left out stands under its own header, below the other notices.
  t.app().add_item_notice("photos/link (symlink)");
  EXPECT_EQ(notices_lines(t.app()), (std::vector<std::string>{"• Message not sent: %s", "• @bob: not found",
                                                               tr("notices.header"), "• photos/link (symlink)"}));
  t.frame();
  EXPECT_NE(testing::traced(t.app(), "label", tr("notices.general")), nullptr);
  ASSERT_TRUE(click("button", tr("common.dismiss")));
  EXPECT_TRUE(t.app().notice_list.empty());
  EXPECT_TRUE(t.app().item_notices.empty());
  // Only items left out: their header heads the frame.
  t.app().add_item_notice("photos/link (symlink)");
  EXPECT_EQ(notices_title(t.app()), tr("notices.header"));
  EXPECT_EQ(notices_lines(t.app()), (std::vector<std::string>{"• photos/link (symlink)"}));
}

// The notices frame keeps a 6-point margin inside its edges: the header and the notices start
// inside it, and a notice longer than the frame wraps before its right edge.
TEST_F(TagViews, TheNoticesStandInsideTheFramesMargin) {
  std::string long_notice = "Message not sent:";
  for (int i = 0; i < 40; ++i) long_notice += " word" + std::to_string(i);
  t.app().add_notice("@bob: not found");
  t.app().add_notice(long_notice);
  frames();
  const auto* frame = testing::traced(t.app(), "frame", "notices");
  ASSERT_NE(frame, nullptr);
  const auto* header = testing::traced(t.app(), "label", tr("notices.general"));
  const auto* first = testing::traced(t.app(), "label", "• @bob: not found");
  const auto* wrapped = testing::traced(t.app(), "label", "• " + long_notice);
  ASSERT_TRUE(header && first && wrapped);
  EXPECT_GE(header->min.y, frame->min.y + 6 - 0.5f);
  EXPECT_GE(first->min.x, frame->min.x + 6 - 0.5f);
  EXPECT_LE(wrapped->max.x, frame->max.x - 6 + 0.5f);
  EXPECT_GT(wrapped->max.y - wrapped->min.y, 1.5f * (first->max.y - first->min.y)) << "the long notice wraps";
  EXPECT_LE(wrapped->max.y, frame->max.y - 6 + 0.5f) << "the frame is as high as its wrapped lines";
}

// A secondary click on the traced item (a bubble's menu opens on it).
void right_click(TagHarness& t, std::string_view kind, std::string_view text) {
  const auto* item = testing::traced(t.app(), kind, text);
  ASSERT_NE(item, nullptr) << text;
  const ImVec2 at = testing::centre(*item);
  t.frame([&](FrameInput& in) { in.pointer.pos = at; });
  t.frame([&](FrameInput& in) {
    in.pointer.pos = at;
    in.pointer.pressed[1] = true;
  });
  t.frame([&](FrameInput& in) { in.pointer.pos = at; });
}

TEST_F(TagViews, TheDeleteWindowAnswers) {
  struct Case {
    const char* name;
    DeleteAnswer answer;
    bool ticked, escape;
    std::optional<ChatAction::Kind> queued;
    bool open_after;
  };
  using K = ChatAction::Kind;
  const Case cases[] = {
      {"delete for both", DeleteAnswer::Delete, true, false, K::DeleteMessage, false},
      {"delete here", DeleteAnswer::Delete, false, false, K::DeleteHere, false},
      {"cancel", DeleteAnswer::Cancel, false, false, std::nullopt, false},
      {"untick then escape", DeleteAnswer::None, false, true, std::nullopt, false},
      {"untick", DeleteAnswer::None, false, false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    ChatState chat;
    chat.delete_dialog = DeleteDialog{"bob", "m7", true};
    std::vector<ChatAction> actions;
    answer_delete_dialog(chat, c.answer, c.ticked, c.escape, actions);
    EXPECT_EQ(chat.delete_dialog.has_value(), c.open_after) << c.name;
    if (c.open_after) {
      EXPECT_FALSE(chat.delete_dialog->also_for_peer) << c.name;  // the tick survives
    }
    ASSERT_EQ(actions.size(), c.queued ? 1u : 0u) << c.name;
    if (c.queued) {
      EXPECT_EQ(actions[0].kind, *c.queued) << c.name;
      EXPECT_EQ(actions[0].tag, "bob");
      EXPECT_EQ(actions[0].id, "m7");
    }
  }
}

TEST_F(TagViews, DeleteAsksFirstUnlessTheMessageNeverReachedTheService) {
  ChatThread& thread = chat_thread(t.app().chat, "bob");
  thread.loaded = true;
  thread.messages.push_back({tag::ChatMessage{"m1", "keep me", 1, 10, false}, false, false});
  thread.messages.push_back({tag::ChatMessage{"m2", "held one", 2, 11, false}, false, false});
  thread.messages.push_back({tag::ChatMessage{"tmp-4", "not sent", 0, 12, true}, true, false});
  ASSERT_TRUE(click("chat_row", "bob"));
  frames();

  // A local message goes at once, with no window and no call.
  right_click(t, "label", "not sent");
  ASSERT_TRUE(click("menu_item", tr("chat.delete_message")));
  frames();
  EXPECT_FALSE(t.app().chat.delete_dialog.has_value());
  EXPECT_EQ(t.app().chat.threads.at("bob").messages.size(), 2u);

  // One the service holds: the window, unticked, Delete: hidden here and remembered.
  right_click(t, "label", "held one");
  ASSERT_TRUE(click("menu_item", tr("chat.delete_message")));
  ASSERT_EQ(t.app().chat.delete_dialog, (DeleteDialog{"bob", "m2", true}));
  const std::string also = fill_placeholder(tr("chat.delete_for_peer"), "{tag}", "@bob");
  frames();
  ASSERT_NE(testing::traced(t.app(), "dialog", tr("chat.delete_title")), nullptr);
  ASSERT_TRUE(click("checkbox", also));
  EXPECT_FALSE(t.app().chat.delete_dialog->also_for_peer);
  ASSERT_TRUE(click("button", tr("chat.delete_message")));
  frames();
  EXPECT_FALSE(t.app().chat.delete_dialog.has_value());
  std::vector<std::string> left;
  for (const auto& m : t.app().chat.threads.at("bob").messages) left.push_back(m.message.id);
  EXPECT_EQ(left, std::vector<std::string>{"m1"});
  EXPECT_EQ(t.tasks->count("delete"), 0);
  EXPECT_EQ(tag::chat_prefs_file().at("bob").deleted, std::vector<std::string>{"m2"});

  // Left ticked: the service deletes it for both.
  right_click(t, "label", "keep me");
  ASSERT_TRUE(click("menu_item", tr("chat.delete_message")));
  ASSERT_TRUE(click("button", tr("chat.delete_message")));
  frames();
  ASSERT_EQ(t.tasks->count("delete"), 1);
  EXPECT_EQ(t.tasks->last("delete")->text, "m1");
}

TEST_F(TagViews, PinAndForwardFromTheMessageMenu) {
  t.tag().my_tag = "me";
  ChatThread& thread = chat_thread(t.app().chat, "bob");
  thread.loaded = true;
  thread.messages.push_back({tag::ChatMessage{"m1", "> a\nfrom bob", 1, 10, false}, false, false});
  thread.messages.push_back({tag::ChatMessage{"m2", "from me", 2, 11, true}, false, false});
  ASSERT_TRUE(click("chat_row", "bob"));
  frames();

  right_click(t, "label", "from bob");
  ASSERT_TRUE(click("menu_item", tr("chat.pin_message")));
  frames();
  const auto stored = tag::chat_prefs_file().at("bob");
  EXPECT_EQ(stored.pinned_msg_id, "m1");
  EXPECT_EQ(stored.pinned_msg_body, "> a…");  // the first line, as the preview takes it
  EXPECT_NE(testing::traced(t.app(), "label", "> a…"), nullptr);
  ASSERT_TRUE(click("button", "✕"));
  frames();
  EXPECT_TRUE(tag::chat_prefs_file().at("bob").pinned_msg_id.empty());
  EXPECT_EQ(testing::traced(t.app(), "label", "> a…"), nullptr);

  // Forward the peer's message and the own one to cy: the author named, cy's chat opens.
  for (const auto& [text, sent] : {std::pair{"from bob", "> ↪ @bob\nfrom bob"}, std::pair{"from me", "> ↪ @me\nfrom me"}}) {
    ASSERT_TRUE(click("chat_row", "bob"));
    frames();
    right_click(t, "label", text);
    ASSERT_TRUE(click("menu_item", tr("chat.forward")));
    ASSERT_TRUE(click("menu_item", "@cy")) << text;
    frames(1);
    ASSERT_GE(t.tasks->count("send"), 1);
    EXPECT_EQ(t.tasks->last("send")->text, sent);
    EXPECT_EQ(t.app().chat.current_chat, "cy");
  }
}

// The list's presence is shown only while the window's own inbox keeps the list current.
TEST_F(TagViews, PresenceIsShownOnlyWhileTheInboxIsOnline) {
  t.tag().inbox_online = true;
  EXPECT_TRUE(chat_pane_model(t.app(), "bob").online);
  t.tag().inbox_online = false;
  const auto m = chat_pane_model(t.app(), "bob");
  EXPECT_FALSE(m.online);
  EXPECT_FALSE(m.inbox_connected);
}

// While the inbox is offline because its attempts could not dial the hub, the open chat says
// under "Inbox offline — reconnecting…" what the hub address answered, in the Connection
// section's words; a hub that answered (no tag capability), a connection that was subscribed
// and ended, and a subscribed inbox say nothing more.
TEST_F(TagViews, AnOfflineInboxNamesWhatTheHubAddressAnswered) {
  const std::string address = t.app().settings.signal;  // the hub in use
  struct Case {
    bool online;
    const char* error;
    std::optional<std::string> said;
  };
  const Case cases[] = {
      {false, "signal dial: HTTP error: 404 Not Found",
       address + " answers, but not as a hub (signal dial: HTTP error: 404 Not Found). A hub address usually ends in /ws."},
      {false, "signal dial 127.0.0.1:9: Connection refused",
       address + " does not answer (signal dial 127.0.0.1:9: Connection refused)."},
      {false, "no tag capability: the signaling server does not advertise \"tag\"", std::nullopt},
      {false, "", std::nullopt},
      {true, "", std::nullopt},
  };
  ASSERT_TRUE(click("chat_row", "bob"));
  for (const Case& c : cases) {
    t.send(TagStreamState{c.online, c.error, {"tag", "chat"}});
    frames();
    EXPECT_EQ(chat_pane_model(t.app(), "bob").hub_answer, c.said) << c.error;
    const auto* drawn = c.said ? testing::traced(t.app(), "error", *c.said) : nullptr;
    EXPECT_EQ(drawn != nullptr, c.said.has_value()) << c.error;
    EXPECT_EQ(testing::traced(t.app(), "label", tr("tag.inbox_offline")) != nullptr, !c.online) << c.error;
  }
}

TEST_F(TagViews, ARequestShowsItsMessagesButNoInputUntilBothTrust) {
  t.tag().contacts.push_back({"dee", "pendingOut", std::nullopt, true, 0});
  const auto m = chat_pane_model(t.app(), "dee");
  EXPECT_FALSE(m.trusted);
  EXPECT_FALSE(m.online);  // no presence for a request
  EXPECT_EQ(m.forward_targets, (std::vector<std::string>{"bob", "cy"}));
  EXPECT_TRUE(chat_pane_model(t.app(), "bob").trusted);

  ASSERT_TRUE(click("chat_row", "dee"));
  frames();
  EXPECT_NE(testing::traced(t.app(), "label", tr("chat.not_trusted_yet")), nullptr);
  EXPECT_EQ(testing::traced(t.app(), "button", tr("chat.send")), nullptr);
  EXPECT_EQ(testing::traced(t.app(), "button", tr("chat.attach")), nullptr);
  ASSERT_TRUE(click("button", "•••"));
  EXPECT_EQ(testing::traced(t.app(), "menu_item", tr("chat.mute")), nullptr);
  // Remove contact asks first; Cancel keeps the contact.
  ASSERT_TRUE(click("menu_item", tr("chat.remove")));
  frames();
  const std::string question = fill_placeholder(tr("chat.remove_question"), "{tag}", "@dee");
  EXPECT_NE(testing::traced(t.app(), "label", question), nullptr);
  EXPECT_EQ(t.tasks->count("contact_remove"), 0);
  ASSERT_TRUE(click("button", tr("common.cancel")));
  frames();
  EXPECT_EQ(testing::traced(t.app(), "label", question), nullptr);
  EXPECT_EQ(t.tasks->count("contact_remove"), 0);
  EXPECT_EQ(t.app().chat.current_chat, "dee");
  // Asked again and answered Remove: the contact goes and the open chat closes.
  ASSERT_TRUE(click("button", "•••"));
  ASSERT_TRUE(click("menu_item", tr("chat.remove")));
  frames();
  ASSERT_TRUE(click("button", tr("chat.remove")));
  frames(1);
  ASSERT_EQ(t.tasks->count("contact_remove"), 1);
  EXPECT_EQ(t.tasks->last("contact_remove")->arg, "dee");
  EXPECT_FALSE(t.app().chat.current_chat.has_value());  // the open chat closes
}

TEST(RemoveQuestion, AnswersAndEscape) {
  for (const auto answer : {DeleteAnswer::Delete, DeleteAnswer::Cancel, DeleteAnswer::None}) {
    for (const bool escape : {false, true}) {
      ChatState chat;
      chat.remove_confirm = "dee";
      std::vector<ChatAction> actions;
      answer_remove_dialog(chat, answer, escape, actions);
      const bool removed = answer == DeleteAnswer::Delete;
      ASSERT_EQ(actions.size(), removed ? 1u : 0u);
      if (removed) {
        EXPECT_EQ(actions[0].kind, ChatAction::Kind::RemoveContact);
        EXPECT_EQ(actions[0].tag, "dee");
      }
      EXPECT_EQ(chat.remove_confirm.has_value(), answer == DeleteAnswer::None && !escape);
    }
  }
}

TEST_F(TagViews, SendFilesRefusesWhileATransferRunsOrAnOfferWaits) {
  struct Case {
    const char* name;
    bool busy, own_offer, creating;
    const char* notice;
  };
  const Case cases[] = {
      {"busy first", true, true, false, "offer.busy_later"},
      {"own offer", false, true, false, "chat.offer_pending_first"},
      {"offer being made", false, false, true, "chat.offer_pending_first"},
  };
  for (const auto& c : cases) {
    TagHarness h;
    h.ready();
    h.app().transfer_shared->value.phase = c.busy ? kPhaseRunning : 0;
    if (c.own_offer) h.app().outgoing_offer = SentOffer{"s1", "cy", "", "", 1, 0, false};
    h.app().offer_creating = c.creating;
    h.app().recipient_text = "@kept";
    run_chat_actions(h.app(), {{ChatAction::Kind::SendFiles, "bob"}});
    ASSERT_FALSE(h.app().notice_list.empty()) << c.name;
    EXPECT_EQ(h.app().notice_list.back(), tr(c.notice)) << c.name;
    EXPECT_FALSE(h.app().chat.files_for.has_value()) << c.name;
    EXPECT_EQ(h.app().recipient_text, "@kept") << c.name;  // the send form untouched
  }
}

TEST_F(TagViews, PickedFilesBecomeTheSendListAndTheTargetIsThePeer) {
  // The dialog's answer as the pool leaves it: picked files, or a cancel.
  for (const bool cancelled : {true, false}) {
    TagHarness h;
    h.ready();
    h.app().recipient_text = "@kept";
    const auto before = h.app().send_list;
    h.app().chat.files_for = "bob";
    h.app().transfer_views.pick_for = PickFor::SendFiles;
    h.app().transfer_views.picked->answer = std::vector<std::string>{};
    if (!cancelled) h.app().transfer_views.picked->answer = std::vector<std::string>{"/tmp/a.bin", "/tmp/b.bin"};
    chat_send_files_step(h.app());
    EXPECT_FALSE(h.app().chat.files_for.has_value()) << cancelled;
    if (cancelled) {
      EXPECT_EQ(h.app().send_list, before);
      EXPECT_EQ(h.app().recipient_text, "@kept");
      EXPECT_FALSE(h.app().transfer_views.send_to_tag);
      continue;
    }
    EXPECT_NE(h.app().send_list, before);  // a fresh list
    EXPECT_EQ(h.app().pending_send_paths, (std::vector<std::string>{"/tmp/a.bin", "/tmp/b.bin"}));
    EXPECT_TRUE(h.app().transfer_views.send_to_tag);
    EXPECT_EQ(h.app().transfer_views.offer_target, "bob");
    EXPECT_EQ(h.app().recipient_text, "@bob");
  }
}

TEST_F(TagViews, TheTransferCardShowsForTheChatsPeerOnly) {
  EXPECT_FALSE(transfer_activity(t.app(), "bob").has_value());  // nothing runs
  t.app().transfer_shared->value.phase = kPhaseRunning;
  t.app().offer_context->set(PendingRoom{});
  EXPECT_FALSE(transfer_activity(t.app(), "bob").has_value());  // a session without a tag
  PendingRoom with_bob;
  with_bob.peer_tag = "bob";
  t.app().offer_context->set(with_bob);
  t.app().transfer_progress->total_bytes = 200;
  t.app().transfer_progress->done_bytes = 50;
  const auto card = transfer_activity(t.app(), "bob");
  ASSERT_TRUE(card.has_value());
  EXPECT_FLOAT_EQ(card->progress, 0.25f);
  EXPECT_FALSE(transfer_activity(t.app(), "cy").has_value());

  ASSERT_TRUE(click("chat_row", "bob"));
  frames();
  ASSERT_TRUE(click("button", tr("activity.open")));
  frames(1);
  EXPECT_TRUE(t.app().overlay_activity);
}


// The chat menu from a row's secondary click and from the pane's "•••": Clear history empties
// the open chat (its marks kept), Delete chat on the open chat closes it and drops its marks;
// a request's row has no menu.
TEST(TagViewsChatMenu, ClearHistoryAndDeleteChatFromTheRowAndThePane) {
  TagHarness t;
  t.ready();
  t.send(ContactsResult{std::vector<tag::ContactEntry>{contact("bob", true),
                                                      {"req", "pendingOut", std::nullopt, false, 0}}});
  t.frame();
  register_tag_pages(t.app());
  open_overlay(t.app(), Overlay::Contacts);
  GuiApp& app = t.app();
  auto frames = [&] {
    for (int i = 0; i < 2; ++i) t.frame();
  };
  auto secondary = [&](std::string_view kind, std::string_view text) {
    frames();
    const auto* item = testing::traced(app, kind, text);
    if (item == nullptr) return false;
    const ImVec2 at = testing::centre(*item);
    t.frame([&](FrameInput& in) { in.pointer.pos = at; });
    t.frame([&](FrameInput& in) {
      in.pointer.pos = at;
      in.pointer.pressed[1] = true;
    });
    t.frame([&](FrameInput& in) { in.pointer.pos = at; });
    return true;
  };
  auto click = [&](std::string_view kind, std::string_view text) {
    frames();
    return testing::click_traced(t.h, kind, text);
  };
  ASSERT_TRUE(click("chat_row", "bob"));
  t.send(ChatHistoryPage{"bob", std::vector<tag::ChatMessage>{{"m2", "second %s", 2, 1700000100, true},
                                                               {"m1", "first", 1, 1700000000, false}}});
  frames();
  ASSERT_NE(testing::traced(app, "label", "second %s"), nullptr);

  ASSERT_TRUE(secondary("chat_row", "req"));
  EXPECT_EQ(testing::traced(app, "menu_item", tr("chat.clear_history")), nullptr) << "a request's row has no menu";

  ASSERT_TRUE(secondary("chat_row", "bob"));
  ASSERT_TRUE(click("menu_item", tr("chat.pin_chat")));
  ASSERT_TRUE(secondary("chat_row", "bob"));
  ASSERT_NE(testing::traced(app, "menu_item", tr("chat.unpin_chat")), nullptr) << "the label follows the mark";
  ASSERT_TRUE(click("menu_item", tr("chat.clear_history")));
  frames();
  EXPECT_EQ(testing::traced(app, "label", "second %s"), nullptr);
  EXPECT_EQ(testing::traced(app, "label", "first"), nullptr);
  tag::ChatPref pref = chat_pref(app.chat, "bob");
  EXPECT_EQ(pref.cleared_seq, 2);
  EXPECT_GE(pref.cleared_ts, 1700000100);
  EXPECT_TRUE(pref.pinned);
  EXPECT_EQ(app.chat.current_chat, std::optional<std::string>("bob"));
  // Opening it again asks the service for nothing.
  const auto histories = t.tasks->count("history");
  ASSERT_TRUE(click("chat_row", "bob"));
  EXPECT_EQ(t.tasks->count("history"), histories);

  ASSERT_TRUE(click("button", "•••"));
  ASSERT_TRUE(click("menu_item", tr("chat.delete_chat")));
  frames();
  EXPECT_FALSE(app.chat.current_chat);
  EXPECT_NE(testing::traced(app, "label", tr("chat.no_selection")), nullptr);
  pref = chat_pref(app.chat, "bob");
  EXPECT_FALSE(pref.pinned || pref.muted || pref.archived);
  const auto stored = tag::chat_prefs_file();
  ASSERT_TRUE(stored.contains("bob"));
  EXPECT_EQ(stored.at("bob"), pref);
  EXPECT_NE(testing::traced(app, "chat_row", "bob"), nullptr) << "the contact stays";
}

}  // namespace
}  // namespace nilvo::gui::views
