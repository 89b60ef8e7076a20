#pragma once
// The account routes and the local profile's way out:
//
//   GET  /api/auth/whoami     {signedIn, user, subject, email, picture, plan, maxFileSize}
//   POST /api/auth/login      body {google, device}: the browser (or device-code) sign-in,
//                             answered when it ends: {user, subject}; 400 the sign-in's text;
//                             409 "signed out while the sign-in was pending"
//   POST /api/auth/setup-2fa  the provider's authenticator set-up: {user, action_status};
//                             409 "signed out while the setup was pending"
//   POST /api/auth/logout     forgets the tokens and empties the account's cells: 200
//   POST /api/profile/reset   only while the profile is locked: deletes its unreadable state
//                             files, {ok, removed}; 409 otherwise
//
// A sign-out overtakes a sign-in still running: every sign-out bumps the sign-in generation,
// and a sign-in whose generation moved on while it ran throws its tokens away. The bearer
// token for the hub is stored under the same lock as the generation's bump, so a sign-out
// that comes while the token is being fetched can never leave one behind.

#include "tag/profile_key_fetch.hpp"
#include "webd/shell/routes.hpp"

namespace nilvo::webd {

// The account's profile key from the tag service of `signal_url` (the unlock task's lines
// begin "nilvod: "); its request bounded by `request_limit` when one is given (the caller's
// own time-out cannot cut the request short).
boost::asio::awaitable<tag::ProfileKeyOutcome> fetch_daemon_profile_key(
    std::string signal_url, std::optional<std::chrono::milliseconds> request_limit = std::nullopt);

// After a sign-in flow saved its tokens: true when no sign-out came since `generation` was
// read (the hub's bearer cell then holds the fresh token); false after throwing the flow's
// tokens away.
boost::asio::awaitable<bool> finish_sign_in(std::shared_ptr<AccountState> account, std::uint64_t generation);

// Everything a sign-out does after the CSRF check.
boost::asio::awaitable<void> sign_out(std::shared_ptr<AccountState> account);

void add_account_routes(RouteSet& routes, std::shared_ptr<const WebdState> state);

}  // namespace nilvo::webd
