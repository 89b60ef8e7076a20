#pragma once
// Where the account's bearer token may travel: loopback hubs over any scheme; any other hub
// only over wss:// and only when its host is the host of a built-in hub URL or is listed in
// NILVO_SIGNAL_TRUSTED_HOSTS (comma-separated, read afresh at every check).

#include <boost/url/url_view.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::signal {

// The built-in hub URLs (build settings: NILVO_DEFAULT_HUB_URL, NILVO_ALTERNATE_HUB_URL).
std::string_view default_hub_url();
std::string_view alternate_hub_url();
// Their hosts, lower-cased; nullopt when the URL yields no host.
std::optional<std::string> default_hub_host();
std::optional<std::string> alternate_hub_host();

// The rule of NILVO_SIGNAL_TRUSTED_HOSTS (trusted_hosts_from_env() in signal/settings.hpp) for a
// given value (nullopt = unset).
std::vector<std::string> parse_trusted_hosts(std::optional<std::string_view> value);

bool is_trusted_signal_url(const boost::urls::url_view& url);
// A text that does not parse as a URL is not trusted.
bool is_trusted_signal_url(std::string_view url);

// The URL as shown in diagnostics: scheme "://" host[:port] path, without user information
// or query (neither may be printed: they can hold credentials).
std::string redacted_url(const boost::urls::url_view& url);

}  // namespace nilvo::signal
