/*
 * Shows the files and empty folders about to be sent and collects what the user asks of them. Each
 * frame send_list_panel takes copies of the list and of the account's plan, has send_list_model
 * turn them into finished texts, and draws from that model alone. Clicks only fill a
 * SendListRequests, which apply_send_list_requests carries out once the caller has finished
 * drawing. The compression switch is the exception: it writes its codec straight into the
 * settings.
 */
#include "gui/views/transfer/send_list_panel.hpp"

#include "agent/send/send_list.hpp"
#include "core/plan.hpp"
#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/app/picker.hpp"
#include "gui/toolkit/view_parts.hpp"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace nilvo::gui {

// A hub limit, once known, settles the matter alone: with max_bytes 0 the result is no text even
// for an account on the free plan, because the plan is looked at only when there is no hub value.
std::optional<std::string> size_limit_text(const std::optional<signal::PlanCell>& hub,
                                           const std::optional<std::string>& account_plan) {
  if (hub) {
    if (hub->max_bytes == 0) return std::nullopt;
    // The limit is capped while still unsigned. Cast directly, a value above INT64_MAX would reach
    // format_size as a negative number.
    return format_size(static_cast<std::int64_t>(std::min<std::uint64_t>(hub->max_bytes, INT64_MAX)));
  }
  if (account_plan && core::plan_tier(*account_plan) == 0) return std::string(kFreePlanLimit);
  return std::nullopt;
}

// Builds the texts without drawing. The drop zone needs both lists empty, so a list of nothing but
// empty folders still gets the toolbar and its rows; file_count counts files only and reads 0 in
// that case.
SendListModel send_list_model(const std::vector<agent::CatalogFileInfo>& entries, float width, bool busy,
                              std::uint8_t codec, const std::optional<std::string>& limit,
                              const std::vector<std::string>& empty_dirs) {
  SendListModel m;
  m.drop_zone = entries.empty() && empty_dirs.empty();
  m.zone_width = std::max(width, kDropZoneMinWidth);
  m.file_count = fill_placeholder(tr("host.file_count"), "{n}", std::to_string(entries.size()));
  if (limit) m.limit_line = fill_placeholder(tr("host.max_file_size"), "{limit}", *limit);
  m.rows.reserve(entries.size());
  for (const auto& e : entries) {
    SendListRow r;
    r.id = e.id;
    r.prefix = path_prefix(e.rel_path);
    r.name = e.name;
    r.hover = e.rel_path.empty() ? e.name : e.rel_path;
    r.size = format_size(e.size);
    r.pending = e.pending;
    if (e.pending) r.hashing = tr("host.hashing") + format_eta_suffix(e.hash_eta_ms);
    m.rows.push_back(std::move(r));
  }
  for (const auto& d : empty_dirs) {
    // The id stays 0 here, so an empty folder is told apart by empty_dir, and both the row's ImGui
    // id and its removal go by that path. For "photos/raw" the name becomes "raw/" and the hover
    // text "photos/raw/"; a plain "raw" has no slash to cut at and becomes "raw/" too.
    SendListRow r;
    r.empty_dir = d;
    r.prefix = path_prefix(d);
    const auto cut = d.rfind('/');
    r.name = (cut == std::string::npos ? d : d.substr(cut + 1)) + "/";
    r.hover = d + "/";
    r.size = tr("host.empty_folder");
    m.rows.push_back(std::move(r));
  }
  m.compress_on = codec != 0;
  // During a transfer the tip first says that a change counts from the next one.
  m.compress_tip = busy ? tr("settings.applies_next_transfer") + "\n\n" + tr("settings.compress_tip")
                        : tr("settings.compress_tip");
  return m;
}

// Falls back to codec 1 when no earlier codec is known; returning a last_codec of 0 would leave
// the switch off after the user turned it on.
std::uint8_t flipped_codec(bool on, std::uint8_t last_codec) {
  if (!on) return 0;
  return last_codec == 0 ? 1 : last_codec;
}

