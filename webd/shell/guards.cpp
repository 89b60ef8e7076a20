/*
 * Decides whether a request may reach a handler, and puts browser protection headers on replies. A
 * request must first name an accepted Host and, if it sends one, an accepted Origin; then it must
 * present the token in a header or the page cookie. Lacking both, a GET of the page with the right
 * token in its query is redirected with the cookie set, and the rest get the token page.
 * install_guards hands both halves to the router. Header values are passed around as views into
 * the request, which must outlive them.
 */
#include "webd/shell/guards.hpp"

#include "core/text.hpp"
#include "core/userdirs.hpp"
#include "webd/shell/assets.hpp"
#include "webd/shell/options.hpp"
#include "webd/shell/tokens.hpp"

#include <algorithm>
#include <charconv>

namespace nilvo::webd {

namespace asio = boost::asio;
namespace http = net::http;

namespace {

// An empty text passes. Bytes from 0x80 up fail, so a header holding UTF-8 text counts as
// unreadable.
bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) { return core::trim(s, " \t"); }

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6() == asio::ip::address_v6::loopback();
}

// The first value of a header when it is visible ASCII.
std::optional<std::string_view> visible_header(const net::HttpRequest& request, std::string_view name) {
  auto it = request.find(name);
  // Absent and unreadable give the same result, so a caller that must tell them apart has to look
  // the header up itself, as is_local_origin does for Origin.
  if (it == request.end() || !visible_ascii(it->value())) return std::nullopt;
  return std::string_view(it->value());
}

// The value of the first "key=value" piece (split at `separator`) whose key is `key`.
std::optional<std::string_view> first_pair(std::string_view text, char separator, std::string_view key) {
  // Nothing is percent-decoded, and only the first '=' splits a piece: in "a&token=x=y" with key
  // "token", "a" is skipped and "x=y" returned.
  while (true) {
    const auto end = text.find(separator);
    const std::string_view piece = text.substr(0, end);
    if (const auto eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == key) {
      return piece.substr(eq + 1);
    }
    if (end == std::string_view::npos) return std::nullopt;
    text.remove_prefix(end + 1);
  }
}

// Port 0 with an unspecified address means that the peer is not known; is_local_origin then
// applies the rules for a local peer.
std::optional<asio::ip::address> peer_address(const net::RequestContext& ctx) {
  if (ctx.peer.port() == 0 && ctx.peer.address().is_unspecified()) return std::nullopt;
  return ctx.peer.address();
}

std::string token_file_display() {
  auto root = core::config_root();
  if (!root) return "the nilvo config folder";
  return (*root / kTokenFileName).string();
}

std::string html_escape_location(std::string_view text) {
  std::string amp;
  // Ampersands go first: "a<b&c" becomes "a&lt;b&amp;c", while the other order would turn the new
  // "&lt;" into "&amp;lt;". Quotes are left alone, so the result fits element text, not attribute
  // values.
  for (char c : text) amp += c == '&' ? std::string("&amp;") : std::string(1, c);
  std::string out;
  for (char c : amp) out += c == '<' ? std::string("&lt;") : std::string(1, c);
  return out;
}

const std::string& content_security_policy() {
  // Built once, on first use, and shared by later replies. Scripts get no 'unsafe-inline', so an
  // inline script runs only if its text matches the hash; changing that script without the hash
  // stops it.
  static const std::string policy =
      "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; object-src 'none'; form-action 'self'; "
      "script-src 'self' '" +
      prepaint_script_hash() +
      "'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; connect-src 'self'";
  return policy;
}

// SameSite=Lax, not Strict: the browser comes to the entry URL from the page file it was opened
// on (a file:// page, another site), and a Strict cookie set on that way is not sent with the
// redirected GET "/" that follows, so the page would meet the token page. What else Lax lets
// through from another site, a top-level navigation carrying the cookie, the Sec-Fetch-Site
// rule refuses except for the page itself (cross_site_refused).
net::HttpResponse entry_redirect(std::string_view path, std::string_view cookie) {
  // A 303 makes the browser follow with a GET. The location is the bare path, so the token in the
  // query does not stay in the address.
  auto reply = net::empty_reply(http::status::see_other);
  reply.set(http::field::location, path);
  reply.set(http::field::set_cookie,
            std::string(kTokenCookie) + "=" + std::string(cookie) + "; Path=/; SameSite=Lax; HttpOnly");
  return reply;
}

net::HttpResponse foreign_refusal() { return net::text_reply(http::status::forbidden, kForeignOriginText); }

}  // namespace

