/*
 * Draws the notification cards and the flash notice as undecorated windows above the panels. Other
 * code posts through notify and flash, which only store state in the app; the two step functions
 * then expire, draw and clear that state once per frame. While something is showing, each step
 * asks for another repaint, so that fading and expiry go on without user input.
 */
#include "gui/app/cards.hpp"

#include "gui/app/record.hpp"
#include "gui/toolkit/framed.hpp"
#include "gui/app/side_panel.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/widgets.hpp"

#include <imgui_internal.h>

#include <algorithm>

#include <cmath>

namespace nilvo::gui {

using std::chrono::milliseconds;

namespace {

constexpr ImGuiWindowFlags kFloatFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                                         ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_AlwaysAutoResize;

// A foreground area: a window without decoration kept above the panels.
bool begin_foreground(const char* id, ImVec2 pos, ImVec2 pivot) {
  // The pivot picks the point of the window that lands on pos: (0.5, 0.5) centres it there, (0, 0)
  // puts its upper left corner there.
  ImGui::SetNextWindowPos(pos, ImGuiCond_Always, pivot);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  const bool open = ImGui::Begin(id, nullptr, kFloatFlags);
  // The padding is read by Begin, so it can be popped right after and doesn't reach windows opened
  // inside.
  ImGui::PopStyleVar();
  // Done on every frame, as a click on a panel would otherwise raise that panel above the notice.
  // It needs the current window, hence after Begin.
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  return open;
}

FrameStyle window_style(const toolkit::Palette& palette, toolkit::Rgba fill) {
  return FrameStyle{ImGui::GetStyle().WindowPadding.x * 0.75f, palette.window_rounding, fill, palette.window_stroke,
                    palette.window_shadow};
}

}  // namespace

void notify(GuiApp& app, std::string title, std::string body, NotifyTarget target) {
  auto& cards = app.notification_cards;
  while (cards.size() >= kCardLimit) cards.erase(cards.begin());
  // The time posted must come from the same clock as the frame's now, because expire_cards
  // subtracts one from the other.
  cards.push_back(NotificationCard{std::move(title), std::move(body), std::move(target), app.services.clock().now()});
}

void expire_cards(std::vector<NotificationCard>& cards, runtime::SteadyTime now) {
  std::erase_if(cards, [now](const NotificationCard& c) {
    // The cast cuts off fractions: a card 7.9 s old counts as 7 and stays, at 8.0 s it goes.
    return std::chrono::duration_cast<std::chrono::seconds>(now - c.posted) >= kCardLife;
  });
}

void open_card_target(GuiApp& app, const NotifyTarget& target) {
  switch (target.kind) {
    case NotifyTarget::Kind::Chat:
      open_overlay(app, Overlay::Contacts);
      // The history is loaded only when open_chat reports it Missing; without that hook nothing is
      // loaded either.
      if (app.hooks.open_chat && app.hooks.open_chat(app, target.tag) == ChatHistoryState::Missing &&
          app.hooks.load_chat_history) {
        app.hooks.load_chat_history(app, target.tag);
      }
      break;
    case NotifyTarget::Kind::Connections: open_overlay(app, Overlay::Activity); break;
    case NotifyTarget::Kind::Offers: switch_tab(app, Page::Receive); break;
  }
}

void flash(GuiApp& app, std::string text, runtime::SteadyTime now) { app.flash_message.emplace(std::move(text), now); }

std::optional<float> flash_opacity(double seconds) {
  if (seconds > 1.8) return std::nullopt;
  // At 1.6 s this gives 0.2 / 0.4 = 0.5; at 1.0 s the quotient is 2 and is clamped to 1.
  return static_cast<float>(std::clamp((1.8 - seconds) / 0.4, 0.0, 1.0));
}

void flash_step(GuiApp& app, Frame& frame) {
  if (!app.flash_message) return;
  const double t = std::chrono::duration<double>(frame.input.now - app.flash_message->second).count();
  const auto a = flash_opacity(t);
  if (!a) {
    app.flash_message.reset();
    return;
  }
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const auto& palette = app.toolkit.palette;
  // Fill, shadow, stroke and text are all scaled by the same opacity, so the notice fades as one.
  FrameStyle style = window_style(palette, palette.extreme_bg.scaled(*a));
  style.shadow.color = style.shadow.color.scaled(*a);
  style.stroke.color = style.stroke.color.scaled(*a);
  const std::string& text = app.flash_message->first;
  // The frame fits the text: the area is as wide as the text and the frame's margins.
  const float width = toolkit::text_width(text) + 2 * style.margin;
  // Equal minimum and maximum fix the width while the height follows the content. The constraint
  // applies to the next Begin, so it has to come first.
  ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(width, FLT_MAX));
  if (begin_foreground("##flash", ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y - 64), ImVec2(0.5f, 0.5f))) {
    (void)framed(style, [&] {
      ImGui::PushStyleColor(ImGuiCol_Text, palette.active.fg_stroke.color.scaled(*a).vec4());
      toolkit::label(text, toolkit::kBodySize);
      ImGui::PopStyleColor();
    });
  }
  // End is due even when Begin returned false, so it stands outside the condition.
  ImGui::End();
  frame.output.request_repaint(milliseconds(50));
}

