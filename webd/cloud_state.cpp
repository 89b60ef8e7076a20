/*
 * Tracks uploads and downloads from registration to their end and builds the JSON that the routes
 * answer with. Registering yields an id and a shared progress record; the task handle is attached
 * afterwards, and the entry ends once, by finishing or by cancelling, whichever takes jobs_mu
 * first. Progress takes its own path: the callback writes into the shared record and
 * cloud_progress_json reads it on request. Ended entries stay readable until a later registration
 * pushes them out.
 */
#include "webd/cloud_state.hpp"

#include "core/format_bytes.hpp"
#include "core/text.hpp"
#include "runtime/clock.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nilvo::webd {

namespace http = net::http;

namespace {

// A job registered after the caller took its `now` starts later than it; such a reversed pair
// counts as 0.
double seconds_between(CloudJob::Clock::time_point from, CloudJob::Clock::time_point to) {
  if (to < from) return 0;
  return std::chrono::duration<double>(to - from).count();
}

// Zero, negative and NaN input give 0. As a double the literal rounds up to 2^64, so whatever
// reaches the cast fits; casting a larger value would be undefined behaviour.
std::uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Only the upper end is checked, because the one caller passes a non-negative quotient.
std::int64_t saturating_i64(double v) {
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v);
}

nlohmann::json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Marks an active job cancelled and stops its task when the handle is there.
void cancel_entry(CloudJob& job) {
  // The caller holds jobs_mu. While the task is still being started there is no handle, and the
  // cancelled flag then tells attach_cloud_job_abort to stop it.
  if (job.abort) {
    job.abort->abort();
    job.abort.reset();
  }
  job.active = false;
  job.cancelled = true;
  job.finished = runtime::now();
}

// Call with jobs_mu held and drop the pointer before releasing it: push_back and erase can move
// the elements.
CloudJob* find_job(CloudState& cloud, std::string_view id) {
  for (auto& j : cloud.jobs) {
    if (j.id == id) return &j;
  }
  return nullptr;
}

}  // namespace

RegisteredJob register_cloud_job(CloudState& cloud, std::string label, bool uploading) {
  // Jobs use the counter's new value and upload tokens its old one: from 0, a job, a token and a
  // job get c1, u1 and c3.
  const std::uint64_t n = cloud.seq.fetch_add(1) + 1;
  auto progress = std::make_shared<CloudProgress>();
  CloudJob job;
  job.id = "c" + std::to_string(n);
  job.label = std::move(label);
  job.uploading = uploading;
  job.started = runtime::now();
  job.progress = progress;
  RegisteredJob out{job.id, progress};
  std::lock_guard lock(cloud.jobs_mu);
  cloud.jobs.push_back(std::move(job));
  // The new entry is active and cannot drop itself. If all 21 entries are active, the loop stops
  // and the table stays over the limit.
  while (cloud.jobs.size() > kCloudJobLimit) {
    auto ended = std::find_if(cloud.jobs.begin(), cloud.jobs.end(), [](const CloudJob& j) { return !j.active; });
    if (ended == cloud.jobs.end()) break;
    cloud.jobs.erase(ended);
  }
  return out;
}

void attach_cloud_job_abort(CloudState& cloud, const std::string& id, runtime::Task<void> task) {
  std::lock_guard lock(cloud.jobs_mu);
  CloudJob* job = find_job(cloud, id);
  if (job != nullptr && job->active) {
    job->abort = std::move(task);
    return;
  }
  // Cancelled while its task was being started: the task stops now. Otherwise it runs on.
  if (job != nullptr && job->cancelled) task.abort();
}

void finish_cloud_job(CloudState& cloud, const std::string& id, CloudJobOutcome outcome) {
  std::lock_guard lock(cloud.jobs_mu);
  CloudJob* job = find_job(cloud, id);
  // A cancelled job is inactive too, so a task that completes late cannot turn it into a success.
  if (job == nullptr || !job->active) return;
  job->active = false;
  job->abort.reset();  // lets the task end by itself
  job->finished = runtime::now();
  if (!outcome.ok) {
    job->error = std::move(outcome.text);
    return;
  }
  std::uint64_t bytes = 0;
  {
    std::lock_guard progress_lock(job->progress->mu);
    // Without a reported total, the bytes done become the total, so the ended job does not show
    // progress beyond 0.
    if (job->progress->total == 0) job->progress->total = job->progress->done;
    bytes = std::max(job->progress->done, job->progress->total);
  }
  const double elapsed = seconds_between(job->started, *job->finished);
  // For example, 3,000,000 bytes in 2 s give a rate of 1,500,000.
  if (bytes > 0 && elapsed > 0.05) {
    const std::uint64_t rate = saturating_u64(static_cast<double>(bytes) / elapsed);
    job->done_msg = outcome.text + " \xC2\xB7 " + core::format_bytes(rate) + "/s";
  } else {
    job->done_msg = std::move(outcome.text);
  }
}

