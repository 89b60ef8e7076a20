#pragma once
// The S3 client: signed requests on the shared HTTP client, and the operations built on them
// (listing, whole and multipart uploads with a resume journal, ranged parallel downloads).
//
// Blocking calls: run them on the blocking pool (`co_await runtime::run_blocking(...)`). The
// parallel steps (parts, ranges) run on the blocking pool through runtime::parallel_for.
//
// Every length is checked: a HEAD without a length, a body shorter or longer than its
// Content-Length or than the range asked for, or a range answered with the whole object fail
// the download, and nothing is left under the final name (data goes to a temporary file in
// the target's folder, renamed over the target only once complete and flushed).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "s3/profiles.hpp"
#include "s3/sigv4.hpp"
#include "s3/xml.hpp"

namespace nilvo::s3 {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

struct SignedRequest {
  std::string method = "GET";
  std::optional<std::string> key;  // none: the bucket itself
  QueryPairs query;
  std::string payload_hash = std::string(kEmptyPayloadHash);
  std::optional<std::string> body;
  std::optional<ByteRange> range;
  std::vector<std::pair<std::string, std::string>> extra_headers;  // unsigned (content-type)
  // x-amz-* headers, signed with the request (checksum, copy source); lower-case names.
  std::vector<std::pair<std::string, std::string>> signed_headers;
  // The reply body bound, when not the client's (a ranged read of a large object: libcurl
  // checks its bound against the object's total size in Content-Range).
  std::optional<std::size_t> max_body;
  // A body read from a range of an open file as it is sent, in place of `body` (a part is never
  // held whole). A file that ends early fails the request.
  struct FileBody {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  std::optional<FileBody> body_file{};
  // A 2xx reply body written as it arrives into an open file from `offset` on, in place of the
  // reply's `body`: at most `length` bytes are written; `*received` counts every byte of the
  // body (more than `length` when the reply is too long). `accept`, when set, is asked before the
  // first byte is written with the reply's status and headers and gives an error text to refuse
  // it (the request then fails with that text).
  struct FileSink {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t* received = nullptr;
    std::function<std::optional<std::string>(long status,
                                             const std::vector<std::pair<std::string, std::string>>& headers)>
        accept{};
    // Told how many bytes of the range are in the file, each megabyte or so and at its end.
    std::function<void(std::uint64_t written)> written{};
  };
  std::optional<FileSink> reply_file{};
};

// A request in one call: method, key (none: the bucket), query, and optionally a body with
// its payload hash and a range.
SignedRequest s3_request(std::string method, std::optional<std::string> key = std::nullopt,
                         QueryPairs query = {}, std::optional<std::string> body = std::nullopt,
                         std::string payload_hash = std::string(kEmptyPayloadHash),
                         std::optional<ByteRange> range = std::nullopt);

// Receives the pages of a listing in order; false stops the listing.
using ListPageSink = std::function<bool(ListPage page)>;

struct ObjectHead {
  std::uint64_t size = 0;
  std::string etag;
  std::int64_t modified = 0;  // Unix seconds of Last-Modified; 0 when not given
};

// Progress of one transfer; counters are updated from several threads.
struct TransferProgress {
  std::atomic<std::uint64_t> bytes{0};
  // Bytes in all, once known (a folder transfer sets it once it has listed what it moves).
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint32_t> parts_sent{0};
  std::atomic<std::uint32_t> parts_reused{0};
  // Bytes a resumed upload found stored already (set once, before the remaining parts go).
  std::atomic<std::uint64_t> bytes_reused{0};
  // Set by the caller to stop between parts; the upload keeps its journal (resumable).
  std::atomic<bool> cancel{false};

  // Downloads saved whose bytes could not be checked (s3/object_check.hpp): counted, with the
  // first one's key and why, for the front end to say once.
  void note_unverified(const std::string& key, const std::string& why);
  std::uint32_t unverified() const;
  // The first such download's key and why; none before one.
  std::optional<std::pair<std::string, std::string>> first_unverified() const;

