#include "gui/app/trace.hpp"

#include "core/text.hpp"
#include "gui/app/layout.hpp"
#include "gui/app/transfer_shared.hpp"
#include "gui/toolkit/astral.hpp"
#include "gui/toolkit/tab_ring.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <set>

namespace nilvo::gui {

namespace {

const char* row_state_name(agent::ReceiveRowState state) {
  switch (state) {
    case agent::ReceiveRowState::Listed: return "listed";
    case agent::ReceiveRowState::Downloading: return "downloading";
    case agent::ReceiveRowState::Paused: return "paused";
    case agent::ReceiveRowState::Saved: return "saved";
  }
  return "listed";
}

// The atlas and the glyphs added beyond the ladder's ranges: the texture's size, the characters
// drawn (those above U+FFFF as themselves, not their stand-ins) that now have their glyphs at
// every size they were drawn at ("added") and those that have none yet or in no font
// ("missing"), the fallback fonts read so far and the last rebuild's time.
nlohmann::ordered_json fonts_trace(const GuiApp& app) {
  const auto& extra = app.toolkit.atlas_glyphs;
  std::set<ImWchar> noted, missing;
  for (std::size_t i = 0; i < toolkit::kFontSlots; ++i) {
    const ImFont* font = app.toolkit.fonts.slot(i);
    for (const ImWchar c : extra.glyphs.at(i)) {
      noted.insert(c);
      if (font == nullptr || font->FindGlyphNoFallback(c) == nullptr) missing.insert(c);
    }
  }
  std::string added_text, missing_text;
  for (const ImWchar c : noted) {
    // A character above U+FFFF is noted under its stand-in: the trace names the character.
    const char32_t shown = toolkit::astral_of(c);
    core::append_utf8(missing.contains(c) ? missing_text : added_text, shown != 0 ? shown : c);
  }
  auto loaded = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < extra.fallback.size(); ++i) {
    if (extra.fallback.loaded(i)) loaded.push_back(extra.fallback.source(i).name);
  }
  const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  return {{"atlas", {atlas.TexWidth, atlas.TexHeight}},
          {"added", added_text},
          {"missing", missing_text},
          {"loaded", std::move(loaded)},
          {"build_ms", extra.last_build_ms}};
}

}  // namespace

// Each row as the receiver's list draws it: the relative path (else the name), the row's state
// and whether the sender still hashes the file.
std::string ReceiveRowsTrace::json(const GuiApp& app) {
  agent::ReceiveViewStatePtr files;
  {
    std::lock_guard lock(app.transfer_shared->mutex);
    files = app.transfer_shared->value.files;
  }
  if (!files) {
    rows_.clear();
  } else {
    std::lock_guard lock(files->mutex);
    rows_.resize(files->rows.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      const auto& r = files->rows[i];
      const std::string& path = r.rel_path.empty() ? r.name : r.rel_path;
      Row& kept = rows_[i];
      if (kept.path == path && kept.state == r.state && kept.pending == r.pending && !kept.json.empty()) continue;
      kept.path = path;
      kept.state = r.state;
      kept.pending = r.pending;
      kept.json.clear();
    }
  }
  std::string out = "[";
  for (auto& row : rows_) {
    if (row.json.empty()) {
      const nlohmann::ordered_json j{{"path", row.path}, {"state", row_state_name(row.state)}, {"pending", row.pending}};
      row.json = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (out.size() > 1) out += ',';
    out += row.json;
  }
  out += ']';
  return out;
}

std::string frame_trace_line(const GuiApp& app, const FrameOutput& out, const FrameTiming& timing, ImVec2 window,
                             ReceiveRowsTrace& rows) {
  nlohmann::ordered_json j;
  j["frame"] = timing.frame;
  j["t_ms"] = timing.since_start_ms;
  j["frame_ms"] = timing.frame_ms;
  j["update_ms"] = timing.update_ms;
  j["draw_ms"] = timing.draw_ms;
  j["show_ms"] = timing.show_ms;
  j["cpu_ms"] = timing.cpu_ms;
  j["shown"] = timing.shown;
  j["drawn_px"] = timing.drawn_px;
  j["rects"] = timing.rects;
  j["triangles"] = timing.triangles;
  j["vertices"] = timing.vertices;
  j["page"] = shown_page(app);
  j["tab"] = static_cast<int>(app.selected_tab);
  j["code"] = app.code_field;
  j["dark"] = app.applied_dark;
  j["window"] = {window.x, window.y};
  auto dialogs = nlohmann::ordered_json::array();
  auto items = nlohmann::ordered_json::array();
  for (const auto& item : app.toolkit.trace) {
    if (item.kind == "dialog") dialogs.push_back(item.text);
    items.push_back({{"kind", item.kind}, {"text", item.text}, {"rect", {item.min.x, item.min.y, item.max.x, item.max.y}}});
    if (item.disabled) items.back()["disabled"] = true;
  }
  j["dialogs"] = std::move(dialogs);
  j["items"] = std::move(items);
  // The control that has the keyboard (the one Tab moves from): its rectangle, or null.
  j["focus"] = nullptr;
  if (ImGui::GetCurrentContext() != nullptr) {
    const auto& stops = app.toolkit.tab_ring.stops;
    const ImGuiID focused = toolkit::focused_tab_stop(stops);
    for (const auto& s : stops) {
      if (focused != 0 && s.id == focused) j["focus"] = {s.min.x, s.min.y, s.max.x, s.max.y};
    }
  }
  auto keys = nlohmann::ordered_json::array();
  for (const auto& e : app.toolkit.frame_keys.events()) {
    if (e.action != toolkit::KeyAction::Release) keys.push_back(static_cast<int>(e.key));
  }
  j["keys"] = std::move(keys);  // the key codes pressed in this frame (repeats included)
  auto sends = nlohmann::ordered_json::array();
  for (const auto& p : app.pending_send_paths) sends.push_back(p);
  j["send_paths"] = std::move(sends);
  j["fonts"] = fonts_trace(app);
  // What the chat store holds (the load bench counts it against what the hub sent).
  std::size_t held = 0;
  for (const auto& [peer, thread] : app.chat.threads) held += thread.messages.size();
  j["chat"] = {{"messages", held},
               {"threads", app.chat.threads.size()},
               {"contacts", app.tag_state.contacts.size()},
               {"requests", app.tag_state.contact_requests.size()},
               {"offers", app.tag_state.pending_offers.size()},
               {"ignored", app.tag_state.ignored_events}};
  if (out.repaint_after) {
    j["repaint_ms"] = out.repaint_after->count();
  } else {
    j["repaint_ms"] = nullptr;
  }
  std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The receive rows are written apart (their JSON is kept from frame to frame), last.
  line.pop_back();
  line += ",\"receive_rows\":";
  line += rows.json(app);
  line += '}';
  return line;
}

}  // namespace nilvo::gui
