/*
 * Opens private session bus connections and asks the bus who owns a name. Failures are reduced to
 * a null connection or false, with the GDBus error text dropped.
 */
#include "platform/session_bus.hpp"

#include "platform/settings.hpp"

#include <gio/gio.h>

#include <string>

namespace nilvo::platform {

void SessionBusClose::operator()(GDBusConnection* bus) const {
  if (bus == nullptr) return;
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

SessionBus open_session_bus() {
  // Without this test GDBus could look for a bus by other means, autolaunch included.
  if (!session_bus_setting()) return nullptr;
  GError* error = nullptr;
  SessionBus bus;
  if (gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
    // The message bus flag makes GDBus do the Hello exchange that a bus demands before other
    // calls.
    bus.reset(g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    g_free(address);
  }
  // Either step may have set the error; the connection is then still null.
  if (error != nullptr) g_error_free(error);
  return bus;
}

bool bus_name_has_owner(GDBusConnection* bus, std::string_view name, int timeout_ms) {
  const std::string text(name);
  GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", text.c_str()),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr);
  // No reply covers a timeout and a bus error alike.
  if (owner == nullptr) return false;
  gboolean has = FALSE;
  g_variant_get(owner, "(b)", &has);
  g_variant_unref(owner);
  return has == TRUE;
}

}  // namespace nilvo::platform
