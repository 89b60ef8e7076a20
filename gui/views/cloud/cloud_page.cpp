// The cloud page's frame: results first, the automatic fetch and the repaint, the browser, the
// dialogs (each open while its record holds a value), then the frame's one action.

#include "gui/app/i18n.hpp"
#include "gui/app/modal_host.hpp"
#include "gui/app/side_panel.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/key_log.hpp"
#include "gui/toolkit/modal.hpp"
#include "gui/toolkit/view_parts.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/views/cloud/cloud_account_usage.hpp"
#include "gui/views/cloud/cloud_tasks.hpp"
#include "gui/views/cloud/cloud_views.hpp"

#include <imgui.h>

#include <chrono>

namespace nilvo::gui::views {

using Kind = CloudAction::Kind;
using std::chrono::milliseconds;

namespace {

// The account state is shared behind a mutex, so the lock is held for this one read and released
// on return. cloud_page calls this twice in a frame, and the two answers may differ if the account
// changes in between.
bool signed_in(GuiApp& app) {
  std::lock_guard lock(app.account_state->mutex);
  return app.account_state->value.account_id.has_value();
}

// SetKeyboardFocusHere(-1) aims at the widget drawn just before, so the call must directly follow
// the button meant to get the focus. The request is cleared once it is served; otherwise the
// button would pull the focus back on every frame.
void take_focus(CloudTab& tab, CloudFocus which) {
  if (tab.focus_request != which) return;
  ImGui::SetKeyboardFocusHere(-1);
  tab.focus_request = CloudFocus::None;
}

// Confirm (in the error colour) and Cancel, Cancel taking the focus when asked.
void confirm_row(CloudTab& tab, CloudAction& action, const std::string& confirm, Kind yes, Kind no, CloudFocus focus) {
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit::tk().palette.error.vec4());
  if (toolkit::button(confirm)) action = CloudAction::of(yes);
  // Popped before Cancel is drawn, so that the error colour stays on the confirming button alone.
  ImGui::PopStyleColor();
  ImGui::SameLine();
  if (toolkit::button(tr("common.cancel"))) action = CloudAction::of(no);
  take_focus(tab, focus);
}

// Reads delete_confirm without a check: dialogs() calls this while that record holds a value.
void delete_confirm_view(CloudTab& tab, CloudAction& action) {
  const bool dir = tab.delete_confirm->entry.is_dir;
  toolkit::label(dir ? tr_or("cloud.delete_folder_body", "The folder and everything inside it will be permanently deleted.")
                     : tr_or("cloud.delete_file_body", "The file will be permanently deleted."),
                 toolkit::kBodySize);
  vgap(8);
  confirm_row(tab, action, tr("common.delete"), Kind::ConfirmDelete, Kind::CancelDelete, CloudFocus::DeleteConfirm);
}

void revoke_confirm_view(CloudTab& tab, CloudAction& action) {
  // The wording used when no listed share has the token any more, for instance after the list
  // changed while the question was open.
  std::string item = tr_or("cloud.this_item", "this item");
  for (const auto& s : tab.shares) {
    if (s.token == *tab.revoke_confirm) {
      item = s.path;
      break;
    }
  }
  toolkit::label(cloud_text("cloud.revoke_confirm_body",
                            "People with the link to \xE2\x80\x9C{path}\xE2\x80\x9D will no longer be able to download it.",
                            "path", item),
                 toolkit::kBodySize);
  vgap(8);
  confirm_row(tab, action, tr("cloud.share_revoke"), Kind::ConfirmRevoke, Kind::CancelRevoke, CloudFocus::RevokeConfirm);
}

// The rename's question speaks of the one file it would replace, the upload's of what it would.
std::string overwrite_title(const PendingOverwrite& pending) {
  if (!pending.rename) return tr("cloud.overwrite_title");
  return fill_placeholders(tr("cloud.rename_replace_title"), {{"{name}", pending.rename->name}});
}

void overwrite_confirm_view(CloudTab& tab, CloudAction& action) {
  if (const auto& rename = tab.overwrite->rename) {
    // Keeps the last part of the path: for "docs/a.txt" rfind gives 4, and the text from 5 on is
    // "a.txt". Without a slash, npos + 1 wraps to 0 and the whole string is kept.
    const std::string old = rename->from.substr(rename->from.rfind('/') + 1);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 460);
    toolkit::label(fill_placeholders(tr("cloud.rename_replace_body"), {{"{name}", rename->name}, {"{old}", old}}),
                   toolkit::kBodySize);
    ImGui::PopTextWrapPos();
  } else {
    toolkit::label(tr("cloud.overwrite_body"), toolkit::kBodySize);
  }
  vgap(4);
  for (const auto& item : tab.overwrite->items) toolkit::label(overwrite_item_text(item), toolkit::kBodySize);
  vgap(8);
  auto& pending = *tab.overwrite;
  // Reads whether the key is held down now, not whether it was pressed in this frame, because the
  // wait below ends with the release.
  const auto enter = [](toolkit::Key key) { return ImGui::GetIO().KeysDown[static_cast<int>(key)]; };
  // While wait_enter_up is set, an Enter still held from before the dialog can't answer it. Both
  // Enter keys must be up to end the wait, and nothing here sets the flag again, so a later press
  // works as usual.
  if (pending.wait_enter_up && !enter(toolkit::Key::Enter) && !enter(toolkit::Key::KeypadEnter)) {
    pending.wait_enter_up = false;
  }
  // Comes after the check above, so the buttons already work in the frame that sees the release.
  ImGui::BeginDisabled(pending.wait_enter_up);
  const std::string confirm = tr(pending.rename ? "cloud.rename_replace_confirm" : "cloud.overwrite_confirm");
  if (toolkit::button(confirm)) action = CloudAction::of(Kind::ConfirmOverwrite);
  ImGui::SameLine();
  if (toolkit::button(tr("common.cancel"))) action = CloudAction::of(Kind::CancelOverwrite);
  ImGui::EndDisabled();
  // During the wait the focus request is left standing, since take_focus would clear it on a
  // button that is still disabled. EndDisabled draws no item, so the last one is still Cancel.
  if (!pending.wait_enter_up) take_focus(tab, CloudFocus::Overwrite);  // Cancel is the default answer
}

