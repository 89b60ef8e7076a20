/*
 * Implements the operations on the shared cloud record and the common reply shapes. Job functions
 * pass through to the job table: a transfer is registered, gets its task's handle attached, and is
 * finished by the task or cancelled by a route. Waiting uploads sit in a separate map under their
 * own mutex.
 */
#include "webd/cloud/cloud_state.hpp"

#include "core/text.hpp"
#include "webd/shell/job_json.hpp"

namespace nilvo::webd {

namespace http = net::http;

RegisteredJob register_cloud_job(CloudState& cloud, std::string label, bool uploading) {
  auto [id, cell] = cloud.jobs.add(std::move(label), uploading);
  return RegisteredJob{std::move(id), std::move(cell)};
}

void attach_cloud_job_abort(CloudState& cloud, const std::string& id, runtime::Task<void> task) {
  // The closure takes over the task's handle, so the table can stop the task without knowing its
  // type. It is mutable because abort acts on the captured handle.
  cloud.jobs.attach_abort(id, [task = std::move(task)]() mutable { task.abort(); });
}

void finish_cloud_job(CloudState& cloud, const std::string& id, const core::JobOutcome& outcome) {
  cloud.jobs.finish(id, outcome);
}

cloud::ProgressFn cloud_progress_callback(std::shared_ptr<core::JobProgressCell> progress) {
  return core::set_job_progress(std::move(progress));
}

nlohmann::json cloud_progress_json(const CloudState& cloud) {
  return nlohmann::json{{"transfers", job_transfers_json(cloud.jobs.progress())}};
}

bool cancel_cloud_job(CloudState& cloud, std::string_view id) {
  return cloud.jobs.cancel(core::trim_unicode_space(id));
}

std::uint64_t cancel_all_cloud_jobs(CloudState& cloud) { return cloud.jobs.cancel_all(); }

void reset_cloud_for_account_change(CloudState& cloud) {
  cancel_all_cloud_jobs(cloud);
  // The lock covers just the map, which the upload handlers use under the same mutex.
  std::lock_guard lock(cloud.pending_mu);
  cloud.pending_uploads.clear();
}

// With one counter for both, u5 and c5 never exist together.
std::string next_upload_token(CloudState& cloud) { return "u" + std::to_string(cloud.jobs.take_number()); }

nlohmann::json cloud_error_json(const cloud::CloudError& error) {
  nlohmann::json out{{"ok", false}, {"error", error.text()}};
  using Kind = cloud::CloudError::Kind;
  // Without a default, compilers can warn when a new kind is not handled.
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
  // Set last, so it overrides an "ok" already in the body.
  body["ok"] = true;
  return net::json_reply(http::status::ok, body);
}

}  // namespace nilvo::webd
