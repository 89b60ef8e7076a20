// The navigation rail, the keyboard shortcuts and the central panel: one set of page rules,
// driven through real frames in the headless context.
#include "gui/app/central_panel.hpp"
#include "gui/app/layout.hpp"
#include "gui/app/shortcuts.hpp"
#include "gui/app/side_panel.hpp"
#include "gui/app/tests/support/app_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>

namespace nilvo::gui {
namespace {

using namespace std::chrono_literals;
using testing::centre;
using testing::click;
using testing::HeadlessApp;
using testing::traced;
using toolkit::Key;
using toolkit::KeyEvent;

const toolkit::TraceItem* nav(const GuiApp& app, std::string_view label) {
  if (const auto* item = traced(app, "nav", label)) return item;
  return traced(app, "nav-selected", label);
}
void click_nav(HeadlessApp& h, std::string_view label) {
  h.frame();
  const auto* item = nav(*h.app, label);
  ASSERT_NE(item, nullptr) << label;
  click(h, centre(*item));
}

void set_busy(GuiApp& app, bool busy) {
  std::lock_guard lock(app.transfer_shared->mutex);
  app.transfer_shared->value.phase = busy ? 2 : 0;
}

std::vector<std::string> rail_labels(const GuiApp& app) {
  std::vector<std::string> out;
  for (const auto& item : app.toolkit.trace) {
    if (item.kind == "nav" || item.kind == "nav-selected") out.push_back(item.text);
  }
  return out;
}

TEST(Rail, EntriesInOrderWithTheStartEntryOnlyWhileItIsWanted) {
  HeadlessApp h;
  h.frame();
  EXPECT_EQ(rail_labels(*h.app), (std::vector<std::string>{"Start", "Contacts", "Send", "Receive", "nCloud", "Storages",
                                                           "Activity", "Speedtest", "Settings"}));
  EXPECT_NE(traced(*h.app, "nav-selected", "Start"), nullptr);
  // Cleared while the start page shows: the entry goes, the page stays, and nothing is selected.
  h.app->settings.show_start_page = false;
  h.frame();
  EXPECT_EQ(rail_labels(*h.app).front(), "Contacts");
  EXPECT_EQ(shown_page(*h.app), "start");
  for (const auto& item : h.app->toolkit.trace) EXPECT_NE(item.kind, "nav-selected") << item.text;
}

// Every entry clicked from the same state (the Receive tab, a typed code, a hand-off, a receive
// running or not), through real frames.
TEST(Rail, ClicksApplyThePageRules) {
  struct Case {
    const char* label;
    bool busy;
    bool overlay_before;  // the activity page shows over the tab
    const char* page;     // shown afterwards
    bool code_kept;
    bool handoff_kept;
  } cases[] = {
      {"Receive", false, true, "receive", true, true},  // its own tab: only the overlay closes
      {"nCloud", false, false, "cloud", true, false},
      {"Storages", true, false, "connections", true, false},
      {"Contacts", false, false, "contacts", true, true},
      {"Speedtest", false, true, "speedtest", true, true},
      {"Settings", false, true, "settings", true, true},
      {"Start", false, false, "start", true, true},
      {"Send", true, false, "send", true, false},  // busy: the code stays
  };
  for (const auto& c : cases) {
    HeadlessApp h;
    GuiApp& app = *h.app;
    app.overlay_start = false;
    app.selected_tab = Page::Receive;
    app.overlay_activity = c.overlay_before;
    app.code_field = "typed";
    app.pending_handoff.emplace("a", "b");
    set_busy(app, c.busy);
    click_nav(h, c.label);
    EXPECT_EQ(shown_page(app), c.page) << c.label;
    EXPECT_EQ(app.code_field == "typed", c.code_kept) << c.label;
    EXPECT_EQ(app.pending_handoff.has_value(), c.handoff_kept) << c.label;
    h.frame();
    EXPECT_NE(traced(app, "nav-selected", c.label), nullptr) << c.label;
  }
}

TEST(Rail, TabSwitchRulesForTheCodeField) {
  HeadlessApp h;
  GuiApp& app = *h.app;
  app.overlay_start = false;
  app.selected_tab = Page::Send;
  app.code_field = "SENDERCODE";
  rail_click(app, RailItem::Receive);  // idle: the receiver types the sender's code
  EXPECT_EQ(app.code_field, "");
  set_busy(app, true);
  app.code_field = "RUNNING";
  rail_click(app, RailItem::Cloud);
  rail_click(app, RailItem::Receive);  // a session runs: the field stays
  EXPECT_EQ(app.code_field, "RUNNING");
  set_busy(app, false);
  app.code_field.clear();
  rail_click(app, RailItem::Send);  // idle and empty: a fresh code
  EXPECT_EQ(app.code_field.size(), 30u);
  rail_click(app, RailItem::Receive);
  app.code_field = "kept";
  rail_click(app, RailItem::Send);  // not empty: kept
  EXPECT_EQ(app.code_field, "kept");
}

// The vertices of the last frame's draw lists inside [min, max].
std::vector<ImDrawVert> vertices_in(ImVec2 min, ImVec2 max) {
  std::vector<ImDrawVert> out;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int i = 0; data != nullptr && i < data->CmdListsCount; ++i) {
    for (const auto& v : data->CmdLists[i]->VtxBuffer) {
      if (v.pos.x >= min.x && v.pos.x <= max.x && v.pos.y >= min.y && v.pos.y <= max.y) out.push_back(v);
    }
  }
  return out;
}

// A rail entry is 34 points high; the selected one is filled and has the accent bar at its left
// edge (3 x 16 points, vertically centred, in the selection colour); every entry's icon and
// label are in the text colour, selected or not, in both themes.
TEST(Rail, TheSelectedEntryHasItsAccentBarAndEveryLabelTheTextColour) {
  for (const std::string theme : {"dark", "light"}) {
    SCOPED_TRACE(theme);
    HeadlessApp h;
    GuiApp& app = *h.app;
    app.settings.theme = theme;
    app.overlay_start = false;
    switch_tab(app, Page::Send);
    h.frame();
    h.frame();
    const auto& palette = app.toolkit.palette;
    const auto* send = traced(app, "nav-selected", "Send");
    const auto* receive = traced(app, "nav", "Receive");
    ASSERT_NE(send, nullptr);
    ASSERT_NE(receive, nullptr);
    EXPECT_FLOAT_EQ(send->max.y - send->min.y, kNavItemHeight);
    EXPECT_FLOAT_EQ(kNavItemHeight, 34);
    ImVec2 bar_min(1e9f, 1e9f), bar_max(-1e9f, -1e9f);
    bool filled = false;
    for (const auto& v : vertices_in(send->min, send->max)) {
      filled = filled || v.col == nav_selected_fill(palette).u32();
      if (v.col != palette.selection_fill.u32()) continue;
      bar_min = ImVec2(std::min(bar_min.x, v.pos.x), std::min(bar_min.y, v.pos.y));
      bar_max = ImVec2(std::max(bar_max.x, v.pos.x), std::max(bar_max.y, v.pos.y));
    }
    EXPECT_TRUE(filled);
    // The solid part of an anti-aliased fill lies half a point inside its rectangle.
    EXPECT_NEAR(bar_min.x, send->min.x + 0.5f, 0.1f);
    EXPECT_NEAR(bar_max.x - bar_min.x, 3 - 1, 0.1f);
    EXPECT_NEAR(bar_max.y - bar_min.y, 16 - 1, 0.1f);
    EXPECT_NEAR((bar_min.y + bar_max.y) * 0.5f, (send->min.y + send->max.y) * 0.5f, 0.5f);
    // The idle entry draws only its icon and label, in the text colour.
    const auto idle = vertices_in(receive->min, receive->max);
    ASSERT_FALSE(idle.empty());
    for (const auto& v : idle) EXPECT_EQ(v.col, palette.text.u32());
  }
}

TEST(Rail, SessionDotAndBadges) {
  HeadlessApp h;
  GuiApp& app = *h.app;
  std::vector<ChatUnread> chats = {{3, false}, {5, true}, {2, false}};  // archived chats count too
  app.hooks.chat_unread = [&](const GuiApp&) { return chats; };
  app.hooks.unseen_offers = [](const GuiApp&) { return std::uint64_t{2}; };
  EXPECT_EQ(rail_mark(app, RailItem::Contacts, false).badge, 5u);
  EXPECT_EQ(rail_mark(app, RailItem::Receive, false).badge, 2u);
  chats = {{4, true}};
  EXPECT_EQ(rail_mark(app, RailItem::Contacts, false).badge, 0u);  // only muted: no badge
  app.session_role = static_cast<std::uint8_t>(Page::Receive);
  EXPECT_TRUE(rail_mark(app, RailItem::Receive, true).dot);
  EXPECT_FALSE(rail_mark(app, RailItem::Send, true).dot);
  EXPECT_FALSE(rail_mark(app, RailItem::Receive, false).dot);  // no session runs
  app.session_role = kNoRole;
  EXPECT_FALSE(rail_mark(app, RailItem::Send, true).dot);
  // Expanded: 26 right of the left edge; collapsed: 10 right of the centre; 9 above the middle.
  const ImVec2 min(10, 100), max(190, 136);
  EXPECT_EQ(session_dot_centre(min, max, false).x, 36);
  EXPECT_EQ(session_dot_centre(min, max, true).x, 110);
  EXPECT_EQ(session_dot_centre(min, max, true).y, 109);
}

TEST(Rail, CollapsedShowsIconsOnlyAndTheHeaderToggles) {
  HeadlessApp h;
  GuiApp& app = *h.app;
  h.frame();
  const auto* collapse = traced(app, "button", "rail-collapse");
  ASSERT_NE(collapse, nullptr);
  EXPECT_NE(traced(app, "label", "Nilvo"), nullptr);
  click(h, centre(*collapse));
  EXPECT_TRUE(app.rail_collapsed);
  // The frame of the click still lays the panels out at the width it began with.
  EXPECT_FLOAT_EQ(traced(app, "panel", "##central")->min.x, 210);
  h.frame();
  const auto* send = nav(app, "Send");
  ASSERT_NE(send, nullptr);
  EXPECT_LE(send->max.x, 58);  // the narrow rail
  EXPECT_EQ(traced(app, "label", "Nilvo"), nullptr);
  // No label drawn; hovering shows it as a tooltip, and the marks sit at the icon's upper right.
  const toolkit::TraceItem entry = *send;  // the trace is refilled by the next frame
  const ImVec2 over = centre(entry);
  h.frame([&](FrameInput& in) { in.pointer.pos = over; });
  EXPECT_NE(traced(app, "tooltip", "Send"), nullptr);
  EXPECT_EQ(session_dot_centre(entry.min, entry.max, true).x, over.x + 10);
  const auto* expand = traced(app, "button", "rail-expand");
  ASSERT_NE(expand, nullptr);
  EXPECT_FLOAT_EQ(expand->max.x - expand->min.x, 24);
  click(h, centre(*expand));
  EXPECT_FALSE(app.rail_collapsed);
}

TEST(Rail, AShortWindowKeepsAScrollableRailAndTheAccountAreaAtTheBottom) {
  EXPECT_EQ(rail_max_height(600), 482);
  EXPECT_EQ(rail_max_height(238), 120);
  // Below the smallest window the rail gives way to the account area, down to one entry.
  EXPECT_EQ(rail_max_height(200), 82);
  EXPECT_EQ(rail_max_height(100), 38);
  for (const ImVec2 size : {ImVec2(900, 600), ImVec2(640, 480), ImVec2(900, 300)}) {
    SCOPED_TRACE(size.y);
    testing::HeadlessOptions o;
    o.display = size;
    HeadlessApp h(o);
    h.frame();
    h.frame();
    const auto* settings = nav(*h.app, "Settings");
    ASSERT_NE(settings, nullptr);
    EXPECT_LE(settings->max.y, size.y);
    // The entries the rail shows end above the account area (its header's row and the Settings
    // entry below it), however short the window: nothing is drawn, or clicked, under it.
    for (const auto& item : h.app->toolkit.trace) {
      if ((item.kind != "nav" && item.kind != "nav-selected") || item.text == "Settings") continue;
      EXPECT_LE(item.max.y, settings->max.y - kAccountAreaRoom + 30) << item.text;
    }
  }
  // In a tall window the Settings entry sits at the bottom of the side panel.
  HeadlessApp tall;
  tall.frame();
  tall.frame();
  const auto* side = traced(*tall.app, "panel", "##side");
  const auto* bottom = nav(*tall.app, "Settings");
  ASSERT_TRUE(side && bottom);
  EXPECT_NEAR(bottom->max.y, side->max.y - 16, 1);  // the panel's margin below it
}

// The shortcut table: the first pressed entry acts, Ctrl needed, the keypad's digits alike.
TEST(Shortcuts, TheFirstPressedShortcutActs) {
  using toolkit::KeyAction;
  constexpr auto C = toolkit::ModControl;
  struct Case {
    std::vector<KeyEvent> keys;
    Shortcut expected;
  } cases[] = {
      {{{Key::D1, KeyAction::Press, C}}, Shortcut::Send},
      {{{Key::D2, KeyAction::Press, C}, {Key::D1, KeyAction::Press, C}}, Shortcut::Send},
      {{{Key::Kp4, KeyAction::Press, C}}, Shortcut::Connections},
      {{{Key::D5, KeyAction::Press, C}}, Shortcut::Activity},
      {{{Key::D7, KeyAction::Repeat, C}}, Shortcut::Contacts},
      {{{Key::Comma, KeyAction::Press, C}}, Shortcut::Settings},
      {{{Key::D3, KeyAction::Press, 0}}, Shortcut::None},  // no Ctrl
      {{{Key::D3, KeyAction::Release, C}}, Shortcut::None},
      {{{Key::D8, KeyAction::Press, C}}, Shortcut::None},
      {{{Key::D9, KeyAction::Press, C}}, Shortcut::None},
      {{{Key::D0, KeyAction::Press, C}}, Shortcut::None},
  };
  for (const auto& c : cases) {
    toolkit::KeyLog log;
    for (const auto& e : c.keys) log.push(e);
    EXPECT_EQ(pressed_shortcut(log), c.expected) << static_cast<int>(c.keys[0].key);
  }
}

TEST(Shortcuts, ThroughFramesWithTheRailsRules) {
  HeadlessApp h;
  GuiApp& app = *h.app;
  auto press = [&](Key key, std::uint8_t mods) {
    h.frame([&](FrameInput& in) {
      in.keys.push_back({key, toolkit::KeyAction::Press, mods});
      in.keys.push_back({key, toolkit::KeyAction::Release, mods});
    });
  };
  // A receive session runs: Ctrl+2 selects Receive and keeps the code, drawn in the same frame.
  app.security_level = 1;  // chosen: no modal asks for it
  app.overlay_start = false;
  app.code_field = "CODE";
  set_busy(app, true);
  press(Key::D2, toolkit::ModControl);
  EXPECT_EQ(shown_page(app), "receive");
  EXPECT_EQ(app.code_field, "CODE");
  EXPECT_NE(traced(app, "button", "Disconnect"), nullptr);
  // On Receive with the activity page shown: Ctrl+2 closes it and keeps the code as typed.
  set_busy(app, false);
  app.overlay_activity = true;
  press(Key::D2, toolkit::ModControl);
  EXPECT_EQ(shown_page(app), "receive");
  EXPECT_EQ(app.code_field, "CODE");
  // Idle, from another tab: Ctrl+2 empties the field.
  press(Key::D3, toolkit::ModControl);
  EXPECT_EQ(shown_page(app), "cloud");
  press(Key::D2, toolkit::ModControl);
  EXPECT_EQ(app.code_field, "");
  // Ctrl+6 over the contacts page replaces it.
  press(Key::D7, toolkit::ModControl);
  EXPECT_EQ(shown_page(app), "contacts");
  press(Key::D6, toolkit::ModControl);
  EXPECT_EQ(shown_page(app), "speedtest");
  EXPECT_EQ(app.selected_tab, Page::Receive);
  // Escape closes the overlay; with no overlay it does nothing.
  press(Key::Escape, 0);
  EXPECT_EQ(shown_page(app), "receive");
  press(Key::Escape, 0);
  EXPECT_EQ(shown_page(app), "receive");
  // While a modal shows, Escape leaves the overlays alone.
  press(Key::Comma, toolkit::ModControl);
  app.stop_confirm_open = true;
  press(Key::Escape, 0);
  EXPECT_EQ(shown_page(app), "settings");
  // A modal takes every key: no page shortcut acts while one shows, until it is answered.
  app.stop_confirm_open = true;
  for (Key k : {Key::D1, Key::D2, Key::D5}) {
    press(k, toolkit::ModControl);
    EXPECT_EQ(shown_page(app), "settings");
  }
  app.stop_confirm_open = false;
  h.frame();
  press(Key::D5, toolkit::ModControl);
  EXPECT_EQ(shown_page(app), "activity");
}

TEST(CentralPanel, TitlesAndBodies) {
  struct Case {
    Page tab;
    void (*overlay)(GuiApp&);
    PageHead head;
    PageBody body;
    const char* title;  // the label at the top; empty: none
  } cases[] = {
      {Page::Send, nullptr, PageHead::LanHeader, PageBody::Transfer, ""},
      {Page::Receive, nullptr, PageHead::LanHeader, PageBody::Transfer, ""},
      {Page::Cloud, nullptr, PageHead::Title, PageBody::Transfer, "nCloud"},
      {Page::Connections, nullptr, PageHead::None, PageBody::Transfer, ""},
      {Page::Connections, [](GuiApp& a) { a.overlay_settings = true; }, PageHead::Title, PageBody::Settings, "Settings"},
      {Page::Send, [](GuiApp& a) { a.overlay_activity = true; }, PageHead::Title, PageBody::Activity, "Activity"},
      {Page::Send, [](GuiApp& a) { a.overlay_speedtest = true; }, PageHead::Title, PageBody::Speedtest, "Speed test"},
      {Page::Send, [](GuiApp& a) { a.overlay_contacts = true; }, PageHead::Title, PageBody::Contacts, "Contacts"},
      {Page::Send, [](GuiApp& a) { a.overlay_start = true; }, PageHead::None, PageBody::Start, ""},
  };
  for (const auto& c : cases) {
    HeadlessApp h;
    GuiApp& app = *h.app;
    app.overlay_start = false;
    app.selected_tab = c.tab;
    if (c.overlay) c.overlay(app);
    EXPECT_EQ(page_head(app), c.head) << shown_page(app);
    EXPECT_EQ(page_body(app), c.body) << shown_page(app);
    h.frame();
    for (const char* t : {"Send files", "Receive files", "nCloud", "Storages", "Settings", "Activity", "Speed test",
                          "Contacts"}) {
      // Labels only: the rail's entries are traced as "nav".
      EXPECT_EQ(traced(app, "label", t) != nullptr, std::string_view(t) == c.title) << shown_page(app) << ": " << t;
    }
  }
}

// The Send and Receive tabs head themselves (their header row, no title); while the other
// role's session runs the head is the page's title alone, drawn once above the conflict card.
TEST(CentralPanel, TheSendAndReceiveTabsHeadThemselves) {
  HeadlessApp h;
  GuiApp& app = *h.app;
  app.overlay_start = false;
  app.selected_tab = Page::Receive;
  h.frame();
  EXPECT_NE(traced(app, "button", "Paste code and receive"), nullptr);
  EXPECT_EQ(traced(app, "label", "Receive files"), nullptr);
  set_busy(app, true);
  app.session_role = 0;  // a send runs
  h.frame();
  const auto titles = std::count_if(app.toolkit.trace.begin(), app.toolkit.trace.end(), [](const auto& item) {
    return item.kind == "label" && item.text == "Receive files";
  });
  EXPECT_EQ(titles, 1);
  EXPECT_EQ(traced(app, "button", "Paste code and receive"), nullptr);
}

TEST(CentralPanel, FirewallBannerRules) {
  const auto now = runtime::SteadyTime{} + 100s;
  FirewallState s;
  EXPECT_EQ(firewall_banner(s, now).kind, BannerKind::None);
  s.checked = s.enabled = true;
  EXPECT_EQ(firewall_banner(s, now).kind, BannerKind::Prompt);
  s.busy = true;
  s.message = "Firewall exception added.";
  EXPECT_EQ(firewall_banner(s, now).kind, BannerKind::Adding);  // only the progress strip
  s.busy = false;
  s.rule_present = true;  // after a successful add the prompt does not come back
  s.message_at = now - 5s;
  EXPECT_EQ(firewall_banner(s, now).kind, BannerKind::Message);
  s.message_at = now - 5001ms;
  EXPECT_TRUE(firewall_banner(s, now).expired);
  EXPECT_EQ(firewall_banner(s, now).kind, BannerKind::None);
  s.rule_present = false;
  s.dismissed = true;  // dismissed: no prompt, a later message still shows
  s.message_at.reset();  // and without a stamp it stays
  EXPECT_EQ(firewall_banner(s, now + 1h).kind, BannerKind::Message);
}

// A stamped message goes 5 s later without input: the banner repaints each second.
TEST(CentralPanel, FirewallMessageExpiresWithoutInput) {
  HeadlessApp h;
  GuiApp& app = *h.app;
  {
    std::lock_guard lock(app.firewall_cell->mutex);
    app.firewall_cell->value.message = "Firewall exception removed.";
    app.firewall_cell->value.message_at = h.clock.now();
  }
  auto out = h.frame();
  EXPECT_NE(traced(app, "label", "Firewall exception removed."), nullptr);
  EXPECT_LE(out.repaint_after.value_or(1h), 1000ms);
  h.clock.advance(5100ms);
  h.frame();
  EXPECT_EQ(traced(app, "label", "Firewall exception removed."), nullptr);
  EXPECT_FALSE(app.firewall_cell->copy().message.has_value());
}

TEST(CentralPanel, SpeedtestResultChoiceAndComposition) {
  struct Case {
    bool running;
    std::uint8_t phase;
    std::optional<std::size_t> selected;
    std::size_t history;
    std::optional<std::size_t> shown;
  } cases[] = {
      {false, 5, std::nullopt, 3, 0}, {false, 5, 2, 3, 2},           {false, 5, 7, 3, 0},
      {false, 0, 7, 3, std::nullopt}, {true, 3, 1, 3, std::nullopt}, {false, 5, std::nullopt, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(speedtest_shown(c.running, c.phase, c.selected, c.history), c.shown) << int(c.phase);
  }
  // Through frames: a run in progress repaints every 120 ms; the history card only with a history.
  HeadlessApp h;
  GuiApp& app = *h.app;
  app.overlay_start = false;
  app.overlay_speedtest = true;
  int history_drawn = 0, bench_drawn = 0;
  std::optional<std::size_t> seen;
  app.hooks.speedtest_history_view = [&](GuiApp&, const SpeedtestComposition& v) {
    ++history_drawn;
    seen = v.shown;
  };
  app.hooks.bench_view = [&](GuiApp&, const SpeedtestComposition&) { ++bench_drawn; };
  auto stage = [&](std::uint8_t s) {
    std::lock_guard lock(*app.speedtest_page.job->control.lock);
    app.speedtest_page.job->control.live->stage = s;
  };
  stage(2);
  EXPECT_EQ(h.frame().repaint_after, 120ms);
  EXPECT_EQ(history_drawn, 0);
  EXPECT_EQ(bench_drawn, 1);
  stage(5);
  app.speedtest_page.job->history.resize(2);
  EXPECT_FALSE(h.frame().repaint_after.has_value());
  EXPECT_EQ(history_drawn, 1);
  EXPECT_EQ(seen, std::size_t{0});
}

}  // namespace
}  // namespace nilvo::gui
