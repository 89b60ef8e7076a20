// The frame's modals in a headless context: the security level, the SAS question host, the
// incoming offer, the stop confirmation, the profile reset and diagnostics clearing, the tool
// windows and the path badge. Buttons are found in the trace and clicked through the frame's
// pointer input, as a user would.
#include "gui/app/frame.hpp"
#include "gui/app/frame_modals.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/profile_reset.hpp"
#include "gui/app/sas_modal.hpp"
#include "gui/app/tests/support/app_fixture.hpp"
#include "gui/app/tests/support/tag_fixture.hpp"
#include "gui/app/tool_modals.hpp"
#include "agent/base/sas_gate.hpp"
#include "gui/app/sas_confirm.hpp"
#include "runtime/runtime.hpp"
#include "core/userdirs.hpp"
#include "signal/cells.hpp"
#include "tag/pins.hpp"
#include "tests/testkit/eventually.hpp"
#include "tests/testkit/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace nilvo::gui {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessApp;
using testing::HeadlessOptions;
using testing::traced;
using toolkit::Key;

// Reads the trace of the last frame, so after a change of state a frame must run before the answer
// means anything. The title is compared in the current language.
bool dialog_shown(const GuiApp& app, const char* title_key) { return traced(app, "dialog", tr(title_key)) != nullptr; }

// Frames until the layout settled, then a click on the button labelled with `key`'s text.
bool click(HeadlessApp& h, const char* key) {
  // The rectangle comes from the last frame drawn, so the caller lets the layout settle first; a
  // dialog that still moves would be missed. False means that no button with this text was drawn.
  const auto* b = traced(*h.app, "button", tr(key));
  if (b == nullptr) return false;
  const ImVec2 at((b->min.x + b->max.x) / 2, (b->min.y + b->max.y) / 2);
  // One frame with the pointer resting on the button before the press, so that the button is
  // already hovered when the press arrives.
  h.frame([&](FrameInput& in) { in.pointer.pos = at; });
  h.frame([&](FrameInput& in) {
    in.pointer.pos = at;
    in.pointer.pressed[0] = true;
  });
  h.frame([&](FrameInput& in) { in.pointer.pos = at; });  // the release: buttons act on it
  return true;
}

// A tap of `key` between two frames.
FrameOutput press(HeadlessApp& h, Key key) {
  // Press and release reach the same frame, so one call is one complete tap and no key stays held
  // for the next frame.
  return h.frame([key](FrameInput& in) {
    in.keys.push_back({key, toolkit::KeyAction::Press});
    in.keys.push_back({key, toolkit::KeyAction::Release});
  });
}

FrameOutput press_escape(HeadlessApp& h) { return press(h, Key::Escape); }

void settle(HeadlessApp& h) {
  // A dialog needs a few frames to know its size and take its centred place; a click aimed after
  // the first one could miss.
  for (int i = 0; i < 3; ++i) h.frame();
}

// The confirmation mode is process-wide. Resetting it on both sides keeps an earlier test from
// deciding this one and this one from deciding the next, also when an ASSERT leaves the test
// early.
struct GateReset {
  GateReset() { agent::reset_sas_gate_for_tests(); }
  ~GateReset() { agent::reset_sas_gate_for_tests(); }
};

// --- security level ------------------------------------------------------------------------

TEST(SecurityModal, ShowsUntilChosenEscapeKeepsItContinueStoresStandard) {
  GateReset gate;
  HeadlessOptions options;
  // 3 stands for a level not chosen yet, which is what brings the dialog up.
  options.security_level = 3;
  HeadlessApp h(options);
  settle(h);
  EXPECT_TRUE(dialog_shown(*h.app, "security.title"));
  press_escape(h);
  h.frame();
  EXPECT_TRUE(dialog_shown(*h.app, "security.title"));
  EXPECT_EQ(h.app->security_level, 3);
  // Set to something else first, so that Standard below proves that Continue wrote the mode and
  // did not merely find it there.
  agent::set_sas_confirm_mode(core::SecurityProfile::Simple);
  ASSERT_TRUE(click(h, "security.continue"));
  EXPECT_EQ(h.app->security_level, 1);
  EXPECT_EQ(agent::sas_confirm_mode(), core::SecurityProfile::Standard);
  h.frame();
  EXPECT_FALSE(dialog_shown(*h.app, "security.title"));
}

TEST(SecurityModal, ContinueAsksForAnImmediateRepaint) {
  HeadlessOptions options;
  options.security_level = 3;
  HeadlessApp h(options);
  settle(h);
  // The click is spelled out because the output of the release frame is needed, and click() throws
  // it away.
  const auto* b = traced(*h.app, "button", tr("security.continue"));
  ASSERT_NE(b, nullptr);
  const ImVec2 at((b->min.x + b->max.x) / 2, (b->min.y + b->max.y) / 2);
  h.frame([&](FrameInput& in) { in.pointer.pos = at; });
  h.frame([&](FrameInput& in) {
    in.pointer.pos = at;
    in.pointer.pressed[0] = true;
  });
  // The press alone changes nothing; the button acts on the release.
  EXPECT_EQ(h.app->security_level, 3);
  auto out = h.frame([&](FrameInput& in) { in.pointer.pos = at; });  // released: Continue
  EXPECT_EQ(h.app->security_level, 1);
  ASSERT_TRUE(out.repaint_after.has_value());
  // Zero asks for the next frame at once. Without it the answered dialog could stay on screen
  // until some other event causes a repaint.
  EXPECT_EQ(*out.repaint_after, 0ms);
}

// --- SAS host ------------------------------------------------------------------------------

struct Asked {
  // Holds the waiting side of a question. Its lifetime matters: once it is destroyed nobody waits
  // for the answer, and the dialog treats the request as abandoned.
  runtime::OneshotReceiver<std::uint8_t> answer;
};

