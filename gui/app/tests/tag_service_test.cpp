// The tag service step against the results channel: account and service changes, the profile
// request and its retry, the live inbox's lifetime, and what the pump hands to the window.

#include "gui/app/tag_service.hpp"

#include "core/identity.hpp"
#include "gui/app/tests/support/tag_fixture.hpp"

#include <gtest/gtest.h>

namespace nilvo::gui {
namespace {

using namespace std::chrono_literals;
using testing::TagHarness;

tag::TagProfile profile(std::optional<std::string> tag, bool enabled = true) {
  tag::TagProfile p;
  p.claimed = tag.has_value();
  p.tag = std::move(tag);
  p.enabled = enabled;
  return p;
}

TEST(TagService, NoAccountNoRequest) {
  TagHarness t;
  t.frame();
  t.frame();
  EXPECT_TRUE(t.tasks->calls.empty());
}

TEST(TagService, SigningOutStopsTheStreamAndForgetsTheSeed) {
  TagHarness t;
  t.ready();
  t.frame();  // the loaded profile starts the inbox
  ASSERT_EQ(t.tasks->count("stream"), 1);
  EXPECT_EQ(t.tasks->last("stream")->base, "wss://hub.test/ws");
  core::IdentitySeed seed{};
  seed.fill(7);
  core::set_identity_seed(seed);

  const auto generation = t.tag().generation;
  t.sign_out();
  t.frame();
  EXPECT_TRUE(t.tasks->streams[0]->cancelled);
  EXPECT_EQ(t.tag().inbox_handle, nullptr);
  EXPECT_FALSE(core::identity_seed().has_value());
  EXPECT_GT(t.tag().generation, generation);
  EXPECT_EQ(t.tag().shared_generation->load(), t.tag().generation);
  EXPECT_FALSE(t.tag().my_tag.has_value());
  t.frame();
  EXPECT_EQ(t.tasks->count("profile"), 1);  // signed out: no new request
}

TEST(TagService, AnotherAccountResetsAndAsksAtOnce) {
  TagHarness t;
  t.sign_in("acct-1");
  t.frame();
  ASSERT_EQ(t.tasks->count("profile"), 1);
  const auto old_generation = t.tag().generation;
  t.h.clock.advance(2s);  // well inside the 15 s pause
  t.sign_in("acct-2");
  t.frame();
  ASSERT_EQ(t.tasks->count("profile"), 2);
  EXPECT_GT(t.tasks->last("profile")->generation, old_generation);
  EXPECT_EQ(t.tag().account_key, "acct-2");
  // The first account's answer comes late: it is dropped.
  t.send_as(old_generation, ProfileFetched{profile("ann")});
  t.frame();
  EXPECT_FALSE(t.tag().profile_known);
  t.send(ProfileFetched{profile("bob")});
  t.frame();
  EXPECT_EQ(t.tag().my_tag, "bob");
}

// What the window told an account (an offer's notice, a card) is not shown after it signed out,
// nor to the next account; what came before the first sign-in stays.
TEST(TagService, TheNoticesOfAnAccountGoWithIt) {
  TagHarness t;
  t.app().add_notice("Couldn't add /gone: not found");
  t.sign_in("acct-1");
  t.frame();
  EXPECT_EQ(t.app().notice_list, std::vector<std::string>{"Couldn't add /gone: not found"});
  t.app().add_notice("Ready to receive from @bob — press Receive to start.");
  t.app().notification_cards.push_back(NotificationCard{"@bob offers a file", "", {}, t.h.clock.now()});
  t.sign_out();
  t.frame();
  EXPECT_TRUE(t.app().notice_list.empty());
  EXPECT_TRUE(t.app().notification_cards.empty());
  t.sign_in("acct-1");
  t.frame();
  t.app().add_notice("Message not sent: blocked");
  t.sign_in("acct-2");
  t.frame();
  EXPECT_TRUE(t.app().notice_list.empty());
}

TEST(TagService, AnUnansweredProfileIsAskedAgainFifteenSecondsAfterTheLastStart) {
  TagHarness t;
  t.sign_in("acct-1");
  t.frame();
  t.send(ProfileFetched{std::unexpected(tag::TagError::of(tag::TagError::Kind::Other, "network: refused"))});
  t.frame();
  EXPECT_FALSE(t.tag().profile_in_flight);
  EXPECT_EQ(t.tag().profile_error, "network: refused");
  t.h.clock.advance(14s);
  t.frame();
  EXPECT_EQ(t.tasks->count("profile"), 1);
  t.h.clock.advance(1s);
  t.frame();
  EXPECT_EQ(t.tasks->count("profile"), 2);
  // One at a time: while it runs, no other starts however long it takes.
  t.h.clock.advance(60s);
  t.frame();
  EXPECT_EQ(t.tasks->count("profile"), 2);
}

TEST(TagService, AServiceWithoutTagsIsAnAnswer) {
  TagHarness t;
  t.sign_in("acct-1");
  t.frame();
  t.send(ProfileFetched{std::unexpected(tag::TagError::of(tag::TagError::Kind::Unsupported))});
  t.frame();
  EXPECT_TRUE(t.tag().profile_known);
  EXPECT_TRUE(t.tag().service_missing);
  t.h.clock.advance(30s);
  t.frame();
  EXPECT_EQ(t.tasks->count("profile"), 1);
  EXPECT_EQ(t.tasks->count("stream"), 0);
}

TEST(TagService, ANewSignalAddressRebuildsTheClientAndFetchesAgain) {
  TagHarness t;
  t.ready();
  t.frame();
  ASSERT_EQ(t.tasks->count("stream"), 1);
  EXPECT_EQ(t.tasks->last("profile")->base, "https://hub.test/tag");
  t.app().settings.signal = "wss://other.test/ws";
  t.frame();
  EXPECT_TRUE(t.tasks->streams[0]->cancelled);
  ASSERT_EQ(t.tasks->count("profile"), 2);
  EXPECT_EQ(t.tasks->last("profile")->base, "https://other.test/tag");
  EXPECT_EQ(t.tag().client_url, "wss://other.test/ws");
}

TEST(TagService, TheTagSwitchStopsAndStartsTheStreamInTheSameFrame) {
  TagHarness t;
  t.ready();
  t.frame();
  ASSERT_EQ(t.tasks->count("stream"), 1);
  t.app().settings.tag_enabled = false;
  t.frame();
  EXPECT_TRUE(t.tasks->streams[0]->cancelled);
  EXPECT_FALSE(t.tag().setting_enabled);
  t.app().settings.tag_enabled = true;
  t.frame();
  EXPECT_EQ(t.tasks->count("stream"), 2);
  EXPECT_EQ(t.tasks->last("stream")->generation, t.tag().generation);
}

TEST(TagService, AStreamThatEndsIsStartedAgainAndNoTagNoStream) {
  TagHarness t;
  t.ready();
  t.frame();
  t.frame();
  ASSERT_EQ(t.tasks->count("stream"), 1);  // running: left alone
  t.tasks->streams[0]->finished = true;
  t.frame();
  EXPECT_EQ(t.tasks->count("stream"), 2);
  EXPECT_FALSE(t.tasks->streams[0]->cancelled);  // let go, not aborted

  TagHarness untagged;
  untagged.ready(std::nullopt);
  untagged.frame();
  EXPECT_EQ(untagged.tasks->count("stream"), 0);
}

TEST(TagService, TheServiceSwitchOffIsWrittenIntoTheSettings) {
  TagHarness t;
  t.ready("ann", /*enabled=*/false);
  EXPECT_FALSE(t.app().settings.tag_enabled);
  EXPECT_FALSE(t.tag().profile_enabled);
  t.frame();
  EXPECT_EQ(t.tasks->count("stream"), 0);
}

TEST(TagService, SixtyToastsLeaveTheLastFiftyAndAFlashIsStamped) {
  TagHarness t;
  t.ready();
  for (int i = 0; i < 60; ++i) {
    signal::TagEvent e;
    e.kind = "offerDeclined";
    e.id = "o" + std::to_string(i);
    e.from = "p" + std::to_string(i);
    t.event(e);
  }
  t.send(FlashText{"copied"});
  t.h.clock.advance(1s);
  t.frame();
  ASSERT_EQ(t.app().notice_list.size(), 50u);
  EXPECT_EQ(t.app().notice_list.front(), "@p10 declined your file offer.");
  EXPECT_EQ(t.app().notice_list.back(), "@p59 declined your file offer.");
  ASSERT_TRUE(t.app().flash_message.has_value());
  EXPECT_EQ(t.app().flash_message->first, "copied");
  EXPECT_EQ(t.app().flash_message->second, t.h.clock.now());
}

// The pump sorts the inbox's events into the queues the later steps take.
TEST(TagService, ThePumpSortsEvents) {
  TagHarness t;
  t.ready();
  auto ev = [](std::string kind, std::string id, bool replay = false) {
    signal::TagEvent e;
    e.kind = std::move(kind);
    e.id = std::move(id);
    e.from = "bob";
    e.room = "t#room";
    e.replay = replay;
    return e;
  };
  for (auto e : {ev("message", "m1"), ev("messageDeleted", "m0"), ev("offerAccepted", "o1"), ev("offer", "o2"),
                 ev("offer", "o2", true), ev("contactRequest", "c1"), ev("contactAccepted", "c2", true),
                 ev("offerCanceled", "o2"), ev("somethingNew", "x")}) {
    t.event(e);
  }
  t.send(TagStreamState{true, {}});
  // The pump runs inside the tag step; a frame's later steps take the queues, so look between.
  drain_tag_results(t.tag(), runtime::SteadyTime{});
  EXPECT_EQ(t.tag().message_events.size(), 2u);
  ASSERT_EQ(t.tag().accepted_events.size(), 1u);
  EXPECT_EQ(t.tag().accepted_events[0], (OfferAcceptance{"o1", "t#room", "bob"}));
  EXPECT_EQ(t.tag().unseen_offers, 0u);  // raised once (the replay is the same offer), lowered by its cancel
  EXPECT_TRUE(t.tag().pending_offers.empty());  // canceled by its sender
  EXPECT_EQ(t.tag().ended_offers, std::vector<std::string>{"o2"});
  ASSERT_EQ(t.tag().notify_events.size(), 2u);  // the offer and the live contact request
  EXPECT_EQ(t.tag().notify_events[0].kind, "offer");
  EXPECT_EQ(t.tag().notify_events[1].kind, "contactRequest");
  EXPECT_TRUE(t.tag().inbox_online);
  EXPECT_EQ(t.tag().ignored_events, 1u);  // "somethingNew"
}

// The hub's capabilities come with the subscription, stay while the inbox is offline or stopped,
// and go with the reset.
TEST(TagService, TheHubsCapabilitiesOutliveTheConnectionUntilTheReset) {
  TagHarness t;
  t.ready();
  EXPECT_FALSE(t.tag().server_caps.has_value());
  t.send(TagStreamState{true, {}, {"tag"}});
  t.frame();
  EXPECT_EQ(t.tag().server_caps, (std::vector<std::string>{"tag"}));
  t.send(TagStreamState{false, "lost", {}});
  t.frame();
  EXPECT_FALSE(t.tag().inbox_online);
  EXPECT_EQ(t.tag().server_caps, (std::vector<std::string>{"tag"}));
  t.send(TagStreamState{true, {}, {"tag", "chat"}});
  t.frame();
  EXPECT_EQ(t.tag().server_caps, (std::vector<std::string>{"tag", "chat"}));
  stop_event_stream(t.tag());
  EXPECT_TRUE(t.tag().server_caps.has_value());
  tag_state_reset(t.tag());
  EXPECT_FALSE(t.tag().server_caps.has_value());
}

// Events this client cannot use are released without effect and counted; the ones around them
// are applied as ever.
TEST(TagService, UnknownKindsAndSenderlessEventsAreIgnoredAndCounted) {
  TagHarness t;
  t.ready();
  auto ev = [](std::string kind, std::string id, std::string from) {
    signal::TagEvent e;
    e.kind = std::move(kind);
    e.id = std::move(id);
    e.from = std::move(from);
    e.body = "text";
    return e;
  };
  struct Case {
    signal::TagEvent event;
    bool ignored;
  };
  const Case cases[] = {
      {ev("message", "m1", "bob"), false},
      {ev("Message", "m2", "bob"), true},  // kinds compare byte for byte
      {ev("messages", "m3", "bob"), true},
      {ev("", "m4", "bob"), true},
      {ev("wave", "w1", "bob"), true},
      {ev("contactRequest", "", ""), true},  // names no one: no "@" row with Accept
      {ev("offer", "o1", ""), true},         // from no one: nothing to answer
      {ev("offer", "o2", "bob"), false},
      {ev("contactRequest", "", "cy"), false},
  };
  std::uint64_t want = 0;
  for (const auto& c : cases) {
    t.event(c.event);
    want += c.ignored;
  }
  drain_tag_results(t.tag(), runtime::SteadyTime{});
  EXPECT_EQ(t.tag().ignored_events, want);
  EXPECT_EQ(t.tag().message_events.size(), 1u);
  ASSERT_EQ(t.tag().pending_offers.size(), 1u);
  EXPECT_EQ(t.tag().pending_offers[0].id, "o2");
  ASSERT_EQ(t.tag().contact_requests.size(), 1u);
  EXPECT_EQ(t.tag().contact_requests[0].from, "cy");
  EXPECT_EQ(t.tag().unseen_offers, 1u);
}

}  // namespace
}  // namespace nilvo::gui
