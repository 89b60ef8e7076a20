#include "gui/views/tags/chat_pane.hpp"

#include "gui/app/format.hpp"
#include "gui/app/hub_answer.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/transfer_shared.hpp"
#include "gui/app/record.hpp"
#include "gui/views/tags/tag_text.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/toolkit/fonts.hpp"
#include "gui/views/tags/chat_menu.hpp"
#include "core/text.hpp"
#include "gui/views/tags/text_field.hpp"
#include "gui/views/tags/offer_cards.hpp"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace nilvo::gui::views {

namespace {

// The open Forward submenu: "@" and the tag of each target; a click forwards `text` (already
// marked as forwarded) to it.
void forward_menu(const std::vector<std::string>& targets, const std::string& text, std::vector<ChatAction>& actions) {
  for (const auto& target : targets) {
    const std::string label = "@" + target;
    // The tag is the peer's text: the "##" suffix keeps the widget's identity ours.
    if (ImGui::MenuItem((label + "##forward").c_str())) actions.push_back({ChatAction::Kind::Forward, target, {}, text});
    toolkit::trace_last_item("menu_item", label);
  }
}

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
    forward_menu(targets, forward_text(b.out ? my_tag.value_or("") : chat, whole), actions);
    ImGui::EndMenu();
  }
  ImGui::Separator();
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit::tk().palette.error.vec4());
  if (ImGui::MenuItem(remove.c_str())) actions.push_back({ChatAction::Kind::AskDelete, chat, b.id});
  ImGui::PopStyleColor();
  toolkit::trace_last_item("menu_item", remove);
  ImGui::EndPopup();
}

// The small button of the pane's bars ("✕"): body text, no extra height.
bool close_mark_button(const char* id) {
  const bool clicked = ImGui::SmallButton(id);
  toolkit::trace_last_item("button", "\xE2\x9C\x95");
  return clicked;
}

// "↩" and the replied message's preview, and ✕ (the reply is dropped).
void reply_bar(const std::string& preview, const std::string& chat, std::vector<ChatAction>& actions) {
  toolkit::label("\xE2\x86\xA9 " + preview, toolkit::kSmallSize, false);
  ImGui::SameLine();
  toolkit::align_right(toolkit::text_width("\xE2\x9C\x95") + 2 * ImGui::GetStyle().FramePadding.x);
  if (close_mark_button("\xE2\x9C\x95##cancel-reply")) actions.push_back({ChatAction::Kind::CancelReply, chat});
}

// The reply bar when a reply is set, then the field over the chat's draft and Send (Enter sends
// too, and the field keeps the keyboard). Only a draft with more than white space is sent, trimmed.
void message_input_row(GuiApp& app, const std::string& chat, std::vector<ChatAction>& actions) {
  ChatThread& thread = chat_thread(app.chat, chat);
  if (thread.quoted) reply_bar(thread.quoted->second, chat, actions);
  std::string& draft = thread.draft;
  const std::string send = tr("chat.send");
  // Room for Send: 70 points, or what the button takes in the language shown.
  const float button = std::max(70.0f, toolkit::text_width(send, true) + ImGui::GetStyle().ItemSpacing.x);
  ImGui::SetNextItemWidth(std::max(40.0f, ImGui::GetContentRegionAvail().x - button));
  const bool entered = text_field("##chat-input", tr("chat.input_placeholder"), draft);
  // Enter leaves the field: the keyboard goes back to it, so the user types on.
  if (entered) ImGui::SetKeyboardFocusHere(-1);
  ImGui::SameLine();
  const std::string text(core::trim_unicode_space(draft));
  ImGui::BeginDisabled(text.empty());
  const bool clicked = toolkit::button(send);
  ImGui::EndDisabled();
  if ((clicked || entered) && !text.empty()) {
    draft.clear();
    actions.push_back({ChatAction::Kind::SendMessage, chat, {}, text});
  }
}

