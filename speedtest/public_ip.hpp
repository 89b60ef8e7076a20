#pragma once
// The machine's public address as an IP-echo web service sees it: a GET of the service's root
// answers with the caller's address as plain text.
//
//   auto ip = co_await public_ip_lookup(client, options);   // nullopt on any failure

#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::speedtest {

// The reply body as the lookup's answer: decoded as UTF-8 (invalid sequences become U+FFFD),
// trimmed of Unicode white space; none when that is empty or 64 bytes or longer.
std::optional<std::string> public_ip_from_body(std::string_view body);

// One GET of the echo URL (`public_ip_url_setting`) on `client` with `options` (its limits are
// the only ones). Whatever the status, the body is the answer (public_ip_from_body); no answer
// or an unreadable body gives none. Never logs, never retries.
boost::asio::awaitable<std::optional<std::string>> public_ip_lookup(std::shared_ptr<net::HttpClient> client,
                                                                    net::HttpClientOptions options);

// The machine's public address: one public_ip_lookup with `timeout` to connect and in all and a
// body of at most 4 KiB, kept only when the answer reads as an IPv4 or IPv6 address.
boost::asio::awaitable<std::optional<std::string>> public_address_lookup(std::shared_ptr<net::HttpClient> client,
                                                                         std::chrono::milliseconds timeout);

}  // namespace nilvo::speedtest
