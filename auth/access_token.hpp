#pragma once
// The one way every part of the system gets a bearer token for the service: the cached token
// while it is valid, else a refresh at the issuer and client recorded at sign-in.
//
// Concurrent callers that miss the cache share one refresh (single flight): a provider that
// rotates refresh tokens would otherwise see the same refresh token twice and end the session.
// A failed refresh leaves the record and the cache as they were.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

namespace nilvo::auth {

// Errors: load_tokens' texts, "not signed in — run `nilvo login`", the HTTP client's and the
// discovery's texts, "session expired (<error>) — run `nilvo login`", save_tokens' texts,
// "internal: access token not cached".
boost::asio::awaitable<std::expected<std::string, std::string>> access_token();

// The same, nothing on any failure: the hub's token source (signal::signal_set_token_provider)
// in every program.
boost::asio::awaitable<std::optional<std::string>> access_token_or_none();

}  // namespace nilvo::auth
