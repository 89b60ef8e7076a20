// Opening a multipart upload (POST /storage/upload/init) and asking what it holds
// (GET /storage/upload/status); the mounting of every upload route.
#include "signal-server/storage/cloud_upload.hpp"
#include "signal-server/storage/cloud_upload_routes.hpp"
#include "signal-server/rendezvous/session_frames.hpp"
#include "signal-server/tags/tag_request.hpp"

#include <boost/asio/this_coro.hpp>

namespace nilvo::signal_server {

namespace http = net::http;

// Reads the JSON bodies of the upload requests, opens an upload, reports which parts it holds, and
// binds the upload paths to their handlers. Opening runs from validation through loading and
// sweeping the registry to a reservation in the usage books, and puts the session in the registry
// last, where the part, status, complete and abort requests find it by id. The status request
// takes only a small copy of the session out of the registry and then asks the object store, so
// the answer rests on stored objects.
std::expected<UploadInitReq, net::HttpResponse> read_upload_init_req(const net::HttpRequest& req) {
  UploadInitReq r;
  if (auto refused = read_tag_body(req, "UploadInitReq",
                                   {core::required_field("path", r.path), core::required_field("size", r.size),
                                    core::optional_field("maxPartSize", r.max_part_size)})) {
    return std::unexpected(std::move(*refused));
  }
  return r;
}

std::expected<std::string, net::HttpResponse> read_upload_finish_req(const net::HttpRequest& req) {
  std::string id;
  // `id` is filled through the field binding, and a value coming back from read_tag_body means a
  // refusal, so `id` is only returned when there is none.
  if (auto refused = read_tag_body(req, "UploadFinishReq", {core::required_field("uploadId", id)})) {
    return std::unexpected(std::move(*refused));
  }
  return id;
}

boost::asio::awaitable<net::Reply> storage_upload_init_handler(HubHandle hub, net::RequestContext& ctx) {
  auto read = read_upload_init_req(ctx.request);
  if (!read) co_return std::move(read.error());
  const auto& [path, size, max_part_size] = *read;
  // Only opening asks for a paid plan. The other upload routes go through upload_caller, which
  // asks for a signed-in user, so an upload already open can still be finished or aborted after
  // the plan ends.
  auto calling = cloud_caller(hub, ctx.request, CloudGate::PaidPlan);
  auto caller = co_await std::move(calling);
  if (!caller) co_return std::move(caller.error());
  auto cloud = caller->cloud;
  const auto* user = &caller->user;
  auto normal = validate_cloud_path(path, false);
  if (!normal) co_return net::json_error(http::status::bad_request, normal.error());
  if (size == 0) co_return net::json_error(http::status::bad_request, "size must be > 0");
  // cloud_caller does not load the stored sessions as upload_caller does, so it is done here,
  // ahead of the count below; otherwise uploads opened before a restart would be left out of it.
  auto loading = ensure_uploads_loaded(cloud);
  co_await std::move(loading);
  auto& uploads = cloud_uploads(*cloud);
  // Expired sessions leave the registry before the count, so they take up none of the caller's
  // places. Their parts and reservations are cleared in a detached task, and this request does not
  // wait for it.
  auto swept = uploads.sweep_expired(unix_now());
  if (!swept.empty()) {
    auto ex = co_await boost::asio::this_coro::executor;
    discard_uploads_task(ex, cloud, std::move(swept));
  }
  if (uploads.count_owned(user->sub) >= kUploadsPerAccount) {
    co_return net::json_error(http::status::too_many_requests, "too many uploads in progress; finish or abort some first");
  }
  UploadSession s;
  s.part_size = upload_part_size(cloud->fixed_part_size, size, max_part_size);
  auto count = upload_part_count(size, s.part_size);
  if (!count) co_return net::json_error(http::status::bad_request, "size is too large to upload");
  s.part_count = *count;
  s.owner = user->sub;
  s.path = *normal;
  s.size = size;
  s.month = month_key();
  auto id = random_hex_id();
  s.created_at = unix_now();
  s.last_active = s.created_at;
  // What the destination holds now counts as given back (an overwrite is its net change); the
  // completion releases what it replaces then.
  auto heading = cloud->store->head(object_key(s.owner, s.path));
  auto head = co_await std::move(heading);
  // A missing object is the normal case of a free path and credits 0. Another error ends the
  // request, because the size being replaced would be unknown.
  if (!head && !head.error().not_found) {
    co_return cloud_api_error_reply(StorageError::internal("head: " + head.error().text));
  }
  s.credited = head ? head->size : 0;
  // The session's row commits with its reservation: a hub stopping in between leaves neither.
  auto reserving = cloud_usage_account(*cloud, s.owner, s.month, size, s.credited, user->plan,
                                       upload_record_statement(id, StoredUpload{s, std::nullopt, std::nullopt}));
  auto reserved = co_await std::move(reserving);
  // Up to here the session exists only in this coroutine, so a refused reservation leaves nothing
  // to take out of the registry.
  if (!reserved) co_return cloud_api_error_reply(reserved.error());
  nlohmann::json plan;
  plan["uploadId"] = id;
  plan["partSize"] = s.part_size;
  plan["partCount"] = s.part_count;
  // The insert comes after the reservation, so no part can be staged for an upload that was
  // refused. It moves `s`, which is why the reply's fields are read first.
  uploads.insert(id, std::move(s));
  co_return net::json_reply(http::status::ok, plan);
}

boost::asio::awaitable<net::Reply> storage_upload_status_handler(HubHandle hub, net::RequestContext& ctx) {
  auto id = query_value(ctx.query, "id");
  if (id.refused) co_return std::move(*id.refused);
  if (!id.value) co_return net::query_refusal("missing field `id`");
  auto calling = upload_caller(hub, ctx.request);
  auto caller = co_await std::move(calling);
  if (!caller) co_return std::move(caller.error());
  auto cloud = caller->cloud;
  const auto* user = &caller->user;
  enum class Found { None, Foreign, Mine };
  UploadSession copy;
  // The session pointer is used only inside the callback, under the registry lock. The listing
  // below suspends, and the session may be completed or aborted meanwhile, so the fields needed
  // later are copied out.
  auto found = cloud_uploads(*cloud).with(*id.value, [&](UploadSession* s) {
    if (!s) return Found::None;
    if (s->owner != user->sub) return Found::Foreign;
    copy.owner = s->owner;
    copy.size = s->size;
    copy.part_size = s->part_size;
    copy.part_count = s->part_count;
    return Found::Mine;
  });
  if (found == Found::None) co_return net::json_error(http::status::not_found, "no such upload");
  if (found == Found::Foreign) co_return net::json_error(http::status::forbidden, "not your upload");
  // Only whole parts are listed: a part's object is written in one step once its body is in,
  // and an object of another length is not reported.
  auto listing = stored_upload_parts(*cloud, *id.value, copy);
  auto parts = co_await std::move(listing);
  if (!parts) co_return cloud_api_error_reply(StorageError::internal("list parts: " + parts.error().text));
  nlohmann::json body;
  body["uploadId"] = *id.value;
  body["size"] = copy.size;
  body["partSize"] = copy.part_size;
  body["partCount"] = copy.part_count;
  // The list comes from the stored objects and not from the session's `staged` set, which also
  // holds the number of a part whose body is still arriving.
  body["have"] = std::vector<std::uint32_t>(parts->numbers.begin(), parts->numbers.end());
  co_return net::json_reply(http::status::ok, body);
}

// Each lambda keeps its own copy of the hub handle, so the routes do not depend on the caller's
// reference. The part route's cap is one byte above the largest part, which lets read_part_body
// tell a body that is too long from one that just fits.
void mount_cloud_upload_routes(net::Router& router, const HubHandle& hub) {
  router.route(http::verb::post, "/storage/upload/init",
               [hub](net::RequestContext& ctx) { return storage_upload_init_handler(hub, ctx); }, kCloudJsonBodyLimit);
  router.route(http::verb::get, "/storage/upload/status",
               [hub](net::RequestContext& ctx) { return storage_upload_status_handler(hub, ctx); }, 0);
  // Streamed: the part is checked and its staging permit taken before a byte of it is read.
  router.route_streamed(http::verb::put, "/storage/upload/part",
                        [hub](net::RequestContext& ctx) { return storage_upload_part_handler(hub, ctx); },
                        kMaxPartSize + 1);
  router.route(http::verb::post, "/storage/upload/complete",
               [hub](net::RequestContext& ctx) { return storage_upload_complete_handler(hub, ctx); }, kCloudJsonBodyLimit);
  router.route(http::verb::post, "/storage/upload/abort",
               [hub](net::RequestContext& ctx) { return storage_upload_abort_handler(hub, ctx); }, kCloudJsonBodyLimit);
}

}  // namespace nilvo::signal_server
