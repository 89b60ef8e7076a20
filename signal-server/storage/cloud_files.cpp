// Hosted storage: folder creation, rename, delete and the single-request upload.
#include "signal-server/storage/cloud.hpp"

#include "core/env.hpp"
#include "core/strict_json.hpp"
#include "core/text.hpp"
#include "signal-server/storage/cloud_routes.hpp"
#include "signal-server/tags/tag_request.hpp"

#include <span>

namespace nilvo::signal_server {

namespace http = net::http;

namespace {

constexpr std::uint64_t kSinglePutMax = 8ull * 1024 * 1024;
constexpr std::size_t kUploadPartSize = 5ull * 1024 * 1024;
constexpr std::size_t kUploadPartsInFlight = 8;
// The most of the body read at once.
constexpr std::size_t kBodyChunk = 1ull * 1024 * 1024;

net::HttpResponse bad_request(std::string_view text) { return net::json_error(http::status::bad_request, text); }
net::HttpResponse no_such_file() { return net::json_error(http::status::not_found, "no such file"); }
net::HttpResponse ok_reply() { return net::json_reply(http::status::ok, nlohmann::ordered_json{{"ok", true}}); }

// An unsigned decimal (one optional "+") below 2^64 of a header value of visible ASCII and tabs.
std::optional<std::uint64_t> size_header(const net::HttpRequest& req, std::string_view name, bool trim) {
  auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  std::string_view v(it->value().data(), it->value().size());
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return std::nullopt;
  }
  if (trim) v = core::trim(v, " \t");
  return core::env::parse_u64(v);
}

// Hands one chunk of the body to the write; gives the reply of a failed write.
boost::asio::awaitable<std::optional<net::HttpResponse>> take_chunk(PartWriter* writer, std::string& whole,
                                                                    std::string_view chunk) {
  if (!writer) {
    whole.append(chunk);
    co_return std::nullopt;
  }
  auto waiting = writer->wait_in_flight_below(kUploadPartsInFlight);
  auto room = co_await std::move(waiting);
  if (!room) co_return storage_error_response(StorageError::internal("part: " + room.error().text));
  auto writing = writer->write(std::string(chunk));
  auto wrote = co_await std::move(writing);
  if (!wrote) co_return storage_error_response(StorageError::internal("part: " + wrote.error().text));
  co_return std::nullopt;
}

// Receives an upload's body as it arrives: whole up to 8 MiB, else into a multipart write in
// 5 MiB parts, so no more than a part or two of a large body is ever held. Gives the reply of a
// failed body (the caller rolls back), counting what arrived in `received`; nothing is stored
// at the key yet.
boost::asio::awaitable<std::optional<net::HttpResponse>> receive_upload(ObjectStore& store, const StorePath& key,
                                                                        net::BodyReader& body, std::uint64_t declared,
                                                                        std::uint64_t& received, ReceivedBody& out) {
  std::unique_ptr<PartWriter>& writer = out.writer;
  std::string& whole = out.whole;
  if (declared > kSinglePutMax) {
    auto starting = store.start_multipart(key, kUploadPartSize, kUploadPartsInFlight);
    auto started = co_await std::move(starting);
    if (!started) co_return storage_error_response(StorageError::internal("multipart: " + started.error().text));
    writer = std::move(*started);
  } else if (declared != 0) {
    whole.reserve(static_cast<std::size_t>(declared));
  }
  std::string chunk(kBodyChunk, '\0');
  std::optional<net::HttpResponse> failed;
  for (bool ended = false; !ended && !failed;) {
    // The store gets whole chunks: a read gives what the connection has (tens of KiB), and a
    // store write per read would cost a hand-over to its thread each time.
    std::size_t filled = 0;
    while (filled < chunk.size()) {
      auto reading = body.read(std::span<char>(chunk.data() + filled, chunk.size() - filled));
      auto got = co_await std::move(reading);
      if (!got) {
        failed = bad_request("body read: " + std::string(net::body_error_text(got.error())));
        break;
      }
      if (*got == 0) {
        ended = true;
        break;
      }
      received += *got;
      filled += *got;
      if (received > declared) {
        failed = bad_request("body exceeds the declared size");
        break;
      }
    }
    if (failed || filled == 0) break;
    auto taking = take_chunk(writer.get(), whole, std::string_view(chunk).substr(0, filled));
    failed = co_await std::move(taking);
  }
  if (!failed && received != declared) failed = bad_request("body shorter than the declared size");
  if (failed && writer) {
    auto aborting = writer->abort();
    co_await std::move(aborting);
  }
  co_return failed;
}

}  // namespace

