/*
 * Decides whether a hub URL may be given credentials, and renders URLs for diagnostics. A URL's
 * host is lower-cased and compared first with loopback names and addresses, then, for wss only,
 * with the built-in hub hosts and the list from the environment. URLs without a host are refused.
 */
#include "signal/trust.hpp"

#include "core/env.hpp"
#include "core/text.hpp"
#include "signal/settings.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>

#ifndef NILVO_DEFAULT_HUB_URL
#define NILVO_DEFAULT_HUB_URL "wss://hub.nilvo.app/ws"
#endif
#ifndef NILVO_ALTERNATE_HUB_URL
#define NILVO_ALTERNATE_HUB_URL "wss://hub2.nilvo.app/ws"
#endif

namespace nilvo::signal {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string> host_of(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return std::nullopt;
  return ascii_lower(u->encoded_host());
}

bool is_loopback_literal(const std::string& host) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
  auto v6 = addr.to_v6();
  // An address with a zone, such as ::1%1, is not accepted as loopback.
  return v6.scope_id() == 0 && v6.is_loopback();
}

}  // namespace

std::string_view default_hub_url() { return NILVO_DEFAULT_HUB_URL; }
std::string_view alternate_hub_url() { return NILVO_ALTERNATE_HUB_URL; }
std::optional<std::string> default_hub_host() { return host_of(default_hub_url()); }
std::optional<std::string> alternate_hub_host() { return host_of(alternate_hub_url()); }

std::vector<std::string> parse_trusted_hosts(std::optional<std::string_view> value) {
  std::vector<std::string> out;
  if (!value) return out;
  std::string_view rest = *value;
  for (;;) {
    auto comma = rest.find(',');
    // Without a further comma the piece is the whole rest. " A.example, ,b" yields "a.example" and
    // "b": blanks are trimmed and empty pieces dropped.
    auto piece = core::trim_unicode_space(rest.substr(0, comma));
    if (!piece.empty()) out.push_back(ascii_lower(piece));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

bool is_trusted_signal_url(const boost::urls::url_view& url) {
  if (!url.has_authority()) return false;
  std::string_view host = url.encoded_host();
  if (host.empty()) return false;
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  std::string key = ascii_lower(host);
  // "localhost" is matched as text, without a name lookup.
  if (key == "::1" || key == "localhost" || key == "127.0.0.1") return true;
  if (is_loopback_literal(key)) return true;
  // Loopback hosts have returned by now, so every remaining host needs wss, even a listed one.
  if (url.scheme() != "wss") return false;
  // A built-in URL without a host gives nullopt, which equals no key.
  if (key == default_hub_host() || key == alternate_hub_host()) return true;
  auto listed = trusted_hosts_from_env();
  return std::find(listed.begin(), listed.end(), key) != listed.end();
}

bool is_trusted_signal_url(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  return u && is_trusted_signal_url(*u);
}

std::string redacted_url(const boost::urls::url_view& url) {
  std::string out(url.scheme());
  out += "://";
  out += url.encoded_host_and_port();
  out += url.encoded_path();
  return out;
}

}  // namespace nilvo::signal