Asked queue_request(GuiApp& app, std::string code, std::string role = "receiving",
                    std::optional<std::string> tag = std::nullopt, std::optional<std::string> key = std::nullopt,
                    bool first_time = false, bool key_changed = false) {
  // The sender travels in the request and the receiver goes back to the test, which thus stands in
  // for the session that asked.
  auto [tx, rx] = runtime::oneshot<std::uint8_t>();
  SasRequest r{.code = std::move(code), .role = std::move(role), .peer_tag = std::move(tag),
               .presented_key = std::move(key), .reply = std::move(tx)};
  r.first_time = first_time;
  r.key_changed = key_changed;
  // Sessions push from their own threads while the frame reads, so the queue is touched only under
  // its mutex.
  std::lock_guard lock(app.sas_queue->mutex);
  app.sas_queue->value.push_back(std::move(r));
  return Asked{std::move(rx)};
}

// The first code in the trace of the last frame, or nothing when no question was drawn.
std::optional<std::string> shown_code(const GuiApp& app) {
  for (const auto& item : app.toolkit.trace) {
    if (item.kind == "sas_code") return item.text;
  }
  return std::nullopt;
}

TEST(SasModal, OldestFirstTheCodeShownIsThePeersAndEscapeNeverDismisses) {
  HeadlessApp h;
  auto first = queue_request(*h.app, "1234-5678");
  // Both questions are queued before a frame runs, so the order on screen comes from the queue and
  // not from the moment of drawing.
  auto second = queue_request(*h.app, "8765-4321", "sending");
  settle(h);
  EXPECT_TRUE(dialog_shown(*h.app, "sas.title"));
  EXPECT_EQ(shown_code(*h.app), "1234-5678");
  EXPECT_NE(traced(*h.app, "label", tr("sas.you_are_receiving")), nullptr);
  for (int i = 0; i < 3; ++i) press_escape(h);
  h.frame();
  EXPECT_TRUE(dialog_shown(*h.app, "sas.title"));
  // "empty" means that the sender is still alive and has not answered; a dropped sender would give
  // another error. Escape has therefore neither refused nor ended the question.
  EXPECT_EQ(first.answer.try_recv().error(), runtime::OneshotError::empty);
  ASSERT_TRUE(click(h, "sas.accept"));
  // 1 is acceptance and 0, further down, refusal; the answer is there as soon as the click
  // returns.
  EXPECT_EQ(first.answer.try_recv().value(), 1);
  // The next question is drawn one frame after the answer, so the trace has to be renewed before
  // it is read.
  h.frame();
  EXPECT_EQ(shown_code(*h.app), "8765-4321");
  EXPECT_NE(traced(*h.app, "label", tr("sas.you_are_sending")), nullptr);
  ASSERT_TRUE(click(h, "sas.reject"));
  EXPECT_EQ(second.answer.try_recv().value(), 0);
  h.frame();
  EXPECT_FALSE(dialog_shown(*h.app, "sas.title"));
}

TEST(SasModal, EnterAnswersNothingOnAPlainQuestion) {
  HeadlessApp h;
  auto asked = queue_request(*h.app, "1212-3434");
  settle(h);
  press(h, Key::Enter);
  h.frame();
  // A plain question needs a deliberate click: an Enter typed for something else must not confirm
  // a code that nobody compared.
  EXPECT_EQ(asked.answer.try_recv().error(), runtime::OneshotError::empty);
  EXPECT_TRUE(dialog_shown(*h.app, "sas.title"));
}

TEST(SasModal, ARequestNobodyWaitsForAnyMoreIsNeverShown) {
  HeadlessApp h;
  { auto gone = queue_request(*h.app, "1111-1111"); }  // the session gave up: receiver dropped
  auto live = queue_request(*h.app, "2222-2222");
  settle(h);
  EXPECT_EQ(shown_code(*h.app), "2222-2222");
  std::lock_guard lock(h.app->sas_queue->mutex);
  // The abandoned request was removed from the queue, not just skipped, so it cannot come back
  // once the live one is answered.
  EXPECT_EQ(h.app->sas_queue->value.size(), 1u);
}

TEST(SasModal, UnansweredFor300SecondsEndsRefusedAndVanishesOnTheNextFrame) {
  HeadlessApp h;
  // With a virtual clock the 300 seconds pass without being waited for.
  auto clock = std::make_shared<runtime::VirtualClock>();
  clock->set_settle(std::chrono::seconds(5));  // time stands while the frames below look
  // The runtime takes its time from the same clock that the test reads, so the timeout and the
  // check of the elapsed time agree.
  runtime::Runtime rt(runtime::Runtime::Options{}, clock);
  agent::SasPrompt p;
  p.sas = "9090-1212";
  p.code = "ROOM";
  // The question waits on the runtime's thread as a transfer's would.
  std::optional<bool> answer;
  const auto start = clock->now();
  std::thread session([&] { answer = rt.block_on(confirm_sas_gui(p, h.app->sas_queue, h.app->tag_peer_cell, nullptr)); });
  // The question is pushed by another thread. Drawing before it has arrived would show no dialog
  // and fail the test by chance.
  ASSERT_TRUE(testkit::eventually([&] {
    std::lock_guard lock(h.app->sas_queue->mutex);
    return !h.app->sas_queue->value.empty();
  }, 5s));
  settle(h);
  EXPECT_EQ(shown_code(*h.app), "9090-1212");
  // The join comes before the answer is read: it returns once the wait has ended, and it makes the
  // value written by the other thread visible here.
  session.join();
  ASSERT_TRUE(answer.has_value());
  // A timeout is a refusal, not a missing answer: the optional holds false.
  EXPECT_FALSE(*answer);
  EXPECT_GE(clock->now() - start, 300s);
  h.frame();
  EXPECT_FALSE(dialog_shown(*h.app, "sas.title"));
}

