// The object store in an S3-compatible bucket, through the S3 client.
#include "signal-server/cloud_store.hpp"

#include "runtime/blocking_pool.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "s3/client.hpp"
#include "s3/sigv4.hpp"
#include "s3/xml.hpp"

#include <boost/asio/this_coro.hpp>

#include <ctime>
#include <mutex>

namespace nilvo::signal_server {

namespace {

// Upper bound of one ranged GET, and so of the piece that S3Stream::next returns at a time. A
// piece is held whole in memory.
constexpr std::uint64_t kReadChunk = 8ull * 1024 * 1024;

// Builds the general kind of error, with the flag false. The flag is true only in the "not found"
// errors, which are built by hand where they arise, so callers can tell a missing object from a
// failed request.
StoreError failure(std::string text) { return StoreError{false, std::move(text)}; }

bool ok_status(long s) { return s >= 200 && s < 300; }

// Reads the text as UTC through timegm, so the server's own time zone has no effect. Text that
// doesn't match gives 0, which callers can't tell from the epoch itself. strptime stops at the end
// of the format, so whatever follows the seconds, such as ".000Z" or " GMT", is ignored.
std::int64_t parse_time(const std::string& text, const char* format) {
  std::tm tm{};
  if (!::strptime(text.c_str(), format, &tm)) return 0;
  return static_cast<std::int64_t>(::timegm(&tm));
}
std::int64_t iso_time(const std::string& t) { return parse_time(t, "%Y-%m-%dT%H:%M:%S"); }
std::int64_t http_time(const std::string& t) { return parse_time(t, "%a, %d %b %Y %H:%M:%S"); }

using ClientPtr = std::shared_ptr<const s3::Client>;

// Blocks on the network, so it must run inside a run_blocking job, as S3Store::head and rename
// both do. It is a free function so that rename can check its source within its own job.
StoreResult<ObjectMeta> head_blocking(const s3::Client& c, const StorePath& path) {
  if (path.empty()) return std::unexpected(StoreError{true, "not found"});
  auto r = c.signed_request(s3::s3_request("HEAD", path.location()));
  if (!r) return std::unexpected(failure(r.error()));
  // Must come before the general status check, which would turn a 404 into an ordinary failure and
  // lose the "not found" flag.
  if (r->status == 404) return std::unexpected(StoreError{true, "not found"});
  if (!ok_status(r->status)) return std::unexpected(failure(s3::http_error_text("head " + path.location(), *r)));
  auto length = s3::header_value(*r, "content-length");
  std::uint64_t size = 0;
  // stoull throws on text that is not a number or is too large; both become a store error here. A
  // reply without the header counts as size 0.
  try {
    size = length ? std::stoull(*length) : 0;
  } catch (...) {
    return std::unexpected(failure("head " + path.location() + ": bad Content-Length"));
  }
  auto modified = s3::header_value(*r, "last-modified");
  return ObjectMeta{path, size, modified ? http_time(*modified) : 0};
}

// Reads an object as a series of ranged GETs, one for each call of next. The size is fixed when
// the stream is made, and offset_ moves on only after a piece has arrived whole, so a failed call
// can be repeated from the same place.
class S3Stream final : public ObjectStream {
 public:
  S3Stream(ClientPtr client, StorePath path, std::uint64_t size)
      : client_(std::move(client)), path_(std::move(path)), size_(size) {}
  boost::asio::awaitable<StoreResult<std::optional<std::string>>> next() override {
    // An empty optional marks the end. An object of size 0 ends on the first call without a
    // request, which also keeps the subtraction below from wrapping.
    if (offset_ >= size_) co_return std::optional<std::string>();
    auto first = offset_;
    // Both ends of the range are inclusive. An object of 20 MiB is read as 0 to 8388607, 8388608
    // to 16777215 and 16777216 to 20971519, giving pieces of 8, 8 and 4 MiB.
    auto last = std::min(size_, first + kReadChunk) - 1;
    auto job = runtime::run_blocking([c = client_, key = path_.location(), first, last]() -> StoreResult<std::string> {
      auto req = s3::s3_request("GET", key, {}, std::nullopt, std::string(s3::kEmptyPayloadHash), s3::ByteRange{first, last});
      req.max_body = static_cast<std::size_t>(last - first + 1);
      auto r = c->signed_request(req);
      if (!r) return std::unexpected(failure(r.error()));
      if (r->status == 404) return std::unexpected(StoreError{true, "not found"});
      if (!ok_status(r->status)) return std::unexpected(failure(s3::http_error_text("get " + key, *r)));
      // A reply of another length is refused, because offset_ grows by the length received and the
      // caller would otherwise get a piece that doesn't match the range asked for.
      if (r->body.size() != last - first + 1) return std::unexpected(failure("get " + key + ": short range"));
      return std::move(r->body);
    });
    auto chunk = co_await std::move(job);
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    offset_ += chunk->size();
    co_return std::optional<std::string>(std::move(*chunk));
  }

