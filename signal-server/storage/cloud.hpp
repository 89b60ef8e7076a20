#pragma once
// The hub's hosted storage core: configuration and plans, path rules and object keys, the
// accounting tables, the account checks of the storage routes, and the error reply.
//
// One request of a storage route runs in a fixed order: its input reader (query or body), the
// storage-off check (`hub->cloud` absent: 503), the account check (`cloud_auth_user` or
// `require_paid_plan`), the path rule (`validate_cloud_path`), then the route's own work. Storage
// failures become replies in one place, `storage_error_response`.
//
//   auto cloud = hub->cloud;                                  // std::shared_ptr<CloudState>
//   if (!cloud) co_return cloud_not_configured();
//   auto user = co_await require_paid_plan(hub, ctx.request); // 503 / 401 / 403
//   auto path = validate_cloud_path(query.path, false);       // 400 with the message
//   auto reserved = co_await cloud_usage_account(*cloud, user->sub, month_key(), size, 0, user->plan);
//   if (!reserved) co_return storage_error_response(reserved.error());
//
// Nothing here logs except cloud_config_from_env's start-up lines and storage_error_response,
// which logs an internal error's text (a warning); internal error texts never reach a reply.

#include "net/http_reply.hpp"
#include "net/router.hpp"
#include "pg/pool.hpp"
#include "runtime/mutex.hpp"
#include "signal-server/storage/cloud_store.hpp"
#include "signal-server/hub_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nilvo::signal_server {

// --- plans and limits ------------------------------------------------------------------------

enum class Plan { Free, Basic, Premium, Max };  // the tiers 0 to 3 of core::plan_tier

// "free", "basic", "premium", "max".
std::string_view plan_key(Plan plan);
// Trimmed, ASCII lower-cased: "basic", "premium", "max"; anything else (the empty text too) free.
Plan parse_plan(std::string_view text);

struct CloudLimits {
  std::uint64_t storage_bytes = 0;  // "storageBytes"
  std::uint64_t ingress_bytes = 0;  // "ingressBytes" per calendar month
  std::uint64_t egress_bytes = 0;   // "egressBytes" per calendar month
  friend bool operator==(const CloudLimits&, const CloudLimits&) = default;
};
nlohmann::ordered_json limits_json(const CloudLimits& limits);  // members in ascending order

// The built-in row of a plan.
CloudLimits builtin_plan_limits(Plan plan);
// NILVO_CLOUD_LIMITS: {"<plan>": {"storageBytes":..,"ingressBytes":..,"egressBytes":..} or [s,i,e]}.
std::expected<std::map<std::string, CloudLimits>, std::string> parse_cloud_limits(std::string_view text);

// --- configuration -----------------------------------------------------------------------------

// The hosted-storage settings as read from the environment (cloud_settings.cpp; trimmed, an
// empty value counts as unset).
struct CloudSettings {
  std::optional<std::string> dir;            // NILVO_CLOUD_DIR
  std::optional<std::string> s3_endpoint;    // NILVO_CLOUD_S3_ENDPOINT (read when dir is unset)
  std::optional<std::string> s3_key;         // NILVO_CLOUD_S3_KEY
  std::optional<std::string> s3_secret;      // NILVO_CLOUD_S3_SECRET
  std::string s3_bucket = "nilvo-cloud";     // NILVO_CLOUD_S3_BUCKET
  std::string s3_region = "us-east-1";       // NILVO_CLOUD_S3_REGION
  std::optional<std::string> limits;         // NILVO_CLOUD_LIMITS, raw
  std::string public_url;                    // NILVO_CLOUD_PUBLIC_URL, trailing "/" removed; empty: unset
  bool fixed_part_size = false;              // NILVO_CLOUD_PART_GEOMETRY == "fixed" (any case)
  std::uint64_t inflight_parts_user = 16;    // NILVO_CLOUD_INFLIGHT_PARTS_USER (0: no limit)
  std::uint64_t inflight_parts_global = 64;  // NILVO_CLOUD_INFLIGHT_PARTS_GLOBAL (0: no limit)
};
// The value trimmed of Unicode white space; none when unset, not UTF-8 or empty.
std::optional<std::string> env_nonempty(const char* name);
CloudSettings cloud_settings_from_env();
// "+8" -> 8; anything but digits with one optional leading "+" (fitting 64 bits) -> fallback.
std::uint64_t parse_inflight_limit(std::optional<std::string_view> text, std::uint64_t fallback);

