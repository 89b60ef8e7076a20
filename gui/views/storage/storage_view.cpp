// The storage page's thin draw: every control reads the tab and records at most one action;
// text fields and check boxes are bound to the tab's own fields.

#include "gui/views/storage/storage_page.hpp"

#include "drive/client.hpp"
#include "drive/drive_store.hpp"
#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/key_log.hpp"
#include "gui/toolkit/modal.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/toolkit/controls.hpp"
#include "gui/views/storage/storage_activity.hpp"
#include "gui/views/storage/storage_names.hpp"
#include "platform/browser_launch.hpp"
#include "platform/file_picker.hpp"
#include "runtime/clock.hpp"

#include <imgui.h>

#include <array>
#include <chrono>

namespace nilvo::gui::views::storage {

namespace {

using toolkit::Key;

const ImVec4 kGreen{90 / 255.f, 170 / 255.f, 100 / 255.f, 1};
const ImVec4 kRed{220 / 255.f, 80 / 255.f, 80 / 255.f, 1};
const ImVec4 kAmber{220 / 255.f, 160 / 255.f, 60 / 255.f, 1};

// Records an action; a later one in the frame replaces it.
struct Cell {
  std::optional<StorageAction> action;
  void set(ActionKind kind, std::size_t index = 0, std::string text = {}) { action = StorageAction{kind, index, std::move(text)}; }
};

bool field(const char* id, std::string& value, float width, const char* hint = nullptr, bool masked = false,
           bool multiline = false) {
  std::array<char, 4096> buffer{};
  value.copy(buffer.data(), std::min(value.size(), buffer.size() - 1));
  ImGui::SetNextItemWidth(width);
  bool changed = false;
  if (multiline) {
    changed = ImGui::InputTextMultiline(id, buffer.data(), buffer.size(), ImVec2(width, 90));
  } else {
    const ImGuiInputTextFlags flags = masked ? ImGuiInputTextFlags_Password : 0;
    changed = hint != nullptr ? ImGui::InputTextWithHint(id, hint, buffer.data(), buffer.size(), flags)
                              : ImGui::InputText(id, buffer.data(), buffer.size(), flags);
  }
  toolkit::trace_last_item("field", id);
  if (changed) value = buffer.data();
  return changed;
}

bool button_enabled(std::string_view text, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  const bool clicked = toolkit::button(text);
  ImGui::EndDisabled();
  return clicked && enabled;
}

void label(std::string_view text) { toolkit::label(text, toolkit::kBodySize, false); }

std::string required(std::string text, bool is_required) { return is_required ? text + " *" : text; }

// --- integrations ---------------------------------------------------------------------------

void header_row(StorageTab& t, Cell& cell) {
  toolkit::label(tr("s3.title"), 22);
  ImGui::SameLine();
  if (!t.editor && toolkit::button(tr("s3.new_integration_button"))) cell.set(ActionKind::NewIntegration);
}

// One row per integration, each of the same height whichever is selected: a row that grew
// under the chosen one would slide the rows below it, and a second click (a double click on a
// name) would land on what slid under the pointer. What acts on the selected integration is in
// its connection row, above the browser.
void integrations_list(StorageTab& t, Cell& cell) {
  if (t.list_collapsed) {
    if (toolkit::button("»")) t.list_collapsed = false;
    return;
  }
  if (t.profiles.empty() && !t.profiles_loading) {
    // Wrapped within the list's column: unwrapped it ran under the connection panel beside it.
    ImGui::PushTextWrapPos(0.0f);
    views::weak_text(tr("s3.empty_integrations"));
    ImGui::PopTextWrapPos();
  }
  for (std::size_t i = 0; i < t.profiles.size(); ++i) {
    const auto& p = t.profiles[i];
    ImGui::PushID(static_cast<int>(i));
    if (views::choice(p.name, t.selected_id == p.id)) cell.set(ActionKind::SelectIntegration, i);
    const auto* row = s3::parse_provider_id(p.provider_id);
    views::small_weak(row != nullptr ? std::string(row->name) : p.provider_id);
    ImGui::PopID();
  }
  if (ImGui::Button("«")) t.list_collapsed = true;
}

// The selected integration's connection row at the top of the connection panel: its name and
// provider, Connect (Cancel while connecting, Disconnect once connected), Edit and Remove.
void connection_row(StorageTab& t, Cell& cell) {
  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < t.profiles.size(); ++i)
    if (t.selected_id == t.profiles[i].id) index = i;
  if (!index) return;
  const auto& p = t.profiles[*index];
  const auto* row = s3::parse_provider_id(p.provider_id);
  std::string provider = row != nullptr ? std::string(row->name) : p.provider_id;
  if (!p.bucket.empty()) provider += " \xC2\xB7 " + p.bucket;
  ImGui::BeginGroup();
  toolkit::label(p.name, toolkit::kBodySize);
  views::small_weak(provider);
  ImGui::EndGroup();
  ImGui::SameLine(0, 16);
  if (t.connected_id == p.id) {
    if (toolkit::button(tr("s3.disconnect"))) cell.set(ActionKind::Disconnect);
  } else if (t.connecting_id == p.id) {
    if (toolkit::button(tr("common.cancel"))) cell.set(ActionKind::Disconnect);
    ImGui::SameLine();
    toolkit::spinner(7);
    ImGui::SameLine();
    label(tr("s3.connecting"));
  } else if (toolkit::button(tr_or("s3.connect", "Connect"))) {
    cell.set(ActionKind::Connect, *index);
  }
  ImGui::SameLine();
  if (toolkit::button(tr("s3.edit_integration"))) cell.set(ActionKind::EditIntegration, *index);
  ImGui::SameLine();
  if (toolkit::button(tr_or("s3.remove", "Remove"))) cell.set(ActionKind::AskRemoveIntegration, *index);
  ImGui::Separator();
}

void editor_form(StorageTab& t, const StorageEnv& env, Cell& cell) {
  auto& d = *t.editor;
  const DraftForm form = draft_form(d.provider_id);
  views::heading(d.id ? tr("s3.edit_integration") : tr("s3.new_integration"));
  views::weak_text(tr_or("s3.required_hint", "Fields marked with * are required."));
  bool changed = false;
  ImGui::BeginDisabled(d.busy);
  label(required(tr("s3.name"), true));
  if (d.focus_name) {
    ImGui::SetKeyboardFocusHere();
    d.focus_name = false;
  }
  changed |= field("##name", d.name, 360);
  label(required(tr("s3.provider"), true));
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
    label(required(tr("s3.endpoint"), form.needs_endpoint));
    const std::string hint = tr(form.needs_endpoint ? "s3.endpoint_hint" : "s3.endpoint_hint_aws");
    changed |= field("##endpoint", d.endpoint, 360, hint.c_str());
    if (form.needs_region) {
      label(tr("s3.region"));
      const std::string region_before = d.region;
      if (field("##region", d.region, 360, "us-east-1")) {
        region_changed(d, region_before);
        changed = true;
      }
    }
    label(required(form.bucket_label, true));
    changed |= field("##bucket", d.bucket, 360, form.needs_credentials ? nullptr : "C:/data or /mnt/nas/share");
  } else {
    label(required(tr("s3.gdrive_account"), !d.id));
    if (d.signin_waiting) {
      toolkit::spinner(7);
      ImGui::SameLine();
      label(tr("s3.gdrive_waiting"));
      if (d.signin_url) {
        // The address to open by hand when no browser came up.
        std::string shown = *d.signin_url;
        ImGui::BeginDisabled();
        field("##signin_url", shown, 360);
        ImGui::EndDisabled();
        ImGui::SameLine();
        if (toolkit::button(tr_or("s3.copy_link", "Copy link"))) ImGui::SetClipboardText(d.signin_url->c_str());
      }
      if (toolkit::button(tr("common.cancel"))) cell.set(ActionKind::CancelDriveSignIn);
    } else {
      if (!d.access_key.empty()) label(fill_placeholders(tr("s3.gdrive_connected_as"), {{"{email}", d.access_key}}));
      if (toolkit::button(tr(d.access_key.empty() ? "s3.gdrive_signin" : "s3.gdrive_reconnect")))
        cell.set(ActionKind::DriveSignIn);
    }
  }
  label(tr("s3.prefix"));
  const std::string prefix_hint = tr("s3.prefix_hint");
  changed |= field("##prefix", d.prefix, 360, prefix_hint.c_str());
  if (form.needs_credentials) {
    if (form.needs_access_key) {
      label(required(form.access_key_label, true));
      changed |= field("##access_key", d.access_key, 360);
    }
    label(required(form.secret_label, !d.id));
    const std::string secret_hint = d.id ? tr("s3.secret_hint_edit") : std::string();
    if (field("##secret", d.secret, 360, d.id ? secret_hint.c_str() : nullptr, !form.secret_multiline,
              form.secret_multiline)) {
      d.secret_touched = true;
      changed = true;
    }
    label(tr("s3.options"));
    changed |= views::checkbox(tr("s3.path_style"), &d.path_style);
    changed |= views::checkbox(tr("s3.allow_http"), &d.allow_http);
    if (form.supports_checksum) changed |= views::checkbox(tr("s3.checksum"), &d.checksum);
  }
  ImGui::EndDisabled();
  if (changed) d.dirty = true;
  if (form.google_drive) views::weak_text(tr("s3.gdrive_hint"));
  if (d.allow_http)
    views::coloured_text(tr_or("s3.http_warning", "Unencrypted HTTP can expose credentials and file contents. Use it "
                                                  "only for a trusted local endpoint."),
                         kAmber);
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

// --- the browser ------------------------------------------------------------------------------

void tuning_controls(StorageTab& t, Cell& cell) {
  const bool busy = tab_busy(t);
  label(tr("s3.parallel"));
  ImGui::SameLine();
  int parallel = static_cast<int>(t.parallel);
  ImGui::SetNextItemWidth(80);
  if (ImGui::DragInt("##parallel", &parallel, 0.2f, 1, 32)) t.parallel = static_cast<std::uint64_t>(std::clamp(parallel, 1, 32));
  views::hover_text(tr("s3.parallel_tip"));
  ImGui::SameLine();
  if (button_enabled(t.autotune_running ? tr("s3.tuning") : tr("s3.auto"), !busy)) cell.set(ActionKind::Autotune);
  views::hover_text(tr("s3.auto_tip"));
  ImGui::SameLine();
  if (button_enabled(t.speedtest_running ? tr("s3.testing") : tr("s3.speedtest"), !busy)) cell.set(ActionKind::RunSpeedTest);
  views::hover_text(tr("s3.speedtest_tip"));
  if (t.speedtest_result) {
    ImGui::SameLine();
    label(fill_placeholders(tr("s3.speedtest_result"), {{"{up}", format_rate(t.speedtest_result->upload_rate)},
                                                        {"{down}", format_rate(t.speedtest_result->download_rate)}}));
  }
  ImGui::SameLine();
  views::checkbox(tr("s3.multiconnect"), &t.multiconnect);
  views::hover_text(tr("s3.multiconnect_tip"));
  if (t.multiconnect) {
    for (const auto& iface : t.interfaces) {
      const bool chosen = std::find(t.multiconnect_addrs.begin(), t.multiconnect_addrs.end(), iface.addr) !=
                          t.multiconnect_addrs.end();
      bool on = chosen;
      if (views::checkbox(iface.name + " " + iface.addr, &on)) {
        if (on) {
          t.multiconnect_addrs.push_back(iface.addr);
        } else {
          std::erase(t.multiconnect_addrs, iface.addr);
        }
      }
    }
  }
}

void breadcrumb_bar(StorageTab& t, Cell& cell, bool enabled) {
  const std::string root = t.connection ? t.connection->profile.bucket : std::string();
  if (button_enabled(root.empty() ? "/" : root, enabled)) cell.set(ActionKind::Navigate, 0, "");
  std::string path;
  std::string_view rest = t.prefix;
  while (!rest.empty()) {
    const auto cut = rest.find('/');
    const std::string_view part = rest.substr(0, cut);
    path = join_remote_path(path, part);
    ImGui::SameLine();
    label("/");
    ImGui::SameLine();
    ImGui::PushID(path.c_str());
    if (button_enabled(part, enabled)) cell.set(ActionKind::Navigate, 0, path);
    ImGui::PopID();
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
}

void file_table(StorageTab& t, Cell& cell) {
  const bool editable = items_editable(t);
  const bool busy = tab_busy(t);
  if (t.new_folder_open) {
    label(tr("s3.new_folder_label"));
    ImGui::SameLine();
    ImGui::SetKeyboardFocusHere();
    field("##new_folder", t.new_folder_text, 260);
    const auto& keys = toolkit::tk().keys;
    if (keys.pressed(Key::Enter)) cell.set(ActionKind::CreateFolder);
    if (keys.pressed(Key::Escape)) cell.set(ActionKind::CancelNewFolder);
  }
  const auto rows = visible_entries(t);
  if (rows.empty() && !t.listing) {
    label(tr("s3.empty"));
    views::weak_text(tr("s3.empty_body"));
  }
  if (!ImGui::BeginTable("##listing", 4, ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollY, ImVec2(0, 0))) return;
  ImGui::TableSetupColumn(tr("s3.column_name").c_str());
  ImGui::TableSetupColumn(tr("s3.column_size").c_str(), ImGuiTableColumnFlags_WidthFixed, 90);
  ImGui::TableSetupColumn(tr("s3.column_modified").c_str(), ImGuiTableColumnFlags_WidthFixed, 130);
  ImGui::TableSetupColumn(tr("s3.column_actions").c_str(), ImGuiTableColumnFlags_WidthFixed, 300);
  ImGui::TableHeadersRow();
  for (const std::size_t i : rows) {
    const auto& e = t.entries[i];
    ImGui::PushID(static_cast<int>(i));
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    if (t.rename_index == i) {
      ImGui::SetKeyboardFocusHere();
      field("##rename", t.rename_text, 240);
      // The request takes effect on the next frame: drawn at once rather than with the first key
      // (this toolkit drops the keys of the frame a field becomes active in). Traced while active.
      if (ImGui::IsItemActive()) {
        toolkit::trace_last_item("field-active", "##rename");
      } else {
        toolkit::tk().request_repaint(std::chrono::milliseconds(0));
      }
      const auto& keys = toolkit::tk().keys;
      if (keys.pressed(Key::Enter)) cell.set(ActionKind::ConfirmRename);
      if (keys.pressed(Key::Escape)) cell.set(ActionKind::CancelRename);
    } else if (e.is_dir) {
      if (button_enabled("▤ " + e.name, !busy)) cell.set(ActionKind::OpenFolder, i, e.name);
    } else {
      toolkit::label("□ " + e.name, toolkit::kBodySize, false);
    }
    ImGui::TableNextColumn();
    if (!e.is_dir) label(format_size(static_cast<std::int64_t>(std::min<std::uint64_t>(e.size, INT64_MAX))));
    ImGui::TableNextColumn();
    if (e.modified) label(listing_time_text(*e.modified));
    ImGui::TableNextColumn();
    if (button_enabled(e.is_dir ? tr("s3.download_folder") : tr("s3.download"), !busy))
      cell.set(e.is_dir ? ActionKind::DownloadFolder : ActionKind::DownloadFile, i);
    ImGui::SameLine();
    if (!e.is_dir && button_enabled(tr("s3.rename"), editable)) cell.set(ActionKind::StartRename, i);
    if (!e.is_dir) ImGui::SameLine();
    if (button_enabled(tr_or("common.delete", "Delete"), editable)) cell.set(ActionKind::AskDelete, i);
    ImGui::PopID();
  }
  ImGui::EndTable();
}

void transfers_section(StorageTab& t, Cell& cell) {
  if (t.transfers.empty()) return;
  label(fill_placeholders(tr("s3.transfers_n"), {{"{n}", std::to_string(t.transfers.size())}}));
  ImGui::SameLine();
  if (toolkit::button(tr("s3.cancel_all"))) cell.set(ActionKind::CancelAllTransfers);
  const auto now = runtime::now();
  for (const auto& line : s3_transfer_progress(t, now)) {
    ImGui::PushID(static_cast<int>(line.id));
    label(line.label);
    const float fraction = line.total > 0 ? static_cast<float>(line.done) / static_cast<float>(line.total) : 0.0f;
    const std::string frac = fill_placeholders(
        tr("s3.progress_frac"), {{"{done}", format_size(static_cast<std::int64_t>(line.done))},
                                 {"{total}", format_size(static_cast<std::int64_t>(line.total))}});
    ImGui::ProgressBar(fraction, ImVec2(260, 0), frac.c_str());
    ImGui::SameLine();
    label(fill_placeholders(tr("s3.rate_line"), {{"{speed}", format_rate(line.bps)}}));
    ImGui::SameLine();
    if (toolkit::button(tr("common.cancel"))) cell.set(ActionKind::CancelTransfer, line.id);
    ImGui::PopID();
  }
  // The per-address lines of the newest transfer over several addresses.
  const auto& newest = t.transfers.back();
  if (newest.nic_stats) {
    for (const auto& nic : s3::nic_progress(*newest.nic_stats))
      views::small_weak(nic.ip + "  " + format_size(static_cast<std::int64_t>(nic.bytes)) + "  " + format_rate(nic.bps));
  }
}

void connection_panel(StorageTab& t, Cell& cell) {
  connection_row(t, cell);
  if (!t.connection) {
    if (!t.connecting) views::weak_text(tr("s3.main_hint"));
    return;
  }
  const bool busy = tab_busy(t);
  breadcrumb_bar(t, cell, !busy);
  if (button_enabled(tr("s3.nav_up"), !busy && !t.prefix.empty())) cell.set(ActionKind::FolderUp);
  ImGui::SameLine();
  if (button_enabled(tr_or("s3.refresh", "Refresh"), !busy)) cell.set(ActionKind::Refresh);
  ImGui::SameLine();
  if (button_enabled(tr("s3.upload_file"), !busy && !t.picking)) cell.set(ActionKind::UploadFile);
  ImGui::SameLine();
  if (button_enabled(tr("s3.upload_folder"), !busy && !t.picking)) cell.set(ActionKind::UploadFolder);
  views::hover_text(tr("s3.upload_folder_tip"));
  ImGui::SameLine();
  if (button_enabled(tr("s3.new_folder"), !busy)) cell.set(ActionKind::StartNewFolder);
  if (t.listing) {
    ImGui::SameLine();
    toolkit::spinner(7);
    ImGui::SameLine();
    label(tr("s3.listing"));
  }
  const std::string search_hint = tr("s3.search_ph");
  field("##search", t.search, 260, search_hint.c_str());
  ImGui::SameLine();
  label(tr("s3.save_to"));
  ImGui::SameLine();
  field("##download_dir", t.download_dir, 320);
  tuning_controls(t, cell);
  transfers_section(t, cell);
  if (toolkit::tk().keys.pressed(Key::F5) && !busy) cell.set(ActionKind::Refresh);
  file_table(t, cell);
}

// --- dialogs ----------------------------------------------------------------------------------

template <class Body>
void dialog(const char* id, std::string_view title, Cell& cell, ActionKind on_escape, Body&& body) {
  if (toolkit::begin_modal(id, title, toolkit::kDimLight)) body();
  toolkit::end_modal();
  if (toolkit::tk().keys.pressed(Key::Escape)) cell.set(on_escape);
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
           ActionKind::CancelRemoveIntegration, [&] {
             label(p->name);
             if (toolkit::button(tr_or("s3.remove", "Remove"))) cell.set(ActionKind::ConfirmRemoveIntegration);
             ImGui::SameLine();
             if (toolkit::button(tr("common.cancel"))) cell.set(ActionKind::CancelRemoveIntegration);
           });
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
           cell, ActionKind::CancelDelete, [&] {
             label(fill_placeholders(tr("s3.delete_confirm"), {{"{name}", e.name}}));
             if (toolkit::button(tr_or("common.delete", "Delete"))) cell.set(ActionKind::ConfirmDelete);
             ImGui::SameLine();
             if (toolkit::button(tr("common.cancel"))) cell.set(ActionKind::CancelDelete);
           });
    return;
  }
  if (t.unsaved_dialog) {
    dialog("s3-unsaved", tr_or("s3.unsaved_changes_title", "Discard unsaved changes?"), cell, ActionKind::KeepEditing,
           [&] {
             label(tr_or("s3.unsaved_changes_body", "Changes to this connection have not been saved."));
             if (toolkit::button(tr_or("s3.discard_changes", "Discard changes"))) cell.set(ActionKind::DiscardEditor);
             ImGui::SameLine();
             if (toolkit::button(tr_or("s3.keep_editing", "Keep editing"))) cell.set(ActionKind::KeepEditing);
           });
    return;
  }
  auto conflict = [&](const char* id, std::string_view title, const std::string& name, ActionKind replace,
                      ActionKind keep, ActionKind cancel) {
    dialog(id, title, cell, cancel, [&] {
      label(name);
      if (toolkit::button(tr_or("s3.replace", "Replace"))) cell.set(replace);
      ImGui::SameLine();
      if (toolkit::button(tr_or("s3.keep_both", "Keep both"))) cell.set(keep);
      ImGui::SameLine();
      if (toolkit::button(tr("common.cancel"))) cell.set(cancel);
    });
  };
  if (t.pending_upload) {
    conflict("s3-remote-conflict", tr_or("s3.remote_conflict_title", "An item with this name already exists"),
             t.pending_upload->remote_name, ActionKind::ReplaceRemote, ActionKind::KeepBothRemote,
             ActionKind::CancelRemoteConflict);
    return;
  }
  if (t.pending_download) {
    conflict("s3-local-conflict", tr_or("s3.local_conflict_title", "An item already exists at the destination"),
             t.pending_download->target.string(), ActionKind::ReplaceLocal, ActionKind::KeepBothLocal,
             ActionKind::CancelLocalConflict);
  }
}

