#include "gui/views/settings/profile_view.hpp"

#include "gui/app/account_plan.hpp"
#include "gui/app/account_tasks.hpp"
#include "gui/app/hub_answer.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/tag_chat.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/toolkit/controls.hpp"
#include "gui/toolkit/view_parts.hpp"
#include "platform/browser_launch.hpp"
#include "signal/cells.hpp"

#include <imgui.h>

namespace nilvo::gui::views {

namespace {

const ImVec4 kWarnAmber(220 / 255.0f, 160 / 255.0f, 40 / 255.0f, 1.0f);
const ImVec4 kErrorRed(200 / 255.0f, 90 / 255.0f, 90 / 255.0f, 1.0f);

void open_page(GuiApp& app, const char* url) {
  if (auto opened = platform::open_browser(url); !opened) app.add_notice(opened.error());
}

}  // namespace

SignInShown sign_in_shown(const AccountRecord& account) {
  if (account.display) return SignInShown::SignedIn;
  return account.busy ? SignInShown::SigningIn : SignInShown::SignedOut;
}

namespace {

// No tag yet, and the service would take a claim: the line and the button that opens the claim
// dialog.
void tag_unclaimed_row(TagUiState& tag, const std::string& text) {
  weak_text(text);
  ImGui::SameLine();
  if (toolkit::button(tr("tag.choose_menu"))) tag.dialog_requested = true;
}

// The switch for receiving files by @tag (bound to a copy of the setting), its label and hint;
// a change goes to the tag service and, when receiving is switched off, stops the inbox.
void tag_enable_row(GuiApp& app) {
  bool on = app.settings.tag_enabled;
  const auto r = toolkit::toggle_switch("##tag_enabled", &on);
  const std::string label = tr("tag.settings_enable");
  toolkit::trace_rect("switch", label, r.min, r.max);
  ImGui::SameLine();
  strong_text(label);
  if (on != app.settings.tag_enabled) set_tag_enabled(app, on);
  small_weak(tr("tag.settings_enable_hint"));
}

}  // namespace

ProfileTagView profile_tag_view(const TagUiState& tag, bool signed_in, bool tag_enabled) {
  ProfileTagView v;
  if (tag.my_tag) {
    v.line = ProfileTagLine::Current;
    v.text = fill_placeholder(tr("tag.settings_current"), "{tag}", "@" + *tag.my_tag);
    v.offline = tag_enabled && !tag.inbox_online;
    return v;
  }
  v.line = can_choose_tag(tag, signed_in) ? ProfileTagLine::Choose : ProfileTagLine::Unclaimed;
  v.text = tr("tag.settings_unclaimed");
  return v;
}

void profile_settings_view(GuiApp& app) {
  heading(tr("settings.sec_profile"));
  const AccountRecord account = app.account_state->copy();
  switch (sign_in_shown(account)) {
    case SignInShown::SigningIn: strong_text(tr("settings.signing_in")); break;
    case SignInShown::SignedOut:
      coloured_text("\xE2\x9A\xA0 " + tr("settings.not_signed_in"), kWarnAmber);
      hover_text(sign_in_hint(app));
      break;
    case SignInShown::SignedIn:
      strong_text(fill_placeholder(tr("settings.signed_in_as"), "{user}", *account.display));
      hover_text(tr("settings.account"));
      break;
  }
  vgap(14);
  if (account.display) {
    if (toolkit::button(tr("settings.sign_out"))) sign_out(app, SignOutFrom::Profile);
  } else if (!account.busy) {
    if (toolkit::button(tr("settings.sign_in"))) start_sign_in(app);
    hover_text(tr("settings.account"));
  } else if (toolkit::button(tr("common.cancel"))) {
    cancel_sign_in(app);
  }
  // The last account action's error, in every state (a failed sign-in among them).
  if (account.error) {
    coloured_text(*account.error, kErrorRed);
    toolkit::trace_last_item("error", *account.error);
    hover_text(tr("settings.account"));
  }
  // The plan line as the account panel draws it: the hub's limits first, else the plan claim.
  const auto plan = plan_line(signal::session_cell_get(), app.account_state->copy().plan);
  if (plan) {
    vgap(18);
    weak_text(*plan);
  }
  if (app.account_state->copy().display) {
    if (!plan) vgap(18);
    if (toolkit::link(tr("plan.manage"))) open_page(app, kAccountPageUrl);
    if (toolkit::link(tr("settings.signin_methods"))) open_page(app, kSignInMethodsUrl);
  }
  vgap(24);
  strong_text(tr("tag.settings_group"));
  vgap(12);
  const ProfileTagView line = profile_tag_view(app.tag_state, account.display.has_value(), app.settings.tag_enabled);
  if (line.line == ProfileTagLine::Choose) {
    tag_unclaimed_row(app.tag_state, line.text);
  } else {
    weak_text(line.text);
  }
  vgap(12);
  tag_enable_row(app);
  if (line.offline) {
    weak_text(tr("tag.inbox_offline"));
    if (const auto reason = inbox_offline_reason(app)) {
      coloured_text(reason->text, kErrorRed);
      toolkit::trace_last_item("error", reason->text);
    }
  }
}

}  // namespace nilvo::gui::views