// The part-staging gate's counters; admission (`part_staging_permit`) belongs to the part routes.
struct PartStagingGate {
  std::mutex lock;
  std::map<std::string, std::uint64_t> per_user;  // account subject -> parts being staged
  std::uint64_t global = 0;
  std::uint64_t user_limit = 16;    // 0: no limit
  std::uint64_t global_limit = 64;  // 0: no limit
};

// The landing locks of the accounts whose landing (cloud_landing) is held or awaited.
struct LandingLocks {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<runtime::Mutex>> accounts;
};

// Defined by the multipart-upload and share code, which fill these members.
struct CloudUploads;
struct ShareAttempts;

// The hub's hosted-storage state: built once at start-up, shared read-only by every storage
// route and the storage QUIC endpoint (the gate and the two tables have their own locks).
struct CloudState {
  std::shared_ptr<ObjectStore> store;
  std::shared_ptr<pg::Pool> pool;
  // Share links: public_url + "/s/" + token; empty: the hub's address as each request reached it,
  // + "/storage/s/" + token. The public routes answer under both "/storage/s/" and "/s/".
  std::string public_url;
  std::map<std::string, CloudLimits> limit_overrides;
  bool fixed_part_size = false;
  PartStagingGate part_limiter;
  std::shared_ptr<CloudUploads> uploads;           // multipart uploads in progress
  std::shared_ptr<ShareAttempts> share_attempts;   // recent wrong share passwords
  LandingLocks landings;
  // The schema is created at most once per process.
  std::atomic<bool> schema_ready{false};
  runtime::Mutex schema_lock;
};
using CloudConfig = CloudState;

// The override of the plan when the map names it, else the built-in row.
CloudLimits plan_limits(const CloudState& cloud, Plan plan);

// Builds the state from the settings: the store (local folder, else S3), the pool (none: storage
// off), the limits. Every problem is one "nilvo-signal: cloud..." line and gives none, except a
// bad NILVO_CLOUD_LIMITS (reported, ignored).
std::shared_ptr<CloudState> cloud_config_from_env(std::shared_ptr<pg::Pool> pool);
std::shared_ptr<CloudState> cloud_config_from_settings(const CloudSettings& settings, std::shared_ptr<pg::Pool> pool);

// --- paths and keys ---------------------------------------------------------------------------

// The normalised storage path, or the refusal text ("empty path", "path too long", ...).
std::expected<std::string, std::string> validate_cloud_path(std::string_view path, bool allow_root);
// "users/" + subject for a subject of ASCII letters, digits, ".", "_", "-" that does not begin
// with "x"; otherwise "users/x" + lower-case hex of its bytes. Distinct subjects never share a
// prefix (a plain subject never begins with "x", so it cannot meet a hex form).
std::string user_storage_prefix(std::string_view subject);
StorePath object_key(std::string_view subject, std::string_view path);
StorePath staged_part_key(std::string_view subject, std::string_view upload_id, std::uint32_t part);
// The user's name of one escaped listed segment (the escaped form when it does not decode safely).
std::string listed_relative_path(std::string_view listed);

// --- errors and accounting ----------------------------------------------------------------------

struct StorageError {
  enum class Kind { Quota, Traffic, BadRequest, Internal };
  Kind kind = Kind::Internal;
  std::uint64_t used = 0;
  std::uint64_t limit = 0;
  std::string text;  // traffic: "ingress"/"egress"; bad request: the message; internal: the detail

  static StorageError quota(std::uint64_t used, std::uint64_t limit) { return {Kind::Quota, used, limit, {}}; }
  static StorageError traffic(std::string kind, std::uint64_t used, std::uint64_t limit) {
    return {Kind::Traffic, used, limit, std::move(kind)};
  }
  static StorageError bad_request(std::string text) { return {Kind::BadRequest, 0, 0, std::move(text)}; }
  static StorageError internal(std::string text) { return {Kind::Internal, 0, 0, std::move(text)}; }
};
using CloudApiError = StorageError;

// 507 quota, 429 traffic, 400 bad request, 500 "storage backend error" (the detail is dropped).
net::HttpResponse storage_error_response(const StorageError& error);
inline net::HttpResponse cloud_api_error_reply(const StorageError& error) { return storage_error_response(error); }
// "quota <used>/<limit>", "<kind> <used>/<limit>", or the text (the QUIC refusal text).
std::string storage_error_text(const StorageError& error);

// 503 "cloud storage is not configured on this server".
net::HttpResponse cloud_not_configured();

