#pragma once
// The location of an address as the hub's GeoIP route tells it ("City, Country", or the country
// alone), shown beside the addresses of a peer speed test. Best effort: every failure gives
// nothing and logs nothing.
//
// The bearer token of the signed-in account goes only to a hub reached over https, or over
// http on a loopback host (localhost, 127.0.0.0/8, ::1); any other hub is not asked. The hub's
// HTTP root is core::hub_http_root of the signalling URL; the address is percent-encoded into
// the query.
//
//   auto place = co_await hub_geo_label(signal_url, ip, auth::access_token_or_none);

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::speedtest {

// The URL of the lookup, <root>/geo?ip=<ip>, or nothing when the hub is not trusted with the
// token (or its root does not parse as a URL).
std::optional<std::string> hub_geo_url(std::string_view signal_url, std::string_view ip);

// The label of a reply body: "city, country", the country alone, or nothing.
std::optional<std::string> geo_label_from_body(std::string_view body);

// The signed-in account's bearer token, or nothing (nobody signed in, or no fresh token).
using TokenSource = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

// GET of hub_geo_url with the bearer token (6 seconds for the whole request, whatever the
// status); the label of the reply. Without a trusted hub or a token no request is made.
boost::asio::awaitable<std::optional<std::string>> hub_geo_label(std::string signal_url, std::string ip,
                                                                 TokenSource token);

}  // namespace nilvo::speedtest
