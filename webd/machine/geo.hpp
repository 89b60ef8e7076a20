#pragma once
// The location of an address as the hub's GeoIP route tells it ("City, Country", or the country
// alone), for the information reply of the peer speed test. Best effort: every failure gives
// nothing and logs nothing.
//
// The bearer token of the signed-in account goes only to a hub reached over https, or over
// http on a loopback host; any other hub is not asked. The address is percent-encoded into the
// query.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::webd {

// The hub's HTTP base of a signalling URL: trimmed, trailing "/" removed, a final "/ws" removed,
// then the first "wss://" made "https://" and the first "ws://" made "http://".
std::string hub_http_base(std::string_view signal_url);

// The URL of the lookup, or nothing when the hub is not trusted with the token (or the base
// does not parse).
std::optional<std::string> hub_geo_url(std::string_view signal_url, std::string_view ip);

// The label of a reply body: "city, country", the country alone, or nothing.
std::optional<std::string> geo_label_from_body(std::string_view body);

using TokenSource = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

// GET <base>/geo?ip=<ip> with the bearer token (6 seconds for the whole request). Without a
// token no request is made.
boost::asio::awaitable<std::optional<std::string>> hub_geo_label(std::string signal_url, std::string ip,
                                                                 TokenSource token = {});

}  // namespace nilvo::webd