// Each change to the list checks that app.send_list exists, since the panel is drawn without one
// too. Clear comes before the single removals, and the two pick results are deliberately dropped.
void apply_send_list_requests(GuiApp& app, const SendListRequests& r) {
  if (r.add_files) (void)start_pick(app, PickFor::SendFiles);
  if (r.add_folder) (void)start_pick(app, PickFor::SendFolder);
  if (r.clear && app.send_list) {
    agent::clear_host_basket(*app.send_list);
    app.pending_send_paths.clear();
    // What the cleared list left out is no longer left out of anything.
    app.withdraw_item_notices();
    // Held just to the end of this branch, so the shared path list is emptied under its mutex and
    // the removals below run without it.
    std::lock_guard lock(app.send_files->mutex);
    app.send_files->value.clear();
  }
  if (r.remove && app.send_list) (void)agent::remove_host_file(*app.send_list, *r.remove);
  if (r.remove_dir && app.send_list) (void)agent::remove_host_empty_dir(*app.send_list, *r.remove_dir);
}

namespace {

// The compression switch's row: its label, the spacing, the switch.
float compress_row_width(const SendListModel&) {
  // Must add up to what compress_toggle_row draws, because send_list_panel uses it to decide
  // whether the switch still fits on the toolbar's line.
  return toolkit::text_width(tr("settings.compress")) + ImGui::GetStyle().ItemSpacing.x + toolkit::kSwitchWidth;
}

void compress_toggle_row(GuiApp& app, const SendListModel& m) {
  toolkit::label(tr("settings.compress"), toolkit::kBodySize);
  ImGui::SameLine();
  bool on = m.compress_on;
  const auto flip = toolkit::toggle_switch("compress", &on);
  toolkit::trace_last_item("switch", "compress");
  if (flip.hovered) ImGui::SetTooltip("%s", m.compress_tip.c_str());
  if (flip.changed) {
    // The codec in use is remembered before it is overwritten. With codec 3, switching off stores
    // 3 in last_codec and 0 in compress_codec; switching on again finds 3 and restores it.
    if (app.settings.compress_codec != 0) app.settings.last_codec = app.settings.compress_codec;
    app.settings.compress_codec = flipped_codec(on, app.settings.last_codec);
  }
}

// The dashed border along the four edges, 1 point inside the zone.
void dashed_rect(ImDrawList& dl, ImVec2 a, ImVec2 b, ImU32 colour) {
  constexpr float dash = 6, gap_len = 5, width = 1.4f;
  a = ImVec2(a.x + 1, a.y + 1);
  b = ImVec2(b.x - 1, b.y - 1);
  auto edge = [&](ImVec2 from, ImVec2 to) {
    // The edges run straight across or down, so one of the two differences is 0 and the larger one
    // is the length.
    const float len = std::max(std::abs(to.x - from.x), std::abs(to.y - from.y));
    for (float t = 0; t < len; t += dash + gap_len) {
      // The last dash is cut at the corner. On an edge of 14 points the dashes cover 0 to 6 and 11
      // to 14; the next would start at 22 and the loop ends.
      const float e = std::min(t + dash, len);
      const float k0 = t / len, k1 = e / len;
      dl.AddLine(ImVec2(from.x + (to.x - from.x) * k0, from.y + (to.y - from.y) * k0),
                 ImVec2(from.x + (to.x - from.x) * k1, from.y + (to.y - from.y) * k1), colour, width);
    }
  };
  edge(a, ImVec2(b.x, a.y));
  edge(ImVec2(b.x, a.y), b);
  edge(b, ImVec2(a.x, b.y));
  edge(ImVec2(a.x, b.y), a);
}

// `text` centred at (cx, y); a text wider than `max_width` at `size` (a long language) is drawn
// smaller, down to 11 points, so that it stays inside the zone.
void centred_text(ImDrawList& dl, float cx, float y, float size, ImU32 colour, const std::string& text,
                  float max_width) {
  ImFont* font = toolkit::tk().fonts.at(size);
  ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0, text.c_str());
  // A text 200 points wide at size 15.5 with 155 allowed comes down to about 12. Below the floor
  // of 11 it shrinks no further, so a very long text can still be wider than max_width.
  if (extent.x > max_width && extent.x > 0) {
    size = std::max(11.0f, size * max_width / extent.x);
    // Font and extent are taken again at the new size, since the position below is worked out from
    // the extent.
    font = toolkit::tk().fonts.at(size);
    extent = font->CalcTextSizeA(size, FLT_MAX, 0, text.c_str());
  }
  dl.AddText(font, size, ImVec2(cx - extent.x / 2, y - extent.y / 2), colour, text.c_str());
}

