#include "gui/app/notify.hpp"

#include "gui/app/cards.hpp"
#include "gui/app/frame.hpp"

namespace nilvo::gui {

void notify_user(GuiApp& app, Frame& frame, std::string title, std::string body, NotifyTarget target) {
  if (!frame.input.focused) {
    // Built in place: GCC 12 at -O2 warns (maybe-uninitialized) about moving a temporary
    // variant into the vector.
    auto& actions = frame.output.platform_actions;
    actions.reserve(actions.size() + 2);
    actions.emplace_back(std::in_place_type<RequestAttention>);
    actions.emplace_back(std::in_place_type<ShowNotification>, ShowNotification{title, body});
  }
  notify(app, std::move(title), std::move(body), std::move(target));
  frame.output.request_repaint(std::chrono::milliseconds(0));
}

}  // namespace nilvo::gui
