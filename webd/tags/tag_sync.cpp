/*
 * Keeps the daemon's tag state in step with the signed-in account by repeating one pass: find the
 * account, reset on a change, unlock the profile, load the tag profile, then start or stop the
 * inbox. The order matters, since each step relies on what earlier ones left in TagStatus or in
 * the process-wide key and seed. Failures are printed, not returned, and a later pass looks again
 * at whatever is still unset. The two identity functions at the end are shared with the HTTP
 * handlers, so they can run while a pass is under way.
 */
#include "webd/tags/tag_sync.hpp"

#include "core/identity.hpp"
#include "core/profile_key.hpp"
#include "core/sealed.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/timer.hpp"
#include "settings/app_settings.hpp"
#include "tag/identity_seed.hpp"
#include "webd/shell/account_routes.hpp"
#include "webd/shell/console.hpp"
#include "webd/tags/tag_frame.hpp"
#include "webd/tags/tag_status.hpp"

namespace nilvo::webd {

namespace asio = boost::asio;

namespace {

void publish_profile(const WebdState& state) {
  WsTagEvent event;
  // The event names the change and carries no values, so it has to be sent after the state it
  // announces is in place.
  event.event = "profile";
  (void)state.live->send(WsEvent(std::move(event)));
}

// The signed-in account's id; none for no stored sign-in, an unreadable one or a failed job.
asio::awaitable<std::optional<std::string>> signed_in_account_id() {
  auto reading = runtime::run_blocking([]() -> std::optional<std::string> {
    auto account = core::load_signed_in_account();
    if (!account || !*account) return std::nullopt;
    return (*account)->subject;
  });
  try {
    co_return co_await std::move(reading);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// Steps 1 and 2: whether the account changed, and the reset that follows a change.
bool adopt_account(const WebdState& state, TagSyncMemory& memory, const std::optional<std::string>& account) {
  auto& status = *state.tag_status;
  {
    std::lock_guard lock(status.mu);
    // Both sides may be absent. A daemon that starts signed out compares none with none and skips
    // the reset; a first pass with a stored sign-in compares none with an id and goes through it.
    if (status.fields.account == account) return false;
  }
  // Must run outside the lock above, because it takes mu itself to clear inbox_up, and before the
  // record is replaced, so the old account's inbox is told to end before the new account appears.
  stop_tag_inbox(status);
  {
    std::lock_guard lock(status.mu);
    // Replacing the whole record also drops the staged offers and clears loaded and
    // identity_ready, which makes the later steps run afresh for the new account. The inbox
    // generation lies outside the record and keeps counting.
    status.fields = TagStatusFields{};
    status.fields.account = account;
  }
  // Goes together with the cleared identity_ready: the next account has to load its own seed, and
  // transfers do not go on signing with the previous one.
  core::set_identity_seed(std::nullopt);
  if (state.account->reset_storage_connection) state.account->reset_storage_connection();
  memory.profile_key_notice_shown = false;
  publish_profile(state);
  return true;
}

// Step 3: the profile key, while none is held.
asio::awaitable<void> unlock_profile(const WebdState& state, TagSyncMemory& memory) {
  if (core::held_profile_key()) co_return;
  // Once the server has said it offers no key, asking again is worthwhile only if sealed data
  // exists that needs one. A plaintext profile therefore stops asking until the account changes,
  // while a sealed one asks on each pass.
  if (memory.profile_key_notice_shown && !core::profile_sealed()) co_return;
  auto fetching = fetch_daemon_profile_key(state.signal_url);
  const auto outcome = co_await std::move(fetching);
  using Kind = tag::ProfileKeyOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Ready:
      memory.profile_key_notice_shown = false;
      publish_profile(state);
      break;
    case Kind::NotOffered:
      // A sealed profile can come here on many passes; the flag keeps the line to one per account.
      if (!memory.profile_key_notice_shown) {
        memory.profile_key_notice_shown = true;
        say("nilvod: this server offers no profile key \xE2\x80\x94 local state stays plaintext");
      }
      break;
    case Kind::Failed: say("nilvod: profile still locked (" + outcome.text + "); retrying next tick"); break;
  }
}

// The identity key of a claimed profile, registered when the service lacks it.
asio::awaitable<void> register_identity(const WebdState& state, bool service_has_key) {
  // Done even when the service already has the key, because this process needs the seed for its
  // own transfers.
  auto readying = ensure_identity_ready(state);
  co_await std::move(readying);
  if (service_has_key) co_return;
  {
    std::lock_guard lock(state.tag_status->mu);
    // Tested and set under one lock, so two callers cannot both go on to register. The mark goes
    // up before the key is derived or sent; has_key waits for the service's acceptance.
    if (state.tag_status->fields.key_registered) co_return;
    state.tag_status->fields.key_registered = true;
  }
  auto deriving = identity_public_key();
  auto key = co_await std::move(deriving);
  if (!key) {
    say("[tag] identity key unavailable (" + key.error() + ") \xE2\x80\x94 key not registered");
    co_return;
  }
  const auto client = request_tag_client(state);
  auto sending = tag::tag_set_key(client, std::move(*key));
  auto sent = co_await std::move(sending);
  if (!sent) {
    say("[tag] register_key failed: " + sent.error().text());
    co_return;
  }
  std::lock_guard lock(state.tag_status->mu);
  state.tag_status->fields.has_key = true;
}

// Step 4: the tag profile, once per account.
asio::awaitable<void> load_profile(const WebdState& state) {
  auto& status = *state.tag_status;
  {
    std::lock_guard lock(status.mu);
    if (status.fields.loaded) co_return;
  }
  const auto client = request_tag_client(state);
  auto fetching = tag::tag_me(client);
  auto profile = co_await std::move(fetching);
  if (!profile) {
    using K = tag::TagError::Kind;
    // These two answers are final for the account: loaded is set, so the service is not asked
    // again until the account changes. Any other error leaves loaded false, and the next pass, at
    // most 15 s after this one ends, fetches again.
    if (profile.error().kind == K::NotFound || profile.error().kind == K::Unsupported) {
      std::lock_guard lock(status.mu);
      status.fields.loaded = true;
      status.fields.unsupported = true;
      status.fields.claimed = false;
      status.fields.tag.reset();
    } else {
      say("[tag] profile fetch failed: " + profile.error().text());
    }
    co_return;
  }
  {
    std::lock_guard lock(status.mu);
    auto& f = status.fields;
    f.loaded = true;
    f.unsupported = false;
    f.claimed = profile->claimed;
    // The tag stays absent while unclaimed, and supervise_inbox relies on that to keep the inbox
    // down.
    f.tag = profile->claimed ? std::optional<std::string>(profile->tag.value_or("")) : std::nullopt;
    f.enabled = profile->enabled;
    f.has_key = profile->has_key;
    // Only ever raised here: a profile without a key does not take back a registration already
    // marked.
    if (profile->has_key) f.key_registered = true;
  }
  if (profile->claimed) {
    auto registering = register_identity(state, profile->has_key);
    co_await std::move(registering);
  }
  // Sent after register_identity, so a page that asks for the status now also sees the has_key and
  // identity_ready it may have set.
  publish_profile(state);
}

// Step 5: the inbox follows the tag's usability.
asio::awaitable<void> supervise_inbox(const WebdState& state) {
  auto reading = runtime::run_blocking([] { return settings::load_settings_with_defaults().tag_enabled; });
  const std::optional<bool> local = co_await std::move(reading);
  auto& status = *state.tag_status;
  bool wanted = false;
  {
    std::lock_guard lock(status.mu);
    const auto& f = status.fields;
    // Every condition has to hold. For example, a tag enabled at the service with tag_enabled
    // false in the file gives false, while the same tag with no local setting gives true.
    wanted = f.loaded && !f.unsupported && f.tag && f.enabled && local.value_or(true);
  }
  bool stored = false, running = false;
  InboxStarter starter;
  {
    std::lock_guard lock(status.inbox_mu);
    stored = status.inbox.has_value();
    // A task that ended by itself still fills the slot, so stored and running differ: such a task
    // is replaced when the inbox is wanted and cleared away when it is not.
    running = stored && !status.inbox->is_finished();
    // Copied out so that the starter is called without inbox_mu held. While none is installed the
    // copy is empty and nothing is started.
    starter = status.start_inbox;
  }
  if (wanted && !running && starter) {
    // The task is given the generation current at its start; any later stop_tag_inbox raises the
    // counter, and the mismatch tells the task to end.
    auto task = starter(state, state.signal_url, status.inbox_generation.load());
    std::lock_guard lock(status.inbox_mu);
    status.inbox = std::move(task);
  } else if (!wanted && stored) {
    stop_tag_inbox(status);
  }
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> identity_public_key() {
  auto deriving = runtime::run_blocking([]() -> std::expected<std::string, std::string> {
    auto seed = tag::ensure_tag_identity_seed();
    if (!seed) return std::unexpected(std::move(seed.error()));
    return tag::identity_public_key(*seed);
  });
  // A job that throws is turned into the same error form as a missing seed, so callers have one
  // failure to handle.
  try {
    co_return co_await std::move(deriving);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

asio::awaitable<void> ensure_identity_ready(const WebdState& state) {
  {
    // The flag makes repeated calls cheap. The lock is released before the seed is loaded, since
    // it must not be held across the await below.
    std::lock_guard lock(state.tag_status->mu);
    if (state.tag_status->fields.identity_ready) co_return;
  }
  auto loading = runtime::run_blocking([]() -> std::expected<void, std::string> {
    auto seed = tag::ensure_tag_identity_seed();
    if (!seed) return std::unexpected(std::move(seed.error()));
    // The seed is put in place before identity_ready is raised, so whoever sees the flag set can
    // count on the seed being there.
    core::set_identity_seed(*seed);
    return {};
  });
  std::expected<void, std::string> loaded;
  try {
    loaded = co_await std::move(loading);
  } catch (const std::exception& e) {
    loaded = std::unexpected(std::string(e.what()));
  }
  if (!loaded) {
    say("[tag] identity key unavailable (" + loaded.error() + ") \xE2\x80\x94 transfers verify via SAS only");
    co_return;
  }
  std::lock_guard lock(state.tag_status->mu);
  state.tag_status->fields.identity_ready = true;
}

asio::awaitable<void> tag_sync_pass(const WebdState& state, TagSyncMemory& memory) {
  auto reading = signed_in_account_id();
  const auto account = co_await std::move(reading);
  // The result is not needed: a change shows in the cleared TagStatus, which the steps below read
  // for themselves.
  adopt_account(state, memory, account);
  // After a sign-out the reset above has already stopped the inbox and dropped the seed, so
  // nothing is left to do.
  if (!account) co_return;
  auto unlocking = unlock_profile(state, memory);
  co_await std::move(unlocking);
  auto loading = load_profile(state);
  co_await std::move(loading);
  auto supervising = supervise_inbox(state);
  co_await std::move(supervising);
}

asio::awaitable<void> tag_sync_task(WebdState state) {
  // Lives as long as the loop, so the notice flag carries over from one pass to the next;
  // adopt_account clears it when the account changes.
  TagSyncMemory memory;
  for (;;) {
    auto passing = tag_sync_pass(state, memory);
    co_await std::move(passing);
    // Captures nothing and takes the account by value, so the coroutine's frame holds its own
    // reference and does not depend on the lambda, which is gone by the next round.
    auto woken = [](std::shared_ptr<AccountState> account) -> asio::awaitable<bool> {
      co_await account->account_changed.wait();
      co_return true;
    };
    // Whether the signal rang or the period ran out makes no difference, as a full pass follows
    // either way; the result is dropped for that reason.
    auto waiting = runtime::within(woken(state.account), kTagSyncPeriod);
    (void)co_await std::move(waiting);
  }
}

}  // namespace nilvo::webd