bool dialog_open(const StorageTab& t) {
  return t.remove_confirm_id || t.delete_confirm || t.unsaved_dialog || t.pending_upload || t.pending_download;
}

}  // namespace

std::optional<StorageAction> draw_storage_page(StorageTab& t, const StorageEnv& env) {
  Cell cell;
  const bool modal = dialog_open(t);
  ImGui::BeginDisabled(modal);
  header_row(t, cell);
  ImGui::Separator();
  if (t.load_error) views::coloured_text("⚠ " + *t.load_error, kRed);
  // Room below the body for the bucket row, the status and the error row.
  const float below = 58.0f + (t.missing_bucket_id ? 34.0f : 0.0f);
  const float body = std::max(280.0f, ImGui::GetContentRegionAvail().y - below);
  ImGui::BeginChild("##s3-list", ImVec2(t.list_collapsed ? 30.0f : 220.0f, body), false);
  integrations_list(t, cell);
  ImGui::EndChild();
  ImGui::SameLine();
  ImGui::BeginChild("##s3-main", ImVec2(0, body), false);
  if (t.editor) {
    editor_form(t, env, cell);
  } else {
    connection_panel(t, cell);
  }
  ImGui::EndChild();
  if (t.missing_bucket_id) {
    std::string bucket;
    for (const auto& p : t.profiles)
      if (p.id == *t.missing_bucket_id) bucket = p.bucket;
    views::coloured_text(fill_placeholders(tr("s3.bucket_missing"), {{"{bucket}", bucket}}), kAmber);
    ImGui::SameLine();
    if (button_enabled(fill_placeholders(tr("s3.create_bucket"), {{"{bucket}", bucket}}), !t.creating_bucket))
      cell.set(ActionKind::CreateBucket);
  }
  if (t.status) views::coloured_text(*t.status, kGreen);
  if (t.error) {
    if (toolkit::button(tr("s3.dismiss"))) cell.set(ActionKind::DismissError);
    ImGui::SameLine();
    views::coloured_text(*t.error, kRed);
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
  env.drive_available = drive::drive_oauth_config().has_value();
  env.pick = [](bool folder) {
    std::vector<std::filesystem::path> paths;
    auto chosen = platform::run_file_dialog(folder);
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
