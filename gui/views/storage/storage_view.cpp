// The storage page's frame: the heading, the body (the integrations column beside the editor or
// the connection panel, each in its own scroll area), the bucket-missing row, the notices and at
// most one dialog. Every control reads the tab and records at most one action; text fields and
// check boxes are bound to the tab's own fields.

#include "gui/views/storage/storage_draw.hpp"

#include "core/text.hpp"
#include "drive/client.hpp"
#include "drive/drive_store.hpp"
#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/text_field.hpp"
#include "gui/toolkit/controls.hpp"
#include "gui/toolkit/key_log.hpp"
#include "gui/toolkit/modal.hpp"
#include "gui/toolkit/view_parts.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/views/storage/storage_activity.hpp"
#include "gui/views/storage/storage_names.hpp"
#include "platform/browser_launch.hpp"
#include "platform/file_picker.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <array>
#include <chrono>

namespace nilvo::gui::views::storage {

namespace draw {

bool field(const char* id, std::string& value, float width, const char* hint, bool masked, bool multiline) {
  ImGui::SetNextItemWidth(width);
  const bool changed = multiline ? toolkit::text_box(id, value, ImVec2(width, 90))
                                 : toolkit::text_field(id, value, masked ? ImGuiInputTextFlags_Password : 0, hint);
  toolkit::trace_last_item("field", id);
  return changed;
}

bool button_enabled(std::string_view text, bool enabled, std::string_view why) {
  ImGui::BeginDisabled(!enabled);
  const bool clicked = toolkit::button(text);
  ImGui::EndDisabled();
  if (!enabled) {
    toolkit::trace_last_item("disabled", text.substr(0, text.find("##")));
    if (!why.empty()) hover(why);
  }
  return clicked && enabled;
}

void hover(std::string_view text) {
  if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  views::hover_text(text);
  toolkit::trace_rect("tooltip", text, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

void label(std::string_view text, bool strong) { toolkit::label(text, toolkit::kBodySize, strong); }

std::string required(std::string text, bool is_required) { return is_required ? text + " *" : text; }

namespace {

using toolkit::Key;

// One row of the editor's grid: the label left, the input right.
void grid_label(std::string_view text) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::AlignTextToFramePadding();
  label(text, true);
  ImGui::TableNextColumn();
}

// The Google account's cell: the sign-in (or the wait for it) and the account it gave.
void drive_signin_control(IntegrationDraft& d, Cell& cell) {
  if (d.signin_waiting) {
    toolkit::spinner(7);
    ImGui::SameLine();
    label(tr_or("s3.gdrive_waiting", "Waiting for the browser sign-in…"));
    if (d.signin_url) {
      // The address to open by hand when no browser came up.
      std::string shown = *d.signin_url;
      ImGui::BeginDisabled();
      field("##signin_url", shown, 360);
      ImGui::EndDisabled();
      ImGui::SameLine();
      if (toolkit::button(tr_or("s3.copy_link", "Copy link"))) ImGui::SetClipboardText(d.signin_url->c_str());
    }
    if (toolkit::button(tr("common.cancel") + "##signin")) cell.set(ActionKind::CancelDriveSignIn);
    return;
  }
  const bool has_account = d.id.has_value() || (d.secret_touched && !d.secret.empty());
  if (toolkit::button(has_account ? tr_or("s3.gdrive_reconnect", "Re-connect Google account")
                                  : tr_or("s3.gdrive_signin", "Sign in with Google")))
    cell.set(ActionKind::DriveSignIn);
  if (has_account && !core::trim_unicode_space(d.access_key).empty()) {
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    ImGui::PushStyleColor(ImGuiCol_Text, kGreen);
    label(fill_placeholders(tr("s3.gdrive_connected_as"), {{"{email}", d.access_key}}), true);
    ImGui::PopStyleColor();
  }
}

}  // namespace

void editor_form(StorageTab& t, const StorageEnv& env, Cell& cell) {
  auto& d = *t.editor;
  const DraftForm form = draft_form(d.provider_id);
  views::heading(d.id ? tr("s3.edit_integration") : tr("s3.new_integration"));
  views::weak_text(tr_or("s3.required_hint", "Fields marked with * are required."));
  bool changed = false;
  ImGui::BeginDisabled(d.busy);
  if (!ImGui::BeginTable("##s3-form", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::EndDisabled();
    return;
  }
  grid_label(required(tr("s3.name"), true));
  if (d.focus_name) {
    ImGui::SetKeyboardFocusHere();
    d.focus_name = false;
  }
  changed |= field("##name", d.name, 360);
  grid_label(required(tr("s3.provider"), true));
  const auto* current = s3::parse_provider_id(d.provider_id);
  if (views::begin_combo("##provider", current != nullptr ? current->name : "Amazon S3", 360)) {
    for (const auto& row : s3::provider_catalogue()) {
      if (row.planned || !provider_available(row.id, env.drive_available)) continue;
      if (views::choice(row.name, row.id == d.provider_id)) {
        d.provider_id = std::string(row.id);
        d.dirty = true;
        cell.set(ActionKind::ProviderChanged);
      }
    }
    views::end_combo();
  }
  if (!form.google_drive) {
    grid_label(required(tr("s3.endpoint"), form.needs_endpoint));
    const std::string hint = tr(form.needs_endpoint ? "s3.endpoint_hint" : "s3.endpoint_hint_aws");
    changed |= field("##endpoint", d.endpoint, 360, hint.c_str());
    if (form.needs_region) {
      grid_label(tr("s3.region"));
      const std::string region_before = d.region;
      if (field("##region", d.region, 360, "us-east-1")) {
        region_changed(d, region_before);
        changed = true;
      }
    }
    grid_label(required(form.bucket_label, true));
    changed |= field("##bucket", d.bucket, 360, form.needs_credentials ? nullptr : "C:/data or /mnt/nas/share");
  } else {
    grid_label(required(tr_or("s3.gdrive_account", "Google account"), !d.id));
    drive_signin_control(d, cell);
  }
  grid_label(tr("s3.prefix"));
  const std::string prefix_hint = tr("s3.prefix_hint");
  changed |= field("##prefix", d.prefix, 360, prefix_hint.c_str());
  if (form.needs_credentials) {
    if (form.needs_access_key) {
      grid_label(required(form.access_key_label, true));
      changed |= field("##access_key", d.access_key, 360);
    }
    grid_label(required(form.secret_label, !d.id));
    const std::string secret_hint = d.id ? tr("s3.secret_hint_edit") : std::string();
    if (field("##secret", d.secret, 360, d.id ? secret_hint.c_str() : nullptr, !form.secret_multiline,
              form.secret_multiline)) {
      d.secret_touched = true;
      changed = true;
    }
    grid_label(tr("s3.options"));
    changed |= views::checkbox(tr("s3.path_style"), &d.path_style);
    changed |= views::checkbox(tr("s3.allow_http"), &d.allow_http);
    if (form.supports_checksum) changed |= views::checkbox(tr("s3.checksum"), &d.checksum);
  }
  ImGui::EndTable();
  ImGui::EndDisabled();
  if (changed) d.dirty = true;
  if (form.google_drive) {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 560);
    views::weak_text(tr_or("s3.gdrive_hint", "nilvo sees only the files it uploaded to your Drive (plus files you "
                                             "explicitly open to it) — never the rest of your Drive."));
    ImGui::PopTextWrapPos();
  }
  if (d.allow_http) {
    // A tinted box (the warning's colour under its text).
    const toolkit::Rgba tint{220, 160, 60, 40};
    FrameStyle style;
    style.margin = 8;
    style.rounding = 6;
    style.fill = tint;
    framed(style, [] {
      views::coloured_text(tr_or("s3.http_warning", "Unencrypted HTTP can expose credentials and file contents. Use "
                                                    "it only for a trusted local endpoint."),
                           kAmber);
    });
  }
  const auto invalid = validate_draft(d);
  if (button_enabled(tr("common.save"), !invalid && !d.busy)) cell.set(ActionKind::SaveEditor);
  views::hover_text(tr_or("s3.save_shortcut", "Save connection (Ctrl+Enter)"));
  ImGui::SameLine();
  if (toolkit::button(tr("common.cancel"))) cell.set(ActionKind::CancelEditor);
  ImGui::SameLine();
  if (button_enabled(tr("s3.test_connection"), !d.busy)) cell.set(ActionKind::TestConnection);
  if (d.busy) {
    ImGui::SameLine();
    toolkit::spinner(7);
  }
  if (d.test_result) {
    ImGui::SameLine();
    views::coloured_text(tr(*d.test_result ? "s3.reachable" : "s3.failed"), *d.test_result ? kGreen : kRed);
  }
  if (invalid) views::weak_text(*invalid);
  // A refused save keeps the reason the line above already gives: it is shown once.
  if (d.error && d.error != invalid) views::coloured_text(*d.error, kRed);
  const auto& keys = toolkit::tk().keys;
  if (!invalid && keys.pressed_with_command(Key::Enter)) cell.set(ActionKind::SaveEditor);
  if (keys.pressed(Key::Escape)) cell.set(ActionKind::CancelEditor);
}


}  // namespace draw

namespace {

using namespace draw;
using toolkit::Key;

template <class Body>
void dialog(const char* id, std::string_view title, Cell& cell, ActionKind on_escape, Body&& body) {
  if (toolkit::begin_modal(id, title, toolkit::kDimLight)) body();
  toolkit::end_modal();
  if (toolkit::tk().keys.pressed(Key::Escape)) cell.set(on_escape);
}

// A conflict's answers: Keep both (none for a rename), Replace (destructive), Cancel.
void conflict_buttons(Cell& cell, std::optional<ActionKind> keep, ActionKind replace, ActionKind cancel) {
  vgap(12);
  if (keep) {
    if (toolkit::button(tr_or("s3.keep_both", "Keep both"))) cell.set(*keep);
    ImGui::SameLine();
  }
  if (filled_button(tr_or("s3.replace", "Replace"), kDestructiveFill)) cell.set(replace);
  ImGui::SameLine();
  if (toolkit::button(tr("common.cancel"))) cell.set(cancel);
}

void wrapped(std::string_view text, float width, bool strong = true) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  label(text, strong);
  ImGui::PopTextWrapPos();
}

// The delete dialog's row: the red Delete, then Cancel.
void delete_dialog_buttons(Cell& cell) {
  if (filled_button(tr("common.delete"), kDestructiveFill)) cell.set(ActionKind::ConfirmDelete);
  ImGui::SameLine();
  if (toolkit::button(tr("common.cancel"))) cell.set(ActionKind::CancelDelete);
}

// The row's name and key, what the deletion removes (by the folder flag), then the buttons.
void delete_dialog_body(const StorageEntry& e, Cell& cell) {
  ImGui::Dummy(ImVec2(420, 0));
  wrapped(e.name, 420);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 420);
  toolkit::label(e.key, toolkit::kMonospaceSize, false);
  ImGui::PopTextWrapPos();
  vgap(8);
  wrapped(e.is_dir ? tr_or("s3.delete_folder_body",
                           "Every object under this folder prefix will be permanently deleted. This cannot be undone.")
                   : tr_or("s3.delete_object_body", "This object will be permanently deleted. This cannot be undone."),
          420);
  vgap(12);
  delete_dialog_buttons(cell);
}

void dialogs(StorageTab& t, Cell& cell) {
  if (t.remove_confirm_id) {
    const Profile* p = nullptr;
    for (const auto& x : t.profiles)
      if (x.id == *t.remove_confirm_id) p = &x;
    if (p == nullptr) {
      if (toolkit::tk().keys.pressed(Key::Escape)) cell.set(ActionKind::CancelRemoveIntegration);
      return;
    }
    dialog("s3-remove", tr_or("s3.remove_integration_title", "Remove integration?"), cell,
           ActionKind::CancelRemoveIntegration, [&] { remove_dialog_body(*p, cell); });
    return;
  }
  if (t.delete_confirm) {
    if (*t.delete_confirm >= t.entries.size()) {
      if (toolkit::tk().keys.pressed(Key::Escape)) cell.set(ActionKind::CancelDelete);
      return;
    }
    const auto& e = t.entries[*t.delete_confirm];
    dialog("s3-delete",
           e.is_dir ? tr_or("s3.delete_folder_title", "Delete folder and its contents?")
                    : tr_or("s3.delete_object_title", "Delete object?"),
           cell, ActionKind::CancelDelete, [&] { delete_dialog_body(e, cell); });
    return;
  }
  if (t.unsaved_dialog) {
    dialog("s3-unsaved", tr_or("s3.unsaved_changes_title", "Discard unsaved changes?"), cell, ActionKind::KeepEditing,
           [&] {
             ImGui::Dummy(ImVec2(380, 0));
             wrapped(tr_or("s3.unsaved_changes_body", "Changes to this connection have not been saved."), 380);
             vgap(12);
             if (toolkit::button(tr_or("s3.discard_changes", "Discard changes"))) cell.set(ActionKind::DiscardEditor);
             ImGui::SameLine();
             if (toolkit::button(tr_or("s3.keep_editing", "Keep editing"))) cell.set(ActionKind::KeepEditing);
           });
    return;
  }
  if (t.pending_rename) {
    const auto& rename = *t.pending_rename;
    dialog("s3-remote-conflict", tr_or("s3.remote_conflict_title", "An item with this name already exists"), cell,
           ActionKind::CancelRemoteConflict, [&] {
             ImGui::Dummy(ImVec2(420, 0));
             wrapped(fill_placeholders(tr("s3.rename_to"), {{"{name}", rename.entry.name}}), 420, false);
             wrapped(rename.name, 420);  // a long name wraps within the dialog, never widens it
             conflict_buttons(cell, std::nullopt, ActionKind::ReplaceRemote, ActionKind::CancelRemoteConflict);
           });
    return;
  }
  if (t.pending_upload) {
    const auto& up = *t.pending_upload;
    dialog("s3-remote-conflict", tr_or("s3.remote_conflict_title", "An item with this name already exists"), cell,
           ActionKind::CancelRemoteConflict, [&] {
             ImGui::Dummy(ImVec2(420, 0));
             wrapped(up.remote_name, 420);
             wrapped(tr_or("s3.remote_conflict_body",
                           "Replace the remote item, keep both with a numbered name, or cancel the upload."),
                     420);
             if (up.is_dir)
               wrapped(tr_or("s3.replace_folder_hint",
                             "Replacing a folder merges its contents and replaces files with matching names."),
                       420, false);
             conflict_buttons(cell, ActionKind::KeepBothRemote, ActionKind::ReplaceRemote,
                              ActionKind::CancelRemoteConflict);
           });
    return;
  }
  if (t.pending_download) {
    const auto& down = *t.pending_download;
    dialog("s3-local-conflict", tr_or("s3.local_conflict_title", "An item already exists at the destination"), cell,
           ActionKind::CancelLocalConflict, [&] {
             ImGui::Dummy(ImVec2(440, 0));
             wrapped(down.entry.name, 440);
             wrapped(down.target.string(), 440, false);
             wrapped(tr_or("s3.local_conflict_body",
                           "Replace the local item, keep both with a numbered name, or cancel the download."),
                     440);
             if (down.entry.is_dir)
               wrapped(tr_or("s3.replace_local_folder_hint",
                             "Replacing a folder merges its contents and replaces files with matching names."),
                       440, false);
             conflict_buttons(cell, ActionKind::KeepBothLocal, ActionKind::ReplaceLocal,
                              ActionKind::CancelLocalConflict);
           });
  }
}

// The missing bucket's row: its line and its Create button's text (none without a missing bucket),
// and whether both fit on one line of `width`; else the line wraps and a plain Create button goes
// under it.
struct BucketRow {
  std::string text, create;
  bool one_line = true;
};
std::optional<BucketRow> bucket_row(const StorageTab& t, float width) {
  if (!t.missing_bucket_id) return std::nullopt;
  std::string bucket;
  for (const auto& p : t.profiles)
    if (p.id == *t.missing_bucket_id) bucket = p.bucket;
  BucketRow r{fill_placeholders(tr("s3.bucket_missing"), {{"{bucket}", bucket}}),
              fill_placeholders(tr("s3.create_bucket"), {{"{bucket}", bucket}})};
  r.one_line = toolkit::text_width(r.text) + ImGui::GetStyle().ItemSpacing.x + toolkit::text_width(r.create, true) <= width;
  if (!r.one_line) r.create = tr("common.create");  // the line above names it
  return r;
}

// The rows under the page's body, measured as they will be drawn: the bucket row, the status
// wrapped at the page's width, and the error wrapped beside its dismiss button, at most six
// lines high (a longer one scrolls in its own area).
struct NoticeRows {
  float height = 0;
  float error_width = 0, error_height = 0;
};
NoticeRows notice_rows(const StorageTab& t) {
  NoticeRows r;
  const ImGuiStyle& style = ImGui::GetStyle();
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::PushFont(toolkit::tk().fonts.at(toolkit::kBodySize));
  const float line = ImGui::GetTextLineHeightWithSpacing();
  auto wrapped = [](const std::string& text, float w) { return ImGui::CalcTextSize(text.c_str(), nullptr, false, w).y; };
  r.height = 12;
  if (const auto row = bucket_row(t, width)) {
    r.height += 6 + ImGui::GetFrameHeight() + style.ItemSpacing.y;
    if (!row->one_line) r.height += wrapped(row->text, width) + style.ItemSpacing.y;
  }
  if (t.status) r.height += 6 + wrapped(*t.status, width) + style.ItemSpacing.y;
  if (t.error) {
    const float dismiss = toolkit::text_width(tr("s3.dismiss")) + 8 + style.ItemSpacing.x;
    r.error_width = std::max(120.0f, width - dismiss);
    const float text = wrapped("\xE2\x9C\x95 " + *t.error, r.error_width) + style.ItemSpacing.y;
    r.error_height = std::max(ImGui::GetFrameHeight(), std::min(text, 6 * line));
    r.height += 6 + r.error_height + style.ItemSpacing.y;
  }
  ImGui::PopFont();
  return r;
}

bool dialog_open(const StorageTab& t) {
  return t.remove_confirm_id || t.delete_confirm || t.unsaved_dialog || t.pending_upload || t.pending_download ||
         t.pending_rename;
}

}  // namespace

