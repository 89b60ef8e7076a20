#pragma once
// The account actions of the desktop's views, over the sign-in client (auth/): the browser
// sign-in, the two-factor set-up (the same sign-in with the account action "CONFIGURE_TOTP"),
// and the sign-out. They share account_state under one rule: an action starts only while `busy`
// is clear (checked and set under one lock), and a task keeps its result only while the
// cell's `generation` is what it was at the start; every sign-out raises it, and a task that
// finds it raised forgets the fresh tokens again and clears the hub's bearer token.
//
// The sign-in's URL reaches the views through sign_in_url_cell, with whether the browser was
// started on it; the views offer it to copy when it was not.

#include "auth/signin.hpp"
#include "gui/app/record.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

namespace nilvo::gui {

// The sign-in client's steps, replaced in tests.
struct AccountSteps {
  std::function<boost::asio::awaitable<std::expected<auth::BrowserSignInOutcome, std::string>>(
      auth::BrowserSignInOptions)>
      login;
  std::function<boost::asio::awaitable<std::expected<std::string, std::string>>()> token;
  std::function<void()> forget;                            // the stored tokens (result ignored)
  std::function<void(std::optional<std::string>)> bearer;  // the hub connections' token
  std::function<void()> forget_identity_seed;
};
// The sign-in client's own steps.
AccountSteps live_account_steps();

// The two-factor outcome's notice for the redirect's kc_action_status (exact, case-sensitive).
std::string twofa_notice(const std::optional<std::string>& status);

// The action's start: false (nothing started) when one runs; else busy is set, error and notice
// cleared, and the generation noted in `generation`.
bool begin_account_action(Shared<AccountRecord>& cell, std::uint64_t& generation);

// The task of a sign-in (no action) or two-factor set-up (auth::kTotpAction).
boost::asio::awaitable<void> sign_in_task(SharedPtr<AccountRecord> cell, std::shared_ptr<RepaintSignal> repaint,
                                                 std::uint64_t generation, std::optional<std::string> action,
                                                 AccountSteps steps,
                                                 SharedPtr<std::optional<SignInUrl>> url_cell);

// The two-factor set-up: sign_in_task with the account action auth::kTotpAction.
boost::asio::awaitable<void> twofa_task(SharedPtr<AccountRecord> cell, std::shared_ptr<RepaintSignal> repaint,
                                        std::uint64_t generation, AccountSteps steps,
                                        SharedPtr<std::optional<SignInUrl>> url_cell);

// start_sign_in / start_twofa: begin_account_action, then the task on the record's runtime.
void start_sign_in(GuiApp& app);
void start_twofa(GuiApp& app);
// The sign-out: tokens forgotten, bearer token cleared, the signalling session's cells emptied
// (the hub's last limits and its refusal of this version, with the update-required box), the
// identity seed cleared, the account's fields emptied and the generation raised (busy kept).
// The Profile section's sign-out also empties the hub's plan cell; the account panel's keeps it
// (its plan line still shows until the hub sends new limits).
enum class SignOutFrom : std::uint8_t { Profile, Panel };
void sign_out(GuiApp& app, SignOutFrom from);
// Cancel of a browser sign-in or two-factor set-up while it waits for the browser: the task is
// stopped (its loopback listener closes), busy is cleared and the account stays as it was. A
// sign-in that had already stored its tokens is found again by the account watcher.
void cancel_sign_in(GuiApp& app);

}  // namespace nilvo::gui
