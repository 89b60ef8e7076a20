// Browsing and transfers on the open storage connection: listing, folders, rename, delete,
// upload and download jobs with their progress and cancel, the speed probe and the autotune.

#include "webd/storage/storage_routes.hpp"

#include "core/text.hpp"
#include "drive/drive_store.hpp"
#include "runtime/clock.hpp"
#include "s3/autotune.hpp"
#include "s3/folders.hpp"
#include "s3/object_ops.hpp"
#include "s3/speed_probe.hpp"
#include "webd/shell/job_json.hpp"
#include "webd/transfers/picked_guard.hpp"
#include "webd/transfers/picker.hpp"
#include "webd/storage/storage_handler.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

namespace nilvo::webd {

namespace asio = boost::asio;
namespace http = net::http;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotConnected = "not connected";
constexpr std::string_view kProbeBusy = "a speed probe is already running";
// 16,777,216 bytes. The speed test hands this size to the probe and repeats it in its reply, so a
// change here shows up in the API's "bytes" field too.
constexpr std::uint64_t kProbeBytes = 16ull * 1024 * 1024;
// 33,554,432 bytes, handed to the autotune as its size argument; unlike kProbeBytes, it does not
// appear in the reply.
constexpr std::uint64_t kAutotuneBytes = 32ull * 1024 * 1024;

net::HttpResponse ok_reply() { return net::json_reply(http::status::ok, nlohmann::json{{"ok", true}}); }

std::string trimmed(std::string_view text) { return std::string(core::trim_unicode_space(text)); }

// The number, or null when it is not finite.
nlohmann::json rate(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

// --- jobs ------------------------------------------------------------------------------------

std::string leaf_name(const fs::path& path, std::string_view fallback) {
  // A path that ends in a separator has an empty filename(), so the parent is asked next:
  // "/data/photos/" gives "photos". The root "/" has no name at either level and ends with the
  // fallback.
  auto name = path.filename().string();
  if (name.empty()) name = path.parent_path().filename().string();
  // The converted name is used for job labels, messages and the object key of a single file. The
  // local path stays untouched, so the file is still opened under its real name.
  return name.empty() ? std::string(fallback) : core::lossy_utf8(name);
}

// One upload job for a local file or folder.
std::string start_upload(std::shared_ptr<s3::StorageState> state, const asio::any_io_executor& ex,
                         const StorageConnection& connection, const fs::path& local, const std::string& sub,
                         bool folder) {
  std::error_code ec;
  // The overload with an error code does not throw: a path that cannot be examined counts as no
  // directory and goes on to the single-file branch. When the caller already says folder, the disk
  // is not asked.
  if (folder || fs::is_directory(local, ec)) {
    const std::string name = leaf_name(local, "folder");
    // The job may run on after the request has been answered, so its closure holds copies of the
    // connection, path and names, with no reference to this frame. The flag true goes with
    // uploads; the download jobs pass false.
    return s3::start_job(s3::jobs_of(state), ex, "Uploading " + name + "/", true,
                     [connection, local, sub, name](s3::TransferProgress& p) -> std::expected<std::string, std::string> {
                       // The folder branch hands sub over as it came and leaves the placing of the
                       // objects to upload_folder, whereas the single-file branch below builds its
                       // full key itself.
                       auto sent = s3::upload_folder(connection, local, sub, {}, &p);
                       if (!sent) return std::unexpected(sent.error());
                       return fmt::format("Uploaded {} file(s) from {}/", *sent, name);
                     });
  }
  const std::string name = leaf_name(local, "upload.bin");
  // The key is put together from the connection's prefix, then sub, then the file's own name, so
  // the request picks the folder below the prefix but not the object's last part.
  const std::string key = s3::join_key_prefix(s3::join_key_path(connection.prefix, sub), name);
  return s3::start_job(s3::jobs_of(state), ex, "Uploading " + name, true,
                   [connection, local, key, name](s3::TransferProgress& p) -> std::expected<std::string, std::string> {
                     std::error_code size_ec;
                     const auto size = fs::file_size(local, size_ec);
                     // The total is set only when the size could be read. A failure here does not
                     // end the job: the upload is still tried without a total, and its own result
                     // decides.
                     if (!size_ec) p.total = size;
                     auto sent = s3::upload_file(connection, local, key, s3::job_options(connection), &p);
                     if (!sent) return std::unexpected(sent.error());
                     return "Uploaded " + name;
                   });
}

// --- routes ----------------------------------------------------------------------------------

asio::awaitable<net::Reply> s3_list_handler(std::shared_ptr<const WebdState> ws, ListReq req) {
  auto connection = s3::active_connection(*ws->storage);
  if (!connection) co_return storage_error_reply(kNotConnected);
  // The connection is moved into the closure, so the step owns what it works with. The prefix is
  // copied instead, because the reply below still needs req.prefix.
  auto listing = blocking_step([c = std::move(*connection), prefix = req.prefix] { return list_folder(c, prefix); });
  auto entries = co_await std::move(listing);
  if (!entries) co_return storage_error_reply(entries.error());
  // Made an array explicitly, since a default json value is null: an empty folder then answers
  // "entries": [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : *entries) {
    // Each entry carries the same five fields; an unknown modification time is sent as null, so a
    // client need not test whether the field exists.
    out.push_back(nlohmann::json{{"isDir", e.is_dir},
                                 {"key", e.key},
                                 {"modified", e.modified ? nlohmann::json(*e.modified) : nlohmann::json(nullptr)},
                                 {"name", e.name},
                                 {"size", e.size}});
  }
  co_return net::json_reply(http::status::ok,
                            nlohmann::json{{"entries", std::move(out)}, {"ok", true}, {"prefix", req.prefix}});
}

asio::awaitable<net::Reply> s3_mkdir_handler(std::shared_ptr<const WebdState> ws, MkdirReq req) {
  auto connection = s3::active_connection(*ws->storage);
  if (!connection) co_return storage_error_reply(kNotConnected);
  auto making = blocking_step([c = std::move(*connection), sub = req.sub]() -> std::expected<void, std::string> {
    // An object store knows keys, not folders, so an empty object named ".keep" stands for the new
    // folder. Without some object below it, an empty folder would have no key by which a listing
    // could show it.
    return c.store->put(s3::join_key_parts({c.prefix, sub, ".keep"}), std::string());
  });
  auto made = co_await std::move(making);
  if (!made) co_return storage_error_reply(made.error());
  co_return ok_reply();
}

asio::awaitable<net::Reply> s3_rename_handler(std::shared_ptr<const WebdState> ws, RenameReq req) {
  auto connection = s3::active_connection(*ws->storage);
  if (!connection) co_return storage_error_reply(kNotConnected);
  auto renaming = blocking_step([c = std::move(*connection), req] { return s3::rename_item(c, req.from, req.to); });
  auto renamed = co_await std::move(renaming);
  if (!renamed) co_return storage_error_reply(renamed.error());
  co_return ok_reply();
}

asio::awaitable<net::Reply> s3_rm_handler(std::shared_ptr<const WebdState> ws, RmReq req) {
  auto connection = s3::active_connection(*ws->storage);
  if (!connection) co_return storage_error_reply(kNotConnected);
  // The flag decides which field counts: a recursive request uses sub and answers with the value
  // from remove_folder as "deleted", a plain one uses key and answers only ok. The other field is
  // ignored if it is sent as well.
  if (req.recursive) {
    auto removing = blocking_step([c = std::move(*connection), sub = req.sub] { return s3::remove_folder(c, sub); });
    auto removed = co_await std::move(removing);
    if (!removed) co_return storage_error_reply(removed.error());
    co_return net::json_reply(http::status::ok, nlohmann::json{{"deleted", *removed}, {"ok", true}});
  }
  auto removing = blocking_step([c = std::move(*connection), key = req.key]() -> std::expected<void, std::string> {
    // Other backends go straight to the store with the key turned into an object path. The steps
    // below are for Drive alone, where the path is looked up before anything is removed.
    if (c.kind != s3::BackendKind::GoogleDrive) return c.store->remove(s3::object_path(key));
    // A key of "/" becomes empty here, and so does a missing key that was read as empty text. Both
    // are refused before the store is reached, so an empty path cannot stand for the top of the
    // Drive.
    const std::string path(core::trim(key, "/"));
    if (path.empty()) return std::unexpected(std::string("no such file in Drive: "));
    // The lookup needs the Drive client, which only a DriveStore offers. If the store behind the
    // connection is of another type, the cast gives null, the lookup is skipped and remove() gets
    // the path directly.
    if (const auto* drive_store = dynamic_cast<const drive::DriveStore*>(c.store.get())) {
      auto id = drive::drive_resolve_path(drive_store->client(), path, drive::DriveKind::Any);
      // Two layers are tested: the outer one says whether the lookup itself worked, the inner one
      // whether it found anything. The id serves only as proof that the item exists; remove()
      // below takes the path again.
      if (!id) return std::unexpected(id.error());
      if (!*id) return std::unexpected("no such file in Drive: " + path);
    }
    return c.store->remove(path);
  });
  auto removed = co_await std::move(removing);
  if (!removed) co_return storage_error_reply(removed.error());
  co_return ok_reply();
}

// Gathers the state of the jobs and the traffic per network interface. Transfers are read from the
// job list without asking for a connection, so they are reported even when none is open.
nlohmann::json progress_json(s3::StorageState& st) {
  nlohmann::json transfers = job_transfers_json(st.jobs.job_progress());
  nlohmann::json per_nic = nlohmann::json::array();
  // The connection lives for the whole if statement, so the statistics it points to stay valid
  // during the loop. With no connection, or one without statistics, perNic stays an empty array.
  if (auto connection = s3::active_connection(st); connection && connection->interface_stats) {
    for (const auto& n : s3::nic_progress(*connection->interface_stats))
      per_nic.push_back(nlohmann::json{{"bps", n.bps}, {"bytes", n.bytes}, {"ip", n.ip}});
  }
  return nlohmann::json{{"perNic", std::move(per_nic)}, {"transfers", std::move(transfers)}};
}

asio::awaitable<net::Reply> s3_cancel_handler(std::shared_ptr<const WebdState> ws, CancelReq req) {
  // No open connection is needed to cancel: upload and download jobs hold their own copy of it.
  // The id is trimmed first, and a false result becomes an error reply.
  if (!ws->storage->jobs.cancel_storage_job(trimmed(req.id))) co_return storage_error_reply("no such transfer");
  co_return ok_reply();
}

asio::awaitable<net::Reply> s3_cancel_all_handler(std::shared_ptr<const WebdState> ws, AnyReq) {
  // Having nothing to cancel is no error: the reply is ok with whatever value came back, zero
  // included.
  const auto n = ws->storage->jobs.cancel_all_storage_jobs();
  co_return net::json_reply(http::status::ok, nlohmann::json{{"cancelled", n}, {"ok", true}});
}

asio::awaitable<net::Reply> s3_upload_handler(std::shared_ptr<const WebdState> ws, UploadReq req) {
  auto connection = s3::active_connection(*ws->storage);
  if (!connection) co_return storage_error_reply(kNotConnected);
  // Applies the request's parallelism and interfaces to a connection meant for jobs. Each job
  // started below copies it, so several jobs from one request share the same settings.
  const auto c = s3::job_connection(std::move(*connection), req.parallelism, req.interfaces);
  auto ex = co_await asio::this_coro::executor;
  // An empty path after trimming means that the user is to choose now, through the native dialog;
  // any other text names a path that must have been chosen before.
  const std::string local = trimmed(req.local_path);
  if (!local.empty()) {
    // A value returned here is the refusal. The check keeps a request from naming just any local
    // file: it has to be in picked_paths, which the dialog branch below fills.
    if (auto refused = require_picked_paths(*ws->picked_paths, {local}))
      co_return storage_error_reply("refusing to upload a path not chosen via the file picker: " + *refused);
    const auto id = start_upload(ws->storage, ex, c, local, req.sub, req.folder);
    co_return net::json_reply(http::status::ok, nlohmann::json{{"id", id}, {"ok", true}});
  }
  // Admits one dialog at a time. The slot is held across the wait below, so a second request gets
  // the busy text while the user is still choosing.
  auto slot = DialogSlot::take(ws->storage->dialog_open);
  if (!slot) co_return storage_error_reply(kDialogBusyText);
  auto picking = blocking_step([folder = req.folder] { return native_picker(folder); });
  auto chosen = co_await std::move(picking);
  // Given up as soon as the dialog has closed, before the result is looked at, so another request
  // can open one while the jobs of this one are being started.
  slot.reset();
  if (!chosen) co_return storage_error_reply("file picker: " + chosen.error());
  // Closing the dialog without a choice is a normal answer, not an error. This return also makes
  // sure that ids has a first element when ids.front() is read below.
  if (chosen->empty()) co_return net::json_reply(http::status::ok, nlohmann::json{{"cancelled", true}, {"ok", true}});
  // Every chosen entry is its own job.
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& entry : *chosen) {
    // Recorded before the job starts, so a later request that sends this path as localPath passes
    // the check above without a new dialog.
    record_picked(*ws->picked_paths, entry.path);
    // Either sign is enough to treat the entry as a folder: the request's flag or what the picker
    // says about the entry. start_upload additionally looks at the disk when both are false.
    ids.push_back(start_upload(ws->storage, ex, c, entry.path, req.sub, req.folder || entry.is_dir));
  }
  // Two chosen files give two ids, with "id" repeating the first. The braces are evaluated from
  // left to right, so ids.front() is copied before ids is moved away; with the two pairs swapped,
  // it would read a moved-from array.
  co_return net::json_reply(http::status::ok, nlohmann::json{{"id", ids.front()}, {"ids", std::move(ids)}, {"ok", true}});
}