 private:
  mutable std::mutex unverified_mutex_;
  std::uint32_t unverified_ = 0;
  std::string unverified_key_, unverified_why_;
};

// Finishes downloaded files in batches: a download whose options name one hands its complete
// temporary file over instead of flushing (fsync) and renaming it before it returns. Once
// `batch` files wait, they are flushed together (on ext4 and XFS every file's data is written
// out and one flush commits the batch, where a flush per file pays a journal commit and a disk
// cache flush each time; elsewhere each file is flushed), then renamed into place. finish()
// does the last batch and gives the first failure. Until its batch runs a file is not under
// its final name; a failed batch leaves none of its files behind.
class DeferredCommits {
 public:
  // Closes the file and puts it under its final name, flushing it first when told to.
  using Rename = std::move_only_function<std::expected<void, std::string>(bool flush)>;
  explicit DeferredCommits(std::size_t batch = 64);
  ~DeferredCommits();
  DeferredCommits(const DeferredCommits&) = delete;
  DeferredCommits& operator=(const DeferredCommits&) = delete;

  // `fd`: the file's open descriptor, open until `rename` runs.
  void add(int fd, Rename rename);
  std::expected<void, std::string> finish();

 private:
  struct Pending {
    int fd;
    Rename rename;
  };
  void run(std::vector<Pending>& files);

  std::size_t batch_;
  std::mutex mutex_;
  std::vector<Pending> pending_;
  std::optional<std::string> error_;
};

class Client;
class PlacementGate;  // s3/placement_gate.hpp

// The per-address traffic of an integration's latest transfer over local addresses, read while
// it runs (the command line's per-interface report, the daemon's status). Shared by the copies
// of one integration; readers and `begin_interface_stats` hold the mutex.
struct InterfaceStats {
  mutable std::mutex mutex;
  std::vector<std::string> addresses;
  std::vector<std::shared_ptr<std::atomic<std::uint64_t>>> counters;  // bytes, one per address
  std::chrono::steady_clock::time_point started{};
};

// Replaces the record with these addresses, one zeroed counter each and the current instant;
// gives the counters for the transfer to add its bytes to.
std::vector<std::shared_ptr<std::atomic<std::uint64_t>>> begin_interface_stats(InterfaceStats& stats,
                                                                               const std::vector<std::string>& interfaces);

// One lane of a transfer spread over local addresses: a client whose connections leave from
// one address, and that address's byte counter.
struct BoundClient {
  std::shared_ptr<const Client> client;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes;
};

// The S3 client's geometry: a file of up to 16 MiB goes up in one request, a larger one in
// parts of 16 MiB; a download goes in ranges of 16 MiB.
inline constexpr std::uint64_t kS3PartSize = 16ull * 1024 * 1024;
// The other object stores' upload of a file: one put up to 8 MiB, else parts of 5 MiB (or the
// store's own part size); their downloads range as S3's, above 16 MiB.
inline constexpr std::uint64_t kStoreSinglePutLimit = 8ull * 1024 * 1024;
inline constexpr std::uint64_t kStorePartSize = 5ull * 1024 * 1024;

struct TransferOptions {
  // Multipart part / download range size, and the largest file sent in one request; unset,
  // the route's own (above).
  std::optional<std::uint64_t> part_size;
  std::optional<std::uint64_t> multipart_threshold;
  std::size_t parallelism = 4;
  // The folder of the upload journals; empty: `s3_multipart` of the profile folder.
  std::filesystem::path journal_dir;
  // A download's object size as a listing just gave it: no HEAD request goes first. A reply
  // that shows another size (the object changed since) has the download start over with one.
  std::optional<std::uint64_t> known_size;
  // Set: a finished download's flush and rename are left to it (see DeferredCommits).
  DeferredCommits* commits = nullptr;
  // Set: a finished download takes its final name only through the gate (its flush before);
  // once the gate is shut the file is dropped unplaced and the download fails ("<target>:
  // cancelled"), a folder's waiting files too.
  PlacementGate* gate = nullptr;
  // Not empty: part or range i (from 0) goes out through lane i modulo the lane count and adds
  // its bytes to that lane's counter (a single-request upload goes through the first lane);
  // the other requests go through the client the transfer was called on.
  std::vector<BoundClient> spread;
};

class Client {
 public:
  Client(Profile profile, std::string secret, std::shared_ptr<net::HttpClient> http = nullptr,
         net::HttpClientOptions http_options = {});

  const Profile& profile() const { return profile_; }

  // One client per local address, in order, each with this client's profile, secret and
  // options and its own connections, bound to that address. No addresses: this client alone.
  // Error: "build client bound to <address>: <why>" (not an IP address, or not one of this
  // machine's); nothing is sent.
  std::expected<std::vector<std::shared_ptr<const Client>>, std::string> bound_clients(
      const std::vector<std::string>& addresses) const;