// The invisible button reserves the space and takes the click; everything visible is painted over
// its rectangle through the draw list, which does not move the layout cursor.
bool drop_zone(const SendListModel& m) {
  const auto& palette = toolkit::tk().palette;
  const ImVec2 a = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton("##drop_zone", ImVec2(m.zone_width, kDropZoneHeight));
  const bool hovered = ImGui::IsItemHovered();
  toolkit::trace_last_item("zone", tr("host.drop_hint"));
  const ImVec2 b = ImGui::GetItemRectMax();
  ImDrawList& dl = *ImGui::GetWindowDrawList();
  dl.AddRectFilled(a, b, (hovered ? palette.hovered.weak_fill : palette.faint_bg).u32(), 8);
  const ImU32 stroke = (hovered ? palette.selection_fill : palette.inactive.bg_stroke.color).u32();  // the accent
  dashed_rect(dl, a, b, stroke);
  // The upload arrow hangs on y0, 50 points below the top edge. Screen y grows downwards, so the
  // tip is at y0 - 20, the shaft ends at y0 + 10 and the base line lies at y0 + 17.
  const float cx = (a.x + b.x) / 2, y0 = a.y + 50;
  dl.AddLine(ImVec2(cx, y0 - 12), ImVec2(cx, y0 + 10), stroke, 3);
  dl.AddTriangleFilled(ImVec2(cx - 8, y0 - 8), ImVec2(cx + 8, y0 - 8), ImVec2(cx, y0 - 20), stroke);
  dl.AddLine(ImVec2(cx - 15, y0 + 17), ImVec2(cx + 15, y0 + 17), stroke, 2.5f);
  // Leaves 12 points free on either side: a zone 360 wide allows texts of 336.
  const float inside = b.x - a.x - 24;
  centred_text(dl, cx, a.y + 96, 15.5f, palette.text.u32(), tr("host.drop_hint"), inside);
  centred_text(dl, cx, a.y + 120, 13, palette.noninteractive.fg_stroke.color.u32(), tr("host.add_files"), inside);
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return clicked;
}

// Draws one row and notes a click on its delete button in `out`. The list itself is left alone, so
// the loop over the rows can go on.
void send_list_row(const SendListRow& r, SendListRequests& out) {
  // The delete buttons all carry the same label, so ImGui needs a distinct id around each row to
  // tell them apart. PopID at the end matches whichever push was made here.
  if (r.empty_dir) {
    ImGui::PushID(r.empty_dir->c_str());
  } else {
    ImGui::PushID(static_cast<int>(r.id));
  }
  if (ImGui::Button("\u00d7", ImVec2(kDeleteButtonSize, kDeleteButtonSize))) {
    if (r.empty_dir) {
      out.remove_dir = *r.empty_dir;
    } else {
      out.remove = r.id;
    }
  }
  toolkit::trace_last_item("button", "delete:" + r.name);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr("common.delete").c_str());
  ImGui::SameLine();
  // The folder part is drawn as its own weak label and joined to the name without spacing, so the
  // two read as one path.
  if (r.prefix) {
    hgap(r.prefix->indent);
    toolkit::label(r.prefix->text, toolkit::kBodySize, false);
    ImGui::SameLine(0, 0);
  }
  // A name too long for the row ends in "…" (the whole of it on hover), the size still beside it.
  ImGui::PushFont(toolkit::tk().fonts.at(toolkit::kBodySize));
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // What remains for the name once the size text and the gap before it are set aside: 400 points
  // left, a spacing of 8 and a size text of 60 leave 332. The name gets at least 72 points, twice
  // the delete button, even if the row is narrower than that.
  const float room = ImGui::GetContentRegionAvail().x - spacing - toolkit::text_width(r.size);
  const std::string name = toolkit::elided(r.name, std::max(room, kDeleteButtonSize * 2));
  ImGui::PopFont();
  toolkit::label(name, toolkit::kBodySize);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", r.hover.c_str());
  ImGui::SameLine();
  toolkit::label(r.size, toolkit::kBodySize, false);
  if (r.pending) {
    ImGui::SameLine();
    toolkit::spinner(7);
    ImGui::SameLine();
    toolkit::label(r.hashing, toolkit::kBodySize, false);
  }
  ImGui::PopID();
}

}  // namespace