asio::awaitable<net::Reply> s3_download_handler(std::shared_ptr<const WebdState> ws, DownloadReq req) {
  auto connection = s3::active_connection(*ws->storage);
  if (!connection) co_return storage_error_reply(kNotConnected);
  const auto c = s3::job_connection(std::move(*connection), req.parallelism, req.interfaces);
  std::string dest_dir = trimmed(req.dest_dir);
  // The default folder gets no exemption: it goes through the same check against picked_dirs as a
  // folder named in the request.
  if (dest_dir.empty()) dest_dir = ws->download_dir;
  // The check runs as a blocking step and is awaited before any job exists, so a refused folder
  // leaves nothing to cancel. Capturing ws by value keeps picked_dirs alive while the step runs.
  auto checking = blocking_step([ws, dest_dir]() -> std::expected<void, std::string> {
    if (auto refused = require_picked_dir(*ws->picked_dirs, dest_dir)) return std::unexpected(*refused);
    return {};
  });
  auto checked = co_await std::move(checking);
  if (!checked)
    co_return storage_error_reply("refusing to save into a folder not chosen via the file picker: " + checked.error());
  // The name comes from the request, and path's operator/ would let an absolute one such as
  // "/tmp/x" replace dest_dir altogether, which would undo the check above. It therefore goes
  // through sanitize_download_name before the join; the job label keeps the name as sent.
  const fs::path destination = fs::path(dest_dir) / s3::sanitize_download_name(req.name);
  auto ex = co_await asio::this_coro::executor;
  std::string id;
  // As with removal, a recursive download reads sub and a single one reads key. In both cases
  // destination already ends in the cleaned name, so it is the folder to fill or the file to
  // write.
  if (req.recursive) {
    id = s3::start_job(s3::jobs_of(ws->storage), ex, "Downloading " + req.name + "/", false,
                   [c, sub = req.sub, name = req.name, destination](s3::TransferProgress& p)
                       -> std::expected<std::string, std::string> {
                     auto saved = s3::download_folder(c, sub, destination, {}, &p);
                     if (!saved) return std::unexpected(saved.error());
                     return fmt::format("Saved {} object(s) from {}/ \xE2\x86\x92 {}", *saved, name,
                                        destination.string());
                   });
  } else {
    id = s3::start_job(s3::jobs_of(ws->storage), ex, "Downloading " + req.name, false,
                   [c, key = req.key, name = req.name, destination](s3::TransferProgress& p)
                       -> std::expected<std::string, std::string> {
                     // Its size first, so that the job tells its total (and a time left)
                     // from the start; the download then asks for it no more.
                     auto options = s3::job_options(c);
                     // A failed head() does not end the job: total and known_size stay as they
                     // were, and download_object is tried all the same, its result deciding the
                     // outcome.
                     if (auto info = c.store->head(key)) {
                       p.total = info->size;
                       options.known_size = info->size;
                     }
                     auto saved = s3::download_object(c, key, destination, options, &p);
                     if (!saved) return std::unexpected(saved.error());
                     return fmt::format("Saved {} \xE2\x86\x92 {}", name, destination.string());
                   });
  }
  co_return net::json_reply(http::status::ok, nlohmann::json{{"id", id}, {"ok", true}});
}

