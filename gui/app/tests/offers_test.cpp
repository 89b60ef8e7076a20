// File offers in the frame: the creation result, the local expiry, acceptances of the user's
// own offer, ended offers and the answer to accepting an incoming one, with and without a
// transfer running.

#include "gui/app/offers.hpp"

#include "gui/app/tests/support/fake_sessions.hpp"
#include "gui/app/tests/support/tag_fixture.hpp"
#include "agent/send/host_state.hpp"
#include "tests/testkit/scratch_dir.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace nilvo::gui {
namespace {

using namespace std::chrono_literals;
using testing::FakeSessions;
using testing::TagHarness;

class Offers : public ::testing::Test {
 protected:
  void SetUp() override {
    t.app().sessions = sessions;
    t.ready();
  }
  std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(t.h.clock.wall_now().time_since_epoch()).count();
  }
  void own_offer(std::int64_t expires_at = 0) {
    SentOffer offer;
    offer.id = "o1";
    offer.to = "bob";
    offer.expires_at = expires_at;
    t.send(OfferCreated{offer});
    t.frame();
    ASSERT_TRUE(t.app().outgoing_offer.has_value());
  }
  void accepted(std::string id, std::string room, std::string by = "bob") {
    signal::TagEvent e;
    e.kind = "offerAccepted";
    e.id = std::move(id);
    e.room = std::move(room);
    e.from = std::move(by);
    t.event(e);
  }
  // An offer that ended: declined, or canceled by its sender.
  void ended(const char* kind, std::string id, std::string by) {
    signal::TagEvent e;
    e.kind = kind;
    e.id = std::move(id);
    e.from = std::move(by);
    t.event(e);
  }
  void busy(bool on) {
    std::lock_guard lock(t.app().transfer_shared->mutex);
    t.app().transfer_shared->value.phase = on ? 2 : 0;
  }

  TagHarness t;
  std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
};

TEST(OfferExpiry, OneMinuteAfterTheServicesExpiry) {
  struct Case {
    std::int64_t expires_at, now;
    bool expired;
  };
  const Case cases[] = {
      {0, 1'000'000, false},         {-5, 1'000'000, false},        {1000, 1060, false},
      {1000, 1061, true},            {1000, 999, false},            {1, 62, true},
  };
  for (const auto& c : cases) EXPECT_EQ(offer_expired(c.expires_at, c.now), c.expired) << c.expires_at << " " << c.now;
}

TEST_F(Offers, AnOfferWithoutExpiryNeverExpires) {
  own_offer(0);
  t.h.clock.advance(std::chrono::hours(24 * 30));
  t.frame();
  EXPECT_TRUE(t.app().outgoing_offer.has_value());
}

TEST_F(Offers, AnOfferExpiresInTheFirstFrameAtItsExpiryPlus61Seconds) {
  const std::int64_t expiry = unix_now() + 10;
  own_offer(expiry);
  t.h.clock.advance(70s);  // expiry + 60
  t.frame();
  EXPECT_TRUE(t.app().outgoing_offer.has_value());
  t.h.clock.advance(1s);
  t.frame();
  EXPECT_FALSE(t.app().outgoing_offer.has_value());
  EXPECT_EQ(t.app().notice_list.back(), "Your offer to @bob expired without an answer.");
}

TEST_F(Offers, AnAcceptedOfferDoesNotExpire) {
  busy(true);
  own_offer(unix_now());
  accepted("o1", "t#r1");
  t.frame();
  t.h.clock.advance(5min);
  t.frame();
  ASSERT_TRUE(t.app().outgoing_offer.has_value());
  EXPECT_TRUE(t.app().outgoing_offer->accepted);
}

