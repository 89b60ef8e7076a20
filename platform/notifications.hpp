#pragma once
// Desktop notifications (Linux stand-in for the Windows toast): org.freedesktop.Notifications'
// Notify on the session bus, under the program's launcher entry ("desktop-entry" hint "nilvo",
// icon "nilvo"). The window's request for attention is the window framework's own.

#include <expected>
#include <string>
#include <string_view>

namespace nilvo::platform {

// Shows one notification; blocking (up to a few seconds when the bus is slow). Errors: "no
// session bus", "no notification service", or the bus's text.
std::expected<void, std::string> show_desktop_notification(std::string_view title, std::string_view body);

}  // namespace nilvo::platform