asio::awaitable<net::Reply> s3_speedtest_handler(std::shared_ptr<const WebdState> ws, AnyReq) {
  auto connection = s3::active_connection(*ws->storage);
  if (!connection) co_return storage_error_reply(kNotConnected);
  // The autotune takes the same slot, so the two do not measure at once and distort each other's
  // rates. The slot is a local of the coroutine and is therefore held across the wait and released
  // on each way out, errors included.
  auto slot = s3::ProbeSlot::take(ws->storage);
  if (!slot) co_return storage_error_reply(kProbeBusy);
  auto probing = blocking_step([c = std::move(*connection)] {
    // Measures with the connection's own parallel setting, whereas the autotune is not given that
    // setting.
    return s3::speed_probe(*c.store, c.prefix, kProbeBytes, c.parallel);
  });
  auto rates = co_await std::move(probing);
  if (!rates) co_return storage_error_reply(rates.error());
  // "bytes" is the size asked for, not a measured count. A rate that is infinite or not a number
  // is sent as null, for which a client has to be ready.
  co_return net::json_reply(http::status::ok, nlohmann::json{{"bytes", kProbeBytes},
                                                             {"downBps", rate(rates->down_bps)},
                                                             {"ok", true},
                                                             {"upBps", rate(rates->up_bps)}});
}