TEST(SasModal, EndingTheSessionMakesTheDialogVanishAndTheWaiterSeesNoAnswer) {
  HeadlessApp h;
  auto asked = queue_request(*h.app, "3333-3333");
  settle(h);
  EXPECT_TRUE(dialog_shown(*h.app, "sas.title"));
  h.app->modal_hooks.disconnect_session(*h.app);
  h.frame();
  EXPECT_FALSE(dialog_shown(*h.app, "sas.title"));
  // The sender was destroyed without a value. The waiter can tell this from a refusal, which would
  // arrive as 0.
  EXPECT_EQ(asked.answer.try_recv().error(), runtime::OneshotError::sender_dropped);
}

TEST(SasModal, KeyWarningsOfferTrustOrAbortOnly) {
  struct Case {
    bool changed, missing;
    // A changed key must be trusted by a button of its own, while a missing key keeps the ordinary
    // accept text.
    const char* trust_key;
  } cases[] = {{true, false, "sas.trust_new_key"}, {false, true, "sas.accept"}};
  // Each warning is tried with both keys. A fresh application per round keeps one answer from
  // touching the next question.
  for (const auto& [c, key] : {std::pair{cases[0], Key::Enter}, std::pair{cases[1], Key::Enter},
                               std::pair{cases[0], Key::Space}, std::pair{cases[1], Key::Space}}) {
    HeadlessApp h;
    auto [tx, rx] = runtime::oneshot<std::uint8_t>();
    {
      std::lock_guard lock(h.app->sas_queue->mutex);
      // Built by hand because queue_request has no parameter for a missing key.
      SasRequest r{.code = "4444-4444", .role = "receiving", .peer_tag = "alice", .presented_key = std::nullopt,
                   .reply = std::move(tx)};
      r.key_changed = c.changed;
      r.key_missing = c.missing;
      h.app->sas_queue->value.push_back(std::move(r));
    }
    settle(h);
    EXPECT_NE(traced(*h.app, "button", tr("sas.abort")), nullptr);
    EXPECT_NE(traced(*h.app, "button", tr(c.trust_key)), nullptr);
    // Under a warning the refusing button is Abort; the plain Reject must not stand beside it.
    EXPECT_EQ(traced(*h.app, "button", tr("sas.reject")), nullptr);
    // Abort has the keyboard: Enter or Space refuses.
    press(h, key);
    // The opposite of the plain question, where Enter does nothing: here a hasty key press ends in
    // the refusing answer.
    EXPECT_EQ(rx.try_recv().value(), 0) << c.trust_key << " " << static_cast<int>(key);
  }
}

using PinsFile = testing::PinsFileTest;

TEST_F(PinsFile, OnlyATrustingAnswerToAFirstOrChangedKeyWithTagAndKeyPins) {
  struct Case {
    const char* name;
    bool first, changed;
    bool with_key;
    const char* button;
    bool pinned;
  } cases[] = {
      {"first-accept", true, false, true, "sas.accept", true},
      {"changed-trust", false, true, true, "sas.trust_new_key", true},
      {"plain-accept", false, false, true, "sas.accept", false},
      {"first-reject", true, false, true, "sas.reject", false},
      {"changed-abort", false, true, true, "sas.abort", false},
      {"first-no-key", true, false, false, "sas.accept", false},
  };
  // Three things must meet for a pin: an accepting answer, a first or changed key, and a key to
  // store. Each row without a pin lacks one of them; "plain-accept", for example, accepts a key
  // that is neither new nor changed.
  for (const auto& c : cases) {
    // A pin written by the row before would make the sender known already and void the next check.
    std::filesystem::remove(dir_.path() / "pins.json");
    HeadlessApp h;
    ASSERT_FALSE(h.app->modal_hooks.is_known(*h.app, "alice")) << c.name;
    // The tag goes in as "Alice" and is looked up as "alice", so the result must not depend on its
    // case.
    auto asked = queue_request(*h.app, "5555-5555", "receiving", "Alice",
                               c.with_key ? std::optional<std::string>("KEY-A") : std::nullopt, c.first, c.changed);
    settle(h);
    ASSERT_TRUE(click(h, c.button)) << c.name;
    h.frame();
    auto pin = tag::lookup_pin("alice");
    // Two layers: the outer value says that the pins could be read, the inner one whether this tag
    // has a pin. A pins file that does not exist counts as read and empty.
    ASSERT_TRUE(pin.has_value()) << c.name;
    EXPECT_EQ(pin->has_value(), c.pinned) << c.name;
    if (c.pinned) {
      EXPECT_EQ((*pin)->pubkey, "KEY-A");
    }
    // The composed reload read the pins again: the offer dialog knows the sender now (no
    // "unknown sender" line), only when a pin was written.
    EXPECT_EQ(h.app->modal_hooks.is_known(*h.app, "alice"), c.pinned) << c.name;
  }
}

TEST_F(PinsFile, AnUnreadablePinsFileIsNotRewrittenAndTheFailureIsANotice) {
  const auto path = dir_.path() / "pins.json";
  // Content that does not parse. Writing a fresh file over it would lose whatever pins it still
  // holds.
  std::ofstream(path) << "{not json";
  HeadlessApp h;
  auto asked = queue_request(*h.app, "6666-6666", "receiving", "alice", "KEY-B", true);
  settle(h);
  ASSERT_TRUE(click(h, "sas.accept"));
  h.frame();
  EXPECT_EQ(asked.answer.try_recv().value(), 1);  // the transfer goes on
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Byte for byte what was there before: the failed pin must leave no trace in the file.
  EXPECT_EQ(text, "{not json");
  ASSERT_FALSE(h.app->notice_list.empty());
  // Searching backwards from position 0 can match only at the start, so this compares the prefix
  // and leaves the reason after it open.
  EXPECT_EQ(h.app->notice_list.back().rfind("the key of @alice was not pinned: ", 0), 0u);
}

// --- incoming offers -----------------------------------------------------------------------

IncomingOffer offer(std::string id, std::string from) {
  IncomingOffer o;
  o.id = std::move(id);
  o.from = std::move(from);
  o.files = {{"notes.txt", 1200}};
  o.total_bytes = 1200;
  return o;
}

