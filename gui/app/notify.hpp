#pragma once
// Notifications of the window: a card in the window's corner (drawn, expired and opened by the
// card stack) and, while the window is in the background, the window system's request for
// attention and a system notification.
//
//   notify(app, frame, title, body, NotifyTarget::chat("bob"));

#include "runtime/clock.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace nilvo::gui {

struct GuiApp;
struct Frame;

// What a click on a card opens: a chat (with its tag), the receive tab's offers, or the
// activity page's connections.
struct NotifyTarget {
  enum class Kind : std::uint8_t { Chat, Offers, Connections };
  Kind kind = Kind::Offers;
  std::string chat;
  static NotifyTarget to_chat(std::string tag) { return {Kind::Chat, std::move(tag)}; }
  static NotifyTarget offers() { return {Kind::Offers, {}}; }
  static NotifyTarget connections() { return {Kind::Connections, {}}; }
  bool operator==(const NotifyTarget&) const = default;
};

struct NotificationCard {
  std::string title;
  std::string body;
  NotifyTarget target;
  runtime::SteadyTime created_at{};
};

// At most this many cards show; a new one pushes out the oldest.
inline constexpr std::size_t kNotificationCardLimit = 4;

// Adds the card (stamped with the frame's instant), asks for a repaint, and when the window
// has no focus asks for attention and shows a system notification with the title and body.
void notify(GuiApp& app, Frame& frame, std::string title, std::string body, NotifyTarget target);

}  // namespace nilvo::gui
