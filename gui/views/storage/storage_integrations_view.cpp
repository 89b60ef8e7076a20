// The storage page's heading, its integrations column (one row of one height per integration:
// the provider's badge and the two-line name) and the selected integration's connection row with
// its More actions menu. Edit and Remove are offered only while nothing runs on the tab.

#include "gui/views/storage/storage_draw.hpp"

#include "gui/app/i18n.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/controls.hpp"
#include "gui/toolkit/view_parts.hpp"
#include "gui/toolkit/widgets.hpp"
#include "s3/providers.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>

namespace nilvo::gui::views::storage::draw {

namespace {

// Used for a provider that is not in the table and for a brand text that does not read as a
// colour.
constexpr toolkit::Rgba kGrey{107, 114, 128, 255};
constexpr toolkit::Rgba kDotGreen{55, 170, 95, 255};
constexpr toolkit::Rgba kDotAmber{220, 160, 60, 255};
// The side of the square badge, in points. The family drawings reach about 9 points from the
// centre, well within its half of 17.
constexpr float kBadge = 34;

const char* const kCollapse = "\xE2\x9F\xA8";  // ⟨
const char* const kExpand = "\xE2\x9F\xA9";    // ⟩

// Returns 0 to 15, or -1 for a character that is no hex digit; provider_colour relies on the
// negative value to reject the text.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class Family : std::uint8_t { Bucket, Blob, Cloud, Folder, Drive };

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// later. An unknown provider gets the bucket, in line with provider_name, which calls it "S3".
Family family_of(const s3::ProviderInfo* row) {
  if (row == nullptr) return Family::Bucket;
  switch (row->kind) {
    case s3::ProviderKind::S3: return Family::Bucket;
    case s3::ProviderKind::AzureBlob: return Family::Blob;
    case s3::ProviderKind::Gcs: return Family::Cloud;
    case s3::ProviderKind::LocalMount: return Family::Folder;
    case s3::ProviderKind::GoogleDrive:
    case s3::ProviderKind::Other: return Family::Drive;
  }
  return Family::Bucket;
}

// The family's drawing, centred on `c`, in `col`, 1.5 points wide, within the badge.
void family_drawing(ImDrawList& dl, ImVec2 c, Family family, ImU32 col) {
  const float w = 1.5f;
  switch (family) {
    case Family::Bucket: {  // a pail: a tapering body and its handle
      const ImVec2 pts[] = {ImVec2(c.x - 8, c.y - 3), ImVec2(c.x + 8, c.y - 3), ImVec2(c.x + 5.5f, c.y + 8),
                            ImVec2(c.x - 5.5f, c.y + 8)};
      dl.AddPolyline(pts, 4, col, ImDrawFlags_Closed, w);
      // The y axis points down, so the angles from pi to two pi run over the top: the handle rises
      // from 6 points left of the centre to 6 points right, with both ends on the rim.
      dl.PathArcTo(ImVec2(c.x, c.y - 3), 6, 3.14159265f, 2 * 3.14159265f, 14);
      dl.PathStroke(col, 0, w);
      break;
    }
    case Family::Blob: {  // a container: a box with two bands
      dl.AddRect(ImVec2(c.x - 8, c.y - 6), ImVec2(c.x + 8, c.y + 7), col, 2, 0, w);
      dl.AddLine(ImVec2(c.x - 8, c.y - 1.5f), ImVec2(c.x + 8, c.y - 1.5f), col, w);
      dl.AddLine(ImVec2(c.x - 8, c.y + 2.5f), ImVec2(c.x + 8, c.y + 2.5f), col, w);
      break;
    }
    case Family::Cloud: {  // three arcs on a base line
      dl.AddCircle(ImVec2(c.x - 4, c.y + 1), 4, col, 16, w);
      dl.AddCircle(ImVec2(c.x + 1.5f, c.y - 2), 5, col, 18, w);
      dl.AddCircle(ImVec2(c.x + 6, c.y + 2), 3.2f, col, 14, w);
      dl.AddLine(ImVec2(c.x - 8, c.y + 5), ImVec2(c.x + 9, c.y + 5), col, w);
      break;
    }
    case Family::Folder: {  // a folder with its tab
      const ImVec2 pts[] = {ImVec2(c.x - 9, c.y + 7), ImVec2(c.x - 9, c.y - 6), ImVec2(c.x - 3, c.y - 6),
                            ImVec2(c.x - 1, c.y - 3), ImVec2(c.x + 9, c.y - 3), ImVec2(c.x + 9, c.y + 7)};
      dl.AddPolyline(pts, 6, col, ImDrawFlags_Closed, w);
      break;
    }
    case Family::Drive: {  // a triangle, the drive's sign
      const ImVec2 pts[] = {ImVec2(c.x, c.y - 8), ImVec2(c.x + 8.5f, c.y + 6), ImVec2(c.x - 8.5f, c.y + 6)};
      dl.AddPolyline(pts, 3, col, ImDrawFlags_Closed, w);
      break;
    }
  }
}

// The provider badge (no interaction), with the connection's dot.
void provider_badge(const Profile& p, bool connected, bool connecting) {
  // Read before the Dummy, which reserves the square in the layout and moves the cursor on. The
  // badge is then painted over that space through the draw list, which takes no part in the
  // layout.
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(kBadge, kBadge));
  const auto* row = s3::parse_provider_id(p.provider_id);
  const toolkit::Rgba col = row != nullptr ? provider_colour(row->brand) : kGrey;
  ImDrawList& dl = *ImGui::GetWindowDrawList();
  const ImVec2 max(min.x + kBadge, min.y + kBadge);
  dl.AddRectFilled(min, max, col.scaled(0.16f).u32(), 8);
  dl.AddRect(min, max, col.scaled(0.5f).u32(), 8, 0, 1);
  family_drawing(dl, ImVec2(min.x + kBadge / 2, min.y + kBadge / 2), family_of(row), col.u32());
  if (connected || connecting) {
    const ImVec2 dot(max.x - 2, max.y - 2);
    // A disc in the panel's colour under the smaller dot leaves a ring 1.8 points wide (6 - 4.2),
    // which sets the dot off from the badge's corner.
    dl.AddCircleFilled(dot, 6, toolkit::tk().palette.panel_fill.u32(), 16);
    dl.AddCircleFilled(dot, 4.2f, (connected ? kDotGreen : kDotAmber).u32(), 16);
  }
  toolkit::trace_rect(connected ? "badge-connected" : connecting ? "badge-connecting" : "badge", p.name, min, max);
}

// One row: a frame (8 points left and right, 7 top and bottom, corner radius 6) filled with the
// selection colour when chosen; the badge and the two-line selectable.
void integration_row(const StorageTab& t, const Profile& p, std::size_t i, bool editor_open, Cell& cell) {
  const bool selected = t.selected_id == p.id;
  ImDrawList& dl = *ImGui::GetWindowDrawList();
  // The selection fill belongs behind the row, but its height is known only once the row is drawn.
  // The content therefore goes into channel 1 and the fill afterwards into channel 0, and the
  // merge puts channel 0 underneath.
  dl.ChannelsSplit(2);
  dl.ChannelsSetCurrent(1);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::BeginGroup();
  // ImGui adds the item spacing after the Dummy, so it is taken off here: with a spacing of 4 the
  // Dummy is 3 high and the margin comes to 7.
  ImGui::Dummy(ImVec2(width, 7 - ImGui::GetStyle().ItemSpacing.y));
  ImGui::Indent(8);
  provider_badge(p, t.connected_id == p.id, t.connecting_id == p.id);
  ImGui::SameLine(0, 8);
  // The text width inside the 170-point selectable: with a frame padding of 4 each line is cut to
  // 162, so both keep to one line and the rows stay equally high.
  const float inner = 170 - 2 * ImGui::GetStyle().FramePadding.x;
  const std::string text = elided(p.name, inner) + "\n" + elided(provider_line(p), inner) + "##row";
  ImGui::BeginDisabled(editor_open);
  // Hides the selectable's own band for the chosen row, as the fill painted below covers the whole
  // frame, badge included.
  ImGui::PushStyleColor(ImGuiCol_Header, ImVec4(0, 0, 0, 0));
  if (ImGui::Selectable(text.c_str(), selected, ImGuiSelectableFlags_None, ImVec2(170, 42)) && !editor_open)
    cell.set(ActionKind::SelectIntegration, i);
  ImGui::PopStyleColor();
  toolkit::trace_last_item("choice", p.name);
  ImGui::EndDisabled();
  ImGui::Unindent(8);
  ImGui::Dummy(ImVec2(width, 7 - ImGui::GetStyle().ItemSpacing.y));
  ImGui::EndGroup();
  dl.ChannelsSetCurrent(0);
  // The last item is now the group closed above, so its rectangle gives the bottom of the whole
  // row. An item drawn in between would change the height of the fill.
  if (selected)
    dl.AddRectFilled(min, ImVec2(min.x + width, ImGui::GetItemRectMax().y), toolkit::tk().palette.selection_fill.u32(), 6);
  dl.ChannelsMerge();
}

}  // namespace

