#include "webd/shell/assets.hpp"

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "locales/locales.hpp"

namespace nilvo::webd {

namespace http = net::http;

namespace {

// The first <script> element without a src attribute: its text as the browser hashes it.
std::string_view inline_script(std::string_view page) {
  for (std::size_t at = page.find("<script"); at != std::string_view::npos; at = page.find("<script", at + 1)) {
    const auto open_end = page.find('>', at);
    if (open_end == std::string_view::npos) break;
    if (page.substr(at, open_end - at).find("src=") != std::string_view::npos) continue;
    const auto close = page.find("</script>", open_end);
    if (close == std::string_view::npos) break;
    return page.substr(open_end + 1, close - open_end - 1);
  }
  return {};
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = core::utf8_next_scalar(text, i);
    if (c == U'\uFFFD' && text.substr(start, i - start) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

}  // namespace

const std::string& prepaint_script_hash() {
  static const std::string hash = [] {
    const auto digest = core::sha256(inline_script(embedded_index_html()));
    return "sha256-" + core::base64_encode(core::ByteView(digest.data(), digest.size()));
  }();
  return hash;
}

net::HttpResponse static_asset(std::string_view text, std::string_view content_type) {
  auto reply = net::text_reply(http::status::ok, text);
  reply.set(http::field::content_type, content_type);
  reply.set(http::field::cache_control, "no-store");
  return reply;
}

net::HttpResponse app_js_asset() {
  return static_asset(embedded_app_js(), "application/javascript; charset=utf-8");
}

net::HttpResponse style_css_asset() { return static_asset(embedded_style_css(), "text/css; charset=utf-8"); }

net::HttpResponse icon_asset() {
  auto reply = net::text_reply(http::status::ok, embedded_icon_png());
  reply.set(http::field::content_type, "image/png");
  reply.set(http::field::cache_control, "public, max-age=86400");
  return reply;
}

net::HttpResponse locale_catalog(std::string_view code) {
  if (!valid_utf8(code)) {
    return net::text_reply(http::status::bad_request, "Invalid URL: Invalid UTF-8 in `code`");
  }
  std::string_view stem = code;
  if (stem.ends_with(".json")) stem.remove_suffix(5);
  if (stem.size() == 2) {
    for (const auto& row : locales::locale_table()) {
      if (row.code != stem) continue;
      if (row.catalog.empty()) break;
      return static_asset(row.catalog, "application/json; charset=utf-8");
    }
  }
  if (stem == "index") return static_asset(locales::locale_index_json(), "application/json");
  auto missing = net::empty_reply(http::status::not_found);
  missing.erase(http::field::content_type);
  return missing;
}

}  // namespace nilvo::webd
