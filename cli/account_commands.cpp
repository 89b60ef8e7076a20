/*
 * Signs the user in or out and reports the current account, as coroutines that hand failures back
 * as text and print their own success lines. Sign-in goes through the browser or a device flow,
 * and an ordinary sign-in is followed by the profile key step. Tokens live in the token store,
 * while the signalling side keeps its own cell, so signing out has to deal with both. The provider
 * installed at the end lets the signalling client ask for a token on demand.
 */
#include "cli/account_commands.hpp"

#include "auth/access_token.hpp"
#include "cli/console.hpp"
#include "cli/profile_commands.hpp"
#include "cli/sanitize.hpp"
#include "auth/signin.hpp"
#include "auth/token_store.hpp"
#include "core/plan.hpp"
#include "signal/cells.hpp"

#include <cstdio>

namespace nilvo::cli {

namespace asio = boost::asio;

namespace {

// The account's names come from the account service: shown escaped.
std::string shown_name(std::string_view username, const std::optional<std::string>& email) {
  return sanitize_for_terminal(auth::account_display_name(username, email));
}

// A missing status still counts as a completed sign-in, so it gets its own message and no error.
// An unrecognised status is quoted after escaping, since it is outside text bound for the
// terminal.
std::string two_factor_result(const auth::BrowserSignInOutcome& outcome) {
  const std::string who = shown_name(outcome.account.username, outcome.account.email);
  if (!outcome.action_status) return "Signed in as " + who + " \xE2\x80\x94 the server didn't report a 2FA setup status.\n";
  const std::string& status = *outcome.action_status;
  if (status == "success") return "Two-factor authentication is set up for " + who + ".\n";
  if (status == "cancelled") return "Two-factor setup was cancelled \xE2\x80\x94 nothing changed.\n";
  return "Two-factor setup ended with status \"" + sanitize_for_terminal(status) + "\" (signed in as " + who + ").\n";
}

}  // namespace

std::string_view plan_max_size(std::string_view plan) { return core::plan_tier(plan) == 0 ? "500 MB" : "unlimited"; }

asio::awaitable<std::expected<void, std::string>> run_login(Login login) {
  using Result = std::expected<void, std::string>;
  // Tested first, so --setup-2fa takes precedence over --device; this path returns without the
  // profile key step below.
  if (login.setup_2fa) {
    auth::BrowserSignInOptions options{std::string(auth::kTotpAction), login.google};
    auto signing_in = auth::login_browser(std::move(options));
    auto outcome = co_await std::move(signing_in);
    if (!outcome) co_return Result(std::unexpected(outcome.error()));
    print_stdout(two_factor_result(*outcome));
    co_return Result{};
  }
  // A placeholder error that both branches below overwrite before it is read.
  std::expected<auth::AccountInfo, std::string> account = std::unexpected(std::string());
  if (login.device) {
    auto signing_in = auth::login_device();
    account = co_await std::move(signing_in);
  } else {
    auth::BrowserSignInOptions options{std::nullopt, login.google};
    auto signing_in = auth::login_browser(std::move(options));
    auto outcome = co_await std::move(signing_in);
    if (outcome) account = std::move(outcome->account);
    else account = std::unexpected(outcome.error());
  }
  if (!account) co_return Result(std::unexpected(account.error()));
  print_stdout("Signed in as " + shown_name(account->username, account->email) + "\n");
  auto unlocking = fetch_profile_key_after_login();
  co_await std::move(unlocking);
  co_return Result{};
}

asio::awaitable<std::expected<void, std::string>> run_logout() {
  // The stored tokens go first: if that fails, the command stops with the cell untouched and never
  // prints "Signed out."
  if (auto forgotten = auth::forget_tokens(); !forgotten) co_return std::unexpected(forgotten.error());
  signal::signal_cell_set(std::nullopt);
  print_stdout("Signed out.\n");
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> run_whoami() {
  auto refreshing = auth::access_token();
  auto token = co_await std::move(refreshing);
  // A failed refresh only warns, because the stored record can still be shown.
  if (!token) {
    print_stderr(
        "warning: session refresh failed \xE2\x80\x94 transfers via the public signaling server will be rejected.\n  " +
        token.error() + "\n");
  }
  auto stored = auth::load_tokens();
  if (!stored) co_return std::unexpected(stored.error());
  // Two layers: the outer one says whether the store could be read, the inner one whether it holds
  // an account. Being signed out is a normal result, not a failure.
  if (!*stored) {
    print_stdout("Not signed in. Run `nilvo login`.\n");
    co_return std::expected<void, std::string>{};
  }
  const auto& record = **stored;
  // The limit is looked up from this printed name, so the two parts of the line agree; an absent
  // plan goes through plan_name as empty text.
  const std::string plan(core::plan_name(record.plan.value_or("")));
  print_stdout(shown_name(record.username, record.email) + "\n" + "plan: " + plan + " (max file size: " +
            std::string(plan_max_size(plan)) + ")\n");
  co_return std::expected<void, std::string>{};
}

void install_hub_token_provider() {
  signal::signal_set_token_provider(auth::access_token_or_none);
}

}  // namespace nilvo::cli
