// The tag claim modal in the frame: when it shows, the one request for suggestions, the typing
// pause before the availability check, and the dialog's actions (a suggestion, Claim, Later,
// Escape).

#include "gui/app/tag_claim.hpp"

#include "gui/app/tests/support/tag_fixture.hpp"

#include <gtest/gtest.h>

namespace nilvo::gui {
namespace {

using namespace std::chrono_literals;
using testing::TagHarness;

using testing::traced;

// Moves the pointer over the traced item (hovering needs a moved pointer) and clicks it.
void click(TagHarness& t, std::string_view kind, std::string_view text) {
  const auto* item = traced(t.app(), kind, text);
  ASSERT_NE(item, nullptr) << kind << " " << text;
  const ImVec2 at = testing::centre(*item);
  t.frame([&](FrameInput& in) { in.pointer.pos = ImVec2(at.x - 2, at.y - 1); });
  t.frame([&](FrameInput& in) { in.pointer.pos = at; });
  testing::click(t.h, at);
}

// Types `text` into the name field (which has the keyboard) in one frame.
void type(TagHarness& t, std::string text) {
  t.frame([&](FrameInput& in) { in.text = std::move(text); });
}

TEST(TagClaim, ShowsForASignedInUserWithoutATag) {
  struct Case {
    const char* name;
    bool signed_in, tagged, unavailable, enabled, dismissed, opened;
    bool shows;
  };
  const Case cases[] = {
      {"untagged", true, false, false, true, false, false, true},
      {"signed out", false, false, false, true, false, false, false},
      {"tagged", true, true, false, true, false, false, false},
      {"no tags here", true, false, true, true, false, false, false},
      {"dismissed", true, false, false, true, true, false, false},
      {"dismissed, opened again", true, false, false, true, true, true, true},
      {"switch off", true, false, false, false, false, false, false},
      {"switch off, opened", true, false, false, false, false, true, true},
  };
  for (const auto& c : cases) {
    TagHarness t;
    if (c.signed_in) t.sign_in("acct-1");
    t.frame();
    t.tag().dialog_dismissed = c.dismissed;
    t.tag().dialog_requested = c.opened;
    tag::TagProfile p;
    p.claimed = c.tagged;
    if (c.tagged) p.tag = "ann";
    p.enabled = true;
    if (c.unavailable) {
      t.send(ProfileFetched{std::unexpected(tag::TagError::of(tag::TagError::Kind::Unsupported))});
    } else {
      t.send(ProfileFetched{p});
    }
    t.app().settings.tag_enabled = c.enabled;
    t.frame();
    t.app().settings.tag_enabled = c.enabled;  // the service's switch was written over it
    t.frame();
    EXPECT_EQ(claim_modal_wanted(t.app()), c.shows) << c.name;
    EXPECT_EQ(traced(t.app(), "dialog", "Choose your nilvotag") != nullptr, c.shows) << c.name;
    EXPECT_EQ(t.tasks->count("suggest"), c.shows ? 1 : 0) << c.name;
  }
}

// A signed-in profile whose security level is not chosen yet shows the first-run question
// alone; the claim dialog comes once it is answered.
TEST(TagClaim, WaitsForTheFirstRunQuestion) {
  TagHarness t;
  t.app().security_level = 3;
  t.ready(std::nullopt);
  t.frame();
  EXPECT_TRUE(claim_modal_wanted(t.app()));
  EXPECT_NE(traced(t.app(), "dialog", "Choose your security level"), nullptr) << "the first-run question";
  EXPECT_EQ(traced(t.app(), "dialog", "Choose your nilvotag"), nullptr);
  EXPECT_EQ(t.tasks->count("suggest"), 0);
  t.app().security_level = 1;
  t.frame();
  EXPECT_NE(traced(t.app(), "dialog", "Choose your nilvotag"), nullptr);
  EXPECT_EQ(t.tasks->count("suggest"), 1);
}

TEST(TagClaim, SuggestionsAreAskedOncePerTagState) {
  TagHarness t;
  t.ready(std::nullopt);
  t.frame();
  t.frame();
  EXPECT_EQ(t.tasks->count("suggest"), 1);
  t.send(TagSuggestResult{std::vector<std::string>{"ann_1", "ann42"}});
  t.frame();
  EXPECT_EQ(t.tag().suggestions, (std::vector<std::string>{"ann_1", "ann42"}));
  EXPECT_NE(traced(t.app(), "button", "@ann_1"), nullptr);
}

TEST(TagClaim, TypingKeepsPostponingTheCheckUntil400msAfterTheLastEdit) {
  TagHarness t;
  t.ready(std::nullopt);
  t.frame();  // the field takes the keyboard
  t.frame([](FrameInput& in) { in.text = "A"; });
  EXPECT_EQ(t.tag().last_edit, t.h.clock.now());
  for (const char* text : {"n", "n"}) {
    t.h.clock.advance(300ms);
    type(t, text);
  }
  EXPECT_EQ(t.tag().claim_input, "Ann");
  t.h.clock.advance(399ms);
  t.frame();
  EXPECT_EQ(t.tasks->count("check"), 0);
  t.h.clock.advance(1ms);
  t.frame();
  ASSERT_EQ(t.tasks->count("check"), 1);
  EXPECT_EQ(t.tasks->last("check")->arg, "ann");  // normalised
  EXPECT_EQ(t.tag().check_state, (TagCheckState{TagCheckState::Kind::Checking, "ann"}));
  EXPECT_FALSE(t.tag().last_edit.has_value());
  t.h.clock.advance(1s);
  t.frame();
  EXPECT_EQ(t.tasks->count("check"), 1);
}

TEST(TagClaim, APauseEndsInIdleInvalidOrChecking) {
  struct Case {
    const char* input;
    TagCheckState::Kind kind;
    const char* checked;  // nullptr: no request
  };
  const Case cases[] = {
      {"   ", TagCheckState::Kind::Idle, nullptr},
      {"9lives", TagCheckState::Kind::Invalid, nullptr},
      {"ab", TagCheckState::Kind::Invalid, nullptr},
      {" ann", TagCheckState::Kind::Invalid, nullptr},  // checked as typed: the blank counts
      {"@Ann_B", TagCheckState::Kind::Checking, "ann_b"},
  };
  for (const auto& c : cases) {
    TagHarness t;
    t.ready(std::nullopt);
    t.frame();
    type(t, c.input);
    t.h.clock.advance(400ms);
    t.frame();
    EXPECT_EQ(t.tag().check_state.kind, c.kind) << '"' << c.input << '"';
    EXPECT_EQ(t.tasks->count("check"), c.checked ? 1 : 0) << '"' << c.input << '"';
    if (c.checked) {
      EXPECT_EQ(t.tasks->last("check")->arg, c.checked);
    }
  }
}

TEST(TagClaim, TypingIntoTheFieldStartsThePause) {
  TagHarness t;
  t.ready(std::nullopt);
  t.frame();  // the field takes the keyboard
  t.frame([](FrameInput& in) { in.text = "z"; });
  EXPECT_EQ(t.tag().claim_input, "z");
  EXPECT_EQ(t.tag().last_edit, t.h.clock.now());
}

TEST(TagClaim, ASuggestionIsCheckedAtOnceAndAnAvailableNameClaimed) {
  TagHarness t;
  t.ready(std::nullopt);
  t.send(TagSuggestResult{std::vector<std::string>{"ann_1"}});
  t.frame();
  type(t, "an");  // a pause under way is dropped by the pick
  click(t, "button", "@ann_1");
  ASSERT_EQ(t.tasks->count("check"), 1);
  EXPECT_EQ(t.tasks->last("check")->arg, "ann_1");
  EXPECT_EQ(t.tag().claim_input, "ann_1");
  EXPECT_FALSE(t.tag().last_edit.has_value());

  // A late answer for another name does not count; the right one does.
  t.send(TagCheckResult{"an", tag::Availability{true, {}}});
  t.send(TagCheckResult{"ann_1", tag::Availability{true, {}}});
  t.frame();
  EXPECT_EQ(t.tag().check_state, (TagCheckState{TagCheckState::Kind::Available, "ann_1"}));
  t.frame();
  click(t, "button", "Claim");
  ASSERT_EQ(t.tasks->count("claim"), 1);
  EXPECT_EQ(t.tasks->last("claim")->arg, "ann_1");
  EXPECT_EQ(t.tag().check_state.kind, TagCheckState::Kind::Claiming);

  tag::TagProfile claimed;
  claimed.tag = "ann_1";
  claimed.claimed = true;
  t.send(TagClaimResult{"ann_1", claimed});
  t.frame();
  EXPECT_EQ(t.tag().my_tag, "ann_1");
  EXPECT_FALSE(claim_modal_wanted(t.app()));
  ASSERT_TRUE(t.app().flash_message.has_value());
  EXPECT_EQ(t.app().flash_message->first, "You are @ann_1 now");
  EXPECT_TRUE(t.app().notice_list.empty());  // not under the notices' "weren't transferred" header
}

TEST(TagClaim, ClaimTakesOnlyTheNameConfirmedFreeWhileTheFieldStillSaysIt) {
  using K = TagCheckState::Kind;
  struct Case {
    const char* input;
    TagCheckState state;
    std::optional<std::string> tag;
  };
  const Case cases[] = {
      {"ann", {K::Available, "ann"}, "ann"},
      {"@ANN", {K::Available, "ann"}, "ann"},  // "@" and capitals normalise to the same tag
      {"annb", {K::Available, "ann"}, std::nullopt},   // typed on after the answer
      {"ann ", {K::Available, "ann"}, std::nullopt},   // a blank makes the field invalid
      {"ann", {K::Available, ""}, std::nullopt},
      {"ann", {K::Taken, "ann"}, std::nullopt},
      {"ann", {K::Checking, "ann"}, std::nullopt},
      {"ann", {K::Claiming, {}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(claimable_tag(c.input, c.state), c.tag) << c.input;

  // In the dialog: an answer for the name, then one more letter: Claim sends nothing.
  TagHarness t;
  t.ready(std::nullopt);
  t.frame();
  type(t, "ann");
  t.h.clock.advance(400ms);
  t.frame();
  t.send(TagCheckResult{"ann", tag::Availability{true, {}}});
  t.frame();
  t.tag().claim_input = "annb";  // the answer stands until the next pause
  t.frame();
  click(t, "button", "Claim");
  EXPECT_EQ(t.tasks->count("claim"), 0);
}

// The window is centred on the screen: the check's answer line coming and going above the buttons
// would move Claim under the pointer. Once they stood lower, they stay there.
TEST(TagClaim, TheButtonsDoNotMoveUpWhileTheDialogIsOpen) {
  TagHarness t;
  t.ready(std::nullopt);
  t.send(TagSuggestResult{std::vector<std::string>{"ann_1", "ann_2"}});
  t.frame();
  t.frame();
  auto claim_y = [&] {
    const auto* item = traced(t.app(), "button", "Claim");
    return item ? item->min.y : -1.0f;
  };
  t.frame();  // the dialog has found its size
  const float idle = claim_y();
  type(t, "ann");
  t.h.clock.advance(400ms);
  t.frame();
  t.frame();
  ASSERT_EQ(t.tag().check_state.kind, TagCheckState::Kind::Checking);
  const float checking = claim_y();
  EXPECT_EQ(checking, idle) << "the answer line's room is kept before it shows";
  t.send(TagCheckResult{"ann", tag::Availability{true, {}}});
  t.frame();
  t.frame();
  ASSERT_EQ(t.tag().check_state.kind, TagCheckState::Kind::Available);
  const float available = claim_y();
  type(t, "x");  // the answer line goes while the next pause runs
  t.frame();
  t.frame();
  ASSERT_EQ(t.tag().check_state.kind, TagCheckState::Kind::Idle);
  ASSERT_GT(checking, 0);
  EXPECT_EQ(available, checking);
  EXPECT_EQ(claim_y(), available);
}

// Enter in the name field: before the typing pause ran out it checks the name at once; once the
// name is free it claims it, as Claim does.
TEST(TagClaim, EnterInTheFieldChecksAndClaims) {
  const auto enter = [](FrameInput& in) {
    in.keys.push_back({toolkit::Key::Enter, toolkit::KeyAction::Press, 0});
    in.keys.push_back({toolkit::Key::Enter, toolkit::KeyAction::Release, 0});
  };
  TagHarness t;
  ImGui::GetIO().KeyMap[ImGuiKey_Enter] = static_cast<int>(toolkit::Key::Enter);  // as the window: Enter ends the edit
  t.ready(std::nullopt);
  t.frame();
  t.frame();
  type(t, "Ann");
  t.frame(enter);
  ASSERT_EQ(t.tasks->count("check"), 1) << "Enter did not check the name at once";
  EXPECT_EQ(t.tasks->last("check")->arg, "ann");
  t.send(TagCheckResult{"ann", tag::Availability{true, {}}});
  t.frame();
  t.frame();
  ASSERT_EQ(t.tag().check_state.kind, TagCheckState::Kind::Available);
  EXPECT_EQ(t.tasks->count("claim"), 0);
  // The field holds the keyboard again (a click into it), then Enter claims.
  click(t, "field", "claim_name");
  t.frame(enter);
  ASSERT_EQ(t.tasks->count("claim"), 1) << "Enter in the field did not claim";
  EXPECT_EQ(t.tasks->last("claim")->arg, "ann");
}

TEST(TagClaim, ATakenNameAndAFailureAreShownByTheState) {
  TagHarness t;
  t.ready(std::nullopt);
  t.tag().check_state = {TagCheckState::Kind::Claiming, {}};
  tag::TagError taken = tag::TagError::of(tag::TagError::Kind::Taken);
  taken.suggestions = {"ann_2"};
  t.send(TagSuggestResult{std::vector<std::string>{"ann_free"}});
  t.send(TagClaimResult{"ann", std::unexpected(taken)});
  t.frame();
  EXPECT_EQ(t.tag().check_state, (TagCheckState{TagCheckState::Kind::Taken, "ann", {"ann_2"}}));
  EXPECT_EQ(t.tag().suggestions, std::vector<std::string>{"ann_free"}) << "the service's own list stays";
  t.frame();
  EXPECT_NE(traced(t.app(), "label", "@ann — Already taken"), nullptr);
  EXPECT_NE(traced(t.app(), "button", "@ann_2"), nullptr) << "the taken name's suggestions";
  EXPECT_EQ(traced(t.app(), "button", "@ann_free"), nullptr);
  // Another name found free: the taken one's suggestions go, the service's come back.
  t.tag().check_state = {TagCheckState::Kind::Checking, "bea"};
  t.send(TagCheckResult{"bea", tag::Availability{true, {}}});
  t.frame();
  t.frame();
  EXPECT_EQ(t.tag().check_state.kind, TagCheckState::Kind::Available);
  EXPECT_EQ(traced(t.app(), "button", "@ann_2"), nullptr) << "suggestions for a name no longer in question";
  EXPECT_NE(traced(t.app(), "button", "@ann_free"), nullptr);
  t.send(TagClaimResult{"ann_2", std::unexpected(tag::TagError::of(tag::TagError::Kind::RateLimited))});
  t.frame();
  EXPECT_EQ(t.tag().check_state.kind, TagCheckState::Kind::Error);
  t.frame();
  EXPECT_NE(traced(t.app(), "dialog", "Choose your nilvotag"), nullptr);
}

TEST(TagClaim, EscapeAndLaterDismissUntilTheTagStateIsReset) {
  for (const bool escape : {true, false}) {
    TagHarness t;
    t.ready(std::nullopt);
    t.frame();
    if (escape) {
      t.frame([](FrameInput& in) {
        in.keys.push_back({toolkit::Key::Escape, toolkit::KeyAction::Press, 0});
        in.keys.push_back({toolkit::Key::Escape, toolkit::KeyAction::Release, 0});
      });
    } else {
      click(t, "button", "Later");
    }
    EXPECT_TRUE(t.tag().dialog_dismissed) << escape;
    t.frame();
    EXPECT_FALSE(claim_modal_wanted(t.app())) << escape;
    // Another account: the tag state is new and the invitation with it.
    t.sign_in("acct-2");
    t.frame();
    tag::TagProfile untagged;
    untagged.enabled = true;
    t.send(ProfileFetched{untagged});
    t.frame();
    EXPECT_TRUE(claim_modal_wanted(t.app())) << escape;
  }
}

}  // namespace
}  // namespace nilvo::gui
