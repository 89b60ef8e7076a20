/*
 * Asks a web service for the caller's address and turns the reply into a short text or none.
 * public_address_lookup sets the limits and hands over to public_ip_lookup, which fetches and
 * passes the body to public_ip_from_body; the answer then returns to public_address_lookup to be
 * parsed as an address. No state is kept between calls.
 */
#include "speedtest/public_ip.hpp"

#include "core/text.hpp"
#include "speedtest/settings.hpp"

#include <boost/asio/ip/address.hpp>

namespace nilvo::speedtest {

std::optional<std::string> public_ip_from_body(std::string_view body) {
  const std::string text = core::lossy_utf8(body);
  const std::string_view trimmed = core::trim_unicode_space(text);
  // Counts bytes after decoding and trimming, so 63 pass and 64 do not, and an invalid sequence
  // turned into U+FFFD weighs three.
  if (trimmed.empty() || trimmed.size() >= 64) return std::nullopt;
  return std::string(trimmed);
}

boost::asio::awaitable<std::optional<std::string>> public_ip_lookup(std::shared_ptr<net::HttpClient> client,
                                                                    net::HttpClientOptions options) {
  net::HttpClientRequest request;
  request.url = public_ip_url_setting();
  auto fetching = net::async_fetch(std::move(client), std::move(request), std::move(options));
  auto reply = co_await std::move(fetching);
  if (!reply) co_return std::nullopt;
  co_return public_ip_from_body(reply->body);
}

boost::asio::awaitable<std::optional<std::string>> public_address_lookup(std::shared_ptr<net::HttpClient> client,
                                                                         std::chrono::milliseconds timeout) {
  if (!client) co_return std::nullopt;
  net::HttpClientOptions options;
  options.timeout = timeout;
  options.connect_timeout = timeout;
  options.max_body = 4096;
  auto asking = public_ip_lookup(std::move(client), std::move(options));
  auto ip = co_await std::move(asking);
  if (!ip) co_return std::nullopt;
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(*ip, ec);
  if (ec) co_return std::nullopt;
  co_return ip;
}

}  // namespace nilvo::speedtest
