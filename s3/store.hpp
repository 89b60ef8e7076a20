#pragma once
// Integrations: one opened storage profile and the object store behind it.
//
// `connect_profile` turns a saved profile and its secret into a `StorageClient`. Every kind of
// storage (S3-compatible buckets, Azure Blob containers, Google Cloud Storage buckets, local or
// mounted folders, Google Drive) is reached through one interface, `ObjectStore`: metadata,
// ranged and streamed reads, whole and multipart writes, paged listings with a prefix and a
// delimiter, deletion, copy and rename. Whole-file transfers (`upload_file`, `download_file`)
// have one implementation over those operations; a store with a better road of its own (the S3
// client's journalled multipart upload) overrides them.
//
// Google Drive lives in drive/, which depends on this module: it implements `ObjectStore` for
// its kind and hands `connect_profile` its opener through `ConnectOptions`. This module never
// depends on drive/.
//
// All calls block: run them on the blocking pool. A store is shared by the transfers of one
// integration and is safe to use from several threads at once.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "s3/client.hpp"
#include "s3/profiles.hpp"
#include "s3/providers.hpp"
#include "s3/xml.hpp"

namespace nilvo::s3 {

// The backend of a provider (the catalogue's kind).
using BackendKind = ProviderKind;

struct ObjectInfo {
  std::uint64_t size = 0;
  std::string etag;
  std::int64_t modified = 0;  // Unix seconds; 0 when the store does not tell
};

// Every store's error for a key that names no object: "<key>: no such object".
bool is_no_such_object_error(std::string_view text, std::string_view key);

// Receives a body chunk by chunk, in order; returning false stops the read (it then fails).
using ChunkSink = std::function<bool(std::string_view chunk)>;

// One version of an object, held for reads of its ranges (a download that reads it in pieces):
// every read gives bytes of that version, whatever is stored at the key meanwhile, or fails
// (with `object_changed_text` once the store holds another one and cannot give these bytes); what
// a failed read handed its sink is to be dropped. It may read through the store that opened it:
// keep the store while it is in use.
class ObjectVersion {
 public:
  virtual ~ObjectVersion() = default;
  // The version's size, ETag and time, as a head of it gave them.
  const ObjectInfo& info() const { return info_; }
  // Exactly the bytes of `range` (within the version's size) into `sink`; their number.
  virtual std::expected<std::uint64_t, std::string> read(ByteRange range, const ChunkSink& sink) const = 0;

 protected:
  explicit ObjectVersion(ObjectInfo info) : info_(std::move(info)) {}

 private:
  ObjectInfo info_;
};

// One multipart write: parts of one object sent separately (up to `max_parallel()` of them at
// once, from several threads), then completed into the object, or aborted.
class MultipartWrite {
 public:
  virtual ~MultipartWrite() = default;
  // Part `index` (from 0) holds the bytes from `offset`; every part but the last has the same
  // size.
  virtual std::expected<void, std::string> put_part(std::uint32_t index, std::uint64_t offset,
                                                    std::string data) = 0;
  // Every part 0..count-1 was put; `size` is the object's total.
  virtual std::expected<void, std::string> complete(std::uint32_t count, std::uint64_t size) = 0;
  // Drops what was sent (best effort; errors are ignored).
  virtual void abort() = 0;
  // How many parts may be in flight at once (1: strictly in order).
  virtual std::size_t max_parallel() const { return 8; }
  // The part size this write needs, when it has one (0: the caller's choice).
  virtual std::uint64_t part_size() const { return 0; }
};

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  virtual BackendKind kind() const = 0;

