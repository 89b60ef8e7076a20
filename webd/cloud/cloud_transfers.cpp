#include "webd/cloud/cloud_transfers.hpp"

#include "cloud/files.hpp"
#include "cloud/transfer.hpp"
#include "core/io_error.hpp"
#include "core/text.hpp"
#include "runtime/clock.hpp"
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

// The final component as text ("" for a path without one, such as "/").
std::string final_name(const fs::path& p) {
  fs::path name = p.filename();
  if (name.empty()) name = p.parent_path().filename();  // "dir/" names dir
  return core::lossy_utf8(name.string());
}

// --- upload --------------------------------------------------------------------------------

struct UploadTask {
  cloud::CloudClient client;
  fs::path local;
  std::string dest, name, remote, id;
  cloud::ProgressFn progress;
  std::shared_ptr<const WebdState> state;
  bool is_folder = false;
};

asio::awaitable<core::JobOutcome> upload_folder(const UploadTask& t) {
  std::string folder_name = final_name(t.local);
  if (folder_name.empty()) folder_name = "folder";
  auto walking = runtime::run_blocking([local = t.local] {
    std::vector<cloud::WalkEntry> files;
    auto walked = cloud::walk_upload_dir(local, "", files);
    return walked ? std::expected<std::vector<cloud::WalkEntry>, std::error_code>(std::move(files))
                  : std::unexpected(walked.error());
  });
  auto files = co_await std::move(walking);
  if (!files) co_return std::unexpected(fmt::format("read {}: {}", t.local.string(), core::IoError::from_code(files.error()).text));
  std::uint64_t grand_total = 0;
  for (const auto& f : *files) grand_total += f.size;
  std::uint64_t done_before = 0;
  const std::string base = t.dest.empty() ? folder_name : cloud_join(t.dest, folder_name);
  for (const auto& f : *files) {
    auto uploading = cloud::cloud_upload(t.client, f.local.string(), base + "/" + f.relative,
                                         folder_file_progress(t.progress, done_before, grand_total));
    if (auto r = co_await std::move(uploading); !r) co_return std::unexpected(r.error().text());
    done_before += f.size;
  }
  t.progress(grand_total, grand_total);
  co_return core::JobOutcome(fmt::format("Uploaded {} file(s) from {}/", files->size(), t.name));
}

asio::awaitable<void> cloud_upload_task(UploadTask t) {
  core::JobOutcome outcome;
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
  finish_cloud_job(*t.state->cloud, t.id, outcome);
}

// --- download ------------------------------------------------------------------------------

// A reserved local target: released (and the temporary file removed) when the job's task ends,
// also when it is stopped.
class TargetReservation {
 public:
  TargetReservation(std::shared_ptr<CloudState> cloud, fs::path target)
      : cloud_(std::move(cloud)), target_(std::move(target)) {}
  TargetReservation(TargetReservation&& o) noexcept : cloud_(std::move(o.cloud_)), target_(std::move(o.target_)) {}
  TargetReservation(const TargetReservation&) = delete;
  TargetReservation& operator=(const TargetReservation&) = delete;
  ~TargetReservation() {
    if (!cloud_) return;
    std::lock_guard lock(cloud_->targets_mu);
    cloud_->download_targets.erase(target_);
  }

 private:
  std::shared_ptr<CloudState> cloud_;
  fs::path target_;
};

// The temporary file of one download, removed unless it was renamed into place.
class PartFile {
 public:
  explicit PartFile(fs::path path) : path_(std::move(path)) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void committed() { path_.clear(); }

 private:
  fs::path path_;
};

fs::path part_path(const fs::path& target, const std::string& id) {
  return target.parent_path() / ("." + target.filename().string() + "." + id + ".nilvo-part");
}

// One cloud file into `target`, through a temporary file beside it.
asio::awaitable<cloud::CloudResult<void>> download_file(const cloud::CloudClient& client, std::string cloud_path,
                                                        fs::path target, std::string id, cloud::ProgressFn progress) {
  PartFile part(part_path(target, id));
  auto fetching = cloud::cloud_download(client, std::move(cloud_path), part.path(), std::move(progress));
  if (auto r = co_await std::move(fetching); !r) co_return r;
  auto renaming = runtime::run_blocking([&] {
    std::error_code ec;
    fs::rename(part.path(), target, ec);
    return ec;
  });
  if (auto ec = co_await std::move(renaming)) {
    co_return std::unexpected(cloud::CloudError::message(
        fmt::format("rename {}: {}", target.string(), core::IoError::from_code(ec).text)));
  }
  part.committed();
  co_return cloud::CloudResult<void>{};
}

