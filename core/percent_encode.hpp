#pragma once
// Percent-encoding of a text for a URL's path or query (RFC 3986): the unreserved characters
// (ASCII letters and digits, "-", ".", "_", "~") stay, and "/" when `keep_slashes`; every other
// byte becomes "%" and two upper-case hex digits.

#include <string>
#include <string_view>

namespace nilvo::core {

std::string percent_encode(std::string_view text, bool keep_slashes);

}  // namespace nilvo::core