asio::awaitable<net::Reply> s3_autotune_handler(std::shared_ptr<const WebdState> ws, AnyReq) {
  auto connection = s3::active_connection(*ws->storage);
  if (!connection) co_return storage_error_reply(kNotConnected);
  auto slot = s3::ProbeSlot::take(ws->storage);
  if (!slot) co_return storage_error_reply(kProbeBusy);
  auto tuning = blocking_step([c = std::move(*connection)] {
    return s3::autotune_parallelism(*c.store, c.prefix, kAutotuneBytes);
  });
  auto tuned = co_await std::move(tuning);
  if (!tuned) co_return storage_error_reply(tuned.error());
  // One sample pairs a parallelism with the rate reached at it. The handler only reports: it does
  // not store the recommended value in the connection, so a client that wants it has to send it as
  // "parallelism" with its transfers.
  nlohmann::json samples = nlohmann::json::array();
  for (const auto& s : tuned->samples)
    samples.push_back(nlohmann::json{{"bps", rate(s.bytes_per_sec)}, {"parallel", s.parallelism}});
  co_return net::json_reply(http::status::ok, nlohmann::json{{"ok", true},
                                                             {"recommended", tuned->recommended},
                                                             {"samples", std::move(samples)}});
}

asio::awaitable<net::Reply> s3_progress_handler(std::shared_ptr<const WebdState> ws) {
  co_return net::json_reply(http::status::ok, progress_json(*ws->storage));
}

}  // namespace

