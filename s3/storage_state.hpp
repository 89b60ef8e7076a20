#pragma once
// The run-time state of a front end's storage integrations: the one open connection, the
// connect attempt under way with its generation, the last connect failure, the job table of
// uploads and downloads, the Google Drive sign-in slot, the one-at-a-time flag of the upload
// dialog and that of the speed probe and the autotune. Nothing of it is written to disk.
//
// Every member has its own guard, held only for a copy or an update, never across a wait; the
// job table's lock comes before one job's progress cell, the connection's before its
// per-address counters.
//
// The connection generation counts the events that end or supersede a connect attempt (a new
// connect, a cancel or disconnect, a reset on account change): a connect attempt records its
// outcome only while the generation is still its own. A connect runs as
//   begin_connect -> (the opening, as a task) attach_connect_abort -> record_connect
// and the Drive sign-in as
//   begin_drive_sign_in -> (the sign-in, as a task) attach_drive_sign_in_task -> finish_drive_sign_in
// with the front end's task in between; a step that finds its generation or attempt overtaken
// changes nothing.

#include "s3/jobs.hpp"
#include "s3/store.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nilvo::s3 {

// Stops a task (it must not wait for it); empty: none attached.
using AbortHandle = std::function<void()>;

// The open connection; its copies share the store and the per-address counters.
using StorageConnection = StorageClient;

struct PendingConnect {
  std::string id;
  std::uint64_t generation = 0;
  AbortHandle abort;
};

struct DriveSignIn {
  bool running = false;
  std::optional<std::string> email;
  std::optional<std::string> error;
  std::optional<std::string> refresh_token;
  AbortHandle task;
  // Which start the slot belongs to (0: none): an older sign-in task, aborted or overtaken,
  // writes nothing.
  std::uint64_t attempt = 0;
};

struct StorageState {
  std::atomic<bool> probe_running{false};
  // A native file dialog of the storage routes is open (one at a time; the front end's other
  // dialogs have flags of their own).
  std::shared_ptr<std::atomic<bool>> dialog_open = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::uint64_t> generation{0};

  std::mutex active_mu;
  std::optional<std::pair<std::string, StorageConnection>> active;
  std::mutex pending_mu;
  std::optional<PendingConnect> pending;
  std::mutex last_error_mu;
  std::optional<std::string> last_error;
  std::mutex drive_mu;
  DriveSignIn drive_signin;
  std::uint64_t drive_attempts = 0;  // guarded by drive_mu

  StorageJobs jobs;
};

// The state's job table, sharing the state's lifetime (for s3::start_job).
inline std::shared_ptr<StorageJobs> jobs_of(std::shared_ptr<StorageState> state) {
  auto* jobs = &state->jobs;
  return {std::move(state), jobs};
}

// A copy of the open connection, when one is open.
std::optional<StorageConnection> active_connection(StorageState& state);

// Drops the open connection, whichever it is.
void close_connection(StorageState& state);

// Drops the open connection when it was opened from `id` (byte for byte); whether it did. The
// generation and the pending attempt are left alone.
bool disconnect_profile(StorageState& state, std::string_view id);

// A new generation; the pending attempt taken out and its task stopped. Whether one was pending.
bool cancel_pending_connect(StorageState& state);

// After an account change: nothing open, nothing pending, no error, the Drive sign-in empty and
// its task stopped. Jobs and the flag are left alone.
void reset_storage_connection(StorageState& state);

// --- connecting --------------------------------------------------------------------------------

// A new attempt for `id`: its generation (the counter's new value) is returned; the older
// attempt's task is stopped, the open connection dropped and the last error cleared.
std::uint64_t begin_connect(StorageState& state, std::string id);

// Stores the attempt's stop handle while the attempt is still the pending one; otherwise the
// handle is let go and the task runs on to find itself superseded.
void attach_connect_abort(StorageState& state, std::uint64_t generation, AbortHandle abort);

enum class ConnectEnd { connected, failed, superseded };
struct ConnectOutcome {
  ConnectEnd end = ConnectEnd::failed;
  std::string error;  // failed: the text, also kept as the last error
};

// The attempt's result, recorded only while `generation` is current: the pending record
// cleared, then the connection opened for `id` or the failure kept as the last error.
ConnectOutcome record_connect(StorageState& state, const std::string& id, std::uint64_t generation,
                              std::expected<StorageConnection, std::string> opened);

// What is open, what is being opened and the last failure, each copied under its own lock.
struct ConnectionView {
  std::optional<std::string> connected_id;
  std::optional<std::string> connecting_id;
  std::optional<std::string> error;  // never the empty text
};
ConnectionView connection_view(StorageState& state);

// --- the Google Drive sign-in slot --------------------------------------------------------------

// A new sign-in: the slot emptied and running, the older sign-in's task stopped; its attempt.
std::uint64_t begin_drive_sign_in(StorageState& state);
// Stores the task's stop handle while `attempt` still runs; otherwise the handle is let go.
void attach_drive_sign_in_task(StorageState& state, std::uint64_t attempt, AbortHandle task);

struct DriveGrant {
  std::string email;
  std::string refresh_token;
};
// The sign-in's outcome into the slot, while the slot still belongs to `attempt`.
void finish_drive_sign_in(StorageState& state, std::uint64_t attempt, std::expected<DriveGrant, std::string> outcome);

// The slot without its token.
struct DriveSignInView {
  bool running = false;
  bool ready = false;  // a refresh token waits to be claimed
  std::optional<std::string> email;
  std::optional<std::string> error;
};
DriveSignInView drive_sign_in_view(StorageState& state);

// A copy of the token that waits in the slot, with the signed-in e-mail; the slot keeps both.
std::optional<DriveGrant> peek_drive_grant(StorageState& state);
// Forgets the waiting token once a saved profile holds it (the e-mail stays).
void drop_drive_token(StorageState& state);

// --- the probe flag -----------------------------------------------------------------------------

// Holds the probe flag while it lives (taken by compare-and-set).
class ProbeSlot {
 public:
  static std::optional<ProbeSlot> take(std::shared_ptr<StorageState> state);
  ProbeSlot(ProbeSlot&& other) noexcept : state_(std::move(other.state_)) {}
  ProbeSlot& operator=(ProbeSlot&&) = delete;
  ~ProbeSlot();

 private:
  explicit ProbeSlot(std::shared_ptr<StorageState> state) : state_(std::move(state)) {}
  std::shared_ptr<StorageState> state_;
};

}  // namespace nilvo::s3