  // The readiness check: the bucket, container or folder answers.
  virtual std::expected<void, std::string> check() const = 0;
  // "<key>: no such object" when it does not exist.
  virtual std::expected<ObjectInfo, std::string> head(const std::string& key) const = 0;
  // The whole object, or exactly the bytes of `range`, into `sink`; gives the number of bytes
  // delivered. A body of another length than the object or the range fails.
  virtual std::expected<std::uint64_t, std::string> read(const std::string& key, std::optional<ByteRange> range,
                                                         const ChunkSink& sink) const = 0;
  // The object at `key` as it is now, for reads of its ranges ("<key>: no such object" when it
  // does not exist). By default a read is checked by a head after it, which must show the
  // version's size and ETag; a store that can hold or name one version overrides it.
  virtual std::expected<std::unique_ptr<ObjectVersion>, std::string> open_version(const std::string& key) const;
  virtual std::expected<void, std::string> put(const std::string& key, std::string body) const = 0;
  virtual std::expected<std::unique_ptr<MultipartWrite>, std::string> start_multipart(const std::string& key,
                                                                                     std::uint64_t size) const = 0;
  // Every object whose key begins with `prefix` (all pages, in key order); with a delimiter,
  // keys holding it after the prefix are folded into common prefixes (ending with it).
  virtual std::expected<ListPage, std::string> list(const std::string& prefix,
                                                    const std::string& delimiter = {}) const = 0;
  // Whether the store answers a listing below `prefix`, waiting for no more than its first
  // entry where the store can ask for just that (S3); by default the one level below it.
  virtual std::expected<void, std::string> list_first(const std::string& prefix) const;
  // Removing a missing object succeeds.
  virtual std::expected<void, std::string> remove(const std::string& key) const = 0;
  virtual std::expected<void, std::string> copy(const std::string& from, const std::string& to) const = 0;
  // Copy, then remove the source; a store that can move in place overrides it.
  virtual std::expected<void, std::string> rename(const std::string& from, const std::string& to) const;

  // --- whole transfers ---------------------------------------------------------------------
  // A local file to `key`: one put up to `options.multipart_threshold` (8 MiB), else a
  // multipart write in parts of `options.part_size` (5 MiB; or the write's own part size), at most
  // `options.parallelism` in flight. A failed multipart write is aborted.
  virtual std::expected<void, std::string> upload_file(const std::filesystem::path& source, const std::string& key,
                                                       const TransferOptions& options,
                                                       TransferProgress* progress = nullptr) const;
  // Bytes in memory to `key`, the same way (`single_put_limit` in place of the threshold).
  virtual std::expected<void, std::string> upload_buffer(const std::string& key, std::string_view data,
                                                         std::uint64_t single_put_limit, std::uint64_t part_size,
                                                         std::size_t parallelism) const;
  // `key` into a local file: into a temporary file beside the target, renamed over it only
  // once complete and flushed; in parallel ranges of `options.part_size` (16 MiB) when larger than one
  // range and `options.parallelism` is at least 2, else streamed.
  virtual std::expected<void, std::string> download_file(const std::string& key, const std::filesystem::path& target,
                                                         const TransferOptions& options,
                                                         TransferProgress* progress = nullptr) const;
  // The length of one range, its bytes read and dropped (probes).
  std::expected<std::uint64_t, std::string> read_range_count(const std::string& key, ByteRange range) const;
};

// The S3 kinds: the S3 client behind the interface.
class S3Store final : public ObjectStore {
 public:
  explicit S3Store(std::shared_ptr<const Client> client);
  const Client& client() const { return *client_; }

