// Hosted storage: the landing lock of an account's store steps, and the landing of an upload
// with the change of the books it makes.
#include "signal-server/storage/cloud.hpp"

namespace nilvo::signal_server {

namespace {

using SizeAt = std::optional<std::uint64_t>;  // the object's size; none: the key is free

boost::asio::awaitable<std::expected<SizeAt, StorageError>> object_size(ObjectStore& store, const StorePath& key) {
  auto heading = store.head(key);
  auto head = co_await std::move(heading);
  if (head) co_return SizeAt(head->size);
  if (head.error().not_found) co_return SizeAt();
  co_return std::unexpected(StorageError::internal("head: " + head.error().text));
}

// The account's counted bytes (0 without a row).
boost::asio::awaitable<std::expected<std::uint64_t, StorageError>> counted_bytes(CloudState& cloud,
                                                                                const std::string& subject) {
  auto connecting = cloud_db_client(cloud);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto querying = conn->query("SELECT bytes FROM cloud_usage WHERE user_sub = $1", {sql_text(subject)});
  auto rows = co_await std::move(querying);
  if (!rows) co_return std::unexpected(StorageError::internal("pg: " + rows.error()));
  if (rows->rows() != 1) co_return 0;
  auto bytes = rows->int8(0, 0);
  co_return bytes && *bytes > 0 ? static_cast<std::uint64_t>(*bytes) : 0;
}

// The reservation was checked with `credited` bytes of the replaced object given back; when the
// object at the key now is smaller, the upload must still fit in its place.
boost::asio::awaitable<std::expected<void, StorageError>> still_fits(CloudState& cloud, const UploadLanding& upload,
                                                                    std::uint64_t replaced) {
  const auto limit = upload.limits.storage_bytes;
  if (limit == 0 || replaced >= upload.credited) co_return std::expected<void, StorageError>{};
  auto counting = counted_bytes(cloud, upload.subject);
  auto counted = co_await std::move(counting);
  if (!counted) co_return std::unexpected(std::move(counted.error()));
  // The books hold this upload's reservation already: what they would hold with it in place.
  const auto others = *counted - std::min(*counted, upload.declared);
  if (*counted - std::min(*counted, replaced) > limit) co_return std::unexpected(StorageError::quota(others, limit));
  co_return std::expected<void, StorageError>{};
}

std::int64_t counted_size(const SizeAt& size) { return size ? clamp_i64(*size) : 0; }

}  // namespace

boost::asio::awaitable<LandingGuard> cloud_landing(CloudState& cloud, const std::string& subject) {
  std::shared_ptr<runtime::Mutex> mutex;
  {
    std::lock_guard guard(cloud.landings.lock);
    auto& accounts = cloud.landings.accounts;
    for (auto it = accounts.begin(); it != accounts.end();) it = it->second.expired() ? accounts.erase(it) : std::next(it);
    auto& slot = accounts[subject];
    mutex = slot.lock();
    if (!mutex) {
      mutex = std::make_shared<runtime::Mutex>();
      slot = mutex;
    }
  }
  auto locking = mutex->lock();
  auto held = co_await std::move(locking);
  co_return LandingGuard{std::move(mutex), std::move(held)};
}

boost::asio::awaitable<std::expected<void, StorageError>> store_received_body(ObjectStore& store, const StorePath& key,
                                                                             ReceivedBody& body) {
  if (!body.writer) {
    auto putting = store.put(key, std::move(body.whole));
    auto put = co_await std::move(putting);
    if (!put) co_return std::unexpected(StorageError::internal("put: " + put.error().text));
    co_return std::expected<void, StorageError>{};
  }
  auto finishing = body.writer->finish();
  auto finished = co_await std::move(finishing);
  if (finished) co_return std::expected<void, StorageError>{};
  auto aborting = body.writer->abort();
  co_await std::move(aborting);
  co_return std::unexpected(StorageError::internal("finish: " + finished.error().text));
}

boost::asio::awaitable<std::expected<void, StorageError>> cloud_land_upload(CloudState& cloud, UploadLanding upload,
                                                                           LandingStep step) {
  auto locking = cloud_landing(cloud, upload.subject);
  auto landing = co_await std::move(locking);
  auto& store = *cloud.store;
  auto looking = object_size(store, upload.key);
  auto before = co_await std::move(looking);
  std::expected<void, StorageError> outcome;
  if (!before) {
    outcome = std::unexpected(std::move(before.error()));
  } else {
    auto checking = still_fits(cloud, upload, before->value_or(0));
    outcome = co_await std::move(checking);
  }
  const SizeAt was = before ? *before : SizeAt();
  SizeAt now = was;
  if (outcome) {
    auto stepping = step(was);
    outcome = co_await std::move(stepping);
    // A failed step at a free key leaves nothing there; no other landing can have put anything.
    if (!outcome && !was) {
      auto removing = store.remove(upload.key);
      (void)co_await std::move(removing);
    }
    auto after_op = object_size(store, upload.key);
    auto after = co_await std::move(after_op);
    if (after) now = *after;
    else if (outcome) now = upload.declared;
  }
  // The books trade the reservation for what the key holds now in place of what it held.
  const std::int64_t bytes = counted_size(now) - counted_size(was) - clamp_i64(upload.declared);
  const std::int64_t objects = std::int64_t(now.has_value()) - std::int64_t(was.has_value()) - 1;
  auto changing = cloud_usage_change(cloud, upload.subject, bytes, objects, std::move(upload.with));
  co_await std::move(changing);
  if (!outcome) {
    auto giving = cloud_ingress_give_back(cloud, upload.subject, upload.month, upload.declared, upload.received);
    co_await std::move(giving);
  }
  co_return outcome;
}

}  // namespace nilvo::signal_server