std::optional<StorageAction> draw_storage_page(StorageTab& t, const StorageEnv& env) {
  Cell cell;
  const bool modal = dialog_open(t);
  ImGui::BeginDisabled(modal);
  heading_row(t, cell);
  vgap(6);
  ImGui::Separator();
  vgap(6);
  if (t.load_error) views::coloured_text("\xE2\x9A\xA0 " + *t.load_error, kRed);
  // Room below the body for the bucket row, the status and the error row, as tall as they are
  // drawn: a long error wraps (and scrolls past a few lines), it never goes under the window.
  const NoticeRows rows = notice_rows(t);
  const float body = std::max(160.0f, ImGui::GetContentRegionAvail().y - rows.height);
  ImGui::BeginChild("##s3-list", ImVec2(t.list_collapsed ? 30.0f : 220.0f, body), false);
  integrations_column(t, cell);
  ImGui::EndChild();
  ImGui::SameLine(0, 6);
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  ImGui::SameLine(0, 6);
  // The editor and the panel keep a scroll position each.
  ImGui::BeginChild(t.editor ? "##s3-editor" : "##s3-main", ImVec2(0, body), false);
  if (t.editor) {
    editor_form(t, env, cell);
  } else {
    connection_panel(t, cell);
  }
  ImGui::EndChild();
  if (const auto row = bucket_row(t, ImGui::GetContentRegionAvail().x)) {
    // A long name (a folder's path) wraps, and its Create button goes under it: never off the page.
    vgap(6);
    ImGui::AlignTextToFramePadding();
    ImGui::PushStyleColor(ImGuiCol_Text, kAmber);
    ImGui::PushTextWrapPos(0.0f);
    label(row->text, true);
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    if (row->one_line) ImGui::SameLine();
    if (button_enabled(row->create, !t.creating_bucket)) cell.set(ActionKind::CreateBucket);
    if (t.creating_bucket) {
      ImGui::SameLine();
      toolkit::spinner(7);
    }
  }
  if (t.status) {
    vgap(6);
    views::coloured_text(*t.status, kGreen);
  }
  if (t.error) {
    vgap(6);
    ImGui::BeginChild("##s3-error", ImVec2(rows.error_width, rows.error_height), false);
    ImGui::PushStyleColor(ImGuiCol_Text, kRed);
    ImGui::PushTextWrapPos(0.0f);
    label("\xE2\x9C\x95 " + *t.error, true);
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::EndChild();
    ImGui::SameLine();
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, 1));
    if (toolkit::button(tr("s3.dismiss"))) cell.set(ActionKind::DismissError);
    ImGui::PopStyleVar();
  }
  ImGui::EndDisabled();
  if (modal) cell.action.reset();  // the page takes no input under a dialog
  dialogs(t, cell);
  return cell.action;
}