boost::asio::awaitable<net::Reply> storage_mkdir_handler(HubHandle hub, net::RequestContext& ctx) {
  std::string path;
  if (auto refused = read_tag_body(ctx.request, "MkdirReq", {core::required_field("path", path)})) co_return *refused;
  auto checking = storage_caller(hub, ctx.request, true);
  auto caller = co_await std::move(checking);
  if (!caller) co_return std::move(caller.error());
  auto valid = validate_cloud_path(path, false);
  if (!valid) co_return bad_request(valid.error());
  auto marker = StorePath::from_key(user_storage_prefix(caller->user.sub) + "/" + *valid + "/.keep");
  auto putting = caller->cloud->store->put(marker, std::string());
  auto put = co_await std::move(putting);
  if (!put) co_return storage_error_response(StorageError::internal("mkdir: " + put.error().text));
  co_return ok_reply();
}

boost::asio::awaitable<net::Reply> storage_rename_handler(HubHandle hub, net::RequestContext& ctx) {
  std::string from, to;
  if (auto refused = read_tag_body(ctx.request, "RenameReq",
                                   {core::required_field("from", from), core::required_field("to", to)})) {
    co_return *refused;
  }
  auto checking = storage_caller(hub, ctx.request, false);
  auto caller = co_await std::move(checking);
  if (!caller) co_return std::move(caller.error());
  auto src = validate_cloud_path(from, false);
  if (!src) co_return bad_request(src.error());
  auto dst = validate_cloud_path(to, false);
  if (!dst) co_return bad_request(dst.error());
  auto& sub = caller->user.sub;
  auto& store = *caller->cloud->store;
  auto src_key = object_key(sub, *src);
  auto dst_key = object_key(sub, *dst);
  // The object the rename replaces stops being stored: its bytes are given back once the
  // rename is done (a different key only; a rename onto itself replaces nothing). The landing
  // keeps it the object that is there when the rename lands.
  auto locking = cloud_landing(*caller->cloud, sub);
  auto landing = co_await std::move(locking);
  std::optional<std::uint64_t> replaced;
  if (!(src_key == dst_key)) {
    auto heading = store.head(dst_key);
    auto old = co_await std::move(heading);
    if (old) {
      replaced = old->size;
    } else if (!old.error().not_found) {
      co_return storage_error_response(StorageError::internal("head: " + old.error().text));
    }
  }
  auto renaming = store.rename(src_key, dst_key);
  auto renamed = co_await std::move(renaming);
  if (!renamed) {
    if (renamed.error().not_found) co_return no_such_file();
    co_return storage_error_response(StorageError::internal("rename: " + renamed.error().text));
  }
  if (replaced) {
    auto releasing = cloud_usage_release(*caller->cloud, sub, *replaced, 1);
    co_await std::move(releasing);
  }
  co_return ok_reply();
}

