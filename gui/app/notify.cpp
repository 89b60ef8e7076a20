#include "gui/app/notify.hpp"

#include "gui/app/frame.hpp"

namespace nilvo::gui {

void notify(GuiApp& app, Frame& frame, std::string title, std::string body, NotifyTarget target) {
  auto& cards = app.notification_cards;
  while (cards.size() >= kNotificationCardLimit) cards.erase(cards.begin());
  if (!frame.input.focused) {
    frame.output.platform_actions.push_back(RequestAttention{});
    frame.output.platform_actions.push_back(ShowNotification{title, body});
  }
  cards.push_back({std::move(title), std::move(body), std::move(target), frame.input.now});
  frame.output.request_repaint(std::chrono::milliseconds(0));
}

}  // namespace nilvo::gui