void download_conflict_view(CloudTab& tab, CloudAction& action) {
  const auto& c = *tab.download_conflict;
  toolkit::label(cloud_text("cloud.download_conflict_body", "\xE2\x80\x9C{name}\xE2\x80\x9D already exists in the download folder.",
                            "name", c.row.entry.name),
                 toolkit::kBodySize);
  toolkit::label(c.destination, toolkit::kBodySize, false);
  vgap(6);
  toolkit::label(tr_or("cloud.download_conflict_question", "Choose how Nilvo should save this download:"), toolkit::kBodySize);
  vgap(8);
  if (toolkit::button(tr_or("cloud.download_replace", "Replace"))) action = CloudAction::of(Kind::ReplaceDownload);
  ImGui::SameLine();
  if (toolkit::button(tr_or("cloud.download_keep_both", "Keep both"))) action = CloudAction::of(Kind::KeepBothDownload);
  // Placed between Keep both and Cancel, so the focus lands on Keep both, the answer that saves
  // the download without replacing the existing item.
  take_focus(tab, CloudFocus::Conflict);
  ImGui::SameLine();
  if (toolkit::button(tr("common.cancel"))) action = CloudAction::of(Kind::CancelDownloadConflict);
}

// One dialog window: its body while open; closing the window (or Escape) sets `close`.
template <class Body>
void dialog(GuiApp& app, const char* id, const std::string& title, CloudAction& action, Kind close, Body&& body) {
  bool open = true;
  if (toolkit::begin_modal(id, title, toolkit::kDimLight, &open)) body();
  // Called whether or not begin_modal returned true; just the body depends on that result.
  toolkit::end_modal();
  // Tested after the body, so closing the window or pressing Escape wins over a button clicked in
  // the same frame.
  if (!open || escape_pressed(app)) action = CloudAction::of(close);
}

// The chain shows at most one dialog a frame. If several records hold a value, the first in this
// order is drawn and the others wait until it is reset.
void dialogs(GuiApp& app, CloudTab& tab, CloudAction& action) {
  if (tab.share_target) {
    dialog(app, "cloud-share", fill_placeholders(tr("cloud.share_title"), {{"{name}", tab.share_target->name}}), action,
           Kind::CloseShareDialog, [&] { share_dialog_view(tab, action); });
  } else if (tab.edit_share) {
    dialog(app, "cloud-edit-share", tr("cloud.edit_share"), action, Kind::CloseEditShare,
           [&] { share_edit_view(tab, action); });
  } else if (tab.overwrite) {
    dialog(app, "cloud-overwrite", overwrite_title(*tab.overwrite), action, Kind::CancelOverwrite,
           [&] { overwrite_confirm_view(tab, action); });
  } else if (tab.download_conflict) {
    dialog(app, "cloud-conflict", tr_or("cloud.download_conflict_title", "An item already exists"), action,
           Kind::CancelDownloadConflict, [&] { download_conflict_view(tab, action); });
  } else if (tab.delete_confirm) {
    dialog(app, "cloud-delete",
           cloud_text("cloud.delete_title", "Delete \xE2\x80\x9C{name}\xE2\x80\x9D?", "name", tab.delete_confirm->entry.name),
           action, Kind::CancelDelete, [&] { delete_confirm_view(tab, action); });
  } else if (tab.revoke_confirm) {
    dialog(app, "cloud-revoke", tr_or("cloud.revoke_confirm_title", "Revoke shared link?"), action, Kind::CancelRevoke,
           [&] { revoke_confirm_view(tab, action); });
  }
}

