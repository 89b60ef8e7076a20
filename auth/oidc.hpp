#pragma once
// The issuer and client of a sign-in, the issuer's discovery document, token endpoint
// requests and the OAuth error body.
//
// Every failure is one text; the prefixes are "OIDC discovery (<url>): ", "OIDC discovery
// parse: ", "token endpoint: " and "token parse: ". An HTTP status is written as its code and
// reason phrase ("404 Not Found"). Nothing here keeps state or retries.

#include "auth/signin_http.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::auth {

struct OidcConfig {
  std::string issuer;  // never ends in "/"
  std::string client_id;
};

struct Discovery {
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> device_authorization_endpoint;
};

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::optional<std::uint64_t> expires_in;
};

// NILVO_OIDC_ISSUER (trailing "/" removed) and NILVO_OIDC_CLIENT_ID, else the defaults; read at
// every call.
OidcConfig oidc_config();

// GET <issuer>/.well-known/openid-configuration. `unreachable`, when given, is set to whether a
// failure came before any reply (the issuer could not be reached).
boost::asio::awaitable<std::expected<Discovery, std::string>> fetch_discovery(const OidcConfig& config,
                                                                              const SigninHttp& http,
                                                                              bool* unreachable = nullptr);

// The document's three members (others skipped); the reader's text on a fault.
std::expected<Discovery, std::string> parse_discovery(std::string_view body);
// A successful token answer (others skipped); the reader's text on a fault.
std::expected<TokenResponse, std::string> parse_token_response(std::string_view body);

// "error" or "error: error_description" of an OAuth error body; none when `body` is not one.
std::optional<std::string> token_error_body(std::string_view body);

// POST of the form to the token endpoint; `unreachable` as for fetch_discovery.
boost::asio::awaitable<std::expected<TokenResponse, std::string>> post_token_request(std::string url,
                                                                                     const Form& form,
                                                                                     const SigninHttp& http,
                                                                                     bool* unreachable = nullptr);

// What every new sign-in starts from: the configuration, its HTTP client and the issuer's
// discovery document (their error texts unchanged).
struct SigninStart {
  OidcConfig config;
  SigninHttp http;
  Discovery discovery;
};
boost::asio::awaitable<std::expected<SigninStart, std::string>> start_signin();

inline constexpr std::string_view kSigninScope = "openid profile email offline_access";

}  // namespace nilvo::auth