// The header's menu ("•••"): for a trusted contact the chat menu and a separator, then Remove
// contact in the error colour (the only entry for a request), which asks first.
void chat_header_menu(GuiApp& app, const std::string& chat, bool trusted, std::vector<ChatAction>& actions) {
  if (!ImGui::BeginPopup("##chat-menu-popup")) return;
  if (trusted) {
    chat_menu(app.chat, chat, actions);
    ImGui::Separator();
  }
  const std::string remove = tr("chat.remove");
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit::tk().palette.error.vec4());
  const bool clicked = ImGui::MenuItem(remove.c_str());
  ImGui::PopStyleColor();
  toolkit::trace_last_item("menu_item", remove);
  if (clicked) actions.push_back({ChatAction::Kind::AskRemove, chat});
  ImGui::EndPopup();
}

// The header's right-hand part: Send files (trusted) and the menu button.
void chat_header_actions(GuiApp& app, const ChatPaneInfo& m, const std::string& chat, std::vector<ChatAction>& actions) {
  const std::string more = "\u2022\u2022\u2022";  // the font has bullets, not the vertical ellipsis
  const std::string attach = tr("chat.attach");
  float width = toolkit::text_width(more, true);
  if (m.trusted) width += toolkit::text_width(attach, true) + ImGui::GetStyle().ItemSpacing.x;
  // Beside the tag when they fit, else on the line under it (a narrow window, a long language).
  (void)toolkit::same_line_if_fits(width);
  toolkit::align_right(width);
  if (m.trusted) {
    if (toolkit::button(attach)) actions.push_back({ChatAction::Kind::SendFiles, chat});
    ImGui::SameLine();
  }
  if (toolkit::button(more + "##chat-menu")) ImGui::OpenPopup("##chat-menu-popup");
  chat_header_menu(app, chat, m.trusted, actions);
}

// "@tag", its presence (a trusted contact only), and on the right Send files (trusted) and the
// menu button.
void chat_header(GuiApp& app, const ChatPaneInfo& m, const std::string& chat, std::vector<ChatAction>& actions) {
  ImGui::AlignTextToFramePadding();
  toolkit::label(m.title, 17);
  if (m.trusted) {
    ImGui::SameLine();
    if (m.online) {
      ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(72 / 255.0f, 180 / 255.0f, 97 / 255.0f, 1));
      toolkit::label(tr("chat.online"), 14);
      ImGui::PopStyleColor();
    } else {
      toolkit::label(tr("chat.offline"), 14, false);
    }
  }
  chat_header_actions(app, m, chat, actions);
}

// The pinned message: the pin, the stored preview, and ✕ (unpins).
void pinned_message_bar(const std::string& pinned, const std::string& chat, std::vector<ChatAction>& actions) {
  ImGui::AlignTextToFramePadding();
  // The icon font's pin where one was loaded, else 📌.
  const std::string pin = toolkit::icon_font_loaded() ? std::string("\xEE\x9C\x98") : toolkit::bmp_text("\xF0\x9F\x93\x8C");
  toolkit::label(pin, 14, false);
  ImGui::SameLine();
  toolkit::label(pinned, toolkit::kSmallSize, false);
  ImGui::SameLine();
  toolkit::align_right(toolkit::text_width("\xE2\x9C\x95") + 2 * ImGui::GetStyle().FramePadding.x);
  if (close_mark_button("\xE2\x9C\x95##unpin")) actions.push_back({ChatAction::Kind::UnpinMessage, chat});
}

// The running transfer with the chat's peer: what it did so far and Open activity.
// What the hub address answered the inbox, under its offline note: wrapped at the pane's edge,
// in the theme's error colour.
void hub_answer_note(const std::string& text) {
  ImGui::PushFont(toolkit::tk().fonts.at(12));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit::tk().palette.error.vec4());
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  toolkit::trace_last_item("error", text);
}

// The transfer card's small Open activity at the row's right edge.
void open_activity_button(std::vector<ChatAction>& actions) {
  const std::string open = tr("activity.open");
  toolkit::align_right(toolkit::text_width(open) + 2 * ImGui::GetStyle().FramePadding.x + card_right_inset);
  const bool clicked = ImGui::SmallButton(open.c_str());
  toolkit::trace_last_item("button", open);
  if (clicked) actions.push_back({ChatAction::Kind::OpenActivity});
}

