/*
 * Turns the contact list, the received requests and the per-chat state into sorted rows and draws
 * them every frame under a field for adding a contact. The drawing code works from a model rebuilt
 * each frame, so no row outlives the frame. Clicks that concern a contact are pushed as actions
 * for the caller to carry out. The add field, its status text and the archived group's open flag
 * are instead written straight into the chat state.
 */
#include "gui/views/tags/contacts_column.hpp"

#include "core/tag.hpp"
#include "core/text.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/record.hpp"
#include "gui/toolkit/badge.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/fonts.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/views/tags/chat_menu.hpp"
#include "gui/views/tags/text_field.hpp"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <string_view>
#include <unordered_set>

namespace nilvo::gui::views {

namespace {

// Contact states are compared as plain strings; any value other than these three gets a row too,
// ranked last and drawn with the hollow dot.
constexpr std::string_view kTrusted = "trusted", kPendingIn = "pendingIn", kPendingOut = "pendingOut";

// Sort key, lowest first: received requests, which need an answer, come above trusted contacts,
// and everything else comes below both.
int state_rank(std::string_view state) { return state == kPendingIn ? 0 : state == kTrusted ? 1 : 2; }

// Joins one contact with its chat preferences and its thread. The lookup uses find, so a contact
// without a thread creates none and keeps the row's default unread count.
ContactRow row_of(const GuiApp& app, const std::string& tag, const std::string& state, bool online) {
  ContactRow row;
  row.tag = tag;
  row.state = state;
  row.online = online && app.tag_state.inbox_online;  // what the list said, while it is kept current
  const tag::ChatPref pref = chat_pref(app.chat, tag);
  row.muted = pref.muted;
  row.pinned = pref.pinned;
  row.archived = pref.archived;
  if (auto it = app.chat.threads.find(tag); it != app.chat.threads.end()) row.unread = it->second.unread;
  row.selected = app.chat.current_chat == tag;
  return row;
}

}  // namespace

ContactsColumnModel contacts_column_model(const GuiApp& app) {
  ContactsColumnModel m;
  // Each row with its sort keys, looked up once (not in every comparison).
  struct Keyed {
    ContactRow row;
    int rank = 0;
    // Stays 0 for a contact without a thread, which puts it after contacts of the same rank and
    // pin whose last message has a positive time.
    std::int64_t last_ts = 0;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(app.tag_state.contacts.size() + app.tag_state.contact_requests.size());
  // Views into the tags held by the app state, not copies: they stay valid because neither source
  // list changes while the model is built.
  std::unordered_set<std::string_view> listed;
  auto add = [&](const std::string& tag, const std::string& state, bool online) {
    Keyed k{row_of(app, tag, state, online), state_rank(state), 0};
    if (auto it = app.chat.threads.find(tag); it != app.chat.threads.end()) k.last_ts = it->second.last_ts;
    keyed.push_back(std::move(k));
  };
  for (const auto& c : app.tag_state.contacts) {
    listed.insert(c.tag);
    add(c.tag, c.state, c.online);
  }
  // A request the live inbox announced before the list has it is a received request already.
  for (const auto& r : app.tag_state.contact_requests) {
    // insert reports false for a tag already seen, so a listed contact keeps the state from the
    // list and a request announced twice gives one row.
    if (listed.insert(r.from).second) add(r.from, std::string(kPendingIn), false);
  }
  // Compares rank, then pin, then newest message, then tag. For example, a trusted pinned chat
  // last active at 100 comes before a trusted unpinned one at 900, yet a received request comes
  // before both, pinned or not.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.row.pinned != b.row.pinned) return a.row.pinned;
    if (a.last_ts != b.last_ts) return a.last_ts > b.last_ts;
    return a.row.tag < b.row.tag;
  });
  // Moving the rows out leaves the number of elements in keyed unchanged, so the emptiness test
  // for the loading flag below still holds.
  for (auto& k : keyed) (k.row.archived ? m.archived : m.rows).push_back(std::move(k.row));
  // Archived rows are ordered by tag alone, so here a received request can stand between trusted
  // contacts; chat_rows has to cope with that.
  std::sort(m.archived.begin(), m.archived.end(), [](const ContactRow& a, const ContactRow& b) { return a.tag < b.tag; });
  m.loading = keyed.empty() && app.tag_state.contacts_loading;
  return m;
}

std::string archived_group_label(bool expanded, std::size_t count) {
  return std::string(expanded ? "\xE2\x8F\xB7" : "\xE2\x8F\xB5") + "  " + tr("chat.archived_group") + " (" +
         std::to_string(count) + ")";
}

