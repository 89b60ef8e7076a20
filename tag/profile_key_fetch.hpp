#pragma once
// The profile-key fetch: asks the hub's tag service for the account key and hands it to the
// profile unlock task (core/unlock.hpp), which derives and installs the profile key and seals
// the profile's plaintext files with it.
//
//   auto outcome = co_await tag::fetch_profile_key(signal_url, access_token, unlock_services);
//   if (outcome.kind == tag::ProfileKeyOutcome::Kind::Failed) log(outcome.text);
//
// The hub asked is the one the seal marker records, when it records one; otherwise the one of
// `signal_url`. No account active: Ready without a request. Nothing is retried. Without
// `request_limit` no time limit is set beyond the connect time-out; a caller that bounds the
// fetch passes one a little above its own limit, since the request runs as a blocking job that
// the caller's time-out cannot cut short (its wait would last until the request ends).

#include "core/profile_key.hpp"
#include "core/unlock.hpp"
#include "tag/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::tag {

struct ProfileKeyOutcome {
  enum class Kind {
    Ready,       // the key was fetched and the unlock task finished, or no account is active
    NotOffered,  // the hub has no tag service (503): it offers no profile key
    Failed,      // any other failure, with its text
  };
  Kind kind = Kind::Ready;
  std::string text;  // Failed

  friend bool operator==(const ProfileKeyOutcome&, const ProfileKeyOutcome&) = default;
};

// The 32 key bytes of the reply's `key`: trimmed of white space, two hexadecimal digits per
// byte (either case). Errors: "bad profile key encoding: Odd number of digits", "bad profile
// key encoding: Invalid character 'g' at position 5", "bad profile key length (31)".
std::expected<core::KeyBytes, std::string> decode_profile_key(std::string_view key);

// `access_token`: the sign-in client's bearer token (tag/client.hpp). `unlock`: what the unlock
// task needs of its neighbours (its line prefix among them). `http`: the transport.
// `request_limit`: the longest the request to the tag service may take.
boost::asio::awaitable<ProfileKeyOutcome> fetch_profile_key(
    std::string signal_url, AccessTokenSource access_token, core::UnlockServices unlock = {},
    std::shared_ptr<net::HttpClient> http = net::make_curl_http_client(),
    std::optional<std::chrono::milliseconds> request_limit = std::nullopt);

}  // namespace nilvo::tag
