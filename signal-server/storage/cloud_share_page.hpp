#pragma once
// The landing page of a share link (GET /storage/s/{token}): one constant HTML page for every
// token, whose inline script asks the share's /meta and draws the file, the folder levels and
// the password box.

#include "net/http_reply.hpp"

#include <string_view>

namespace nilvo::signal_server {

inline constexpr std::string_view kSharePageCsp =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'";

std::string_view share_page_html();
// 200 with the page, "text/html; charset=utf-8" and the Content-Security-Policy above.
net::HttpResponse share_page_reply();

}  // namespace nilvo::signal_server
