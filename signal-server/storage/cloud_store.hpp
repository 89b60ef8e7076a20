#pragma once
// The object store behind the hub's hosted storage: one interface over a local folder and an
// S3-compatible bucket. Every operation is asynchronous. Both backends are the storage client's
// own stores (s3/local_store.hpp, s3/store.hpp) behind one adapter, whose blocking work (file
// system, the S3 client's libcurl calls) runs on the blocking pool.
//
//   auto store = open_local_store("/srv/nilvo-cloud");                  // or open_s3_store(...)
//   auto meta = co_await (*store)->head(StorePath::from_key("users/alice/docs/a.txt"));
//   if (!meta && meta.error().not_found) ...
//
// Keys and paths: a key text ("users/alice/docs/a.txt") becomes a store path by splitting it at
// "/", dropping empty segments and escaping each segment: the bytes 0x00-0x1F and 0x7F, the
// characters  " # % * / : < > ? [ \ ] ^ ` { | }  become "%" and two upper-case hex digits, and a
// segment "." or ".." has its dots escaped, so no segment navigates. The mapping is injective
// (every "%" of a key is escaped). Listings report locations in this escaped form; pass them
// back with StorePath::from_location.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::s3 {
class ObjectStore;
}

namespace nilvo::signal_server {

struct StoreError {
  bool not_found = false;  // the object is missing (distinct from every other failure)
  std::string text;
};
template <class T>
using StoreResult = std::expected<T, StoreError>;

// One escaped store path ("users/alice/docs/a.txt"); the empty path is the store's root.
class StorePath {
 public:
  StorePath() = default;
  static StorePath from_key(std::string_view key_text);
  // An escaped location as a listing gave it (taken as it is).
  static StorePath from_location(std::string location);
  const std::string& location() const { return location_; }
  bool empty() const { return location_.empty(); }
  // The last segment (escaped), empty for the root.
  std::string_view filename() const;
  // This path followed by one more (unescaped) segment.
  StorePath child(std::string_view segment) const;
  friend bool operator==(const StorePath&, const StorePath&) = default;

 private:
  explicit StorePath(std::string location) : location_(std::move(location)) {}
  std::string location_;
};

// One segment as the store escapes it.
std::string escape_store_segment(std::string_view segment);

struct ObjectMeta {
  StorePath location;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // Unix seconds
};

// Content of one object, chunk by chunk; nullopt at the end. A failure ends the stream. The
// stream reads the one version of the object that was there when it was opened: exactly size()
// bytes of it, or a failure when the store no longer gives them.
class ObjectStream {
 public:
  virtual ~ObjectStream() = default;
  virtual std::uint64_t size() const = 0;
  virtual boost::asio::awaitable<StoreResult<std::optional<std::string>>> next() = 0;
};

// A multipart write of one object: bytes handed in are cut into parts of the writer's part size,
// each part uploaded as its own task; the object appears at its key in one step at finish().
class PartWriter {
 public:
  virtual ~PartWriter() = default;
  // Takes bytes; a full part starts uploading. Fails with a failed part upload's error.
  virtual boost::asio::awaitable<StoreResult<void>> write(std::string bytes) = 0;
  // Waits until fewer than `limit` part uploads are in flight; a part upload that failed fails it.
  virtual boost::asio::awaitable<StoreResult<void>> wait_in_flight_below(std::size_t limit) = 0;
  // Uploads the last part, waits for every part and completes the object.
  virtual boost::asio::awaitable<StoreResult<void>> finish() = 0;
  // Throws the parts away (best effort); nothing appears at the key.
  virtual boost::asio::awaitable<void> abort() = 0;
};

struct DirListing {
  std::vector<StorePath> prefixes;  // sub-folders
  std::vector<ObjectMeta> objects;  // objects directly inside
};

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  virtual boost::asio::awaitable<StoreResult<ObjectMeta>> head(StorePath path) = 0;
  virtual boost::asio::awaitable<StoreResult<std::unique_ptr<ObjectStream>>> get(StorePath path) = 0;
  // The whole object in memory.
  virtual boost::asio::awaitable<StoreResult<std::string>> get_all(StorePath path);
  // Stores a whole object, replacing one at the same path.
  virtual boost::asio::awaitable<StoreResult<void>> put(StorePath path, std::string bytes) = 0;
  // At most `max_in_flight` part uploads run at once.
  virtual boost::asio::awaitable<StoreResult<std::unique_ptr<PartWriter>>> start_multipart(StorePath path,
                                                                                          std::size_t part_size,
                                                                                          std::size_t max_in_flight = 8) = 0;
  virtual boost::asio::awaitable<StoreResult<void>> remove(StorePath path) = 0;
  // Moves one object, replacing one at `to`.
  virtual boost::asio::awaitable<StoreResult<void>> rename(StorePath from, StorePath to) = 0;
  // Every object under the folder `prefix` (segment-wise: a/b covers a/b/x, not a/bc), any depth.
  virtual boost::asio::awaitable<StoreResult<std::vector<ObjectMeta>>> list(StorePath prefix) = 0;
  // One level with "/" as delimiter.
  virtual boost::asio::awaitable<StoreResult<DirListing>> list_dir(StorePath prefix) = 0;
};

// The hub's store over one of the storage client's blocking stores: every operation runs on the
// blocking pool; the store's "<key>: no such object" is `not_found`; a stream holds the version it
// opened (s3::ObjectVersion) and reads it in ranges of `read_chunk` bytes; a multipart write puts
// parts of `part_size` (at least the 5 MiB an S3 bucket needs, or the store's own part size) from
// tasks of their own.
std::shared_ptr<ObjectStore> adapt_object_store(std::shared_ptr<const s3::ObjectStore> store, std::size_t read_chunk);

// A store in a local folder, which must exist. Objects are files under it; writes go to a
// temporary file beside the object and a rename, so a reader never sees half an object, and a
// removal or move takes the folders it leaves empty with it.
std::expected<std::shared_ptr<ObjectStore>, std::string> open_local_store(const std::filesystem::path& root);

struct S3StoreSettings {
  std::string endpoint;
  std::string region = "us-east-1";
  std::string bucket = "nilvo-cloud";
  std::string access_key;
  std::string secret_key;
};
// A store in an S3-compatible bucket (path-style requests; plain HTTP exactly when the endpoint
// begins with "http://"). Nothing is contacted here.
std::expected<std::shared_ptr<ObjectStore>, std::string> open_s3_store(S3StoreSettings settings);

}  // namespace nilvo::signal_server
