/*
 * Reads and changes the daemon's shared connection state: it hands out copies of the open
 * connection, drops it, stops a pending attempt and empties it all on a reset. What is to be
 * discarded is moved out under its mutex and destroyed or called after the unlock, so no abort
 * handle runs with a lock held. The probe flag is claimed through a move-only guard that frees it
 * when destroyed.
 */
#include "webd/storage/storage_state.hpp"

#include "s3/client.hpp"

#include <nlohmann/json.hpp>

namespace nilvo::webd {

namespace http = net::http;

std::optional<StorageConnection> active_connection(StorageState& state) {
  std::lock_guard lock(state.active_mu);
  if (!state.active) return std::nullopt;
  return state.active->second;
}

net::HttpResponse storage_error_reply(std::string_view text) {
  return net::json_reply(http::status::ok, nlohmann::json{{"error", std::string(text)},
                                                          {"missing", s3::is_missing_bucket_error(text)},
                                                          {"ok", false}});
}

bool disconnect_profile(StorageState& state, std::string_view id) {
  std::optional<std::pair<std::string, StorageConnection>> dropped;
  {
    std::lock_guard lock(state.active_mu);
    if (!state.active || state.active->first != id) return false;
    dropped = std::move(state.active);
    // A moved-from optional still counts as engaged; the reset is what makes the slot read as
    // closed.
    state.active.reset();
  }
  return true;
}

bool cancel_pending_connect(StorageState& state) {
  // Raised even with nothing pending, so an attempt that has yet to record its outcome goes stale.
  state.generation.fetch_add(1);
  std::optional<PendingConnect> taken;
  {
    std::lock_guard lock(state.pending_mu);
    taken = std::move(state.pending);
    state.pending.reset();
  }
  if (taken && taken->abort) taken->abort();
  return taken.has_value();
}

void reset_storage_connection(StorageState& state) {
  (void)cancel_pending_connect(state);
  {
    // Declared before the lock and so destroyed after the unlock.
    std::optional<std::pair<std::string, StorageConnection>> dropped;
    std::lock_guard lock(state.active_mu);
    dropped = std::move(state.active);
    state.active.reset();
  }
  {
    std::lock_guard lock(state.last_error_mu);
    state.last_error.reset();
  }
  AbortHandle task;
  {
    std::lock_guard lock(state.drive_mu);
    task = std::move(state.drive_signin.task);
    state.drive_signin = DriveSignIn{};  // attempt 0: a task still running writes nothing
  }
  if (task) task();
}

std::optional<ProbeSlot> ProbeSlot::take(std::shared_ptr<StorageState> state) {
  bool expected = false;
  if (!state->probe_running.compare_exchange_strong(expected, true)) return std::nullopt;
  return ProbeSlot(std::move(state));
}

ProbeSlot::~ProbeSlot() {
  if (state_) state_->probe_running.store(false);
}

}  // namespace nilvo::webd
