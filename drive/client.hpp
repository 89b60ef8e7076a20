#pragma once
// The Google Drive client: the OAuth client configuration, the access token (refreshed from the
// integration's refresh token, cached until shortly before it expires, refreshed again after a
// 401), the one request procedure `drive_send`, file metadata, look-ups and listings, folders
// with their per-handle cache, resumable uploads, downloads and deletion.
//
// Every operation here blocks its thread (the requests go through the shared libcurl client's
// blocking fetch): callers on the runtime run them on the blocking pool, as the `nilvo s3`
// commands do. Copies of a DriveClient share one token cache, one folder cache and one folder
// lock. Errors are texts; no token is ever part of one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.hpp"

namespace nilvo::s3 {
class PlacementGate;  // s3/placement_gate.hpp
}

namespace nilvo::drive {

// --- configuration and tokens -------------------------------------------------------------------

struct OAuthConfig {
  std::string client_id;
  std::string client_secret;
};

// Both NILVO_GDRIVE_CLIENT_ID and NILVO_GDRIVE_CLIENT_SECRET, or the fixed "not configured" text.
std::expected<OAuthConfig, std::string> drive_oauth_config();
// Whether the storage provider with catalogue id `id` (s3/providers.hpp) can be used in this
// build: false only for "google-drive" when drive_oauth_config fails.
bool provider_available(std::string_view id);

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
};

using Form = std::vector<std::pair<std::string, std::string>>;

// The POST of `form` to the token endpoint (60-second limit).
net::HttpClientRequest token_http_request(const Form& form);
net::HttpClientOptions token_http_options();
// The reply-reading rules with `label`, into a TokenResponse.
std::expected<TokenResponse, std::string> read_token_reply(const net::HttpClientResponse& reply, std::string_view label);
// The same request to `url` (the handle's token endpoint); a plain http:// URL only on loopback.
std::expected<TokenResponse, std::string> token_request_to(net::HttpClient& http, std::string url, const Form& form,
                                                           std::string_view label);
// The request sent once (no retry): transport failures as "<label>: <client's text>".
std::expected<TokenResponse, std::string> google_token_request(net::HttpClient& http, const Form& form,
                                                               std::string_view label);
// expires_in - 120 s, at least 60 s; 3480 s without expires_in.
std::chrono::seconds token_lifetime(std::optional<std::uint64_t> expires_in);

// --- reply reading ---------------------------------------------------------------------------

// The first 600 characters (Unicode scalar values) of a text.
std::string truncate_text(std::string_view text);
// "<label>: HTTP <status> <reason> <body cut to 600 characters>".
std::string http_error_text(std::string_view label, long status, std::string_view body);
// The body as text (invalid UTF-8 replaced) when the status is 200-299, else http_error_text.
// JSON that does not decode gives "<label> parse: <reader's text> <body cut>".
std::expected<std::string, std::string> checked_body(const net::HttpClientResponse& reply, std::string_view label);

// --- file metadata ------------------------------------------------------------------------------

inline constexpr std::string_view kFolderMime = "application/vnd.google-apps.folder";

struct FileMeta {
  std::string id;
  std::string name;
  std::optional<std::string> mime_type;
  std::optional<std::string> size;
  std::optional<std::string> modified_time;

  bool is_folder() const { return mime_type && *mime_type == kFolderMime; }
};

enum class DriveKind { Any, Folder, File };

// Backslashes doubled, then every "'" preceded by a backslash: a value inside '...' of a Drive
// search expression.
std::string drive_query_escape(std::string_view value);
// "+"? digits within 64 bits; none otherwise.
std::optional<std::uint64_t> size_bytes(const FileMeta& meta);

std::expected<FileMeta, std::string> drive_read_meta(const net::HttpClientResponse& reply, std::string_view label);
std::expected<std::string, std::string> drive_read_id(const net::HttpClientResponse& reply, std::string_view label);
// A files.list reply: its files and its nextPageToken (empty when absent).
std::expected<std::pair<std::vector<FileMeta>, std::string>, std::string> read_file_list(
    const net::HttpClientResponse& reply, std::string_view label);

