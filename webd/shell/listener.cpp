#include "webd/shell/listener.hpp"

#include "net/http_client.hpp"
#include "net/listener.hpp"
#include "webd/shell/options.hpp"

#include <boost/system/error_code.hpp>

#include <fmt/format.h>

#include <cerrno>

namespace nilvo::webd {

namespace asio = boost::asio;

std::string interface_url(std::string_view addr) { return fmt::format("http://{}/", addr); }

std::string entry_url(std::string_view addr, std::string_view token) {
  return fmt::format("http://{}/?token={}", addr, token);
}

std::string probe_url(std::string_view addr) { return fmt::format("http://{}/api/defaults", addr); }

std::string entry_point_line(std::string_view addr, const std::optional<std::filesystem::path>& token_file) {
  const std::string url = entry_url(addr, "\xE2\x80\xA6");
  if (token_file) return fmt::format("nilvod: authorized entry point: {} (the token is in {})", url, token_file->string());
  return fmt::format(
      "nilvod: authorized entry point: {} (the token is only in the page this process opens; NILVO_WEBD_TOKEN sets "
      "one of your choosing)",
      url);
}

std::optional<std::string> exposure_refusal(std::string_view addr, const std::vector<std::string>& allowed_hosts) {
  if (is_loopback_host(addr) || !allowed_hosts.empty()) return std::nullopt;
  return fmt::format(
      "nilvod: refusing to bind non-loopback address {} without NILVO_WEBD_ALLOWED_HOSTS set — export it to "
      "the hostname(s) you will reach the UI by (e.g. NILVO_WEBD_ALLOWED_HOSTS=mybox.local) to opt into "
      "network exposure, or bind 127.0.0.1.",
      addr);
}

bool is_address_in_use(std::string_view bind_error) {
  return bind_error == boost::system::error_code(EADDRINUSE, boost::system::system_category()).message();
}

asio::awaitable<bool> probe_daemon(std::string url) {
  net::HttpClientRequest request;
  request.url = std::move(url);
  net::HttpClientOptions options;
  options.timeout = std::chrono::seconds(2);
  options.connect_timeout = std::chrono::seconds(2);
  auto fetching = net::async_fetch(net::make_curl_http_client(), std::move(request), options);
  auto reply = co_await std::move(fetching);
  if (!reply) co_return false;
  co_return reply->status == 401 || (reply->status >= 200 && reply->status <= 299);
}

asio::awaitable<std::expected<std::variant<BoundListener, AlreadyRunning>, std::string>> bind_or_probe(
    const DaemonOptions& options) {
  using Result = std::expected<std::variant<BoundListener, AlreadyRunning>, std::string>;
  auto binding = net::bind_listener(options.addr);
  auto bound = co_await std::move(binding);
  if (bound) {
    boost::system::error_code ec;
    const auto local = bound->local_endpoint(ec);
    std::string addr = ec ? options.addr : address_as_bound(options.addr, local.port());
    co_return Result(BoundListener{std::move(*bound), std::move(addr)});
  }
  if (!is_address_in_use(bound.error())) {
    co_return std::unexpected(fmt::format("nilvod: cannot bind {}: {}", options.addr, bound.error()));
  }
  const std::string ui = interface_url(options.addr);
  auto probing = probe_daemon(probe_url(options.addr));
  const bool is_daemon = co_await std::move(probing);
  if (!is_daemon) {
    co_return std::unexpected(fmt::format(
        "nilvod: cannot bind {}: {} (the port is in use by something that does not look like nilvod)",
        options.addr, bound.error()));
  }
  AlreadyRunning running;
  running.line = "nilvod: already running at " + ui;
  if (should_open_browser(options)) {
    running.line += " — opening the browser";
    running.open_url = ui;
  }
  co_return Result(std::move(running));
}

}  // namespace nilvo::webd
