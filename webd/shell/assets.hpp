#pragma once
// The web interface as the daemon carries it: the page, its script, style sheet and icon
// (webd/web/, compiled into the program) and the translation catalogs of the locales module
// (shared byte for byte with the desktop client), served from memory.
//
//   GET /app.js, /style.css     200, the text, "no-store"
//   GET /nilvo-icon.png         200, the PNG, "public, max-age=86400"
//   GET /locales/{code}         a catalog ("en" or "en.json"), the language list ("index" or
//                               "index.json"), or 404 with an empty body

#include "net/http_reply.hpp"

#include <string>
#include <string_view>

namespace nilvo::webd {

std::string_view embedded_index_html();
// The page's script: the files of webd/web/app/ in the order of webd/embed_assets.cmake.
std::string_view embedded_app_js();
std::string_view embedded_style_css();
std::string_view embedded_icon_png();

// "sha256-" and the base64 SHA-256 of the page's one inline script (the theme set-up that runs
// before the style sheet), for the content security policy.
const std::string& prepaint_script_hash();

// 200 with `text`, the content type given and cache-control "no-store".
net::HttpResponse static_asset(std::string_view text, std::string_view content_type);
net::HttpResponse app_js_asset();
net::HttpResponse style_css_asset();
net::HttpResponse icon_asset();
// `code`: the capture of /locales/{code}, percent-decoded.
net::HttpResponse locale_catalog(std::string_view code);

}  // namespace nilvo::webd
