#include "gui/views/tags/contacts_column.hpp"

#include "core/tag.hpp"
#include "core/text.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/record.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/views/tags/text_field.hpp"

#include <imgui.h>

#include <algorithm>

namespace nilvo::gui::views {

ContactsColumnModel contacts_column_model(const GuiApp& app) {
  ContactsColumnModel m;
  for (const auto& r : app.tag.contact_requests) m.requests.push_back(r.from);
  for (const auto& c : app.tag.contacts) {
    // A received request is listed once, with its Accept and Decline, above the chats.
    if (c.state == "pendingIn" && std::find(m.requests.begin(), m.requests.end(), c.tag) != m.requests.end()) continue;
    ContactRow row;
    row.tag = c.tag;
    row.state = c.state;
    row.online = c.online;
    const tag::ChatPref pref = chat_pref(app.chat, c.tag);
    row.muted = pref.muted;
    row.pinned = pref.pinned;
    row.archived = pref.archived;
    if (auto it = app.chat.threads.find(c.tag); it != app.chat.threads.end()) row.unread = it->second.unread;
    row.selected = app.chat.current_chat == c.tag;
    m.rows.push_back(std::move(row));
  }
  auto last_ts = [&](const std::string& tag) -> std::int64_t {
    auto it = app.chat.threads.find(tag);
    return it == app.chat.threads.end() ? 0 : it->second.last_ts;
  };
  auto state_rank = [](const std::string& state) { return state == "pendingIn" ? 0 : state == "trusted" ? 1 : 2; };
  std::stable_sort(m.rows.begin(), m.rows.end(), [&](const ContactRow& a, const ContactRow& b) {
    if (a.archived != b.archived) return !a.archived;
    if (state_rank(a.state) != state_rank(b.state)) return state_rank(a.state) < state_rank(b.state);
    if (a.pinned != b.pinned) return a.pinned;
    const auto ta = last_ts(a.tag), tb = last_ts(b.tag);
    if (ta != tb) return ta > tb;
    return a.tag < b.tag;
  });
  const auto first_archived = std::find_if(m.rows.begin(), m.rows.end(), [](const ContactRow& r) { return r.archived; });
  m.archived.assign(std::make_move_iterator(first_archived), std::make_move_iterator(m.rows.end()));
  m.rows.erase(first_archived, m.rows.end());
  std::sort(m.archived.begin(), m.archived.end(), [](const ContactRow& a, const ContactRow& b) { return a.tag < b.tag; });
  return m;
}

std::string archived_group_label(bool expanded, std::size_t count) {
  return std::string(expanded ? "▾" : "▸") + "  " + tr("chat.archived_group") + " (" + std::to_string(count) + ")";
}

void submit_add_contact(ChatState& chat, std::vector<ChatAction>& actions) {
  auto name = core::validate_tag(core::trim_unicode_space(chat.add_input));
  if (!name) {
    chat.add_status = tr("tag.format_hint");
    chat.add_status_is_error = true;
    return;
  }
  chat.add_status = fill_placeholder(tr("chat.add_sent"), "{tag}", "@" + *name);
  chat.add_status_is_error = false;
  chat.add_input.clear();
  actions.push_back({ChatAction::Kind::RequestContact, std::move(*name)});
}

namespace {

void add_contact_row(GuiApp& app, std::vector<ChatAction>& actions) {
  ChatState& chat = app.chat;
  ImGui::SetNextItemWidth(std::max(40.0f, ImGui::GetContentRegionAvail().x - 34));
  const bool entered = text_field("##add-contact", tr("chat.add_placeholder"), chat.add_input);
  ImGui::SameLine();
  const bool empty = core::trim_unicode_space(chat.add_input).empty();
  ImGui::BeginDisabled(empty);
  const bool clicked = toolkit::button("+##add-contact");
  ImGui::EndDisabled();
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", tr("chat.add_button").c_str());
  if (clicked || entered) submit_add_contact(chat, actions);
  if (!chat.add_status.empty()) {
    ImGui::PushStyleColor(ImGuiCol_Text, chat.add_status_is_error ? app.toolkit.palette.warning.vec4()
                                                                   : app.toolkit.palette.noninteractive.fg_stroke.color.vec4());
    ImGui::TextWrapped("%s", chat.add_status.c_str());
    toolkit::trace_last_item("label", chat.add_status);
    ImGui::PopStyleColor();
  }
}

}  // namespace

void contacts_column(GuiApp& app, std::vector<ChatAction>& actions) {
  add_contact_row(app, actions);
  ImGui::Separator();
  const ContactsColumnModel m = contacts_column_model(app);
  int index = 0;
  if (!m.requests.empty()) toolkit::label(tr("chat.pending_in"), 14, false);
  for (const auto& tag : m.requests) {
    ImGui::PushID(index++);
    toolkit::label("@" + tag, 14);  // tags are the peers' text: drawn as text
    if (toolkit::button(tr("chat.accept"))) actions.push_back({ChatAction::Kind::AcceptContact, tag});
    ImGui::SameLine();
    if (toolkit::button(tr("chat.decline"))) actions.push_back({ChatAction::Kind::DeclineContact, tag});
    ImGui::PopID();
  }
  if (!m.requests.empty()) ImGui::Separator();
  auto draw_row = [&](const ContactRow& row) {
    ImGui::PushID(index++);
    std::string text = (row.state == "trusted" ? (row.online ? "● @" : "○ @") : "◌ @") + row.tag;
    if (row.pinned) text += " 📌";
    if (row.muted) text += " 🔇";
    if (row.state == "pendingOut") {
      text += "  " + tr("chat.pending_out");
    } else if (row.unread > 0) {
      text += "  (" + (row.unread > 9 ? std::string("9+") : std::to_string(row.unread)) + ")";
    }
    // The label is the peer's tag: Selectable takes it as text, and "##" keeps the ID our own.
    if (ImGui::Selectable((text + "##row").c_str(), row.selected)) actions.push_back({ChatAction::Kind::OpenChat, row.tag});
    toolkit::trace_last_item("chat_row", row.tag);
    ImGui::PopID();
  };
  if (!m.archived.empty()) {
    const std::string group = archived_group_label(app.chat.archived_expanded, m.archived.size());
    ImGui::PushStyleColor(ImGuiCol_Text, app.toolkit.palette.noninteractive.fg_stroke.color.vec4());
    if (ImGui::Selectable((group + "##archived").c_str(), false)) app.chat.archived_expanded = !app.chat.archived_expanded;
    ImGui::PopStyleColor();
    toolkit::trace_last_item("button", group);
    if (app.chat.archived_expanded) {
      for (const auto& row : m.archived) draw_row(row);
    }
    ImGui::Separator();
  }
  for (const auto& row : m.rows) draw_row(row);
}

}  // namespace nilvo::gui::views