void cards_step(GuiApp& app, Frame& frame) {
  expire_cards(app.notification_cards, frame.input.now);
  if (app.notification_cards.empty()) return;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const auto& palette = app.toolkit.palette;
  // The loop only notes what to do. Erasing inside it would invalidate the card reference and
  // shift the indices still to be drawn.
  std::optional<std::size_t> close;
  std::optional<NotifyTarget> action;
  ImGui::SetNextWindowSizeConstraints(ImVec2(306, 0), ImVec2(306, FLT_MAX));
  // With a width of 306, starting 322 from the right edge leaves a gap of 16.
  if (begin_foreground("##cards", ImVec2(vp->Pos.x + vp->Size.x - 322, vp->Pos.y + 46), ImVec2(0, 0))) {
    const ImGuiIO& io = ImGui::GetIO();
    for (std::size_t i = 0; i < app.notification_cards.size(); ++i) {
      const auto& card = app.notification_cards[i];
      // Every card has the same close button label; the index keeps their ids apart.
      ImGui::PushID(static_cast<int>(i));
      bool closed = false;
      const FrameStyle style = window_style(palette, palette.window_fill);
      const FrameRect rect = framed(style, [&] {
        ImGui::BeginGroup();
        // The text wraps at 256 of the 306, which leaves room for the close button beside it.
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 256);
        toolkit::label(card.title, toolkit::kBodySize, true);
        if (!card.body.empty()) toolkit::label(card.body, toolkit::kSmallSize, false);
        ImGui::PopTextWrapPos();
        ImGui::EndGroup();
        ImGui::SameLine();
        // The close button ends one margin before the frame's right edge.
        toolkit::align_right(toolkit::text_width("\xE2\x9C\x95", true) + style.margin);
        closed = toolkit::button("\xE2\x9C\x95");  // ✕
      });
      toolkit::trace_rect("card", card.title, rect.min, rect.max);
      if (closed && !close) close = i;
      // The frame as a whole senses clicks: a press and release inside it.
      const ImRect bb(rect.min, rect.max);
      // The close button lies inside the frame, so its click is ruled out first. Press and release
      // must both fall inside, which ignores a drag that merely ends on the card.
      if (!closed && !close && ImGui::IsMouseReleased(ImGuiMouseButton_Left) && bb.Contains(io.MousePos) &&
          bb.Contains(io.MouseClickedPos[ImGuiMouseButton_Left]) && ImGui::IsWindowHovered()) {
        close = i;
        // Copied, because the card is erased before its target is opened.
        action = card.target;
      }
      ImGui::PopID();
      // The layout adds its item spacing after the dummy, so that is taken off and the cursor
      // moves down 6 in all.
      ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
    }
  }
  ImGui::End();
  if (close && *close < app.notification_cards.size()) {
    app.notification_cards.erase(app.notification_cards.begin() + static_cast<std::ptrdiff_t>(*close));
  }
  if (action) open_card_target(app, *action);
  frame.output.request_repaint(milliseconds(250));
}

}  // namespace nilvo::gui
