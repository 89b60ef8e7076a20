#pragma once
// The storage integrations' run-time state in the daemon: the one open connection (at most one
// for the whole daemon), the connect attempt under way with its generation, the last connect
// failure, the job table of uploads and downloads, the Google Drive sign-in slot and the
// one-at-a-time flag of the speed probe and the autotune. Nothing of it is written to disk.
//
// Every member has its own guard, held only for a copy or an update, never across a wait; the
// job table's lock comes before one job's progress cell, the connection's before its
// per-address counters.
//
// The connection generation counts the events that end or supersede a connect attempt (a new
// connect, a cancel or disconnect, a reset on account change): a connect task records its
// outcome only while the generation is still its own.

#include "net/http_reply.hpp"
#include "s3/jobs.hpp"
#include "s3/store.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nilvo::webd {

// Stops a task (it must not wait for it); empty: none attached.
using AbortHandle = std::function<void()>;

// The open connection; its copies share the store and the per-address counters.
using StorageConnection = s3::StorageClient;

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

  s3::StorageJobs jobs;
};

// A copy of the open connection, when one is open.
std::optional<StorageConnection> active_connection(StorageState& state);

// {"error": text, "missing": is_missing_bucket_error(text), "ok": false}, status 200.
net::HttpResponse storage_error_reply(std::string_view text);

// Drops the open connection when it was opened from `id` (byte for byte); whether it did.
bool disconnect_profile(StorageState& state, std::string_view id);

// A new generation; the pending attempt taken out and its task stopped. Whether one was pending.
bool cancel_pending_connect(StorageState& state);

// After an account change: nothing open, nothing pending, no error, the Drive sign-in empty and
// its task stopped. Jobs and the flag are left alone.
void reset_storage_connection(StorageState& state);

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

}  // namespace nilvo::webd
