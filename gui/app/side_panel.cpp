/*
 * Draws the left navigation column and turns clicks on it into page changes. `side_panel` lays out
 * the header, the scrolling rail and the account area with the Settings entry at its foot; each
 * row goes through `entry`, which asks `rail_selected` and `rail_mark` what to show, draws with
 * `nav_item` and passes a click to `rail_click`. What is selected lives in GuiApp alone: five
 * overlay flags, which cover the tabs while one is set, and `selected_tab` beneath them. The rows
 * are invisible ImGui buttons with the visuals painted over their rectangles.
 */
#include "gui/app/side_panel.hpp"

#include "gui/app/icon.hpp"
#include "gui/app/record.hpp"
#include "gui/app/i18n.hpp"
#include "gui/toolkit/badge.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/fonts.hpp"

#include <imgui_internal.h>

#include <algorithm>

namespace nilvo::gui {

// A new overlay flag has to be added here and in `close_overlays` as well as in `open_overlay`;
// otherwise the tab below would stay highlighted or the page would not close.
bool any_overlay(const GuiApp& app) {
  return app.overlay_settings || app.overlay_activity || app.overlay_start || app.overlay_speedtest ||
         app.overlay_contacts;
}

void close_overlays(GuiApp& app) {
  app.overlay_settings = app.overlay_activity = app.overlay_start = app.overlay_speedtest = app.overlay_contacts = false;
}

// Clears the flags first, so at most one overlay is set afterwards and the rail highlights a
// single entry.
void open_overlay(GuiApp& app, Overlay overlay) {
  close_overlays(app);
  switch (overlay) {
    case Overlay::Settings: app.overlay_settings = true; break;
    case Overlay::Activity: app.overlay_activity = true; break;
    case Overlay::Start: app.overlay_start = true; break;
    case Overlay::Speedtest: app.overlay_speedtest = true; break;
    case Overlay::Contacts: app.overlay_contacts = true; break;
  }
}

namespace {

// The order here is the order on screen. Each row carries the glyph for the icon font and then the
// symbol used when that font is not loaded; a closing `true` sets a gap after the entry and so
// ends a group.
constexpr RailEntry kEntries[] = {
    {RailItem::Start, "nav.start", "\xEE\xA0\x8F", "\xE2\x8C\x82"},                      // U+E80F, U+2302
    {RailItem::Contacts, "nav.contacts", "\xEE\x9C\x96", "\xF0\x9F\x91\xA5", true},       // U+E716, U+1F465
    {RailItem::Send, "lan.send", "\xEE\x9C\xA4", "\xE2\xAC\x86"},                        // U+E724, U+2B06
    {RailItem::Receive, "lan.receive", "\xEE\xA2\x96", "\xE2\xAC\x87", true},             // U+E896, U+2B07
    {RailItem::Cloud, "cloud.title", "\xEE\x9D\x93", "\xE2\x98\x81"},                    // U+E753, U+2601
    {RailItem::Connections, "nav.connections", "\xEE\xA2\xB7", "\xF0\x9F\x93\xA6", true}, // U+E8B7, U+1F4E6
    {RailItem::Activity, "nav.activity", "\xEE\xA7\x99", "\xE2\x86\x95"},                // U+E9D9, U+2195
    {RailItem::Speedtest, "nav.speedtest", "\xEE\xB1\x8A", "\xE2\x9A\xA1"},              // U+EC4A, U+26A1
};
// Kept apart from `kEntries` because it is drawn at the foot of the account area, where it does
// not scroll away with the rail.
constexpr RailEntry kSettingsEntry{RailItem::Settings, "settings.title", "\xEE\x9C\x93", "\xE2\x9A\x99"};  // U+E713, U+2699

constexpr float kGroupGap = 8;

// Draws one of two layouts: collapsed, a single mark that expands the rail; otherwise the name and
// a collapse button.
void header(GuiApp& app, bool collapsed) {
  const auto& palette = app.toolkit.palette;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (collapsed) {
    // The application's mark, 24 x 24 points with corner radius 6, centred.
    const float width = ImGui::GetContentRegionAvail().x;
    // In a column 48 points wide the mark moves 12 to the right; in one narrower than 24 the shift
    // stays 0 instead of going negative.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (width - 24.0f) * 0.5f));
    // The rectangle is taken before the button is submitted, since submitting an item advances the
    // cursor.
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 max(min.x + 24, min.y + 24);
    if (ImGui::InvisibleButton("##rail-expand", ImVec2(24, 24))) app.rail_collapsed = false;
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const std::optional<ImTextureID> icon = app_icon_texture(app);
    if (icon) {
      // The application icon as the window's thread made it (the letter stands in without one).
      dl->AddImageRounded(*icon, min, max, ImVec2(0, 0), ImVec2(1, 1), IM_COL32(255, 255, 255, 255), 6);
      toolkit::trace_rect("image", "app-icon", min, max);
    } else {
      dl->AddRectFilled(min, max, palette.selection_fill.u32(), 6);
    }
    // With an icon no font is fetched, so the null test below skips the letter both then and when
    // the font is not available.
    ImFont* font = icon ? nullptr : app.toolkit.fonts.at(16);
    if (font != nullptr) {
      const ImVec2 size = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, "N");
      dl->AddText(font, font->FontSize, ImVec2(min.x + (24 - size.x) * 0.5f, min.y + (24 - size.y) * 0.5f),
                  IM_COL32(255, 255, 255, 255), "N");
    }
    toolkit::trace_rect("button", "rail-expand", min, max);
    return;
  }
  // Kept because the label moves the cursor down, and the collapse button is placed relative to
  // the row's top.
  const float top = ImGui::GetCursorPosY();
  toolkit::label("Nilvo", 22);
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  // The label senses clicks: ImGui's text items do not, so test the click on its rectangle.
  const bool name_clicked = ImGui::IsItemHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
  // Has to be read while the label is still the last item; after the collapse button it would give
  // that button's size.
  const float row_height = ImGui::GetItemRectSize().y;
  // The collapse button at the right end of the row, vertically centred on the name.
  ImGui::SameLine();
  toolkit::align_right(30);
  // A name 26 points high puts the 30-point button 2 points above the row's top, so both share one
  // centre line.
  ImGui::SetCursorPosY(top + (row_height - 30.0f) * 0.5f);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 max(min.x + 30, min.y + 30);
  const bool collapse = ImGui::InvisibleButton("##rail-collapse", ImVec2(30, 30));
  if (ImGui::IsItemHovered()) {
    dl->AddRectFilled(min, max, palette.hovered.weak_fill.u32(), 5);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  const ImVec2 c((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f);
  for (float dy : {-5.0f, 0.0f, 5.0f}) {
    dl->AddLine(ImVec2(c.x - 7.5f, c.y + dy), ImVec2(c.x + 7.5f, c.y + dy), palette.text.u32(), 1.5f);
  }
  toolkit::trace_rect("button", "rail-collapse", min, max);
  // Only the flag changes here. The rest of this frame's panel goes on with the `collapsed` value
  // it was given, so the layout does not switch half way down.
  if (collapse || name_clicked) app.rail_collapsed = true;
}

// Dot and badge share one centre (see `session_dot_centre`), so on a Receive entry with both, the
// badge is painted over the dot.
void draw_marks(ImDrawList& dl, const toolkit::Response& r, const RailMark& mark, bool collapsed) {
  if (mark.dot) dl.AddCircleFilled(session_dot_centre(r.min, r.max, collapsed), 4.0f, kSessionDotColour.u32(), 16);
  if (mark.badge != 0) {
    nav_badge(dl, r.min, r.max, mark.badge, collapsed);
    const ImVec2 c = badge_centre(r.min, r.max, collapsed);
    toolkit::trace_rect("nav-badge", badge_text(mark.badge), ImVec2(c.x - 7, c.y - 7), ImVec2(c.x + 7, c.y + 7));
  }
}

void entry(GuiApp& app, const RailEntry& e, bool collapsed, bool busy) {
  const bool selected = rail_selected(app, e.item);
  // `nav_item` gives its button the same "##nav" name in every row; without an ID pushed per entry
  // the rows would collide and clicks could not be told apart.
  ImGui::PushID(static_cast<int>(e.item));
  const toolkit::Response r = nav_item(collapsed, selected, rail_icon(e), tr(e.label_key));
  ImGui::PopID();
  // Follows `nav_item`, because the draw list paints in call order and the row's fill would
  // otherwise cover the marks.
  draw_marks(*ImGui::GetWindowDrawList(), r, rail_mark(app, e.item, busy), collapsed);
  if (r.clicked) rail_click(app, e.item);
}

}  // namespace

// Only the Start entry can be hidden; the others keep their table order and their gaps.
std::vector<RailEntry> rail_entries(bool show_start_page) {
  std::vector<RailEntry> out;
  for (const auto& e : kEntries) {
    if (e.item == RailItem::Start && !show_start_page) continue;
    out.push_back(e);
  }
  return out;
}

const RailEntry& settings_entry() { return kSettingsEntry; }

std::string rail_icon(const RailEntry& entry) {
  return toolkit::icon_font_loaded() ? std::string(entry.icon_font_glyph) : toolkit::bmp_text(entry.symbol);
}

// `selected_tab` keeps its value under an overlay, so the tab entries also require that none is
// open. With Cloud selected and the settings open, only Settings is highlighted; once they close,
// Cloud is again.
bool rail_selected(const GuiApp& app, RailItem item) {
  const bool tab = !any_overlay(app);
  switch (item) {
    case RailItem::Start: return app.overlay_start;
    case RailItem::Contacts: return app.overlay_contacts;
    case RailItem::Send: return tab && app.selected_tab == Page::Send;
    case RailItem::Receive: return tab && app.selected_tab == Page::Receive;
    case RailItem::Cloud: return tab && app.selected_tab == Page::Cloud;
    case RailItem::Connections: return tab && app.selected_tab == Page::Connections;
    case RailItem::Activity: return app.overlay_activity;
    case RailItem::Speedtest: return app.overlay_speedtest;
    case RailItem::Settings: return app.overlay_settings;
  }
  return false;
}

// Leads to the same calls as `apply_shortcut` for the entries that have a shortcut, so a change to
// one belongs in the other too. Send goes through `show_send_page`, not `switch_tab`.
void rail_click(GuiApp& app, RailItem item) {
  switch (item) {
    case RailItem::Start: open_overlay(app, Overlay::Start); break;
    case RailItem::Contacts: open_overlay(app, Overlay::Contacts); break;
    case RailItem::Activity: open_overlay(app, Overlay::Activity); break;
    case RailItem::Speedtest: open_overlay(app, Overlay::Speedtest); break;
    case RailItem::Settings: open_overlay(app, Overlay::Settings); break;
    case RailItem::Send: show_send_page(app); break;
    case RailItem::Receive: switch_tab(app, Page::Receive); break;
    case RailItem::Cloud: switch_tab(app, Page::Cloud); break;
    case RailItem::Connections: switch_tab(app, Page::Connections); break;
  }
}

// Muted chats add nothing: unread counts of 3, 5 (muted) and 2 give 5.
std::uint64_t contacts_badge(std::span<const ChatUnread> chats) {
  std::uint64_t sum = 0;
  for (const auto& c : chats) {
    if (!c.muted) sum += c.unread;
  }
  return sum;
}

// The dot needs `busy` as well as the role, so a role left over from an ended session shows
// nothing. An empty hook leaves the badge at 0, which `draw_marks` does not draw.
RailMark rail_mark(const GuiApp& app, RailItem item, bool busy) {
  RailMark mark;
  switch (item) {
    case RailItem::Send:
      mark.dot = busy && app.session_role == static_cast<std::uint8_t>(Page::Send);
      break;
    case RailItem::Receive:
      mark.dot = busy && app.session_role == static_cast<std::uint8_t>(Page::Receive);
      if (app.hooks.unseen_offers) mark.badge = app.hooks.unseen_offers(app);
      break;
    case RailItem::Contacts:
      if (app.hooks.chat_unread) mark.badge = contacts_badge(app.hooks.chat_unread(app));
      break;
    default: break;
  }
  return mark;
}

ImVec2 session_dot_centre(ImVec2 min, ImVec2 max, bool collapsed) { return badge_centre(min, max, collapsed); }

// A remainder of 100 points is returned as it is, while 20 or a negative one becomes 38. The
// positive floor matters to `side_panel`: ImGui reads a child height of 0 or less as "fill the
// remaining space", which would push the account area out.
float rail_max_height(float available) {
  const float rail = available - kAccountAreaRoom;
  if (rail >= 120.0f) return rail;
  // A window below the smallest size: the rail gives way (down to one entry) rather than run
  // under the account area.
  return std::max(rail, 38.0f);
}

// Expects the caller to have pushed an ID. The button alone takes the input; fill, icon and text
// are painted on its rectangle and submit no items, so it is still the last item when it is traced
// below.
toolkit::Response nav_item(bool collapsed, bool selected, std::string_view icon, std::string_view label) {
  toolkit::Response r;
  const auto& palette = toolkit::tk().palette;
  const float width = ImGui::GetContentRegionAvail().x;
  r.min = ImGui::GetCursorScreenPos();
  r.max = ImVec2(r.min.x + width, r.min.y + kNavItemHeight);
  r.clicked = ImGui::InvisibleButton("##nav", ImVec2(width, kNavItemHeight));
  r.hovered = ImGui::IsItemHovered();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float cy = (r.min.y + r.max.y) * 0.5f;
  if (selected) {
    dl->AddRectFilled(r.min, r.max, nav_selected_fill(palette).u32(), 5);
    // The accent bar at the row's left edge: 3 x 16 points, vertically centred.
    dl->AddRectFilled(ImVec2(r.min.x, cy - 8), ImVec2(r.min.x + 3, cy + 8), palette.selection_fill.u32(), 2);
  } else if (r.hovered) {
    dl->AddRectFilled(r.min, r.max, palette.hovered.weak_fill.u32(), 5);
  }
  if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  // Copied because a `string_view` need not end in a zero byte, which the `c_str()` calls below
  // rely on.
  const std::string icon_text(icon), label_text(label);
  ImFont* icon_font = toolkit::tk().fonts.at(collapsed ? 17 : 15);
  ImFont* text_font = toolkit::tk().fonts.at(14.5f);
  const ImU32 colour = palette.text.u32();
  // Without fonts the row is drawn without icon and text but still takes clicks.
  if (icon_font != nullptr && text_font != nullptr) {
    const ImVec2 isize = icon_font->CalcTextSizeA(icon_font->FontSize, FLT_MAX, 0, icon_text.c_str());
    // Collapsed, an icon 16 points wide in a row from 0 to 48 starts at 16; expanded, the icon
    // starts 12 points in and the label at a fixed 38, so labels line up whatever the icon's
    // width.
    const float ix = collapsed ? (r.min.x + r.max.x - isize.x) * 0.5f : r.min.x + 12;
    dl->AddText(icon_font, icon_font->FontSize, ImVec2(ix, cy - isize.y * 0.5f), colour, icon_text.c_str());
    if (!collapsed) {
      const ImVec2 tsize = text_font->CalcTextSizeA(text_font->FontSize, FLT_MAX, 0, label_text.c_str());
      dl->AddText(text_font, text_font->FontSize, ImVec2(r.min.x + 38, cy - tsize.y * 0.5f), colour, label_text.c_str());
    }
  }
  // Traced as far as it shows: an entry scrolled out of the rail's view is not there to click.
  toolkit::trace_last_item_shown(selected ? "nav-selected" : "nav", label);
  // The tooltip stands in for the label, which the collapsed row does not draw.
  if (collapsed && r.hovered) {
    ImGui::SetTooltip("%s", label_text.c_str());
    toolkit::trace_rect("tooltip", label, r.min, r.max);
  }
  return r;
}

void side_panel(GuiApp& app, bool collapsed, bool busy) {
  header(app, collapsed);
  // ImGui adds the item spacing after the dummy, so it is taken off the height: with a spacing of
  // 4, a dummy of 10 moves the cursor by 14.
  ImGui::Dummy(ImVec2(0, 14 - ImGui::GetStyle().ItemSpacing.y));
  const float rail_height = rail_max_height(ImGui::GetContentRegionAvail().y);
  // Stays in force inside the child and is popped after it, so that the account area is laid out
  // with the normal spacing.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 2));
  ImGui::BeginChild("##rail", ImVec2(0, rail_height), false, ImGuiWindowFlags_NoBackground);
  for (const auto& e : rail_entries(app.settings.show_start_page)) {
    entry(app, e, collapsed, busy);
    // The row spacing of 2 applies on both sides of the gap, so groups stand 12 points apart and
    // rows within a group 2.
    if (e.gap_after) ImGui::Dummy(ImVec2(0, kGroupGap));
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();
  // The account area fills the rest of the panel: its content (the sign-in state), and the
  // Settings entry at the bottom.
  ImGui::BeginChild("##account", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar);
  // A separator line tops the account area: where the rail scrolls (a short window), its last
  // entry shown and the account header below are two things.
  ImGui::Separator();
  if (app.hooks.account_area) app.hooks.account_area(app, collapsed);
  const float bottom = ImGui::GetWindowContentRegionMax().y;
  // Pins the Settings entry to the bottom edge. When the account content already reaches further
  // down, the larger position wins and the entry follows it instead of being drawn over it.
  ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), bottom - kNavItemHeight));
  entry(app, kSettingsEntry, collapsed, busy);
  ImGui::EndChild();
}

}  // namespace nilvo::gui