// --- the client handle ----------------------------------------------------------------------

struct DriveEndpoints {
  std::string api;     // the Drive API v3 base, e.g. https://www.googleapis.com/drive/v3
  std::string upload;  // the upload base, e.g. https://www.googleapis.com/upload/drive/v3/files
  std::string token;   // the OAuth token endpoint
};
// From drive/settings.hpp.
DriveEndpoints endpoints_from_settings();

// Waits of the Drive client; tests shorten them.
struct DriveTimings {
  std::chrono::milliseconds retry_wait{1000};  // first wait of drive_send, doubled once
  std::chrono::milliseconds upload_retry_wait{2000};  // first wait between upload attempts, doubled
  int upload_retries = 4;
  // The stall guards: how long a whole-file download waits for Drive's reply, and how long an
  // upload attempt or a download may go without moving a byte before it fails.
  std::chrono::milliseconds reply_wait{std::chrono::seconds(120)};
  std::chrono::milliseconds stall_limit{std::chrono::seconds(120)};
};

// How often a running transfer reports progress and checks for a stall.
inline constexpr std::chrono::milliseconds kProgressTick{200};

class DriveClient {
 public:
  DriveClient(OAuthConfig config, std::string refresh_token, std::shared_ptr<net::HttpClient> http,
              DriveEndpoints endpoints = endpoints_from_settings(), DriveTimings timings = {});

  const DriveEndpoints& endpoints() const;
  const DriveTimings& timings() const;
  net::HttpClient& http() const;

  // The folder cache: path (no leading or trailing "/") -> id and folder flag.
  std::optional<std::string> folder_cache_lookup(const std::string& path, DriveKind kind) const;
  void folder_cache_insert(const std::string& path, std::string id, bool is_folder) const;
  // Removes the path and everything below it.
  void folder_cache_forget(const std::string& path) const;
  // Held by folder-creating look-ups (shared by the copies of the handle).
  std::mutex& folder_lock() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  friend std::expected<std::string, std::string> drive_access_token(const DriveClient& client, bool force);
};

// The cached access token, or a fresh one from the refresh grant ("Google token refresh"); a
// failure ends with "\nIf the grant was revoked, edit the integration and sign in again.".
std::expected<std::string, std::string> drive_access_token(const DriveClient& client, bool force);

// One Drive request: `build` makes it anew for every attempt (bearer token added here). Up to
// three attempts on transport failures, 429 and 5xx (waits 1 s, 2 s), and one immediate resend
// with a forced token refresh after a first 401. The last reply is handed on, any status.
// `options.timeout` is the per-request limit; a body_sink or watch in `options` applies to each
// attempt. An attempt stopped by the watch is not repeated; `give_up`, asked before every retry
// and during its wait, ends the attempts early with the last outcome.
std::expected<net::HttpClientResponse, std::string> drive_send(const DriveClient& client,
                                                               const std::function<net::HttpClientRequest()>& build,
                                                               const net::HttpClientOptions& options,
                                                               std::string_view label,
                                                               const std::function<bool()>& give_up = {});
net::HttpClientOptions drive_options(std::chrono::milliseconds timeout = std::chrono::seconds(60));
// A request with these parts (no streamed body).
net::HttpClientRequest make_request(std::string method, std::string url,
                                    std::vector<std::pair<std::string, std::string>> headers = {},
                                    std::optional<std::string> body = std::nullopt);

// The account's e-mail address (about.get).
std::expected<std::string, std::string> drive_about(const DriveClient& client);

// --- look-ups, listings, folders ------------------------------------------------------------

std::expected<std::optional<FileMeta>, std::string> drive_find_child(const DriveClient& client, const std::string& parent_id,
                                                                     const std::string& name, DriveKind kind);
// Every child of the folder, page after page.
std::expected<std::vector<FileMeta>, std::string> drive_list(const DriveClient& client, const std::string& parent_id);
// The id at a path ("/"-trimmed), none when it does not exist; never creates anything.
std::expected<std::optional<std::string>, std::string> drive_resolve_path(const DriveClient& client,
                                                                          std::string_view path, DriveKind kind);