TEST_F(Offers, CreationResults) {
  t.app().offer_creating = true;
  t.send(OfferCreated{std::unexpected(std::string("bob does not accept offers"))});
  t.frame();
  EXPECT_FALSE(t.app().offer_creating);
  EXPECT_FALSE(t.app().outgoing_offer.has_value());
  EXPECT_EQ(t.app().notice_list.back(), "bob does not accept offers");
  SentOffer offer{"o9", "cy", "a.txt", "", 1, 0, true};
  t.app().offer_creating = true;
  t.send(OfferCreated{offer});
  t.frame();
  EXPECT_FALSE(t.app().offer_creating);
  ASSERT_TRUE(t.app().outgoing_offer.has_value());
  EXPECT_FALSE(t.app().outgoing_offer->accepted);  // a new offer is never accepted yet
  EXPECT_EQ(t.app().outgoing_offer->id, "o9");
}

TEST_F(Offers, AcceptancesThatDoNotCountAreDropped) {
  struct Case {
    const char* name;
    const char* id;
    const char* room;
  };
  const Case cases[] = {{"no room", "o1", ""}, {"another offer", "o2", "t#r"}};
  for (const auto& c : cases) {
    own_offer();
    accepted(c.id, c.room);
    t.frame();
    ASSERT_TRUE(t.app().outgoing_offer.has_value()) << c.name;
    EXPECT_FALSE(t.app().outgoing_offer->accepted) << c.name;
    EXPECT_FALSE(t.app().pending_room.has_value()) << c.name;
    EXPECT_TRUE(t.tag().accepted_events.empty()) << c.name;
  }
  EXPECT_TRUE(sessions->starts.empty());
}

TEST_F(Offers, AnAcceptanceWhileIdleStartsTheSendAtOnce) {
  t.app().selected_tab = Page::Cloud;
  t.app().overlay_contacts = true;
  own_offer();
  accepted("o1", "t#r1", "");  // no accepting tag: the recipient's
  t.frame();
  ASSERT_EQ(sessions->starts.size(), 1u);
  EXPECT_EQ(sessions->starts[0].offer, (PendingRoom{"t#r1", "bob", "o1", false}));
  EXPECT_FALSE(t.app().outgoing_offer.has_value());
  EXPECT_EQ(t.app().selected_tab, Page::Send);
  EXPECT_FALSE(t.app().overlay_contacts);
}

// The acceptance waits while another transfer runs; once it ended, the user's press on the Send
// page's Send (the tag target's, chosen for it) starts the session in the offer's room through
// the window's own start, and makes no second offer.
TEST_F(Offers, AnAcceptanceWhileATransferRunsWaitsForSend) {
  t.app().sessions.reset();  // the press goes through the page's start, not the shell's runner
  t.app().overlay_start = false;
  t.app().selected_tab = Page::Send;
  t.app().settings.tag_enabled = true;
  t.app().transfer_views.send_to_tag = false;  // the running send went by code
  testkit::ScratchDir dir("gui-offers");
  const std::filesystem::path file = dir.path() / "report.pdf";
  std::ofstream(file) << "twelve bytes";
  t.app().send_list = agent::new_host_state();
  ASSERT_TRUE(agent::build_catalog(*t.app().send_list, file.string()).has_value());
  busy(true);
  own_offer();
  accepted("o1", "t#r1", "bobby");
  t.frame();
  ASSERT_TRUE(t.app().pending_room.has_value());
  EXPECT_EQ(*t.app().pending_room, (PendingRoom{"t#r1", "bobby", "o1", false}));
  ASSERT_TRUE(t.app().outgoing_offer.has_value());
  EXPECT_TRUE(t.app().outgoing_offer->accepted);
  EXPECT_TRUE(t.app().accepted_offer_armed);
  EXPECT_TRUE(t.app().transfer_views.send_to_tag);
  EXPECT_EQ(t.app().notice_list.back(), "@bobby accepted your offer — press Send to start the transfer.");

  busy(false);
  t.frame();
  EXPECT_FALSE(t.app().offer_context->copy().has_value());  // nothing starts by itself
  ASSERT_TRUE(testing::click_traced(t.h, "button", "Send")) << "no Send button on the Send page";
  EXPECT_EQ(t.tasks->count("create_offer"), 0);
  EXPECT_FALSE(t.app().pending_room.has_value());
  EXPECT_FALSE(t.app().outgoing_offer.has_value());
  EXPECT_EQ(t.app().code_field, "t#r1");
  EXPECT_EQ(t.app().session_role, 0);
  EXPECT_FALSE(t.app().accepted_offer_armed);
  EXPECT_EQ(t.app().offer_context->copy(), (PendingRoom{"t#r1", "bobby", "o1", false}));
  std::lock_guard lock(t.app().transfer_shared->mutex);
  EXPECT_EQ(t.app().transfer_shared->value.phase, kPhaseConnecting);
}

