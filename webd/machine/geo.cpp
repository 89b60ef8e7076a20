/*
 * Turns a signalling URL and an IP address into a place label by asking the hub over HTTP.
 * hub_geo_label drives the chain: hub_geo_url builds the lookup URL on top of hub_http_base, a
 * bearer token is obtained, the request is made, and geo_label_from_body reads the answer. A step
 * that yields nothing ends the chain with an empty optional, so a hub refused by its URL costs
 * neither a token nor a request.
 */
#include "webd/machine/geo.hpp"

#include "auth/access_token.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"
#include "webd/shell/options.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <nlohmann/json.hpp>

namespace nilvo::webd {

namespace asio = boost::asio;

namespace {

void replace_first(std::string& s, std::string_view from, std::string_view to) {
  if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
}

}  // namespace

std::string hub_http_base(std::string_view signal_url) {
  std::string base(core::trim_unicode_space(signal_url));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.ends_with("/ws")) base.resize(base.size() - 3);
  replace_first(base, "wss://", "https://");
  replace_first(base, "ws://", "http://");
  return base;
}

std::optional<std::string> hub_geo_url(std::string_view signal_url, std::string_view ip) {
  const std::string base = hub_http_base(signal_url);
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  const std::string scheme(url.scheme());
  // Over plain http the bearer token would cross the network unencrypted, hence the loopback
  // condition.
  const bool trusted = scheme == "https" || (scheme == "http" && is_loopback_host(url.host_address()));
  if (!trusted) return std::nullopt;
  // The path is extended in its encoded form, so "/hub" becomes "/hub/geo" and existing percent
  // escapes are not encoded twice.
  url.set_encoded_path(std::string(url.encoded_path()) + "/geo");
  url.remove_query();
  url.remove_fragment();
  url.params().append({"ip", ip});
  return std::string(url.buffer());
}

std::optional<std::string> geo_label_from_body(std::string_view body) {
  auto v = nlohmann::json::parse(body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto country = v.find("country");
  if (country == v.end() || !country->is_string()) return std::nullopt;
  auto city = v.find("city");
  // A city that is missing or not a string does not spoil the answer:
  // {"city":null,"country":"France"} gives "France".
  if (city != v.end() && city->is_string()) return city->get<std::string>() + ", " + country->get<std::string>();
  return country->get<std::string>();
}

asio::awaitable<std::optional<std::string>> hub_geo_label(std::string signal_url, std::string ip, TokenSource token) {
  auto url = hub_geo_url(signal_url, ip);
  if (!url) co_return std::nullopt;
  std::optional<std::string> bearer;
  // The default TokenSource is an empty std::function, and calling that would throw, so it selects
  // the account's own token instead.
  if (token) {
    auto asking = token();
    bearer = co_await std::move(asking);
  } else {
    auto asking = auth::access_token_or_none();
    bearer = co_await std::move(asking);
  }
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
  if (!reply) co_return std::nullopt;
  co_return geo_label_from_body(reply->body);
}

}  // namespace nilvo::webd
