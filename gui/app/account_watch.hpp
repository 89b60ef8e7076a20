#pragma once
// The start-up tasks that follow the stored sign-in, and the profile unlock task:
//
//   account_watch_task   every 15 s (the first time at once) re-reads the stored sign-in, unless
//                        an account action of the views is under way (busy); a sign-out or a
//                        new account is published in account_state (the frame's profile switch
//                        then reloads the state), and a failed unlock of the same account is
//                        put back to NotChecked so that the frame tries again (NoKeyOffered only on a
//                        sealed profile). Read failures are dropped until the next tick.
//   restore_sign_in      once: the sign-in's access token for the hub connections, and the
//                        stored plan into account_state.
//   profile_key_task     fetches the account's profile key from the hub (tag::fetch_profile_key,
//                        which installs it and seals the profile: core/unlock.hpp) and writes
//                        the outcome into profile_status. The account's token is sent only to a hub
//                        that signal::is_trusted_signal_url accepts; another hub fails the
//                        attempt without a request.

#include "core/identity.hpp"
#include "gui/app/record.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace nilvo::gui {

inline constexpr std::chrono::seconds kAccountWatchPeriod{15};
inline constexpr std::string_view kNotSignedInText = "not signed in (or the token could not be refreshed)";

// The account job: the stored sign-in made the active account (core::load_signed_in_account).
using AccountJob = std::function<std::expected<std::optional<core::AccountDetails>, std::string>()>;

// What one tick's job result does to the record (the account lock held by the caller).
enum class AccountTick { Unchanged, SignedOut, NewAccount, SameAccount };
AccountTick apply_account_result(AccountRecord& record, const std::optional<core::AccountDetails>& identity);
// The unlock cell after a tick of the same or a new account: Failed, or NoKeyOffered on a sealed
// profile, goes back to NotChecked (true).
bool rearm_unlock(ProfileStatus& state, bool sealed);

boost::asio::awaitable<void> account_watch_task(SharedPtr<AccountRecord> account, std::shared_ptr<RepaintSignal> repaint,
                                                SharedPtr<ProfileStatus> unlock, AccountJob job);

// The token source and loader are the sign-in client's unless given.
using TokenSource = std::function<boost::asio::awaitable<std::expected<std::string, std::string>>()>;
boost::asio::awaitable<void> restore_sign_in(SharedPtr<AccountRecord> account, TokenSource token = {},
                                             core::TokenLoader load = {});

// The unlock's outcome for a fetch result: Ready with a key held -> Unlocked(generation), Ready
// without an account -> NotChecked, NotOffered -> NoKeyOffered, Failed -> Failed(text).
ProfileStatus unlock_outcome(bool ready, bool not_offered, const std::string& failure);

boost::asio::awaitable<void> profile_key_task(std::string signal_url, SharedPtr<ProfileStatus> unlock,
                                                 std::shared_ptr<RepaintSignal> repaint);

// GuiApp::start_profile_unlock's default: profile_key_task on the record's runtime (nothing
// without one), its handle kept in profile_tasks.
void spawn_profile_unlock(GuiApp& app, std::string signal_url);

// Starts account_watch_task and restore_sign_in on the record's runtime.
void start_account_tasks(GuiApp& app, AccountJob job = {});

}  // namespace nilvo::gui