TEST_F(Offers, AnOwnAcceptanceWaitsBehindAnIncomingOneAndThenCounts) {
  busy(true);
  own_offer();
  t.app().pending_room = PendingRoom{"t#in", "cy", "i1", true};
  accepted("o1", "t#r1");
  t.frame();
  EXPECT_EQ(t.tag().accepted_events.size(), 1u);  // put back
  EXPECT_TRUE(t.app().pending_room->incoming);
  t.frame();
  EXPECT_EQ(t.tag().accepted_events.size(), 1u);
  t.app().pending_room.reset();  // the incoming transfer started
  t.frame();
  EXPECT_TRUE(t.tag().accepted_events.empty());
  ASSERT_TRUE(t.app().pending_room.has_value());
  EXPECT_FALSE(t.app().pending_room->incoming);
}

TEST_F(Offers, EndedOffersGo) {
  busy(true);
  own_offer();
  ended("offerDeclined", "o1", "bob");
  t.frame();
  EXPECT_FALSE(t.app().outgoing_offer.has_value());
  EXPECT_EQ(t.app().notice_list.back(), "@bob declined your file offer.");

  t.app().pending_room = PendingRoom{"t#in", "cy", "i1", true};
  ended("offerCanceled", "i1", "cy");
  t.frame();
  EXPECT_FALSE(t.app().pending_room.has_value());
  EXPECT_EQ(t.app().notice_list.back(), "@cy canceled their file offer.");
}

TEST_F(Offers, AcceptingAnIncomingOffer) {
  struct Case {
    const char* name;
    bool busy;
    bool own_waiting;
    bool ok;
    const char* notice;  // nullptr: none
    bool starts;
  };
  const Case cases[] = {
      {"idle", false, false, true, nullptr, true},
      {"busy", true, false, true, "Ready to receive from @cy — press Receive to start.", false},
      {"own offer waits", false, true, true,
       "Your offer to @bob is ready to send — start or cancel it before accepting an incoming offer.", false},
      {"own offer waits, failed", false, true, false, "offer not found", false},
      {"failed", false, false, false, "offer not found", false},
  };
  for (const auto& c : cases) {
    TagHarness h;
    auto s = std::make_shared<FakeSessions>();
    h.app().sessions = s;
    h.ready();
    h.app().selected_tab = Page::Send;
    h.app().overlay_settings = true;
    h.app().code_field = "42-something";
    h.app().pending_handoff.emplace("a", "b");
    {
      std::lock_guard lock(h.app().transfer_shared->mutex);
      h.app().transfer_shared->value.phase = c.busy ? 2 : 0;
    }
    const std::optional<PendingRoom> waiting =
        c.own_waiting ? std::optional<PendingRoom>(PendingRoom{"t#own", "bob", "o1", false}) : std::nullopt;
    h.app().pending_room = waiting;
    h.app().notice_list.clear();
    if (c.ok) {
      h.send(OfferAcceptResult{OfferAccepted{"i1", "cy", "t#in"}});
    } else {
      h.send(OfferAcceptResult{std::unexpected(std::string("offer not found"))});
    }
    h.frame();
    if (c.notice) {
      ASSERT_EQ(h.app().notice_list.size(), 1u) << c.name;
      EXPECT_EQ(h.app().notice_list[0], c.notice) << c.name;
    } else {
      EXPECT_TRUE(h.app().notice_list.empty()) << c.name;
    }
    EXPECT_EQ(s->starts.size(), c.starts ? 1u : 0u) << c.name;
    if (c.own_waiting) {
      EXPECT_EQ(h.app().pending_room, waiting) << c.name;
    }
    if (c.ok && c.busy) {
      EXPECT_EQ(h.app().pending_room, (PendingRoom{"t#in", "cy", "i1", true})) << c.name;
    }
    if (c.starts) {
      EXPECT_EQ(s->starts[0].offer, (PendingRoom{"t#in", "cy", "i1", true})) << c.name;
      EXPECT_EQ(s->starts[0].code, "") << c.name;
      EXPECT_EQ(h.app().selected_tab, Page::Receive) << c.name;
      EXPECT_FALSE(h.app().overlay_settings) << c.name;
      EXPECT_FALSE(h.app().pending_handoff.has_value()) << c.name;
    } else {
      EXPECT_EQ(h.app().selected_tab, Page::Send) << c.name;
    }
  }
}

