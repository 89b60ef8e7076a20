#pragma once
// What the sign-in flows and the token refresh share: their HTTP client, the PKCE values,
// the form encoding of OAuth requests and the way an HTTP status is written in a text.
//
// The client is the shared libcurl client of net/ with a 30-second bound on every request
// (connection, request and the whole answer); it adds no user agent and no trust anchors.

#include "net/http_client.hpp"
#include "net/http_reply.hpp"

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nilvo::auth {

using Form = std::vector<std::pair<std::string, std::string>>;

// An HTTP client with its per-request options.
struct SigninHttp {
  std::shared_ptr<net::HttpClient> client;
  net::HttpClientOptions options;
};

// A new client, or "http client: " + the reason.
std::expected<SigninHttp, std::string> signin_http_client();

// 43 characters: 32 random bytes as unpadded base64url, or "csprng: " + the reason.
std::expected<std::string, std::string> random_b64_32();
// base64url(SHA-256(verifier)) without padding (RFC 7636 S256).
std::string pkce_challenge_s256(std::string_view verifier);
// `n` random bytes as unpadded base64url (the browser sign-in's 16-byte state).
std::expected<std::string, std::string> random_b64(std::size_t n);

// application/x-www-form-urlencoded as the WHATWG URL Standard writes it: letters, digits and
// "*-._" stay, a space is "+", every other byte is "%XX" (upper case).
std::string form_urlencode(std::string_view text);
std::string encode_form(const Form& form);
// The reverse: "+" is a space, escapes decoded, invalid UTF-8 replaced by U+FFFD; a repeated
// name keeps its last value.
std::map<std::string, std::string> decode_form(std::string_view query);

// "404 Not Found"; a code without a standard reason phrase: "599 <unknown status code>".
using net::status_text;

// An answer outside 2xx whose body was cut short: a refusal all the same, judged by its status
// with an empty body.
inline bool refused_cut_short(const net::HttpClientError& e) {
  return e.stage == net::HttpClientError::Stage::Body && e.status != 0 && (e.status < 200 || e.status > 299);
}

// The body as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// False for an http:// URL whose host is not a loopback address (127.0.0.0/8, ::1, localhost):
// codes and tokens never cross a network in the clear. Such a request fails with "plain http://
// is only used with a loopback address" under the calling step's prefix.
bool plain_http_allowed(std::string_view url);

// One request through the sign-in client, with the form as its body (POST) or none (GET).
boost::asio::awaitable<std::expected<net::HttpClientResponse, net::HttpClientError>> signin_post_form(
    const SigninHttp& http, std::string url, const Form& form);
boost::asio::awaitable<std::expected<net::HttpClientResponse, net::HttpClientError>> signin_get(
    const SigninHttp& http, std::string url);

}  // namespace nilvo::auth