// Checks the typed tag and either queues the request or sets an error status. Tracking of the
// previous request is dropped first in both cases. On an error the input is kept so it can be
// corrected; on success it is cleared and the tag remembered for settle_add_status.
void submit_add_contact(ChatState& chat, std::vector<ChatAction>& actions) {
  auto name = core::validate_tag(core::trim_unicode_space(chat.add_input));
  chat.add_sent_to.reset();
  chat.add_sent_listed = false;
  if (!name) {
    chat.add_status = tr("tag.format_hint");
    chat.add_status_is_error = true;
    return;
  }
  chat.add_status = fill_placeholder(tr("chat.add_sent"), "{tag}", "@" + *name);
  chat.add_status_is_error = false;
  chat.add_input.clear();
  chat.add_sent_to = *name;
  // The move comes last because the status text and add_sent_to above still read the name.
  actions.push_back({ChatAction::Kind::RequestContact, std::move(*name)});
}

// Runs each frame to decide how long the "sent" status stays. Take a request to "bob": while bob
// is absent the status waits, once he is listed as pendingOut it stays and the listing is noted,
// and when he then becomes trusted or disappears it is forgotten.
void settle_add_status(ChatState& chat, const std::vector<tag::ContactEntry>& contacts) {
  if (!chat.add_sent_to) return;
  const auto it = std::find_if(contacts.begin(), contacts.end(),
                               [&](const tag::ContactEntry& c) { return c.tag == *chat.add_sent_to; });
  if (it != contacts.end() && it->state == kPendingOut) {
    // Tells the two kinds of absence apart: before this is set a missing contact means the list
    // has not caught up, afterwards it means the request has ended.
    chat.add_sent_listed = true;
    return;
  }
  // Not listed yet: the request is still on its way.
  if (it == contacts.end() && !chat.add_sent_listed) return;
  forget_add_status(chat, *chat.add_sent_to);
}


namespace {

// The theme's weak text colour (the labels' weak style).
toolkit::Rgba weak_text() { return toolkit::tk().palette.noninteractive.fg_stroke.color; }

// `text` at `size` points anchored at its left (or right) edge and vertical centre; its width.
float paint_text(ImDrawList& dl, std::string_view text, float size, ImVec2 anchor, ImU32 colour, bool right = false) {
  // Without a font nothing is drawn and the width is 0, so a caller adding up widths still gets a
  // usable position.
  ImFont* font = toolkit::tk().fonts.at(size);
  if (font == nullptr) return 0;
  // The font calls here take a C string, and a string_view need not end in a null byte.
  const std::string s(text);
  const ImVec2 extent = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, s.c_str());
  const float x = right ? anchor.x - extent.x : anchor.x;
  dl.AddText(font, font->FontSize, ImVec2(x, anchor.y - extent.y * 0.5f), colour, s.c_str());
  return extent.x;
}

// The row's paint: background, presence dot, "@tag", the pin and mute marks, and on the right
// "pending" or the unread badge.
void paint_row(ImDrawList& dl, const ContactRow& row, ImVec2 min, ImVec2 max, bool hovered) {
  const auto& palette = toolkit::tk().palette;
  const float cy = (min.y + max.y) * 0.5f;
  if (row.selected) {
    dl.AddRectFilled(min, max, palette.selection_fill.scaled(0.25f).u32(), 6);
  } else if (hovered) {
    dl.AddRectFilled(min, max, palette.hovered.weak_fill.u32(), 6);
  }
  const ImVec2 dot(min.x + 12, cy);
  // The hollow ring is for contacts that are not trusted, whatever their online flag says; only
  // trusted ones show presence.
  if (row.state != kTrusted) {
    dl.AddCircle(dot, 4, weak_text().u32(), 16, 1.2f);
  } else if (row.online) {
    dl.AddCircleFilled(dot, 4, IM_COL32(72, 180, 97, 255), 16);
  } else {
    dl.AddCircleFilled(dot, 4, weak_text().scaled(0.6f).u32(), 16);
  }
  const ImU32 name_colour =
      row.selected ? palette.active.fg_stroke.color.u32() : ImGui::GetColorU32(ImGuiCol_Text);
  const std::string name = "@" + row.tag;
  // x is the right edge of what has been painted so far, and each mark moves it on by its gap and
  // width. With min.x at 0 and a name 50 wide, x is 74; an 11 wide pin starts at 80 and ends at
  // 91, and the mute mark then starts at 95.
  float x = min.x + 24 + paint_text(dl, name, 14, ImVec2(min.x + 24, cy), name_colour);
  toolkit::trace_rect("label", name, ImVec2(min.x + 24, min.y), ImVec2(x, max.y));
  const ImU32 mark_colour = weak_text().u32();
  if (row.pinned) {
    const std::string pin = toolkit::bmp_text("\xF0\x9F\x93\x8C");  // 📌
    x += 6 + paint_text(dl, pin, 11, ImVec2(x + 6, cy), mark_colour);
  }
  if (row.muted) {
    const std::string mute = toolkit::bmp_text("\xF0\x9F\x94\x87");  // 🔇
    x += (row.pinned ? 4 : 6) + paint_text(dl, mute, 11, ImVec2(x + (row.pinned ? 4 : 6), cy), mark_colour);
  }
  // The right edge holds one thing at most. A received request gets neither, as its buttons follow
  // below the row.
  if (row.state == kPendingOut) {
    const std::string pending = tr("chat.pending_out");
    const float w = paint_text(dl, pending, 11, ImVec2(max.x - 8, cy), weak_text().u32(), true);
    toolkit::trace_rect("label", pending, ImVec2(max.x - 8 - w, min.y), ImVec2(max.x - 8, max.y));
  } else if (row.state == kTrusted && row.unread > 0) {
    const ImVec2 centre(max.x - 16, cy);
    dl.AddCircleFilled(centre, 9, row.muted ? weak_text().scaled(0.55f).u32() : palette.selection_fill.u32(), 20);
    const std::string count = badge_text(row.unread);
    ImFont* font = toolkit::tk().fonts.at(10);
    if (font != nullptr) {
      const ImVec2 extent = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, count.c_str());
      dl.AddText(font, font->FontSize, ImVec2(centre.x - extent.x * 0.5f, centre.y - extent.y * 0.5f),
                 IM_COL32(255, 255, 255, 255), count.c_str());
    }
    toolkit::trace_rect("badge", count, ImVec2(centre.x - 9, centre.y - 9), ImVec2(centre.x + 9, centre.y + 9));
  }
}