// Expects a host without port or brackets. Entries of allowed_hosts are compared as they stand
// with the lower-cased name, so they must be lower case themselves. A foreign peer gets in by a
// listed name only; "localhost" does not help it.
bool host_allowed(std::string_view host, bool foreign_peer, const std::vector<std::string>& allowed_hosts) {
  const std::string name = ascii_lower(host);
  const bool listed = std::find(allowed_hosts.begin(), allowed_hosts.end(), name) != allowed_hosts.end();
  if (foreign_peer || listed) return listed;
  if (name == "::1" || name == "localhost" || name == "127.0.0.1") return true;
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(name, ec);
  // Takes in the other loopback literals, such as 127.0.0.2. An address with a zone, such as
  // "::1%1", is refused even if it parses.
  return !ec && name.find('%') == std::string::npos && is_loopback(literal);
}

std::optional<OriginParts> parse_origin(std::string_view origin) {
  const auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  OriginParts out;
  out.scheme = ascii_lower(origin.substr(0, scheme_end));
  std::string_view authority = origin.substr(scheme_end + 3);
  if (authority.find('/') != std::string_view::npos) authority = authority.substr(0, authority.find('/'));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port_text;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    const auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return std::nullopt;
    }
  }
  if (out.host.empty()) return std::nullopt;
  if (port_text.empty()) {
    // Browsers leave out a scheme's default port, so it is filled in here for the comparison with
    // the daemon's port. Any other scheme gets 0.
    out.port = out.scheme == "http" ? 80 : out.scheme == "https" ? 443 : 0;
    return out;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  // The end check refuses trailing characters such as "80x", and the range check comes before the
  // cast, which would otherwise turn 65616 into 80.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535) return std::nullopt;
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

bool is_local_origin(const net::HttpRequest& request, const std::vector<std::string>& allowed_hosts,
                     std::optional<asio::ip::address> peer, std::uint16_t own_port) {
  // An unknown peer counts as local here.
  const bool foreign = peer && !is_loopback(*peer);
  const auto host = visible_header(request, "host");
  const bool host_ok = host && host_allowed(host_without_port(*host), foreign, allowed_hosts);
  // An Origin that cannot be read (not visible ASCII) is refused, not taken as absent: a
  // browser always sends a readable one.
  if (request.find(http::field::origin) == request.end()) return host_ok;
  const auto origin = visible_header(request, "origin");
  if (!origin) return false;
  const auto parts = parse_origin(*origin);
  // The port must match too, since a page served by another program on the same machine has a
  // loopback host as well.
  if (!parts || parts->scheme != "http" || parts->port != own_port) return false;
  return host_ok && host_allowed(parts->host, foreign, allowed_hosts);
}

// Goes through all bytes without stopping at the first difference, so the time taken does not tell
// how much of a guess was right. Two empty texts match, so callers must rule out an unset token
// first.
bool token_matches(std::string_view candidate, std::string_view token) {
  if (candidate.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    diff |= static_cast<unsigned char>(candidate[i] ^ token[i]);
  }
  return diff == 0;
}

std::optional<std::string_view> header_token(const net::HttpRequest& request) {
  return visible_header(request, kTokenHeader);
}

// Returns every value under the cookie's name, since a browser may send several, for instance set
// for different paths. The views point into the request.
std::vector<std::string_view> cookie_values(const net::HttpRequest& request) {
  std::vector<std::string_view> out;
  auto cookie = visible_header(request, "cookie");
  if (!cookie) return out;
  std::string_view rest = *cookie;
  for (;;) {
    const auto end = rest.find(';');
    const std::string_view piece = rest.substr(0, end);
    if (const auto eq = piece.find('='); eq != std::string_view::npos && trim(piece.substr(0, eq)) == kTokenCookie) {
      out.push_back(trim(piece.substr(eq + 1)));
    }
    if (end == std::string_view::npos) return out;
    rest.remove_prefix(end + 1);
  }
}

std::optional<TokenSource> credentials(const net::HttpRequest& request, std::string_view token,
                                       std::string_view cookie) {
  // A readable token header settles the matter alone: if it is wrong, a good cookie does not help.
  if (auto header = header_token(request)) {
    if (!token.empty() && token_matches(*header, token)) return TokenSource::Header;
    return std::nullopt;
  }
  bool matched = false;
  // An unset cookie value matches nothing, not even an empty cookie.
  for (auto value : cookie_values(request)) matched |= !cookie.empty() && token_matches(value, cookie);
  if (matched) return TokenSource::Cookie;
  return std::nullopt;
}

std::optional<std::string_view> query_pair(std::string_view query, std::string_view key) {
  return first_pair(query, '&', key);
}

// Browsers that send no Sec-Fetch-Site pass, as do "same-origin" and "none". From another site,
// only a GET or HEAD navigation to the page itself passes; a script's fetch or a form's POST is
// refused.
bool cross_site_refused(const net::HttpRequest& request, std::string_view path) {
  auto site = request.find("sec-fetch-site");
  if (site == request.end()) return false;
  const std::string value = ascii_lower(trim(site->value()));
  if (value != "same-site" && value != "cross-site") return false;
  auto mode = request.find("sec-fetch-mode");
  const bool navigation = mode != request.end() && ascii_lower(trim(mode->value())) == "navigate";
  const bool page = path == "/" || path == "/index.html";
  const bool reading = request.method() == http::verb::get || request.method() == http::verb::head;
  return !(navigation && page && reading);
}

net::HttpResponse token_page(std::string_view token_file) {
  std::string body =
      "<!doctype html><meta charset=\"utf-8\"><title>nilvo</title><h1>nilvo</h1><p>This page needs the "
      "local access token of the running daemon. Start nilvo again \u2014 it opens an authorized page for "
      "you.</p><p>Scripted clients send the token from <code>";
  body += html_escape_location(token_file);
  body += "</code> in the <code>";
  body += kTokenHeader;
  body += "</code> header.</p>";
  auto reply = net::text_reply(http::status::unauthorized, body);
  reply.set(http::field::content_type, "text/html; charset=utf-8");
  // The refusal has the same address as the real page, so a stored copy could be shown after the
  // browser has its cookie.
  reply.set(http::field::cache_control, "no-store");
  return reply;
}

// Each set replaces a value the handler gave, so a handler cannot loosen these for its own reply.
void set_security_headers(net::HttpResponse& reply) {
  reply.set(http::field::x_frame_options, "DENY");
  reply.set("content-security-policy", content_security_policy());
  reply.set("x-content-type-options", "nosniff");
  reply.set("referrer-policy", "no-referrer");
  reply.set("cross-origin-resource-policy", "same-origin");
}

// Returns the reply that ends the request, or nothing to let it through. The origin check comes
// first, so a foreign page is refused even with a valid token.
std::optional<net::HttpResponse> guard_request(const WebdState& state, const net::RequestContext& ctx) {
  static const std::vector<std::string> kNone;
  const auto& allowed = state.allowed_hosts ? *state.allowed_hosts : kNone;
  if (!is_local_origin(ctx.request, allowed, peer_address(ctx), state.port)) return foreign_refusal();
  const std::string_view token = state.local_token ? std::string_view(*state.local_token) : std::string_view();
  const std::string_view cookie = state.page_cookie ? std::string_view(*state.page_cookie) : std::string_view();
  if (const auto source = credentials(ctx.request, token, cookie)) {
    // Only the cookie needs this check: a browser attaches it by itself, whichever site caused the
    // request, while the token header has to be set on purpose.
    if (*source == TokenSource::Cookie && cross_site_refused(ctx.request, ctx.path)) return foreign_refusal();
    const auto method = ctx.request.method();
    const bool bodiless = method == http::verb::get || method == http::verb::head || method == http::verb::delete_;
    if (bodiless && ctx.body_follows) return net::text_reply(http::status::payload_too_large, "request too large");
    return std::nullopt;
  }
  const std::string_view target = ctx.request.target();
  const bool entry_path = ctx.path == "/" || ctx.path == "/index.html";
  // Both values must be set: an empty token would match an empty "token=", and an empty cookie
  // would send the browser back without a usable credential.
  if (!token.empty() && !cookie.empty() && ctx.request.method() == http::verb::get && entry_path &&
      target.find('?') != std::string_view::npos) {
    auto query_token = query_pair(ctx.query, "token");
    if (query_token && token_matches(*query_token, token)) {
      // The browser has come to the page: the file it was opened on is no longer needed.
      if (state.opener_page) state.opener_page->page_reached();
      return entry_redirect(ctx.path, cookie);
    }
  }
  return token_page(token_file_display());
}

void install_guards(net::Router& router, std::shared_ptr<const WebdState> state) {
  router.wrap([](net::RequestContext& ctx, const net::Handler& next) -> asio::awaitable<net::Reply> {
    auto inner = next(ctx);
    net::Reply reply = co_await std::move(inner);
    // Other kinds of reply, such as an accepted WebSocket, pass unchanged. A streamed reply gets
    // the headers on its head, before its body is sent.
    if (auto* response = std::get_if<net::HttpResponse>(&reply)) set_security_headers(*response);
    if (auto* streamed = std::get_if<net::StreamedReply>(&reply)) set_security_headers(streamed->head);
    co_return reply;
  });
  // The captured shared pointer keeps the state alive for as long as the router holds this check.
  router.check_head([state](const net::RequestContext& ctx) { return guard_request(*state, ctx); });
}

}  // namespace nilvo::webd
