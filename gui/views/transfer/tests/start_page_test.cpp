// The start page's rules: which adapter counts as a VPN, which clipboard text counts as a code,
// the button pair's layout, the running card's stop label, and the Receive button.
#include "gui/views/transfer/start_page.hpp"

#include "gui/app/i18n.hpp"
#include "gui/app/tests/support/app_fixture.hpp"
#include "gui/toolkit/context.hpp"

#include "tests/testkit/eventually.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cfloat>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace nilvo::gui {
namespace {

// Checks the start page first by its rules and then as drawn. Adapter names, clipboard texts and
// widths go straight into the functions that judge them. The fixture tests press Receive through
// receive_from_start and look at the tab, the code field and the shared transfer state. The last
// ones draw frames on a headless app, find items by kind and text in the trace and click them
// there.
std::vector<agent::LocalInterface> adapters(std::initializer_list<const char*> names) {
  std::vector<agent::LocalInterface> out;
  for (const char* n : names) {
    agent::LocalInterface e;
    e.name = n;
    out.push_back(e);
  }
  return out;
}

TEST(StartPage, VpnAdapters) {
  // The prefixes wg, tun, utun and tap count only with digits up to the end of the name: wg0 and
  // tun12 pass, while wg, tapx and wg0a do not. The "V9" at the end of the TAP-Windows name does
  // not help it.
  struct Case {
    const char* name;
    bool vpn;
  } const cases[] = {
      {"WireGuard Tunnel", true}, {"wg0", true},   {"tun12", true},       {"utun3", true},
      {"tap9", true},             {"CloudflareWARP", true}, {"tailscale0", true}, {"eth0", false},
      {"wg", false},              {"tun", false},  {"tapx", false},       {"TAP-Windows Adapter V9", false},
      {"wg0a", false},
  };
  for (const auto& c : cases) {
    // "lo" stands first in the list, so the answer has to be the name that matched and not simply
    // the first adapter.
    EXPECT_EQ(vpn_adapter(adapters({"lo", c.name})), c.vpn ? std::optional<std::string>(c.name) : std::nullopt) << c.name;
  }
  EXPECT_EQ(vpn_adapter(adapters({"eth0", "tun1", "wg0"})), "tun1") << "the first one listed is named";
}

TEST(StartPage, ClipboardCodes) {
  const std::string base32(30, 'A');
  // Twelve words joined by eleven hyphens. Its first 8 characters are "abandon-", which a case
  // below cuts off to rebuild the text with an empty word between two hyphens.
  std::string words = "abandon";
  for (int i = 0; i < 11; ++i) words += "-ability";
  struct Case {
    std::string text;
    bool accepted;
  } const cases[] = {
      {" " + base32 + " \n", true},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", true},
      {std::string(30, 'a'), false},  // the same code in lower case
      {std::string(25, 'A'), false},
      {std::string(121, 'A'), false},
      {"ABCDEFGHIJKLMNOPQRSTUVWXY1", false},  // 1 is not in the alphabet
      {words, true},
      {"abandon--ability-" + words.substr(8), false},
      {"-" + words, false},
      {words + "-", false},
      {"abandon-ability-able-about-above-absent", false},  // too few hyphens
  };
  for (const auto& c : cases) EXPECT_EQ(clipboard_code(c.text.c_str()).has_value(), c.accepted) << c.text;
  EXPECT_EQ(clipboard_code(nullptr), std::nullopt);
}

TEST(StartPage, ButtonPairLayout) {
  // Two buttons of 190 and a gap of 20 fill the 400 points. At 1000 the width stops at 260, and
  // the pair is centred: (1000 - 2 * 260 - 20) / 2 = 230.
  EXPECT_EQ(start_layout(400).button_width, 190);
  EXPECT_EQ(start_layout(1000).button_width, 260);
  EXPECT_EQ(start_layout(1000).lead, 230);
  EXPECT_FALSE(start_layout(719).side_by_side);
  EXPECT_TRUE(start_layout(720).side_by_side);
}

struct StartPageApp : ::testing::Test {
  testing::HeadlessApp h;
  GuiApp& app = *h.app;
};

TEST_F(StartPageApp, TheReceiveButton) {
  const std::string code(30, 'B');
  app.selected_tab = Page::Send;
  app.code_field = "typed";
  app.overlay_start = true;
  // With no folder to receive into, a valid code in the clipboard must not start anything or
  // replace the typed text with itself.
  app.settings.out_dir.clear();
  receive_from_start(app, false, code.c_str());
  EXPECT_EQ(app.selected_tab, Page::Receive);
  EXPECT_FALSE(app.overlay_start);
  EXPECT_TRUE(app.code_field.empty()) << "no destination: only the tab switch";

  app.settings.out_dir = h.config_root.path().string();
  // The blanks and the newline around the code are cut off before it reaches the field.
  receive_from_start(app, false, ("  " + code + "\n").c_str());
  EXPECT_EQ(app.code_field, code);
  EXPECT_TRUE(transfer_busy(*app.transfer_shared)) << "the receive started";

  app.code_field = "kept";
  // The code is valid and a destination is set, so only the flag for a running session keeps the
  // field as it is.
  receive_from_start(app, true, code.c_str());
  EXPECT_EQ(app.code_field, "kept") << "while a session runs the clipboard is not read";
}

TEST_F(StartPageApp, StopLabelByTheSessionsTab) {
  app.session_role = 0;
  EXPECT_EQ(start_stop_label(app), tr("host.stop"));
  app.session_role = 1;
  EXPECT_EQ(start_stop_label(app), tr("client.disconnect"));
  // With neither a sending nor a receiving role, the Cloud tab gives no label.
  app.session_role = kNoRole;
  app.selected_tab = Page::Cloud;
  EXPECT_EQ(start_stop_label(app), std::nullopt);
}

TEST_F(StartPageApp, TitleIconLinksAndTheStartupBox) {
  // The browser stand-in writes the address it was given.
  const auto browser = h.config_root.path() / "browser.sh";
  const auto opened = h.config_root.path() / "opened.txt";
  {
    // The inner scope closes the script, so that it is complete on disk before a link runs it.
    std::ofstream out(browser);
    // Appending lets the three runs share one file, one address to a line.
    out << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  }
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  ::setenv("NILVO_BROWSER_CMD", browser.c_str(), 1);
  app.overlay_start = true;
  app.settings.show_start_page = true;
  h.frame();
  const auto* icon = testing::traced(app, "image", "start-icon");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->max.x - icon->min.x, 36);
  const auto* title = testing::traced(app, "label", tr("start.title"));
  ASSERT_NE(title, nullptr);
  EXPECT_GE(title->min.x - icon->max.x, 12) << "the gap between icon and title";
  EXPECT_LT(title->min.x - icon->max.x, 20);

