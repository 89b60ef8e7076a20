// The chat page's and the Send page's tag requests against the fake tasks and the results
// channel: contact actions and the requests they answer, messages under "tmp-" ids, deletion for
// both, the switch of receiving by tag, the lookup's pause, and the identity for transfers.

#include "gui/app/tag_chat.hpp"

#include "core/identity.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/record.hpp"
#include "gui/app/tests/support/tag_fixture.hpp"

#include <gtest/gtest.h>

namespace nilvo::gui {
namespace {

using namespace std::chrono_literals;
using testing::TagHarness;

// Leaves every other field at its default, so an "offer" made here lists no files.
signal::TagEvent tag_event(std::string kind, std::string from, std::string id = {}) {
  signal::TagEvent e;
  e.kind = std::move(kind);
  e.from = std::move(from);
  e.id = std::move(id);
  return e;
}

// Whichever verb is used, a successful result removes the request from that sender and leaves
// other senders' requests and the offers alone.
TEST(TagChat, ContactActionsAndTheRequestsTheyAnswer) {
  struct Case {
    ContactVerb verb;
    const char* task;
  };
  // The fake picks its recorded name by the verb's enum position, so a reordered ContactVerb shows
  // up here as a count of 0.
  const Case cases[] = {{ContactVerb::Request, "contact_request"},
                        {ContactVerb::Accept, "contact_accept"},
                        {ContactVerb::Decline, "contact_decline"},
                        {ContactVerb::Remove, "contact_remove"}};
  for (const auto& c : cases) {
    TagHarness t;
    t.ready();
    t.event(tag_event("contactRequest", "alice"));
    t.event(tag_event("contactRequest", "alice"));  // one per sender
    t.event(tag_event("contactRequest", "bob"));
    t.event(tag_event("offer", "alice", "o1"));
    t.frame();
    // Four events give two requests: alice's second is folded into her first, bob's is the other,
    // and the offer is listed elsewhere.
    ASSERT_EQ(t.tag().contact_requests.size(), 2u);
    // Set by hand so that the last check sees the result clear it, not a time that was never
    // there.
    t.tag().contacts_loaded_at = t.h.clock.now();

    ASSERT_TRUE(contact_action(t.app(), c.verb, "alice"));
    ASSERT_EQ(t.tasks->count(c.task), 1) << c.task;
    EXPECT_EQ(t.tasks->last(c.task)->arg, "alice");
    // The empty braces make an outcome without an error, which is success.
    t.send(ContactActionResult{"alice", {}});
    t.frame();
    ASSERT_EQ(t.tag().contact_requests.size(), 1u) << c.task;
    EXPECT_EQ(t.tag().contact_requests[0].from, "bob");
    EXPECT_EQ(t.tag().pending_offers.size(), 1u) << c.task;  // the offer is no request
    EXPECT_FALSE(t.tag().contacts_loaded_at.has_value()) << c.task;  // the next refresh is due
  }
}

TEST(TagChat, AFailedContactActionIsOneNoticeAndALateOneNothing) {
  TagHarness t;
  t.ready();
  t.event(tag_event("contactRequest", "alice"));
  t.frame();
  ASSERT_TRUE(contact_action(t.app(), ContactVerb::Decline, "alice"));
  t.send(ContactActionResult{"alice", std::unexpected(std::string("not found"))});
  // Read before the account changes, so that a result can later be sent as if its task had started
  // under the first account.
  const auto old = t.tag().generation;
  t.frame();
  EXPECT_EQ(t.app().notice_list, std::vector<std::string>{"@alice: not found"});
  // A failed action keeps the request, so it can still be answered.
  EXPECT_EQ(t.tag().contact_requests.size(), 1u);

  t.sign_in("acct-2");
  t.frame();
  EXPECT_TRUE(t.app().notice_list.empty());  // the first account's notices went with it
  // The same kind of failure gave a notice above; with the old generation it is dropped.
  t.send_as(old, ContactActionResult{"alice", std::unexpected(std::string("rate limited"))});
  t.frame();
  EXPECT_TRUE(t.app().notice_list.empty());
  EXPECT_FALSE(contact_action(t.app(), ContactVerb::Request, ""));
}

TEST(TagChat, MessagesShowAtOnceUnderLocalIdsUntilTheServiceAnswers) {
  TagHarness t;
  t.ready();
  // A space, a newline and a no-break space together still count as blank, so no task starts.
  EXPECT_FALSE(send_chat_message(t.app(), "bob", " \n\u00a0").has_value());
  EXPECT_FALSE(send_chat_message(t.app(), "", "hi").has_value());
  EXPECT_EQ(t.tasks->count("send"), 0);

  // Holds printf conversions and a brace placeholder, so any formatting pass over the text would
  // change it.
  const auto first = send_chat_message(t.app(), "bob", "hello %s %n {tag}");
  const auto second = send_chat_message(t.app(), "bob", "again");
  ASSERT_EQ(first, "tmp-1");
  ASSERT_EQ(second, "tmp-2");
  ASSERT_EQ(t.tasks->count("send"), 2);
  // last() would return the second send, so the first is searched for from the front. The fake
  // keeps the local id in `from`.
  const auto sent = std::find_if(t.tasks->calls.begin(), t.tasks->calls.end(), [](const auto& c) { return c.what == "send"; });
  EXPECT_EQ(sent->text, "hello %s %n {tag}");  // as typed, never filled or formatted
  EXPECT_EQ(sent->from, "tmp-1");
  const auto& held = t.app().chat.threads.at("bob").messages;
  ASSERT_EQ(held.size(), 2u);
  EXPECT_TRUE(held[0].pending);
  EXPECT_TRUE(held[0].message.outgoing);

  // Both answers wait in the channel and the one frame takes them. Each finds its message by local
  // id: "tmp-1" becomes "m-77", while "tmp-2" keeps its id and is marked failed.
  t.send(MessageSent{"bob", "tmp-1", tag::SentMessage{"m-77", 1'700'000'000}});
  t.send(MessageSent{"bob", "tmp-2", std::unexpected(std::string("too long"))});
  t.frame();
  const auto& after = t.app().chat.threads.at("bob").messages;
  EXPECT_EQ(after[0].message.id, "m-77");
  EXPECT_FALSE(after[0].pending);
  EXPECT_EQ(after[1].message.id, "tmp-2");
  EXPECT_TRUE(after[1].failed);
  EXPECT_EQ(after[1].message.body, "again");  // the typed text is kept
  EXPECT_EQ(t.app().notice_list, std::vector<std::string>{fill_placeholder(tr("chat.send_failed"), "{err}", "too long")});
}

TEST(TagChat, DeleteForBothGoesAtOnceAndAFailureLoadsTheNewestPageAgain) {
  TagHarness t;
  t.ready();
  ChatThread& thread = chat_thread(t.app().chat, "bob");
  thread.messages.push_back({tag::ChatMessage{"m1", "one", 1, 10, false}, false, false});
  thread.messages.push_back({tag::ChatMessage{"tmp-3", "two", 0, 11, true}, true, false});
  // The quote refers to m1, so deleting m1 has to drop it as well.
  thread.quoted = std::make_pair(std::string("m1"), std::string("one"));

  EXPECT_FALSE(delete_message_for_both(t.app(), "bob", "tmp-3"));  // not at the service yet
  ASSERT_TRUE(delete_message_for_both(t.app(), "bob", "m1"));
  ASSERT_EQ(t.tasks->count("delete"), 1);
  EXPECT_EQ(t.tasks->last("delete")->text, "m1");
  // No frame has run since the call, so the message left the thread before the service answered.
  EXPECT_EQ(t.app().chat.threads.at("bob").messages.size(), 1u);
  EXPECT_FALSE(t.app().chat.threads.at("bob").quoted.has_value());

  t.send(MessageDeleted{"bob", "m1", std::unexpected(std::string("network: refused"))});
  t.frame();
  EXPECT_EQ(t.app().notice_list,
            std::vector<std::string>{fill_placeholder(tr("chat.delete_failed"), "{err}", "network: refused")});
  // The message is already gone locally, so after a refusal only a fresh history load can show it
  // again.
  ASSERT_EQ(t.tasks->count("history"), 1);
  EXPECT_EQ(t.tasks->last("history")->arg, "bob");
}

TEST(TagChat, ReceivingByTagSwitchedOffStopsTheInboxAndTellsTheService) {
  TagHarness t;
  t.ready();
  // ready() has answered the profile; this further frame gives the inbox stream time to be open
  // before the count.
  t.frame();
  ASSERT_EQ(t.tasks->count("stream"), 1);
  set_tag_enabled(t.app(), false);
  // The handle and the fake's list share one Stream, so a cancel through the handle is visible
  // here.
  EXPECT_TRUE(t.tasks->streams[0]->cancelled);
  ASSERT_EQ(t.tasks->count("set_enabled"), 1);
  EXPECT_FALSE(t.tasks->last("set_enabled")->trust);
  // Only the service refuses; the local setting was changed by the call itself and is not rolled
  // back.
  t.send(TagSettingsResult{std::unexpected(std::string("rate limited — try again shortly"))});
  t.frame();
  EXPECT_FALSE(t.app().settings.tag_enabled);  // the switch keeps what the user set
  EXPECT_EQ(t.app().notice_list, std::vector<std::string>{"rate limited — try again shortly"});

  TagHarness none;
  none.ready(std::nullopt);
  set_tag_enabled(none.app(), false);
  EXPECT_EQ(none.tasks->count("set_enabled"), 0);  // no tag claimed: nothing to tell
  EXPECT_FALSE(none.app().settings.tag_enabled);
}

// The pause is 400 ms: at 399 ms the step asks to be called again, and 1 ms later it ends the
// pause, starting a lookup if the tag is valid.
TEST(TagChat, TheLookupWaitsForThePauseAndOnlyForValidTags) {
  struct Case {
    std::string input;
    std::optional<std::string> looked_up;
  };
  // The first input is trimmed, loses its @ and is lowercased to "alice". The other three are not
  // valid tags and start no lookup.
  const Case cases[] = {{" @Alice ", "alice"}, {"al", std::nullopt}, {"9lives", std::nullopt}, {"a-b", std::nullopt}};
  for (const auto& c : cases) {
    TagHarness t;
    t.ready();
    // Passed to the step as in-out state: it stays set while the pause runs and is emptied when
    // the pause ends.
    std::optional<runtime::SteadyTime> edited = t.h.clock.now();
    t.h.clock.advance(399ms);
    EXPECT_EQ(tag_lookup_step(t.app(), c.input, edited, t.h.clock.now()), kTagLookupRecheck) << c.input;
    EXPECT_EQ(t.tasks->count("resolve"), 0);
    t.h.clock.advance(1ms);
    EXPECT_EQ(tag_lookup_step(t.app(), c.input, edited, t.h.clock.now()), std::nullopt);
    // Emptied for invalid input too, so a rejected text is not looked at again until the next
    // edit.
    EXPECT_FALSE(edited.has_value());
    EXPECT_EQ(t.tasks->count("resolve"), c.looked_up ? 1 : 0) << c.input;
    if (c.looked_up) {
      EXPECT_EQ(t.tasks->last("resolve")->arg, *c.looked_up);
    }
    // The loading flag follows the task: without a lookup no answer would come to clear it.
    EXPECT_EQ(t.tag().lookup_loading, c.looked_up.has_value());
  }
}

TEST(TagChat, LookupAnswers) {
  struct Case {
    std::expected<tag::ResolveReply, tag::TagError> outcome;
    TagLookup expected;
  };
  // An unknown tag is an answer of its own and carries no error text; the not-signed-in error
  // becomes Failed with its text. Both leave the tag and key empty.
  const Case cases[] = {
      {tag::ResolveReply{"alice", "KEY="}, {"alice", TagLookup::LookupOutcome::Found, "alice", "KEY=", ""}},
      {std::unexpected(tag::TagError::of(tag::TagError::Kind::NotFound)), {"alice", TagLookup::LookupOutcome::NoSuchTag, "", {}, ""}},
      {std::unexpected(tag::TagError::of(tag::TagError::Kind::NotSignedIn)),
       {"alice", TagLookup::LookupOutcome::Failed, "", {}, tag::TagError::of(tag::TagError::Kind::NotSignedIn).text()}},
  };
  for (const auto& c : cases) {
    TagHarness t;
    t.ready();
    // Set by hand since no lookup was started here; the answer has to clear it in all three cases.
    t.tag().lookup_loading = true;
    t.send(TagResolveResult{"alice", c.outcome});
    t.frame();
    EXPECT_FALSE(t.tag().lookup_loading);
    ASSERT_TRUE(t.tag().lookup.has_value());
    EXPECT_EQ(*t.tag().lookup, c.expected);
  }
}

TEST(TagChat, TheIdentityIsAskedOnceAndInstalledOnlyForTheCurrentAccount) {
  // The seed belongs to the process, not to the harness, so one left by an earlier test would
  // spoil the checks below.
  core::set_identity_seed(std::nullopt);
  TagHarness t;
  t.sign_in("acct-1");
  t.frame();
  // Built here rather than through ready(), which does not set has_key.
  tag::TagProfile p;
  p.tag = "ann";
  p.claimed = true;
  p.enabled = true;
  p.has_key = false;
  t.send(ProfileFetched{p});
  t.frame();
  // A second frame after the profile, which would raise the count to 2 if the request were
  // repeated.
  t.frame();
  ASSERT_EQ(t.tasks->count("identity"), 1);
  EXPECT_TRUE(t.tasks->last("identity")->trust);  // the service has no key: publish it
  core::IdentitySeed seed{};
  // Filled with a non-zero byte so that the installed seed differs from a value-initialised one.
  seed.fill(3);
  t.send(TagIdentityResult{seed});
  t.frame();
  EXPECT_TRUE(t.tag().identity_installed);
  EXPECT_EQ(core::identity_seed(), seed);

  // Another account: the first one's late seed never reaches the transfers.
  const auto old = t.tag().generation;
  t.sign_in("acct-2");
  t.frame();
  // The switch itself removes the first account's seed, before any late result arrives.
  EXPECT_FALSE(core::identity_seed().has_value());
  t.send_as(old, TagIdentityResult{seed});
  t.frame();
  EXPECT_FALSE(core::identity_seed().has_value());
  // The second account's profile was never answered, so no identity request was made for it.
  EXPECT_EQ(t.tasks->count("identity"), 1);
}

}  // namespace
}  // namespace nilvo::gui
