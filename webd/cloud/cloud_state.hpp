#pragma once
// The daemon's one record of its hosted-cloud routes: the job table of cloud uploads and
// downloads (ids "c<n>"), the uploads waiting for the page to confirm overwrites (tokens
// "u<n>", from the same counter), the local files that running downloads are writing, and the
// flags of the upload's dialog (one of its own: the basket's pick dialog and the storage
// routes' dialog neither block nor are blocked by it) and of the speed test. Created empty with
// the daemon, never stored.
//
// The job table (core/job_table.hpp) keeps at most 20 entries after a registration, dropping
// the oldest ended ones; a success's message ends with its rate.
//
// Every cloud reply is 200 JSON with `ok`; a client failure adds `signedOut`, `quota` or
// `traffic` by its kind (cloud_error_reply).

#include "cloud/client.hpp"
#include "cloud/targets.hpp"
#include "core/job_table.hpp"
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
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::webd {

inline constexpr std::string_view kNoSuchTransferText = "no such transfer";

struct PendingUpload {
  std::vector<std::filesystem::path> paths;
  std::string dest;
  bool folder = false;
};

struct CloudState {
  // Ids "c<n>"; confirmation tokens take their numbers from the same counter.
  core::JobTable jobs{core::JobTable::Options{.id_prefix = "c", .rate_in_message = true}};
  std::mutex pending_mu;
  std::map<std::string, PendingUpload> pending_uploads;
  // Local files that running downloads write: a second download to one of them is refused or
  // given another name.
  std::shared_ptr<cloud::DownloadTargets> download_targets = std::make_shared<cloud::DownloadTargets>();
  // A cloud upload's file dialog is open (one at a time, webd/transfers/picker.hpp DialogSlot).
  std::shared_ptr<std::atomic<bool>> upload_dialog_open = std::make_shared<std::atomic<bool>>(false);
  // One hosted-storage speed test at a time.
  std::atomic<bool> speedtest_running{false};
};

struct RegisteredJob {
  std::string id;
  std::shared_ptr<core::JobProgressCell> progress;
};

RegisteredJob register_cloud_job(CloudState& cloud, std::string label, bool uploading);
// Stores the task's handle in an active job. For a job cancelled before its handle came, the
// task is stopped; for any other id the handle is let go and the task runs on.
void attach_cloud_job_abort(CloudState& cloud, const std::string& id, runtime::Task<void> task);
// Ends an active job (Done appends " · <rate>/s" when bytes were counted over more than 50 ms);
// an ended or unknown job does not change.
void finish_cloud_job(CloudState& cloud, const std::string& id, const core::JobOutcome& outcome);
// Stores (done, total) into the record; callable from any thread, also after the job ended.
cloud::ProgressFn cloud_progress_callback(std::shared_ptr<core::JobProgressCell> progress);

// {"transfers":[...]} as of now, in table order.
nlohmann::json cloud_progress_json(const CloudState& cloud);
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
