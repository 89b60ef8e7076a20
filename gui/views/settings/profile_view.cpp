#include "gui/views/settings/profile_view.hpp"

#include "gui/app/account_tasks.hpp"
#include "gui/app/i18n.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/views/settings/controls.hpp"
#include "platform/browser_launch.hpp"

#include <imgui.h>

namespace nilvo::gui::views {

namespace {

const ImVec4 kWarnAmber(220 / 255.0f, 160 / 255.0f, 40 / 255.0f, 1.0f);

void open_page(GuiApp& app, const char* url) {
  if (auto opened = platform::open_browser(url); !opened) app.add_notice(opened.error());
}

}  // namespace

SignInShown sign_in_shown(const AccountRecord& account) {
  if (account.display) return SignInShown::SignedIn;
  return account.busy ? SignInShown::SigningIn : SignInShown::SignedOut;
}

void profile_settings_view(GuiApp& app) {
  heading(tr("settings.sec_profile"));
  const AccountRecord account = app.account_cell->copy();
  switch (sign_in_shown(account)) {
    case SignInShown::SigningIn: strong_text(tr("settings.signing_in")); break;
    case SignInShown::SignedOut:
      coloured_text("⚠ " + tr("settings.not_signed_in"), kWarnAmber);
      hover_text(tr("settings.sign_in_hint"));
      break;
    case SignInShown::SignedIn:
      strong_text(fill_placeholder(tr("settings.signed_in_as"), "{user}", *account.display));
      hover_text(tr("settings.account"));
      break;
  }
  space(6);
  if (account.display) {
    if (toolkit::button(tr("settings.sign_out"))) sign_out(app);
  } else if (!account.busy) {
    if (toolkit::button(tr("settings.sign_in"))) start_sign_in(app);
  }
  if (account.display) {
    space(10);
    if (toolkit::link(tr("plan.manage"))) open_page(app, kAccountPageUrl);
    if (toolkit::link(tr("settings.signin_methods"))) open_page(app, kSignInMethodsUrl);
  }
  space(16);
  strong_text(tr("tag.settings_group"));
  space(4);
  toolkit::toggle_switch("##tag_enabled", &app.settings.tag_enabled);
  ImGui::SameLine();
  strong_text(tr("tag.settings_enable"));
  small_weak(tr("tag.settings_enable_hint"));
}

}  // namespace nilvo::gui::views
