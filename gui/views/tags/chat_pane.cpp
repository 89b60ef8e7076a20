#include "gui/views/tags/chat_pane.hpp"

#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/transfer_shared.hpp"
#include "gui/app/record.hpp"
#include "gui/views/tags/tag_text.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/views/tags/chat_menu.hpp"
#include "gui/views/tags/text_field.hpp"
#include "gui/views/tags/offer_cards.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

namespace nilvo::gui::views {

namespace {

constexpr std::size_t kPreviewChars = 60;

// A message's menu (right click): reply, pin, copy its text, forward to a trusted contact, and
// delete (the delete window asks how, a message the service has not taken yet goes at once).
void message_menu(const Bubble& b, const std::string& chat, const std::optional<std::string>& my_tag,
                  const std::vector<std::string>& targets, std::vector<ChatAction>& actions) {
  if (!ImGui::BeginPopupContextItem("##message-menu")) return;
  const std::string reply = tr("chat.reply"), pin = tr("chat.pin_message"), copy = tr("chat.copy_text"),
                    forward = tr("chat.forward"), remove = tr("chat.delete_message");
  const std::string& whole = b.stored;
  if (ImGui::MenuItem(reply.c_str())) actions.push_back({ChatAction::Kind::Reply, chat, b.id, whole});
  toolkit::trace_last_item("menu_item", reply);
  if (ImGui::MenuItem(pin.c_str())) actions.push_back({ChatAction::Kind::PinMessage, chat, b.id, whole});
  toolkit::trace_last_item("menu_item", pin);
  if (ImGui::MenuItem(copy.c_str())) ImGui::SetClipboardText(whole.c_str());
  toolkit::trace_last_item("menu_item", copy);
  const bool open = ImGui::BeginMenu(forward.c_str());
  toolkit::trace_last_item("menu_item", forward);
  if (open) {
    for (const auto& target : targets) {
      const std::string label = "@" + target;
      // The tag is the peer's text: the "##" suffix keeps the widget's identity ours.
      if (ImGui::MenuItem((label + "##forward").c_str())) {
        const std::string author = b.out ? my_tag.value_or("") : chat;
        actions.push_back({ChatAction::Kind::Forward, target, {}, forward_text(author, whole)});
      }
      toolkit::trace_last_item("menu_item", label);
    }
    ImGui::EndMenu();
  }
  ImGui::Separator();
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit::tk().palette.error.vec4());
  if (ImGui::MenuItem(remove.c_str())) actions.push_back({ChatAction::Kind::AskDelete, chat, b.id});
  ImGui::PopStyleColor();
  toolkit::trace_last_item("menu_item", remove);
  ImGui::EndPopup();
}

// The input row: the reply bar when a reply is set, a field over ChatState::draft and Send
// (Enter sends too).
void message_input_row(GuiApp& app, const std::string& chat, std::vector<ChatAction>& actions) {
  if (const auto it = app.chat.threads.find(chat); it != app.chat.threads.end() && it->second.quoted) {
    toolkit::label("↩ " + it->second.quoted->second, 12, false);
    ImGui::SameLine();
    if (toolkit::button("✕##cancel-reply")) actions.push_back({ChatAction::Kind::CancelReply, chat});
  }
  std::string& draft = app.chat.draft;
  const std::string send = tr("chat.send");
  ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - toolkit::text_width(send, true) - ImGui::GetStyle().ItemSpacing.x);
  const bool entered = text_field("##chat-input", tr("chat.input_placeholder"), draft);
  ImGui::SameLine();
  if ((toolkit::button(send) || entered) && !draft.empty()) {
    actions.push_back({ChatAction::Kind::SendMessage, chat, {}, std::exchange(draft, {})});
  }
}

// The header's menu ("•••"): for a trusted contact the chat menu, then Remove contact (the only
// entry for a request).
void chat_header_menu(GuiApp& app, const std::string& chat, bool trusted, std::vector<ChatAction>& actions) {
  const std::string more = "\u2022\u2022\u2022";  // the font has bullets, not the vertical ellipsis
  toolkit::align_right(toolkit::text_width(more, true));
  if (toolkit::button(more + "##chat-menu")) ImGui::OpenPopup("##chat-menu-popup");
  if (!ImGui::BeginPopup("##chat-menu-popup")) return;
  if (trusted) {
    chat_menu(app.chat, chat, actions);
    ImGui::Separator();
  }
  const std::string remove = tr("chat.remove");
  if (ImGui::MenuItem(remove.c_str())) actions.push_back({ChatAction::Kind::RemoveContact, chat});
  toolkit::trace_last_item("menu_item", remove);
  ImGui::EndPopup();
}