void transfer_card(const TransferActivity& t, std::vector<ChatAction>& actions) {
  const CardFrame frame = begin_card();
  ImGui::AlignTextToFramePadding();
  toolkit::label(tr("chat.transfer_active"), 14);
  ImGui::SameLine();
  toolkit::label(t.rate_text, 14, false);
  ImGui::SameLine();
  open_activity_button(actions);
  ImGui::ProgressBar(std::clamp(t.progress, 0.0f, 1.0f), ImVec2(ImGui::GetContentRegionAvail().x - card_right_inset, 6), "");
  end_card(frame);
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
          held.failed, held.message.ts};
}

namespace {

// Everything of the pane's model but the bubbles (the pane draws those in view only).
ChatPaneInfo pane_head(const GuiApp& app, const std::string& chat) {
  ChatPaneInfo m;
  m.title = "@" + chat;
  bool found = false;
  for (const auto& c : app.tag_state.contacts) {
    const bool trusted = c.state == "trusted";
    if (c.tag == chat && !found) {
      found = true;
      // A request shows no presence, and neither does a list this window cannot keep current
      // while its own inbox is offline.
      m.online = trusted && c.online && app.tag_state.inbox_online;
      m.trusted = trusted;
    }
    if (trusted) m.forward_targets.push_back(c.tag);
  }
  m.inbox_connected = app.tag_state.inbox_online;
  if (const auto reason = inbox_offline_reason(app)) m.hub_answer = reason->text;
  const tag::ChatPref pref = chat_pref(app.chat, chat);
  if (!pref.pinned_msg_id.empty()) m.pinned = pref.pinned_msg_body;
  m.transfer = transfer_activity(app, chat);
  const auto it = app.chat.threads.find(chat);
  if (it == app.chat.threads.end()) return m;
  m.has_more = it->second.has_more;
  m.loading = it->second.loading;
  return m;
}

constexpr float kRowGap = 2;  // below each message row

// A row's height before it was drawn: its texts wrapped at `wrap` in the current font, the
// spacing after each line of the row.
float text_height_at(const std::string& text, float size, float wrap) {
  ImGui::PushFont(toolkit::tk().fonts.at(size));
  const float h = ImGui::CalcTextSize(text.c_str(), nullptr, false, wrap).y;
  ImGui::PopFont();
  return h;
}

float estimated_height(const HeldMessage& held, float wrap) {
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const Bubble b = bubble_of(held);
  float h = text_height_at(b.body, 14, wrap);
  if (b.quote) h += text_height_at(*b.quote, 12, wrap) + spacing;
  return h + 12 + kRowGap + spacing;  // the bubble's 6 points above and below, the gap under the row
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

// The bubble's text: the reply quote (small, weak, slanted), then the message: in the error colour and
// struck through when it was not delivered, weak while it is on its way.
void bubble_body(GuiApp& app, const Bubble& b) {
  if (b.quote) toolkit::oblique_label(*b.quote, false);
  if (b.failed) {
    ImGui::PushStyleColor(ImGuiCol_Text, app.toolkit.palette.error.vec4());
    toolkit::label(b.body, 14);
    ImGui::PopStyleColor();
    // Struck through: a line over the middle of each line of the text.
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    const float line = ImGui::GetTextLineHeight();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    for (float y = min.y + line * 0.5f; y < max.y; y += line) {
      dl->AddLine(ImVec2(min.x, y), ImVec2(max.x, y), app.toolkit.palette.error.u32(), 1.0f);
    }
  } else {
    toolkit::label(b.body, 14, !b.pending);
  }
}

// The faint background as it shows over the page: the theme's faint background, or where that is
// the page's own colour (the light theme's, made for white windows) the widgets' fill.
toolkit::Rgba incoming_fill(const toolkit::Palette& palette) {
  const toolkit::Rgba& f = palette.faint_bg;
  const toolkit::Rgba& p = palette.panel_fill;
  const int apart = std::abs(f.r - p.r) + std::abs(f.g - p.g) + std::abs(f.b - p.b);
  return apart >= 12 ? f : palette.inactive.fill;
}

// One message row: a bubble 6 points from the row's edge (the left for an incoming message,
// the right for an outgoing one), filled with the selection colour at strength 0.3 for an
// outgoing message and the faint background (incoming_fill) for an incoming one, corner radius 10, 10 points
// inside left and right and 6 above and below; in it the reply quote and the text, with the
// message menu. Beside it, on the side away from the edge, the time (10 points, weak) and, for a
// message not delivered, "!" in the error colour with the hint on hover. The bubble is at most
// max(0.72 x the row, 120) points wide.
void message_bubble(GuiApp& app, const Bubble& b, const std::string& chat, const std::vector<std::string>& targets,
                    float width, std::int64_t now, std::vector<ChatAction>& actions) {
  ImGui::PushID(b.id.c_str());
  const float inner = std::max(0.72f * width, 120.0f) - 20;
  float content = text_width_at(b.body, 14, inner);
  if (b.quote) content = std::max(content, text_width_at(*b.quote, 12, inner));
  content = std::clamp(content, 1.0f, inner);
  const float row_x = ImGui::GetCursorPosX();
  const float left = b.out ? row_x + width - 6 - (content + 20) : row_x + 6;
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float screen_left = top.x - row_x + left;
  ImGui::Dummy(ImVec2(0, std::max(0.0f, 6 - spacing)));
  ImGui::SetCursorPosX(left + 10);
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(left + 10 + content);
  bubble_body(app, b);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  message_menu(b, chat, app.tag_state.my_tag, targets, actions);
  const float bottom = ImGui::GetItemRectMax().y + 6;
  // The time and the failure mark beside the bubble, level with its top.
  const std::string time = message_time_label(b.ts, now);
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  float side = b.out ? screen_left - gap : screen_left + content + 20 + gap;
  auto beside = [&](const std::string& text, float size) {
    const float w = text_width_at(text, size, -1.0f);
    const float x = b.out ? side - w : side;
    ImGui::SetCursorScreenPos(ImVec2(x, top.y + 6));
    side = b.out ? x - gap : x + w + gap;
  };
  if (!time.empty()) {
    beside(time, 10);
    toolkit::label(time, 10, false);
  }
  if (b.failed) {
    beside("!", 10);
    ImGui::PushStyleColor(ImGuiCol_Text, app.toolkit.palette.error.vec4());
    toolkit::label("!", 10);
    ImGui::PopStyleColor();
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr("chat.send_failed_hint").c_str());
  }
  const toolkit::Rgba fill = b.out ? app.toolkit.palette.selection_fill.scaled(0.3f) : incoming_fill(app.toolkit.palette);
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(ImVec2(screen_left, top.y), ImVec2(screen_left + content + 20, bottom), fill.u32(), 10);
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(top.x, bottom));
  ImGui::Dummy(ImVec2(0, kRowGap));
  ImGui::PopID();
}

