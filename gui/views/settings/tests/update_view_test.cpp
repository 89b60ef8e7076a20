// The Update section's model for every status, with and without a running transfer, and the
// Connection window: its radio buttons locked while a transfer runs, OK closing it.
#include <gtest/gtest.h>

#include "gui/app/tests/support/app_fixture.hpp"
#include "gui/views/settings/connection_window.hpp"
#include "gui/views/settings/update_view.hpp"
#include "gui/views/settings/settings_page.hpp"

namespace nilvo::gui::views {
namespace {

using Phase = UpdateStatus::Phase;

TEST(UpdateSection, WhatEachStatusShows) {
  auto status = [](Phase p) {
    UpdateStatus s;
    s.phase = p;
    s.version = "0.28.0";
    s.error = "HTTP status 404";
    s.asset.file = "nilvo-0.28.0.run";
    return s;
  };
  struct Case {
    Phase phase;
    bool busy;
    bool check, download, download_on, install, install_on, hint;
    const char* line;
  };
  const Case cases[] = {
      {Phase::Idle, false, true, false, false, false, false, false, ""},
      {Phase::Checking, false, false, false, false, false, false, false, "Checking for updates\xE2\x80\xA6"},
      {Phase::UpToDate, false, true, false, false, false, false, false, "You have the latest version."},
      {Phase::Available, false, true, true, true, false, false, false, "Nilvo 0.28.0 is available."},
      {Phase::Available, true, true, true, false, false, false, true, "Nilvo 0.28.0 is available."},
      {Phase::Downloading, false, false, false, false, false, false, false, "Downloading the update\xE2\x80\xA6"},
      {Phase::Ready, false, true, false, false, true, true, false, "Nilvo 0.28.0 is ready to install."},
      {Phase::Ready, true, true, false, false, true, false, true, "Nilvo 0.28.0 is ready to install."},
      {Phase::Failed, false, true, false, false, false, false, false, "Update failed: HTTP status 404"},
  };
  for (const auto& c : cases) {
    const auto m = update_section_model(status(c.phase), c.busy);
    const std::string line = m.weak_line ? *m.weak_line : m.strong_line ? *m.strong_line : m.failed_line.value_or("");
    SCOPED_TRACE(line);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(m.check_enabled, c.check);
    EXPECT_EQ(m.download_button, c.download);
    EXPECT_EQ(m.download_enabled, c.download_on);
    EXPECT_EQ(m.install_button, c.install);
    EXPECT_EQ(m.install_enabled, c.install_on);
    EXPECT_EQ(m.busy_hint, c.hint);
    EXPECT_EQ(m.file_line.has_value(), c.phase == Phase::Available);  // the published name
  }
  auto with_notes = status(Phase::Available);
  EXPECT_FALSE(update_section_model(with_notes, false).notes_link);
  with_notes.notes_url = "https://nilvo.app/notes";
  EXPECT_TRUE(update_section_model(with_notes, false).notes_link);
}

// The frame's Connection window with its content: the path line, the radio buttons (locked
// while a transfer runs), OK closing it.
TEST(ConnectionWindow, LockedWhileBusyAndOkCloses) {
  for (const bool busy : {false, true}) {
    testing::HeadlessApp h;
    register_settings_page(*h.app);
    h.app->connection_modal_open = true;
    if (busy) h.app->transfer_shared->value.phase = kPhaseRunning;
    h.frame();
    h.frame();  // the window has its size from the second frame on
    // Idle, or a connected link whose kind is not known yet.
    EXPECT_NE(testing::traced(*h.app, "label", busy ? "Current path: negotiating\xE2\x80\xA6" : "Current path: \xE2\x80\x94"),
              nullptr);
    const auto* https = testing::traced(*h.app, "radio", "HTTPS (TCP) \xE2\x80\x94 firewall-friendly");
    ASSERT_NE(https, nullptr);
    testing::click(h, testing::centre(*https));
    EXPECT_EQ(h.app->settings.transport, busy ? 0 : 2);
    EXPECT_EQ(testing::traced(*h.app, "label", "Available after the current transfer") != nullptr, busy);
    const auto* ok = testing::traced(*h.app, "button", "OK");
    ASSERT_NE(ok, nullptr);
    testing::click(h, testing::centre(*ok));
    EXPECT_FALSE(h.app->connection_modal_open);
  }
}

}  // namespace
}  // namespace nilvo::gui::views
