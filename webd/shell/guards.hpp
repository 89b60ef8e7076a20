#pragma once
// The request guards of the local web API, in the order a request meets them:
//
//   security_headers      adds the fixed security headers to every answer (refusals included)
//   reject_foreign_origin 403 unless the request comes from this machine's own page:
//                         - Host names this machine (loopback name or literal) or an allowed
//                           host; a foreign peer only under an allowed host (DNS rebinding
//                           and other machines are refused)
//                         - an Origin, when sent, is "http://" + an acceptable host + the port
//                           the daemon listens on (a page on another local port is foreign)
//   require_local_token   401 token page unless the request carries the local access token in
//                         the header x-nilvo-token, or the page's cookie nilvo_local; the entry
//                         URL GET "/?token=..." sets that cookie (SameSite=Lax, HttpOnly)
//                         through a 303. The cookie's
//                         value is not the token: it is drawn for this daemon run and dies with
//                         it, since the browser hands it to every server on 127.0.0.1, whatever
//                         the port. Every nilvo_local piece of the Cookie header is tried: a
//                         page on another port may have set one of its own, which comes first.
//                         A request authenticated by the cookie that the browser marks as
//                         coming from another site (Sec-Fetch-Site same-site or cross-site: a
//                         page on another port of this machine is same-site) is refused with
//                         403, except a top-level navigation to the page itself.
//   (then)                413 "request too large" for a GET, HEAD or DELETE that declares a body:
//                         those routes take none.
//
// The origin and token guards run on the request's head, before any byte of a body is read
// (a head check of the router): a refused request is answered and its connection closed with
// its body unread. install_guards puts them all around a router, so no path (404 and 405
// included) is exempt. Scripted clients that send x-nilvo-token and no Origin are served.

#include "net/router.hpp"
#include "webd/shell/state.hpp"

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::webd {

inline constexpr std::string_view kTokenHeader = "x-nilvo-token";
inline constexpr std::string_view kTokenCookie = "nilvo_local";
inline constexpr std::string_view kForeignOriginText = "cross-origin or non-loopback request rejected";

// A host name without port or brackets: acceptable for this peer.
bool host_allowed(std::string_view host, bool foreign_peer, const std::vector<std::string>& allowed_hosts);

// An Origin value split into scheme, host (brackets dropped) and port (the scheme's default
// when the value names none); nothing when it is not "scheme://host[:port]" (e.g. "null").
struct OriginParts {
  std::string scheme;  // lower-cased
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const OriginParts&) const = default;
};
std::optional<OriginParts> parse_origin(std::string_view origin);

// Whether Host (and Origin, when sent) name this machine's own page: the Origin's scheme is
// http, its host acceptable and its port `own_port`. An Origin that is not visible ASCII is
// refused.
bool is_local_origin(const net::HttpRequest& request, const std::vector<std::string>& allowed_hosts,
                     std::optional<boost::asio::ip::address> peer, std::uint16_t own_port);

// Same length and same bytes, compared over the whole length whatever the first difference.
bool token_matches(std::string_view candidate, std::string_view token);

// The x-nilvo-token header's value, when there is one and it is visible ASCII.
std::optional<std::string_view> header_token(const net::HttpRequest& request);
// The values (trimmed) of every nilvo_local piece of the first Cookie header (visible ASCII), in
// the order sent.
std::vector<std::string_view> cookie_values(const net::HttpRequest& request);

// How a request proved it may be served.
enum class TokenSource { Header, Cookie };
// The header token when sent (it must match `token`: a wrong one is not rescued by the cookie),
// else the cookie: any nilvo_local piece that matches `cookie`, each compared over its whole
// length. Nothing when neither proves anything (an empty `token` or `cookie` matches nothing).
std::optional<TokenSource> credentials(const net::HttpRequest& request, std::string_view token,
                                       std::string_view cookie);

// The value of the first "key=value" pair of a query string whose key is `key` (neither side
// trimmed or decoded).
std::optional<std::string_view> query_pair(std::string_view query, std::string_view key);

// Whether a request the browser made for another site may still be served with the cookie:
// only a top-level navigation (Sec-Fetch-Mode navigate) to GET "/" or "/index.html".
bool cross_site_refused(const net::HttpRequest& request, std::string_view path);

// The 401 page; `token_file` is the display form of the token file's path (escaped here).
net::HttpResponse token_page(std::string_view token_file);

// The security headers every answer carries (the policy allows the page's one inline script,
// the theme set-up that runs before the style sheet, by its hash).
void set_security_headers(net::HttpResponse& reply);

// The answer to a request whose head does not pass the guards (403, 401, the entry URL's 303,
// 413 for a body a GET, HEAD or DELETE does not take); nothing when it may go on.
std::optional<net::HttpResponse> guard_request(const WebdState& state, const net::RequestContext& ctx);

void install_guards(net::Router& router, std::shared_ptr<const WebdState> state);

}  // namespace nilvo::webd