// The live inbox's announcement of an offer (the tag step moves it into the modal's queue).
signal::TagEvent offer_event(std::string id, std::string from) {
  signal::TagEvent e;
  e.kind = "offer";
  e.id = std::move(id);
  e.from = std::move(from);
  e.files = {{"notes.txt", 1200}};
  e.total_bytes = 1200;
  return e;
}

// Signed in with a tag, on the tag tasks' fake, the contact list as the service sent it: bob asked
// alice (pending), dave is trusted; offers come as the live inbox's events and are answered through
// the hooks the application installs (the answers reach the fake tasks).
class OfferModal : public ::testing::Test {
 protected:
  void SetUp() override {
    t.ready();
    t.app().settings.out_dir = t.h.config_root.path().string();
    // Both contacts are needed: a pending one, who is known but not trusted, and a trusted one. A
    // sender in neither state, such as carol, is a stranger.
    t.send(ContactsResult{std::vector<tag::ContactEntry>{{"bob", "pendingIn", std::nullopt, false, 0},
                                                         {"dave", "trusted", std::nullopt, false, 0}}});
    // The contact list is applied by a frame; an offer arriving before it would find no contacts.
    t.frame();
  }
  void offers(std::initializer_list<std::pair<const char*, const char*>> id_from) {
    for (const auto& [id, from] : id_from) t.event(offer_event(id, from));
    // The events go through the tag step first and reach the dialog from there, so frames have to
    // run before anything shows.
    settle(t.h);
  }
  void TearDown() override { t.sign_out(); }
  // The sign in front belongs to the label's text, and the comparison is with the whole text.
  bool warned() const { return traced(*t.h.app, "label", "\u26a0 " + tr("offer.unknown_sender")) != nullptr; }
  testing::TagHarness t;
};

TEST_F(OfferModal, ASasQuestionGoesFirst) {
  auto asked = queue_request(t.app(), "7777-7777");
  offers({{"o1", "bob"}});
  EXPECT_TRUE(dialog_shown(t.app(), "sas.title"));
  // The offer waits although it has already arrived. Two dialogs at once would leave it unclear
  // which of them a click or a key answers.
  EXPECT_FALSE(dialog_shown(t.app(), "offer.incoming_title"));
  ASSERT_TRUE(click(t.h, "sas.accept"));
  t.frame();
  EXPECT_TRUE(dialog_shown(t.app(), "offer.incoming_title"));
}

// The checkbox starts ticked for a sender in the contacts in any state; only a trusted contact
// (or a pinned tag) is spared the warning. Later and Escape answer nothing.
TEST_F(OfferModal, LaterShowsTheNextWithItsOwnTrustDefaultAndSendsNothing) {
  offers({{"o1", "bob"}, {"o2", "carol"}, {"o3", "dave"}});
  EXPECT_EQ(t.app().shown_offer_id, "o1");
  EXPECT_TRUE(t.app().add_sender_trusted);  // bob is a contact, not yet trusted
  EXPECT_TRUE(warned());
  ASSERT_TRUE(click(t.h, "offer.later"));
  // Later clears the shown offer at once, but the next one is chosen by the following frame. That
  // frame also sets the checkbox afresh, so bob's tick does not carry over to carol.
  EXPECT_FALSE(t.app().shown_offer_id.has_value());
  t.frame();
  EXPECT_EQ(t.app().shown_offer_id, "o2");
  EXPECT_FALSE(t.app().add_sender_trusted);  // carol is not a contact
  EXPECT_TRUE(warned());
  press_escape(t.h);  // Escape is Later
  t.frame();
  EXPECT_EQ(t.app().shown_offer_id, "o3");
  EXPECT_TRUE(t.app().add_sender_trusted);
  EXPECT_FALSE(warned());  // dave is trusted
  settle(t.h);  // the shorter dialog (no warning) centred again
  ASSERT_TRUE(click(t.h, "offer.later"));
  t.frame();
  EXPECT_TRUE(t.app().incoming_offers.empty());
  EXPECT_EQ(t.tasks->count("accept"), 0);
  EXPECT_EQ(t.tasks->count("decline"), 0);
  // Later takes an offer from the modal's queue only; the list behind the receive tab keeps its
  // three entries.
  EXPECT_EQ(t.tag().pending_offers.size(), 3u) << "the offers stay for the receive tab";
}

TEST_F(OfferModal, AcceptWhileBusyOrWithOwnOfferWaitingOnlyLeavesTheQueue) {
  struct Case {
    bool busy;
    std::optional<PendingRoom> own;
    std::string notice;
  } cases[] = {
      {true, std::nullopt, tr("offer.busy_later")},
      {false, PendingRoom{"t#own-room", "alice", "own-1", false},
       fill_placeholder(tr("offer.send_ready_first"), "{tag}", "@alice")},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new id per round, "o1" then "o2", so the second offer is not mistaken for the first.
    const std::string id = "o" + std::to_string(++n);
    t.app().pending_room = c.own;  // the recipient of the own offer accepted it; not sent yet
    // 2 is a phase that counts as busy, 0 one that does not; the second row is held back by the
    // own offer alone.
    t.app().transfer_shared->value.phase = c.busy ? 2 : 0;
    offers({{id.c_str(), "bob"}});
    ASSERT_TRUE(click(t.h, "offer.accept"));
    EXPECT_TRUE(t.app().incoming_offers.empty());
    // The service hears nothing, so the sender's offer is not used up by an accept that could not
    // start a transfer.
    EXPECT_EQ(t.tasks->count("accept"), 0);
    ASSERT_FALSE(t.app().notice_list.empty());
    EXPECT_EQ(t.app().notice_list.back(), c.notice);
    EXPECT_EQ(t.app().notice_list.back().find("{tag}"), std::string::npos);
  }
  // Set back to idle before the fixture signs out.
  t.app().transfer_shared->value.phase = 0;
}