// Under a received request's row: "Wants to connect:", Accept and Decline (on the next line when
// the column is too narrow for them beside the text).
void contact_request_strip(const ContactRow& row, std::vector<ChatAction>& actions) {
  // Taken before the cursor moves, so that buttons which wrap to the next line start under the
  // text. The button labels are the same for every request; their ids differ only because chat_row
  // has pushed the tag.
  const float left = ImGui::GetCursorPosX() + 24;
  ImGui::SetCursorPosX(left);
  ImGui::AlignTextToFramePadding();
  toolkit::label(tr("chat.pending_in"), toolkit::kSmallSize, false);
  const std::string accept = tr("chat.accept"), decline = tr("chat.decline");
  const float buttons = toolkit::text_width(accept, true) + ImGui::GetStyle().ItemSpacing.x + toolkit::text_width(decline, true);
  if (!toolkit::same_line_if_fits(buttons)) ImGui::SetCursorPosX(left);
  if (toolkit::button(accept)) actions.push_back({ChatAction::Kind::AcceptContact, row.tag});
  ImGui::SameLine();
  if (toolkit::button(decline)) actions.push_back({ChatAction::Kind::DeclineContact, row.tag});
  ImGui::Dummy(ImVec2(0, 2));
}

// One chat row: a click (any state) opens its chat; a trusted contact's secondary click its menu.
void chat_row(GuiApp& app, const ContactRow& row, std::vector<ChatAction>& actions) {
  ImGui::PushID(row.tag.c_str());
  // At least 1, because ImGui asserts on an invisible button of zero width.
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  // The button reserves the space and takes the clicks; paint_row then draws over its rectangle
  // through the draw list, which adds no item. The hover, visibility and rectangle queries and the
  // context popup refer to the last item, so they must stay ahead of any other widget.
  const bool clicked = ImGui::InvisibleButton("##row", ImVec2(width, kChatRowHeight));
  const bool hovered = ImGui::IsItemHovered();
  const bool visible = ImGui::IsItemVisible();
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  toolkit::trace_last_item("chat_row", row.tag);
  if (visible) paint_row(*ImGui::GetWindowDrawList(), row, min, max, hovered);
  if (row.state == kTrusted && ImGui::BeginPopupContextItem("##row-menu")) {
    chat_menu(app.chat, row.tag, actions);
    ImGui::EndPopup();
  }
  if (clicked) actions.push_back({ChatAction::Kind::OpenChat, row.tag});
  if (row.state == kPendingIn) contact_request_strip(row, actions);
  ImGui::PopID();
}

