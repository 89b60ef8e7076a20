#pragma once
// The Google Drive sign-in: the OAuth 2.0 authorization-code grant with PKCE (S256) and a
// one-shot loopback redirect listener on 127.0.0.1 ("/callback"). The outcome is a refresh
// token (the integration's secret) and the account's e-mail address.
//
// The browser's tab says "connected" only once the code has been exchanged for a refresh token
// and the account answered; every other outcome shows the failure page. Nothing is stored here.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "drive/client.hpp"

namespace nilvo::drive {

inline constexpr std::string_view kDriveScope = "https://www.googleapis.com/auth/drive.file";
inline constexpr std::string_view kConnectedMessage =
    "Google Drive is connected — you can close this tab and return to nilvo.";
inline constexpr std::string_view kFailedMessage = "Authorization failed — return to nilvo and try again.";
inline constexpr std::string_view kDeniedMessage = "Authorization failed.";

// n random bytes as unpadded base64url ("csprng: ..." on failure); the challenge of a verifier.
std::expected<std::string, std::string> pkce_verifier(std::size_t n);
std::string pkce_challenge(std::string_view verifier);

// The authorization URL: the endpoint of NILVO_GDRIVE_AUTH_URL with its nine query pairs.
std::string drive_authorization_url(const OAuthConfig& config, std::string_view redirect_uri, std::string_view state,
                                    std::string_view challenge);

// One started sign-in: the bound listener and the values the redirect is checked against.
struct SignInStart {
  boost::asio::ip::tcp::acceptor listener;
  std::string redirect_uri;
  std::string state;
  std::string verifier;
  std::string url;  // to hand to the browser
};
// Binds 127.0.0.1 port 0 ("bind loopback listener: ..."), draws the verifier and the state and
// builds the URL.
std::expected<SignInStart, std::string> begin_drive_sign_in(const boost::asio::any_io_executor& executor,
                                                            const OAuthConfig& config);

struct SignInResult {
  std::string refresh_token;
  std::string email;
};

// Waits (at most `limit`) for the browser's "/callback", checks it, exchanges the code and reads
// the account. Must run on a strand (it races its reads against the deadline).
boost::asio::awaitable<std::expected<SignInResult, std::string>> drive_sign_in(
    SignInStart start, OAuthConfig config, std::chrono::steady_clock::duration limit = std::chrono::seconds(300));

}  // namespace nilvo::drive