// The running transfer with the chat's peer: what it did so far and Open activity.
void transfer_card(const TransferActivity& t, std::vector<ChatAction>& actions) {
  toolkit::label(tr("chat.transfer_active"), 14);
  ImGui::SameLine();
  toolkit::label(t.rate_text, 14, false);
  ImGui::SameLine();
  const std::string open = tr("activity.open");
  toolkit::align_right(toolkit::text_width(open, true));
  if (toolkit::button(open)) actions.push_back({ChatAction::Kind::OpenActivity});
  ImGui::ProgressBar(std::clamp(t.progress, 0.0f, 1.0f), ImVec2(-1, 6), "");
  ImGui::Separator();
}

}  // namespace

std::optional<TransferActivity> transfer_activity(const GuiApp& app, const std::string& chat) {
  if (!transfer_busy(*app.transfer_shared)) return std::nullopt;
  const auto context = app.offer_context->copy();
  if (!context || context->peer_tag != chat) return std::nullopt;
  TransferActivity t;
  const std::uint64_t total = app.transfer_progress ? app.transfer_progress->total_bytes.load() : 0;
  if (total > 0) t.progress = static_cast<float>(static_cast<double>(app.transfer_progress->done_bytes.load()) / total);
  t.rate_text = format_rate(app.speed_ewma);
  return t;
}

Bubble bubble_of(const HeldMessage& held) {
  auto [quote, rest] = split_reply_quote(held.message.body);
  return {held.message.id, std::move(quote), std::move(rest), held.message.body, held.message.outgoing, held.pending,
          held.failed};
}