bool menu_entry(std::string_view text, bool enabled, std::string_view why, const ImVec4* colour) {
  // A string_view need not end in a null character, which ImGui's button expects of its text.
  const std::string s(text);
  ImGui::BeginDisabled(!enabled);
  if (colour != nullptr) ImGui::PushStyleColor(ImGuiCol_Text, *colour);
  // The negative width stretches the button to the right edge, so the popup needs another item
  // that sets its width.
  const bool clicked = ImGui::Button(s.c_str(), ImVec2(-FLT_MIN, 0));
  if (colour != nullptr) ImGui::PopStyleColor();
  ImGui::EndDisabled();
  toolkit::trace_last_item("button", text);
  if (!enabled) {
    toolkit::trace_last_item("disabled", text);
    // Hover text refers to the last item, so it must come before anything else is drawn.
    if (!why.empty()) hover(why);
  }
  return clicked && enabled;
}

void elided_label(std::string_view text, float max_width, float size, bool strong) {
  // The cut is measured in the current font, so the label's font must be active first; measured in
  // another size, the text could end too early or run past max_width.
  ImGui::PushFont(toolkit::tk().fonts.at(size));
  const std::string shown = elided(text, max_width);
  ImGui::PopFont();
  toolkit::label(shown, size, strong);
}

