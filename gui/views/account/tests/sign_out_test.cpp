// The account panel's sign-out in the headless window: the hub's refusal of this version and
// its update-required box end with it, while the hub's plan stays (its line shows until the hub
// sends new limits).
#include "gui/app/account_tasks.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/record.hpp"
#include "gui/app/tests/support/app_fixture.hpp"
#include "gui/views/account/account_panel.hpp"
#include "signal/cells.hpp"

#include <gtest/gtest.h>

namespace nilvo::gui {
namespace {

TEST(AccountSignOut, ThePanelsSignOutEndsTheRefusalAndKeepsThePlan) {
  set_ui_language("en");
  struct Cells {
    ~Cells() {
      signal::clear_plan_cell();
      signal::reset_session_cells();
    }
  } cells;
  testing::HeadlessApp h;
  GuiApp& app = *h.app;
  views::register_account_views(app);
  app.security_level = 1;  // no security-level dialog in front
  auto steps = std::make_shared<AccountSteps>();
  steps->forget = [] {};
  steps->bearer = [](std::optional<std::string>) {};
  steps->forget_identity_seed = [] {};
  app.account_steps = steps;
  AccountRecord ana;
  ana.display = "ana";
  app.account_state->set(ana);
  app.overlay_start = false;
  signal::session_cell_set("basic", 5000000000);
  signal::SignalError refusal{"this nilvo is too old for this hub", "upgradeRequired", "", ""};
  signal::store_last_upgrade_required(refusal);
  for (int i = 0; i < 3; ++i) h.frame();
  ASSERT_NE(testing::traced(app, "label", refusal.message), nullptr);

  const toolkit::TraceItem* header = nullptr;
  for (const auto& item : app.toolkit.trace) {
    if (item.kind == "account-header") header = &item;
  }
  ASSERT_NE(header, nullptr);
  const ImVec2 at = testing::centre(*header);
  testing::click(h, at);
  for (int i = 0; i < 4; ++i) h.frame([&](FrameInput& in) { in.pointer.pos = at; });
  ASSERT_NE(testing::traced(app, "window", "account-popup"), nullptr);
  ASSERT_TRUE(testing::click_traced(h, "button", "Sign out"));
  for (int i = 0; i < 2; ++i) h.frame();
  EXPECT_FALSE(app.account_state->copy().display);
  EXPECT_FALSE(signal::last_upgrade_refusal());
  EXPECT_EQ(testing::traced(app, "label", refusal.message), nullptr) << "no box after the sign-out";
  const auto plan = signal::session_cell_get();
  ASSERT_TRUE(plan.has_value()) << "the panel's sign-out keeps the hub's plan";
  EXPECT_EQ(plan->plan, "basic");
}

}  // namespace
}  // namespace nilvo::gui