 private:
  ClientPtr client_;
  StorePath path_;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;
};

// Results of the part uploads, written by the detached upload_part tasks and read by the writer.
// It is held by shared_ptr, since a task may still be running when the writer is gone. The lock
// guards both fields, and error keeps only the first failure.
struct MultipartShared {
  std::mutex lock;
  std::vector<std::pair<std::uint32_t, std::string>> etags;
  std::optional<std::string> error;
};

// Cuts a byte stream into numbered parts and uploads several at once. write fills buffer_ and
// launches full parts, finish sends the rest and completes the upload, and abort drops it. The
// calls are meant to follow one another: buffer_ and next_part_ have no lock.
class S3PartWriter final : public PartWriter {
 public:
  // Parts are raised to at least 5 MiB, the smallest size S3 accepts for a part other than the
  // last. At least one slot is needed, or launch could never get a permit. slots_ is built from
  // max_in_flight_, so that member must stay declared before it.
  S3PartWriter(ClientPtr client, StorePath path, std::string upload_id, std::size_t part_size, std::size_t max_in_flight)
      : client_(std::move(client)),
        path_(std::move(path)),
        upload_id_(std::move(upload_id)),
        part_size_(std::max<std::size_t>(part_size, 5 * 1024 * 1024)),
        max_in_flight_(std::max<std::size_t>(1, max_in_flight)),
        slots_(std::make_shared<runtime::Semaphore>(max_in_flight_)),
        shared_(std::make_shared<MultipartShared>()) {}

  boost::asio::awaitable<StoreResult<void>> write(std::string bytes) override {
    buffer_ += bytes;
    // With parts of 5 MiB, a write of 12 MiB launches two parts and leaves 2 MiB in buffer_ for
    // the next write or for finish.
    while (buffer_.size() >= part_size_) {
      std::string part = buffer_.substr(0, part_size_);
      buffer_.erase(0, part_size_);
      auto launching = launch(std::move(part));
      auto launched = co_await std::move(launching);
      if (!launched) co_return launched;
    }
    // Parts fail in the background, so an error reported here may belong to a part launched by an
    // earlier write.
    co_return first_error();
  }

  boost::asio::awaitable<StoreResult<void>> wait_in_flight_below(std::size_t) override {
    auto acquiring = slots_->acquire(1);
    auto permit = co_await std::move(acquiring);
    if (!permit) co_return std::unexpected(failure("writer is closed"));
    co_return first_error();
  }