TEST_F(OfferModal, AcceptAndDeclineGoToTheTagFamily) {
  offers({{"o1", "bob"}, {"o2", "carol"}});
  ASSERT_TRUE(click(t.h, "offer.accept"));
  settle(t.h);
  ASSERT_TRUE(click(t.h, "offer.decline"));
  ASSERT_EQ(t.tasks->count("accept"), 1);
  EXPECT_EQ(t.tasks->last("accept")->arg, "o1");
  EXPECT_EQ(t.tasks->last("accept")->from, "bob");
  // The tick travels with the accept, so trusting the sender and taking the files are one request.
  EXPECT_TRUE(t.tasks->last("accept")->trust);  // the ticked checkbox: bob is a contact
  ASSERT_EQ(t.tasks->count("decline"), 1);
  EXPECT_EQ(t.tasks->last("decline")->arg, "o2");
  EXPECT_TRUE(t.app().incoming_offers.empty());
}

TEST(OfferModalWaits, NotWhileTheLevelIsUnchosenOrTheStopConfirmationIsOpen) {
  // Variant 0 leaves the security level unchosen, variant 1 opens the stop confirmation. Each
  // alone must hold the offer back.
  for (int variant = 0; variant < 2; ++variant) {
    HeadlessOptions options;
    if (variant == 0) options.security_level = 3;
    HeadlessApp h(options);
    if (variant == 1) h.app->stop_confirm_open = true;
    h.app->incoming_offers.push_back(offer("o1", "bob"));
    settle(h);
    EXPECT_FALSE(dialog_shown(*h.app, "offer.incoming_title")) << variant;
  }
}

// --- stop confirmation ---------------------------------------------------------------------

// The application's own hooks: the dialog counts the queued sends, Escape stops nothing, and
// Stop empties the queue, leaves queue mode and ends the running session (phase 3,
// "disconnected").
TEST(StopConfirm, QueueCountEscapeAndConfirm) {
  HeadlessApp h;
  // The entries only have to be counted and cleared, so they carry a room code and no content.
  for (int i = 0; i < 3; ++i) h.app->send_queue.emplace_back("ROOM" + std::to_string(i), nullptr);
  h.app->queue_mode = true;
  const auto queue_len = [&] { return h.app->send_queue.size(); };
  // Takes the mutex for each read, as the frame does; it must not be called while the test holds
  // the lock itself.
  const auto phase = [&] {
    std::lock_guard lock(h.app->transfer_shared->mutex);
    return h.app->transfer_shared->value.phase;
  };
  {
    std::lock_guard lock(h.app->transfer_shared->mutex);
    h.app->transfer_shared->value.phase = kPhaseRunning;
  }
  h.app->stop_confirm_open = true;
  settle(h);
  EXPECT_TRUE(dialog_shown(*h.app, "activity.stop_title"));
  EXPECT_NE(traced(*h.app, "label", fill_placeholder(tr("activity.stop_queue_body"), "{n}", "3")), nullptr);
  press_escape(h);
  // Escape closes the question in the same frame. The four checks after it show that nothing else
  // moved, which keeps the second half of the test meaningful.
  EXPECT_FALSE(h.app->stop_confirm_open);
  EXPECT_EQ(phase(), kPhaseRunning);
  EXPECT_EQ(queue_len(), 3u);
  EXPECT_TRUE(h.app->queue_mode);

  h.app->stop_confirm_open = true;
  settle(h);
  ASSERT_TRUE(click(h, "activity.stop_confirm"));
  EXPECT_FALSE(h.app->stop_confirm_open);
  EXPECT_EQ(phase(), kPhaseDone);
  {
    std::lock_guard lock(h.app->transfer_shared->mutex);
    // The status line tells a session ended by the user from one that finished, since both end in
    // the same phase.
    EXPECT_EQ(h.app->transfer_shared->value.status_line, tr("status.disconnected_msg"));
  }
  EXPECT_EQ(queue_len(), 0u);
  EXPECT_FALSE(h.app->queue_mode);
}

// What the body says without a queue: a send that its code reaches nobody any more; a receive
// that partly received data may remain only while a file is on its way or paused, else that the
// saved files stay.
TEST(StopConfirm, TheBodyTellsWhatMayRemain) {
  HeadlessApp h;
  // A reference into the shared table, so each round's change is what the next frame draws.
  auto& rows = h.app->transfer_shared->value.files->rows;
  struct Case {
    std::uint8_t role;
    std::optional<agent::ReceiveRowState> row;
    const char* body;
  } const cases[] = {{0, std::nullopt, "activity.stop_body_send"},
                     {1, agent::ReceiveRowState::Saved, "activity.stop_body_saved"},
                     {1, std::nullopt, "activity.stop_body_saved"},
                     {1, agent::ReceiveRowState::Downloading, "activity.stop_body"},
                     {1, agent::ReceiveRowState::Paused, "activity.stop_body"}};
  for (const auto& c : cases) {
    // 0 is a send, 1 a receive. The rows are looked at for a receive, where a single unfinished
    // file is enough to change the text.
    h.app->session_role = c.role;
    rows.clear();
    if (c.row) rows.push_back({"a.bin", "", 10, 0, 0, false, *c.row});
    h.app->stop_confirm_open = true;
    settle(h);
    EXPECT_NE(traced(*h.app, "label", tr(c.body)), nullptr) << c.body;
    // Closes the question without stopping anything, so the next round opens it from a clean
    // state.
    press_escape(h);
  }
}

