#pragma once
// The desktop's colour scheme (Linux stand-in for the Windows app theme): the settings portal's
// "color-scheme" of "org.freedesktop.appearance" on the session bus, read once per call.

#include <cstdint>

namespace nilvo::platform {

enum class ColorScheme : std::uint8_t { Unknown, Dark, Light };

// 1 (prefer dark) is Dark, 2 (prefer light) is Light; 0 (no preference), no bus, no portal, no
// answer within a second or another value is Unknown. Blocking.
ColorScheme desktop_color_scheme();

// The portal's value as a scheme.
ColorScheme color_scheme_from_portal(std::uint32_t value);

}  // namespace nilvo::platform