// The folder's id ("root" for the empty path); none when missing and `create` is false.
std::expected<std::optional<std::string>, std::string> drive_ensure_folder(const DriveClient& client,
                                                                          std::string_view path, bool create);
// The folder at the path from the Drive root, made with every missing folder above it (one
// already there is success).
std::expected<void, std::string> drive_make_folder(const DriveClient& client, std::string_view path);

struct WalkEntry {
  std::string path;
  std::uint64_t size = 0;
};
// Every non-folder file below the folder (depth first), paths prefixed with the folder path.
std::expected<std::vector<WalkEntry>, std::string> drive_walk_folder(const DriveClient& client, std::string_view path);

std::expected<void, std::string> drive_delete(const DriveClient& client, const std::string& id);
// Renames and/or moves a file or folder (files.update with addParents/removeParents).
std::expected<void, std::string> drive_move(const DriveClient& client, std::string_view from, std::string_view to);

// --- uploads -------------------------------------------------------------------------------

inline constexpr std::size_t kUploadChunk = 262144;

std::expected<std::string, std::string> drive_start_resumable_upload(const DriveClient& client,
                                                                     const std::optional<std::string>& existing_id,
                                                                     const std::string& parent_id,
                                                                     const std::string& name, std::uint64_t size);
std::expected<std::string, std::string> drive_upload_empty(const DriveClient& client, const std::string& parent_id,
                                                           const std::string& name,
                                                           const std::optional<FileMeta>& existing);
// The offset after a 308 status probe: the last number of "bytes=0-N" plus 1; 0 when absent.
std::expected<std::uint64_t, std::string> parse_probe_range(const std::optional<std::string>& range);

using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// One local file to a Drive path (its folders created when missing; an existing file of the
// same name gets the new content): an upload session sent from the offset the server reports
// after an interrupted attempt. Progress starts at (0, size). Any attempt that does not end
// with the file's id (a refused status, a lost connection, a stall) is tried again, up to four
// times, after 2, 4, 8 and 16 s and a status probe of the session; the last attempt's text is
// the error ("upload stream: HTTP <status> <body>", "upload stream: <why>", the stall text).
// A probe answered 404 or 410 ends it ("the upload session expired — retry the upload"); a
// file that shrank ends it at once. Returns the file's id.
std::expected<std::string, std::string> drive_upload_file(const DriveClient& client, const std::filesystem::path& local,
                                                          std::string_view drive_path, const Progress& progress = {});
// An in-memory payload in one attempt (the autotune probe file).
std::expected<std::string, std::string> drive_probe_upload(const DriveClient& client, std::string_view path,
                                                           std::string_view payload);

// --- downloads ----------------------------------------------------------------------------

inline constexpr std::uint64_t kRangeLength = 16777216;
inline constexpr std::string_view kDownloadCancelled = "download: cancelled";

// One byte range [start, end) of a file into memory, its bytes added to `counter` as they come.
// It fails with the stall text once `counter` stands still for the stall limit.
std::expected<std::string, std::string> drive_ranged_download(const DriveClient& client, const std::string& file_id,
                                                              std::uint64_t start, std::uint64_t end,
                                                              std::atomic<std::uint64_t>& counter);
// One Drive file into `local`: written to a temporary file beside it and renamed over `local`
// only when every byte of the file's size has arrived. A short or long body is an error and
// leaves nothing under `local` (an existing file there is kept as it was). A reply that takes
// longer than the reply wait, or a transfer that moves no byte for the stall limit, fails.
// Uploads fail an attempt that moves no byte for the stall limit and go on from what the
// session holds. Once `cancel` (when given) is set, the transfer stops at its next chunk or
// within about a second of waiting, starts no further request and fails with
// kDownloadCancelled, its temporary file removed. With `gate`, the file takes its name only
// through it (s3/placement_gate.hpp).
std::expected<void, std::string> drive_download(const DriveClient& client, std::string_view path,
                                                const std::filesystem::path& local, const Progress& progress,
                                                std::size_t parallelism, const std::atomic<bool>* cancel = nullptr,
                                                s3::PlacementGate* gate = nullptr);

}  // namespace nilvo::drive