  // Signs and sends; every status comes back. Errors: the endpoint's text, or
  // "request <key>: <client error>".
  std::expected<net::HttpClientResponse, std::string> signed_request(const SignedRequest& request) const;

  // Success when created or already there (409). Errors: "create-bucket request failed: <why>",
  // "create bucket failed: <status> <reason phrase> <body trimmed>" ("403 Forbidden <Error>…").
  std::expected<void, std::string> create_bucket() const;
  std::expected<void, std::string> bucket_exists() const;  // the readiness check
  // One listing request for at most one key below `prefix`, its reply read: whether the bucket
  // can be listed there. Errors as list_objects gives them ("list <bucket>: ...").
  std::expected<void, std::string> list_first(const std::string& prefix) const;
  std::expected<ObjectHead, std::string> head_object(const std::string& key) const;
  std::expected<void, std::string> put_object(const std::string& key, std::string body) const;
  std::expected<std::string, std::string> get_object(const std::string& key) const;
  std::expected<void, std::string> delete_object(const std::string& key) const;
  // Server-side copy within the bucket.
  std::expected<void, std::string> copy_object(const std::string& from, const std::string& to) const;
  // Every object under `prefix` (all pages); with a delimiter, the common prefixes too.
  std::expected<ListPage, std::string> list_objects(const std::string& prefix,
                                                    const std::string& delimiter = {}) const;
  // The same page by page, each handed to `sink` as soon as it is read (the next one is asked
  // for after `sink` returns); `sink` returning false ends the listing there, successfully.
  std::expected<void, std::string> list_object_pages(const std::string& prefix, const std::string& delimiter,
                                                     const ListPageSink& sink) const;

  // A local file to `key`: one PUT up to the threshold, else a resumable multipart upload with
  // a journal (s3/journal.hpp) of this profile and key. A failed part, a failed or refused
  // completion request, a cancel or a crash leave the stored upload and its journal, and the
  // next call with the file unchanged resumes it, sending only the parts the server does not
  // list; a changed file has the old upload aborted and starts over; a listing that fails starts
  // over. A completion answered with a success status and an Error document aborts the upload
  // and drops the journal.
  // Without a journal folder (or a journal that cannot be written) the upload goes on without.
  std::expected<void, std::string> upload_file(const std::filesystem::path& source, const std::string& key,
                                               const TransferOptions& options,
                                               TransferProgress* progress = nullptr) const;
  // Bytes held in memory to `key`: one PUT up to `single_put_limit`, else a multipart upload in
  // parts of `part_size` with at most `parallelism` parts in flight (no journal: nothing to
  // resume from).
  std::expected<void, std::string> upload_buffer(const std::string& key, std::string_view data,
                                                 std::uint64_t single_put_limit, std::uint64_t part_size,
                                                 std::size_t parallelism) const;
  // The SHA-256 checksum (base64) an upload of `data` carries; none unless the profile asks
  // for checksums.
  std::optional<std::string> checksum_of(std::string_view data) const;
  // Starts a multipart upload of `key` (with the SHA-256 checksum algorithm when the profile
  // asks for checksums): its upload id.
  std::expected<std::string, std::string> initiate_multipart(const std::string& key) const;
  // Abandons the multipart upload `upload_id` of `key` (DELETE with the upload id): the
  // request's error when it cannot be sent; any reply, whatever its status, counts as done.
  std::expected<void, std::string> abort_multipart(const std::string& key, const std::string& upload_id) const;
  // The parts the server holds of the multipart upload `upload_id` of `key`, page by page: while
  // a page says IsTruncated "true" and names a NextPartNumberMarker, the next request carries
  // that text, unchanged, as "part-number-marker". `gone`: the server does not know the upload
  // (404 on the first page). `complete` is false, and the parts read so far are dropped, when a
  // page is refused (a server without a part listing) or the markers go round in a circle.
  struct PartListing {
    std::map<std::uint32_t, MultipartPart> parts;
    bool complete = false;
    bool gone = false;
  };
  std::expected<PartListing, std::string> list_parts(const std::string& key, const std::string& upload_id) const;
  // The bytes of one range of `key`; the number of body bytes.
  std::expected<std::uint64_t, std::string> get_range(const std::string& key, ByteRange range) const;

