/*
 * Coroutines here keep the shared account record in step with the stored sign-in and fetch the
 * profile key, with the blocking reads moved to the blocking pool. The watch loop passes each
 * successful read through apply_account_result and then, while an account is signed in,
 * rearm_unlock; both are plain functions that take no lock and rely on the caller's. Record and
 * unlock status sit in cells shared with the frame, so no lock is held across a co_await. Where
 * both cells are locked, the account comes first and the unlock status second.
 */
#include "gui/app/account_watch.hpp"

#include "auth/claims.hpp"

#include "auth/access_token.hpp"
#include "core/profile_key.hpp"
#include "core/sealed.hpp"
#include "gui/app/record.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/timer.hpp"
#include "s3/profiles.hpp"
#include "signal/cells.hpp"
#include "signal/trust.hpp"
#include "tag/profile_key_fetch.hpp"

#include <boost/url/parse.hpp>

namespace nilvo::gui {

namespace asio = boost::asio;

namespace {

void ask_repaint(const std::shared_ptr<RepaintSignal>& repaint) {
  if (repaint) repaint->request();
}

// One tick: the job on the blocking pool, then the record and the unlock cell.
asio::awaitable<void> account_tick(const SharedPtr<AccountRecord>& account, const std::shared_ptr<RepaintSignal>& repaint,
                                   const SharedPtr<ProfileStatus>& unlock, const AccountJob& job) {
  // Saves the read while a view's account action is under way. It can't replace the check under
  // the lock below, because busy may be set while this coroutine waits for the pool.
  if (account->copy().busy) co_return;
  // The function object is copied into the closure, so the pool thread works on its own copy and
  // not on the caller's reference.
  auto reading = runtime::run_blocking([job] { return job(); });
  auto result = co_await std::move(reading);
  // A failed read leaves the record alone. That differs from a successful read without an
  // identity, which counts as a sign-out.
  if (!result) co_return;
  bool sealed = false;
  // The seal matters only to rearm_unlock, which runs only with an account. It is asked for before
  // the lock is taken, since the answer needs another wait on the pool.
  if (*result) {
    auto asking = runtime::run_blocking([] { return core::profile_sealed(); });
    sealed = co_await std::move(asking);
  }
  bool changed = false;
  {
    std::lock_guard lock(account->mutex);
    if (account->value.busy) co_return;
    const AccountTick tick = apply_account_result(account->value, *result);
    changed = tick == AccountTick::SignedOut || tick == AccountTick::NewAccount;
    if (tick == AccountTick::NewAccount || tick == AccountTick::SameAccount) {
      std::lock_guard unlock_lock(unlock->mutex);
      // The call stands left of || on purpose: for a new account changed is already true, and the
      // other way round the short circuit would skip the reset.
      changed = rearm_unlock(unlock->value, sealed) || changed;
    }
  }
  if (changed) ask_repaint(repaint);
}

}  // namespace

AccountTick apply_account_result(AccountRecord& record, const std::optional<core::AccountDetails>& identity) {
  if (!identity) {
    // A record that is already signed out reports Unchanged, so idle ticks without an account
    // cause no repaint.
    if (!record.account_id) return AccountTick::Unchanged;
    record.account_id.reset();
    record.display.reset();
    record.picture.reset();
    record.plan.reset();
    return AccountTick::SignedOut;
  }
  // Only the subject decides. For the same subject the display name, picture and plan stay as they
  // were first recorded.
  if (record.account_id == identity->subject) return AccountTick::SameAccount;
  record.account_id = identity->subject;
  record.display = auth::account_display_name(identity->username.value_or(std::string()), identity->email);
  record.picture = identity->picture;
  record.plan = identity->plan;
  return AccountTick::NewAccount;
}

bool rearm_unlock(ProfileStatus& state, bool sealed) {
  // Failed is reset whatever the seal says, NoKeyOffered only with sealed true; Unlocked is never
  // touched, so a tick can't undo a finished unlock.
  if (state.kind == ProfileStatus::Kind::Failed || (state.kind == ProfileStatus::Kind::NoKeyOffered && sealed)) {
    state = ProfileStatus{};
    return true;
  }
  return false;
}

asio::awaitable<void> account_watch_task(SharedPtr<AccountRecord> account, std::shared_ptr<RepaintSignal> repaint,
                                         SharedPtr<ProfileStatus> unlock, AccountJob job) {
  if (!job) job = [] { return core::load_signed_in_account(); };
  for (;;) {
    // The tick comes before the pause, so the first read happens at once. The period runs from the
    // end of a tick: one that takes 2 s puts the next start 17 s after its own, and ticks never
    // overlap.
    auto ticking = account_tick(account, repaint, unlock, job);
    co_await std::move(ticking);
    auto pause = runtime::sleep_for(kAccountWatchPeriod);
    co_await std::move(pause);
  }
}

asio::awaitable<void> restore_sign_in(SharedPtr<AccountRecord> account, TokenSource token, core::TokenLoader load) {
  if (!token) token = [] { return auth::access_token(); };
  if (!load) load = [] { return core::load_stored_account(); };
  auto asking = token();
  auto got = co_await std::move(asking);
  // Without a token neither the signal cell nor the plan is touched.
  if (!got) co_return;
  // The token is published before the stored account is read, so a failed read still leaves the
  // hub connections their token.
  signal::signal_cell_set(std::move(*got));
  auto reading = runtime::run_blocking([load] { return load(); });
  auto stored = co_await std::move(reading);
  if (!stored || !*stored) co_return;
  std::lock_guard lock(account->mutex);
  // Only the plan is written. Setting account_id here would make the watch see SameAccount and
  // skip filling in the name and picture.
  account->value.plan = (*stored)->plan;
}

ProfileStatus unlock_outcome(bool ready, bool not_offered, const std::string& failure) {
  using Kind = ProfileStatus::Kind;
  // not_offered is tested first and so wins over ready; a failure text is kept only for the Failed
  // outcome.
  if (not_offered) return ProfileStatus{Kind::NoKeyOffered, 0, {}};
  if (!ready) return ProfileStatus{Kind::Failed, 0, failure};
  auto key = core::held_profile_key();  // wiped when it leaves this scope
  if (!key) return ProfileStatus{};
  return ProfileStatus{Kind::Unlocked, key->gen, {}};
}

asio::awaitable<void> profile_key_task(std::string signal_url, SharedPtr<ProfileStatus> unlock,
                                          std::shared_ptr<RepaintSignal> repaint) {
  ProfileStatus outcome;
  // The checks run in this order so that nothing is sent without an active account or to a hub
  // that isn't accepted.
  if (!core::active_account()) {
    outcome = ProfileStatus{};
  } else if (!signal::is_trusted_signal_url(signal_url)) {
    const auto parsed = boost::urls::parse_uri(signal_url);
    // The text ends up in the unlock status, so it carries the redacted form of the URL, or "?"
    // when the URL can't be parsed.
    const std::string shown = parsed ? signal::redacted_url(*parsed) : std::string("?");
    outcome = ProfileStatus{ProfileStatus::Kind::Failed, 0,
                          "not sending the account's token to an untrusted hub (" + shown + ")"};
  } else {
    core::UnlockServices services;
    services.load_profile_ids = [] { return s3::profile_ids(); };
    auto fetching = tag::fetch_profile_key(std::move(signal_url), auth::access_token, std::move(services));
    const tag::ProfileKeyOutcome fetched = co_await std::move(fetching);
    using K = tag::ProfileKeyOutcome::Kind;
    std::string why = fetched.text;
    // A Failed result without a text gets a fixed one, so the status never shows a failure with no
    // reason.
    if (fetched.kind == K::Failed && why.empty()) why = std::string(kNotSignedInText);
    outcome = unlock_outcome(fetched.kind == K::Ready, fetched.kind == K::NotOffered, why);
  }
  // The outcome is stored before the repaint is requested, so the frame that follows finds it.
  unlock->set(std::move(outcome));
  ask_repaint(repaint);
}

void spawn_profile_unlock(GuiApp& app, std::string signal_url) {
  if (!app.services.runtime) return;
  // Handles of finished tasks are dropped first; otherwise the list would grow with every attempt.
  std::erase_if(app.profile_tasks, [](const runtime::Task<void>& t) { return t.is_finished(); });
  app.profile_tasks.push_back(
      app.services.runtime->spawn(profile_key_task(std::move(signal_url), app.profile_status, app.services.repaint)));
}

void start_account_tasks(GuiApp& app, AccountJob job) {
  if (!app.services.runtime) return;
  // Both tasks run on their own and neither waits for the other. The watch loop has no exit, so
  // its handle outlasts the pruning in spawn_profile_unlock.
  app.profile_tasks.push_back(app.services.runtime->spawn(restore_sign_in(app.account_state)));
  app.profile_tasks.push_back(app.services.runtime->spawn(
      account_watch_task(app.account_state, app.services.repaint, app.profile_status, std::move(job))));
}

}  // namespace nilvo::gui
