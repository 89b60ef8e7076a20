// Ending a multipart upload: POST /storage/upload/complete joins the staged parts into the
// destination object; POST /storage/upload/abort throws the upload away.
#include "signal-server/storage/cloud_upload.hpp"
#include "signal-server/storage/cloud_upload_routes.hpp"
#include "signal-server/tags/tag_request.hpp"

#include "runtime/task.hpp"

#include <boost/asio/this_coro.hpp>

namespace nilvo::signal_server {

namespace http = net::http;

namespace {

constexpr std::size_t kPieceSize = 5ull * 1024 * 1024;
constexpr std::size_t kMaxPiecesInFlight = 8;

// Takes the caller's upload out of the registry: the session, or 404 (none) / 403 (another's).
enum class Taken { None, Foreign, Mine };
Taken take_upload(CloudState& cloud, const std::string& id, const std::string& sub, UploadSession& out) {
  auto& uploads = cloud_uploads(cloud);
  std::lock_guard guard(uploads.lock);
  auto it = uploads.sessions.find(id);
  if (it == uploads.sessions.end()) return Taken::None;
  if (it->second.owner != sub) return Taken::Foreign;
  out = std::move(it->second);
  uploads.sessions.erase(it);
  return Taken::Mine;
}

// A completion that has taken its upload out of the registry. If it ends without settling (the
// request abandoned on the way), the upload is discarded in a task of its own, so the
// reservation goes back.
class CompletionGuard {
 public:
  CompletionGuard(boost::asio::any_io_executor ex, std::shared_ptr<CloudState> cloud, std::string id,
                  UploadSession session, bool replaces)
      : ex_(std::move(ex)), cloud_(std::move(cloud)), id_(std::move(id)), session_(std::move(session)), replaces_(replaces) {}
  CompletionGuard(const CompletionGuard&) = delete;
  CompletionGuard& operator=(const CompletionGuard&) = delete;
  ~CompletionGuard() {
    if (settled_) return;
    auto task = [](std::shared_ptr<CloudState> cloud, std::string id, UploadSession s, bool replaces) -> boost::asio::awaitable<void> {
      auto key = object_key(s.owner, s.path);
      auto discarding = discard_upload(cloud, id, std::move(s));
      co_await std::move(discarding);
      if (!replaces) {
        auto removing = cloud->store->remove(key);
        co_await std::move(removing);
      }
    };
    runtime::spawn_detached(ex_, task(cloud_, id_, std::move(session_), replaces_));
  }
  const UploadSession& session() const { return session_; }
  // The outcome is handled by the request itself from here on.
  UploadSession settle() {
    settled_ = true;
    return std::move(session_);
  }

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<CloudState> cloud_;
  std::string id_;
  UploadSession session_;
  bool replaces_ = false;
  bool settled_ = false;
};

// Copies parts 0..part_count-1, in order, into the destination through a multipart write.
boost::asio::awaitable<std::expected<void, StorageError>> assemble(CloudState& cloud, const std::string& id,
                                                                  const UploadSession& s, const StorePath& dest) {
  auto starting = cloud.store->start_multipart(dest, kPieceSize, kMaxPiecesInFlight);
  auto writer = co_await std::move(starting);
  if (!writer) co_return std::unexpected(StorageError::internal("multipart: " + writer.error().text));
  std::uint64_t total = 0;
  for (std::uint32_t n = 0; n < s.part_count; ++n) {
    auto reading = cloud.store->get_all(staged_part_key(s.owner, id, n));
    auto bytes = co_await std::move(reading);
    if (!bytes && bytes.error().not_found) {
      co_return std::unexpected(StorageError::bad_request("part " + std::to_string(n) + " was never uploaded"));
    }
    if (!bytes) co_return std::unexpected(StorageError::internal("read part " + std::to_string(n) + ": " + bytes.error().text));
    total += bytes->size();
    if (total > s.size) co_return std::unexpected(StorageError::bad_request("assembled parts exceed the declared size"));
    auto waiting = (*writer)->wait_in_flight_below(kMaxPiecesInFlight);
    auto room = co_await std::move(waiting);
    if (!room) co_return std::unexpected(StorageError::internal("assemble: " + room.error().text));
    auto writing = (*writer)->write(std::move(*bytes));
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(StorageError::internal("assemble: " + written.error().text));
  }
  if (total != s.size) {
    auto aborting = (*writer)->abort();
    co_await std::move(aborting);
    co_return std::unexpected(StorageError::bad_request("assembled size does not match the declared size"));
  }
  auto finishing = (*writer)->finish();
  auto finished = co_await std::move(finishing);
  if (!finished) co_return std::unexpected(StorageError::internal("finish: " + finished.error().text));
  co_return std::expected<void, StorageError>{};
}

}  // namespace

boost::asio::awaitable<net::Reply> storage_upload_complete_handler(HubHandle hub, net::RequestContext& ctx) {
  auto read = read_upload_finish_req(ctx.request);
  if (!read) co_return std::move(read.error());
  const auto& id = *read;
  auto calling = upload_caller(hub, ctx.request);
  auto caller = co_await std::move(calling);
  if (!caller) co_return std::move(caller.error());
  auto cloud = caller->cloud;
  const auto* user = &caller->user;
  UploadSession session;
  switch (take_upload(*cloud, id, user->sub, session)) {
    case Taken::None: co_return net::json_error(http::status::not_found, "no such upload");
    case Taken::Foreign: co_return net::json_error(http::status::forbidden, "not your upload");
    case Taken::Mine: break;
  }
  const auto dest = object_key(user->sub, session.path);
  auto heading = cloud->store->head(dest);
  auto head = co_await std::move(heading);
  if (!head && !head.error().not_found) {
    auto discarding = discard_upload(cloud, id, std::move(session));
    co_await std::move(discarding);
    co_return cloud_api_error_reply(StorageError::internal("head: " + head.error().text));
  }
  std::optional<std::uint64_t> replaced;
  if (head) replaced = head->size;
  // Stored before the copy starts: a hub that stops during it settles the upload at start-up.
  auto marking = upload_record_save(*cloud, id, StoredUpload{session, unix_now(), replaced});
  co_await std::move(marking);
  auto ex = co_await boost::asio::this_coro::executor;
  CompletionGuard guard(ex, cloud, id, std::move(session), replaced.has_value());
  auto assembling = assemble(*cloud, id, guard.session(), dest);
  auto assembled = co_await std::move(assembling);
  auto s = guard.settle();
  if (!assembled) {
    auto discarding = discard_upload(cloud, id, std::move(s));
    co_await std::move(discarding);
    if (!replaced) {
      auto removing = cloud->store->remove(dest);
      co_await std::move(removing);
    }
    co_return cloud_api_error_reply(assembled.error());
  }
  auto deleting = delete_staged_parts(*cloud, user->sub, id, s.staged);
  co_await std::move(deleting);
  if (replaced) {
    auto releasing = cloud_usage_release(*cloud, user->sub, *replaced, 1);
    co_await std::move(releasing);
  }
  auto forgetting = upload_record_delete(*cloud, id);
  co_await std::move(forgetting);
  nlohmann::ordered_json body;
  body["ok"] = true;
  body["size"] = s.size;
  co_return net::json_reply(http::status::ok, body);
}

boost::asio::awaitable<net::Reply> storage_upload_abort_handler(HubHandle hub, net::RequestContext& ctx) {
  auto read = read_upload_finish_req(ctx.request);
  if (!read) co_return std::move(read.error());
  const auto& id = *read;
  auto calling = upload_caller(hub, ctx.request);
  auto caller = co_await std::move(calling);
  if (!caller) co_return std::move(caller.error());
  auto cloud = caller->cloud;
  const auto* user = &caller->user;
  UploadSession session;
  auto taken = take_upload(*cloud, id, user->sub, session);
  if (taken == Taken::Foreign) co_return net::json_error(http::status::forbidden, "not your upload");
  if (taken == Taken::Mine) {
    auto discarding = discard_upload(cloud, id, std::move(session));
    co_await std::move(discarding);
  }
  co_return net::json_reply(http::status::ok, nlohmann::json{{"ok", true}});
}

}  // namespace nilvo::signal_server
