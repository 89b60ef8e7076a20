/*
 * Keeps the shared connection and sign-in state consistent while connects, cancels and resets
 * overlap. Work that outlives a lock carries a number, the generation for connects and the attempt
 * for the Drive sign-in, and is compared with the current one before it writes. Replaced
 * connections and stop handles are moved into locals, so that they are destroyed or called after
 * the mutex is released.
 */
#include "s3/storage_state.hpp"

namespace nilvo::s3 {

namespace {

// Takes the open connection out under its lock; the caller drops it after the lock is gone.
std::optional<std::pair<std::string, StorageConnection>> take_active(StorageState& state) {
  std::lock_guard lock(state.active_mu);
  auto taken = std::move(state.active);
  // Moving from an optional leaves it engaged with a moved-from value; without the reset the state
  // would still look connected.
  state.active.reset();
  return taken;
}

void clear_last_error(StorageState& state) {
  std::lock_guard lock(state.last_error_mu);
  state.last_error.reset();
}

}  // namespace

std::optional<StorageConnection> active_connection(StorageState& state) {
  std::lock_guard lock(state.active_mu);
  if (!state.active) return std::nullopt;
  return state.active->second;
}

void close_connection(StorageState& state) { (void)take_active(state); }

bool disconnect_profile(StorageState& state, std::string_view id) {
  // Declared outside the block, so the connection is destroyed after active_mu is free.
  std::optional<std::pair<std::string, StorageConnection>> dropped;
  {
    std::lock_guard lock(state.active_mu);
    if (!state.active || state.active->first != id) return false;
    dropped = std::move(state.active);
    state.active.reset();
  }
  return true;
}

bool cancel_pending_connect(StorageState& state) {
  // Raised before the pending record is taken, so an attempt that is just finishing already finds
  // itself overtaken in record_connect.
  state.generation.fetch_add(1);
  std::optional<PendingConnect> taken;
  {
    std::lock_guard lock(state.pending_mu);
    taken = std::move(state.pending);
    state.pending.reset();
  }
  // Called without pending_mu held: the handle runs code from elsewhere, and a std::mutex cannot
  // be locked twice by one thread.
  if (taken && taken->abort) taken->abort();
  return taken.has_value();
}

void reset_storage_connection(StorageState& state) {
  (void)cancel_pending_connect(state);
  close_connection(state);
  clear_last_error(state);
  AbortHandle task;
  {
    std::lock_guard lock(state.drive_mu);
    task = std::move(state.drive_signin.task);
    state.drive_signin = DriveSignIn{};  // attempt 0: a task still running writes nothing
  }
  if (task) task();
}

// --- connecting --------------------------------------------------------------------------------

std::uint64_t begin_connect(StorageState& state, std::string id) {
  // fetch_add returns the old value: with the counter at 4 this attempt is 5. A cancel then makes
  // it 6, and record_connect for 5 reports superseded.
  const std::uint64_t generation = state.generation.fetch_add(1) + 1;
  std::optional<PendingConnect> older;
  {
    std::lock_guard lock(state.pending_mu);
    older = std::move(state.pending);
    state.pending = PendingConnect{std::move(id), generation, {}};
  }
  if (older && older->abort) older->abort();
  close_connection(state);
  clear_last_error(state);
  return generation;
}

void attach_connect_abort(StorageState& state, std::uint64_t generation, AbortHandle abort) {
  // Declared before the lock guard and therefore destroyed after it, so a handle that owns the
  // last reference to a task frees it outside the lock.
  AbortHandle released;
  std::lock_guard lock(state.pending_mu);
  if (state.pending && state.pending->generation == generation) {
    released = std::exchange(state.pending->abort, std::move(abort));
  } else {
    released = std::move(abort);
  }
}

ConnectOutcome record_connect(StorageState& state, const std::string& id, std::uint64_t generation,
                              std::expected<StorageConnection, std::string> opened) {
  if (state.generation.load() != generation) return {ConnectEnd::superseded, {}};
  AbortHandle released;
  {
    std::lock_guard lock(state.pending_mu);
    if (state.pending && state.pending->generation == generation) {
      released = std::move(state.pending->abort);
      state.pending.reset();
    }
  }
  if (!opened) {
    std::lock_guard lock(state.last_error_mu);
    state.last_error = opened.error();
    return {ConnectEnd::failed, opened.error()};
  }
  std::optional<std::pair<std::string, StorageConnection>> dropped;
  {
    std::lock_guard lock(state.active_mu);
    // Tested again under active_mu. begin_connect raises the generation before it closes the
    // connection, so either the new number is seen here or its close comes later and removes what
    // is stored below.
    if (state.generation.load() != generation) return {ConnectEnd::superseded, {}};
    dropped = std::move(state.active);
    state.active.emplace(id, std::move(*opened));
  }
  return {ConnectEnd::connected, {}};
}

ConnectionView connection_view(StorageState& state) {
  ConnectionView view;
  {
    std::lock_guard lock(state.active_mu);
    if (state.active) view.connected_id = state.active->first;
  }
  {
    std::lock_guard lock(state.pending_mu);
    if (state.pending) view.connecting_id = state.pending->id;
  }
  {
    std::lock_guard lock(state.last_error_mu);
    if (state.last_error && !state.last_error->empty()) view.error = state.last_error;
  }
  return view;
}

// --- the Google Drive sign-in slot --------------------------------------------------------------

std::uint64_t begin_drive_sign_in(StorageState& state) {
  AbortHandle older;
  std::uint64_t attempt = 0;
  {
    std::lock_guard lock(state.drive_mu);
    older = std::move(state.drive_signin.task);
    state.drive_signin = DriveSignIn{};
    state.drive_signin.running = true;
    // Counts from 1 and is not set back by a reset, so 0 stays free for an empty slot and an old
    // attempt cannot match a new one.
    state.drive_signin.attempt = attempt = ++state.drive_attempts;
  }
  if (older) older();
  return attempt;
}

void attach_drive_sign_in_task(StorageState& state, std::uint64_t attempt, AbortHandle task) {
  AbortHandle released;
  std::lock_guard lock(state.drive_mu);
  // A sign-in that finished before its handle arrived has `running` false; its handle is let go
  // instead of staying in a finished slot.
  if (state.drive_signin.attempt == attempt && state.drive_signin.running) {
    released = std::exchange(state.drive_signin.task, std::move(task));
  } else {
    released = std::move(task);
  }
}

void finish_drive_sign_in(StorageState& state, std::uint64_t attempt, std::expected<DriveGrant, std::string> outcome) {
  AbortHandle released;
  std::lock_guard lock(state.drive_mu);
  if (state.drive_signin.attempt != attempt) return;
  state.drive_signin.running = false;
  released = std::move(state.drive_signin.task);
  // A moved-from std::function has an unspecified value, so it is emptied explicitly.
  state.drive_signin.task = nullptr;
  if (outcome) {
    state.drive_signin.email = std::move(outcome->email);
    state.drive_signin.refresh_token = std::move(outcome->refresh_token);
  } else {
    state.drive_signin.error = std::move(outcome.error());
  }
}

DriveSignInView drive_sign_in_view(StorageState& state) {
  std::lock_guard lock(state.drive_mu);
  const auto& s = state.drive_signin;
  return {s.running, s.refresh_token.has_value(), s.email, s.error};
}

std::optional<DriveGrant> peek_drive_grant(StorageState& state) {
  std::lock_guard lock(state.drive_mu);
  if (!state.drive_signin.refresh_token) return std::nullopt;
  return DriveGrant{state.drive_signin.email.value_or(""), *state.drive_signin.refresh_token};
}

void drop_drive_token(StorageState& state) {
  std::lock_guard lock(state.drive_mu);
  state.drive_signin.refresh_token.reset();
}

// --- the probe flag -----------------------------------------------------------------------------

std::optional<ProbeSlot> ProbeSlot::take(std::shared_ptr<StorageState> state) {
  bool expected = false;
  // Of several callers at once, one changes false to true; the others get nullopt.
  if (!state->probe_running.compare_exchange_strong(expected, true)) return std::nullopt;
  return ProbeSlot(std::move(state));
}

ProbeSlot::~ProbeSlot() {
  // A moved-from slot holds a null pointer and leaves the flag to the slot that took over.
  if (state_) state_->probe_running.store(false);
}

}  // namespace nilvo::s3