// Must name the same records as the chain in dialogs(), because the browser learns from this
// result that a dialog is up.
bool dialog_open(const CloudTab& tab) {
  return tab.share_target || tab.edit_share || tab.overwrite || tab.download_conflict || tab.delete_confirm ||
         tab.revoke_confirm;
}

}  // namespace

// The page is built on the first call and then kept in app.cloud_tab.page, so the factory is asked
// just once. A given factory goes before the live runtime; with neither, the page is kept with
// null tasks and the hook below draws nothing for it.
CloudTab& app_cloud_tab(GuiApp& app, const CloudTasksFactory& factory) {
  auto& page = app.cloud_tab.page;
  if (!page) {
    std::shared_ptr<CloudTasks> tasks;
    if (factory) {
      tasks = factory(app);
    } else if (app.services.runtime) {
      tasks = live_cloud_tasks(app.services.runtime);
    }
    page = std::shared_ptr<CloudTab>(new_cloud_tab(app.cloud_tab.dest_dir, std::move(tasks), app.services.repaint));
  }
  return *page;
}

bool cloud_page(GuiApp& app, CloudTab& tab, Frame& frame) {
  const std::string signal = app.settings.signal;
  const runtime::SteadyTime now = frame.input.now;
  // The tab's switches are the mirrored settings.
  tab.quic_uploads = app.cloud_tab.quic;
  tab.http_lane = app.cloud_tab.http_mode;
  // An empty setting leaves the tab's own folder in place, and the copy at the end of the frame
  // then stores that folder as the setting.
  if (!app.cloud_tab.dest_dir.empty()) tab.download_dir = app.cloud_tab.dest_dir;

  // After the results: a finished speed test asks for its stored record in the same frame (the
  // window may draw no other frame before the answer wakes it).
  drain_cloud_results(tab, now, signal);
  if (tab.reload_speedtest_record) {
    // Cleared before the request goes out, so one finished test loads its record once and not on
    // each frame.
    tab.reload_speedtest_record = false;
    tab.tasks->load_record(CloudTaskArgs{tab_cloud_client(tab, signal), tab.result_tx});
  }
  cloud_auto_fetch(tab, signed_in(app), now, signal);
  if (cloud_tab_busy(tab)) frame.output.request_repaint(milliseconds(120));

  CloudAction action;
  // The browser runs before the dialogs and both write the same action, so a dialog's answer
  // replaces one set by the browser.
  cloud_browser_view(tab, action, dialog_open(tab), signed_in(app), now, escape_pressed(app));
  dialogs(app, tab, action);
  // Read before the dispatch, which moves the action away.
  const bool sign_in = action.kind == Kind::SignIn;
  dispatch_cloud_action(tab, std::move(action), now, signal);
  // What the action started (a download from a row's menu sends no result before it ends) keeps
  // the window drawing from this frame on.
  if (cloud_tab_busy(tab)) frame.output.request_repaint(milliseconds(120));
  // Copied back after the views and the dispatch, since the start of the next frame overwrites the
  // tab's switches with these settings.
  app.cloud_tab.quic = tab.quic_uploads;
  // A lane above 2 is not stored. With http_mode at 1 and a lane of 3, the setting stays 1 and the
  // next frame puts the tab back to 1.
  if (tab.http_lane <= 2) app.cloud_tab.http_mode = tab.http_lane;
  app.cloud_tab.dest_dir = tab.download_dir;  // the "Save to:" row's folder is the saved one
  return sign_in;
}

void register_cloud_tab(GuiApp& app, CloudTasksFactory factory) {
  app.hooks.cloud_page = [factory = std::move(factory)](GuiApp& a, Frame& frame) {
    CloudTab& tab = app_cloud_tab(a, factory);
    // cloud_page calls through tab.tasks without a check, so a page without tasks must stop here.
    if (!tab.tasks) return;
    ImGui::BeginChild("##cloud", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
    if (cloud_page(a, tab, frame)) {
      open_overlay(a, Overlay::Settings);
      a.settings_section = 1;  // the Profile section holds the account
    }
    // ImGui wants EndChild for each BeginChild whatever that returned, so no early return may come
    // between them.
    ImGui::EndChild();
  };
  // The cloud's card comes first on the activity page, before the storage one.
  auto& sections = app.transfer_views.activity_sections;
  // Each call inserts another card, so registration belongs once per app.
  sections.insert(sections.begin(), cloud_activity_section());
  register_cloud_account_usage(app);
}

}  // namespace nilvo::gui::views
