/*
 * Builds the geo lookup URL from the signalling URL, fetches it with a bearer token and turns the
 * JSON reply into a place label. The URL is checked before the token source is called, so a
 * refused hub costs neither a token nor a request. Each step hands on an optional, and the first
 * empty one ends the lookup with nothing.
 */
#include "speedtest/hub_geo.hpp"

#include "core/hub_address.hpp"
#include "net/http_client.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <nlohmann/json.hpp>

namespace nilvo::speedtest {

namespace asio = boost::asio;

namespace {

bool loopback_host(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4: return url.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6: return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: return url.encoded_host() == "localhost";
    default: return false;
  }
}

}  // namespace

std::optional<std::string> hub_geo_url(std::string_view signal_url, std::string_view ip) {
  const std::string root = core::hub_http_root(signal_url);
  auto parsed = boost::urls::parse_uri(root);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  const bool trusted = url.scheme() == "https" || (url.scheme() == "http" && loopback_host(url));
  if (!trusted) return std::nullopt;
  // Appending keeps a path prefix of the root: "/api" becomes "/api/geo".
  url.set_encoded_path(std::string(url.encoded_path()) + "/geo");
  url.remove_query();
  url.remove_fragment();
  url.params().append({"ip", ip});
  return std::string(url.buffer());
}

std::optional<std::string> geo_label_from_body(std::string_view body) {
  // With exceptions turned off, malformed JSON comes back as a discarded value.
  auto v = nlohmann::json::parse(body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto country = v.find("country");
  if (country == v.end() || !country->is_string()) return std::nullopt;
  // The city is optional: "Oslo" with "Norway" gives "Oslo, Norway", while a null city gives
  // "Norway".
  auto city = v.find("city");
  if (city != v.end() && city->is_string()) return city->get<std::string>() + ", " + country->get<std::string>();
  return country->get<std::string>();
}

asio::awaitable<std::optional<std::string>> hub_geo_label(std::string signal_url, std::string ip, TokenSource token) {
  auto url = hub_geo_url(signal_url, ip);
  if (!url || !token) co_return std::nullopt;
  auto asking = token();
  const std::optional<std::string> bearer = co_await std::move(asking);
  if (!bearer) co_return std::nullopt;
  net::HttpClientRequest request;
  request.url = std::move(*url);
  request.headers.emplace_back("Authorization", "Bearer " + *bearer);
  net::HttpClientOptions options;
  options.timeout = std::chrono::seconds(6);
  options.connect_timeout = std::chrono::seconds(6);
  options.max_body = 64 * 1024;
  auto fetching = net::async_fetch(net::make_curl_http_client(), std::move(request), options);
  auto reply = co_await std::move(fetching);
  // Only a failed fetch stops here; the status is not looked at, so an error reply yields a label
  // only if its body has a string country.
  if (!reply) co_return std::nullopt;
  co_return geo_label_from_body(reply->body);
}

}  // namespace nilvo::speedtest
