// The connection panel: the selected integration's connection row over one of three bodies (the
// "Not connected" card, the opening card while a connect runs, or the file browser), then the
// tab's transfers. The browser: the breadcrumb with Up and Refresh, the upload and new-folder
// buttons, the download folder, the tuning section, search and sort, and the listing with a
// menu per row and the rename and new-folder lines.

#include "gui/views/storage/storage_draw.hpp"

#include "core/text.hpp"
#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/controls.hpp"
#include "gui/toolkit/key_log.hpp"
#include "gui/toolkit/view_parts.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/views/storage/storage_activity.hpp"
#include "gui/views/storage/storage_names.hpp"
#include "runtime/clock.hpp"
#include "s3/providers.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <limits>

namespace nilvo::gui::views::storage::draw {

namespace {

using toolkit::Key;

// Fills the size cell of a folder and the modified cell of an entry that carries no time, so
// neither cell is left blank.
const char* const kDash = "\xE2\x80\x94";

// Returns an owned string rather than a view, so the rows built from it in not_connected_card hold
// their own text.
std::string trimmed(std::string_view text) { return std::string(core::trim_unicode_space(text)); }

// The bucket's word on the "Not connected" card, by provider (not translated).
std::string bucket_word(std::string_view provider_id) {
  // A null row means the id is not in the provider table. Such a profile gets the generic word, as
  // do the kinds that fall to the default case.
  const auto* row = s3::parse_provider_id(provider_id);
  if (row == nullptr) return "Bucket";
  switch (row->kind) {
    case s3::ProviderKind::AzureBlob: return "Container";
    case s3::ProviderKind::LocalMount: return "Folder path";
    case s3::ProviderKind::GoogleDrive: return "Drive";
    default: return "Bucket";
  }
}

// A top-down block centred across the available width (wrapped when wider).
void centred(std::string_view text, bool strong, float size) { centred_label(text, size, strong); }

void no_selection_placeholder() {
  vgap(48);
  centred(tr_or("s3.no_selection", "Select an integration"), true, toolkit::kHeadingSize);
  centred(tr_or("s3.no_selection_hint", "Choose a saved connection on the left, or create a new one."), false,
          toolkit::kBodySize);
}

void opening_card(Cell& cell) {
  card("s3-opening", 18, [&] {
    toolkit::spinner(9);
    ImGui::SameLine();
    toolkit::label(tr_or("s3.switching_connection", "Opening this storage connection…"), toolkit::kBodySize);
    label(tr_or("s3.switching_connection_hint", "File actions are unavailable until the connection is ready."));
    vgap(8);
    // Cancelling an opening connection records Disconnect, the same action as the Cancel in
    // connection_row just above this card.
    if (toolkit::button(tr("common.cancel"))) cell.set(ActionKind::Disconnect);
  });
}

// Shows the saved details that are filled in, one table row each, and falls back to a hint when
// none is. It reads the profile alone and records no action, since the Connect button stands in
// connection_row.
void not_connected_card(const Profile& p) {
  card("s3-not-connected", 18, [&] {
    toolkit::label(tr_or("s3.connection_not_active", "Not connected"), toolkit::kBodySize);
    vgap(8);
    const std::pair<std::string, std::string> rows[] = {{tr("s3.endpoint"), trimmed(p.endpoint)},
                                                        {bucket_word(p.provider_id), trimmed(p.bucket)},
                                                        {tr("s3.region"), trimmed(p.region)},
                                                        {tr("s3.prefix"), trimmed(p.prefix)}};
    // Decided before the table starts, because an empty table would leave the card with nothing
    // under its title.
    const bool any = std::any_of(std::begin(rows), std::end(rows), [](const auto& r) { return !r.second.empty(); });
    if (!any) {
      label(tr_or("s3.no_selection_hint", "Choose a saved connection on the left, or create a new one."));
      return;
    }
    // ImGui requires EndTable only after a BeginTable that returned true, so a refused table must
    // leave here without reaching it.
    if (!ImGui::BeginTable("##s3-details", 2, ImGuiTableFlags_SizingFixedFit)) return;
    for (const auto& [key, value] : rows) {
      // A field the profile leaves empty gets no row: with just an endpoint and a bucket set, the
      // table has two rows instead of four.
      if (value.empty()) continue;
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      label(key);
      ImGui::TableNextColumn();
      label(value, true);
    }
    ImGui::EndTable();
  });
}

// --- the browser ------------------------------------------------------------------------------

void breadcrumb_bar(StorageTab& t, Cell& cell, bool busy) {
  // The root crumb shows the connected profile's bucket. The text may be empty, and the "##root"
  // suffix below still gives the button a usable id then.
  std::string root;
  for (const auto& p : t.profiles)
    if (t.connected_id == p.id) root = p.bucket;
  // Keeps the crumbs' ids apart from other widgets of the panel, as a folder may carry the same
  // text as another button.
  ImGui::PushID("crumbs");
  // The empty path stands for the root, so the crumb is greyed when the prefix is already empty
  // and there is nowhere to go.
  if (frameless_button(root + "##root", !busy && !t.prefix.empty())) cell.set(ActionKind::Navigate, 0, "");
  std::vector<std::string> parts;
  // Cuts the prefix at each "/". For "a/b/" the first pass finds cut 1, stores "a" and leaves
  // "b/"; the second stores "b" and leaves nothing, which ends the loop. A last part without a
  // closing slash is taken whole.
  for (std::string_view rest = t.prefix; !rest.empty();) {
    const auto cut = rest.find('/');
    if (cut != 0) parts.emplace_back(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  std::string path;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    // Grows by one folder per crumb, so every button navigates to the full path down to itself:
    // for "a/b/c/" the crumb "b" sends "a/b/". It must be extended before the button below uses
    // it.
    path += parts[k] + "/";
    ImGui::SameLine(0, 4);
    ImGui::AlignTextToFramePadding();
    label("/");
    ImGui::SameLine(0, 4);
    if (k + 1 == parts.size()) {
      ImGui::AlignTextToFramePadding();
      toolkit::label(parts[k], toolkit::kBodySize);  // the folder shown
    } else {
      // The position is the id, because folders along one path may share a name, as in "x/x/y/".
      ImGui::PushID(static_cast<int>(k));
      if (frameless_button(parts[k], !busy)) cell.set(ActionKind::Navigate, 0, path);
      ImGui::PopID();
    }
  }
  ImGui::PopID();
  // From the right edge: Refresh, then Up to its left.
  const std::string up = tr("s3.nav_up");
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float refresh_w = 32;
  // Worked out before anything is drawn, since the row is placed by its left edge. Up counts only
  // when the prefix is not empty, the same test that draws it below; the two must stay alike or
  // Refresh leaves the right edge.
  const float width = refresh_w + (t.prefix.empty() ? 0 : toolkit::text_width(up, true) + spacing);
  ImGui::SameLine();
  toolkit::align_right(width);
  if (!t.prefix.empty()) {
    if (button_enabled(up, !busy)) cell.set(ActionKind::FolderUp);
    ImGui::SameLine();
  }
  ImGui::BeginDisabled(busy);
  // The symbol is drawn in a 16-point font for this one button; the pop must come before other
  // text is drawn.
  ImGui::PushFont(toolkit::tk().fonts.at(16));
  const bool refresh = ImGui::Button("\xE2\x9F\xB3##refresh", ImVec2(refresh_w, 32));
  ImGui::PopFont();
  ImGui::EndDisabled();
  // This button is drawn with ImGui directly, so it is traced by hand. Both this call and the
  // hover below refer to the last item and must follow the button before anything else is drawn.
  toolkit::trace_last_item("button", "\xE2\x9F\xB3");
  hover(tr_or("s3.refresh", "Refresh") + " (F5)");
  if (refresh && !busy) cell.set(ActionKind::Refresh);
}

// The "Save to:" card: the download folder's text and its "…" (the folder dialog).
void save_to_card(StorageTab& t, Cell& cell) {
  // The field edits t.download_dir in place, while the button just records that a folder is to be
  // chosen.
  card("s3-save-to", 6, [&] {
    ImGui::AlignTextToFramePadding();
    label(tr("s3.save_to"), true);
    ImGui::SameLine();
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    // Takes what remains after the 36-point button and one gap, but at least 60: with 400
    // available and a gap of 8 the field is 356 wide.
    const float w = std::max(60.0f, ImGui::GetContentRegionAvail().x - 36 - spacing);
    const float y = ImGui::GetCursorPosY();
    // Centres the field against the 30-point button: a frame 22 high moves down by 4. The saved y
    // is restored before the button is drawn, so the shift does not carry over to it.
    ImGui::SetCursorPosY(y + std::max(0.0f, (30 - ImGui::GetFrameHeight()) / 2));
    field("##download_dir", t.download_dir, w);
    ImGui::SameLine();
    ImGui::SetCursorPosY(y);
    ImGui::BeginDisabled(t.picking);
    const bool choose = ImGui::Button("\xE2\x80\xA6##choose", ImVec2(36, 30));
    ImGui::EndDisabled();
    // Traced under a fixed name, as the button's visible text is just an ellipsis.
    toolkit::trace_last_item("button", "download_dir.choose");
    hover(tr("common.choose"));
    if (choose && !t.picking) cell.set(ActionKind::ChooseDownloadDir);
  });
}

// Which interfaces the picker offers: the usable ones (routable, not virtual), IPv6 only for an
// adapter without a usable IPv4 address (every usable one when there is no IPv4 at all).
std::vector<const InterfaceChoice*> offered_interfaces(const StorageTab& t) {
  const auto usable = [](const InterfaceChoice& i) { return i.routable && !i.is_virtual; };
  // An address with a colon counts as IPv6, any other as IPv4.
  const auto v4 = [](const InterfaceChoice& i) { return i.addr.find(':') == std::string::npos; };
  // Gathered in a pass of its own, because an adapter's IPv6 entry may stand in the list before
  // its IPv4 entry.
  std::vector<std::string> v4_names;
  for (const auto& i : t.interfaces)
    if (usable(i) && v4(i)) v4_names.push_back(i.name);
  // The pointers refer into t.interfaces, so the result must not be kept once that list changes.
  // tuning_controls uses it up within the same frame.
  std::vector<const InterfaceChoice*> out;
  for (const auto& i : t.interfaces) {
    if (!usable(i)) continue;
    // If "eth0" has a usable IPv4 and a usable IPv6 address and "eth1" has IPv6 alone, the IPv6
    // entry of "eth0" is dropped and that of "eth1" stays. Matching goes by adapter name.
    if (!v4_names.empty() && !v4(i) && std::find(v4_names.begin(), v4_names.end(), i.name) != v4_names.end()) continue;
    out.push_back(&i);
  }
  return out;
}

void tuning_controls(StorageTab& t, Cell& cell, bool busy) {
  ImGui::AlignTextToFramePadding();
  label(tr("s3.parallel"), true);
  hover(tr("s3.parallel_tip"));
  ImGui::SameLine();
  // Clamped before the cast, so a large stored count cannot overflow the int. A stored 0 shows as
  // 1 and 50 as 32; the stored value itself changes only when the control is edited.
  int parallel = static_cast<int>(std::clamp<std::uint64_t>(t.parallel, 1, 32));
  ImGui::SetNextItemWidth(80);
  if (ImGui::DragInt("##parallel", &parallel, 0.25f, 1, 32, "%d", ImGuiSliderFlags_AlwaysClamp))
    t.parallel = static_cast<std::uint64_t>(std::clamp(parallel, 1, 32));
  toolkit::trace_last_item("field", "##parallel");
  ImGui::SameLine();
  if (button_enabled(tr("s3.auto"), !busy)) cell.set(ActionKind::Autotune);
  hover(tr("s3.auto_tip"));
  ImGui::SameLine();
  if (button_enabled(tr("s3.speedtest"), !busy)) cell.set(ActionKind::RunSpeedTest);
  hover(tr("s3.speedtest_tip"));
  // A running measurement hides the previous result. Should both flags be set, the tuning text is
  // the one shown.
  if (t.autotune_running || t.speedtest_running) {
    ImGui::SameLine();
    toolkit::spinner(7);
    ImGui::SameLine();
    label(tr(t.autotune_running ? "s3.tuning" : "s3.testing"));
  } else if (t.speedtest_result) {
    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Text, kGreen);
    label(fill_placeholders(tr("s3.speedtest_result"), {{"{up}", format_rate(t.speedtest_result->upload_rate)},
                                                         {"{down}", format_rate(t.speedtest_result->download_rate)}}),
          true);
    ImGui::PopStyleColor();
  }
  views::checkbox(tr("s3.multiconnect"), &t.multiconnect);
  hover(tr("s3.multiconnect_tip"));
  // The interface list shows only while the box is ticked. Nothing here clears the chosen
  // addresses, so they are still there when it is ticked again.
  if (!t.multiconnect) return;
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  label(fill_placeholders(tr("s3.ifaces_selected"),
                          {{"{n}", std::to_string(multiconnect_ips(true, t.multiconnect_addrs).size())}}));
  ImGui::PushID("s3-mc-ifaces");
  ImGui::Indent(20);
  const auto offered = offered_interfaces(t);
  // With nothing to offer the loop below draws no boxes, so this text explains the empty list.
  if (offered.empty()) label(tr("settings.no_bondable_ifaces"));
  for (const auto* iface : offered) {
    // The box has no state of its own: it is derived from the address list every frame, and a
    // click edits that list. An address is added only when it was absent, so clicks create no
    // duplicates, and unticking removes every equal entry.
    bool on = std::find(t.multiconnect_addrs.begin(), t.multiconnect_addrs.end(), iface->addr) !=
              t.multiconnect_addrs.end();
    if (views::checkbox(iface->name + " \xC2\xB7 IP " + iface->addr, &on)) {
      if (on) {
        t.multiconnect_addrs.push_back(iface->addr);
      } else {
        std::erase(t.multiconnect_addrs, iface->addr);
      }
    }
  }
  ImGui::Unindent(20);
  ImGui::PopID();
}

void search_and_sort(StorageTab& t, bool enabled) {
  // ImGui gives this focus to the next widget submitted, which must be the search field below. A
  // widget drawn in between would take the keyboard instead.
  if (enabled && toolkit::tk().keys.pressed_with_command(Key::F)) ImGui::SetKeyboardFocusHere();
  const std::string hint = tr_or("s3.search_placeholder", "Search files and folders");
  // Adds the arrow to the key in use, up for ascending and down for descending; the other key
  // stays plain.
  const auto text = [&](std::uint8_t key, const char* name) {
    std::string out = tr(name);
    if (t.sort_key == key) out += t.sort_ascending ? " \xE2\x96\xB2" : " \xE2\x96\xBC";
    return out;
  };
  const std::string sort = tr_or("s3.sort_by", "Sort:"), by_name = text(0, "s3.column_name"),
                    by_size = text(1, "s3.column_size");
  // 170 points for the sort controls, or what they take in this language.
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // Measured from the labels as they will be drawn, so a language with longer words narrows the
  // search field, down to its minimum of 140, before the sort controls run out of room.
  const float controls = std::max(170.0f, toolkit::text_width(sort) + toolkit::text_width(by_name) +
                                              toolkit::text_width(by_size) + 6 * spacing +
                                              toolkit::text_width(" \xE2\x96\xB2"));
  field("##search", t.search, std::max(140.0f, ImGui::GetContentRegionAvail().x - controls), hint.c_str());
  if (ImGui::IsItemActive()) toolkit::trace_last_item("field-active", "##search");
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  label(sort);
  ImGui::SameLine();
  // The chosen key shows its direction.
  if (views::choice(by_name, t.sort_key == 0)) sort_clicked(t, 0);
  ImGui::SameLine();
  if (views::choice(by_size, t.sort_key == 1)) sort_clicked(t, 1);
}

void listing_indicator() {
  toolkit::spinner(7);
  ImGui::SameLine();
  label(tr("s3.listing"));
}

void empty_folder_card(Cell& cell, bool busy) {
  card("s3-empty", 16, [&] {
    const float top = ImGui::GetCursorPosY();
    vgap(10);
    centred(tr("s3.empty"), true, toolkit::kHeadingSize);
    vgap(4);
    centred(tr("s3.empty_body"), false, toolkit::kBodySize);
    vgap(10);
    const std::string up = tr("s3.upload_file"), folder = tr("s3.new_folder");
    // Places the pair of buttons 110 points left of the middle, as if they were 220 wide together:
    // 500 available gives an offset of 140. In a card narrower than 220 the offset is 0 rather
    // than negative.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, ImGui::GetContentRegionAvail().x / 2 - 110));
    if (button_enabled(up, !busy)) cell.set(ActionKind::UploadFile);
    ImGui::SameLine();
    if (button_enabled(folder, !busy)) cell.set(ActionKind::StartNewFolder);
    const float used = ImGui::GetCursorPosY() - top;
    // Pads the card to at least 130 points: content 100 high gets 30 more.
    if (used < 130) ImGui::Dummy(ImVec2(0, 130 - used));
  });
}

// Converts a byte count to the signed type without wrapping: a value above the int64 maximum stays
// at that maximum, where a plain cast would give a negative size.
std::int64_t clamped(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
}

// Downloads need an idle tab, while rename and delete go by `editable` and show `why` on hover
// when greyed. The index recorded is a position in t.entries, not the row's place on screen.
void row_actions_menu(const StorageEntry& e, std::size_t index, bool busy, bool editable, Cell& cell) {
  const std::string why = tr_or("s3.finish_transfers_first_items",
                                "Finish or cancel active transfers before changing stored items.");
  // An invisible item that gives the popup its width. The entries stretch to the width available
  // and would not set one themselves.
  ImGui::Dummy(ImVec2(160, 0));
  if (menu_entry(tr(e.is_dir ? "s3.download_folder" : "s3.download"), !busy, {})) {
    cell.set(e.is_dir ? ActionKind::DownloadFolder : ActionKind::DownloadFile, index);
    // The entries are plain buttons, which do not close a popup when clicked as ImGui's own menu
    // items do, so each one closes it explicitly.
    ImGui::CloseCurrentPopup();
  }
  if (!e.is_dir && menu_entry(tr("s3.rename"), editable, why)) {
    cell.set(ActionKind::StartRename, index);
    ImGui::CloseCurrentPopup();
  }
  vgap(6);
  ImGui::Separator();
  // Kept in a local because menu_entry takes the colour by pointer.
  const ImVec4 error = toolkit::tk().palette.error.vec4();
  if (menu_entry(tr("common.delete"), editable, why, &error)) {
    cell.set(ActionKind::AskDelete, index);
    ImGui::CloseCurrentPopup();
  }
}

// Draws the entries that visible_entries selects, in its order. The rows are indices into
// t.entries, so filtering and sorting never move the entries, and a recorded index stays
// meaningful whatever the view shows.
void file_table(StorageTab& t, Cell& cell, bool busy, float height) {
  const bool editable = items_editable(t);
  const auto rows = visible_entries(t);
  const ImVec4 faint = toolkit::tk().palette.faint_bg.vec4();
  ImGui::PushStyleColor(ImGuiCol_TableRowBg, faint);
  ImGui::PushStyleColor(ImGuiCol_TableRowBgAlt, ImVec4(0, 0, 0, 0));
  const ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollY | ImGuiTableFlags_SizingFixedFit;
  // The two colours are pushed before the table starts, so this early exit must pop them too.
  // EndTable is not called here, as ImGui wants it only after a successful start.
  if (!ImGui::BeginTable("##listing", 4, flags, ImVec2(0, height))) {
    ImGui::PopStyleColor(2);
    return;
  }
  // The other columns' widths and the cells' padding (four cells, both sides) come off first.
  const float padding = 8 * ImGui::GetStyle().CellPadding.x;
  // The fixed columns take 340 of the 390, which leaves 50 spare. With 700 available and a cell
  // padding of 4 the name column gets 700 - 390 - 32 = 278; in a narrow panel it stops shrinking
  // at 180.
  const float name_w = std::max(180.0f, ImGui::GetContentRegionAvail().x - 390 - padding);
  // Keeps the heading row in place while the entries scroll beneath it.
  ImGui::TableSetupScrollFreeze(0, 1);
  ImGui::TableSetupColumn("##name", ImGuiTableColumnFlags_WidthFixed, name_w);
  ImGui::TableSetupColumn("##size", ImGuiTableColumnFlags_WidthFixed, 90);
  ImGui::TableSetupColumn("##modified", ImGuiTableColumnFlags_WidthFixed, 150);
  ImGui::TableSetupColumn("##actions", ImGuiTableColumnFlags_WidthFixed, 100);
  ImGui::TableNextRow(ImGuiTableRowFlags_Headers, 24);
  for (const char* key : {"s3.column_name", "s3.column_size", "s3.column_modified", "s3.column_actions"}) {
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    toolkit::label(tr(key), toolkit::kBodySize);
  }
  for (const std::size_t i : rows) {
    const auto& e = t.entries[i];
    // The row acts on the first entry of its key (two rows of one key act on the first).
    std::optional<std::size_t> index;
    // The search reaches the entry itself at the latest, so the index found is never past `i`.
    for (std::size_t k = 0; k < t.entries.size() && !index; ++k)
      if (t.entries[k].key == e.key) index = k;
    // The id is the entry's position in t.entries, not the row's place on screen, so a row keeps
    // its id, and its open menu, when the sort order changes.
    ImGui::PushID(static_cast<int>(i));
    ImGui::TableNextRow(ImGuiTableRowFlags_None, 28);
    ImGui::TableNextColumn();
    if (e.is_dir) {
      if (frameless_button("\xE2\x96\xA4 " + e.name, !busy)) cell.set(ActionKind::OpenFolder, i, e.name);
    } else {
      ImGui::AlignTextToFramePadding();
      const std::string text = "\xE2\x96\xA1 " + e.name;
      elided_label(text, name_w, toolkit::kBodySize, true);
    }
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    label(e.is_dir ? std::string(kDash) : format_size(clamped(e.size)));
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    label(e.modified ? listing_time_text(*e.modified) : std::string(kDash));
    ImGui::TableNextColumn();
    if (index) {
      // At the cell's right end (the cell's own width, not the window's).
      const float w = toolkit::text_width(kMore, true);
      const float room = ImGui::GetContentRegionAvail().x;
      // Skipped when the button is wider than the cell, as the shift would then move it left out
      // of the cell.
      if (room > w) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + room - w);
      if (toolkit::button(std::string(kMore) + "##row")) ImGui::OpenPopup("##row-menu");
      toolkit::trace_last_item("row-menu", e.name);
      // Opened and begun under the same row id; with the pair in different id scopes the popup
      // would never appear.
      if (ImGui::BeginPopup("##row-menu")) {
        row_actions_menu(t.entries[*index], *index, busy, editable, cell);
        ImGui::EndPopup();
      }
    }
    ImGui::PopID();
  }
  ImGui::EndTable();
  ImGui::PopStyleColor(2);
}

// One input line: a label, a field that takes the keyboard (`focus`), its confirm and cancel
// buttons, Enter and Escape while the field holds the keyboard.
struct InputLine {
  // Serves as the id scope, the field's own id and the name in the trace, so it must differ
  // between lines shown together.
  const char* id;
  std::string label;
  std::string confirm;
  ActionKind on_confirm, on_cancel;
};

void input_line(const InputLine& line, std::string& text, Cell& cell, bool enabled, bool focus) {
  ImGui::PushID(line.id);
  ImGui::AlignTextToFramePadding();
  label(line.label, true);
  ImGui::SameLine();
  // Asks for the keyboard only while no other widget is in use, so an open line does not pull it
  // away from a search being typed. As ImGui focuses the next widget, the field has to come right
  // after.
  if (enabled && focus && !ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
  // Whether the field held the keyboard as this frame began: Enter and Escape end its editing
  // within the frame, so after it the field no longer says so.
  const bool had_keyboard = ImGui::GetActiveID() == ImGui::GetID(line.id);
  field(line.id, text, 240);
  const bool focused = had_keyboard || ImGui::IsItemActive();
  if (ImGui::IsItemActive()) {
    toolkit::trace_last_item("field-active", line.id);
  } else if (enabled && focus) {
    // The focus request takes effect on the next frame (this toolkit drops the keys of the frame
    // a field becomes active in): drawn at once rather than with the first key.
    toolkit::tk().request_repaint(std::chrono::milliseconds(0));
  }
  ImGui::SameLine();
  if (toolkit::button(line.confirm)) cell.set(line.on_confirm);
  ImGui::SameLine();
  if (toolkit::button(tr("common.cancel"))) cell.set(line.on_cancel);
  const auto& keys = toolkit::tk().keys;
  if (enabled && focused) {
    // Checked after the buttons, so a key pressed in the same frame as a click replaces the
    // click's action in the cell. Enter wins when both keys are pressed.
    if (keys.pressed(Key::Enter)) {
      cell.set(line.on_confirm);
    } else if (keys.pressed(Key::Escape)) {
      cell.set(line.on_cancel);
    }
  }
  ImGui::PopID();
}

void rename_line(StorageTab& t, Cell& cell, bool enabled) {
  // The index is checked against the current entries, since the list may have become shorter since
  // the rename began. The label then shows an empty name instead of reading past the end.
  const std::string name = t.rename_index && *t.rename_index < t.entries.size() ? t.entries[*t.rename_index].name : "";
  // Asks for the keyboard as long as the line is open, whatever the field holds, unlike the
  // new-folder line.
  input_line({"##rename", fill_placeholders(tr("s3.rename_to"), {{"{name}", name}}), tr("s3.rename"),
              ActionKind::ConfirmRename, ActionKind::CancelRename},
             t.rename_text, cell, enabled, true);
}

// The field asks for the keyboard while it is empty.
void new_folder_line(StorageTab& t, Cell& cell, bool enabled) {
  input_line({"##new_folder", tr("s3.new_folder_label"), tr("common.create"), ActionKind::CreateFolder,
              ActionKind::CancelNewFolder},
             t.new_folder_text, cell, enabled, t.new_folder_text.empty());
}

// The height the transfers section will take (the listing keeps it free).
float transfers_height(const StorageTab& t, const std::vector<StorageActivityRow>& rows) {
  // Mirrors the layout of transfers_section and has to change along with it. Two transfers without
  // interface lines give 18 for the gaps, one framed line for the header, and two framed lines
  // plus one text line for each transfer.
  if (rows.empty()) return 0;
  const float line = ImGui::GetTextLineHeightWithSpacing();
  const float framed = ImGui::GetFrameHeightWithSpacing();
  float h = 12 + 6 + (t.transfers.size() > 1 ? framed : 0);
  for (const auto& row : rows) h += framed * 2 + line * static_cast<float>(1 + row.interfaces.size());
  return h;
}

void transfers_section(StorageTab& t, Cell& cell, const std::vector<StorageActivityRow>& rows) {
  if (rows.empty()) return;
  vgap(12);
  ImGui::Separator();
  vgap(6);
  // A single transfer has its own Cancel, so the count and the button that cancels them all appear
  // from two on.
  if (t.transfers.size() > 1) {
    ImGui::AlignTextToFramePadding();
    toolkit::label(fill_placeholders(tr("s3.transfers_n"), {{"{n}", std::to_string(t.transfers.size())}}),
                   toolkit::kBodySize);
    ImGui::SameLine();
    if (toolkit::button(tr("s3.cancel_all"))) cell.set(ActionKind::CancelAllTransfers);
  }
  // The action's index field carries the transfer's id here, not a position in a list.
  if (auto id = storage_transfer_rows(rows)) cell.set(ActionKind::CancelTransfer, static_cast<std::size_t>(*id));
}

void file_browser(StorageTab& t, Cell& cell, float reserved) {
  const bool busy = tab_busy(t);
  vgap(6);
  ImGui::Separator();
  breadcrumb_bar(t, cell, busy);
  vgap(6);
  // The upload buttons are also greyed while a picker is open; creating a folder needs no picker
  // and depends on `busy` alone.
  if (button_enabled(tr("s3.upload_file"), !busy && !t.picking)) cell.set(ActionKind::UploadFile);
  ImGui::SameLine();
  if (button_enabled(tr("s3.upload_folder"), !busy && !t.picking)) cell.set(ActionKind::UploadFolder);
  hover(tr("s3.upload_folder_tip"));
  ImGui::SameLine();
  if (button_enabled(tr("s3.new_folder"), !busy)) cell.set(ActionKind::StartNewFolder);
  save_to_card(t, cell);
  const std::string settings = tr_or("s3.connection_settings", "Connection settings");
  const bool open = collapsing_header(settings + "##s3-settings");
  if (open) tuning_controls(t, cell, busy);
  vgap(6);
  // The panel takes keys only while no dialog greys it.
  const bool enabled = (ImGui::GetCurrentContext()->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
  search_and_sort(t, enabled);
  vgap(4);
  const float line = ImGui::GetFrameHeightWithSpacing();
  // Everything drawn under the listing: the transfers, one framed line for each open input line,
  // and a margin of 12. A new element below the listing must be added here, or the listing pushes
  // it out of view.
  const float below = reserved + (t.rename_index ? line : 0) + (t.new_folder_open ? line : 0) + 12;
  // While a listing runs the indicator replaces the table, so entries still held from before are
  // not shown or clickable.
  if (t.listing) {
    listing_indicator();
  } else if (!t.entries.empty()) {
    // With 600 available and nothing below but the margin the table is 600 - 8 - 12 = 580 high. It
    // keeps at least 160 even when the transfers leave less, and the panel then grows past its
    // height.
    const float h = std::max(160.0f, ImGui::GetContentRegionAvail().y - 8 - below);
    card("s3-listing", 6, [&] { file_table(t, cell, busy, h); });
  } else {
    empty_folder_card(cell, busy);
  }
  if (t.rename_index) rename_line(t, cell, enabled);
  if (t.new_folder_open) new_folder_line(t, cell, enabled);
  if (!busy && toolkit::tk().keys.pressed(Key::F5)) cell.set(ActionKind::Refresh);
}

}  // namespace

bool frameless_button(std::string_view text, bool enabled) {
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
  // Without its border the button looks like text. Only the resting fill is made transparent here;
  // the colours for hover and press are left as they are.
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
  const bool clicked = button_enabled(text, enabled);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  return clicked;
}

// Chooses the body for the selected integration and draws the transfers under it, whichever body
// it is. Thus running transfers stay visible and can be cancelled while another integration is
// selected.
void connection_panel(StorageTab& t, Cell& cell) {
  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < t.profiles.size(); ++i)
    if (t.selected_id == t.profiles[i].id) index = i;
  if (!index) {
    no_selection_placeholder();
    return;
  }
  const Profile p = t.profiles[*index];
  connection_row(t, cell, *index);
  vgap(8);
  // Computed once per frame and used both to reserve the height and to draw, so the two agree on
  // the number of rows.
  const auto rows = storage_activity_rows(t, runtime::now());
  // The matching id alone is not enough: without an active connection the panel goes on to the
  // opening or the not-connected card.
  if (t.connected_id == p.id && active_connection(t)) {
    file_browser(t, cell, transfers_height(t, rows));
  } else if (t.connecting_id == p.id) {
    opening_card(cell);
  } else {
    not_connected_card(p);
  }
  transfers_section(t, cell, rows);
}

}  // namespace nilvo::gui::views::storage::draw
