#pragma once
// The platform layers' small text helpers (the platform sits below core/, whose helpers it
// cannot use): ASCII white space trimmed, ASCII letters upper-cased.

#include <string>
#include <string_view>

namespace nilvo::platform {

std::string_view trim_space(std::string_view s);
std::string ascii_upper(std::string_view s);

}  // namespace nilvo::platform