cloud::ProgressFn cloud_progress_callback(std::shared_ptr<CloudProgress> progress) {
  // Shares ownership of the record, so late reports stay valid after the entry has left the table.
  return [progress = std::move(progress)](std::uint64_t done, std::uint64_t total) {
    std::lock_guard lock(progress->mu);
    progress->done = done;
    progress->total = total;
  };
}

cloud::ProgressFn folder_file_progress(cloud::ProgressFn job, std::uint64_t done_before, std::uint64_t grand_total) {
  // With files of 100 and 50 bytes, 20 bytes into the second are reported as 120 of 150. The
  // file's own total is ignored.
  return [job = std::move(job), done_before, grand_total](std::uint64_t done, std::uint64_t) {
    job(done_before + done, grand_total);
  };
}

nlohmann::json cloud_progress_json(CloudState& cloud, CloudJob::Clock::time_point now) {
  nlohmann::json transfers = nlohmann::json::array();
  std::lock_guard lock(cloud.jobs_mu);
  for (const auto& job : cloud.jobs) {
    std::uint64_t done = 0, total = 0;
    {
      std::lock_guard progress_lock(job.progress->mu);
      done = job.progress->done;
      total = job.progress->total;
    }
    // The floor of one microsecond avoids a division by zero. An ended job is measured to its
    // finish time, so its rate stays fixed between calls.
    const double elapsed = std::max(seconds_between(job.started, job.finished.value_or(now)), 0.000001);
    const double rate = static_cast<double>(done) / elapsed;
    std::int64_t eta = -1;
    // 1000 of 5000 bytes after 2 s make 500 per second, so 8000 ms remain. An unknown total of 0
    // with bytes done leaves -1, and the first test also keeps the unsigned subtraction from
    // wrapping.
    if (total >= done && job.active && rate > 1) {
      eta = saturating_i64(static_cast<double>(total - done) / rate * 1000.0);
    }
    transfers.push_back(nlohmann::json{{"active", job.active},
                                       {"bytesPerSec", rate},
                                       {"cancelled", job.cancelled},
                                       {"done", done},
                                       {"doneMsg", text_or_null(job.done_msg)},
                                       {"error", text_or_null(job.error)},
                                       {"etaMs", eta},
                                       {"id", job.id},
                                       {"label", job.label},
                                       {"total", total},
                                       {"uploading", job.uploading}});
  }
  return nlohmann::json{{"transfers", std::move(transfers)}};
}

bool cancel_cloud_job(CloudState& cloud, std::string_view id) {
  const std::string_view wanted = core::trim_unicode_space(id);
  std::lock_guard lock(cloud.jobs_mu);
  CloudJob* job = find_job(cloud, wanted);
  if (job == nullptr) return false;
  // An ended job keeps its result and still counts as found.
  if (job->active) cancel_entry(*job);
  return true;
}

std::uint64_t cancel_all_cloud_jobs(CloudState& cloud) {
  std::uint64_t count = 0;
  std::lock_guard lock(cloud.jobs_mu);
  for (auto& job : cloud.jobs) {
    if (!job.active) continue;
    cancel_entry(job);
    ++count;
  }
  return count;
}

void reset_cloud_for_account_change(CloudState& cloud) {
  // This call releases jobs_mu on return, so it is never held together with pending_mu here.
  cancel_all_cloud_jobs(cloud);
  std::lock_guard lock(cloud.pending_mu);
  cloud.pending_uploads.clear();
}

std::string next_upload_token(CloudState& cloud) { return "u" + std::to_string(cloud.seq.fetch_add(1)); }

nlohmann::json cloud_error_json(const cloud::CloudError& error) {
  nlohmann::json out{{"ok", false}, {"error", error.text()}};
  using Kind = cloud::CloudError::Kind;
  switch (error.kind) {
    case Kind::NotSignedIn:
      out["signedOut"] = true;
      break;
    case Kind::QuotaExceeded:
      out["quota"] = nlohmann::json{{"used", error.used}, {"limit", error.limit}};
      break;
    case Kind::TrafficExceeded:
      out["traffic"] = nlohmann::json{{"kind", error.traffic_kind}, {"used", error.used}, {"limit", error.limit}};
      break;
    case Kind::Message:
      break;
  }
  return out;
}

net::HttpResponse cloud_error_reply(const cloud::CloudError& error) {
  return net::json_reply(http::status::ok, cloud_error_json(error));
}

net::HttpResponse json_error_reply(std::string_view message) {
  return net::json_reply(http::status::ok, nlohmann::json{{"ok", false}, {"error", message}});
}

net::HttpResponse cloud_ok_reply(nlohmann::json body) {
  // Replaces any ok already in the body, which must be an object or null; indexing an array by key
  // throws.
  body["ok"] = true;
  return net::json_reply(http::status::ok, body);
}

}  // namespace nilvo::webd