namespace {

// Everything of the pane's model but the bubbles (the pane draws those in view only).
ChatPaneInfo pane_head(const GuiApp& app, const std::string& chat) {
  ChatPaneInfo m;
  m.title = "@" + chat;
  for (const auto& c : app.tag.contacts) {
    const bool trusted = c.state == "trusted";
    if (c.tag == chat) {
      // A request shows no presence, and neither does a list this window cannot keep current
      // while its own inbox is offline.
      m.online = trusted && c.online && app.tag.inbox_online;
      m.trusted = trusted;
    }
    if (trusted) m.forward_targets.push_back(c.tag);
  }
  m.inbox_offline = !app.tag.inbox_online;
  const tag::ChatPref pref = chat_pref(app.chat, chat);
  if (!pref.pinned_msg_id.empty()) m.pinned = pref.pinned_msg_body;
  m.transfer = transfer_activity(app, chat);
  const auto it = app.chat.threads.find(chat);
  if (it == app.chat.threads.end()) return m;
  m.has_more = it->second.has_more;
  m.loading = it->second.loading;
  return m;
}

// A row's height before it was drawn: its texts wrapped at `wrap` in the current font, the
// spacing after each line of the row.
float estimated_height(const HeldMessage& held, float wrap) {
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const Bubble b = bubble_of(held);
  float h = ImGui::CalcTextSize(b.body.c_str(), nullptr, false, wrap).y + spacing;
  if (b.quote) h += ImGui::CalcTextSize(b.quote->c_str(), nullptr, false, wrap).y + spacing;
  if (b.failed || b.pending) h += ImGui::GetTextLineHeight() + spacing;
  return h + 12;  // the bubble's 6 points above and below
}

// The tops of the rows again when the thread changed (other messages, another width) or a
// drawn row measured otherwise than its height said; a frame without changes does nothing here.
void refresh_layout(MessageListLayout& l, const std::vector<HeldMessage>& messages, float wrap) {
  const std::string first = messages.empty() ? std::string() : messages.front().message.id;
  const std::string last = messages.empty() ? std::string() : messages.back().message.id;
  if (wrap != l.wrap) l.heights.clear();
  if (!l.stale && wrap == l.wrap && l.count == messages.size() && l.first_id == first && l.last_id == last) return;
  l.wrap = wrap;
  l.count = messages.size();
  l.first_id = first;
  l.last_id = last;
  l.tops.assign(1, 0.0f);
  l.tops.reserve(messages.size() + 1);
  for (const auto& held : messages) {
    auto [at, added] = l.heights.try_emplace(held.message.id, 0.0f);
    if (added) at->second = estimated_height(held, wrap);
    l.tops.push_back(l.tops.back() + at->second);
  }
  // Heights of messages no longer held go (deleted, cleared, another chat's page).
  if (l.heights.size() > messages.size() * 2 + 64) {
    std::unordered_map<std::string, float> kept;
    for (const auto& held : messages) kept.emplace(held.message.id, l.heights[held.message.id]);
    l.heights = std::move(kept);
  }
  l.stale = false;
}

// The width of `text` at the ladder's `size`, wrapped at `wrap`.
float text_width_at(const std::string& text, float size, float wrap) {
  ImGui::PushFont(toolkit::tk().fonts.at(size));
  const float w = ImGui::CalcTextSize(text.c_str(), nullptr, false, wrap).x;
  ImGui::PopFont();
  return w;
}

// One message row: a bubble 6 points from the row's edge (the left for an incoming message,
// the right for an outgoing one), filled with the selection colour at strength 0.3 for an
// outgoing message and the faint background for an incoming one, corner radius 10, 10 points
// inside left and right and 6 above and below; in it the reply quote, the text, its menu and the
// pending or failed mark. The bubble is at most max(0.72 x the row, 120) points wide.
void message_bubble(GuiApp& app, const Bubble& b, const std::string& chat, const std::vector<std::string>& targets, float width,
                std::vector<ChatAction>& actions) {
  ImGui::PushID(b.id.c_str());
  const float inner = std::max(0.72f * width, 120.0f) - 20;
  const std::string quote = b.quote ? "│ " + *b.quote : std::string();
  const std::string failed_hint = b.failed ? tr("chat.send_failed_hint") : std::string();
  float content = text_width_at(b.body, 14, inner);
  if (b.quote) content = std::max(content, text_width_at(quote, 12, inner));
  if (b.failed) content = std::max(content, ImGui::CalcTextSize(failed_hint.c_str(), nullptr, false, inner).x);
  content = std::clamp(content, 1.0f, inner);
  const float row_x = ImGui::GetCursorPosX();
  const float left = b.out ? row_x + width - 6 - (content + 20) : row_x + 6;
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  const ImVec2 top = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(0, std::max(0.0f, 6 - spacing)));
  ImGui::SetCursorPosX(left + 10);
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(left + 10 + content);
  if (b.quote) toolkit::label(quote, 12, false);
  toolkit::label(b.body, 14);
  message_menu(b, chat, app.tag.my_tag, targets, actions);
  if (b.failed) {
    ImGui::PushStyleColor(ImGuiCol_Text, app.toolkit.palette.error.vec4());
    ImGui::TextUnformatted(failed_hint.c_str());
    ImGui::PopStyleColor();
  } else if (b.pending) {
    toolkit::label("…", 12, false);
  }
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + 6;
  ImGui::Dummy(ImVec2(0, std::max(0.0f, 6 - spacing)));
  const float screen_left = top.x - row_x + left;
  const toolkit::Rgba fill =
      b.out ? app.toolkit.palette.selection_fill.scaled(0.3f) : app.toolkit.palette.faint_bg;
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(ImVec2(screen_left, top.y), ImVec2(screen_left + content + 20, bottom), fill.u32(), 10);
  dl->ChannelsMerge();
  ImGui::PopID();
}

