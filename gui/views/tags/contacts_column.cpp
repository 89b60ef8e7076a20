#include "gui/views/tags/contacts_column.hpp"

#include "core/tag.hpp"
#include "core/text.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/record.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/fonts.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/views/tags/chat_menu.hpp"
#include "gui/views/tags/text_field.hpp"

#include <imgui.h>

#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_set>

namespace nilvo::gui::views {

ContactsColumnModel contacts_column_model(const GuiApp& app) {
  ContactsColumnModel m;
  std::unordered_set<std::string_view> asking;
  for (const auto& r : app.tag.contact_requests) {
    m.requests.push_back(r.from);
    asking.insert(r.from);
  }
  // Each row with its sort keys, looked up once (not in every comparison).
  struct Keyed {
    ContactRow row;
    int rank = 0;
    std::int64_t last_ts = 0;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(app.tag.contacts.size());
  for (const auto& c : app.tag.contacts) {
    // A received request is listed once, with its Accept and Decline, above the chats.
    if (c.state == "pendingIn" && asking.contains(c.tag)) continue;
    Keyed k;
    ContactRow& row = k.row;
    row.tag = c.tag;
    row.state = c.state;
    row.online = c.online && app.tag.inbox_online;  // what the list said, while it is kept current
    const tag::ChatPref pref = chat_pref(app.chat, c.tag);
    row.muted = pref.muted;
    row.pinned = pref.pinned;
    row.archived = pref.archived;
    if (auto it = app.chat.threads.find(c.tag); it != app.chat.threads.end()) {
      row.unread = it->second.unread;
      k.last_ts = it->second.last_ts;
    }
    row.selected = app.chat.current_chat == c.tag;
    k.rank = c.state == "pendingIn" ? 0 : c.state == "trusted" ? 1 : 2;
    keyed.push_back(std::move(k));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.row.archived != b.row.archived) return !a.row.archived;
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.row.pinned != b.row.pinned) return a.row.pinned;
    if (a.last_ts != b.last_ts) return a.last_ts > b.last_ts;
    return a.row.tag < b.row.tag;
  });
  for (auto& k : keyed) (k.row.archived ? m.archived : m.rows).push_back(std::move(k.row));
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
  // The field leaves room for the "+" beside it: 34 points, or what the button takes when that is
  // more (its frame padding and the spacing before it).
  const float plus = std::max(34.0f, toolkit::text_width("+", true) + ImGui::GetStyle().ItemSpacing.x);
  ImGui::SetNextItemWidth(std::max(40.0f, ImGui::GetContentRegionAvail().x - plus));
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
  // Long lists draw the rows in view only (each kind of row is of one height).
  auto clipped = [](std::size_t count, const std::function<void(std::size_t)>& draw) {
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(count));
    while (clipper.Step()) {
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) draw(static_cast<std::size_t>(i));
    }
  };
  if (!m.requests.empty()) toolkit::label(tr("chat.pending_in"), 14, false);
  clipped(m.requests.size(), [&](std::size_t i) {
    const std::string& tag = m.requests[i];
    ImGui::PushID(static_cast<int>(i));
    toolkit::label("@" + tag, 14);  // tags are the peers' text: drawn as text
    if (toolkit::button(tr("chat.accept"))) actions.push_back({ChatAction::Kind::AcceptContact, tag});
    ImGui::SameLine();
    if (toolkit::button(tr("chat.decline"))) actions.push_back({ChatAction::Kind::DeclineContact, tag});
    ImGui::PopID();
  });
  index = static_cast<int>(m.requests.size());
  if (!m.requests.empty()) ImGui::Separator();
  auto draw_row = [&](const ContactRow& row, int id) {
    ImGui::PushID(id);
    std::string text = (row.state == "trusted" ? (row.online ? "● @" : "○ @") : "◌ @") + row.tag;
    if (row.pinned) text += " 📌";
    if (row.muted) text += " 🔇";
    if (row.state == "pendingOut") {
      text += "  " + tr("chat.pending_out");
    } else if (row.unread > 0) {
      text += "  (" + (row.unread > 9 ? std::string("9+") : std::to_string(row.unread)) + ")";
    }
    // The label is the peer's tag: Selectable takes it as text, and "##" keeps the ID our own.
    // The marks' emoji are drawn with DejaVu's symbols (bmp_text), as the shell's labels are.
    if (ImGui::Selectable((toolkit::bmp_text(text) + "##row").c_str(), row.selected)) actions.push_back({ChatAction::Kind::OpenChat, row.tag});
    toolkit::trace_last_item("chat_row", row.tag);
    // A trusted contact's row opens the chat menu on a secondary click; requests have none.
    if (row.state == "trusted" && ImGui::BeginPopupContextItem("##row-menu")) {
      chat_menu(app.chat, row.tag, actions);
      ImGui::EndPopup();
    }
    ImGui::PopID();
  };
  if (!m.archived.empty()) {
    const std::string group = archived_group_label(app.chat.archived_expanded, m.archived.size());
    ImGui::PushStyleColor(ImGuiCol_Text, app.toolkit.palette.noninteractive.fg_stroke.color.vec4());
    if (ImGui::Selectable((group + "##archived").c_str(), false)) app.chat.archived_expanded = !app.chat.archived_expanded;
    ImGui::PopStyleColor();
    toolkit::trace_last_item("button", group);
    if (app.chat.archived_expanded) {
      const int base = index;
      clipped(m.archived.size(), [&](std::size_t i) { draw_row(m.archived[i], base + static_cast<int>(i)); });
      index += static_cast<int>(m.archived.size());
    }
    ImGui::Separator();
  }
  const int base = index;
  clipped(m.rows.size(), [&](std::size_t i) { draw_row(m.rows[i], base + static_cast<int>(i)); });
}

}  // namespace nilvo::gui::views