// The window's close while the Connection section's fields are still typed into: an address or
// a limit that can be saved is taken and the window closes; a refused one holds the first close
// on Settings → Connection with its reason under the field, and a second close goes without it.
TEST(StopConfirm, TheCloseTakesWhatIsStillTypedIntoTheConnectionFields) {
  struct Case {
    const char* what;
    std::optional<std::string> hub, limit;
    bool held;
    const char* signal;  // the hub setting after the close
    double mbps;         // the speed limit after it
  };
  const Case cases[] = {
      {"a hub address", "  ws://127.0.0.1:9/ws ", std::nullopt, false, "ws://127.0.0.1:9/ws", 0},
      {"a speed limit", std::nullopt, "250", false, "wss://before.example/ws", 250},
      {"both", "wss://next.example/ws", "40", false, "wss://next.example/ws", 40},
      {"a refused address", "http://web.example/", "40", true, "wss://before.example/ws", 40},
      {"a refused limit", "wss://next.example/ws", "fast", true, "wss://next.example/ws", 0},
  };
  // The two fields are judged separately. In the fourth row the address is refused and the old one
  // stays, yet the limit 40 is stored; in the fifth "fast" is no number, so the limit stays 0
  // while the new address is taken. Spaces around an address are cut off.
  for (const Case& c : cases) {
    HeadlessApp h;
    h.app->settings.signal = "wss://before.example/ws";
    h.app->settings.bandwidth_mbps = 0;
    h.app->settings_page.hub_draft = c.hub;
    h.app->settings_page.speed_limit_draft = c.limit;
    EXPECT_EQ(ask_before_closing(*h.app), c.held) << c.what;
    EXPECT_EQ(h.app->settings.signal, c.signal) << c.what;
    EXPECT_EQ(h.app->settings.bandwidth_mbps, c.mbps) << c.what;
    if (!c.held) {
      // A field that was taken loses its draft; a leftover would count as still being typed.
      EXPECT_FALSE(h.app->settings_page.hub_draft || h.app->settings_page.speed_limit_draft) << c.what;
      continue;
    }
    EXPECT_TRUE(h.app->overlay_settings) << c.what;
    EXPECT_EQ(h.app->settings_section, 2) << c.what << ": the Connection section";
    EXPECT_TRUE(h.app->settings_page.hub_error || h.app->settings_page.speed_limit_error) << c.what;
    // Nothing was corrected in between. The second close passes all the same, so a bad entry
    // cannot keep the window open for good.
    EXPECT_FALSE(ask_before_closing(*h.app)) << c.what << ": closed again, the window goes";
  }
}

// The window's close while a send hosts: the question opens and the window stays; Cancel keeps
// it running; the next close's "Stop and quit" ends the session and closes the window. With
// nothing running the close is not asked about.
TEST(StopConfirm, AskedByTheWindowsCloseStopsThenQuits) {
  HeadlessApp h;
  h.app->session_role = 0;
  EXPECT_FALSE(ask_before_closing(*h.app)) << "nothing runs: the window may close";
  EXPECT_FALSE(h.app->stop_confirm_open);
  {
    std::lock_guard lock(h.app->transfer_shared->mutex);
    // A send that still waits for its peer already counts as busy, not just one that moves data.
    h.app->transfer_shared->value.phase = kPhaseConnecting;
  }
  ASSERT_TRUE(ask_before_closing(*h.app));
  settle(h);
  EXPECT_TRUE(dialog_shown(*h.app, "activity.stop_title"));
  EXPECT_NE(traced(*h.app, "button", tr("activity.stop_and_quit")), nullptr);
  ASSERT_TRUE(click(h, "common.cancel"));
  EXPECT_FALSE(h.app->stop_confirm_open);
  // Cancel must clear the wish to quit as well. Left set, it would close the window after a later
  // stop that was asked for without quitting.
  EXPECT_FALSE(h.app->quit_after_stop);
  EXPECT_TRUE(transfer_busy(*h.app->transfer_shared));

  ASSERT_TRUE(ask_before_closing(*h.app));
  settle(h);
  // Clicked by hand because the close command is in the output of the release frame.
  const auto* stop = traced(*h.app, "button", tr("activity.stop_and_quit"));
  ASSERT_NE(stop, nullptr);
  const ImVec2 at((stop->min.x + stop->max.x) / 2, (stop->min.y + stop->max.y) / 2);
  h.frame([&](FrameInput& in) { in.pointer.pos = at; });
  h.frame([&](FrameInput& in) {
    in.pointer.pos = at;
    in.pointer.pressed[0] = true;
  });
  const FrameOutput out = h.frame([&](FrameInput& in) { in.pointer.pos = at; });
  EXPECT_FALSE(transfer_busy(*h.app->transfer_shared));
  // Exactly one command, in the very frame that ended the session.
  EXPECT_EQ(std::count(out.viewport_commands.begin(), out.viewport_commands.end(), ViewportCommand(CloseWindow{})), 1);
  // Used up by the close, so a later stop does not quit again.
  EXPECT_FALSE(h.app->quit_after_stop);
}

TEST(StopConfirm, WithTheConfirmationOpenEscapeIsTheModals) {
  HeadlessApp h;
  h.app->overlay_settings = true;
  h.app->stop_confirm_open = true;
  settle(h);
  Frame* seen = nullptr;
  (void)seen;
  press_escape(h);
  EXPECT_FALSE(h.app->stop_confirm_open);
  // One Escape closes one layer: the confirmation on top goes and the settings below stay.
  EXPECT_TRUE(h.app->overlay_settings);
}

// --- profile reset and diagnostics ---------------------------------------------------------