// A horizontally centred item of `width` at the cursor's line.
void centre_next(float width) {
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - width) * 0.5f));
}

// Over the messages: a spinner while a page loads, else "Load older messages" while older
// history may exist; true when it was clicked.
bool older_history_control(const ChatPaneInfo& m) {
  if (m.loading) {
    centre_next(16);
    toolkit::spinner(8.0f);
    return false;
  }
  if (!m.has_more) return false;
  const std::string older = tr("chat.load_older");
  centre_next(toolkit::text_width(older, true));
  return toolkit::button(older);
}

// The rows of `thread` that the scroll area shows (and one more each side), at their laid-out
// places; the list's whole height below them, so the scroll bar spans every message.
// True when a drawn row measured otherwise than laid out (the next frame places them anew).
bool message_list(GuiApp& app, ChatThread& thread, const std::string& chat, const std::vector<std::string>& targets,
                  std::vector<ChatAction>& actions) {
  const float width = ImGui::GetContentRegionAvail().x;
  MessageListLayout& l = thread.layout;
  refresh_layout(l, thread.messages, std::max(0.72f * width, 120.0f) - 20);
  const auto wall = app.services.clock().wall_now().time_since_epoch();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(wall).count();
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
    message_bubble(app, bubble_of(held), chat, targets, width, now, actions);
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
  ImGui::Dummy(ImVec2(0, 4));
  return l.stale;
}

}  // namespace