  for (const char* key : {"start.how_link", "start.more_link", "start.tips_link"}) {
    ASSERT_TRUE(testing::click_traced(h, "link", tr(key))) << key;
  }
  // The script runs outside the test, so its output is awaited. Counting newlines leaves out a
  // line that is only half written.
  ASSERT_TRUE(testkit::eventually([&] {
    std::ifstream in(opened);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    return std::count(all.begin(), all.end(), '\n') == 3;
  }, std::chrono::seconds(10)));
  std::ifstream in(opened);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The three runs may finish in any order, so the lines are sorted and compared with a list in
  // that same order.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{kSecurityPage, kTipsPage, kTutorialPage}));
  ::unsetenv("NILVO_BROWSER_CMD");

  // The box starts ticked, so one click clears the setting.
  ASSERT_TRUE(testing::click_traced(h, "checkbox", tr("start.show_at_startup")));
  EXPECT_FALSE(app.settings.show_start_page);
  h.frame();
  // The entry is traced under another kind while it is selected, so both kinds have to be absent.
  EXPECT_EQ(testing::traced(app, "nav", tr("nav.start")), nullptr) << "the rail follows the setting";
  EXPECT_EQ(testing::traced(app, "nav-selected", tr("nav.start")), nullptr);
}

// At the smallest window, in a longer language, the page's lines stay inside it, and the
// window's notices are told on the page it opens on.
TEST(StartPage, NarrowWindowKeepsItsLinesAndShowsTheNotices) {
  testing::HeadlessApp h({.display = {800, 600}});
  GuiApp& app = *h.app;
  // The language is shared by the whole process; the last line of the test sets it back for the
  // tests after it.
  set_ui_language("uk");
  app.overlay_start = true;
  app.settings.show_start_page = true;
  app.add_notice(tr("account.profile_locked"));
  h.frame();
  h.frame();
  const auto* tagline = testing::traced(app, "label", tr("start.tagline"));
  ASSERT_NE(tagline, nullptr);
  EXPECT_LE(tagline->max.x, 800) << "the tagline runs off the window";
  // Each line of the wrapped tagline is centred on the page, and together they keep every word.
  const std::string text = tr("start.tagline");
  const float width = tagline->max.x - tagline->min.x;
  // Wraps the text again at the width it was drawn with, so that the lines can be measured one by
  // one.
  const auto lines = centred_lines(text, toolkit::kBodySize, width);
  ImFont* body = toolkit::tk().fonts.at(toolkit::kBodySize);
  // Guards the case itself: with a single line the checks below would prove little.
  ASSERT_GT(lines.size(), 1u) << "the Ukrainian tagline fits 800 points: the case shows nothing";
  std::string joined;
  for (const auto& line : lines) {
    // A line is a range of byte positions in the text, without the space at which it was broken.
    const std::string part = text.substr(line.begin, line.end - line.begin);
    const float w = body->CalcTextSizeA(toolkit::kBodySize, FLT_MAX, 0, part.c_str()).x;
    EXPECT_LE(w, width + 0.5f) << part;
    EXPECT_NEAR(line.offset, (width - w) / 2, 0.5f) << part;
    // One space put back at each break has to give the original text again, so no word is lost or
    // doubled.
    joined += (joined.empty() ? "" : " ") + part;
  }
  EXPECT_EQ(joined, text);
  EXPECT_NE(testing::traced(app, "label", "\u2022 " + tr("account.profile_locked")), nullptr);
  set_ui_language("en");
}

}  // namespace
}  // namespace nilvo::gui