// Rows in order: the ones with a request strip (of another height) drawn as they come, the
// others of one height through the clipper, so a long list draws the rows in view only.
void chat_rows(GuiApp& app, const std::vector<ContactRow>& rows, std::vector<ChatAction>& actions) {
  std::size_t i = 0;
  for (; i < rows.size() && rows[i].state == kPendingIn; ++i) chat_row(app, rows[i], actions);
  // Holds for the main list, where requests sort first. In the archived group a request may follow
  // a trusted row, and then every row is drawn, since the clipper needs equal heights.
  const bool uniform = std::none_of(rows.begin() + static_cast<std::ptrdiff_t>(i), rows.end(),
                                    [](const ContactRow& r) { return r.state == kPendingIn; });
  if (!uniform) {
    for (; i < rows.size(); ++i) chat_row(app, rows[i], actions);
    return;
  }
  ImGuiListClipper clipper;
  // The height includes the item spacing because the clipper counts from the top of one row to the
  // top of the next. Its indices start after the leading requests: with 2 requests among 10 rows
  // it covers 8, and its index 0 is rows[2].
  clipper.Begin(static_cast<int>(rows.size() - i), kChatRowHeight + ImGui::GetStyle().ItemSpacing.y);
  while (clipper.Step()) {
    for (int k = clipper.DisplayStart; k < clipper.DisplayEnd; ++k) chat_row(app, rows[i + static_cast<std::size_t>(k)], actions);
  }
}

void add_contact_row(GuiApp& app, std::vector<ChatAction>& actions) {
  ChatState& chat = app.chat;
  // The field leaves room for the "+" beside it: 34 points, or what the button takes when that is
  // more (its frame padding and the spacing before it).
  const float plus = std::max(34.0f, toolkit::text_width("+", true) + ImGui::GetStyle().ItemSpacing.x);
  ImGui::SetNextItemWidth(std::max(40.0f, ImGui::GetContentRegionAvail().x - plus));
  const bool entered = text_field("##add-contact", tr("chat.add_placeholder"), chat.add_input);
  ImGui::SameLine();
  // Read after the field is drawn, so an edit made in this frame already enables or disables the
  // button.
  const bool empty = core::trim_unicode_space(chat.add_input).empty();
  ImGui::BeginDisabled(empty);
  const bool clicked = toolkit::button("+##add-contact");
  ImGui::EndDisabled();
  // ImGui reports a disabled item as not hovered unless this flag is given, and the tooltip should
  // show with an empty field too.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", tr("chat.add_button").c_str());
  // The field's own result bypasses the disabled button, so submit_add_contact cannot rely on the
  // input being non-empty.
  if (clicked || entered) submit_add_contact(chat, actions);
}

void add_status_line(GuiApp& app) {
  const ChatState& chat = app.chat;
  if (chat.add_status.empty()) return;
  ImGui::PushStyleColor(ImGuiCol_Text, chat.add_status_is_error ? app.toolkit.palette.warning.vec4() : weak_text().vec4());
  ImGui::TextWrapped("%s", chat.add_status.c_str());
  toolkit::trace_last_item("label", chat.add_status);
  ImGui::PopStyleColor();
}

void contacts_loading_row() {
  toolkit::spinner(6.0f);
  ImGui::SameLine();
  toolkit::label(tr("chat.history_loading"), 14, false);
}

void empty_state() {
  // 0 wraps at the right edge of the window, so the text follows the column's width.
  ImGui::PushTextWrapPos(0.0f);
  toolkit::label(tr("chat.empty_title"), 14);
  ImGui::Dummy(ImVec2(0, 4));
  toolkit::label(tr("chat.empty_body"), 14, false);
  ImGui::PopTextWrapPos();
}

void chat_list(GuiApp& app, const ContactsColumnModel& m, std::vector<ChatAction>& actions) {
  if (!m.archived.empty()) {
    const std::string group = archived_group_label(app.chat.archived_expanded, m.archived.size());
    ImGui::PushStyleColor(ImGuiCol_Text, weak_text().vec4());
    // Flipped before the test below, so the rows appear or vanish in the frame of the click, while
    // the label, built earlier, follows in the next one.
    if (ImGui::Selectable((group + "##archived").c_str(), false)) app.chat.archived_expanded = !app.chat.archived_expanded;
    ImGui::PopStyleColor();
    toolkit::trace_last_item("button", group);
    if (app.chat.archived_expanded) chat_rows(app, m.archived, actions);
    ImGui::Separator();
  }
  chat_rows(app, m.rows, actions);
}

}  // namespace

// The order matters: settling first keeps an outdated status from being drawn, and the add row
// comes before the status line so that a submit shows its result in the same frame.
void contacts_column(GuiApp& app, std::vector<ChatAction>& actions) {
  settle_add_status(app.chat, app.tag_state.contacts);
  add_contact_row(app, actions);
  add_status_line(app);
  ImGui::Dummy(ImVec2(0, 6));
  const ContactsColumnModel m = contacts_column_model(app);
  if (!m.rows.empty() || !m.archived.empty()) {
    // The child window takes the remaining space and scrolls on its own, leaving the add field in
    // place. EndChild is due whatever BeginChild returns.
    ImGui::BeginChild("##chat-list", ImVec2(0, 0), false);
    chat_list(app, m, actions);
    ImGui::EndChild();
  } else if (m.loading) {
    contacts_loading_row();
  } else {
    empty_state();
  }
}

}  // namespace nilvo::gui::views
