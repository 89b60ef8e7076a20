#pragma once
// A private connection to the desktop's session bus (GDBus), for the desktop portal's
// interfaces: its own connection rather than the process's shared one, which would outlive a
// bus that went away. The bus is used only when the environment names it
// (DBUS_SESSION_BUS_ADDRESS): never autolaunched.

#include <memory>
#include <string_view>

typedef struct _GDBusConnection GDBusConnection;

namespace nilvo::platform {

inline constexpr std::string_view kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr std::string_view kPortalPath = "/org/freedesktop/portal/desktop";

struct SessionBusClose {
  void operator()(GDBusConnection* bus) const;  // closes and releases
};
using SessionBus = std::unique_ptr<GDBusConnection, SessionBusClose>;

// A new connection to the session bus; null when no bus is named or it cannot be reached.
SessionBus open_session_bus();

// Whether `name` has an owner on the bus (a running service); false when the bus does not
// answer within `timeout_ms`.
bool bus_name_has_owner(GDBusConnection* bus, std::string_view name, int timeout_ms = 5000);

}  // namespace nilvo::platform