struct DownloadTask {
  cloud::CloudClient client;
  std::string cloud_path;
  fs::path target;
  std::string name, id;
  cloud::ProgressFn progress;
  std::shared_ptr<const WebdState> state;
  bool is_folder = false;
};

struct FolderFile {
  std::string cloud_path;
  std::uint64_t size = 0;
};

// Every file below the cloud folder `base`, depth first; names that would leave the folder or
// loop are skipped.
asio::awaitable<cloud::CloudResult<std::vector<FolderFile>>> plan_folder(const cloud::CloudClient& client,
                                                                        const std::string& base) {
  std::vector<std::string> stack{base};
  std::vector<FolderFile> files;
  while (!stack.empty()) {
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    auto listing = cloud::cloud_list(client, folder);
    auto entries = co_await std::move(listing);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    for (const auto& e : *entries) {
      if (e.name.empty() || e.name == "." || e.name == ".." || e.name.find_first_of("/\\") != std::string::npos)
        continue;
      std::string path = folder.empty() ? e.name : folder + "/" + e.name;
      if (e.is_dir) {
        stack.push_back(std::move(path));
      } else {
        files.push_back({std::move(path), e.size});
      }
    }
  }
  co_return files;
}

asio::awaitable<core::JobOutcome> download_folder(const DownloadTask& t) {
  const std::string base(trim_slashes(t.cloud_path));
  auto planning = plan_folder(t.client, base);
  auto files = co_await std::move(planning);
  if (!files) co_return std::unexpected(files.error().text());
  std::uint64_t grand_total = 0;
  for (const auto& f : *files) grand_total += f.size;
  std::uint64_t done_before = 0;
  for (const auto& f : *files) {
    std::string_view rel = f.cloud_path;
    if (!base.empty() && rel.starts_with(base)) rel.remove_prefix(base.size());
    rel = trim_slashes(rel);
    fs::path local = t.target;
    while (!rel.empty()) {
      const auto cut = rel.find('/');
      local /= std::string(rel.substr(0, cut));
      rel = cut == std::string_view::npos ? std::string_view() : rel.substr(cut + 1);
    }
    auto fetching = download_file(t.client, f.cloud_path, local, t.id,
                                  folder_file_progress(t.progress, done_before, grand_total));
    if (auto r = co_await std::move(fetching); !r) co_return std::unexpected(r.error().text());
    done_before += f.size;
  }
  t.progress(grand_total, grand_total);
  co_return core::JobOutcome(
      fmt::format("Saved {} file(s) from {}/ \xE2\x86\x92 {}", files->size(), t.name, t.target.string()));
}

// `reservation` is held until the task ends or is stopped.
asio::awaitable<void> cloud_download_task(DownloadTask t, [[maybe_unused]] TargetReservation reservation) {
  core::JobOutcome outcome;
  if (t.is_folder) {
    auto fetching = download_folder(t);
    outcome = co_await std::move(fetching);
  } else {
    auto fetching = download_file(t.client, t.cloud_path, t.target, t.id, t.progress);
    auto r = co_await std::move(fetching);
    outcome = r ? core::JobOutcome(fmt::format("Saved {} \xE2\x86\x92 {}", t.name, t.target.string()))
                : core::JobOutcome(std::unexpected(r.error().text()));
  }
  finish_cloud_job(*t.state->cloud, t.id, outcome);
}

