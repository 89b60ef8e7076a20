#pragma once
// The CSRF token of the page: the daemon fills it into the page's meta tag and answers GET
// /api/csrf with it; every POST and DELETE handler compares the header x-nilvo-csrf with it
// (after reading its inputs, before acting) and refuses a mismatch with 403 and nothing done.

#include "net/http_reply.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace nilvo::webd {

inline constexpr std::string_view kCsrfHeader = "x-nilvo-csrf";
inline constexpr std::string_view kCsrfMarker = "<meta name=\"nilvo-csrf\" content=\"\">";
inline constexpr std::string_view kCsrfRefusalText = "missing or invalid CSRF token";
// The speed-test and benchmark routes' refusal text.
inline constexpr std::string_view kBadCsrfText = "bad csrf";

// The first x-nilvo-csrf header: visible ASCII, same length and same bytes as `token`,
// compared over the whole length.
bool csrf_matches(const net::HttpRequest& request, std::string_view token);

// 403 text/plain with `text`.
net::HttpResponse csrf_refusal(std::string_view text = kCsrfRefusalText);

// nullopt when the header matches, else the refusal (the form handlers use).
std::optional<net::HttpResponse> csrf_check(const net::HttpRequest& request, std::string_view token,
                                            std::string_view text = kCsrfRefusalText);

// The embedded page with `token` in its meta tag: 200 text/html, "no-store".
net::HttpResponse index_page(std::string_view token);
// {"csrf":"<token>"}, application/json.
net::HttpResponse csrf_token_handler(std::string_view token);

}  // namespace nilvo::webd
