#include "platform/desktop_theme.hpp"

#include "platform/session_bus.hpp"

#include <gio/gio.h>

#include <string>

namespace nilvo::platform {

ColorScheme color_scheme_from_portal(std::uint32_t value) {
  if (value == 1) return ColorScheme::Dark;
  if (value == 2) return ColorScheme::Light;
  return ColorScheme::Unknown;
}

ColorScheme desktop_color_scheme() {
  SessionBus bus = open_session_bus();
  if (!bus || !bus_name_has_owner(bus.get(), kPortalName, 1000)) return ColorScheme::Unknown;
  const std::string name(kPortalName), path(kPortalPath);
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), name.c_str(), path.c_str(), "org.freedesktop.portal.Settings",
                                                "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  if (reply == nullptr) return ColorScheme::Unknown;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  // Older portals wrap the value in one more variant.
  while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  ColorScheme out = ColorScheme::Unknown;
  if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    out = color_scheme_from_portal(g_variant_get_uint32(value));
  }
  if (value != nullptr) g_variant_unref(value);
  return out;
}

}  // namespace nilvo::platform
