/*
 * Runs cloud uploads and downloads as background jobs that outlive the request that started them.
 * An upload request opens the file dialog, checks the chosen names against the cloud folder, and
 * either starts the jobs or parks the selection under a token that the confirm route redeems. A
 * download request settles on a local target first and may answer with a question instead of a
 * job. Each job is registered, spawned and given its abort handle, and its task reports the
 * outcome to the job table at the end.
 */
#include "webd/cloud/cloud_transfers.hpp"

#include "cloud/files.hpp"
#include "cloud/local_download.hpp"
#include "cloud/targets.hpp"
#include "cloud/transfer.hpp"
#include "core/io_error.hpp"
#include "core/text.hpp"
#include "s3/folders.hpp"
#include "webd/cloud/cloud_frame.hpp"
#include "webd/transfers/picked_dest.hpp"
#include "webd/transfers/picked_guard.hpp"
#include "webd/transfers/picker.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

namespace nilvo::webd {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = net::http;
using Json = nlohmann::json;

namespace {

std::string_view trim_slashes(std::string_view s) { return core::trim(s, "/"); }

using cloud::final_name;

// --- upload --------------------------------------------------------------------------------

struct UploadTask {
  // The task owns or shares all it needs, because the handler that created it has usually replied
  // and gone while it still runs.
  cloud::CloudClient client;
  fs::path local;
  std::string dest, name, remote, id;
  cloud::ProgressFn progress;
  std::shared_ptr<const WebdState> state;
  bool is_folder = false;
};

// t refers into the frame of cloud_upload_task, which stays suspended until this returns.
asio::awaitable<core::JobOutcome> upload_folder(const UploadTask& t) {
  std::string folder_name = final_name(t.local);
  if (folder_name.empty()) folder_name = "folder";
  // Folder "pics" goes to "docs/pics" for dest "docs", and to "pics" for an empty dest.
  const std::string base = t.dest.empty() ? folder_name : cloud_join(t.dest, folder_name);
  auto uploading = cloud::upload_folder(t.client, t.local, base, t.progress);
  auto sent = co_await std::move(uploading);
  if (!sent) co_return std::unexpected(sent.error());
  co_return core::JobOutcome(fmt::format("Uploaded {} file(s) from {}/", *sent, t.name));
}

asio::awaitable<void> cloud_upload_task(UploadTask t) {
  core::JobOutcome outcome;
  // The check runs in the task itself, so paths that waited for a confirmation are also checked
  // right before they are read. A returned value is the reason for a refusal; an empty one lets
  // the upload go on.
  auto guarding = runtime::run_blocking([&t] { return require_picked_paths(*t.state->picked_paths, {t.local.string()}); });
  if (auto refused = co_await std::move(guarding)) {
    outcome = std::unexpected(std::string(kUnpickedUploadText) + *refused);
  } else if (t.is_folder) {
    auto uploading = upload_folder(t);
    outcome = co_await std::move(uploading);
  } else {
    auto uploading = cloud::cloud_upload(t.client, t.local.string(), t.remote, t.progress);
    auto r = co_await std::move(uploading);
    outcome = r ? core::JobOutcome("Uploaded " + t.name) : core::JobOutcome(std::unexpected(r.error().text()));
  }
  // All branches meet here with an outcome set. Without this call the job would stay active in the
  // table after its work has ended.
  finish_cloud_job(*t.state->cloud, t.id, outcome);
}

// --- download ------------------------------------------------------------------------------

struct DownloadTask {
  cloud::CloudClient client;
  std::string cloud_path;
  fs::path target;
  std::string name, id;
  cloud::ProgressFn progress;
  std::shared_ptr<const WebdState> state;
  bool is_folder = false;
  bool replace = false;  // the file at the target is replaced (the page answered "replace")
};

// `reservation` is held until the task ends or is stopped.
asio::awaitable<void> cloud_download_task(DownloadTask t, [[maybe_unused]] cloud::TargetReservation reservation) {
  core::JobOutcome outcome;
  if (t.is_folder) {
    auto fetching = cloud::download_folder(t.client, t.cloud_path, t.target, t.id, t.progress);
    auto saved = co_await std::move(fetching);
    outcome = saved ? core::JobOutcome(fmt::format("Saved {} file(s) from {}/ \xE2\x86\x92 {}", *saved, t.name,
                                                   t.target.string()))
                    : core::JobOutcome(std::unexpected(saved.error().text()));
  } else {
    // Only a single file is told whether to replace; the folder download above takes no such flag.
    auto fetching = cloud::download_file(t.client, t.cloud_path, t.target, t.id, t.progress, t.replace);
    auto r = co_await std::move(fetching);
    outcome = r ? core::JobOutcome(fmt::format("Saved {} \xE2\x86\x92 {}", t.name, t.target.string()))
                : core::JobOutcome(std::unexpected(r.error().text()));
  }
  finish_cloud_job(*t.state->cloud, t.id, outcome);
}

std::uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  // On failure, as for a missing file or a directory, file_size gives the largest possible number,
  // so the error is turned into 0 for the page.
  return ec ? 0 : n;
}

cloud::ConflictMode conflict_mode(std::string_view mode) {
  if (mode == "replace") return cloud::ConflictMode::replace;
  if (mode == "keepboth") return cloud::ConflictMode::keep_both;
  // Other texts, the empty default included, mean ask, so a misspelt mode does not overwrite a
  // file.
  return cloud::ConflictMode::ask;
}

// --- routes --------------------------------------------------------------------------------

// The confirmation record of one picked item whose name is taken in the cloud folder.
Json conflict_json(const cloud::UploadConflict& c) {
  return Json{{"modified", c.modified ? Json(*c.modified) : Json(nullptr)}, {"name", c.name}, {"size", c.size}};
}

asio::awaitable<net::Reply> cloud_upload_handler(std::shared_ptr<const WebdState> state, CloudUploadReq req) {
  auto building = request_cloud_client(*state);
  const auto client = co_await std::move(building);
  std::expected<std::vector<PickedEntry>, std::string> picked;
  {
    // The slot belongs to this inner block and is freed once the dialog closes, so the slower
    // conflict checks do not keep the next dialog waiting.
    auto slot = DialogSlot::take(state->cloud->upload_dialog_open);
    if (!slot) co_return json_error_reply(kDialogBusyText);
    // The native dialog blocks until the user answers, so it runs on the pool and not on the
    // server's executor.
    auto picking = runtime::run_blocking([folder = req.folder] { return native_picker(folder); });
    picked = co_await std::move(picking);
  }
  if (!picked) co_return json_error_reply("file picker: " + picked.error());
  // Closing the dialog without a choice is no error: the page gets ok with "cancelled".
  if (picked->empty()) co_return cloud_ok_reply(Json{{"cancelled", true}});
  std::vector<fs::path> paths;
  for (const auto& e : *picked) {
    // cloud_upload_task later accepts only recorded paths, so this must happen before a job can
    // start.
    record_picked(*state->picked_paths, e.path);
    paths.emplace_back(e.path);
  }
  Json conflicts = Json::array();
  for (const auto& p : paths) {
    auto checking = cloud::conflict_of(client, p, req.path);
    auto conflict = co_await std::move(checking);
    // One failed check ends the request before a job is started or a token is handed out.
    if (!conflict) co_return cloud_error_reply(conflict.error());
    if (*conflict) conflicts.push_back(conflict_json(**conflict));
  }
  if (conflicts.empty()) {
    auto ex = co_await asio::this_coro::executor;
    co_return cloud_ok_reply(Json{{"ids", cloud_upload_job(state, ex, client, paths, req.path, req.folder)}});
  }
  const std::string token = next_upload_token(*state->cloud);
  {
    std::lock_guard lock(state->cloud->pending_mu);
    // A single conflict holds back the whole selection: with three files picked and one name
    // taken, no job starts and the token stands for all three.
    state->cloud->pending_uploads[token] = PendingUpload{std::move(paths), req.path, req.folder};
  }
  co_return cloud_ok_reply(Json{{"confirmToken", token}, {"conflicts", std::move(conflicts)}, {"needsConfirm", true}});
}

asio::awaitable<net::Reply> cloud_upload_confirm_handler(std::shared_ptr<const WebdState> state, ConfirmReq2 req) {
  std::optional<PendingUpload> pending;
  {
    std::lock_guard lock(state->cloud->pending_mu);
    auto it = state->cloud->pending_uploads.find(req.token);
    if (it != state->cloud->pending_uploads.end()) {
      pending = std::move(it->second);
      // Finding and erasing happen under one lock, so a token works once. A second confirm with
      // the same token is told there is nothing to confirm.
      state->cloud->pending_uploads.erase(it);
    }
  }
  if (!pending) co_return json_error_reply(kNothingToConfirmText);
  auto building = request_cloud_client(*state);
  const auto client = co_await std::move(building);
  auto ex = co_await asio::this_coro::executor;
  co_return cloud_ok_reply(Json{{"ids", cloud_upload_job(state, ex, client, pending->paths, pending->dest, pending->folder)}});
}

asio::awaitable<net::Reply> cloud_download_handler(std::shared_ptr<const WebdState> state, CloudDownloadReq req) {
  auto building = request_cloud_client(*state);
  auto client = co_await std::move(building);
  std::string folder(core::trim_unicode_space(req.dest_dir));
  // A blank folder means the daemon's default one, which then goes through the same resolving step
  // as a folder named by the page.
  if (folder.empty()) folder = state->download_dir;
  auto guarding = runtime::run_blocking([&] { return resolve_picked_dir(*state->picked_dirs, folder); });
  auto resolved = co_await std::move(guarding);
  if (!resolved) co_return json_error_reply(std::string(kUnpickedDestText) + resolved.error());
  // The name comes from the request and is sanitized before the join. With an absolute path on the
  // right, the "/" operator would discard the folder on the left.
  const fs::path wanted = *resolved / s3::sanitize_download_name(req.name);
  const auto mode = conflict_mode(req.mode);
  auto choosing = runtime::run_blocking(
      [&] { return cloud::choose_target(state->cloud->download_targets, wanted, req.dir, mode); });
  cloud::TargetChoice choice = co_await std::move(choosing);
  // Nothing is registered yet. The page repeats the request with a mode, and this handler starts
  // over.
  if (choice.kind == cloud::TargetChoice::Kind::ask) {
    co_return cloud_ok_reply(Json{{"name", req.name}, {"needsConfirm", true}, {"size", size_of(choice.target)}});
  }
  if (choice.kind == cloud::TargetChoice::Kind::busy) {
    co_return json_error_reply(std::string(kTargetBusyText) + choice.target.string());
  }
  auto job = register_cloud_job(*state->cloud, "Downloading " + req.name + (req.dir ? "/" : ""), false);
  // The task gets choice.target and not wanted, because choosing may have settled on another name.
  // The initializers follow the member order of DownloadTask.
  DownloadTask task{std::move(client), req.path, choice.target, req.name, job.id, cloud_progress_callback(job.progress),
                    state, req.dir, choice.replace};
  auto ex = co_await asio::this_coro::executor;
  // The ask and busy cases have returned above, so a reservation must be present here. Moving it
  // into the coroutine ties the claim on the target to the task's life instead of the handler's.
  attach_cloud_job_abort(*state->cloud, job.id,
                         runtime::spawn(ex, cloud_download_task(std::move(task), std::move(*choice.reservation))));
  co_return cloud_ok_reply(Json{{"id", job.id}});
}

}  // namespace

