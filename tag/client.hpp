#pragma once
// The client of the hub's tag API: one HTTP request per operation, with the signed-in user's
// bearer token, and one error type for every failure.
//
//   auto client = tag::tag_client(signal_url, access_token);   // access_token: the sign-in client's
//   auto key = co_await tag::tag_profile_key(client);          // std::expected<ProfileKeyReply, TagError>
//
// The client keeps no state between calls: no retry, no cache. The token is asked for anew for
// every request; it goes only into the Authorization header, never into an error text.

#include "net/http_client.hpp"
#include "tag/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::tag {

// The signed-in account's bearer access token, or the sign-in client's error text. Any failure
// counts as "not signed in"; its text is dropped.
using AccessTokenSource = std::function<boost::asio::awaitable<std::expected<std::string, std::string>>()>;

struct TagError {
  enum class Kind { NotSignedIn, NotFound, Taken, Conflict, RateLimited, Unsupported, BadRequest, Other };
  Kind kind = Kind::Other;
  std::vector<std::string> suggestions;  // Taken
  std::string message;                   // Conflict, BadRequest, Other

  // The fixed text of the kind: "not signed in", "not found", "that tag is taken" (with
  // " (try: a, b)" when there are suggestions), the message, "rate limited — try again
  // shortly", "this server does not support nilvotag".
  std::string text() const;

  static TagError of(Kind kind, std::string message = {}) { return TagError{kind, {}, std::move(message)}; }
  friend bool operator==(const TagError&, const TagError&) = default;
};

// The error for a reply outside 200..299: status and body (the body's "error" text when it is
// a JSON object with a string "error", else "request failed").
TagError tag_error_for(long status, std::string_view body);

struct TagClient {
  std::string base;  // absolute URL of the tag API, no trailing "/"
  std::shared_ptr<net::HttpClient> http;
  net::HttpClientOptions options;  // connect time-out 10 s, no time-out of the whole request
  AccessTokenSource access_token;
};

// The tag API's base URL: `tag_url` (NILVO_TAG_URL) trimmed of white space and trailing "/"
// when something is left; otherwise the signalling URL trimmed, without trailing "/" and one
// final "/ws", "wss://" -> "https://" or "ws://" -> "http://", and "/tag" appended.
std::string tag_base_url(std::string_view signal_url, const std::optional<std::string>& tag_url);

// A client for the hub of `signal_url` (NILVO_TAG_URL takes precedence); never fails.
TagClient tag_client(std::string_view signal_url, AccessTokenSource access_token,
                     std::shared_ptr<net::HttpClient> http = net::make_curl_http_client());

struct TagRequest {
  std::string method = "GET";
  std::string path;                 // after the base, beginning "/"
  std::optional<std::string> body;  // JSON, sent with "Content-Type: application/json"
};

// Sends with the bearer token; the reply when its status is 200..299, else the mapped error.
// No token: NotSignedIn without a request. Transport failure: Other "network: <error>".
boost::asio::awaitable<std::expected<net::HttpClientResponse, TagError>> tag_send(const TagClient& client,
                                                                                  TagRequest request);

// GET /profile-key.
boost::asio::awaitable<std::expected<ProfileKeyReply, TagError>> tag_profile_key(const TagClient& client);

}  // namespace nilvo::tag