StorageEnv desktop_storage_env(GuiApp& app) {
  StorageEnv env;
  if (app.services.runtime) env.executor = app.services.runtime->executor();
  env.connect_options.google_drive = drive::open_drive_store;
  // A local folder that is not there is reported missing (its Create is offered), not made by a
  // test or a connect.
  env.connect_options.make_local_folder = false;
  env.drive_available = drive::drive_oauth_config().has_value();
  env.pick = [](bool folder) {
    std::vector<std::filesystem::path> paths;
    // Files are picked for an upload only: the dialog says so (its default title speaks of a send).
    auto chosen = platform::run_file_dialog(folder, folder ? std::string() : tr("s3.pick_upload_title"));
    if (!chosen) return paths;
    for (auto& path : *chosen) paths.emplace_back(std::move(path));
    if (folder && paths.size() > 1) paths.resize(1);
    return paths;
  };
  env.open_url = [](const std::string& url) { return platform::open_browser(url).has_value(); };
  return env;
}

void s3_tab_view(GuiApp& app, StoragePage& page) {
  if (!page.tab) {
    std::vector<InterfaceChoice> interfaces;
    for (const auto& iface : app.interfaces)
      interfaces.push_back({iface.name, iface.addr.to_string(), iface.usable, iface.is_virtual});
    auto repaint = app.services.repaint;
    page.tab = init_storage_tab(page.env, app.storage_tab.dest_dir, std::move(interfaces), [repaint] {
      if (repaint) repaint->request();
    });
    page.tab->parallel = std::clamp<std::uint64_t>(app.storage_tab.parallelism, 1, 32);
    page.tab->multiconnect = app.storage_tab.multipath;
    if (app.storage_tab.ifaces) page.tab->multiconnect_addrs = *app.storage_tab.ifaces;
  }
  StorageTab& t = *page.tab;
  apply_storage_messages(t, page.env);
  if (storage_busy(t) || !t.transfers.empty()) toolkit::tk().request_repaint(std::chrono::milliseconds(120));
  auto action = draw_storage_page(t, page.env);
  if (action) run_storage_action(t, page.env, *action);
  // The tab's settings are the record's mirrored ones (saved with the others).
  app.storage_tab.dest_dir = t.download_dir;
  app.storage_tab.parallelism = t.parallel;
  app.storage_tab.multipath = t.multiconnect;
  // An address list is written once there is one, so that an untouched page saves nothing.
  if (app.storage_tab.ifaces || !t.multiconnect_addrs.empty()) app.storage_tab.ifaces = t.multiconnect_addrs;
}