  boost::asio::awaitable<StoreResult<void>> finish() override {
    // S3 can't complete an upload that has no parts, so an empty object still sends one empty
    // part. next_part_ is 1 only while nothing has been launched.
    if (!buffer_.empty() || next_part_ == 1) {
      auto launching = launch(std::move(buffer_));
      // A moved-from string has no specified content, so it is emptied explicitly.
      buffer_.clear();
      auto launched = co_await std::move(launching);
      if (!launched) co_return launched;
    }
    // Each running part holds one permit, so getting max_in_flight_ of them means that every part
    // has ended. Only then are the error and the etags final.
    auto draining = slots_->acquire(max_in_flight_);
    auto all = co_await std::move(draining);
    if (!all) co_return std::unexpected(failure("writer is closed"));
    if (auto e = first_error(); !e) co_return e;
    std::vector<std::pair<std::uint32_t, std::string>> etags;
    {
      std::lock_guard lock(shared_->lock);
      etags = shared_->etags;
    }
    // Parts finish in any order, but S3 wants the list in ascending part number. The pairs sort by
    // number first.
    std::sort(etags.begin(), etags.end());
    std::string xml = "<CompleteMultipartUpload>";
    for (const auto& [n, etag] : etags) {
      xml += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + etag + "</ETag></Part>";
    }
    xml += "</CompleteMultipartUpload>";
    auto job = runtime::run_blocking([c = client_, key = path_.location(), id = upload_id_, xml]() -> StoreResult<void> {
      auto req = s3::s3_request("POST", key, {{"uploadId", id}}, xml, std::string(s3::kUnsignedPayload));
      auto r = c->signed_request(req);
      if (!r) return std::unexpected(failure(r.error()));
      // S3 may answer a completion with status 200 and still carry an error in the body, so the
      // body is checked as well as the status.
      if (!ok_status(r->status) || !s3::parse_error_reply(r->body).code.empty()) {
        return std::unexpected(failure(s3::http_error_text("complete " + key, *r)));
      }
      return {};
    });
    auto done = co_await std::move(job);
    // Stays false when the completion failed, so that a later abort still sends its DELETE.
    finished_ = done.has_value();
    co_return done;
  }

  // Does nothing after a successful finish or an earlier abort. The outcome of the DELETE is
  // dropped, so the caller doesn't learn whether the bucket accepted it.
  boost::asio::awaitable<void> abort() override {
    if (finished_) co_return;
    // Waits for the running parts first, because a part that lands after the DELETE could leave
    // stored data behind.
    auto draining = slots_->acquire(max_in_flight_);
    auto all = co_await std::move(draining);
    (void)all;
    auto job = runtime::run_blocking([c = client_, key = path_.location(), id = upload_id_] {
      auto r = c->signed_request(s3::s3_request("DELETE", key, {{"uploadId", id}}));
      (void)r;
    });
    co_await std::move(job);
    finished_ = true;
  }

 private:
  StoreResult<void> first_error() const {
    std::lock_guard lock(shared_->lock);
    if (shared_->error) return std::unexpected(failure(*shared_->error));
    return {};
  }

  // Waits for a free slot, then starts the upload without waiting for its end. This wait is what
  // slows a fast caller down: at most max_in_flight_ parts are being uploaded at once. The result
  // covers failures known so far, not the part just started.
  boost::asio::awaitable<StoreResult<void>> launch(std::string part) {
    auto acquiring = slots_->acquire(1);
    auto permit = co_await std::move(acquiring);
    if (!permit) co_return std::unexpected(failure("writer is closed"));
    // The number is taken only once a permit is held, so a closed semaphore leaves no gap in the
    // numbering.
    auto number = next_part_++;
    auto ex = co_await boost::asio::this_coro::executor;
    runtime::spawn_detached(ex, upload_part(client_, path_.location(), upload_id_, number, std::move(part), shared_,
                                            std::move(*permit)));
    co_return first_error();
  }