  BackendKind kind() const override { return BackendKind::S3; }
  std::expected<void, std::string> check() const override;
  std::expected<ObjectInfo, std::string> head(const std::string& key) const override;
  std::expected<std::uint64_t, std::string> read(const std::string& key, std::optional<ByteRange> range,
                                                 const ChunkSink& sink) const override;
  // Every read asks for the ETag of the version (If-Match) and takes only a reply that shows it
  // and the version's size.
  std::expected<std::unique_ptr<ObjectVersion>, std::string> open_version(const std::string& key) const override;
  std::expected<void, std::string> put(const std::string& key, std::string body) const override;
  std::expected<std::unique_ptr<MultipartWrite>, std::string> start_multipart(const std::string& key,
                                                                             std::uint64_t size) const override;
  std::expected<ListPage, std::string> list(const std::string& prefix, const std::string& delimiter = {}) const override;
  std::expected<void, std::string> list_first(const std::string& prefix) const override;
  std::expected<void, std::string> remove(const std::string& key) const override;
  std::expected<void, std::string> copy(const std::string& from, const std::string& to) const override;
  // The client's own roads: a journalled, resumable multipart upload; checked ranged reads.
  std::expected<void, std::string> upload_file(const std::filesystem::path& source, const std::string& key,
                                               const TransferOptions& options,
                                               TransferProgress* progress) const override;
  std::expected<void, std::string> upload_buffer(const std::string& key, std::string_view data,
                                                 std::uint64_t single_put_limit, std::uint64_t part_size,
                                                 std::size_t parallelism) const override;
  std::expected<void, std::string> download_file(const std::string& key, const std::filesystem::path& target,
                                                 const TransferOptions& options,
                                                 TransferProgress* progress) const override;

 private:
  std::shared_ptr<const Client> client_;
};

// --- integrations ------------------------------------------------------------------------------

struct StorageClient {
  // The profile's prefix, trimmed of white space, then of leading and trailing "/".
  std::string prefix;
  Profile profile;
  std::string secret;  // as the caller passed it; empty for a local folder
  // The local addresses a transfer spreads over (filled per transfer; empty at open).
  std::vector<std::string> interfaces;
  std::shared_ptr<ObjectStore> store;
  std::size_t parallel = 8;
  BackendKind kind = BackendKind::S3;
  // The latest transfer over `interfaces`: shared by the integration's copies.
  std::shared_ptr<InterfaceStats> interface_stats = std::make_shared<InterfaceStats>();
};

// How stores are opened: the HTTP client and its options of the network stores, and the
// openers of the kinds built outside this module. An unset opener refuses its kind with the
// not-implemented text.
struct ConnectOptions {
  using Opener = std::function<std::expected<std::shared_ptr<ObjectStore>, std::string>(const Profile& profile,
                                                                                      const std::string& secret)>;
  std::shared_ptr<net::HttpClient> http_client;  // none: a fresh libcurl client
  net::HttpClientOptions http = default_http_options();
  Opener google_drive;
  // A local or mounted folder that is not there is made (with its parents); false: the connection
  // fails with "no such folder: <path>" (a missing bucket, whose creation the caller asks for).
  bool make_local_folder = true;

  // Whole-object bodies up to 64 MiB, no redirects, a 30 s connect time-out and no overall one.
  static net::HttpClientOptions default_http_options();
};

// Sends nothing over the network; the only side effect is the creation of a local folder (unless
// `make_local_folder` is off). Errors: "unknown provider '<id>'", "set a folder path", "create
// folder <folder>: <why>", "no such folder: <folder>", the not-implemented text of the Other
// kinds, the store builders' texts.
std::expected<StorageClient, std::string> connect_profile(const Profile& profile, const std::string& secret,
                                                          const ConnectOptions& options = {});

// The texts that are IP addresses (IPv4 dotted decimal or IPv6), in order, in their standard
// text form; the others (interface names, surrounding blanks, scope suffixes) are skipped.
std::vector<std::string> parse_interface_addrs(const std::vector<std::string>& texts);

// The lanes of a transfer over the integration's `interfaces` (one client bound to each
// address, with that address's counter, the `interface_stats` record restarted); none when the
// integration is not S3 or names no addresses. Error: the `bound_clients` text.
std::expected<std::vector<BoundClient>, std::string> interface_lanes(const StorageClient& integration);

// A local file to `key`, or `key` into a local file, as the store's `upload_file` and
// `download_file` do. On an S3 integration with `interfaces` the transfer restarts the
// integration's `interface_stats` and spreads its parts or ranges over one client per address
// (single requests through the first), or over `options.spread` when the caller set it; on
// other kinds the addresses are not used.
std::expected<void, std::string> upload_file(const StorageClient& integration, const std::filesystem::path& source,
                                             const std::string& key, TransferOptions options,
                                             TransferProgress* progress = nullptr);
