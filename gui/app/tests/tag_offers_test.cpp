// Incoming and outgoing file offers from the tag inbox to the service and back: offer events
// fill the list and the offer modal, answers go through the tag tasks and keep the offer listed
// (in progress) until the service replies, a failed answer lists it again with the error, an
// accepted offer hands its room to the transfer runner, and the own offer's cancel keeps the
// offer until the service confirms.

#include "gui/app/tag_offers.hpp"

#include "gui/app/i18n.hpp"
#include "gui/app/offers.hpp"
#include "gui/app/record.hpp"
#include "gui/app/tests/support/fake_sessions.hpp"
#include "gui/app/tests/support/tag_fixture.hpp"

#include "tag/pins.hpp"
#include "gui/app/format.hpp"

#include <gtest/gtest.h>

namespace nilvo::gui {
namespace {

using testing::FakeSessions;
using testing::TagHarness;

signal::TagEvent offer_event(std::string id, std::string from = "bob", bool replay = false) {
  signal::TagEvent e;
  e.kind = "offer";
  e.id = std::move(id);
  e.from = std::move(from);
  e.files = {{"notes.txt", 1200}, {"photo.jpg", 800}};
  e.total_bytes = 2000;
  e.expires_at = 4'000'000'000;
  e.replay = replay;
  return e;
}

signal::TagEvent event(std::string kind, std::string id, std::string from = "bob", bool replay = false) {
  signal::TagEvent e;
  e.kind = std::move(kind);
  e.id = std::move(id);
  e.from = std::move(from);
  e.replay = replay;
  return e;
}

std::vector<std::string> queued_ids(const GuiApp& app) {
  std::vector<std::string> ids;
  for (const auto& o : app.incoming_offers) ids.push_back(o.id);
  return ids;
}

std::vector<std::string> listed_ids(const TagUiState& t) {
  std::vector<std::string> ids;
  for (const auto& o : t.pending_offers) ids.push_back(o.id);
  return ids;
}

class TagOffers : public ::testing::Test {
 protected:
  void SetUp() override {
    t.app().sessions = sessions;
    t.ready();
  }
  // Clicks the modal's button labelled with `key`'s text.
  bool click_modal(const char* key) {
    for (int i = 0; i < 2; ++i) t.frame();
    const auto* b = testing::traced(t.app(), "button", tr(key));
    if (b == nullptr) return false;
    testing::click(t.h, testing::centre(*b));
    return true;
  }
  bool has_notice(const std::string& text) const {
    const auto& n = t.h.app->notice_list;
    return std::find(n.begin(), n.end(), text) != n.end();
  }