// "YYYY-MM" of the UTC month now (January 1970 for a clock before 1970), or of `unix_seconds`.
std::string month_key();
std::string month_key_at(std::int64_t unix_seconds);
// A TEXT parameter.
inline pg::Param sql_text(std::string_view value) { return pg::text(value); }
// Clamped to 2^63 - 1 for a BIGINT parameter.
std::int64_t clamp_i64(std::uint64_t value);

// A pooled client on which the storage tables exist.
boost::asio::awaitable<std::expected<pg::Conn, StorageError>> cloud_db_client(CloudState& cloud);
// A statement that commits with a reservation or not at all: the record of what the bytes
// were reserved for, so that no reservation outlives a hub that stops in between.
struct ReservedWith {
  std::string sql;
  std::vector<pg::Param> params;
};
// Reserves `size` bytes and one object (storage quota, then the month's ingress) in one
// transaction whose row locks serialise one account's reservations; `with` runs in it last.
// `replaces`: the size of the object the upload overwrites (0 for a new name), released once the
// upload is done: the quota is checked against the net change.
boost::asio::awaitable<std::expected<void, StorageError>> cloud_usage_account(CloudState& cloud, std::string subject,
                                                                              std::string month, std::uint64_t size,
                                                                              std::uint64_t replaces, Plan plan,
                                                                              std::optional<ReservedWith> with = std::nullopt);
// Gives stored bytes and objects back (a delete, an overwrite); failures are swallowed.
boost::asio::awaitable<void> cloud_usage_release(CloudState& cloud, std::string subject, std::uint64_t bytes,
                                                 std::uint64_t objects);
// Adds `bytes` and `objects` (negative: gives them back; the counters stop at 0) in one statement,
// or, with `with`, in one transaction that runs it too; failures are swallowed.
boost::asio::awaitable<void> cloud_usage_change(CloudState& cloud, std::string subject, std::int64_t bytes,
                                                std::int64_t objects, std::optional<ReservedWith> with = std::nullopt);
// Undoes a reservation; the month keeps the ingress of the `received` bytes.
boost::asio::awaitable<void> cloud_usage_rollback(CloudState& cloud, std::string subject, std::string month,
                                                  std::uint64_t size, std::uint64_t received);
// The ingress part of cloud_usage_rollback alone: the month keeps only the `received` bytes of a
// reservation of `size` (nothing to do when they are equal).
boost::asio::awaitable<void> cloud_ingress_give_back(CloudState& cloud, std::string subject, std::string month,
                                                     std::uint64_t size, std::uint64_t received);
// Adds downloaded bytes to the month's egress (nothing for 0); failures are swallowed.
boost::asio::awaitable<void> cloud_add_egress(std::shared_ptr<CloudState> cloud, std::string subject,
                                              std::string month, std::uint64_t bytes);
// The plan upsert of the status and download paths; its outcome is ignored.
boost::asio::awaitable<void> cloud_record_plan(pg::Conn& conn, const std::string& subject, Plan plan);

// --- landings: the store steps that change what an account stores ---------------------------

// Held while one store step of an account lands (an upload's object appears, a file is deleted or
// moved): the account's next landing on this hub waits until it is dropped. What a step reads of
// the store under it (the object it replaces, the files it deletes) is still there when it acts,
// so the books take each change as the store shows it then, whatever runs beside it.
//
//   auto landing = co_await cloud_landing(cloud, sub);
//   auto old = co_await cloud.store->head(key);     // still the object the removal takes
//   ... remove, then cloud_usage_change(cloud, sub, -size, -1) ...
struct LandingGuard {
  std::shared_ptr<runtime::Mutex> mutex;
  runtime::Mutex::Guard held;
};
boost::asio::awaitable<LandingGuard> cloud_landing(CloudState& cloud, const std::string& subject);

// An upload whose reservation (cloud_usage_account) was made, at the point where its object is
// to appear at `key`.
struct UploadLanding {
  std::string subject;
  std::string month;
  StorePath key;
  std::uint64_t declared = 0;
  // The replaced size the reservation counted as given back; the quota is checked again when the
  // object then at the key is smaller (it changed in between).
  std::uint64_t credited = 0;
  CloudLimits limits;
  // The bytes of the upload that reached the hub: the month keeps their ingress when it fails.
  std::uint64_t received = 0;
  // Runs in one transaction with the change of the books, whatever the outcome.
  std::optional<ReservedWith> with;
};
// The store step that makes the object appear (a put, a multipart write's completion); it is
// told the size of the object it replaces (none: the key is free).
using LandingStep =
    std::function<boost::asio::awaitable<std::expected<void, StorageError>>(std::optional<std::uint64_t> replaced)>;
