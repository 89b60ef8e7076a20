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

// Streams the staged parts, in order, into `writer`; the assembled bytes must be the declared size.
boost::asio::awaitable<std::expected<void, StorageError>> copy_parts(CloudState& cloud, const std::string& id,
                                                                    const UploadSession& s, PartWriter& writer) {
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
    auto waiting = writer.wait_in_flight_below(kMaxPiecesInFlight);
    auto room = co_await std::move(waiting);
    if (!room) co_return std::unexpected(StorageError::internal("assemble: " + room.error().text));
    auto writing = writer.write(std::move(*bytes));
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(StorageError::internal("assemble: " + written.error().text));
  }
  if (total != s.size) co_return std::unexpected(StorageError::bad_request("assembled size does not match the declared size"));
  co_return std::expected<void, StorageError>{};
}

// A completion that has taken its upload out of the registry. If it ends without settling (the
// request abandoned on the way), the upload is settled in a task of its own: kept when its
// landing finished, else discarded, so the reservation goes back.
class CompletionGuard {
 public:
  CompletionGuard(boost::asio::any_io_executor ex, std::shared_ptr<CloudState> cloud, std::string id,
                  UploadSession session)
      : ex_(std::move(ex)), cloud_(std::move(cloud)), id_(std::move(id)), stored_{std::move(session), {}, {}} {}
  CompletionGuard(const CompletionGuard&) = delete;
  CompletionGuard& operator=(const CompletionGuard&) = delete;
  ~CompletionGuard() {
    if (settled_) return;
    runtime::spawn_detached(ex_, settle_completion(cloud_, id_, std::move(stored_)));
  }
  const UploadSession& session() const { return stored_.session; }
  // The landing began at `at`, replacing an object of `replaced` bytes (none: a free path).
  void landing(std::uint64_t at, std::optional<std::uint64_t> replaced) {
    stored_.completing_at = at;
    stored_.replaced_size = replaced;
  }
  const StoredUpload& stored() const { return stored_; }
  // The outcome is handled by the request itself from here on.
  UploadSession settle() {
    settled_ = true;
    return std::move(stored_.session);
  }

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<CloudState> cloud_;
  std::string id_;
  StoredUpload stored_;
  bool settled_ = false;
};

// Copies parts 0..part_count-1, in order, into a multipart write of the destination, which is
// left to be finished: the object appears at its key when it is.
boost::asio::awaitable<std::expected<std::unique_ptr<PartWriter>, StorageError>> assemble(
    CloudState& cloud, const std::string& id, const UploadSession& s, const StorePath& dest) {
  auto starting = cloud.store->start_multipart(dest, kPieceSize, kMaxPiecesInFlight);
  auto writer = co_await std::move(starting);
  if (!writer) co_return std::unexpected(StorageError::internal("multipart: " + writer.error().text));
  auto copying = copy_parts(cloud, id, s, **writer);
  auto copied = co_await std::move(copying);
  if (!copied) {
    auto aborting = (*writer)->abort();
    co_await std::move(aborting);
    co_return std::unexpected(std::move(copied.error()));
  }
  co_return std::move(*writer);
}

// The landing of an assembled upload: its row first says when the landing began and what it
// replaces (a hub stopping during it settles the upload at start-up), then the write finishes.
boost::asio::awaitable<std::expected<void, StorageError>> finish_assembled(CloudState& cloud, const std::string& id,
                                                                          CompletionGuard& guard, PartWriter& writer,
                                                                          std::optional<std::uint64_t> replaced) {
  guard.landing(unix_now(), replaced);
  auto marking = upload_record_save(cloud, id, guard.stored());
  co_await std::move(marking);
  auto finishing = writer.finish();
  auto finished = co_await std::move(finishing);
  if (finished) co_return std::expected<void, StorageError>{};
  auto aborting = writer.abort();
  co_await std::move(aborting);
  co_return std::unexpected(StorageError::internal("finish: " + finished.error().text));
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
  auto ex = co_await boost::asio::this_coro::executor;
  CompletionGuard guard(ex, cloud, id, std::move(session));
  auto assembling = assemble(*cloud, id, guard.session(), dest);
  auto writer = co_await std::move(assembling);
  if (!writer) {
    // Nothing reached the destination: whatever it holds stays.
    auto discarding = discard_upload(cloud, id, guard.settle());
    co_await std::move(discarding);
    co_return cloud_api_error_reply(writer.error());
  }
  const auto& s = guard.session();
  std::uint64_t arrived = s.staged_bytes + s.failed_bytes;
  if (arrived < s.staged_bytes) arrived = UINT64_MAX;
  // The row goes with the change of the books, whatever the outcome.
  auto landing = cloud_land_upload(*cloud,
                                   UploadLanding{s.owner, s.month, dest, s.size, s.credited, plan_limits(*cloud, user->plan),
                                                 arrived, upload_record_forget_statement(id)},
                                   [&](std::optional<std::uint64_t> replaced) {
                                     return finish_assembled(*cloud, id, guard, **writer, replaced);
                                   });
  auto landed = co_await std::move(landing);
  auto settled = guard.settle();
  auto deleting = delete_staged_parts(*cloud, user->sub, id, settled.staged);
  co_await std::move(deleting);
  if (!landed) co_return cloud_api_error_reply(landed.error());
  nlohmann::ordered_json body;
  body["ok"] = true;
  body["size"] = settled.size;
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
