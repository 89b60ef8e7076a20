#pragma once
// The daemon's one record of its hosted-cloud routes: the job table of cloud uploads and
// downloads (ids "c<n>"), the uploads waiting for the page to confirm overwrites (tokens
// "u<n>", from the same counter), the local files that running downloads are writing, and the
// speed-test flag (the upload's dialog takes the daemon's one dialog slot, webd/picker.hpp). Created empty with the daemon, never stored.
//
// The table holds at most 20 entries after a registration, dropping the oldest ended ones; an
// active entry is never dropped. Its mutex is held only for short work that never waits; a
// job's progress mutex is taken inside it, never the other way round.
//
// Every cloud reply is 200 JSON with `ok`; a client failure adds `signedOut`, `quota` or
// `traffic` by its kind (cloud_error_reply).

#include "cloud/client.hpp"
#include "net/http_reply.hpp"
#include "runtime/task.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::webd {

inline constexpr std::size_t kCloudJobLimit = 20;
inline constexpr std::string_view kNoSuchTransferText = "no such transfer";

struct CloudProgress {
  std::mutex mu;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

struct CloudJob {
  using Clock = std::chrono::steady_clock;
  std::string id;
  std::string label;
  bool uploading = false;
  bool active = true;
  bool cancelled = false;
  std::optional<std::string> error;
  std::optional<std::string> done_msg;
  Clock::time_point started;
  std::optional<Clock::time_point> finished;
  std::shared_ptr<CloudProgress> progress;
  std::optional<runtime::Task<void>> abort;
};

// Done with a success text, or Failed with an error text.
struct CloudJobOutcome {
  bool ok = false;
  std::string text;
  static CloudJobOutcome done(std::string text) { return {true, std::move(text)}; }
  static CloudJobOutcome failed(std::string text) { return {false, std::move(text)}; }
};

struct PendingUpload {
  std::vector<std::filesystem::path> paths;
  std::string dest;
  bool folder = false;
};

struct CloudState {
  std::mutex jobs_mu;
  std::vector<CloudJob> jobs;  // registration order, oldest first
  std::atomic<std::uint64_t> seq{0};
  std::mutex pending_mu;
  std::map<std::string, PendingUpload> pending_uploads;
  // Local files that running downloads write (canonical form of the folder, then the name):
  // a second download to one of them is refused or given another name.
  std::mutex targets_mu;
  std::set<std::filesystem::path> download_targets;
  // One hosted-storage speed test at a time.
  std::atomic<bool> speedtest_running{false};
};

struct RegisteredJob {
  std::string id;
  std::shared_ptr<CloudProgress> progress;
};

RegisteredJob register_cloud_job(CloudState& cloud, std::string label, bool uploading);
// Stores the task's handle in an active job. For a job cancelled before its handle came, the
// task is stopped; for any other id the handle is let go and the task runs on.
void attach_cloud_job_abort(CloudState& cloud, const std::string& id, runtime::Task<void> task);
// Ends an active job (Done appends " · <rate>/s" when bytes were counted over more than 50 ms);
// an ended or unknown job does not change.
void finish_cloud_job(CloudState& cloud, const std::string& id, CloudJobOutcome outcome);
// Stores (done, total) into the record; callable from any thread, also after the job ended.
cloud::ProgressFn cloud_progress_callback(std::shared_ptr<CloudProgress> progress);
// Reports (done before + done, grand total) to `job` for one file of a folder.
cloud::ProgressFn folder_file_progress(cloud::ProgressFn job, std::uint64_t done_before, std::uint64_t grand_total);

// {"transfers":[...]} at `now`, in table order.
nlohmann::json cloud_progress_json(CloudState& cloud, CloudJob::Clock::time_point now);
// Cancels the job `id` (trimmed): false when it is not in the table.
bool cancel_cloud_job(CloudState& cloud, std::string_view id);
// Cancels every active job; how many.
std::uint64_t cancel_all_cloud_jobs(CloudState& cloud);

// The account changed (sign-in, sign-out, profile reset): the running jobs of the account before
// are cancelled and its waiting confirmations dropped, so nothing of it reaches another account.
void reset_cloud_for_account_change(CloudState& cloud);

// Takes a confirmation token.
std::string next_upload_token(CloudState& cloud);

// {"error":<text>,"ok":false} plus the member of the error's kind.
nlohmann::json cloud_error_json(const cloud::CloudError& error);
net::HttpResponse cloud_error_reply(const cloud::CloudError& error);
net::HttpResponse json_error_reply(std::string_view message);
net::HttpResponse cloud_ok_reply(nlohmann::json body = nlohmann::json::object());

}  // namespace nilvo::webd
