#include "gui/app/notify.hpp"

#include "gui/app/cards.hpp"
#include "gui/app/frame_types.hpp"

namespace nilvo::gui {

void post_notification(GuiApp& app, Frame& frame, std::string title, std::string body, NotifyTarget target) {
  if (!frame.input.focused) {
    // Built in place: GCC 12 at -O2 takes the moved-from variant temporaries for uninitialized.
    frame.output.platform_actions.emplace_back(std::in_place_type<RequestAttention>);
    frame.output.platform_actions.emplace_back(std::in_place_type<ShowNotification>, ShowNotification{title, body});
  }
  notify(app, std::move(title), std::move(body), std::move(target));
  frame.output.request_repaint(std::chrono::milliseconds(0));
}

}  // namespace nilvo::gui
