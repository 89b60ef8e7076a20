// The request guards' parsing of outside input: the Cookie and token headers, the entry URL's
// query, the Origin and Host headers. Arbitrary bytes are split into header values; the guards
// must answer without crashing, and an Origin they accept must name this machine's own page.
#include "webd/shell/guards.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string parts[5];
  for (int i = 0; i < 5; ++i) {
    const auto cut = in.find('\n');
    parts[i] = std::string(in.substr(0, cut));
    if (cut == std::string_view::npos) {
      in = {};
    } else {
      in.remove_prefix(cut + 1);
    }
  }
  namespace http = nilvo::net::http;
  nilvo::net::HttpRequest req(http::verb::get, "/", 11);
  try {
    req.set("host", parts[0]);
    req.set("origin", parts[1]);
    req.set("cookie", parts[2]);
    req.set("sec-fetch-site", parts[4]);
  } catch (const std::exception&) {
    return 0;  // a value the HTTP layer itself refuses never reaches the guards
  }
  const std::vector<std::string> allowed{"box.lan"};
  const bool local = nilvo::webd::is_local_origin(req, allowed, std::nullopt, 7777);
  if (local) {
    const std::string stored(req["origin"]);
    auto origin = nilvo::webd::parse_origin(stored);
    bool visible = true;
    for (char c : stored) {
      const auto u = static_cast<unsigned char>(c);
      if (u != '\t' && (u < 0x20 || u > 0x7E)) visible = false;
    }
    if (visible && origin && (origin->scheme != "http" || origin->port != 7777)) std::abort();
  }
  // A Cookie header is accepted exactly when one of its nilvo_local pieces is the page's value.
  constexpr std::string_view kCookie = "0123456789abcdef";
  const auto pieces = nilvo::webd::cookie_values(req);
  const bool listed = std::find(pieces.begin(), pieces.end(), kCookie) != pieces.end();
  if (listed != nilvo::webd::credentials(req, "", kCookie).has_value()) std::abort();
  (void)nilvo::webd::query_pair(parts[3], "token");
  (void)nilvo::webd::cross_site_refused(req, "/");
  return 0;
}
