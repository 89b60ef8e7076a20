#pragma once
// The two sign-ins: the device-code grant (RFC 8628, with PKCE) for machines without a browser,
// and the authorization-code grant with PKCE through a one-shot loopback redirect listener on
// 127.0.0.1 ("/callback"). Both probe the token store first and end in save_tokens.
//
// What the user must see (the device code and its URLs, the browser sign-in's URL) is emitted as
// events of category "auth" (level notice) with the texts a console shows; the command line
// prints them on standard error. No token, code or verifier is in any event or error text.

#include "auth/claims.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::auth {

struct DeviceAuth {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::optional<std::uint64_t> interval;
  std::optional<std::uint64_t> expires_in;
};
std::expected<DeviceAuth, std::string> parse_device_auth(std::string_view body);

boost::asio::awaitable<std::expected<AccountInfo, std::string>> login_device();

struct BrowserSignInOutcome {
  AccountInfo account;
  std::optional<std::string> action_status;  // the redirect's kc_action_status
};

inline constexpr std::string_view kTotpAction = "CONFIGURE_TOTP";

struct BrowserSignInOptions {
  std::optional<std::string> account_action;
  bool google_hint = false;
  // The whole wait for the redirect.
  std::chrono::steady_clock::duration redirect_limit = std::chrono::seconds(300);
  // Told the authorization URL and whether the browser was started on it, before the wait (a
  // front end shows the URL to copy when it was not).
  std::function<void(const std::string& url, bool opened)> on_url{};
};

boost::asio::awaitable<std::expected<BrowserSignInOutcome, std::string>> login_browser(
    BrowserSignInOptions options);

// The small HTML page the redirect's tab shows.
std::string signin_done_page(std::string_view heading, std::string_view message);
// The one-shot redirect listener: 127.0.0.1 with a port the system picks ("bind loopback
// listener: <why>"), and its redirect URI "http://127.0.0.1:<port>/callback".
struct LoopbackListener {
  boost::asio::ip::tcp::acceptor acceptor;
  std::string redirect_uri;
};
std::expected<LoopbackListener, std::string> bind_loopback_listener(const boost::asio::any_io_executor& executor);

// The next request whose target begins with "/callback" (read once, at most `max_request`
// bytes); every other request is answered "404 Not Found" with "not found" and the wait goes on,
// never past `deadline` (then `timeout_text`). Other errors: "accept: <why>", "read: <why>".
// Must run on a strand.
struct LoopbackCallback {
  boost::asio::ip::tcp::socket socket;
  std::string target;
};
boost::asio::awaitable<std::expected<LoopbackCallback, std::string>> next_loopback_callback(
    boost::asio::ip::tcp::acceptor& acceptor, std::chrono::steady_clock::time_point deadline,
    std::string timeout_text, std::size_t max_request);

// The request target of a loopback request: the second word of its first line ("" when none).
std::string request_target(std::string_view request);
// "HTTP/1.1 <status>", Content-Type, Content-Length, "Connection: close", the body.
boost::asio::awaitable<std::expected<void, std::string>> loopback_reply(boost::asio::ip::tcp::socket& socket,
                                                                        std::string_view status,
                                                                        std::string_view body);

// The authorization URL of a browser sign-in (exposed for tests).
struct AuthorizationRequest {
  std::string client_id;
  std::string redirect_uri;
  std::string state;
  std::string code_challenge;
  std::optional<std::string> account_action;
  bool google_hint = false;
};
std::expected<std::string, std::string> authorization_url(std::string_view endpoint,
                                                          const AuthorizationRequest& request);

}  // namespace nilvo::auth