core::JsonResult<CloudUploadReq> CloudUploadReq::read(const core::JsonNode& v) {
  CloudUploadReq r;
  // Neither field is required. With an empty path the item is uploaded under its bare name.
  auto ok = core::read_struct(v, {"UploadReq"}, {core::default_field("path", r.path), core::default_field("folder", r.folder)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

core::JsonResult<ConfirmReq2> ConfirmReq2::read(const core::JsonNode& v) {
  ConfirmReq2 r;
  auto ok = core::read_struct(v, {"ConfirmReq2"}, {core::required_field("token", r.token)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

core::JsonResult<CloudDownloadReq> CloudDownloadReq::read(const core::JsonNode& v) {
  CloudDownloadReq r;
  auto ok = core::read_struct(v, {"DownloadReq"},
                              {core::required_field("path", r.path), core::required_field("name", r.name),
                               core::default_field("dir", r.dir), core::default_field("destDir", r.dest_dir),
                               core::default_field("mode", r.mode)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

// Slashes around dest are dropped: "/docs/" and "a.txt" give "docs/a.txt". An empty dest would
// give "/a.txt", which is why the callers test for that first.
std::string cloud_join(std::string_view dest, std::string_view name) {
  return std::string(trim_slashes(dest)) + "/" + std::string(name);
}

std::vector<std::string> cloud_upload_job(std::shared_ptr<const WebdState> state, asio::any_io_executor ex,
                                          const cloud::CloudClient& client, const std::vector<fs::path>& paths,
                                          const std::string& dest, bool folder) {
  std::vector<std::string> ids;
  for (const auto& local : paths) {
    std::string name = final_name(local);
    if (name.empty()) name = "upload.bin";
    std::error_code ec;
    // With the error_code overload a path that cannot be examined counts as a file and does not
    // throw; the upload itself then reports the problem.
    const bool is_folder = folder || fs::is_directory(local, ec);
    // Registering comes before spawning because the task needs the id and the progress cell from
    // its first step.
    auto job = register_cloud_job(*state->cloud, "Uploading " + name + (is_folder ? "/" : ""), true);
    UploadTask task{client, local, dest, name, dest.empty() ? name : cloud_join(dest, name), job.id,
                    cloud_progress_callback(job.progress), state, is_folder};
    attach_cloud_job_abort(*state->cloud, job.id, runtime::spawn(ex, cloud_upload_task(std::move(task))));
    // Ids are returned in the order of the paths, one for each.
    ids.push_back(job.id);
  }
  return ids;
}

void add_cloud_transfer_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  const auto post = http::verb::post;
  routes.add(post, "/api/cloud/upload", json_post_route<CloudUploadReq>(state, cloud_upload_handler));
  routes.add(post, "/api/cloud/upload-confirm", json_post_route<ConfirmReq2>(state, cloud_upload_confirm_handler));
  routes.add(post, "/api/cloud/download", json_post_route<CloudDownloadReq>(state, cloud_download_handler));
}

}  // namespace nilvo::webd