bool exists_at_all(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

std::uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// What the download route settled on its target.
struct TargetChoice {
  enum class Kind { Start, Ask, Busy } kind = Kind::Start;
  fs::path target;
};

// Under the targets lock: the target as the mode settles it, reserved when a job is to start.
TargetChoice choose_target(CloudState& cloud, fs::path target, bool dir, const std::string& mode) {
  std::lock_guard lock(cloud.targets_mu);
  const auto reserved = [&](const fs::path& p) { return cloud.download_targets.contains(p); };
  const auto taken = [&](const fs::path& p) { return reserved(p) || exists_at_all(p); };
  if (!dir && taken(target)) {
    if (mode == "keepboth") {
      target = cloud_download_target(target, taken);
    } else if (mode != "replace") {
      return {TargetChoice::Kind::Ask, target};
    }
  }
  if (reserved(target)) return {TargetChoice::Kind::Busy, target};
  cloud.download_targets.insert(target);
  return {TargetChoice::Kind::Start, target};
}

// --- routes --------------------------------------------------------------------------------

// A confirmation record of one picked item whose name is taken in the cloud folder.
asio::awaitable<cloud::CloudResult<std::optional<Json>>> conflict_of(const cloud::CloudClient& client,
                                                                    const fs::path& picked, const std::string& dest) {
  const std::string name = final_name(picked);
  std::string target = dest.empty() ? name : std::string(trim_slashes(dest)) + "/" + name;
  target = std::string(trim_slashes(target));
  const auto slash = target.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : target.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? target : target.substr(slash + 1);
  auto listing = cloud::cloud_list(client, parent);
  auto entries = co_await std::move(listing);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  for (const auto& e : *entries) {
    if (e.name != leaf) continue;
    co_return Json{{"modified", e.modified ? Json(*e.modified) : Json(nullptr)}, {"name", name}, {"size", e.size}};
  }
  co_return std::nullopt;
}

asio::awaitable<net::Reply> upload_route(std::shared_ptr<const WebdState> state, CloudUploadReq req) {
  auto building = request_cloud_client(*state);
  const auto client = co_await std::move(building);
  std::expected<std::vector<PickedEntry>, std::string> picked;
  {
    auto slot = DialogSlot::take(state->picker_busy);
    if (!slot) co_return json_error_reply(kDialogBusyText);
    auto picking = runtime::run_blocking([folder = req.folder] { return native_picker(folder); });
    picked = co_await std::move(picking);
  }
  if (!picked) co_return json_error_reply("file picker: " + picked.error());
  if (picked->empty()) co_return cloud_ok_reply(Json{{"cancelled", true}});
  std::vector<fs::path> paths;
  for (const auto& e : *picked) {
    record_picked(*state->picked_paths, e.path);
    paths.emplace_back(e.path);
  }
  Json conflicts = Json::array();
  for (const auto& p : paths) {
    auto checking = conflict_of(client, p, req.path);
    auto conflict = co_await std::move(checking);
    if (!conflict) co_return cloud_error_reply(conflict.error());
    if (*conflict) conflicts.push_back(std::move(**conflict));
  }
  if (conflicts.empty()) {
    auto ex = co_await asio::this_coro::executor;
    co_return cloud_ok_reply(Json{{"ids", cloud_upload_job(state, ex, client, paths, req.path, req.folder)}});
  }
  const std::string token = next_upload_token(*state->cloud);
  {
    std::lock_guard lock(state->cloud->pending_mu);
    state->cloud->pending_uploads[token] = PendingUpload{std::move(paths), req.path, req.folder};
  }
  co_return cloud_ok_reply(Json{{"confirmToken", token}, {"conflicts", std::move(conflicts)}, {"needsConfirm", true}});
}

asio::awaitable<net::Reply> upload_confirm_route(std::shared_ptr<const WebdState> state, ConfirmReq2 req) {
  std::optional<PendingUpload> pending;
  {
    std::lock_guard lock(state->cloud->pending_mu);
    auto it = state->cloud->pending_uploads.find(req.token);
    if (it != state->cloud->pending_uploads.end()) {
      pending = std::move(it->second);
      state->cloud->pending_uploads.erase(it);
    }
  }
  if (!pending) co_return json_error_reply(kNothingToConfirmText);
  auto building = request_cloud_client(*state);
  const auto client = co_await std::move(building);
  auto ex = co_await asio::this_coro::executor;
  co_return cloud_ok_reply(Json{{"ids", cloud_upload_job(state, ex, client, pending->paths, pending->dest, pending->folder)}});
}

asio::awaitable<net::Reply> download_route(std::shared_ptr<const WebdState> state, CloudDownloadReq req) {
  auto building = request_cloud_client(*state);
  auto client = co_await std::move(building);
  std::string folder(core::trim_unicode_space(req.dest_dir));
  if (folder.empty()) folder = state->download_dir;
  auto guarding = runtime::run_blocking([&] { return resolve_picked_dir(*state->picked_dirs, folder); });
  auto resolved = co_await std::move(guarding);
  if (!resolved) co_return json_error_reply(std::string(kUnpickedDestText) + resolved.error());
  const fs::path wanted = *resolved / s3::sanitize_download_name(req.name);
  auto choosing = runtime::run_blocking([&] { return choose_target(*state->cloud, wanted, req.dir, req.mode); });
  const TargetChoice choice = co_await std::move(choosing);
  if (choice.kind == TargetChoice::Kind::Ask) {
    co_return cloud_ok_reply(Json{{"name", req.name}, {"needsConfirm", true}, {"size", size_of(choice.target)}});
  }
  if (choice.kind == TargetChoice::Kind::Busy) {
    co_return json_error_reply(std::string(kTargetBusyText) + choice.target.string());
  }
  TargetReservation reservation(state->cloud, choice.target);
  auto job = register_cloud_job(*state->cloud, "Downloading " + req.name + (req.dir ? "/" : ""), false);
  DownloadTask task{std::move(client), req.path,   choice.target, req.name, job.id, cloud_progress_callback(job.progress),
                    state,             req.dir};
  auto ex = co_await asio::this_coro::executor;
  attach_cloud_job_abort(*state->cloud, job.id, runtime::spawn(ex, cloud_download_task(std::move(task), std::move(reservation))));
  co_return cloud_ok_reply(Json{{"id", job.id}});
}

}  // namespace

