#pragma once
// Multipart uploads of the hosted storage: the session of one open upload, the registry of open
// uploads, the part geometry, the staging permit of a part in flight and the stored form of a
// session.
//
// A session lives in memory (the registry) and, so that it survives a restart of the hub, as one
// row of `cloud_upload_sessions` written at init, after each part and when a completion starts.
// At start-up the rows come back into the registry (the stored parts found in the object store),
// rows older than the sweep's age are discarded, and a completion the hub did not finish is
// settled: kept when the assembled object is there, else discarded. A session's age counts from
// its last part, so the sweep never removes an upload that is still moving, nor one with a part
// in flight.

#include "signal-server/storage/cloud.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nilvo::signal_server {

inline constexpr std::uint64_t kMinPartSize = 4ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxPartSize = 16ull * 1024 * 1024;
inline constexpr std::uint64_t kUploadMaxAgeSecs = 21600;
inline constexpr std::size_t kUploadsPerAccount = 32;
inline constexpr std::uint32_t kUploadStrikeLimit = 8;

struct UploadSession {
  std::string owner;
  std::string path;                // normalised, never empty
  std::string month;               // "YYYY-MM" whose ingress init charged
  std::uint64_t size = 0;          // >= 1
  std::uint64_t part_size = 0;     // kMinPartSize..kMaxPartSize
  std::uint32_t part_count = 0;    // ceil(size / part_size)
  std::uint64_t created_at = 0;    // Unix seconds
  std::set<std::uint32_t> staged;  // claimed (being received) or stored
  std::uint64_t staged_bytes = 0;
  std::uint64_t failed_bytes = 0;
  std::uint32_t strikes = 0;
  // The replaced size init's reservation counted as given back (the completion checks it again).
  std::uint64_t credited = 0;
  // Not part of the reply records: the last part activity (Unix seconds) and the parts being
  // received now; the sweep spares a session with either fresh.
  std::uint64_t last_active = 0;
  std::uint32_t in_flight = 0;
};

// Bytes of part n: min(part_size, size - n * part_size), 0 past the end.
std::uint64_t expected_part_len(const UploadSession& s, std::uint32_t n);

// The part size without the fixed geometry, from the size (>= 1) and the client's preference.
std::uint64_t adaptive_part_size(std::uint64_t size, std::optional<std::uint64_t> max_part_size);
// 16 MiB with `fixed`, else adaptive_part_size.
std::uint64_t upload_part_size(bool fixed, std::uint64_t size, std::optional<std::uint64_t> max_part_size);
// ceil(size / part_size); nullopt above 4294967295 parts.
std::optional<std::uint32_t> upload_part_count(std::uint64_t size, std::uint64_t part_size);

// The registry of open uploads: one mutex, held only for map work.
struct CloudUploads {
  std::mutex lock;
  std::unordered_map<std::string, UploadSession> sessions;

  // Runs `fn(UploadSession*)` under the lock (nullptr when the id is not registered).
  template <class F>
  auto with(std::string_view id, F&& fn) {
    std::lock_guard guard(lock);
    auto it = sessions.find(std::string(id));
    return fn(it == sessions.end() ? static_cast<UploadSession*>(nullptr) : &it->second);
  }
  std::optional<UploadSession> remove(std::string_view id);
  void insert(std::string id, UploadSession session);
  std::size_t count_owned(std::string_view owner);
  // Removes the sessions idle for more than kUploadMaxAgeSecs with no part in flight.
  std::vector<std::pair<std::string, UploadSession>> sweep_expired(std::uint64_t now);

  // Start-up: the stored sessions are loaded once (the first upload request waits for it).
  runtime::Mutex load_lock;
  bool loaded = false;
};

// The registry and the share-attempt map of a CloudState, made when missing.
CloudUploads& cloud_uploads(CloudState& cloud);

// The declared body length: "x-nilvo-size", else Content-Length; visible ASCII and tab only,
// trimmed, decimal with at most one "+", fitting 64 bits; else none.
std::optional<std::uint64_t> declared_size_header(const net::HttpRequest& req);

// One part in flight: a unit of the hub-wide and the account's staging counts, given back once
// when the permit ends, however its request ends.
class PartStagingPermit {
 public:
  PartStagingPermit(std::shared_ptr<CloudState> cloud, std::string subject);
  PartStagingPermit(PartStagingPermit&& other) noexcept;
  PartStagingPermit& operator=(PartStagingPermit&&) = delete;
  PartStagingPermit(const PartStagingPermit&) = delete;
  ~PartStagingPermit();