// Each route gets its own copy of the shared pointer, so all handlers work on one WebdState and
// keep it alive as long as the routes exist. The type in json_post_route must match the handler's
// second parameter; AnyReq serves the posts whose handlers read no field.
void add_storage_browse_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  const auto post = http::verb::post;
  routes.add(http::verb::get, "/api/s3/progress", state_route(state, s3_progress_handler));
  routes.add(post, "/api/s3/list", json_post_route<ListReq>(state, s3_list_handler));
  routes.add(post, "/api/s3/mkdir", json_post_route<MkdirReq>(state, s3_mkdir_handler));
  routes.add(post, "/api/s3/rename", json_post_route<RenameReq>(state, s3_rename_handler));
  routes.add(post, "/api/s3/rm", json_post_route<RmReq>(state, s3_rm_handler));
  routes.add(post, "/api/s3/cancel", json_post_route<CancelReq>(state, s3_cancel_handler));
  routes.add(post, "/api/s3/cancel-all", json_post_route<AnyReq>(state, s3_cancel_all_handler));
  routes.add(post, "/api/s3/upload", json_post_route<UploadReq>(state, s3_upload_handler));
  routes.add(post, "/api/s3/download", json_post_route<DownloadReq>(state, s3_download_handler));
  routes.add(post, "/api/s3/speedtest", json_post_route<AnyReq>(state, s3_speedtest_handler));
  routes.add(post, "/api/s3/autotune", json_post_route<AnyReq>(state, s3_autotune_handler));
}