core::JsonResult<CloudUploadReq> CloudUploadReq::read(const core::JsonNode& v) {
  CloudUploadReq r;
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

std::string cloud_join(std::string_view dest, std::string_view name) {
  return std::string(trim_slashes(dest)) + "/" + std::string(name);
}

fs::path cloud_download_target(const fs::path& taken, const std::function<bool(const fs::path&)>& is_taken) {
  std::string stem = core::lossy_utf8(taken.stem().string());
  if (taken.filename().empty()) stem = "download";
  const std::string ext = taken.has_extension() ? taken.extension().string() : "";
  const fs::path parent = taken.parent_path();
  for (int n = 1; n <= 999; ++n) {
    fs::path candidate = parent / fmt::format("{} ({}){}", stem, n, ext);
    if (!is_taken(candidate)) return candidate;
  }
  return parent / fmt::format("{} ({}){}", stem, runtime::unix_now(), ext);
}

std::vector<std::string> cloud_upload_job(std::shared_ptr<const WebdState> state, asio::any_io_executor ex,
                                          const cloud::CloudClient& client, const std::vector<fs::path>& paths,
                                          const std::string& dest, bool folder) {
  std::vector<std::string> ids;
  for (const auto& local : paths) {
    std::string name = final_name(local);
    if (name.empty()) name = "upload.bin";
    std::error_code ec;
    const bool is_folder = folder || fs::is_directory(local, ec);
    auto job = register_cloud_job(*state->cloud, "Uploading " + name + (is_folder ? "/" : ""), true);
    UploadTask task{client, local, dest, name, dest.empty() ? name : cloud_join(dest, name), job.id,
                    cloud_progress_callback(job.progress), state, is_folder};
    attach_cloud_job_abort(*state->cloud, job.id, runtime::spawn(ex, cloud_upload_task(std::move(task))));
    ids.push_back(job.id);
  }
  return ids;
}

void add_cloud_transfer_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  const auto post = http::verb::post;
  routes.add(post, "/api/cloud/upload", json_post_route<CloudUploadReq>(state, upload_route));
  routes.add(post, "/api/cloud/upload-confirm", json_post_route<ConfirmReq2>(state, upload_confirm_route));
  routes.add(post, "/api/cloud/download", json_post_route<CloudDownloadReq>(state, download_route));
}

}  // namespace nilvo::webd