  TagHarness t;
  std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
};

TEST_F(TagOffers, EventsFillTheListTheModalAndTheBadgeOncePerOffer) {
  struct Case {
    const char* what;
    std::vector<signal::TagEvent> events;
    std::vector<std::string> listed, queued;
    std::uint64_t unseen;
  };
  const Case cases[] = {
      {"live", {offer_event("o1")}, {"o1"}, {"o1"}, 1},
      {"replay lists without asking", {offer_event("o1", "bob", true)}, {"o1"}, {}, 0},
      {"live then replayed", {offer_event("o1"), offer_event("o1", "bob", true)}, {"o1"}, {"o1"}, 1},
      {"two offers", {offer_event("o1"), offer_event("o2", "cy")}, {"o1", "o2"}, {"o1", "o2"}, 2},
      {"canceled before it was seen", {offer_event("o1"), offer_event("o2"), event("offerCanceled", "o1")},
       {"o2"}, {"o2"}, 1},
      {"no id", {offer_event("")}, {}, {}, 0},
  };
  for (const auto& c : cases) {
    TagHarness h;
    h.ready();
    for (const auto& e : c.events) h.event(e);
    h.frame();
    EXPECT_EQ(listed_ids(h.tag()), c.listed) << c.what;
    EXPECT_EQ(queued_ids(h.app()), c.queued) << c.what;
    EXPECT_EQ(h.tag().unseen_offers, c.unseen) << c.what;
  }
}

TEST_F(TagOffers, TheModalRecordCarriesTheFilesAndWhetherTheSenderIsTrusted) {
  t.send(ContactsResult{std::vector<tag::ContactEntry>{{"bob", "trusted", std::nullopt, true, 0}}});
  t.event(offer_event("o1"));
  t.event(offer_event("o2", "cy"));
  t.frame();
  ASSERT_EQ(t.app().incoming_offers.size(), 2u);
  const IncomingOffer& o = t.app().incoming_offers[0];
  EXPECT_EQ(o.from, "bob");
  EXPECT_TRUE(o.is_contact);
  ASSERT_EQ(o.files.size(), 2u);
  EXPECT_EQ(o.files[1].name, "photo.jpg");
  EXPECT_EQ(o.total_bytes, 2000u);
  EXPECT_EQ(o.expires_at, 4'000'000'000);
  EXPECT_FALSE(t.app().incoming_offers[1].is_contact);
}

// The dialog through the production hooks: the files of a two-file offer listed, Later, Decline
// and Accept in that order; a sender pinned on this computer is not warned about though not a
// contact, a pending contact is warned about but finds "Add as trusted contact" ticked, and a
// trusted contact is not offered it at all.
TEST_F(TagOffers, TheDialogListsTheFilesAndKnowsPinnedSenders) {
  ASSERT_TRUE(tag::record_pin("cy", "key-of-cy", false).has_value());
  struct Case {
    std::string from;
    bool warned;
    bool ticked;
    bool offered = true;  // "Add as trusted contact" shows
  } cases[] = {{"cy", false, false}, {"dora", true, true}, {"bob", false, true, false}, {"eve", true, false}};
  int n = 0;  // the dialog's first refresh reads the pins
  for (const auto& c : cases) {
    const std::string id = "p" + std::to_string(n++);
    t.event(offer_event(id, c.from));
    for (int i = 0; i < 3; ++i) t.frame();
    ASSERT_FALSE(t.app().incoming_offers.empty()) << c.from;
    t.send(ContactsResult{std::vector<tag::ContactEntry>{{"bob", "trusted", std::nullopt, true, 0},
                                                         {"dora", "pendingOut", std::nullopt, false, 0}}});
    for (int i = 0; i < 2; ++i) t.frame();
    EXPECT_EQ(testing::traced(t.app(), "label", "\u26a0 " + tr("offer.unknown_sender")) != nullptr, c.warned) << c.from;
    EXPECT_EQ(t.app().add_sender_trusted, c.ticked) << c.from;
    EXPECT_EQ(testing::traced(t.app(), "checkbox", tr("contacts.add_trusted")) != nullptr, c.offered) << c.from;
    EXPECT_NE(testing::traced(t.app(), "label", "\xE2\x80\xA2 notes.txt  (" + format_size(1200) + ")"), nullptr) << c.from;
    const auto* later = testing::traced(t.app(), "button", tr("offer.later"));
    const auto* decline = testing::traced(t.app(), "button", tr("offer.decline"));
    const auto* accept = testing::traced(t.app(), "button", tr("offer.accept"));
    ASSERT_TRUE(later && decline && accept) << c.from;
    EXPECT_LT(later->min.x, decline->min.x);
    EXPECT_LT(decline->min.x, accept->min.x);
    ASSERT_TRUE(click_modal("offer.later"));
    t.frame();
  }
}

TEST_F(TagOffers, AcceptInTheModalStaysListedUntilTheRoomComesThenTheReceiveStarts) {
  t.send(ContactsResult{std::vector<tag::ContactEntry>{{"bob", "trusted", std::nullopt, true, 0}}});
  t.event(offer_event("o1"));
  t.frame();
  ASSERT_TRUE(click_modal("offer.accept"));
  ASSERT_EQ(t.tasks->count("accept"), 1);
  EXPECT_EQ(t.tasks->last("accept")->arg, "o1");
  EXPECT_EQ(t.tasks->last("accept")->from, "bob");
  EXPECT_TRUE(t.tasks->last("accept")->trust);  // a trusted sender: "also trust" starts ticked
  EXPECT_TRUE(t.app().incoming_offers.empty());
  EXPECT_EQ(listed_ids(t.tag()), std::vector<std::string>{"o1"});
  EXPECT_EQ(t.tag().answering_offers.at("o1"), OfferAnswer::Accept);
  EXPECT_EQ(t.tag().unseen_offers, 0u);
  EXPECT_TRUE(sessions->starts.empty());

  t.send(OfferAcceptResult{OfferAccepted{"o1", "bob", "t#room1"}, "o1"});
  t.frame();
  EXPECT_TRUE(t.tag().pending_offers.empty());
  EXPECT_TRUE(t.tag().answering_offers.empty());
  ASSERT_EQ(sessions->starts.size(), 1u);
  ASSERT_TRUE(sessions->starts[0].offer.has_value());
  EXPECT_EQ(*sessions->starts[0].offer, (PendingRoom{"t#room1", "bob", "o1", true}));
  EXPECT_EQ(t.app().selected_tab, Page::Receive);
}

TEST_F(TagOffers, AFailedAnswerListsTheOfferAgainWithTheError) {
  struct Case {
    const char* button;
    const char* task;
    TagResultBody failure;
  };
  const std::string error = "network: connection refused";
  const Case cases[] = {
      {"offer.accept", "accept", OfferAcceptResult{std::unexpected(error), "o1"}},
      {"offer.decline", "decline", OfferAnswerResult{OfferAnswer::Decline, "o1", std::unexpected(error)}},
  };
  for (const auto& c : cases) {
    TagHarness h;
    h.app().sessions = sessions;
    h.ready();
    h.event(offer_event("o1"));
    h.frame();
    for (int i = 0; i < 2; ++i) h.frame();
    const auto* b = testing::traced(h.app(), "button", tr(c.button));
    ASSERT_NE(b, nullptr) << c.task;
    testing::click(h.h, testing::centre(*b));
    ASSERT_EQ(h.tasks->count(c.task), 1) << c.task;
    EXPECT_TRUE(h.app().incoming_offers.empty()) << c.task;

    h.send(c.failure);
    h.frame();
    EXPECT_EQ(listed_ids(h.tag()), std::vector<std::string>{"o1"}) << c.task;
    EXPECT_EQ(queued_ids(h.app()), std::vector<std::string>{"o1"}) << c.task;  // asked again
    EXPECT_EQ(h.tag().offer_errors.at("o1"), error) << c.task;
    EXPECT_TRUE(h.tag().answering_offers.empty()) << c.task;
    const auto& notices = h.app().notice_list;
    EXPECT_EQ(std::count(notices.begin(), notices.end(), error), 1) << c.task;
    EXPECT_TRUE(sessions->starts.empty()) << c.task;
  }
}

TEST_F(TagOffers, ADeclineTheServiceTookRemovesTheOffer) {
  t.event(offer_event("o1"));
  t.frame();
  ASSERT_TRUE(decline_offer(t.app(), "o1"));
  EXPECT_EQ(t.tasks->count("decline"), 1);
  t.send(OfferAnswerResult{OfferAnswer::Decline, "o1", {}});
  t.frame();
  EXPECT_TRUE(t.tag().pending_offers.empty());
  EXPECT_TRUE(t.app().incoming_offers.empty());
  EXPECT_TRUE(t.app().notice_list.empty());
}

TEST_F(TagOffers, OneAnswerAtATimeAndAnOfferWithdrawnMeanwhileIsNotListedAgain) {
  t.event(offer_event("o1"));
  t.frame();
  ASSERT_TRUE(accept_offer(t.app(), "o1", "bob", false));
  EXPECT_FALSE(accept_offer(t.app(), "o1", "bob", false));
  EXPECT_FALSE(decline_offer(t.app(), "o1"));
  EXPECT_EQ(t.tasks->count("accept") + t.tasks->count("decline"), 1);

  t.event(event("offerCanceled", "o1"));
  t.send(OfferAcceptResult{std::unexpected(std::string("offer not found")), "o1"});
  t.frame();
  EXPECT_TRUE(t.tag().pending_offers.empty());
  EXPECT_TRUE(t.app().incoming_offers.empty());
  EXPECT_TRUE(t.tag().offer_errors.empty());
  EXPECT_TRUE(has_notice("offer not found"));
}

TEST_F(TagOffers, AnAcceptAnsweredForTheOldAccountIsDropped) {
  t.event(offer_event("o1"));
  t.frame();
  ASSERT_TRUE(accept_offer(t.app(), "o1", "bob", false));
  const auto old = t.tag().generation;
  t.sign_in("acct-2");
  t.frame();
  t.send_as(old, OfferAcceptResult{OfferAccepted{"o1", "bob", "t#room1"}, "o1"});
  t.frame();
  EXPECT_TRUE(sessions->starts.empty());
  EXPECT_FALSE(t.app().pending_room.has_value());
  EXPECT_TRUE(t.app().incoming_offers.empty());
}

TEST_F(TagOffers, WithdrawalsCleanEveryListAndSayWhoOnlyWhenLive) {
  struct Case {
    signal::TagEvent e;
    std::optional<std::string> notice;
  };
  const Case cases[] = {
      {event("offerCanceled", "o1", "bob"), fill_placeholder(tr("offer.canceled_by"), "{tag}", "@bob")},
      {event("offerCanceled", "o1", "bob", true), std::nullopt},
      {event("offerDeclined", "o1", ""), std::nullopt},
      {event("offerDeclined", "o1", "{tag}"), fill_placeholder(tr("offer.declined_by"), "{tag}", "@{tag}")},
  };
  for (const auto& c : cases) {
    TagHarness h;
    h.ready();
    h.event(offer_event("o1"));
    h.frame();
    h.event(c.e);
    h.frame();
    EXPECT_TRUE(h.tag().pending_offers.empty()) << c.e.kind;
    EXPECT_TRUE(h.app().incoming_offers.empty()) << c.e.kind;
    EXPECT_EQ(h.tag().unseen_offers, 0u) << c.e.kind;
    if (c.notice) {
      EXPECT_EQ(h.app().notice_list, std::vector<std::string>{*c.notice}) << c.e.kind;
    } else {
      EXPECT_TRUE(h.app().notice_list.empty()) << c.e.kind;
    }
  }
}

// Another window of the account answered the offer: it leaves every list here and the notice
// says where it went; the window that answers it itself, and one that no longer lists it, are
// told nothing of it.
TEST_F(TagOffers, AnOfferAnsweredInAnotherWindowLeavesThisOne) {
  const auto answered = [](std::string body) {
    signal::TagEvent e = event("offerAnswered", "o1", "me");
    e.body = std::move(body);
    return e;
  };
  struct Case {
    const char* what;
    signal::TagEvent e;
    bool answering_here;
    std::optional<std::string> notice;
  };
  const Case cases[] = {
      {"accepted elsewhere", answered("accepted"), false, fill_placeholder(tr("offer.taken_elsewhere"), "{tag}", "@bob")},
      {"declined elsewhere", answered("declined"), false, fill_placeholder(tr("offer.declined_elsewhere"), "{tag}", "@bob")},
      {"answered here", answered("accepted"), true, std::nullopt},
  };
  for (const auto& c : cases) {
    TagHarness h;
    h.ready();
    h.event(offer_event("o1"));
    h.event(offer_event("o2", "cy"));
    h.frame();
    if (c.answering_here) {
      ASSERT_TRUE(decline_offer(h.app(), "o1")) << c.what;
    }
    h.event(c.e);
    h.frame();
    if (c.answering_here) {
      EXPECT_EQ(listed_ids(h.tag()), (std::vector<std::string>{"o1", "o2"})) << c.what << ": until its own answer";
      EXPECT_TRUE(h.app().notice_list.empty()) << c.what;
      continue;
    }
    EXPECT_EQ(listed_ids(h.tag()), std::vector<std::string>{"o2"}) << c.what;
    EXPECT_EQ(queued_ids(h.app()), std::vector<std::string>{"o2"}) << c.what;
    EXPECT_EQ(h.tag().unseen_offers, 1u) << c.what;
    EXPECT_EQ(h.app().notice_list, std::vector<std::string>{*c.notice}) << c.what;
    // Told again (a second accept there): nothing more here.
    h.event(c.e);
    h.frame();
    EXPECT_EQ(h.app().notice_list.size(), 1u) << c.what;
  }
}

TEST_F(TagOffers, TheOwnOfferStaysUntilItsCancelIsConfirmed) {
  SentOffer own;
  own.id = "s1";
  own.to = "cy";
  t.send(OfferCreated{own});
  t.frame();
  ASSERT_TRUE(t.app().outgoing_offer.has_value());

  ASSERT_TRUE(cancel_offer(t.app()));
  EXPECT_FALSE(cancel_offer(t.app()));  // one cancel at a time
  ASSERT_EQ(t.tasks->count("cancel"), 1);
  EXPECT_EQ(t.tasks->last("cancel")->arg, "s1");
  t.send(OfferAnswerResult{OfferAnswer::Cancel, "s1", std::unexpected(std::string("rate limited"))});
  t.frame();
  ASSERT_TRUE(t.app().outgoing_offer.has_value());
  EXPECT_TRUE(has_notice("rate limited"));

  ASSERT_TRUE(cancel_offer(t.app()));
  t.send(OfferAnswerResult{OfferAnswer::Cancel, "s1", {}});
  t.frame();
  EXPECT_FALSE(t.app().outgoing_offer.has_value());
}

TEST_F(TagOffers, OfferingTheSendListToATag) {
  auto list = std::make_shared<agent::HostState>();
  {
    agent::PendingEntry a;
    a.name = "a.bin";
    a.size = 10;
    agent::PendingEntry b;
    b.name = "b.bin";
    b.size = -4;  // unknown size: offered as 0
    list->entries = {a, b};
  }
  struct Case {
    const char* what;
    std::string to;
    bool with_list, creating, waiting;
    bool starts;
  };
  const Case cases[] = {
      {"ready", "cy", true, false, false, true},
      {"no tag", "", true, false, false, false},
      {"empty list", "cy", false, false, false, false},
      {"one in flight", "cy", true, true, false, false},
      {"one waits unanswered", "cy", true, false, true, false},
  };
  for (const auto& c : cases) {
    TagHarness h;
    h.ready();
    h.app().send_list = c.with_list ? list : std::make_shared<agent::HostState>();
    h.app().offer_creating = c.creating;
    if (c.waiting) h.app().outgoing_offer = SentOffer{"s0", "dee", "", "", 1, 0, false};
    EXPECT_EQ(create_tag_offer(h.app(), c.to), c.starts) << c.what;
    EXPECT_EQ(h.tasks->count("create_offer"), c.starts ? 1 : 0) << c.what;
    if (!c.starts) continue;
    EXPECT_TRUE(h.app().offer_creating);
    const auto* call = h.tasks->last("create_offer");
    EXPECT_EQ(call->arg, "cy");
    ASSERT_EQ(call->files.size(), 2u);
    EXPECT_EQ(call->files[0].n, "a.bin");
    EXPECT_EQ(call->files[0].s, 10u);
    EXPECT_EQ(call->files[1].s, 0u);
  }
}

}  // namespace
}  // namespace nilvo::gui

namespace nilvo::gui {
namespace {

// The service sends nothing when an incoming offer expires, and takes no answer to it from then
// on: at its expiry it leaves the list, the modal's queue and the badge, and the user is told; one
// being answered waits for its answer.
TEST(TagOffersExpiry, AnIncomingOfferLeavesEveryListAtItsExpiryAndIsTold) {
  TagHarness t;
  t.ready();
  const auto wall = std::chrono::duration_cast<std::chrono::seconds>(t.h.clock.wall_now().time_since_epoch()).count();
  auto soon = offer_event("o1");
  soon.expires_at = wall + 5;
  auto answered = offer_event("o2");
  answered.expires_at = wall + 5;
  t.event(soon);
  t.event(answered);
  t.event(offer_event("o3"));  // expires in 2096
  const FrameOutput first = t.frame();
  // An idle window is woken when the first one goes.
  ASSERT_TRUE(first.repaint_after.has_value());
  EXPECT_LE(*first.repaint_after, std::chrono::seconds(5));
  ASSERT_EQ(queued_ids(t.app()), (std::vector<std::string>{"o1", "o2", "o3"}));
  ASSERT_EQ(t.tag().unseen_offers, 3u);
  t.tag().answering_offers["o2"] = OfferAnswer::Accept;

  t.h.clock.advance(std::chrono::seconds(4));  // a second before it: kept
  t.frame();
  EXPECT_EQ(listed_ids(t.tag()), (std::vector<std::string>{"o1", "o2", "o3"}));
  t.h.clock.advance(std::chrono::seconds(1));
  t.frame();
  EXPECT_EQ(listed_ids(t.tag()), (std::vector<std::string>{"o2", "o3"}));
  EXPECT_EQ(queued_ids(t.app()), (std::vector<std::string>{"o2", "o3"}));
  EXPECT_EQ(t.tag().unseen_offers, 2u);
  EXPECT_EQ(std::count(t.app().notice_list.begin(), t.app().notice_list.end(),
                       fill_placeholder(tr("offer.expired_incoming"), "{tag}", "@" + soon.from)),
            1);
}

// An accept the service answers "offer not available" (it expired, or its sender withdrew it):
// the offer goes, told once, and is not asked about again.
TEST(TagOffersExpiry, AnOfferTheServiceNoLongerHasGoesWhenItsAcceptFails) {
  TagHarness t;
  t.ready();
  auto e = offer_event("o1");
  t.event(e);
  t.frame();
  t.tag().answering_offers["o1"] = OfferAnswer::Accept;
  t.send(OfferAcceptResult{std::unexpected(std::string("409 Conflict: offer not available")), "o1"});
  t.frame();
  t.frame();
  EXPECT_TRUE(listed_ids(t.tag()).empty());
  EXPECT_TRUE(queued_ids(t.app()).empty()) << "the offer dialog does not ask about it again";
  const std::string gone = fill_placeholder(tr("offer.gone"), "{tag}", "@" + e.from);
  EXPECT_EQ(std::count(t.app().notice_list.begin(), t.app().notice_list.end(), gone), 1);
  for (const auto& n : t.app().notice_list) EXPECT_EQ(n.find("offer not available"), std::string::npos) << n;
}

TEST(TagOffersExpiry, TheWakeIsDueWhenTheOfferExpires) {
  struct Case {
    std::int64_t expires_at, now;
    std::optional<std::chrono::milliseconds> wake;
  };
  const Case cases[] = {
      {0, 1000, std::nullopt},                           // no expiry
      {900, 1000, std::nullopt},                         // already expired (past the grace)
      {1000, 1000, std::chrono::seconds(kOfferExpiryGrace + 1)},
      {990, 990 + kOfferExpiryGrace, std::chrono::seconds(1)},  // the last second of the grace
      {1'000'000, 1000, std::chrono::seconds(3600)},     // far off: asked again in an hour
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expiry_wake(c.expires_at, c.now), c.wake) << c.expires_at << " at " << c.now;
    if (!c.wake) continue;
    const std::int64_t at = c.now + c.wake->count() / 1000;
    EXPECT_FALSE(offer_expired(c.expires_at, at - 1));
    if (*c.wake < std::chrono::seconds(3600)) {
      EXPECT_TRUE(offer_expired(c.expires_at, at));
    }
  }
}

}  // namespace
}  // namespace nilvo::gui

namespace nilvo::gui {
namespace {

// An offer that comes while the window is idle shows its dialog without input: the frame that
// takes it asks for the next (the dialog step ran before it), and the frame in which the dialog
// appears asks for one more (a window is sized first, drawn from the next frame on).
TEST(TagOffersWake, ANewOfferAsksForTheFramesThatShowItsDialog) {
  TagHarness t;
  t.ready();
  t.app().services.repaint = std::make_shared<RepaintSignal>(t.h.clock, [] {});
  (void)t.app().services.repaint->take();
  t.event(offer_event("o1"));
  const FrameOutput taken = t.frame();
  ASSERT_EQ(queued_ids(t.app()), std::vector<std::string>{"o1"});
  EXPECT_EQ(taken.repaint_after, std::chrono::milliseconds(0));
  (void)t.app().services.repaint->take();
  t.frame();  // the dialog appears
  ASSERT_NE(testing::traced(t.app(), "dialog", tr("offer.incoming_title")), nullptr);
  EXPECT_TRUE(t.app().services.repaint->take().has_value());
  t.frame();  // drawn: nothing more is asked for it
  EXPECT_FALSE(t.app().services.repaint->take().has_value());
}

}  // namespace
}  // namespace nilvo::gui