// --- request bodies ----------------------------------------------------------------------------

core::JsonResult<ListReq> ListReq::read(const core::JsonNode& v) {
  ListReq r;
  // The prefix is optional, so a request can ask for a listing without naming a folder.
  auto ok = core::read_struct(v, {"ListReq"}, {core::default_field("prefix", r.prefix)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

core::JsonResult<MkdirReq> MkdirReq::read(const core::JsonNode& v) {
  MkdirReq r;
  // Unlike the prefix of a listing, sub is required: without it the ".keep" object would have no
  // folder name to stand for.
  auto ok = core::read_struct(v, {"MkdirReq"}, {core::required_field("sub", r.sub)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

core::JsonResult<RenameReq> RenameReq::read(const core::JsonNode& v) {
  RenameReq r;
  auto ok = core::read_struct(v, {"RenameReq"}, {core::required_field("from", r.from), core::required_field("to", r.to)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

core::JsonResult<RmReq> RmReq::read(const core::JsonNode& v) {
  RmReq r;
  // All three fields are optional because recursive decides whether key or sub is used. A body
  // lacking the one that counts is thus not turned down here but reaches s3_rm_handler.
  auto ok = core::read_struct(v, {"RmReq"},
                              {core::default_field("key", r.key), core::default_field("recursive", r.recursive),
                               core::default_field("sub", r.sub)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

core::JsonResult<CancelReq> CancelReq::read(const core::JsonNode& v) {
  CancelReq r;
  auto ok = core::read_struct(v, {"CancelReq"}, {core::default_field("id", r.id)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

core::JsonResult<UploadReq> UploadReq::read(const core::JsonNode& v) {
  UploadReq r;
  // localPath is optional by design of the route: leaving it out is how a client asks for the file
  // dialog. The names on the wire are in camel case and differ from the members, as with localPath
  // and local_path.
  auto ok = core::read_struct(v, {"UploadReq"},
                              {core::default_field("sub", r.sub), core::default_field("localPath", r.local_path),
                               core::default_field("parallelism", r.parallelism),
                               core::default_field("interfaces", r.interfaces), core::default_field("folder", r.folder)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

core::JsonResult<DownloadReq> DownloadReq::read(const core::JsonNode& v) {
  DownloadReq r;
  // Only name is required, because both kinds of download need it for the destination and the
  // label. Whether key or sub matters depends on recursive, and a missing destDir leads to the
  // default download folder.
  auto ok = core::read_struct(
      v, {"DownloadReq"},
      {core::required_field("name", r.name), core::default_field("key", r.key), core::default_field("destDir", r.dest_dir),
       core::default_field("recursive", r.recursive), core::default_field("parallelism", r.parallelism),
       core::default_field("interfaces", r.interfaces), core::default_field("sub", r.sub)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

void add_storage_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  // The hook below captures this pointer and not state. The hook is stored in state's own account,
  // so capturing state there could make it keep itself alive.
  auto storage = state->storage;
  // Lets the account side drop the storage connection without knowing the storage code. It is a
  // plain assignment, so calling this function again replaces the earlier hook.
  state->account->reset_storage_connection = [storage] { s3::reset_storage_connection(*storage); };
  add_storage_profile_routes(routes, state);
  add_storage_browse_routes(routes, state);
  add_storage_drive_routes(routes, state);
}

}  // namespace nilvo::webd
