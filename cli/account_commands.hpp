#pragma once
// The account commands: `login` (browser with PKCE, `--device`, `--google`, `--setup-2fa`),
// `logout` and `whoami`, and the bearer token that transfers carry to trusted hubs.

#include "cli/args.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::cli {

boost::asio::awaitable<std::expected<void, std::string>> run_login(Login login);
boost::asio::awaitable<std::expected<void, std::string>> run_logout();
boost::asio::awaitable<std::expected<void, std::string>> run_whoami();

// "500 MB" for the free plan, "unlimited" for a paid one (core::plan_tier above 0).
std::string_view plan_max_size(std::string_view plan);

// Makes the signalling client ask the sign-in client for the account's token whenever it dials
// a hub it trusts (signal/trust.hpp says which); a failed refresh sends no token.
void install_hub_token_provider();

}  // namespace nilvo::cli