 private:
  std::shared_ptr<CloudState> cloud_;
  std::string subject_;
};
enum class StagingRefusal { Global, PerAccount };
std::expected<PartStagingPermit, StagingRefusal> part_staging_permit(std::shared_ptr<CloudState> cloud,
                                                                    const std::string& subject);
// 503 (global) / 429 (account), header x-nilvo-busy "1", {"busy":true,"error":..,"retryAfterMs":500}.
net::HttpResponse staging_busy_reply(StagingRefusal refusal);

// --- stored sessions -------------------------------------------------------------------------

// One row of `cloud_upload_sessions`: the session (without its claims) and, once a completion
// has started, when it started and the size of the object it replaces (none: a free path).
struct StoredUpload {
  UploadSession session;
  std::optional<std::uint64_t> completing_at;
  std::optional<std::uint64_t> replaced_size;
};
// The row's `record` text (compact JSON) and back. The reader refuses anything that breaks the
// session's invariants (part size, part count, month form, empty owner or path).
std::string encode_upload_record(const StoredUpload& stored);
std::expected<StoredUpload, std::string> decode_upload_record(std::string_view text);

// The statement that stores (or replaces) the row of upload `id`.
ReservedWith upload_record_statement(const std::string& id, const StoredUpload& stored);
// The stored form, written through; failures are swallowed (the session still lives in memory).
boost::asio::awaitable<void> upload_record_save(CloudState& cloud, std::string id, StoredUpload stored);
boost::asio::awaitable<void> upload_record_delete(CloudState& cloud, std::string id);
// The session as it is now in the registry, saved (nothing when it is gone).
boost::asio::awaitable<void> upload_record_refresh(CloudState& cloud, std::string id);
// Loads the stored sessions into the registry once per process; settles unfinished completions
// and discards sessions past their age.
boost::asio::awaitable<void> ensure_uploads_loaded(std::shared_ptr<CloudState> cloud);
// Hub start-up: makes the registry and the share-attempt map, and loads the stored sessions in
// a task of its own.
void start_cloud_uploads(boost::asio::any_io_executor ex, std::shared_ptr<CloudState> cloud);

// The whole parts stored for an upload (objects named by a part number below part_count, of that
// part's expected length), and their bytes.
struct StoredParts {
  std::set<std::uint32_t> numbers;
  std::uint64_t bytes = 0;
};
boost::asio::awaitable<std::expected<StoredParts, StoreError>> stored_upload_parts(CloudState& cloud,
                                                                                  const std::string& id,
                                                                                  const UploadSession& s);

// --- discard ---------------------------------------------------------------------------------

// Deletes the upload's staged objects (the claimed numbers, then whatever its folder holds).
boost::asio::awaitable<void> delete_staged_parts(CloudState& cloud, std::string subject, std::string upload_id,
                                                 std::set<std::uint32_t> staged);
// A completion that began (its row holds when and what it replaced) and was not seen to end:
// kept when the object at the destination has the declared size and was written after the
// completion began, its replaced object then given back; otherwise the upload is discarded.
boost::asio::awaitable<void> settle_completion(std::shared_ptr<CloudState> cloud, std::string id, StoredUpload stored);
// The statement that forgets the stored row of upload `id`.
ReservedWith upload_record_forget_statement(const std::string& id);
// Deletes the staged objects, rolls the reservation back, forgets the stored row.
boost::asio::awaitable<void> discard_upload(std::shared_ptr<CloudState> cloud, std::string upload_id,
                                            UploadSession session);
// Runs discard_upload for each pair, one after the other, as a task of its own.
void discard_uploads_task(boost::asio::any_io_executor ex, std::shared_ptr<CloudState> cloud,
                          std::vector<std::pair<std::string, UploadSession>> removed);

// --- requests ------------------------------------------------------------------------------

// cloud_caller (cloud.hpp), then the stored sessions loaded: the first steps of the upload routes
// that act on an open upload.
boost::asio::awaitable<std::expected<CloudCaller, net::HttpResponse>> upload_caller(HubHandle hub,
                                                                                   const net::HttpRequest& req);

// --- routes ----------------------------------------------------------------------------------

// POST /storage/upload/init, GET /storage/upload/status, PUT /storage/upload/part,
// POST /storage/upload/complete, POST /storage/upload/abort.
void mount_cloud_upload_routes(net::Router& router, const HubHandle& hub);

}  // namespace nilvo::signal_server