  // `key` to a local file, in parallel ranges when larger than one part. Its size comes from a
  // HEAD (unless the options know it): one answered outside 2xx fails with "head <key>: <status>
  // <reason phrase>", and one without a length that reads as a number gives an object of 0
  // bytes. A range answered outside 2xx fails with "get range <first>-<last>: <status> <reason
  // phrase>". An object of 0 bytes over the options' lanes (local addresses) is saved as an
  // empty file with no GET; otherwise it is asked for whole and checked (fetch_empty).
  std::expected<void, std::string> download_file(const std::string& key, const std::filesystem::path& target,
                                                 const TransferOptions& options,
                                                 TransferProgress* progress = nullptr) const;

 private:
  // The `size`-byte object into a temporary file beside `target`, then renamed (or handed to
  // the options' commits); `other_object` tells a reply that showed another object.
  std::expected<void, std::string> fetch_to_file(const std::string& key, const std::filesystem::path& target,
                                                 std::uint64_t size, const TransferOptions& options,
                                                 TransferProgress& progress, bool& other_object) const;
  // The size a HEAD of `key` gives a download (see download_file).
  std::expected<std::uint64_t, std::string> download_size(const std::string& key) const;
  // The same for an object said to be empty.
  std::expected<void, std::string> fetch_empty(const std::string& key, TransferProgress& progress,
                                               bool& other_object) const;
  std::expected<std::optional<std::string>, std::string> checksum_of_range(int fd, std::uint64_t offset,
                                                                          std::uint64_t length,
                                                                          const std::filesystem::path& path) const;
  std::expected<net::HttpClientResponse, std::string> expect_ok(const SignedRequest& request,
                                                                std::string_view what) const;
  std::expected<void, std::string> multipart_upload(const std::filesystem::path& source,
                                                    const std::string& key, std::uint64_t size,
                                                    const TransferOptions& options,
                                                    TransferProgress& progress) const;

  Profile profile_;
  std::string secret_;
  std::shared_ptr<net::HttpClient> http_;
  net::HttpClientOptions http_options_;
};

// The CompleteMultipartUpload document of the parts (number to ETag), in part order, with each
// part's SHA-256 checksum where `checksums` holds one.
std::string completion_document(const std::map<std::uint32_t, std::string>& parts,
                                const std::map<std::uint32_t, std::string>& checksums = {});

// An upload request's headers: the object's content type, and its checksum when given.
void add_upload_headers(SignedRequest& request, std::optional<std::string> checksum);

// The texts of refused upload requests: "<status> <reason phrase> <body>" ("403 Forbidden
// <Error>…"), after "upload failed: ", "initiate multipart failed: " or "upload part <n>: ".
std::string upload_error_text(const net::HttpClientResponse& response);
// The body of a reply with a success status; otherwise "<label> failed: " and the
// upload_error_text ("initiate multipart failed: 403 Forbidden <Error>…").
std::expected<std::string, std::string> check_response(const net::HttpClientResponse& response,
                                                      std::string_view label);
// Why a completion reply is a refusal: "complete multipart failed: …" for an error status
// (whatever its body), "complete multipart error: <body>" for a success status whose body holds
// an Error document.
std::optional<std::string> completion_refusal(const net::HttpClientResponse& response);

// "<what>: HTTP <status> <Code>: <Message>" for an error reply (code and message when the body
// is an S3 Error document).
std::string http_error_text(std::string_view what, const net::HttpClientResponse& response);

// A local or mounted folder's connection when the folder is not there: "no such folder: <path>".
inline constexpr std::string_view kNoSuchFolderText = "no such folder";
// Whether an error text names a missing bucket ("NoSuchBucket", "bucket does not exist", in
// any letter case, or a missing local folder): the command line and the web daemon then offer
// to create it.
bool is_missing_bucket_error(std::string_view text);

// The first value of a header (case-insensitive name).
std::optional<std::string> header_value(const net::HttpClientResponse& response, std::string_view name);

// Why a reply to the range [first, last] of a `size`-byte object is not that range: a server that
// ignores Range answers 200 with the whole object (fine only when the object is that one range),
// and a 206 must name exactly the asked bytes of that size.
std::optional<std::string> range_reply_error(const std::string& key, long status,
                                             const std::vector<std::pair<std::string, std::string>>& headers,
                                             std::uint64_t first, std::uint64_t last, std::uint64_t size);
// "download <key>: the object changed during the download".
std::string object_changed_text(std::string_view key);

// A key as a relative local path: its "/"-separated components, none empty, "." or "..", no
// NUL or backslash. None when the key cannot be stored safely.
std::optional<std::filesystem::path> key_to_relative_path(std::string_view key);

}  // namespace nilvo::s3