boost::asio::awaitable<net::Reply> storage_delete_file_handler(HubHandle hub, net::RequestContext& ctx) {
  auto checking = file_caller(hub, ctx, false, false);
  auto caller = co_await std::move(checking);
  if (!caller) co_return std::move(caller.error());
  auto* valid = &caller->path;
  auto& query = caller->query;
  auto& sub = caller->user.sub;
  auto& store = *caller->cloud->store;
  std::uint64_t deleted = 0, freed = 0, objects = 0;
  // What is listed or looked at is what the removal takes, and the books give back what it took.
  auto locking = cloud_landing(*caller->cloud, sub);
  auto landing = co_await std::move(locking);
  if (query.dir == 1) {
    auto folder = StorePath::from_key(user_storage_prefix(sub) + "/" + *valid + "/");
    auto listing = store.list(folder);
    auto listed = co_await std::move(listing);
    if (!listed) co_return storage_error_response(StorageError::internal("list: " + listed.error().text));
    for (const auto& o : *listed) {
      auto removing = store.remove(o.location);
      auto removed = co_await std::move(removing);
      if (!removed && removed.error().not_found) continue;
      if (!removed) {
        // What was removed before the failure is given back all the same.
        auto releasing = cloud_usage_release(*caller->cloud, sub, freed, objects);
        co_await std::move(releasing);
        co_return storage_error_response(
            StorageError::internal("delete " + o.location.location() + ": " + removed.error().text));
      }
      ++deleted;
      freed += o.size;
      if (o.location.filename() != ".keep") ++objects;
    }
  } else {
    auto key = object_key(sub, *valid);
    auto heading = store.head(key);
    auto meta = co_await std::move(heading);
    if (!meta) {
      if (meta.error().not_found) co_return no_such_file();
      co_return storage_error_response(StorageError::internal("head: " + meta.error().text));
    }
    auto removing = store.remove(key);
    auto removed = co_await std::move(removing);
    if (!removed) co_return storage_error_response(StorageError::internal("delete: " + removed.error().text));
    deleted = 1;
    freed = meta->size;
    objects = 1;
  }
  auto releasing = cloud_usage_release(*caller->cloud, sub, freed, objects);
  co_await std::move(releasing);
  nlohmann::ordered_json body{{"deleted", deleted}, {"freed", freed}, {"ok", true}};
  co_return net::json_reply(http::status::ok, body);
}

boost::asio::awaitable<net::Reply> storage_put_file_handler(HubHandle hub, net::RequestContext& ctx) {
  auto checking = file_caller(hub, ctx, true, false);
  auto caller = co_await std::move(checking);
  if (!caller) co_return std::move(caller.error());
  auto* valid = &caller->path;
  auto declared = size_header(ctx.request, "x-nilvo-size", true);
  if (!declared) declared = size_header(ctx.request, "content-length", false);
  if (!declared) co_return net::json_error(http::status::length_required, "Content-Length or X-Nilvo-Size is required");
  auto& cloud = *caller->cloud;
  auto& sub = caller->user.sub;
  auto key = object_key(sub, *valid);
  auto heading = cloud.store->head(key);
  auto old = co_await std::move(heading);
  if (!old && !old.error().not_found) {
    co_return storage_error_response(StorageError::internal("head: " + old.error().text));
  }
  auto month = month_key();
  const std::uint64_t credited = old ? old->size : 0;
  auto reserving = cloud_usage_account(cloud, sub, month, *declared, credited, caller->user.plan);
  auto reserved = co_await std::move(reserving);
  if (!reserved) co_return storage_error_response(reserved.error());
  std::uint64_t received = 0;
  ReceivedBody upload;
  auto receiving = receive_upload(*cloud.store, key, *ctx.body, *declared, received, upload);
  auto failed = co_await std::move(receiving);
  if (failed) {
    // Nothing reached the key: whatever it holds (the old file, or another upload's) stays.
    auto rolling = cloud_usage_rollback(cloud, sub, month, *declared, received);
    co_await std::move(rolling);
    co_return std::move(*failed);
  }
  auto landing = cloud_land_upload(
      cloud, UploadLanding{sub, month, key, *declared, credited, plan_limits(cloud, caller->user.plan), received, {}},
      [&](std::optional<std::uint64_t>) { return store_received_body(*cloud.store, key, upload); });
  auto landed = co_await std::move(landing);
  if (!landed) co_return storage_error_response(landed.error());
  nlohmann::ordered_json body{{"ok", true}, {"size", *declared}};
  co_return net::json_reply(http::status::ok, body);
}

}  // namespace nilvo::signal_server
