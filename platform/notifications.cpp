/*
 * Sends one notification over a session bus connection opened for that call alone, after checking
 * that a notification service is running.
 */
#include "platform/notifications.hpp"

#include "platform/session_bus.hpp"

#include <gio/gio.h>

namespace nilvo::platform {

namespace {
constexpr const char* kService = "org.freedesktop.Notifications";
}

std::expected<void, std::string> show_desktop_notification(std::string_view title, std::string_view body) {
  SessionBus bus = open_session_bus();
  if (!bus) return std::unexpected(std::string("no session bus"));
  // Checked first because Notify, sent without flags, would let the bus try to start an absent
  // service. The two waits add up: 2000 ms here, 5000 ms there.
  if (!bus_name_has_owner(bus.get(), kService, 2000)) return std::unexpected(std::string("no notification service"));
  const std::string summary(title), text(body);
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("nilvo"));
  GError* error = nullptr;
  // The call consumes the new argument tuple, and with it the hints builder, so only the reply
  // needs releasing. The null stands for an empty list of actions.
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), kService, "/org/freedesktop/Notifications", kService, "Notify",
      g_variant_new("(susssasa{sv}i)", "nilvo", 0u, "nilvo", summary.c_str(), text.c_str(), nullptr, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    std::string why = error != nullptr ? error->message : "no answer";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::move(why));
  }
  g_variant_unref(reply);
  return {};
}

}  // namespace nilvo::platform