  // Static, with everything passed by value or shared pointer, because it runs detached and must
  // not touch the writer.
  static boost::asio::awaitable<void> upload_part(ClientPtr c, std::string key, std::string id, std::uint32_t number,
                                                  std::string body, std::shared_ptr<MultipartShared> shared,
                                                  runtime::Semaphore::Permit permit) {
    // The references point into this coroutine's frame, which stays alive while the co_await below
    // is pending.
    auto job = runtime::run_blocking([&]() -> std::expected<std::string, std::string> {
      auto req = s3::s3_request("PUT", key, {{"partNumber", std::to_string(number)}, {"uploadId", id}}, std::move(body),
                                std::string(s3::kUnsignedPayload));
      auto r = c->signed_request(req);
      if (!r) return std::unexpected(r.error());
      if (!ok_status(r->status)) return std::unexpected(s3::http_error_text("part " + std::to_string(number), *r));
      auto etag = s3::header_value(*r, "etag");
      if (!etag) return std::unexpected("part " + std::to_string(number) + ": no ETag");
      return *etag;
    });
    auto done = co_await std::move(job);
    // The outcome is recorded while the permit is still held; the permit goes back only when the
    // coroutine's parameters are destroyed. finish relies on this order to see every etag after
    // its drain.
    std::lock_guard lock(shared->lock);
    if (done) {
      shared->etags.emplace_back(number, *done);
    } else if (!shared->error) {
      shared->error = done.error();
    }
    (void)permit;
  }

  ClientPtr client_;
  StorePath path_;
  std::string upload_id_;
  std::size_t part_size_;
  std::size_t max_in_flight_;
  std::shared_ptr<runtime::Semaphore> slots_;
  std::shared_ptr<MultipartShared> shared_;
  std::string buffer_;
  std::uint32_t next_part_ = 1;
  bool finished_ = false;
};

class S3Store final : public ObjectStore {
 public:
  explicit S3Store(ClientPtr client) : client_(std::move(client)) {}

  boost::asio::awaitable<StoreResult<ObjectMeta>> head(StorePath path) override {
    // The job takes its own reference to the client, so the client outlives the job even if the
    // store is dropped meanwhile.
    auto job = runtime::run_blocking([c = client_, path] { return head_blocking(*c, path); });
    auto r = co_await std::move(job);
    co_return r;
  }

  // Asks for the size first, since the stream needs it to lay out its ranges. A missing object is
  // therefore reported here and not on the first read.
  boost::asio::awaitable<StoreResult<std::unique_ptr<ObjectStream>>> get(StorePath path) override {
    auto heading = head(path);
    auto meta = co_await std::move(heading);
    if (!meta) co_return std::unexpected(std::move(meta.error()));
    co_return std::unique_ptr<ObjectStream>(std::make_unique<S3Stream>(client_, path, meta->size));
  }

  boost::asio::awaitable<StoreResult<void>> put(StorePath path, std::string bytes) override {
    auto job = runtime::run_blocking([c = client_, key = path.location(), bytes = std::move(bytes)]() mutable -> StoreResult<void> {
      if (key.empty()) return std::unexpected(failure("empty key"));
      auto r = c->put_object(key, std::move(bytes));
      if (!r) return std::unexpected(failure(r.error()));
      return {};
    });
    auto r = co_await std::move(job);
    co_return r;
  }

  boost::asio::awaitable<StoreResult<std::unique_ptr<PartWriter>>> start_multipart(StorePath path, std::size_t part_size,
                                                                                  std::size_t max_in_flight) override {
    auto job = runtime::run_blocking([c = client_, key = path.location()]() -> StoreResult<std::string> {
      if (key.empty()) return std::unexpected(failure("empty key"));
      auto r = c->signed_request(s3::s3_request("POST", key, {{"uploads", ""}}));
      if (!r) return std::unexpected(failure(r.error()));
      if (!ok_status(r->status)) return std::unexpected(failure(s3::http_error_text("start " + key, *r)));
      auto id = s3::parse_upload_id(r->body);
      if (!id) return std::unexpected(failure(id.error()));
      return *id;
    });
    auto id = co_await std::move(job);
    if (!id) co_return std::unexpected(std::move(id.error()));
    co_return std::unique_ptr<PartWriter>(std::make_unique<S3PartWriter>(client_, path, *id, part_size, max_in_flight));
  }

  boost::asio::awaitable<StoreResult<void>> remove(StorePath path) override {
    auto job = runtime::run_blocking([c = client_, key = path.location()]() -> StoreResult<void> {
      if (key.empty()) return std::unexpected(StoreError{true, "not found"});
      auto r = c->delete_object(key);
      if (!r) return std::unexpected(failure(r.error()));
      return {};
    });
    auto r = co_await std::move(job);
    co_return r;
  }

