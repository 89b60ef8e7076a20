// Chat events and notifications in the frame: what each queue does to the chat state, when a
// notification is raised and with what, and the connection-request counter.

#include "gui/app/chat_events.hpp"

#include "core/userdirs.hpp"
#include "gui/app/cards.hpp"
#include "gui/app/i18n.hpp"

#include "gui/app/tests/support/tag_fixture.hpp"
#include "settings/app_settings.hpp"
#include "tag/chat_prefs.hpp"

#include "runtime/events.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace nilvo::gui {
namespace {

using namespace std::chrono_literals;
using testing::TagHarness;

// Only id has no default, because a second event with an id the thread already holds is dropped.
// The other defaults describe a live message from bob at time 100.
signal::TagEvent message(std::string id, std::string body = "hello", std::string from = "bob", std::int64_t ts = 100,
                         bool replay = false) {
  signal::TagEvent e;
  e.kind = "message";
  e.id = std::move(id);
  e.body = std::move(body);
  e.from = std::move(from);
  e.ts = ts;
  e.replay = replay;
  return e;
}

// The text is built from seq. A seq of 0 stands for a message without a place in the service's
// numbering, as live ones have.
tag::ChatMessage stored(std::string id, std::int64_t seq, std::int64_t ts) {
  return tag::ChatMessage{std::move(id), "text " + std::to_string(seq), seq, ts, false};
}

// Keeps the thread's order, so comparing with a list checks the sorting as well as which messages
// were kept.
std::vector<std::string> ids(const ChatThread& thread) {
  std::vector<std::string> out;
  for (const auto& m : thread.messages) out.push_back(m.message.id);
  return out;
}

// Looks only at what the frame hands to the platform. The cards drawn inside the window are a
// separate list, app().notification_cards, and the two can differ in the same frame.
bool shows_notification(const FrameOutput& out, std::string_view title) {
  for (const auto& a : out.platform_actions) {
    if (const auto* n = std::get_if<ShowNotification>(&a); n != nullptr && n->title == title) return true;
  }
  return false;
}

// The usual pattern is to queue events with t.event or results with t.send and then run a frame,
// which applies them. thread() looks up with operator[], so asking for a chat that has no thread
// yet creates an empty one.
class Chat : public ::testing::Test {
 protected:
  void SetUp() override { t.ready(); }
  ChatThread& thread(const std::string& chat = "bob") { return t.app().chat.threads[chat]; }
  TagHarness t;
};

// The limit counts characters, not bytes. 81 copies of "é" are 162 bytes and are cut to 160 bytes,
// which is 80 characters; cutting at byte 80 would keep only 40 of them.
TEST(NotifyText, BodiesAreCutAfter80Characters) {
  const std::string e80(80, 'e');
  std::string accents;
  for (int i = 0; i < 81; ++i) accents += "é";
  struct Case {
    std::string text, body;
  };
  const Case cases[] = {
      {"hi", "hi"},
      {e80, e80},
      {e80 + "x", e80 + "…"},
      {accents.substr(0, 160), accents.substr(0, 160)},  // 80 two-byte characters: whole
      {accents, accents.substr(0, 160) + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(notify_body(c.text), c.body) << c.text.size();
}

// Each file gets size 1 while the total is set apart, so the expected texts show that the size
// comes from total_bytes and not from a sum. Units step by 1000, a total of 0 leaves the size out,
// and TB is the largest unit, hence 2000.0 TB.
TEST(NotifyText, OfferSummaries) {
  auto offer = [](std::vector<std::string> names, std::uint64_t total) {
    signal::TagEvent e;
    e.kind = "offer";
    for (auto& n : names) e.files.push_back({n, 1});
    e.total_bytes = total;
    return e;
  };
  EXPECT_EQ(offer_summary(offer({"a.txt"}, 0)), "a.txt");
  EXPECT_EQ(offer_summary(offer({"a.txt"}, 999)), "a.txt  (999 B)");
  EXPECT_EQ(offer_summary(offer({"a", "b", "c"}, 1000)), "a, b, c  (1.0 KB)");
  // Three names at most are written out; the fourth is replaced by the ellipsis.
  EXPECT_EQ(offer_summary(offer({"a", "b", "c", "d"}, 1'500'000)), "a, b, c, …  (1.5 MB)");
  EXPECT_EQ(offer_summary(offer({"a"}, 2'000'000'000'000'000ull)), "a  (2000.0 TB)");
  // No name to show (a list the hub could not read): said so, never a bare "  (5 B)".
  EXPECT_EQ(offer_summary(offer({}, 12'345'678'900ull)), tr("offer.files_unreadable") + "  (12.3 GB)");
  // A single file with an empty name counts as having no name to show, just like an empty list.
  EXPECT_EQ(offer_summary(offer({""}, 5)), tr("offer.files_unreadable") + "  (5 B)");
  // With neither a name nor a size the summary stays empty, without the text about unreadable
  // files.
  EXPECT_EQ(offer_summary(offer({}, 0)), "");
}

// Whether the chat is being looked at decides between unread and scroll_to_end, and whether a
// notification is raised.
TEST_F(Chat, AMessageCountsAsUnreadOrIsFollowed) {
  struct Case {
    const char* name;
    bool focused, contacts_open;
    const char* current;
    bool looked_at;
  };
  // A chat is looked at only when three things hold together: the window has focus, the contacts
  // page is open and this chat is the current one. Each of the last three rows breaks exactly one
  // of them.
  const Case cases[] = {
      {"open chat, focused", true, true, "bob", true},
      {"open chat, background", false, true, "bob", false},
      {"another chat open", true, true, "cy", false},
      {"contacts closed", true, false, "bob", false},
  };
  // Gives each message its own id, m0 to m3; a repeated id would be dropped as a duplicate and the
  // later rows would count nothing.
  int n = 0;
  for (const auto& c : cases) {
    t.app().overlay_contacts = c.contacts_open;
    t.app().chat.current_chat = c.current;
    // Cleared before each row, so a true value afterwards can only come from this row's frame.
    t.app().chat.scroll_to_end = false;
    // The rows share one thread whose unread count keeps growing, so each row checks the
    // difference and not the total.
    const std::uint64_t unread = thread().unread;
    t.event(message("m" + std::to_string(n++)));
    const auto out = t.frame([&](FrameInput& in) { in.focused = c.focused; });
    EXPECT_EQ(thread().unread, unread + (c.looked_at ? 0 : 1)) << c.name;
    EXPECT_EQ(t.app().chat.scroll_to_end, c.looked_at) << c.name;
    EXPECT_EQ(t.app().notification_cards.empty(), c.looked_at) << c.name;
    // The system's notification only while the window is in the background.
    EXPECT_EQ(shows_notification(out, "New message from @bob"), !c.focused) << c.name;
    // Emptied for the next row, whose check is whether any card exists at all.
    t.app().notification_cards.clear();
  }
  // All four messages are stored; being looked at changes the unread count and the notification,
  // not whether a message is kept.
  EXPECT_EQ(thread().messages.size(), 4u);
}

// The 81 characters show that the card's body goes through the same cut as notify_body. The target
// carries the sender's name, which is what a click later uses to open the chat.
TEST_F(Chat, TheNotificationNamesTheSenderAndOpensTheChat) {
  t.event(message("m1", std::string(81, 'x')));
  t.frame();
  ASSERT_EQ(t.app().notification_cards.size(), 1u);
  const auto& card = t.app().notification_cards[0];
  EXPECT_EQ(card.title, "New message from @bob");
  EXPECT_EQ(card.body, std::string(80, 'x') + "…");
  EXPECT_EQ(card.target, (NotifyTarget{NotifyTarget::Kind::Chat, "bob"}));
  EXPECT_EQ(card.posted, t.h.clock.now());
  const auto& held = thread().messages.at(0);
  EXPECT_EQ(held.message.seq, 0);
  EXPECT_FALSE(held.message.outgoing);
  EXPECT_FALSE(held.pending);
  EXPECT_EQ(thread().last_ts, 100);
}

// The cleared instant itself belongs to the cleared part: with cleared_ts 500, a replay at 500 is
// dropped and one at 501 is kept. The limit applies only to replays that carry a time, so a time
// of 0 passes, and so does a live message at 20. A deleted id is refused in any case.
TEST_F(Chat, MessagesThatAreDropped) {
  tag::ChatPref pref;
  pref.cleared_ts = 500;
  pref.deleted = {"gone"};
  t.app().chat.chats["bob"] = pref;
  struct Case {
    const char* name;
    signal::TagEvent event;
    bool kept;
  };
  const Case cases[] = {
      {"no sender", message("a1", "hi", ""), false},
      {"no text", message("a2", ""), false},
      {"deleted here", message("gone"), false},
      {"replay at the cleared instant", message("a3", "hi", "bob", 500, true), false},
      {"replay before it", message("a4", "hi", "bob", 20, true), false},
      {"replay without a time", message("a5", "hi", "bob", 0, true), true},
      {"replay after it", message("a6", "hi", "bob", 501, true), true},
      {"live, before the cleared instant", message("a7", "hi", "bob", 20, false), true},
      {"the same id again", message("a7", "again", "bob", 30, false), false},
  };
  // Each event gets its own frame, so the size before and after belongs to that one event. The
  // order matters for the last row, which needs the a7 of the row before to be held already.
  for (const auto& c : cases) {
    const std::size_t before = thread().messages.size();
    t.event(c.event);
    t.frame();
    EXPECT_EQ(thread().messages.size(), before + (c.kept ? 1 : 0)) << c.name;
  }
  // Replays never notify.
  EXPECT_EQ(t.app().notification_cards.size(), 1u);
}

// The frame runs unfocused, where an offer would normally raise a card. Only two cards appear,
// both for contact events, so muting silences bob's messages and his offers alike, while the
// unread count still goes up.
TEST_F(Chat, AMutedChatCountsButDoesNotNotifyContactEventsStillDo) {
  t.app().chat.chats["bob"].muted = true;
  t.event(message("m1"));
  signal::TagEvent request;
  request.kind = "contactRequest";
  request.from = "bob";
  signal::TagEvent accepted = request;
  accepted.kind = "contactAccepted";
  signal::TagEvent offer;
  offer.kind = "offer";
  offer.id = "o1";
  offer.from = "bob";
  t.event(request);
  t.event(accepted);
  t.event(offer);
  const auto out = t.frame_unfocused();
  EXPECT_EQ(thread().unread, 1u);
  ASSERT_EQ(t.app().notification_cards.size(), 2u);
  EXPECT_EQ(t.app().notification_cards[0].title, "@bob wants to add you as a contact");
  EXPECT_EQ(t.app().notification_cards[0].body, "");
  EXPECT_EQ(t.app().notification_cards[1].title, "@bob accepted your contact request");
  EXPECT_EQ(t.app().notification_cards[1].target, (NotifyTarget{NotifyTarget::Kind::Chat, "bob"}));
  // The window also asks for attention, and that action comes first in the frame's list.
  EXPECT_TRUE(std::holds_alternative<RequestAttention>(out.platform_actions.at(0)));
}

// The same offer is sent twice, changing only the id and the focus. Bob is not used here because
// nothing about cy is muted or stored, and the Offers target names no chat.
TEST_F(Chat, AnOfferNotifiesOnlyInTheBackground) {
  signal::TagEvent offer;
  offer.kind = "offer";
  offer.id = "o1";
  offer.from = "cy";
  offer.files = {{"a.txt", 1500}};
  offer.total_bytes = 1500;
  t.event(offer);
  t.frame();
  EXPECT_TRUE(t.app().notification_cards.empty());
  EXPECT_EQ(t.tag().pending_offers.size(), 1u);  // it still reaches the receive tab's list
  offer.id = "o2";
  t.event(offer);
  t.frame_unfocused();
  ASSERT_EQ(t.app().notification_cards.size(), 1u);
  EXPECT_EQ(t.app().notification_cards[0].title, "Incoming files from @cy");
  EXPECT_EQ(t.app().notification_cards[0].body, "a.txt  (1.5 KB)");
  EXPECT_EQ(t.app().notification_cards[0].target, (NotifyTarget{NotifyTarget::Kind::Offers, {}}));
}

// One count of 3 goes through three situations in turn: the tab covered by a page, the tab
// uncovered during a send, and the tab free. Only the last may clear it, so the first two frames
// must leave it for the later checks to mean anything.
TEST_F(Chat, TheReceiveTabClearsTheUnseenCountUnlessAPageCoversIt) {
  t.tag().unseen_offers = 3;
  t.app().overlay_start = false;
  t.app().selected_tab = Page::Receive;
  t.app().overlay_activity = true;
  t.frame();
  EXPECT_EQ(t.tag().unseen_offers, 3u);
  // A send keeps the Receive tab from listing the offers: the badge stays until they can be seen.
  t.app().overlay_activity = false;
  t.app().session_role = 0;
  {
    // The value is changed in place under its mutex. The inner scope releases the lock before the
    // next frame, which must not run while this thread still holds it.
    std::lock_guard lock(t.app().transfer_shared->mutex);
    t.app().transfer_shared->value.phase = 2;
  }
  t.frame();
  EXPECT_EQ(t.tag().unseen_offers, 3u);
  {
    std::lock_guard lock(t.app().transfer_shared->mutex);
    t.app().transfer_shared->value.phase = 3;
  }
  t.frame();
  EXPECT_EQ(t.tag().unseen_offers, 0u);
}

// Two deletions are compared. Removing m2 drops the quote that pointed at it but leaves the pin,
// so no file appears. Removing m1 empties both the pinned id and the pinned text and writes the
// preferences, which are then read back from disk.
TEST_F(Chat, DeletingThePinnedMessageClearsThePinAndWritesThePreferences) {
  tag::ChatPref pref;
  pref.pinned_msg_id = "m1";
  pref.pinned_msg_body = "pinned text";
  t.app().chat.chats["bob"] = pref;
  t.event(message("m1"));
  t.event(message("m2"));
  t.frame();
  // Set after the frame, once m2 is held, so that its deletion has a quote to clear.
  thread().quoted = std::make_pair(std::string("m2"), std::string("hello"));
  const auto file = tag::chat_prefs_path();
  ASSERT_TRUE(file.has_value());

  signal::TagEvent other;
  other.kind = "messageDeleted";
  other.id = "m2";
  other.from = "bob";
  t.event(other);
  t.frame();
  EXPECT_EQ(ids(thread()), std::vector<std::string>{"m1"});
  EXPECT_FALSE(thread().quoted.has_value());
  EXPECT_FALSE(std::filesystem::exists(*file));  // the pin stays: nothing written

  signal::TagEvent pinned = other;
  pinned.id = "m1";
  t.event(pinned);
  t.frame();
  EXPECT_TRUE(thread().messages.empty());
  EXPECT_EQ(t.app().chat.chats["bob"].pinned_msg_id, "");
  EXPECT_EQ(t.app().chat.chats["bob"].pinned_msg_body, "");
  ASSERT_TRUE(std::filesystem::exists(*file));
  EXPECT_EQ(tag::read_stored_prefs(*file).chats.at("bob").pinned_msg_id, "");
}

// Results find their message by the local id given at sending. Success replaces that id with the
// server's and takes over its time; failure marks the message failed but keeps it. A failure whose
// message is no longer held still gives a notice.
TEST_F(Chat, SendResults) {
  thread().messages.push_back({tag::ChatMessage{"local-1", "hi", 0, 0, true}, true, false});
  thread().messages.push_back({tag::ChatMessage{"local-2", "yo", 0, 0, true}, true, false});
  t.send(MessageSent{"bob", "local-1", tag::SentMessage{"srv-1", 700}});
  t.send(MessageSent{"bob", "local-2", std::unexpected(std::string("blocked"))});
  t.send(MessageSent{"bob", "no-longer-held", std::unexpected(std::string("gone"))});
  t.send(MessageSent{"cy", "unknown", tag::SentMessage{"srv-9", 900}});
  // An error that begins with "network:" is shown as the translated text for an unreachable hub,
  // not as the raw reason the other two notices carry.
  t.send(MessageSent{"cy", "offline", std::unexpected(std::string("network: Couldn't connect to server"))});
  t.frame();
  const auto& ok = thread().messages[0];
  EXPECT_EQ(ok.message.id, "srv-1");
  EXPECT_EQ(ok.message.ts, 700);
  EXPECT_FALSE(ok.pending);
  EXPECT_TRUE(thread().messages[1].failed);
  EXPECT_FALSE(thread().messages[1].pending);
  EXPECT_EQ(thread().last_ts, 700);
  EXPECT_EQ(thread("cy").last_ts, 900);  // also without a held message
  ASSERT_GE(t.app().notice_list.size(), 3u);
  // Counted from the end, because notices from earlier frames may stand in front of these three.
  EXPECT_EQ(t.app().notice_list[t.app().notice_list.size() - 3], "Message not sent: blocked");
  EXPECT_EQ(t.app().notice_list[t.app().notice_list.size() - 2], "Message not sent: gone");
  EXPECT_EQ(t.app().notice_list.back(), "Message not sent: " + tr("chat.send_unreachable"));
  // The hub reached again (a later message went): the notice that it could not be goes; the
  // others, about messages it refused, stay.
  t.send(MessageSent{"cy", "later", tag::SentMessage{"srv-10", 950}});
  t.frame();
  ASSERT_GE(t.app().notice_list.size(), 2u);
  EXPECT_EQ(t.app().notice_list.back(), "Message not sent: gone");
}

// The page holds four messages but only b and c are added: d is deleted here and live is already
// held. The cursor becomes 5, the lowest real seq, since live's 0 is not counted. last_ts is 300,
// from c, because live was put into the thread directly and is not added again.
TEST(ChatHistory, APageGoesInFrontOfWhatWasHeld) {
  ChatThread thread;
  thread.messages.push_back({tag::ChatMessage{"live", "x", 0, 900, false}, false, false});
  tag::ChatPref pref;
  pref.deleted = {"d"};
  // The service's order: newest first.
  merge_history_page(thread, pref, {stored("c", 7, 300), stored("d", 6, 250), stored("b", 5, 200), stored("live", 0, 900)});
  EXPECT_EQ(ids(thread), (std::vector<std::string>{"b", "c", "live"}));
  EXPECT_TRUE(thread.loaded);
  EXPECT_FALSE(thread.loading);
  EXPECT_FALSE(thread.has_more);
  EXPECT_EQ(thread.oldest_seq, 5);
  EXPECT_EQ(thread.last_ts, 300);
}

// The chat opened for the first time after two messages came live: the page holds them and one
// sent from the command line after them, which goes below them, not above.
TEST(ChatHistory, AMessageTheThreadDidNotHoldStandsWhereItWasSent) {
  ChatThread thread;
  thread.messages.push_back({tag::ChatMessage{"l1", "first", 0, 100, false}, false, false});
  thread.messages.push_back({tag::ChatMessage{"l2", "second", 0, 110, false}, false, false});
  // The page repeats l1 and l2, which must not appear twice. The two new ones go to opposite ends:
  // old at 50 before l1 at 100, and cli at 120 after l2 at 110.
  merge_history_page(thread, {}, {stored("cli", 9, 120), stored("l2", 8, 110), stored("l1", 7, 100), stored("old", 6, 50)});
  EXPECT_EQ(ids(thread), (std::vector<std::string>{"old", "l1", "l2", "cli"}));
  // One sent between the two live ones goes between them; an older page goes in front.
  merge_history_page(thread, {}, {stored("mid", 10, 105)});
  EXPECT_EQ(ids(thread), (std::vector<std::string>{"old", "l1", "mid", "l2", "cli"}));
  merge_history_page(thread, {}, {stored("b", 5, 40), stored("a", 4, 30)});
  EXPECT_EQ(ids(thread), (std::vector<std::string>{"a", "b", "old", "l1", "mid", "l2", "cli"}));
}

// A full page of 50 means more may follow, unless the page already reaches the cleared point. With
// seq 100 to 149 and cleared_seq 98, message 99 is still to be fetched; with 99 nothing is left.
TEST(ChatHistory, FiftyMessagesSayThereIsMoreUntilTheClearedPoint) {
  struct Case {
    std::int64_t first_seq;  // the page holds seq first..first+49
    std::int64_t cleared_seq;
    bool has_more;
  };
  const Case cases[] = {{100, 0, true}, {100, 98, true}, {100, 99, false}, {100, 120, false}};
  for (const auto& c : cases) {
    std::vector<tag::ChatMessage> page;
    // Counts down because a page arrives newest first. The time of 0 leaves the selection to the
    // seq alone.
    for (std::int64_t s = c.first_seq + 49; s >= c.first_seq; --s) page.push_back(stored("m" + std::to_string(s), s, 0));
    ChatThread thread;
    tag::ChatPref pref;
    pref.cleared_seq = c.cleared_seq;
    merge_history_page(thread, pref, page);
    EXPECT_EQ(thread.has_more, c.has_more) << c.cleared_seq;
    // Everything up to cleared_seq is left out. For 120 that keeps 149 - 120 = 29 messages, while
    // for 98 the difference is 51 and the page size of 50 is the limit.
    EXPECT_EQ(thread.messages.size(), static_cast<std::size_t>(std::min<std::int64_t>(50, c.first_seq + 49 - c.cleared_seq)))
        << c.cleared_seq;
  }
  // A page with fewer than 50 messages is taken as the last one, even though its lowest seq is 3
  // and not 1.
  ChatThread short_page;
  merge_history_page(short_page, {}, {stored("a", 3, 10)});
  EXPECT_FALSE(short_page.has_more);
}

// Here the clearing is known by time instead of seq. The message at exactly 1000 is left out, 1001
// is kept, and one without a time is kept too, as with replays.
TEST(ChatHistory, ClearedHistoryStaysOut) {
  ChatThread thread;
  thread.oldest_seq = 40;
  tag::ChatPref pref;
  pref.cleared_ts = 1000;
  merge_history_page(thread, pref, {stored("new", 3, 1001), stored("old", 2, 1000), stored("untimed", 1, 0)});
  EXPECT_EQ(ids(thread), (std::vector<std::string>{"untimed", "new"}));
  EXPECT_EQ(thread.oldest_seq, 1);
  ChatThread none;
  none.oldest_seq = 40;
  merge_history_page(none, pref, {stored("old", 2, 10)});
  EXPECT_EQ(none.oldest_seq, 2);  // the page left out entirely still moves the cursor
  ChatThread live;
  live.oldest_seq = 40;
  // Taking the 0 as the lowest seq would move the cursor from 40 to the very start and skip all
  // older history.
  merge_history_page(live, pref, {stored("live", 0, 2000)});
  EXPECT_EQ(live.oldest_seq, 40);  // no seq at all: the cursor stays
}

// A full page wholly left out (every message deleted here) moves the next request behind it,
// so "Load older messages" does not fetch the same page again.
TEST(ChatHistory, AFullPageLeftOutStillMovesTheCursor) {
  // Page fullness is judged before the deleted messages are taken out: 50 arrived, so has_more is
  // true although none is shown. The cursor goes from 150 to 100, the lowest seq received.
  std::vector<tag::ChatMessage> page;
  tag::ChatPref pref;
  for (std::int64_t s = 149; s >= 100; --s) {
    page.push_back(stored("m" + std::to_string(s), s, 0));
    pref.deleted.push_back("m" + std::to_string(s));
  }
  ChatThread thread;
  thread.oldest_seq = 150;
  merge_history_page(thread, pref, page);
  EXPECT_TRUE(thread.messages.empty());
  EXPECT_EQ(thread.oldest_seq, 100);
  EXPECT_TRUE(thread.has_more);
}

// A failed page must not mark the chat as loaded, or its history would look complete while nothing
// was fetched; the reason goes to the notices instead.
TEST_F(Chat, HistoryPagesAndFailuresThroughTheFrame) {
  thread().loading = true;
  t.send(ChatHistoryPage{"bob", std::vector<tag::ChatMessage>{stored("h1", 1, 5)}});
  t.send(ChatHistoryPage{"cy", std::unexpected(std::string("rate limited — try again shortly"))});
  t.frame();
  EXPECT_EQ(ids(thread()), std::vector<std::string>{"h1"});
  EXPECT_FALSE(thread("cy").loaded);
  EXPECT_FALSE(thread("cy").loading);
  EXPECT_EQ(t.app().notice_list.back(), "rate limited — try again shortly");

  t.send(MessageDeleted{"bob", "h1", std::unexpected(std::string("not yours"))});
  t.send(ContactActionResult{"dan", std::unexpected(std::string("not found"))});
  t.frame();
  ASSERT_GE(t.app().notice_list.size(), 2u);
  EXPECT_EQ(t.app().notice_list[t.app().notice_list.size() - 2], "Message not deleted: not yours");
  EXPECT_EQ(t.app().notice_list.back(), "@dan: not found");
  // The failed deletion asks for bob's history again. No cursor is passed, so the request is for
  // the newest page and not for an older one.
  const auto* reload = t.tasks->last("history");
  ASSERT_NE(reload, nullptr);
  EXPECT_EQ(reload->arg, "bob");
  EXPECT_FALSE(reload->before.has_value());  // the newest page
}

// The clock is moved by hand: asked at 0 s, answered at 10 s, so the next request is due at 25 s.
// At 24 s there is still one request and a wake-up within 1 s; at 25 s the second one goes out.
// While the page is closed nothing is asked.
TEST_F(Chat, TheContactsPageRefreshesTheListEvery15Seconds) {
  t.frame();
  EXPECT_EQ(t.tasks->count("contacts"), 0);
  t.app().overlay_contacts = true;
  t.frame();
  EXPECT_EQ(t.tasks->count("contacts"), 1);
  // The answer comes 10 s later: the 15 s count from it, not from the request.
  t.h.clock.advance(10s);
  t.send(ContactsResult{std::vector<tag::ContactEntry>{{"bob", "trusted", std::nullopt, true, 0}}});
  auto out = t.frame();
  EXPECT_EQ(t.tag().contacts.size(), 1u);
  // An idle window is woken for the next one (the presence dots come from the list).
  ASSERT_TRUE(out.repaint_after.has_value());
  EXPECT_LE(*out.repaint_after, std::chrono::milliseconds(15s));
  t.h.clock.advance(14s);
  out = t.frame();
  EXPECT_EQ(t.tasks->count("contacts"), 1);
  ASSERT_TRUE(out.repaint_after.has_value());
  EXPECT_LE(*out.repaint_after, std::chrono::milliseconds(1s));
  t.h.clock.advance(1s);
  t.frame();
  EXPECT_EQ(t.tasks->count("contacts"), 2);
  // A contact action that succeeded lets the next refresh start at once.
  t.send(ContactsResult{std::vector<tag::ContactEntry>{}});
  // An empty result is a success. The count is read after two frames, so the refresh may start in
  // either of them; the clock does not move, so the interval cannot be the cause.
  t.send(ContactActionResult{"bob", {}});
  t.frame();
  t.frame();
  EXPECT_EQ(t.tasks->count("contacts"), 3);
  // A failed fetch keeps the list and is one warning line.
  std::vector<std::string> lines;
  // The callback writes into lines, which is declared first and therefore destroyed after the
  // subscription. Other categories are filtered out, so an unrelated warning cannot break the
  // comparison.
  const auto subscription = runtime::subscribe_events(
      [&](const runtime::Event& e) {
        if (e.category == "tag") lines.push_back(e.text);
      },
      runtime::EventLevel::warning);
  t.send(ContactsResult{std::vector<tag::ContactEntry>{{"cy", "trusted", std::nullopt, true, 0}}});
  t.frame();
  t.send(ContactsResult{std::unexpected(std::string("network: connection refused"))});
  t.frame();
  EXPECT_EQ(t.tag().contacts.size(), 1u);
  EXPECT_EQ(lines, std::vector<std::string>{"[tag] contacts fetch failed: network: connection refused"});
}

// The live inbox back after a time offline (a hub restart): the list, and with it who is online,
// is asked for at once, not an interval after its last answer.
TEST_F(Chat, TheInboxBackOnlineAsksForTheListAtOnce) {
  // The first connection may cause requests of its own, so the count is remembered once things are
  // settled and only the increase is checked. Just 3 s pass before the inbox returns, well short
  // of the 15 s interval, so the new request can only come from the reconnect.
  t.app().overlay_contacts = true;
  t.send(TagStreamState{true, {}, std::vector<std::string>{"tag", "chat"}});
  t.frame();
  t.send(ContactsResult{std::vector<tag::ContactEntry>{{"bob", "trusted", std::nullopt, false, 0}}});
  t.frame();
  const int asked = t.tasks->count("contacts");
  t.send(TagStreamState{false, "signal: connection closed"});
  t.frame();
  t.h.clock.advance(3s);
  t.send(TagStreamState{true, {}, std::vector<std::string>{"tag", "chat"}});
  t.frame();
  EXPECT_EQ(t.tasks->count("contacts"), asked + 1);
}

// Threads and the open chat belong to the session and go; the per-chat preferences, here bob's
// mute, stay in memory. scroll_to_end returns to true, so the next chat opened starts at its
// newest message.
TEST_F(Chat, SigningOutDropsTheChatsButKeepsThePreferences) {
  t.app().chat.chats["bob"].muted = true;
  t.event(message("m1"));
  t.frame();
  t.app().chat.current_chat = "bob";
  t.sign_out();
  t.frame();
  EXPECT_TRUE(t.app().chat.threads.empty());
  EXPECT_FALSE(t.app().chat.current_chat.has_value());
  EXPECT_TRUE(t.app().chat.scroll_to_end);
  EXPECT_TRUE(t.app().chat.chats["bob"].muted);
}

// The cell holds a running count, compared with the count already seen. Going from 0 to 1 in a
// focused frame marks it as seen without a card, so only the step to 2 in the background raises
// one. Repeating the frame at 2 adds nothing.
TEST_F(Chat, ConnectionRequestsNotifyOnlyWhenSeenInTheBackground) {
  auto requests = [&](std::uint64_t n) { t.app().connection_requests->set(n); };
  requests(1);
  t.frame();  // focused: seen, no card
  EXPECT_TRUE(t.app().notification_cards.empty());
  t.frame_unfocused();  // losing focus later does not bring it back
  EXPECT_TRUE(t.app().notification_cards.empty());
  requests(2);
  const auto out = t.frame_unfocused();
  ASSERT_EQ(t.app().notification_cards.size(), 1u);
  EXPECT_EQ(t.app().notification_cards[0].title, "Incoming connection request");
  EXPECT_EQ(t.app().notification_cards[0].target, (NotifyTarget{NotifyTarget::Kind::Connections, {}}));
  EXPECT_TRUE(shows_notification(out, "Incoming connection request"));
  EXPECT_EQ(t.app().seen_connection_requests, 2u);
  t.frame_unfocused();
  EXPECT_EQ(t.app().notification_cards.size(), 1u);
}

// A click on a chat's card opens the chat, clears its unread count and asks for its newest
// page once; the rail counts unread chats and unseen offers from the tag state.
TEST_F(Chat, ACardOpensItsChatAndTheRailCountsFromTheTagState) {
  t.app().chat.chats["cy"].muted = true;
  t.event(message("m1"));
  t.event(message("m2", "hi", "cy"));
  t.tag().unseen_offers = 2;
  t.frame();
  // A muted chat is still listed with its flag, so the rail can tell the two kinds apart. Bob
  // comes first, then cy.
  const auto unread = t.app().hooks.chat_unread(t.app());
  ASSERT_EQ(unread.size(), 2u);
  EXPECT_EQ(unread[0].unread, 1u);
  EXPECT_FALSE(unread[0].muted);
  EXPECT_TRUE(unread[1].muted);
  EXPECT_EQ(t.app().hooks.unseen_offers(t.app()), 2u);

  open_card_target(t.app(), NotifyTarget{NotifyTarget::Kind::Chat, "bob"});
  EXPECT_TRUE(t.app().overlay_contacts);
  EXPECT_EQ(t.app().chat.current_chat, "bob");
  EXPECT_EQ(thread().unread, 0u);
  EXPECT_TRUE(thread().loading);
  EXPECT_EQ(t.tasks->count("history"), 1);
  // No answer has arrived, so loading is still set and a second click must not send the same
  // request again.
  open_card_target(t.app(), NotifyTarget{NotifyTarget::Kind::Chat, "bob"});
  EXPECT_EQ(t.tasks->count("history"), 1);  // loading already
}

// All six arrive in a single frame, so the limit has to hold within one batch too. Texts 0 and 1
// are pushed out, and the remaining four keep their order of arrival.
TEST_F(Chat, AtMostFourCardsTheOldestGoesFirst) {
  for (int i = 0; i < 6; ++i) t.event(message("m" + std::to_string(i), "text " + std::to_string(i)));
  t.frame();
  ASSERT_EQ(t.app().notification_cards.size(), 4u);
  EXPECT_EQ(t.app().notification_cards.front().body, "text 2");
  EXPECT_EQ(t.app().notification_cards.back().body, "text 5");
}

// Nothing here calls a save: the frame itself notices the changed setting and writes the file. The
// conflict marker is reset in that same frame because no transfer runs; once the phase is 2, the
// same marker survives the frame.
TEST_F(Chat, ChangedSettingsAreSavedAndTheConflictMarkerResetsWhenIdle) {
  t.app().conflict_marker = 1;
  t.app().settings.gen_words = true;
  t.frame();
  EXPECT_EQ(t.app().conflict_marker, kNoRole);
  const auto profile = core::profile_dir();  // the signed-in account's folder
  ASSERT_TRUE(profile.has_value());
  EXPECT_TRUE(std::filesystem::exists(*profile / settings::kSettingsFileName));
  {
    std::lock_guard lock(t.app().transfer_shared->mutex);
    t.app().transfer_shared->value.phase = 2;
  }
  t.app().conflict_marker = 1;
  t.frame();
  EXPECT_EQ(t.app().conflict_marker, 1);
}

}  // namespace
}  // namespace nilvo::gui
