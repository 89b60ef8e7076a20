// The stored form of open multipart uploads (table `cloud_upload_sessions`), their loading at
// start-up, and the discard of an upload that ends without a file.
#include "signal-server/storage/cloud_upload.hpp"
#include "signal-server/tags/tag_request.hpp"

#include "runtime/task.hpp"

#include <boost/asio/this_coro.hpp>

#include <charconv>

namespace nilvo::signal_server {

namespace {

// Keeps a database row beside each open upload, so that a restarted hub can rebuild its registry,
// and clears up uploads that end without a file. Handlers pass through ensure_uploads_loaded,
// which reads the rows under a lock until one load succeeds; each row is then skipped, settled,
// discarded or made a live session. Rows are written either alone or as a statement handed to a
// change of the usage books, so that both commit together. What counts as staged after a restart
// is taken from the object store where it can be listed.
constexpr const char* kUploadSchema =
    "CREATE TABLE IF NOT EXISTS cloud_upload_sessions ("
    " upload_id TEXT PRIMARY KEY,"
    " owner_sub TEXT NOT NULL,"
    " record TEXT NOT NULL,"
    " updated_at BIGINT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_cloud_upload_sessions_owner ON cloud_upload_sessions (owner_sub);";

// Accepts a name only if the whole of it is a decimal number that fits 32 bits: "7" gives 7, while
// "7.tmp" stops short of the end and "4294967296" is out of range, so both give nullopt.
std::optional<std::uint32_t> part_number(std::string_view name) {
  std::uint32_t n = 0;
  if (name.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return n;
}

}  // namespace

// Builds the upsert without running it, so the opening of an upload can commit it with the
// reservation and upload_record_save can run it alone. On a conflict the owner column is left as
// it was.
ReservedWith upload_record_statement(const std::string& id, const StoredUpload& stored) {
  return ReservedWith{
      "INSERT INTO cloud_upload_sessions (upload_id, owner_sub, record, updated_at) VALUES ($1,$2,$3,$4) "
      "ON CONFLICT (upload_id) DO UPDATE SET record = EXCLUDED.record, updated_at = EXCLUDED.updated_at",
      {pg::text(std::string_view(id)), pg::text(std::string_view(stored.session.owner)),
       pg::text(std::string_view(encode_upload_record(stored))), pg::int8(static_cast<std::int64_t>(unix_now()))}};
}

// Takes its arguments by value, so the coroutine owns them while it is suspended. Nothing is
// reported back: without a connection the row keeps its former content and the caller goes on.
boost::asio::awaitable<void> upload_record_save(CloudState& cloud, std::string id, StoredUpload stored) {
  auto connecting = cloud_db_client(cloud);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return;
  auto statement = upload_record_statement(id, stored);
  auto saving = tag_query(*conn, statement.sql.c_str(), std::move(statement.params));
  co_await std::move(saving);
}

boost::asio::awaitable<void> upload_record_delete(CloudState& cloud, std::string id) {
  auto connecting = cloud_db_client(cloud);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return;
  auto deleting = tag_query(*conn, "DELETE FROM cloud_upload_sessions WHERE upload_id = $1", {pg::text(std::string_view(id))});
  co_await std::move(deleting);
}

// Copies the session under the registry lock and writes the copy after the lock is released. A
// session that is gone is not written, since the upsert would create a row for an upload that has
// ended.
boost::asio::awaitable<void> upload_record_refresh(CloudState& cloud, std::string id) {
  auto now = cloud_uploads(cloud).with(id, [](UploadSession* s) -> std::optional<UploadSession> {
    if (!s) return std::nullopt;
    return *s;
  });
  if (!now) co_return;
  auto saving = upload_record_save(cloud, std::move(id), StoredUpload{std::move(*now), std::nullopt, std::nullopt});
  co_await std::move(saving);
}

boost::asio::awaitable<std::expected<StoredParts, StoreError>> stored_upload_parts(CloudState& cloud,
                                                                                  const std::string& id,
                                                                                  const UploadSession& s) {
  auto prefix = StorePath::from_key(user_storage_prefix(s.owner) + "/.uploads/" + id);
  auto listing = cloud.store->list(prefix);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(listed.error());
  StoredParts out;
  for (const auto& meta : *listed) {
    auto n = part_number(meta.location.filename());
    // With a part_count of 3 only the numbers 0 to 2 pass, and the object must have exactly the
    // length expected for its number.
    if (!n || *n >= s.part_count || meta.size != expected_part_len(s, *n)) continue;
    // Different names can read as the same number, as "7" and "007" do, so only the object at the
    // key that staged_part_key builds is counted.
    if (meta.location != staged_part_key(s.owner, id, *n)) continue;
    if (out.numbers.insert(*n).second) out.bytes += meta.size;
  }
  co_return out;
}

ReservedWith upload_record_forget_statement(const std::string& id) {
  return ReservedWith{"DELETE FROM cloud_upload_sessions WHERE upload_id = $1", {pg::text(std::string_view(id))}};
}

// Decides from the stored object whether a completion that was cut off had landed. Both the
// abandoned request's guard and the start-up load end here. What cloud_landing returns is held to
// the end, so the look at the object and the change of the books fall under the same hold.
boost::asio::awaitable<void> settle_completion(std::shared_ptr<CloudState> cloud, std::string id, StoredUpload stored) {
  const auto& s = stored.session;
  auto locking = cloud_landing(*cloud, s.owner);
  auto landing = co_await std::move(locking);
  auto heading = cloud->store->head(object_key(s.owner, s.path));
  auto head = co_await std::move(heading);
  // The size alone would also match an older object of equal length, so the time must fit too:
  // with completing_at 1000, an object modified at 1003 is this upload's and one modified at 990
  // is not. The first test also guards the dereference in the last.
  const bool done = stored.completing_at && head && head->size == s.size &&
                    head->modified >= static_cast<std::int64_t>(*stored.completing_at);
  if (!done) {
    auto discarding = discard_upload(cloud, id, s);
    co_await std::move(discarding);
    co_return;
  }
  // The set is empty because delete_staged_parts also lists the upload's prefix and removes what
  // it finds there.
  auto deleting = delete_staged_parts(*cloud, s.owner, id, {});
  co_await std::move(deleting);
  // The row goes with the change, so a hub stopping in between gives nothing back twice.
  const auto replaced = stored.replaced_size;
  // The upload's own bytes stay booked from its reservation; only the replaced object is taken
  // off. A replaced size of 300 gives -300 and -1, and a free path gives 0 and 0, with the row
  // still deleted.
  auto changing = cloud_usage_change(*cloud, s.owner, replaced ? -clamp_i64(*replaced) : 0, replaced ? -1 : 0,
                                     upload_record_forget_statement(id));
  co_await std::move(changing);
}

namespace {

using StoredRows = std::vector<std::pair<std::string, std::string>>;

// The stored rows (id, record), the table made first; none when the database fails.
boost::asio::awaitable<std::optional<StoredRows>> stored_rows(CloudState& cloud) {
  StoredRows found;
  auto connecting = cloud_db_client(cloud);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return std::nullopt;
  auto schema_op = conn->run_script(kUploadSchema);
  auto schema = co_await std::move(schema_op);
  if (!schema) co_return std::nullopt;
  auto selecting = tag_query(*conn, "SELECT upload_id, record FROM cloud_upload_sessions", {});
  auto rows = co_await std::move(selecting);
  // A failure gives nullopt and not an empty list, because an empty list would count as a
  // successful load and no later request would try again.
  if (!rows) co_return std::nullopt;
  for (int r = 0; r < rows->rows(); ++r) found.emplace_back(std::string(rows->text(r, 0)), std::string(rows->text(r, 1)));
  co_return found;
}

// False when the stored sessions could not be read (the next upload request tries again).
boost::asio::awaitable<bool> load_uploads(std::shared_ptr<CloudState> cloud) {
  auto& uploads = cloud_uploads(*cloud);
  auto reading = stored_rows(*cloud);
  auto rows = co_await std::move(reading);
  if (!rows) co_return false;
  auto& found = *rows;
  const auto now = unix_now();
  for (auto& [id, text] : found) {
    // A session opened while an earlier load failed is live already.
    if (uploads.with(id, [](UploadSession* live) { return live != nullptr; })) continue;
    auto stored = decode_upload_record(text);
    // An unreadable row is left as it is: without its size nothing can be given back.
    if (!stored) continue;
    // This comes before the age test: an old upload whose landing finished must be settled as a
    // file, not discarded as expired.
    if (stored->completing_at) {
      auto settling = settle_completion(cloud, id, std::move(*stored));
      co_await std::move(settling);
      continue;
    }
    auto& s = stored->session;
    const auto since = std::max(s.created_at, s.last_active);
    // If the clock was set back, say now is 1000 and since is 1010, the difference is no age, so
    // the first test keeps the session.
    if (now > since && now - since > kUploadMaxAgeSecs) {
      auto discarding = discard_upload(cloud, id, std::move(s));
      co_await std::move(discarding);
      continue;
    }
    auto listing = stored_upload_parts(*cloud, id, s);
    auto parts = co_await std::move(listing);
    // The listing replaces the recorded set, so a number claimed by a request that the stop cut
    // off is free to be sent again. If the listing fails, the session keeps what its row held.
    if (parts) {
      s.staged = std::move(parts->numbers);
      s.staged_bytes = parts->bytes;
    }
    uploads.insert(id, std::move(s));
  }
  co_return true;
}

}  // namespace

// Loads the sessions only once the caller is known, so a refused request never starts a load.
// Without the load, an upload opened before a restart would be answered as unknown.
boost::asio::awaitable<std::expected<CloudCaller, net::HttpResponse>> upload_caller(HubHandle hub,
                                                                                   const net::HttpRequest& req) {
  auto calling = cloud_caller(std::move(hub), req, CloudGate::SignedIn);
  auto caller = co_await std::move(calling);
  if (!caller) co_return caller;
  auto loading = ensure_uploads_loaded(caller->cloud);
  co_await std::move(loading);
  co_return caller;
}

boost::asio::awaitable<void> ensure_uploads_loaded(std::shared_ptr<CloudState> cloud) {
  auto& uploads = cloud_uploads(*cloud);
  auto locking = uploads.load_lock.lock();
  // The guard is held across the whole load, so requests arriving together wait for one load and
  // then find `loaded` set, instead of each reading the rows.
  auto guard = co_await std::move(locking);
  if (uploads.loaded) co_return;
  auto loading = load_uploads(cloud);
  uploads.loaded = co_await std::move(loading);
}

// Begins the first load without waiting for a request. A request that comes in meanwhile waits on
// the same lock in ensure_uploads_loaded.
void start_cloud_uploads(boost::asio::any_io_executor ex, std::shared_ptr<CloudState> cloud) {
  cloud_uploads(*cloud);
  runtime::spawn_detached(std::move(ex), ensure_uploads_loaded(std::move(cloud)));
}

// --- discard -------------------------------------------------------------------------------------

boost::asio::awaitable<void> delete_staged_parts(CloudState& cloud, std::string subject, std::string upload_id,
                                                 std::set<std::uint32_t> staged) {
  // The known parts are removed first, so they are dealt with even when the listing below fails.
  // The listing then catches objects the set does not name.
  for (auto n : staged) {
    auto removing = cloud.store->remove(staged_part_key(subject, upload_id, n));
    co_await std::move(removing);
  }
  auto listing = cloud.store->list(StorePath::from_key(user_storage_prefix(subject) + "/.uploads/" + upload_id));
  auto listed = co_await std::move(listing);
  if (!listed) co_return;
  for (const auto& meta : *listed) {
    auto removing = cloud.store->remove(meta.location);
    co_await std::move(removing);
  }
}

// The session must already be out of the registry, or never have been in it, so that no other
// request can complete or discard it as well. The row goes last: while parts are being removed it
// still names the upload, and a start-up can resume the removal.
boost::asio::awaitable<void> discard_upload(std::shared_ptr<CloudState> cloud, std::string upload_id,
                                            UploadSession session) {
  auto deleting = delete_staged_parts(*cloud, session.owner, upload_id, session.staged);
  co_await std::move(deleting);
  std::uint64_t used = session.staged_bytes + session.failed_bytes;
  // A sum that wraps is smaller than either operand: UINT64_MAX - 1 plus 5 gives 3. The comparison
  // catches this and holds the total at the maximum.
  if (used < session.staged_bytes) used = UINT64_MAX;
  auto rolling = cloud_usage_rollback(*cloud, session.owner, session.month, session.size, used);
  co_await std::move(rolling);
  auto forgetting = upload_record_delete(*cloud, upload_id);
  co_await std::move(forgetting);
}

void discard_uploads_task(boost::asio::any_io_executor ex, std::shared_ptr<CloudState> cloud,
                          std::vector<std::pair<std::string, UploadSession>> removed) {
  // The lambda captures nothing and takes its data as parameters, because parameters are kept in
  // the coroutine's frame, while captures would go with the lambda object when this function
  // returns.
  auto task = [](std::shared_ptr<CloudState> cloud,
                 std::vector<std::pair<std::string, UploadSession>> removed) -> boost::asio::awaitable<void> {
    for (auto& [id, session] : removed) {
      auto discarding = discard_upload(cloud, id, std::move(session));
      co_await std::move(discarding);
    }
  };
  runtime::spawn_detached(ex, task(std::move(cloud), std::move(removed)));
}

}  // namespace nilvo::signal_server
