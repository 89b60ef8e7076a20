#pragma once
// The request guards of the local web API, in the order a request meets them:
//
//   security_headers      adds the four fixed security headers to every answer
//   reject_foreign_origin 403 unless Host (and Origin, when sent) name this machine or an
//                         allowed host, and a foreign peer comes under an allowed name
//   require_local_token   401 token page unless the request carries the local access token
//                         (header x-nilvo-token or cookie nilvo_local); the entry URL
//                         GET "/?token=…" becomes that cookie through a 303
//
// install_guards puts all three around a router, so no path (404 and 405 included) is exempt.

#include "net/router.hpp"
#include "webd/state.hpp"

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

// Whether the Host header (and the Origin header, when it is visible ASCII) name this machine.
bool is_local_origin(const net::HttpRequest& request, const std::vector<std::string>& allowed_hosts,
                     std::optional<boost::asio::ip::address> peer);

// Same length and same bytes, compared over the whole length whatever the first difference.
bool token_matches(std::string_view candidate, std::string_view token);

// The token from the x-nilvo-token header, else from the nilvo_local cookie; nullopt when
// neither holds a visible-ASCII value.
std::optional<std::string> request_token(const net::HttpRequest& request);

// The 401 page; `token_file` is the display form of the token file's path (escaped here).
net::HttpResponse token_page(std::string_view token_file);

void install_guards(net::Router& router, std::shared_ptr<const WebdState> state);

}  // namespace nilvo::webd