// An offer accepted while a transfer ran waits with its notice: once that transfer is over the
// code field, which still holds that transfer's code, is emptied once (so that Receive takes the
// offer, as its notice says; a code typed then is the user's), and the notice goes when the
// offer starts or ends.
TEST_F(Offers, AnOfferWaitingForTheTransferThatRanIsTakenByTheNextStartAndItsNoticeGoes) {
  const std::string ready = "Ready to receive from @cy — press Receive to start.";
  busy(true);
  t.app().code_field = "SENDCODEABCDEFGHJKLMNPQRSTUVWX";
  t.send(OfferAcceptResult{OfferAccepted{"i1", "cy", "t#in"}});
  t.frame();
  ASSERT_EQ(t.app().notice_list.back(), ready);
  t.frame();
  EXPECT_EQ(t.app().code_field, "SENDCODEABCDEFGHJKLMNPQRSTUVWX") << "kept while the transfer runs";
  busy(false);
  t.frame();
  EXPECT_EQ(t.app().code_field, "") << "the field is the offer's";
  t.app().code_field = "TYPEDCODEABCDEFGHJKLMNPQRSTUVW";
  t.frame();
  EXPECT_EQ(t.app().code_field, "TYPEDCODEABCDEFGHJKLMNPQRSTUVW") << "emptied once only";
  EXPECT_EQ(t.app().notice_list.back(), ready);
  t.app().pending_room.reset();  // the receive started with it
  t.frame();
  EXPECT_EQ(std::count(t.app().notice_list.begin(), t.app().notice_list.end(), ready), 0);

  // The user's own offer accepted while a send runs: its notice goes when the offer ends.
  busy(true);
  own_offer();
  accepted("o1", "t#r1");
  t.frame();
  const std::string press_send = "@bob accepted your offer — press Send to start the transfer.";
  ASSERT_EQ(t.app().notice_list.back(), press_send);
  ended("offerCanceled", "o1", "bob");
  t.frame();
  EXPECT_EQ(std::count(t.app().notice_list.begin(), t.app().notice_list.end(), press_send), 0);
}