// Draws from copies taken at the start of the frame, so a change to the list shows up with the
// next frame.
SendListRequests send_list_panel(GuiApp& app, bool busy, float width, float list_height) {
  const std::vector<agent::CatalogFileInfo> entries =
      app.send_list ? agent::catalog_file_list(*app.send_list) : std::vector<agent::CatalogFileInfo>{};
  std::optional<std::string> plan;
  {
    // Locked only for copying the plan, so that the account state is not held while the panel is
    // drawn.
    std::lock_guard lock(app.account_state->mutex);
    plan = app.account_state->value.plan;
  }
  const std::vector<std::string> empty_dirs = app.send_list ? agent::empty_dirs_snapshot(*app.send_list) : std::vector<std::string>{};
  const SendListModel m = send_list_model(entries, width, busy, app.settings.compress_codec,
                                          size_limit_text(signal::session_cell_get(), plan), empty_dirs);
  SendListRequests out;
  ImGui::BeginGroup();
  // In this branch `clear` stays false, as there is nothing to clear.
  if (m.drop_zone) {
    out.add_files = drop_zone(m);
    out.add_folder = toolkit::button(tr("host.add_folder"));
    ImGui::SameLine();
    hgap(24);
    compress_toggle_row(app, m);
  } else {
    out.add_files = toolkit::button(tr("host.add_files"));
    ImGui::SameLine();
    out.add_folder = toolkit::button(tr("host.add_folder"));
    ImGui::SameLine();
    toolkit::label(m.file_count, toolkit::kBodySize, false);
    ImGui::SameLine();
    hgap(24);
    out.clear = toolkit::button(tr("common.clear"));
    // The switch goes on the next line when the row has no room for it (a narrow window, a
    // longer language).
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    // The gap is added only when the switch stays on this line; on a line of its own it starts at
    // the left edge.
    if (toolkit::same_line_if_fits(24 - spacing + compress_row_width(m))) hgap(24);
    compress_toggle_row(app, m);
  }
  if (m.limit_line) toolkit::label(*m.limit_line, toolkit::kBodySize, false);
  if (!m.rows.empty()) {
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 6);
    const float row_height = kDeleteButtonSize + ImGui::GetStyle().ItemSpacing.y;
    // The child grows with its rows up to list_height and scrolls beyond that. With a spacing of
    // 4, three rows take 3 * 40 + 4 = 124 points; ten would take 404 and are held at a list_height
    // of 300.
    const float height = std::min(list_height, row_height * static_cast<float>(m.rows.size()) + 4);
    ImGui::BeginChild("##send_rows", ImVec2(std::max(width, kDropZoneMinWidth), height), false);
    for (const auto& r : m.rows) send_list_row(r, out);
    ImGui::EndChild();
    ImGui::PopStyleVar();
  }
  ImGui::EndGroup();
  return out;
}

}  // namespace nilvo::gui