std::expected<void, std::string> download_object(const StorageClient& integration, const std::string& key,
                                                 const std::filesystem::path& destination, TransferOptions options,
                                                 TransferProgress* progress = nullptr);

// The container a saved profile names, made: a local folder with its parents, or an S3 bucket
// (a 409 answer counts as made). Errors: "bucket name is empty", "create folder: <why>", the
// refusal of other kinds ("creating a <Kind> container/bucket isn't supported here — create it
// in the provider's console, then connect"), the S3 client's texts. Blocking.
std::expected<void, std::string> create_profile_bucket(const Profile& profile, std::string secret);

// "the <Kind> backend is not implemented yet — pick an S3-compatible, Azure, GCS, Google Drive,
// or local/mounted provider".
std::string backend_not_implemented_text(BackendKind kind);

// `prefix`/`name`, or the bare name when the prefix is empty.
std::string join_key_prefix(std::string_view prefix, std::string_view name);

// The parent and the name of a key, split at its last "/" (which belongs to neither); a key
// without "/" has an empty parent and is its own name.
std::pair<std::string, std::string> split_key_name(std::string_view key);

// A key as the store takes it: one "/" dropped at either end ("/" alone is the root, ""). A key
// with an empty, "." or ".." segment or a control character is taken leniently: its non-empty
// segments, each escaped ("%", control characters, the dots of "." and ".." as "%XX").
std::string object_path(std::string_view key);

// The folder listing of a flat set of objects, as S3 gives it: the objects whose key begins
// with `prefix`, in key order; with a delimiter, keys holding it after the prefix fold into
// their common prefix (listed once, in order). Used by stores that list everything below a
// folder themselves.
ListPage fold_listing(std::vector<ObjectEntry> objects, std::string_view prefix, std::string_view delimiter);

// A GET whose body streams into `sink`, for stores on HTTP: `send` makes the request with the
// options it is given (their body sink set). For a range only a 206 whose Content-Range starts
// "bytes <first>-<last>/" and carries exactly those bytes is accepted; for the whole object the
// body must match its Content-Length. A 404 is "<key>: no such object"; other failures go
// through `error_text`.
std::expected<std::uint64_t, std::string> streamed_get(
    const std::function<std::expected<net::HttpClientResponse, std::string>(const net::HttpClientOptions&)>& send,
    net::HttpClientOptions options, const std::string& key, std::optional<ByteRange> range, const ChunkSink& sink,
    const std::function<std::string(const net::HttpClientResponse&)>& error_text);

// A file written under a temporary name beside its target and renamed over it once complete
// and flushed; removed when dropped uncommitted. `dir_fd` (when not -1) is the open folder the
// names are relative to; `mode` the new file's permissions (before the umask).
class PendingFile {
 public:
  static std::expected<PendingFile, std::string> create(const std::filesystem::path& target);
  static std::expected<PendingFile, std::string> create_in(int dir_fd, const std::string& name,
                                                           const std::filesystem::path& shown, mode_t mode = 0644);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  int fd() const { return fd_; }
  // Writes all of `data` at `offset`. "write <target>: <why>".
  std::expected<void, std::string> write_at(std::uint64_t offset, std::string_view data) const;
  // fsync, then rename over the target (through `gate` when set: a shut gate leaves it
  // unplaced, "<target>: cancelled"). "flush <target>: <why>", "rename <target>: <why>".
  std::expected<void, std::string> commit(PlacementGate* gate = nullptr);

 private:
  PendingFile(int dir_fd, std::string temp_name, std::string name, std::filesystem::path shown, int fd);
  int dir_fd_ = -1;  // owned
  std::string temp_name_;
  std::string name_;
  std::filesystem::path shown_;
  int fd_ = -1;
};

}  // namespace nilvo::s3
