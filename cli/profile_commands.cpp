#include "cli/profile_commands.hpp"

#include "auth/access_token.hpp"
#include "cli/command_tree.hpp"
#include "cli/console.hpp"
#include "core/atomic_file.hpp"
#include "core/identity.hpp"
#include "core/profile_key.hpp"
#include "core/profile_reset.hpp"
#include "core/sealed.hpp"
#include "core/userdirs.hpp"
#include "runtime/timer.hpp"
#include "s3/profiles.hpp"
#include "settings/app_settings.hpp"
#include "tag/profile_key_fetch.hpp"

namespace nilvo::cli {

namespace asio = boost::asio;

namespace {

tag::AccessTokenSource account_token() {
  return []() -> asio::awaitable<std::expected<std::string, std::string>> {
    auto refreshing = auth::access_token();
    co_return co_await std::move(refreshing);
  };
}

asio::awaitable<tag::ProfileKeyOutcome> fetch_key(std::optional<std::chrono::milliseconds> request_limit = std::nullopt) {
  // The unlock moves the storage integrations' secrets from the keychain into the sealed store.
  core::UnlockServices unlock;
  unlock.load_profile_ids = [] { return s3::profile_ids(); };
  auto fetching = tag::fetch_profile_key(key_service_signal_url(), account_token(), std::move(unlock),
                                         net::make_curl_http_client(), request_limit);
  co_return co_await std::move(fetching);
}

constexpr std::string_view kNotLockedText =
    "this profile is not locked \xE2\x80\x94 nothing to reset.\n"
    "If you want to clear local state anyway, sign out and remove the\n"
    "profile directory printed by `nilvo config path`.";

constexpr std::string_view kResetWarning =
    "This deletes THIS ACCOUNT'S local state on this machine: settings,\n"
    "the Storages list and their saved secrets, nilvotag pins and chat\n"
    "preferences. They are encrypted with a key this machine can no\n"
    "longer obtain, so they are unrecoverable either way. Nothing stored\n"
    "on the server is touched.\n"
    "\n"
    "Re-run with --confirm to proceed.\n";

}  // namespace

void restore_signed_in_account() { (void)core::load_signed_in_account(); }

std::string key_service_signal_url() {
  if (auto marker = core::read_seal_marker(); marker && !marker->empty()) return *marker;
  if (auto meta = core::read_profile_meta_signal()) return *meta;
  return default_signal_url();  // the saved hub, else the public one
}

bool profile_locked() { return core::active_account() && core::profile_sealed() && !core::held_profile_key(); }

asio::awaitable<void> unlock_profile_at_start(std::chrono::milliseconds limit) {
  if (!profile_locked()) co_return;
  // The request itself ends a second after the limit: the time-out could not cut it short.
  auto limited = runtime::within(fetch_key(limit + std::chrono::seconds(1)), limit);
  auto outcome = co_await std::move(limited);
  if (!outcome) {
    print_stderr("nilvo: warning: profile stays locked (key fetch timed out)\n");
  } else if (outcome->kind == tag::ProfileKeyOutcome::Kind::Failed) {
    print_stderr("nilvo: warning: profile stays locked (" + outcome->text + ")\n");
  }
}

asio::awaitable<void> fetch_profile_key_after_login() {
  auto fetching = fetch_key();
  auto outcome = co_await std::move(fetching);
  if (outcome.kind == tag::ProfileKeyOutcome::Kind::Failed) print_stderr("nilvo: note: " + outcome.text + "\n");
}

asio::awaitable<std::expected<void, std::string>> run_profile_reset(ProfileReset reset) {
  using Result = std::expected<void, std::string>;
  if (!core::profile_locked()) co_return Result(std::unexpected(std::string(kNotLockedText)));
  if (!reset.confirm) {
    print_stderr(kResetWarning);
    co_return Result{};
  }
  auto removed = core::reset_local_profile();
  if (!removed) {
    if (removed.error().kind == core::ProfileResetError::Kind::NotLocked)
      co_return Result(std::unexpected(std::string(kNotLockedText)));
    co_return Result(std::unexpected(removed.error().text));
  }
  if (removed->empty()) {
    print_stdout("Profile was already empty; it will be rebuilt on the next sign-in.\n");
    co_return Result{};
  }
  std::string list;
  for (const auto& item : *removed) list += (list.empty() ? "" : ", ") + item;
  print_stdout("Removed: " + list + "\nThe profile will be rebuilt the next time the key service answers.\n");
  co_return Result{};
}

}  // namespace nilvo::cli
