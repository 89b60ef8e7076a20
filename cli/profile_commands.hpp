#pragma once
// The local profile of the signed-in account, as the command line handles it: the account
// restored at start, the profile unlock before every command, the key fetch after `login`, and
// `profile-reset`.

#include "cli/args.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace nilvo::cli {

// The stored sign-in's subject becomes the active account (an unreadable record is ignored,
// no record clears it). Blocking; before the runtime starts.
void restore_signed_in_account();

// The hub whose key service holds the profile key: the seal marker's URL, else the profile
// metadata's, else the saved hub (cli/saved_hub.hpp), else the built-in signalling URL.
std::string key_service_signal_url();

// Whether an account is active whose profile is sealed and whose key is not held: its files
// cannot be read.
bool profile_locked();

// Before a command: when an account is active, its profile is sealed and no key is held,
// fetches and installs the key within `limit`; a failure only warns ("nilvo: warning: profile
// stays locked (...)" on standard error).
boost::asio::awaitable<void> unlock_profile_at_start(std::chrono::milliseconds limit = std::chrono::seconds(5));

// After a sign-in: the key fetch without a time limit; a failure is a note on standard error.
boost::asio::awaitable<void> fetch_profile_key_after_login();

boost::asio::awaitable<std::expected<void, std::string>> run_profile_reset(ProfileReset reset);

}  // namespace nilvo::cli