TEST(ResetConfirm, CancelEscapeAndTheOutcomes) {
  struct Case {
    const char* name;
    bool escape;
    const char* button;
    std::optional<std::string> failure;
    bool acted, reloaded;
  } cases[] = {
      {"escape", true, nullptr, std::nullopt, false, false},
      {"cancel", false, "common.cancel", std::nullopt, false, false},
      {"not locked", false, "account.reset_profile_confirm",
       std::string("the profile is not locked \xE2\x80\x94 nothing to reset"), true, false},
      {"remove failed", false, "account.reset_profile_confirm",
       std::string("remove /p/chat_prefs.json: Permission denied"), true, false},
      {"done", false, "account.reset_profile_confirm", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    HeadlessApp h;
    GuiApp& app = *h.app;
    int resets = 0;
    app.profile_status->set(ProfileStatus{ProfileStatus::Kind::NoKeyOffered, 0, {}});
    app.profile_locked_notice_shown = true;
    // Any value but the default would do; 8 after a reload shows that the state was built anew, 9
    // that it was left alone.
    app.storage_tab.parallelism = 9;  // a reload puts it back
    app.reset_profile_confirm_open = true;
    settle(h);
    ASSERT_TRUE(dialog_shown(app, "account.reset_profile_title")) << c.name;
    // The step's action through the test's reset.
    if (c.escape) {
      press_escape(h);
    } else if (std::string_view(c.button) == "common.cancel") {
      ASSERT_TRUE(click(h, c.button));
    } else {
      // The button's path is run by hand: its real action would touch the profile on disk. The
      // flag is cleared here because no click does it.
      app.reset_profile_confirm_open = false;
      reset_profile(app, [&]() -> std::expected<void, std::string> {
        ++resets;
        if (c.failure) return std::unexpected(*c.failure);
        return {};
      });
    }
    EXPECT_FALSE(app.reset_profile_confirm_open) << c.name;
    EXPECT_EQ(resets, c.acted ? 1 : 0) << c.name;
    if (c.failure) {
      ASSERT_FALSE(app.notice_list.empty()) << c.name;
      // The reason is shown word for word, so the user learns which file could not be removed.
      EXPECT_EQ(app.notice_list.back(), *c.failure);
    } else {
      EXPECT_TRUE(app.notice_list.empty()) << c.name;
    }
    // A reload follows success only. It forgets the old verdict, allows the locked notice to be
    // shown again and restores the defaults; a failed reset must leave all three as they were.
    EXPECT_EQ(app.profile_status->copy().kind == ProfileStatus::Kind::NotChecked, c.reloaded) << c.name;
    EXPECT_EQ(app.profile_locked_notice_shown, !c.reloaded) << c.name;
    EXPECT_EQ(app.storage_tab.parallelism, c.reloaded ? 8u : 9u) << c.name;
  }
}

TEST(ResetConfirm, TheRealResetRefusesAnUnlockedProfile) {
  // A directory of its own, since the real reset runs here and must not find the profile of
  // whoever runs the tests.
  testkit::ScratchDir root("nilvo-gui-reset");
  ::setenv("NILVO_CONFIG_ROOT", root.path().c_str(), 1);
  // The active account is process-wide, and one left by another test would lead to a different
  // profile.
  core::set_active_account(std::nullopt);
  HeadlessApp h;
  h.app->reset_profile_confirm_open = true;
  settle(h);
  ASSERT_TRUE(click(h, "account.reset_profile_confirm"));
  EXPECT_FALSE(h.app->reset_profile_confirm_open);
  // One notice and not two: the refusal is reported once.
  ASSERT_EQ(h.app->notice_list.size(), 1u);
  EXPECT_EQ(h.app->notice_list[0], "the profile is not locked \xE2\x80\x94 nothing to reset");
  ::unsetenv("NILVO_CONFIG_ROOT");
}

TEST(DiagnosticsConfirm, ClearingWithoutAFolderStillSaysCleared) {
  // The scratch directory holds no diagnostics, so the body counts 0 files of size 0.
  testkit::ScratchDir root("nilvo-gui-diag");
  ::setenv("NILVO_CONFIG_ROOT", root.path().c_str(), 1);
  core::set_active_account(std::nullopt);
  HeadlessApp h;
  h.app->diagnostics_clear_open = true;
  settle(h);
  EXPECT_NE(traced(*h.app, "label",
                   fill_placeholder(fill_placeholder(tr("settings.diagnostics_clear_body"), "{n}", "0"), "{size}",
                                    format_size(0))),
            nullptr);
  ASSERT_TRUE(click(h, "settings.diagnostics_clear"));
  ASSERT_EQ(h.app->notice_list.size(), 1u);
  // An absent folder is the state the user asked for, so it is reported as success and not as an
  // error.
  EXPECT_EQ(h.app->notice_list[0], tr("settings.diagnostics_cleared"));
  ::unsetenv("NILVO_CONFIG_ROOT");
}

// --- tool windows --------------------------------------------------------------------------

TEST(SpeedtestModal, EscapeBeforeTheRunLeavesTheCancelFlagAlone) {
  HeadlessApp h;
  // 0 is an open dialog waiting for its result, 1 one that shows it, 2 a closed one.
  h.app->speedtest_modal = 0;
  h.app->speedtest_opened_at = h.clock.now();
  auto out = h.frame();
  EXPECT_TRUE(dialog_shown(*h.app, "speedtest.title"));
  ASSERT_TRUE(out.repaint_after.has_value());
  // While it waits the dialog asks for a frame at least every 100 ms; without input there might
  // otherwise be none to notice the result.
  EXPECT_LE(*out.repaint_after, 100ms);
  press_escape(h);
  EXPECT_EQ(h.app->speedtest_modal, 2);
  // No test was running. A flag set now could still be standing when the next test starts and
  // cancel it.
  EXPECT_FALSE(h.app->peer_speedtest->cancel.load());
}

TEST(SpeedtestModal, ClosingARunningTestCancelsIt) {
  HeadlessApp h;
  h.app->speedtest_modal = 0;
  // Stands in for the session, which marks its test as running here.
  h.app->transfer_progress->speedtest_active = true;  // the session runs the test
  h.frame();
  press_escape(h);
  EXPECT_EQ(h.app->speedtest_modal, 2);
  // Two flags for two listeners: the dialog's own test and the session that carries it.
  EXPECT_TRUE(h.app->peer_speedtest->cancel.load());
  EXPECT_TRUE(h.app->transfer_progress->speedtest_cancel_requested.load()) << "the session is asked to stop";
}

TEST(SpeedtestModal, FinishesOnlyOnANewResultAfterItWasSeenRunning) {
  HeadlessApp h;
  // The session's test record is what the dialog follows.
  auto& t = *h.app->transfer_progress;
  t.speedtest_bps = 500;
  h.app->speedtest_modal = 0;
  // The result from before the test. The new one is told from it by being different, so 500 again
  // means that nothing has arrived yet.
  h.app->speedtest_baseline = 500;
  t.speedtest_active = true;
  // This frame lets the dialog see the test running; without it the later result would not count.
  h.frame();
  t.speedtest_active = false;  // the same result as before: still pending, 0 shown
  h.frame();
  // The run has ended but the value still equals the baseline 500, so the dialog goes on waiting.
  // With 9000 in the next step it finishes.
  EXPECT_EQ(h.app->speedtest_modal, 0);
  t.speedtest_bps = 9000;
  h.frame();
  EXPECT_EQ(h.app->speedtest_modal, 1);
  EXPECT_EQ(h.app->speedtest_modal_value, 9000);
}

TEST(SpeedtestModal, OverdueStrictlyAfterSixSeconds) {
  HeadlessApp h;
  std::optional<bool> overdue;
  // Replaces the dialog's content with a recorder, so the flag is read as it is handed over and
  // not guessed from drawn text.
  h.app->modal_contents.speedtest = [&](const PeerSpeedtestDialog& in, bool&) { overdue = in.overdue; };
  h.app->speedtest_modal = 0;
  h.app->speedtest_opened_at = h.clock.now();
  h.clock.advance(6s);
  h.frame();
  EXPECT_EQ(overdue, false);
  // At exactly six seconds the test is not overdue; the smallest step beyond makes it so.
  h.clock.advance(1ns);
  h.frame();
  EXPECT_EQ(overdue, true);
}

TEST(AccountModal, PlanLimitText) {
  struct Case {
    std::optional<signal::PlanCell> limits;
    std::optional<std::string> plan;
    std::optional<std::string> text;
  } cases[] = {
      {signal::PlanCell{"free", 0}, "free", tr("plan.unlimited")},
      {signal::PlanCell{"free", 500'000'000}, "max", format_size(500'000'000)},
      {std::nullopt, " Premium ", "unlimited"},
      {std::nullopt, "MAX", "unlimited"},
      {std::nullopt, "free", "500 MB"},
      {std::nullopt, "", "500 MB"},
      {std::nullopt, "gold", "500 MB"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  // Limits sent by the service win over the plan's name: "max" with 500,000,000 bytes shows that
  // size, and 0 means unlimited. Without limits the name decides, after trimming and without
  // regard to case, and an unknown or empty name gets the free limit. With neither there is no
  // text.
  for (const auto& c : cases) EXPECT_EQ(plan_limit_text(c.limits, c.plan), c.text) << c.plan.value_or("-");
}

TEST(ToolModals, EscapeClosesEachOneAndOnlyItsFlag) {
  for (int which = 0; which < 3; ++which) {
    HeadlessApp h;
    // Flags and titles are parallel arrays: the same index must mean the same dialog in both.
    bool* flag[] = {&h.app->account_modal_open, &h.app->show_firewall_window, &h.app->connection_modal_open};
    const char* title[] = {"cloud.account_title", "firewall.modal_title", "settings.sec_connection"};
    *flag[which] = true;
    // Settings lie open underneath, so an Escape that reached past the dialog would show up below.
    h.app->overlay_settings = true;
    h.frame();
    EXPECT_TRUE(dialog_shown(*h.app, title[which]));
    press_escape(h);
    EXPECT_FALSE(*flag[which]);
    EXPECT_TRUE(h.app->overlay_settings);
  }
}

TEST(ConnectionModal, PathBadge) {
  const std::string v6 = " \xC2\xB7 IPv6";
  struct Case {
    std::uint8_t state;
    std::uint8_t flags[4];  // relay, LAN, transport kind, IPv6
    std::string text;
  } cases[] = {
      {2, {1, 1, 1, 0}, tr("statusbar.net_lan")},
      {2, {1, 0, 1, 0}, tr("statusbar.net_relay")},
      {2, {0, 0, 0, 1}, tr("statusbar.net_pending") + v6},
      {2, {0, 0, 1, 0}, tr("statusbar.net_quic")},
      {2, {0, 0, 2, 3}, tr("statusbar.net_https") + v6},
      {1, {0, 1, 1, 1}, tr("statusbar.net_idle")},
      {0, {1, 1, 1, 1}, tr("statusbar.net_idle")},
  };
  // LAN goes before relay, and relay before the transport kind: flags 1, 1, 1 read as LAN. Any
  // IPv6 value but 0 adds the suffix, as the 3 in the fifth row shows. In a state other than 2 the
  // flags are ignored and the badge is the idle text without a suffix.
  for (const auto& c : cases) EXPECT_EQ(path_badge(c.state, c.flags[0], c.flags[1], c.flags[2], c.flags[3]), c.text);
}

TEST(ModalOpen, EveryModalCountsForTheEscapeShortcut) {
  // frame.modal_open is a frame local: seen through a step placed after it.
  struct Case {
    const char* name;
    std::function<void(GuiApp&)> open;
  } cases[] = {
      {"stop", [](GuiApp& a) { a.stop_confirm_open = true; }},
      {"speedtest", [](GuiApp& a) { a.speedtest_modal = 0; }},
      {"offer", [](GuiApp& a) { a.incoming_offers.push_back(offer("o", "x")); }},
      {"sas", [](GuiApp& a) { (void)queue_request(a, "1"); }},
      {"level", [](GuiApp& a) { a.security_level = 3; }},
  };
  for (const auto& c : cases) {
    HeadlessApp h;
    c.open(*h.app);
    const auto steps = frame_steps();
    const auto it = std::find_if(steps.begin(), steps.end(),
                                 [](const NamedStep& s) { return std::string_view(s.name) == "modal_open"; });
    // The step is found by its name, so renaming it fails here instead of silently testing
    // nothing.
    ASSERT_NE(it, steps.end());
    FrameInput in = h.base_input();
    FrameOutput out;
    Frame frame{in, out};
    // Runs this one step on a fresh frame without drawing, so the flag can come only from the
    // application's state and not from a dialog drawn earlier.
    it->run(*h.app, frame);
    EXPECT_TRUE(frame.modal_open) << c.name;
  }
}

}  // namespace
}  // namespace nilvo::gui