// Reads two hex digits per channel: "#ff8000" gives 255, 128 and 0. Characters after the sixth are
// ignored, and the result is opaque.
toolkit::Rgba provider_colour(std::string_view brand) {
  if (brand.starts_with('#')) brand.remove_prefix(1);
  // Checked after the "#" is removed, so the loop below can read six characters without running
  // past the end.
  if (brand.size() < 6) return kGrey;
  int v[6];
  for (int k = 0; k < 6; ++k) {
    v[k] = hex_digit(brand[static_cast<std::size_t>(k)]);
    if (v[k] < 0) return kGrey;
  }
  return toolkit::Rgba{static_cast<std::uint8_t>(v[0] * 16 + v[1]), static_cast<std::uint8_t>(v[2] * 16 + v[3]),
                       static_cast<std::uint8_t>(v[4] * 16 + v[5]), 255};
}

std::string provider_name(std::string_view provider_id) {
  const auto* row = s3::parse_provider_id(provider_id);
  return row != nullptr ? std::string(row->name) : std::string("S3");
}

// The separator stays even when the bucket is empty.
std::string provider_line(const Profile& p) { return provider_name(p.provider_id) + " \xC2\xB7 " + p.bucket; }

void heading_row(StorageTab& t, Cell& cell) {
  vgap(4);
  ImGui::AlignTextToFramePadding();
  toolkit::label(tr("nav.connections"), 26);
  ImGui::SameLine();
  const std::string text = tr("s3.new_integration_button");
  toolkit::align_right(toolkit::text_width(text, true));
  // Greyed while the editor is open, so a new integration cannot be started over one being edited.
  if (button_enabled(text, !t.editor)) cell.set(ActionKind::NewIntegration);
}

void integrations_column(StorageTab& t, Cell& cell) {
  // Collapsing changes the tab's state directly instead of going through the cell, so it does not
  // displace an action recorded in the same frame.
  if (t.list_collapsed) {
    if (toolkit::button(kExpand)) t.list_collapsed = false;
    hover(tr("s3.integrations"));
    return;
  }
  ImGui::AlignTextToFramePadding();
  toolkit::label(tr("s3.integrations"), toolkit::kBodySize);
  ImGui::SameLine();
  toolkit::align_right(toolkit::text_width(kCollapse, true));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, 1));
  if (toolkit::button(kCollapse)) t.list_collapsed = true;
  ImGui::PopStyleVar();
  vgap(8);
  if (t.profiles.empty()) {
    // Wrapped within the column: unwrapped it ran under the connection panel beside it.
    ImGui::PushTextWrapPos(0.0f);
    views::weak_text(tr("s3.empty_integrations"));
    ImGui::PopTextWrapPos();
    return;
  }
  // The rows scroll in a child of their own while the heading above stays put. EndChild must
  // follow whatever BeginChild returns, unlike EndTable or EndPopup.
  ImGui::BeginChild("##s3-rows", ImVec2(0, 0), false);
  for (std::size_t i = 0; i < t.profiles.size(); ++i) {
    // Integrations may share a name and a bucket, so the position keeps their ids apart.
    ImGui::PushID(static_cast<int>(i));
    integration_row(t, t.profiles[i], i, t.editor.has_value(), cell);
    ImGui::PopID();
  }
  ImGui::EndChild();
}

