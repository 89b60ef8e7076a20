#include "gui/app/notify.hpp"

#include "gui/app/cards.hpp"
#include "gui/app/frame.hpp"

namespace nilvo::gui {

void notify_user(GuiApp& app, Frame& frame, std::string title, std::string body, NotifyTarget target) {
  if (!frame.input.focused) {
    frame.output.platform_actions.push_back(RequestAttention{});
    frame.output.platform_actions.push_back(ShowNotification{title, body});
  }
  notify(app, std::move(title), std::move(body), std::move(target));
  frame.output.request_repaint(std::chrono::milliseconds(0));
}

}  // namespace nilvo::gui
