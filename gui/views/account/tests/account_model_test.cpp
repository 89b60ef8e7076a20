// The account views' rules: initials, truncation, the avatar colour, the label's parts, the
// header for each sign-in state, the plan line's sources in order, and the usage figures; and
// the panel drawn headless for each state (what it offers, what a click starts).
#include <gtest/gtest.h>

#include "gui/app/account_tasks.hpp"
#include "gui/app/tests/support/app_fixture.hpp"
#include "gui/views/account/account_model.hpp"
#include "gui/views/account/account_panel.hpp"

namespace nilvo::gui::views {
namespace {

TEST(AccountModel, InitialsAndTruncation) {
  const std::pair<const char*, const char*> initials[] = {
      {"anna maria smith", "AM"}, {"  anna  ", "A"}, {"42 things", "4T"}, {"— Anna", "A"},
      {"---", "?"},               {"", "?"},         {"ßig x", "SS"},      {"олена іванова", "ОІ"},
      {"alice <a@x.test>", "A"}, {"alice <alice@example.test>", "A"}, {"Anna Maria <am@x.test>", "AM"},
      {"<solo@x.test>", "S"},     {"ŉx", "ʼN"},      {"ﬁne art", "FI"},   {"ǆemal x", "ǄX"},
      {"ⅻ roman", "ⅫR"},          {"½ cup", "½C"},   {"\u3000ümit\u2003öz", "ÜÖ"}};
  for (const auto& [name, want] : initials) EXPECT_EQ(name_initials(name), want) << name;
  // 16 characters are one over the limit: 14 are kept and the ellipsis is the 15th. The next
  // line's 15 characters fit exactly and stay whole.
  EXPECT_EQ(truncate_chars("abcdefghijklmnop", 15), "abcdefghijklmn\xE2\x80\xA6");
  EXPECT_EQ(truncate_chars("abcdefghijklmno", 15), "abcdefghijklmno");
  EXPECT_EQ(truncate_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xE2\x80\xA6");  // scalars, not bytes
}

TEST(AccountModel, PaletteLabelAndHeader) {
  // h = h * 131 + b: "a" is 97 -> index 1; "ab" is 97 * 131 + 98 = 12805 -> index 5.
  EXPECT_EQ(avatar_palette("a"), (Rgb{60, 145, 230}));
  EXPECT_EQ(avatar_palette("ab"), (Rgb{0, 172, 193}));
  // With no " <" the whole label is the name and the email stays unset, which is not the same as
  // empty.
  EXPECT_EQ(split_label("alice"), (LabelParts{"alice", std::nullopt}));
  EXPECT_EQ(split_label("alice <a@x.test>>"), (LabelParts{"alice", std::string("a@x.test")}));

  AccountRecord signing;
  signing.busy = true;
  AccountRecord signed_in;
  signed_in.display = "alice <a@x.test>";
  struct Case {
    AccountRecord account;
    std::optional<std::string> tag;
    HeaderModel want;
  };
  // The last two rows share one label and differ in the tag: the tag replaces the text, but the
  // colour still comes from the label, so choosing a tag does not recolour the avatar.
  const Case cases[] = {
      {signing, std::nullopt, {"\xE2\x80\xA6", "Signing in\xE2\x80\xA6", kSignedOutGrey}},
      {AccountRecord{}, std::nullopt, {"?", "Not signed in", kSignedOutGrey}},
      {signed_in, std::nullopt, {"A", "alice <a@x.test>", avatar_palette("alice <a@x.test>")}},
      {signed_in, std::string("ally"), {"A", "@ally", avatar_palette("alice <a@x.test>")}},
  };
  for (const auto& c : cases) EXPECT_EQ(header_model(c.account, c.tag), c.want) << c.want.text;
}

TEST(AccountModel, PlanLineAndUsage) {
  struct Case {
    std::optional<signal::PlanCell> cell;
    std::optional<std::string> plan;
    std::optional<std::string> want;
  };
  // The cell wins over the record's plan: "basic" is shown though the record says "max". A cell
  // limit of 0 reads as unlimited. Without a cell the record's plan is trimmed and lower-cased,
  // and an unknown name such as "gold" falls back to free. With neither there is no line at all.
  const Case cases[] = {
      {signal::PlanCell{"basic", 0}, std::string("max"), std::string("Plan: basic \xC2\xB7 max unlimited")},
      {signal::PlanCell{"pro", 2000000000}, std::nullopt, std::string("Plan: pro \xC2\xB7 max 2.0 GB")},
      {std::nullopt, std::string(" Premium"), std::string("Plan: premium \xC2\xB7 max unlimited")},
      {std::nullopt, std::string("gold"), std::string("Plan: free \xC2\xB7 max 500 MB")},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_line(c.cell, c.plan), c.want);

  struct Usage {
    std::uint64_t used, limit;
    const char* percent;
    float fraction;
  };
  // Text and bar part ways at both ends: 1 of 1000000000000 is drawn as 0.008 so that a sliver
  // shows, and 1500 of 1000 reads "150%" while the bar stops at 1. No row has a limit of 0, for
  // which account_window_body draws no bar.
  const Usage usages[] = {{0, 100, "0%", 0.0f},          {1, 1000000000000, "<0.1%", 0.008f},
                          {25, 1000, "2.5%", 0.025f},     {50, 1000, "5%", 0.05f},
                          {120, 1000, "12%", 0.12f},      {1500, 1000, "150%", 1.0f}};
  for (const auto& u : usages) {
    EXPECT_EQ(format_usage_percent(u.used, u.limit), u.percent) << u.used;
    EXPECT_FLOAT_EQ(usage_fraction(u.used, u.limit), u.fraction) << u.used;
  }
}

// The panel in its pop-up, signed out and signed in: the buttons it offers and what they start.
TEST(AccountPanel, OffersByStateAndSignOutClears) {
  testing::HeadlessApp h;
  // The header is reached through the hook set here; without it the frames would trace no
  // "account-header" to click.
  register_account_views(*h.app);
  int logins = 0;
  auto steps = std::make_shared<AccountSteps>();
  // The count goes up when the coroutine is run, not when login is merely called, because an asio
  // awaitable starts suspended.
  steps->login = [&](auth::BrowserSignInOptions) -> boost::asio::awaitable<std::expected<auth::BrowserSignInOutcome, std::string>> {
    ++logins;
    co_return std::unexpected(std::string("no"));
  };
  steps->token = []() -> boost::asio::awaitable<std::expected<std::string, std::string>> { co_return std::string(); };
  int forgets = 0;
  steps->forget = [&] { ++forgets; };
  steps->bearer = [](std::optional<std::string>) {};
  steps->forget_identity_seed = [] {};
  h.app->account_steps = steps;

  // The first frame puts the header's rectangle in the trace, the click opens the pop-up, and the
  // last frame draws it.
  auto open_popup = [&] {
    h.frame();
    const auto* header = testing::traced(*h.app, "account-header", "");
    (void)header;
    // Found by kind alone, since the header is traced with its current text, which changes with
    // the account's state.
    for (const auto& item : h.app->toolkit.trace)
      if (item.kind == "account-header") {
        // The click draws frames of its own, which may rewrite the trace being walked, so the loop
        // is left at once.
        testing::click(h, testing::centre(item));
        break;
      }
    h.frame();
  };
  open_popup();
  EXPECT_NE(testing::traced(*h.app, "window", "account-popup"), nullptr);
  EXPECT_NE(testing::traced(*h.app, "button", "Sign in"), nullptr);
  EXPECT_EQ(testing::traced(*h.app, "button", "Sign out"), nullptr);

  AccountRecord alice;
  alice.display = "alice <a@x.test>";
  alice.plan = "basic";
  alice.error = "earlier failure";
  // The pop-up is still open and reads the record anew each frame, so it switches to the signed-in
  // panel by itself; another click on the header would close it.
  h.app->account_state->set(alice);
  // The pop-up hangs by its bottom edge and takes its height from the previous frame's content, so
  // the taller panel's buttons are still moving in this frame, and a centre taken now could miss.
  h.frame();
  h.frame();  // the pop-up takes its new size
  EXPECT_NE(testing::traced(*h.app, "button", "Two-factor authentication\xE2\x80\xA6"), nullptr);
  EXPECT_NE(testing::traced(*h.app, "error", "earlier failure"), nullptr);
  const auto* out = testing::traced(*h.app, "button", "Sign out");
  ASSERT_NE(out, nullptr);
  testing::click(h, testing::centre(*out));
  // Read with no further frame: sign-out clears the record during the click itself.
  const AccountRecord after = h.app->account_state->copy();
  EXPECT_FALSE(after.display);
  // The earlier error goes with the account, so the signed-out panel does not show it in red.
  EXPECT_FALSE(after.error);
  EXPECT_EQ(after.generation, 1u);
  EXPECT_EQ(forgets, 1);
  EXPECT_EQ(logins, 0);  // no runtime: nothing started in this test
}

}  // namespace
}  // namespace nilvo::gui::views