// The receive of an accepted incoming offer asks for the offered files by itself, each once it
// can be asked for; a plain receive, the user's own offer and a file paused or refused by the
// destination are left to the user.
TEST_F(Offers, TheReceiveOfAnAcceptedOfferTakesEveryOfferedFile) {
  using agent::ReceiveRowState;
  auto rows = [&](std::vector<agent::ReceiveFileRow> r) {
    std::lock_guard lock(t.app().transfer_shared->mutex);
    auto files = t.app().transfer_shared->value.files;
    std::lock_guard rows_lock(files->mutex);
    files->rows = std::move(r);
  };
  auto row = [](const char* name, ReceiveRowState state, bool pending = false, const char* failure = "") {
    agent::ReceiveFileRow r;
    r.name = name;
    r.state = state;
    r.pending = pending;
    r.failure = failure;
    return r;
  };
  busy(true);
  t.app().session_role = 1;
  t.app().offer_context->set(PendingRoom{"t#in", "cy", "i1", true});
  rows({row("a", ReceiveRowState::Listed), row("b", ReceiveRowState::Listed, true), row("c", ReceiveRowState::Paused),
        row("d", ReceiveRowState::Listed, false, "the destination is read-only"), row("e", ReceiveRowState::Saved),
        row("f", ReceiveRowState::Listed)});
  t.frame();
  ASSERT_EQ(sessions->requests.size(), 1u);
  EXPECT_EQ(sessions->requests[0], (std::vector<std::uint64_t>{0, 5}));
  // The file the sender still hashed is asked for once it can be.
  rows({row("a", ReceiveRowState::Downloading), row("b", ReceiveRowState::Listed), row("c", ReceiveRowState::Paused),
        row("d", ReceiveRowState::Listed, false, "the destination is read-only"), row("e", ReceiveRowState::Saved),
        row("f", ReceiveRowState::Downloading)});
  t.frame();
  ASSERT_EQ(sessions->requests.size(), 2u);
  EXPECT_EQ(sessions->requests[1], (std::vector<std::uint64_t>{1}));

  // Not for a receive by code, nor for the send of the user's own offer.
  for (const auto& context : {std::optional<PendingRoom>(), std::optional<PendingRoom>(PendingRoom{"t#o", "cy", "o1", false})}) {
    sessions->requests.clear();
    t.app().offer_context->set(context);
    rows({row("a", ReceiveRowState::Listed)});
    t.frame();
    EXPECT_TRUE(sessions->requests.empty());
  }
}

TEST_F(Offers, SigningOutClearsBothRecordsInTheSameFrame) {
  busy(true);
  own_offer();
  t.app().pending_room = PendingRoom{"t#in", "cy", "i1", true};
  t.app().offer_creating = true;
  t.app().offer_dialog_text = "to @bob";
  t.app().offer_context->set(PendingRoom{"t#in", "cy", "i1", true});
  t.sign_out();
  t.frame();
  EXPECT_FALSE(t.app().outgoing_offer.has_value());
  EXPECT_FALSE(t.app().pending_room.has_value());
  EXPECT_FALSE(t.app().offer_creating);
  EXPECT_FALSE(t.app().offer_dialog_text.has_value());
  // The running transfer keeps its offer context.
  EXPECT_TRUE(t.app().offer_context->copy().has_value());
}

// A reset of the tag state (here: another service) forgets the own offer, its creation and the
// recipient chosen for the send list, who belonged to the old service.
TEST_F(Offers, AResetForgetsTheOwnOfferAndTheChosenRecipient) {
  own_offer();
  t.app().offer_creating = true;
  t.app().transfer_views.offer_target = "bob";
  t.app().transfer_views.offer_target_edited = t.h.clock.now();
  t.app().settings.signal = "wss://other.test/ws";
  t.frame();
  EXPECT_FALSE(t.app().outgoing_offer.has_value());
  EXPECT_FALSE(t.app().offer_creating);
  EXPECT_FALSE(t.app().transfer_views.offer_target.has_value());
  EXPECT_FALSE(t.app().transfer_views.offer_target_edited.has_value());
}

TEST_F(Offers, AResetClearsTheTransfersOfferContextOnlyWhenIdle) {
  for (const bool running : {true, false}) {
    busy(running);
    t.app().offer_context->set(PendingRoom{"t#in", "cy", "i1", true});
    t.app().settings.signal = running ? "wss://a.test/ws" : "wss://b.test/ws";  // a new service resets
    t.frame();
    EXPECT_EQ(t.app().offer_context->copy().has_value(), running) << running;
  }
}

}  // namespace
}  // namespace nilvo::gui
