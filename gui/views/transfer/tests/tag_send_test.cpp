// The Send page's start with a tag target: enabled only with a list, a chosen tag and no offer
// being made or waiting; a press offers the list's files to that tag, and the code target keeps
// its own rules.
#include "gui/views/transfer/action_bar.hpp"
#include "gui/views/transfer/tag_send.hpp"

#include "gui/app/tag_offers.hpp"
#include "gui/app/tests/support/tag_fixture.hpp"

#include <gtest/gtest.h>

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
  t.send(ContactsResult{std::vector<tag::ContactEntry>{{"bob", "trusted", std::nullopt, true, 0}}});
  t.h.clock.advance(59s);
  t.frame();
  EXPECT_EQ(t.tasks->count("contacts"), 1);
  EXPECT_EQ(t.tag().contacts.size(), 1u);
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
      {"ready", true, true, false, false, false, true},
      {"empty list", false, true, false, false, false, false},
      {"no tag chosen", true, false, false, false, false, false},
      {"offer being made", true, true, true, false, false, false},
      {"offer waiting", true, true, false, true, false, false},
      {"own offer accepted", true, true, false, true, true, true},
  };
  for (const auto& c : cases) {
    app.send_list = agent::new_host_state();
    if (c.list) add_file();
    app.transfer_views.offer_target = c.chosen ? std::optional<std::string>("bob") : std::nullopt;
    app.offer_creating = c.creating;
    app.sent_offer.reset();
    if (c.waiting) app.sent_offer = SentOffer{"s1", "cy", "", "", 1, 0, c.accepted};
    const ActionBarModel m = action_bar_model(app, false);
    EXPECT_TRUE(m.offers_to_tag) << c.name;
    EXPECT_FALSE(m.show_send_copy) << c.name;  // no code to copy
    EXPECT_EQ(m.can_start, c.enabled) << c.name;
    EXPECT_EQ(send_tag_offer(app), c.enabled) << c.name;
  }
  // The press of the ready case: the offer names the file and its size, for bob.
  const auto* offer = t.tasks->last("create_offer");
  ASSERT_NE(offer, nullptr);
  EXPECT_EQ(t.tasks->count("create_offer"), 2);
  EXPECT_EQ(offer->arg, "bob");
  ASSERT_EQ(offer->files.size(), 1u);
  EXPECT_EQ(offer->files[0].n, file.filename().string());
  EXPECT_EQ(offer->files[0].s, 12u);
  EXPECT_TRUE(app.offer_creating);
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
