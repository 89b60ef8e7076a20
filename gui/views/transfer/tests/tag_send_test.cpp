// The Send page's start with a tag target: enabled only with a list, a chosen tag (or the
// recipient's acceptance waiting) and no offer being made or waiting; a press offers the list's
// files to that tag, or starts the accepted offer's session, and the code target keeps its own
// rules.
#include "gui/views/transfer/action_bar.hpp"
#include "gui/views/transfer/tag_send.hpp"

#include "gui/app/tag_offers.hpp"
#include "gui/app/tests/support/tag_fixture.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <filesystem>
#include <fstream>

namespace nilvo::gui {
namespace {

namespace fs = std::filesystem;

struct TagSend : ::testing::Test {
  testing::TagHarness t;
  fs::path file = fs::temp_directory_path() / ("nilvo_gui_tag_send_" + std::to_string(::getpid()) + ".bin");
  void SetUp() override {
    t.ready();
    t.app().selected_tab = Page::Send;
    t.app().settings.tag_enabled = true;
    t.app().transfer_views.send_to_tag = true;
  }
  void TearDown() override { fs::remove(file); }
  void add_file() {
    std::ofstream(file) << "twelve bytes";
    ASSERT_TRUE(agent::build_catalog(*t.app().send_list, file.string()).has_value());
  }
};

// The picker on the Send page keeps the contacts fresh: a refresh when it first shows, the next
// one no sooner than a minute after the last result.
TEST_F(TagSend, ThePickerRefreshesTheContacts) {
  using namespace std::chrono_literals;
  install_offer_hooks(t.app());  // the production hook the picker calls
  t.app().overlay_start = false;
  t.frame();
  ASSERT_NE(testing::traced(t.app(), "field", "recipient"), nullptr) << "the picker was not drawn";
  EXPECT_EQ(t.tasks->count("contacts"), 1);
  // The minute counts from the list's answer.
  t.h.clock.advance(5s);
  t.send(ContactsResult{std::vector<tag::ContactEntry>{{"bob", "trusted", std::nullopt, true, 0}}});
  t.frame();
  EXPECT_EQ(t.tag().contacts.size(), 1u);
  t.h.clock.advance(59s);
  t.frame();
  EXPECT_EQ(t.tasks->count("contacts"), 1);
  t.h.clock.advance(1s);
  t.frame();
  EXPECT_EQ(t.tasks->count("contacts"), 2);
}

TEST_F(TagSend, TheStartOffersTheListToTheChosenTag) {
  GuiApp& app = t.app();
  struct Case {
    const char* name;
    bool list, chosen, creating, waiting, accepted;
    bool enabled;
  };
  const Case cases[] = {
      {"empty list", false, true, false, false, false, false},
      {"no tag chosen", true, false, false, false, false, false},
      {"offer being made", true, true, true, false, false, false},
      {"offer waiting", true, true, false, true, false, false},
      {"ready", true, true, false, false, false, true},
  };
  for (const auto& c : cases) {
    app.send_list = agent::new_host_state();
    if (c.list) add_file();
    app.transfer_views.offer_target = c.chosen ? std::optional<std::string>("bob") : std::nullopt;
    app.offer_creating = c.creating;
    app.outgoing_offer.reset();
    if (c.waiting) app.outgoing_offer = SentOffer{"s1", "cy", "", "", 1, 0, c.accepted};
    const ActionBarModel m = action_bar_model(app, false);
    EXPECT_TRUE(m.offers_to_tag) << c.name;
    EXPECT_FALSE(m.show_send_copy) << c.name;  // no code to copy
    EXPECT_EQ(m.can_start, c.enabled) << c.name;
    EXPECT_EQ(start_tag_send(app), c.enabled) << c.name;
  }
  // The press of the ready case: the offer names the file and its size, for bob.
  const auto* offer = t.tasks->last("create_offer");
  ASSERT_NE(offer, nullptr);
  EXPECT_EQ(t.tasks->count("create_offer"), 1);
  EXPECT_EQ(offer->arg, "bob");
  ASSERT_EQ(offer->files.size(), 1u);
  EXPECT_EQ(offer->files[0].n, file.filename().string());
  EXPECT_EQ(offer->files[0].s, 12u);
  EXPECT_TRUE(app.offer_creating);
}

// The recipient accepted the user's own offer while another transfer ran: Send is enabled (with
// or without a tag still chosen in the picker), and the user's press on it starts the session in
// the offer's room, the window's own start, not a second offer.
TEST_F(TagSend, SendStartsTheAcceptedOwnOffersRoom) {
  GuiApp& app = t.app();
  app.overlay_start = false;
  for (const bool chosen : {true, false}) {
    app.send_list = agent::new_host_state();
    add_file();
    app.transfer_views.offer_target = chosen ? std::optional<std::string>("bob") : std::nullopt;
    app.offer_creating = false;
    app.outgoing_offer = SentOffer{"o1", "bob", "", "", 1, 0, true};
    app.pending_room = PendingRoom{"t#room-7", "bob", "o1", false};
    app.accepted_offer_armed = true;  // as the acceptance leaves it
    {
      std::lock_guard lock(app.transfer_shared->mutex);
      app.transfer_shared->value.phase = kPhaseDone;
    }
    t.frame();
    const ActionBarModel m = action_bar_model(app, false);
    EXPECT_TRUE(m.offers_to_tag) << chosen;
    EXPECT_TRUE(m.can_start) << chosen;
    ASSERT_TRUE(testing::click_traced(t.h, "button", "Send")) << chosen;
    EXPECT_EQ(t.tasks->count("create_offer"), 0) << chosen;
    EXPECT_FALSE(app.pending_room.has_value()) << chosen;
    EXPECT_FALSE(app.outgoing_offer.has_value()) << chosen;
    EXPECT_EQ(app.code_field, "t#room-7") << chosen;
    EXPECT_EQ(app.offer_context->copy(), (PendingRoom{"t#room-7", "bob", "o1", false})) << chosen;
    std::lock_guard lock(app.transfer_shared->mutex);
    EXPECT_EQ(app.transfer_shared->value.phase, kPhaseConnecting) << chosen;
  }
}

// An edit of the recipient field forgets the choice and the last lookup's answer: typing the
// found name again chooses nothing until a new lookup of it answers.
TEST_F(TagSend, AnEditForgetsTheLastLookupSoOnlyANewOneChooses) {
  using namespace std::chrono_literals;
  GuiApp& app = t.app();
  app.overlay_start = false;
  t.frame();
  const auto* field = testing::traced(app, "field", "recipient");
  ASSERT_NE(field, nullptr) << "the picker was not drawn";
  testing::click(t.h, testing::centre(*field));
  const auto type = [&](std::string text) { t.frame([&](FrameInput& in) { in.text = std::move(text); }); };
  const auto backspace = [&] {
    ImGui::GetIO().KeyMap[ImGuiKey_Backspace] = static_cast<int>(toolkit::Key::Backspace);  // as the window maps it
    t.frame([](FrameInput& in) { in.keys.push_back({toolkit::Key::Backspace, toolkit::KeyAction::Press}); });
    t.frame([](FrameInput& in) { in.keys.push_back({toolkit::Key::Backspace, toolkit::KeyAction::Release}); });
  };
  type("dora");
  t.h.clock.advance(400ms);
  t.frame();
  ASSERT_EQ(t.tasks->count("resolve"), 1);
  t.send(TagResolveResult{"dora", tag::ResolveReply{"dora", std::nullopt}});
  t.frame();
  EXPECT_EQ(app.transfer_views.offer_target, "dora");  // the lookup found the typed name

  type("x");
  EXPECT_EQ(app.recipient_text, "dorax");
  EXPECT_FALSE(app.transfer_views.offer_target);
  EXPECT_FALSE(app.tag_state.lookup);
  backspace();
  ASSERT_EQ(app.recipient_text, "dora");
  t.frame();
  EXPECT_FALSE(app.transfer_views.offer_target) << "chosen from the answer to an earlier text";
  t.h.clock.advance(400ms);
  t.frame();
  EXPECT_EQ(t.tasks->count("resolve"), 2);
  t.send(TagResolveResult{"dora", tag::ResolveReply{"dora", std::nullopt}});
  t.frame();
  EXPECT_EQ(app.transfer_views.offer_target, "dora");
}

// A click on a suggestion chooses it: the field shows the name, the lookup's delay and its last
// answer are forgotten (no lookup of the typed text follows, none of its answer shows).
TEST_F(TagSend, APickedSuggestionIsTheChoiceAndEndsTheLookup) {
  using namespace std::chrono_literals;
  GuiApp& app = t.app();
  app.overlay_start = false;
  t.send(ContactsResult{std::vector<tag::ContactEntry>{{"anna", "trusted", std::nullopt, true, 0}}});
  t.frame();
  const auto* field = testing::traced(app, "field", "recipient");
  ASSERT_NE(field, nullptr) << "the picker was not drawn";
  testing::click(t.h, testing::centre(*field));
  t.frame([](FrameInput& in) { in.text = "ann"; });
  t.h.clock.advance(400ms);
  t.frame();
  ASSERT_EQ(t.tasks->count("resolve"), 1);
  t.frame([](FrameInput& in) { in.text = "a"; });  // typed on: a new delay runs
  t.send(TagResolveResult{"ann", std::unexpected(tag::TagError::of(tag::TagError::Kind::NotFound))});
  t.frame();
  ASSERT_TRUE(app.transfer_views.offer_target_edited);
  ASSERT_TRUE(app.tag_state.lookup) << "the answer for \"ann\" came";
  ASSERT_TRUE(testing::click_traced(t.h, "contact", "@anna"));
  EXPECT_EQ(app.recipient_text, "anna");
  EXPECT_EQ(app.transfer_views.offer_target, "anna");
  EXPECT_FALSE(app.transfer_views.offer_target_edited);
  EXPECT_FALSE(app.tag_state.lookup);
  t.h.clock.advance(1s);
  t.frame();
  EXPECT_EQ(t.tasks->count("resolve"), 1) << "no lookup after the pick";
}

TEST_F(TagSend, TheCodeTargetAndTheReceivePageKeepTheirStart) {
  GuiApp& app = t.app();
  add_file();
  app.transfer_views.offer_target = "bob";
  for (const auto& [tab, to_tag, tag_enabled, offers] :
       {std::tuple{Page::Send, false, true, false}, std::tuple{Page::Receive, true, true, false},
        std::tuple{Page::Send, true, false, false}, std::tuple{Page::Send, true, true, true}}) {
    app.selected_tab = tab;
    app.transfer_views.send_to_tag = to_tag;
    app.settings.tag_enabled = tag_enabled;
    EXPECT_EQ(send_targets_tag(app), offers);
    EXPECT_EQ(action_bar_model(app, false).offers_to_tag, offers);
  }
  app.selected_tab = Page::Send;
  app.transfer_views.send_to_tag = false;
  app.code_field = std::string(26, 'A');
  EXPECT_TRUE(action_bar_model(app, false).can_start);  // the code rule, not the tag's
}

}  // namespace
}  // namespace nilvo::gui