// An upload's body as the hub received it: whole (a small one), or in a multipart write of its
// key still to be finished.
struct ReceivedBody {
  std::unique_ptr<PartWriter> writer;
  std::string whole;
};
// The usual landing step: one put of the whole body, or the multipart write's completion (a
// failed one is aborted).
boost::asio::awaitable<std::expected<void, StorageError>> store_received_body(ObjectStore& store, const StorePath& key,
                                                                             ReceivedBody& body);
// Lands the upload with the account's landing held: the object the key holds then is what it
// replaces. Success: the books take the object as stored in place of the reservation and the
// replaced one. Failure (the step's error, a failed look at the key, or quota when the replaced
// object shrank and the upload no longer fits): the reservation goes back as cloud_usage_rollback
// gives it back, and what a failed step left at a free key is removed.
boost::asio::awaitable<std::expected<void, StorageError>> cloud_land_upload(CloudState& cloud, UploadLanding upload,
                                                                           LandingStep step);

// --- account checks ---------------------------------------------------------------------------

struct CloudUser {
  std::string sub;
  Plan plan = Plan::Free;
};
inline constexpr std::string_view kCloudNeedsAuthText = "cloud storage requires the hub to run with auth (NILVO_REQUIRE_AUTH)";
inline constexpr std::string_view kCloudFreePlanText =
    "Cloud storage is not included in the Free plan \u2014 upgrade to store files in the cloud";

// 503 without required sign-in; 401 "missing bearer token" / "invalid token: ..." / "token has no subject".
boost::asio::awaitable<std::expected<CloudUser, net::HttpResponse>> cloud_auth_user(HubHandle hub,
                                                                                   const net::HttpRequest& req);
// The same, and 403 kCloudFreePlanText for the free plan.
boost::asio::awaitable<std::expected<CloudUser, net::HttpResponse>> require_paid_plan(HubHandle hub,
                                                                                     const net::HttpRequest& req);

// The first steps of an owner route: hosted storage on (else 503), the caller signed in (503 /
// 401) and, for PaidPlan, not on the free plan (403).
enum class CloudGate { SignedIn, PaidPlan };
struct CloudCaller {
  std::shared_ptr<CloudState> cloud;
  CloudUser user;
};
boost::asio::awaitable<std::expected<CloudCaller, net::HttpResponse>> cloud_caller(HubHandle hub, const net::HttpRequest& req,
                                                                                  CloudGate gate);

// --- listing and download ---------------------------------------------------------------------

struct CloudEntry {
  std::string name;
  std::uint64_t size = 0;
  bool is_dir = false;
  std::int64_t modified = 0;  // files only
};
nlohmann::ordered_json entry_json(const CloudEntry& entry);  // isDir, modified (files), name, size
// One folder level of the owner's storage; `path` validated with the root allowed.
boost::asio::awaitable<std::expected<std::vector<CloudEntry>, StorageError>> cloud_list_dir(CloudState& cloud,
                                                                                           std::string subject,
                                                                                           std::string path);

// Serves one stored object: egress check of the owner (plan given, or read from the books),
// the download headers, the body, and the bytes sent added to the owner's egress. The whole
// object, always with 200: a Range header is not looked at, so no download is put together from
// pieces that may come from different versions of the object.
boost::asio::awaitable<net::Reply> cloud_download_object(std::shared_ptr<CloudState> cloud, StorePath key,
                                                         std::string owner, std::optional<Plan> plan,
                                                         std::string download_name);

// "attachment; filename=\"<ascii>\"; filename*=UTF-8''<percent-encoded>".
std::string content_disposition(std::string_view name);

// --- routes -----------------------------------------------------------------------------------

// The largest body of the single-request upload route, which reads it as it arrives: none of
// its own (the declared size bounds the body, the plan and quota bound the declared size).
inline constexpr std::uint64_t kCloudPutBodyLimit = UINT64_MAX;
// The largest JSON body of a storage route.
inline constexpr std::size_t kCloudJsonBodyLimit = 2ull * 1024 * 1024;

// The `path` and `dir` of a /storage/file or /storage/list query, or the 400 refusal.
struct FileQuery {
  std::string path;
  std::optional<std::uint8_t> dir;
};
std::expected<FileQuery, net::HttpResponse> read_file_query(std::string_view query);

// GET /storage/status, /storage/quic-info, /storage/list, /storage/file; POST /storage/mkdir,
// /storage/rename; PUT and DELETE /storage/file.
void mount_cloud_routes(net::Router& router, const HubHandle& hub);

}  // namespace nilvo::signal_server