void register_storage_tab(GuiApp& app) {
  auto page = std::make_shared<StoragePage>();
  page->env = desktop_storage_env(app);
  app.hooks.storage_page = [page](GuiApp& a, Frame&) { s3_tab_view(a, *page); };
  // Another account drops the tab (its transfers stopped: nothing runs unseen); the next frame
  // builds it from the new profile. A new key of the same account (the profile sealed) keeps a
  // tab with work under way, its integrations read again and its settings the reloaded ones.
  auto previous = app.modal_hooks.reload_family_state;
  app.modal_hooks.reload_family_state = [page, previous](GuiApp& a, ProfileReload kind) {
    if (previous) previous(a, kind);
    if (!page->tab) return;
    StorageTab& t = *page->tab;
    if (kind == ProfileReload::Key && storage_work_under_way(t)) {
      t.download_dir = a.storage_tab.dest_dir;
      t.parallel = std::clamp<std::uint64_t>(a.storage_tab.parallelism, 1, 32);
      t.multiconnect = a.storage_tab.multipath;
      if (a.storage_tab.ifaces) t.multiconnect_addrs = *a.storage_tab.ifaces;
      reload_integrations(t, page->env);
      return;
    }
    run_storage_action(t, page->env, StorageAction{ActionKind::CancelAllTransfers, 0, {}});
    page->tab.reset();
  };
  register_storage_activity(app, page);
}

}  // namespace nilvo::gui::views::storage