// `index` must be a valid position in t.profiles; connection_panel finds it just before the call.
// The right-hand group is measured first, the texts are cut to what remains, and the buttons are
// then centred against the height of the texts.
void connection_row(StorageTab& t, Cell& cell, std::size_t index) {
  const Profile& p = t.profiles[index];
  const bool connected = t.connected_id == p.id;
  // Connected takes precedence, so exactly one of the three states applies to the button's text,
  // its width and its action below.
  const bool connecting = !connected && t.connecting_id == p.id;
  const float top = ImGui::GetCursorPosY();
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // The widths of what stands on the right, left to right: the texts on the left keep clear of it.
  const std::string state = connected ? tr("common.disconnect") : connecting ? tr("common.cancel") : tr("common.connect");
  const std::string waiting = tr("s3.connecting");
  float width = toolkit::text_width(kMore, true) + spacing + toolkit::text_width(state, true);
  // While connecting, the waiting text and the spinner stand left of the button. The 16 matches
  // the diameter of the spinner drawn with radius 8, so both have to change together.
  if (connecting) width += spacing + 16 + spacing + toolkit::text_width(waiting);
  const float room = std::max(40.0f, ImGui::GetContentRegionAvail().x - width - 2 * spacing);
  ImGui::BeginGroup();
  elided_label(p.name, room, toolkit::kHeadingSize, true);
  elided_label(provider_line(p), room, toolkit::kBodySize, false);
  ImGui::EndGroup();
  // Refers to the group just closed and must be read before another item is drawn.
  const float height = ImGui::GetItemRectSize().y;
  const float button_h = ImGui::GetFrameHeight();
  ImGui::SameLine();
  toolkit::align_right(width);
  // Texts 44 high beside a button 32 high put the button 6 points down. Texts lower than the
  // button leave it at the top.
  ImGui::SetCursorPosY(top + std::max(0.0f, (height - button_h) / 2));
  if (connecting) {
    ImGui::AlignTextToFramePadding();
    label(waiting);
    ImGui::SameLine();
    toolkit::spinner(8);
    ImGui::SameLine();
    // The button reads Cancel here but records the same action as Disconnect.
    if (toolkit::button(state)) cell.set(ActionKind::Disconnect);
  } else if (connected) {
    // Not while a new folder, a rename or a delete runs (a transfer runs on its own copy).
    if (button_enabled(state, !t.op_running)) cell.set(ActionKind::Disconnect);
  } else {
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6);
    ImGui::PushStyleColor(ImGuiCol_Button, toolkit::tk().palette.selection_fill.vec4());
    if (toolkit::button(state)) cell.set(ActionKind::Connect, index);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
  }
  ImGui::SameLine();
  if (toolkit::button(std::string(kMore) + "##more")) ImGui::OpenPopup("##s3-more");
  toolkit::trace_last_item("more-actions", p.name);
  hover(tr("common.more_actions"));
  // The cursor now stands below the buttons, which may end higher than the two lines of text.
  // Moving it under the taller side keeps the content that follows from overlapping the name.
  ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), top + height + ImGui::GetStyle().ItemSpacing.y));
  if (ImGui::BeginPopup("##s3-more")) {
    // One test and one explanation serve both entries, so Edit and Remove are greyed together.
    const bool idle = integration_idle(t);
    const std::string why = tr_or("s3.finish_transfers_first",
                                  "Finish or cancel active transfers before changing this integration.");
    // Sets the menu's width, as the entries merely fill what is there.
    ImGui::Dummy(ImVec2(180, 0));
    if (menu_entry(tr("common.edit"), idle, why)) {
      cell.set(ActionKind::EditIntegration, index);
      ImGui::CloseCurrentPopup();
    }
    vgap(6);
    ImGui::Separator();
    const ImVec4 red{200 / 255.f, 70 / 255.f, 70 / 255.f, 1};
    if (menu_entry(tr_or("s3.remove_integration", "Remove"), idle, why, &red)) {
      cell.set(ActionKind::AskRemoveIntegration, index);
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }
}

void remove_dialog_body(const Profile& p, Cell& cell) {
  // Holds the dialog at 400 points or more, the same width the body text wraps at below.
  ImGui::Dummy(ImVec2(400, 0));
  toolkit::label(p.name, toolkit::kBodySize);
  label(provider_line(p), true);
  vgap(8);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 400);
  label(tr_or("s3.remove_integration_body",
              "Files in the storage will not be deleted. The saved connection and its stored secret will be "
              "removed from this device."),
        true);
  ImGui::PopTextWrapPos();
  vgap(12);
  // Neither button passes an index, so the profile to remove has to be remembered from the earlier
  // AskRemoveIntegration.
  if (filled_button(tr_or("s3.remove_integration_confirm", "Remove integration"), kDestructiveFill))
    cell.set(ActionKind::ConfirmRemoveIntegration);
  ImGui::SameLine();
  if (toolkit::button(tr("common.cancel"))) cell.set(ActionKind::CancelRemoveIntegration);
}

}  // namespace nilvo::gui::views::storage::draw