// The rows of `thread` that the scroll area shows (and one more each side), at their laid-out
// places; the list's whole height below them, so the scroll bar spans every message.
// True when a drawn row measured otherwise than laid out (the next frame places them anew).
bool message_list(GuiApp& app, ChatThread& thread, const std::string& chat, const std::vector<std::string>& targets,
                  std::vector<ChatAction>& actions) {
  const float width = ImGui::GetContentRegionAvail().x;
  MessageListLayout& l = thread.layout;
  refresh_layout(l, thread.messages, std::max(0.72f * width, 120.0f) - 20);
  const float start = ImGui::GetCursorPosY();
  const float view_top = ImGui::GetScrollY() - start, view_bottom = view_top + ImGui::GetWindowHeight();
  const auto first_it = std::upper_bound(l.tops.begin(), l.tops.end() - 1, view_top);
  std::size_t first = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, (first_it - l.tops.begin()) - 2));
  std::size_t end = static_cast<std::size_t>(std::lower_bound(l.tops.begin(), l.tops.end() - 1, view_bottom) - l.tops.begin());
  end = std::min(thread.messages.size(), end + 1);
  ImGui::SetCursorPosY(start + l.tops[first]);
  for (std::size_t i = first; i < end; ++i) {
    const HeldMessage& held = thread.messages[i];
    const float top = ImGui::GetCursorPosY();
    message_bubble(app, bubble_of(held), chat, targets, width, actions);
    const float drawn = ImGui::GetCursorPosY() - top;
    float& known = l.heights[held.message.id];
    if (std::abs(drawn - known) > 0.5f) {
      known = drawn;
      l.stale = true;
    }
    // Rows below keep their laid-out places this frame (the next one lays them out anew).
    ImGui::SetCursorPosY(start + l.tops[i + 1]);
  }
  ImGui::SetCursorPosY(start + l.tops.back());
  ImGui::Dummy(ImVec2(0, 0));
  return l.stale;
}

}  // namespace

ChatPaneInfo chat_pane_model(const GuiApp& app, const std::string& chat) {
  ChatPaneInfo m = pane_head(app, chat);
  const auto it = app.chat.threads.find(chat);
  if (it == app.chat.threads.end()) return m;
  for (const auto& held : it->second.messages) m.bubbles.push_back(bubble_of(held));
  return m;
}

bool chat_pane(GuiApp& app, const std::string& chat, std::vector<ChatAction>& actions) {
  const ChatPaneInfo m = pane_head(app, chat);
  toolkit::label(m.title, 18);
  ImGui::SameLine();
  if (m.trusted) {
    ImGui::SameLine();
    toolkit::label(tr(m.online ? "chat.online" : "chat.offline"), 14, false);
    ImGui::SameLine();
    if (toolkit::button(tr("chat.attach"))) actions.push_back({ChatAction::Kind::SendFiles, chat});
  }
  ImGui::SameLine();
  chat_header_menu(app, chat, m.trusted, actions);
  if (m.inbox_offline) toolkit::label(tr("tag.inbox_offline"), 12, false);
  if (m.pinned) {
    toolkit::label("📌 " + message_preview(*m.pinned, kPreviewChars), 14, false);
    ImGui::SameLine();
    if (toolkit::button("✕##unpin")) actions.push_back({ChatAction::Kind::UnpinMessage, chat});
  }
  ImGui::Separator();

  const float input_height = ImGui::GetFrameHeightWithSpacing() * 2 + 8;
  // Each chat keeps its own scroll position; a list scrolled to its end stays there as it grows
  // (the first page of a chat just opened, a message that arrives).
  ImGui::BeginChild(("##messages/" + chat).c_str(), ImVec2(0, -input_height), false);
  const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f;
  if (m.loading) {
    toolkit::label(tr("chat.history_loading"), 14, false);
  } else if (m.has_more && toolkit::button(tr("chat.load_older"))) {
    actions.push_back({ChatAction::Kind::LoadMessages, chat});
  }
  bool again = false;
  if (const auto it = app.chat.threads.find(chat); it != app.chat.threads.end()) {
    again = message_list(app, it->second, chat, m.forward_targets, actions);
  }
  offer_cards_view(app, chat, actions);
  if (m.transfer) transfer_card(*m.transfer, actions);
  if (app.chat.scroll_to_end || at_end) {
    // The scroll shows in the next frame, which takes the height this one drew: asked for when
    // the list's end moved since the last frame (a list that stays put, scrolled to its end,
    // needs no other frame).
    const ImGuiID end_id = ImGui::GetID("##messages-end");
    const float end_y = ImGui::GetCursorPosY();
    again = again || app.chat.scroll_to_end || end_y != ImGui::GetStateStorage()->GetFloat(end_id, -1.0f);
    ImGui::GetStateStorage()->SetFloat(end_id, end_y);
    ImGui::SetScrollHereY(1.0f);
    app.chat.scroll_to_end = false;
  }
  ImGui::EndChild();
  if (m.trusted) {
    message_input_row(app, chat, actions);
  } else {
    toolkit::label(tr("chat.not_trusted_yet"), 14, false);
  }
  return again;
}

}  // namespace nilvo::gui::views
