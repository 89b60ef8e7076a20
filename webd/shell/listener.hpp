#pragma once
// The daemon's loopback HTTP listener: the refusal of exposed addresses, the bind with its
// single-instance probe, and the URLs the daemon prints and opens.

#include "webd/shell/options.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nilvo::webd {

// "http://" + addr + "/"
std::string interface_url(std::string_view addr);
// "http://" + addr + "/?token=" + token
std::string entry_url(std::string_view addr, std::string_view token);
// "http://" + addr + "/api/defaults"
std::string probe_url(std::string_view addr);
// The start-up line naming the authorized entry point without the token (a log line holds no
// secret): the entry URL with "…" for the token, and where the token is (the token file), or
// that only the page this process opens has it.
std::string entry_point_line(std::string_view addr, const std::optional<std::filesystem::path>& token_file);

// The refusal line for a non-loopback `addr` without allowed hosts, or nothing.
std::optional<std::string> exposure_refusal(std::string_view addr,
                                            const std::vector<std::string>& allowed_hosts);

// True when a bind error text is the system's "address in use".
bool is_address_in_use(std::string_view bind_error);

struct BoundListener {
  boost::asio::ip::tcp::acceptor listener;
  std::string addr;  // `--addr` as bound (port 0 replaced by the real port)
};

// Another daemon answers on the address: one of another profile, since a daemon of this one
// would have been found through the running marker (webd/shell/instance.hpp). `line` is the
// already-running line; `open_url` its interface URL, when the browser is to be opened (this
// profile's token file says nothing about that daemon, and the URL holds no secret).
struct AlreadyRunning {
  std::string line;
  std::optional<std::string> open_url;
};

// GETs the probe URL (2 s for the whole exchange): true when it answers 401 or 2xx. No token
// is sent: whatever holds the port would receive it, and a running daemon's 401 already tells.
boost::asio::awaitable<bool> probe_daemon(std::string url);

// Binds `options.addr`; when it is in use, probes for a running daemon. The error is the fatal
// line (bind failure, or a port held by something else).
boost::asio::awaitable<std::expected<std::variant<BoundListener, AlreadyRunning>, std::string>>
bind_or_probe(const DaemonOptions& options);

}  // namespace nilvo::webd