float chat_pane_reserve(std::size_t cards, bool reply) { return 64.0f * static_cast<float>(cards) + 44 + (reply ? 24 : 0); }

ChatPaneInfo chat_pane_model(const GuiApp& app, const std::string& chat) {
  ChatPaneInfo m = pane_head(app, chat);
  const auto it = app.chat.threads.find(chat);
  if (it == app.chat.threads.end()) return m;
  for (const auto& held : it->second.messages) m.bubbles.push_back(bubble_of(held));
  return m;
}

void no_chat_selected() {
  ImGui::Dummy(ImVec2(0, 24));
  const std::string text = tr("chat.no_selection");
  ImGui::PushFont(toolkit::tk().fonts.at(14));
  const float w = toolkit::text_width(text);
  ImGui::PopFont();
  centre_next(w);
  toolkit::label(text, 14, false);
}

bool chat_pane(GuiApp& app, const std::string& chat, bool focused, std::vector<ChatAction>& actions) {
  const ChatPaneInfo m = pane_head(app, chat);
  chat_header(app, m, chat, actions);
  ImGui::Separator();
  if (m.pinned) {
    pinned_message_bar(*m.pinned, chat, actions);
    ImGui::Separator();
  }

  const std::size_t cards = offer_cards(app, chat).size() + (m.transfer ? 1 : 0);
  ChatThread& thread = chat_thread(app.chat, chat);
  // What the cards and the input took in the last frame, when that was more than the budget
  // (a card of two lines, the inbox note): the pane then never outgrows the page.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID below_id = ImGui::GetID("##below-messages");
  // The inbox note a line, what the hub address answered about two more.
  const float line = ImGui::GetTextLineHeightWithSpacing();
  const float note = (!m.inbox_connected ? line : 0.0f) + (m.hub_answer ? 2 * line : 0.0f);
  const float reserve =
      std::max(chat_pane_reserve(cards, thread.quoted.has_value()) + note, storage->GetFloat(below_id, 0.0f));
  const float height = std::max(ImGui::GetContentRegionAvail().y - reserve, 80.0f);
  // The open chat's messages count as read while the window has the focus (one that came while
  // it was in the background stays counted until the user is back).
  if (focused) thread.unread = 0;

  // Each chat keeps its own scroll position; a list scrolled to its end stays there as it grows
  // (the first page of a chat just opened, a message that arrives).
  ImGui::BeginChild(("##messages/" + chat).c_str(), ImVec2(0, height), false);
  const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f;
  ImGui::Dummy(ImVec2(0, 4));
  if (older_history_control(m)) actions.push_back({ChatAction::Kind::LoadMessages, chat});
  const bool again = message_list(app, thread, chat, m.forward_targets, actions);
  bool scrolled = false;
  if (app.chat.scroll_to_end || at_end) {
    // The scroll shows in the next frame, which takes the height this one drew: asked for when
    // the list's end moved since the last frame (a list that stays put, scrolled to its end,
    // needs no other frame).
    const ImGuiID end_id = ImGui::GetID("##messages-end");
    const float end_y = ImGui::GetCursorPosY();
    scrolled = app.chat.scroll_to_end || end_y != ImGui::GetStateStorage()->GetFloat(end_id, -1.0f);
    ImGui::GetStateStorage()->SetFloat(end_id, end_y);
    ImGui::SetScrollHereY(1.0f);
    app.chat.scroll_to_end = false;
  }
  ImGui::EndChild();
  const float below_top = ImGui::GetCursorPosY();

  offer_cards_view(app, chat, actions);
  if (m.transfer) transfer_card(*m.transfer, actions);
  ImGui::Dummy(ImVec2(0, 6));
  if (m.trusted) {
    message_input_row(app, chat, actions);
  } else {
    toolkit::label(tr("chat.not_trusted_yet"), 14, false);
  }
  if (!m.inbox_connected) toolkit::label(tr("tag.inbox_offline"), 12, false);
  if (m.hub_answer) hub_answer_note(*m.hub_answer);
  const float below = ImGui::GetCursorPosY() - below_top;
  const bool grew = below > reserve + 0.5f;
  storage->SetFloat(below_id, below);
  return again || scrolled || grew;
}

}  // namespace nilvo::gui::views