  boost::asio::awaitable<StoreResult<void>> rename(StorePath from, StorePath to) override {
    auto job = runtime::run_blocking([c = client_, from, to]() -> StoreResult<void> {
      // Runs before the test for equal paths, so renaming a missing object to itself still reports
      // "not found".
      auto meta = head_blocking(*c, from);
      if (!meta) return std::unexpected(meta.error());
      if (to.empty()) return std::unexpected(failure("empty key"));
      if (from == to) return {};
      // Done as a copy followed by a delete. The order matters: if the copy fails, the source is
      // still there.
      if (auto copied = c->copy_object(from.location(), to.location()); !copied) return std::unexpected(failure(copied.error()));
      if (auto removed = c->delete_object(from.location()); !removed) return std::unexpected(failure(removed.error()));
      return {};
    });
    auto r = co_await std::move(job);
    co_return r;
  }

  boost::asio::awaitable<StoreResult<std::vector<ObjectMeta>>> list(StorePath prefix) override {
    auto job = runtime::run_blocking([c = client_, prefix]() -> StoreResult<std::vector<ObjectMeta>> {
      // The added slash keeps the match to whole path components: "a/b" lists "a/b/c" but not
      // "a/bc". An empty prefix starts at the root of the bucket.
      auto page = c->list_objects(prefix.empty() ? std::string() : prefix.location() + "/");
      if (!page) return std::unexpected(failure(page.error()));
      std::vector<ObjectMeta> out;
      for (auto& o : page->objects) {
        out.push_back(ObjectMeta{StorePath::from_location(o.key), o.size, iso_time(o.last_modified)});
      }
      return out;
    });
    auto r = co_await std::move(job);
    co_return r;
  }

  boost::asio::awaitable<StoreResult<DirListing>> list_dir(StorePath prefix) override {
    auto job = runtime::run_blocking([c = client_, prefix]() -> StoreResult<DirListing> {
      // The "/" delimiter makes S3 fold deeper keys into common prefixes, so only one level comes
      // back. These end in a slash, which is stripped below before they become paths.
      auto page = c->list_objects(prefix.empty() ? std::string() : prefix.location() + "/", "/");
      if (!page) return std::unexpected(failure(page.error()));
      DirListing out;
      for (auto& p : page->common_prefixes) {
        while (!p.empty() && p.back() == '/') p.pop_back();
        out.prefixes.push_back(StorePath::from_location(p));
      }
      for (auto& o : page->objects) {
        out.objects.push_back(ObjectMeta{StorePath::from_location(o.key), o.size, iso_time(o.last_modified)});
      }
      return out;
    });
    auto r = co_await std::move(job);
    co_return r;
  }

 private:
  ClientPtr client_;
};

}  // namespace

std::expected<std::shared_ptr<ObjectStore>, std::string> open_s3_store(S3StoreSettings settings) {
  s3::Profile profile;
  profile.id = "nilvo-cloud";
  profile.endpoint = settings.endpoint;
  profile.region = settings.region;
  profile.bucket = settings.bucket;
  profile.access_key = settings.access_key;
  profile.path_style = true;
  // Plain HTTP is allowed only when the configured endpoint asks for it with this exact lower-case
  // scheme.
  profile.allow_http = settings.endpoint.starts_with("http://");
  // Called only for its error, so that a bad endpoint fails at opening and not on the first
  // request.
  if (auto endpoint = s3::endpoint_url(profile); !endpoint) return std::unexpected(endpoint.error());
  net::HttpClientOptions http;
  http.timeout = std::chrono::minutes(5);
  http.max_body = 32ull * 1024 * 1024;
  auto client = std::make_shared<const s3::Client>(std::move(profile), std::move(settings.secret_key), nullptr, http);
  return std::shared_ptr<ObjectStore>(std::make_shared<S3Store>(std::move(client)));
}

}  // namespace nilvo::signal_server
