// Accepting an offer while no receive folder is set: the folder dialog comes first; a chosen
// folder becomes the receive folder and the accept goes to the service, a cancelled dialog or
// one that cannot be shown asks nothing and the offer stays listed and in the modal's queue.

#include "gui/app/tag_offers.hpp"

#include "gui/app/i18n.hpp"
#include "gui/app/record.hpp"
#include "gui/app/tests/support/running_runtime.hpp"
#include "gui/app/tests/support/tag_fixture.hpp"
#include "gui/app/picker.hpp"
#include "platform/file_picker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace nilvo::gui {
namespace {

using namespace std::chrono_literals;
using testing::TagHarness;

signal::TagEvent offer_event(std::string id) {
  signal::TagEvent e;
  e.kind = "offer";
  e.id = std::move(id);
  e.from = "bob";
  e.files = {{"notes.txt", 1200}};
  e.total_bytes = 1200;
  e.expires_at = 4'000'000'000;
  return e;
}

// Frames until the folder dialog was answered and its answer taken.
bool dialog_closed(TagHarness& t) {
  for (int i = 0; i < 200; ++i) {
    t.frame();
    if (!picking(t.app()) && !t.tag().accept_after_folder) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(TagAcceptFolder, TheFolderDialogComesFirstAndOnlyAChosenFolderAccepts) {
  struct Case {
    const char* what;
    std::expected<std::vector<std::string>, std::string> answer;
    bool accepted;
  };
  const std::string error(platform::kNoFileDialogText);
  const Case cases[] = {
      {"chosen", std::vector<std::string>{"/srv/incoming"}, true},
      {"cancelled", std::vector<std::string>{}, false},
      {"no dialog", std::unexpected(error), false},
  };
  for (const auto& c : cases) {
    testing::RunningRuntime runtime;
    TagHarness t;
    t.app().services.runtime = runtime.rt;
    t.ready();
    t.app().settings.out_dir.clear();
    t.h.platform->picks.push_back(c.answer);
    t.event(offer_event("o1"));
    t.frame();
    ASSERT_EQ(t.app().incoming_offers.size(), 1u) << c.what;

    ASSERT_TRUE(accept_offer(t.app(), "o1", "bob", true)) << c.what;
    // While the dialog is open, nothing is asked of the service and the offer is where it was;
    // a second Accept of the same offer opens no second dialog.
    EXPECT_TRUE(accept_offer(t.app(), "o1", "bob", true)) << c.what;
    EXPECT_EQ(t.tasks->count("accept"), 0) << c.what;
    ASSERT_TRUE(dialog_closed(t)) << c.what;
    EXPECT_EQ(t.h.platform->picks_asked, std::vector<bool>{true}) << c.what;  // one folder dialog

    if (c.accepted) {
      EXPECT_EQ(t.app().settings.out_dir, "/srv/incoming");
      ASSERT_EQ(t.tasks->count("accept"), 1);
      EXPECT_EQ(t.tasks->last("accept")->arg, "o1");
      EXPECT_TRUE(t.tasks->last("accept")->trust);
      EXPECT_TRUE(t.app().incoming_offers.empty());
      EXPECT_EQ(t.tag().answering_offers.at("o1"), OfferAnswer::Accept);
    } else {
      EXPECT_TRUE(t.app().settings.out_dir.empty()) << c.what;
      EXPECT_EQ(t.tasks->count("accept"), 0) << c.what;
      ASSERT_EQ(t.tag().pending_offers.size(), 1u) << c.what;
      ASSERT_EQ(t.app().incoming_offers.size(), 1u) << c.what;  // the modal asks again
      EXPECT_TRUE(t.tag().answering_offers.empty()) << c.what;
      const auto& n = t.app().notice_list;
      EXPECT_EQ(std::count(n.begin(), n.end(), error), c.answer ? 0 : 1) << c.what;
    }
  }
}

TEST(TagAcceptFolder, ADialogAlreadyOpenOrAResetAsksNothing) {
  testing::RunningRuntime runtime;
  TagHarness t;
  t.app().services.runtime = runtime.rt;
  t.ready();
  t.app().settings.out_dir.clear();
  t.event(offer_event("o1"));
  t.event(offer_event("o2"));
  t.frame();
  t.h.platform->picks.push_back(std::vector<std::string>{"/srv/incoming"});
  ASSERT_TRUE(accept_offer(t.app(), "o1", "bob", false));
  EXPECT_FALSE(accept_offer(t.app(), "o2", "bob", false));  // one dialog at a time
  // The account changes while the dialog is open: the old account's offer is not accepted.
  t.sign_in("acct-2");
  ASSERT_TRUE(dialog_closed(t));
  EXPECT_EQ(t.tasks->count("accept"), 0);
}

}  // namespace
}  // namespace nilvo::gui
