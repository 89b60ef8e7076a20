// The hub's asynchronous object store over one of the storage client's blocking stores
// (s3/store.hpp): each operation runs on the blocking pool, and a multipart write cuts the bytes
// it is handed into parts that upload as tasks of their own.
#include "signal-server/storage/cloud_store.hpp"

#include "runtime/blocking_pool.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "s3/store.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <mutex>

namespace nilvo::signal_server {

namespace {

using SyncStore = std::shared_ptr<const s3::ObjectStore>;

StoreError failure(std::string text) { return StoreError{false, std::move(text)}; }
StoreError not_found() { return StoreError{true, "not found"}; }
// The storage client's failures keep their text; its missing object is the store's not found.
StoreError store_error(std::string text, const std::string& key) {
  // The check runs first because it reads text and key, which the move below would empty. It works
  // on the message text, so callers pass the client's error unchanged together with the key they
  // asked for.
  if (s3::is_no_such_object_error(text, key)) return not_found();
  return failure(std::move(text));
}

// One version of an object, read range by range: an object written, moved or removed at the
// key meanwhile gives either this version's bytes or a failure, never bytes of two versions.
class AdaptedStream final : public ObjectStream {
 public:
  AdaptedStream(std::shared_ptr<const s3::ObjectVersion> version, SyncStore store, std::string key, std::size_t chunk)
      : version_(std::move(version)), store_(std::move(store)), key_(std::move(key)), chunk_(chunk) {}

  std::uint64_t size() const override { return version_->info().size; }

  // Reads the next chunk as an inclusive byte range and gives an empty optional at the end. With a
  // size of 10 and a chunk of 4 the ranges are 0-3, 4-7 and 8-9, then nothing; an object of size 0
  // ends at once. offset_ moves only after the job is back, so two overlapping calls would read
  // the same range.
  boost::asio::awaitable<StoreResult<std::optional<std::string>>> next() override {
    if (offset_ >= size()) co_return std::optional<std::string>();
    const s3::ByteRange range{offset_, std::min<std::uint64_t>(size(), offset_ + chunk_) - 1};
    // The store goes along: a version may read through it.
    auto job = runtime::run_blocking([v = version_, s = store_, key = key_, range]() -> StoreResult<std::string> {
      std::string out;
      out.reserve(static_cast<std::size_t>(range.last - range.first + 1));
      auto read = v->read(range, [&out](std::string_view chunk) {
        out.append(chunk);
        return true;
      });
      if (!read) return std::unexpected(store_error(std::move(read.error()), key));
      return out;
    });
    auto chunk = co_await std::move(job);
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    // Advances by the bytes received, not by the bytes asked for: after a short read the next
    // range starts where this one stopped, and after a failure offset_ still points at the range
    // that failed.
    offset_ += chunk->size();
    co_return std::optional<std::string>(std::move(*chunk));
  }

 private:
  std::shared_ptr<const s3::ObjectVersion> version_;
  SyncStore store_;
  std::string key_;
  std::uint64_t offset_ = 0;
  std::size_t chunk_;
};

// What the part tasks of one write report back.
struct PartOutcome {
  // Guards error, which part tasks write while the writer reads it through first_error().
  std::mutex lock;
  // The first failure only; put_part leaves it alone once it is set.
  std::optional<std::string> error;
};

// Control runs from write() through launch() to one detached put_part() task for each part. A task
// holds one permit of slots_ while it uploads, so taking a single permit waits for room and taking
// all max_in_flight_ of them waits until no part is running; finish() and abort() rely on the
// latter. The buffer and the counters have no lock and the methods suspend midway, so calls on one
// writer must not overlap.
class AdaptedPartWriter final : public PartWriter {
 public:
  // A part size named by the store wins; only when it gives 0 does the caller's value count,
  // raised to kMinPartSize. Parallelism is the smaller of the caller's and the store's limit, so 8
  // against 4 gives 4, and at least 1, since without a slot no part could start. The initialisers
  // read write_ and max_in_flight_, so those members must stay declared ahead of the ones derived
  // from them.
  AdaptedPartWriter(std::shared_ptr<s3::MultipartWrite> write, std::size_t part_size, std::size_t max_in_flight)
      : write_(std::move(write)),
        part_size_(write_->part_size() ? static_cast<std::size_t>(write_->part_size())
                                       : std::max<std::size_t>(part_size, kMinPartSize)),
        max_in_flight_(std::max<std::size_t>(1, std::min(max_in_flight, write_->max_parallel()))),
        slots_(std::make_shared<runtime::Semaphore>(max_in_flight_)),
        outcome_(std::make_shared<PartOutcome>()) {}

  // Cuts off full parts and keeps the rest for the next call: with 5 MiB parts, 12 MiB launches
  // two parts and leaves 2 MiB in buffer_. Each launch waits for a free slot, which holds the
  // caller back when uploads are slower than its data. The result covers parts launched by earlier
  // calls too, so an error may surface well after the bytes that caused it.
  boost::asio::awaitable<StoreResult<void>> write(std::string bytes) override {
    buffer_ += bytes;
    while (buffer_.size() >= part_size_) {
      std::string part = buffer_.substr(0, part_size_);
      buffer_.erase(0, part_size_);
      auto launching = launch(std::move(part));
      auto launched = co_await std::move(launching);
      if (!launched) co_return launched;
    }
    co_return first_error();
  }

  // Takes one slot and gives it back on return, so it waits until fewer than max_in_flight_ parts
  // are uploading. That limit comes from the constructor; the argument plays no part.
  boost::asio::awaitable<StoreResult<void>> wait_in_flight_below(std::size_t) override {
    auto acquiring = slots_->acquire(1);
    auto permit = co_await std::move(acquiring);
    if (!permit) co_return std::unexpected(failure("writer is closed"));
    co_return first_error();
  }

  boost::asio::awaitable<StoreResult<void>> finish() override {
    // An empty object is one empty part.
    if (!buffer_.empty() || next_index_ == 0) {
      auto launching = launch(std::move(buffer_));
      // A moved-from string has no specified content; clearing it makes sure these bytes can't
      // count as a remainder again.
      buffer_.clear();
      auto launched = co_await std::move(launching);
      if (!launched) co_return launched;
    }
    // Holding every permit means each launched part has ended and recorded its error, if it had
    // one. Only then is first_error() final, and a write with a failed part is not completed.
    auto draining = slots_->acquire(max_in_flight_);
    auto all = co_await std::move(draining);
    if (!all) co_return std::unexpected(failure("writer is closed"));
    if (auto e = first_error(); !e) co_return e;
    // The counters now describe the whole object: 12 MiB in 5 MiB parts is a count of 3 and a size
    // of 12 MiB.
    auto job = runtime::run_blocking([w = write_, count = next_index_, size = next_offset_]() -> StoreResult<void> {
      auto done = w->complete(count, size);
      if (!done) return std::unexpected(failure(std::move(done.error())));
      return {};
    });
    auto done = co_await std::move(job);
    // Set on success alone, so after a failed completion abort() still does its work.
    finished_ = done.has_value();
    co_return done;
  }

  // Does nothing after a successful finish() or an earlier abort(). Otherwise it first waits for
  // the running parts, because one of them could still be storing data after the store's abort.
  // The result of that wait is ignored: the abort goes ahead even when no permits were given.
  boost::asio::awaitable<void> abort() override {
    if (finished_) co_return;
    auto draining = slots_->acquire(max_in_flight_);
    auto all = co_await std::move(draining);
    (void)all;
    auto job = runtime::run_blocking([w = write_] { w->abort(); });
    co_await std::move(job);
    finished_ = true;
  }

 private:
  // The storage client's part minimum on S3; a local folder takes any size.
  static constexpr std::size_t kMinPartSize = 5 * 1024 * 1024;

  // Copies the error and leaves it in place, so once a part has failed every later call on the
  // writer reports it.
  StoreResult<void> first_error() const {
    std::lock_guard lock(outcome_->lock);
    if (outcome_->error) return std::unexpected(failure(*outcome_->error));
    return {};
  }

  // The wait for a slot comes before the task is spawned; spawning first would let any number of
  // parts pile up in memory.
  boost::asio::awaitable<StoreResult<void>> launch(std::string part) {
    auto acquiring = slots_->acquire(1);
    auto permit = co_await std::move(acquiring);
    if (!permit) co_return std::unexpected(failure("writer is closed"));
    // Index and offset are fixed here, in launch order, so parts may finish in any order. With 5
    // MiB parts, the part with index 2 starts at 10 MiB.
    const std::uint32_t index = next_index_++;
    const std::uint64_t offset = next_offset_;
    next_offset_ += part.size();
    auto ex = co_await boost::asio::this_coro::executor;
    runtime::spawn_detached(ex, put_part(write_, index, offset, std::move(part), outcome_, std::move(*permit)));
    co_return first_error();
  }

  // Static, with its arguments held by value or shared pointer, so a detached task doesn't depend
  // on the writer staying alive. The job's reference captures point into this coroutine's frame,
  // which lasts through the co_await. The permit is a parameter and outlives the locals, so the
  // error is recorded before the slot comes free.
  static boost::asio::awaitable<void> put_part(std::shared_ptr<s3::MultipartWrite> write, std::uint32_t index,
                                               std::uint64_t offset, std::string data,
                                               std::shared_ptr<PartOutcome> outcome, runtime::Semaphore::Permit permit) {
    auto job = runtime::run_blocking(
        [&]() -> std::expected<void, std::string> { return write->put_part(index, offset, std::move(data)); });
    auto done = co_await std::move(job);
    std::lock_guard lock(outcome->lock);
    if (!done && !outcome->error) outcome->error = std::move(done.error());
    (void)permit;
  }

  std::shared_ptr<s3::MultipartWrite> write_;
  std::size_t part_size_;
  std::size_t max_in_flight_;
  std::shared_ptr<runtime::Semaphore> slots_;
  std::shared_ptr<PartOutcome> outcome_;
  std::string buffer_;
  std::uint32_t next_index_ = 0;
  std::uint64_t next_offset_ = 0;
  bool finished_ = false;
};

// Every operation follows one pattern: a job that captures the store pointer and its arguments by
// value, never this, runs on the blocking pool and its result is awaited. An empty path names no
// object and is answered in the job without a call to the store; for the listings it means the
// root.
class AdaptedStore final : public ObjectStore {
 public:
  AdaptedStore(SyncStore store, std::size_t read_chunk) : store_(std::move(store)), read_chunk_(read_chunk) {}

  boost::asio::awaitable<StoreResult<ObjectMeta>> head(StorePath path) override {
    auto job = runtime::run_blocking([s = store_, path]() -> StoreResult<ObjectMeta> {
      if (path.empty()) return std::unexpected(not_found());
      auto info = s->head(path.location());
      if (!info) return std::unexpected(store_error(std::move(info.error()), path.location()));
      return ObjectMeta{path, info->size, info->modified};
    });
    auto r = co_await std::move(job);
    co_return r;
  }

  boost::asio::awaitable<StoreResult<std::unique_ptr<ObjectStream>>> get(StorePath path) override {
    // Opening the version is a step of its own, so a missing object is reported here and not by
    // the first read of the stream.
    auto job = runtime::run_blocking([s = store_, path]() -> StoreResult<std::shared_ptr<const s3::ObjectVersion>> {
      if (path.empty()) return std::unexpected(not_found());
      auto version = s->open_version(path.location());
      if (!version) return std::unexpected(store_error(std::move(version.error()), path.location()));
      return std::shared_ptr<const s3::ObjectVersion>(std::move(*version));
    });
    auto version = co_await std::move(job);
    if (!version) co_return std::unexpected(std::move(version.error()));
    co_return std::unique_ptr<ObjectStream>(
        std::make_unique<AdaptedStream>(std::move(*version), store_, path.location(), read_chunk_));
  }

  boost::asio::awaitable<StoreResult<void>> put(StorePath path, std::string bytes) override {
    auto job = runtime::run_blocking([s = store_, key = path.location(), bytes = std::move(bytes)]() mutable -> StoreResult<void> {
      if (key.empty()) return std::unexpected(failure("empty key"));
      auto r = s->put(key, std::move(bytes));
      // Errors of a write stay plain failures, without the test for a missing object that reads
      // and removals make.
      if (!r) return std::unexpected(failure(std::move(r.error())));
      return {};
    });
    auto r = co_await std::move(job);
    co_return r;
  }

  boost::asio::awaitable<StoreResult<std::unique_ptr<PartWriter>>> start_multipart(StorePath path, std::size_t part_size,
                                                                                  std::size_t max_in_flight) override {
    // The total size is not known yet: 0.
    auto job = runtime::run_blocking(
        [s = store_, key = path.location()]() -> StoreResult<std::shared_ptr<s3::MultipartWrite>> {
          if (key.empty()) return std::unexpected(failure("empty key"));
          auto r = s->start_multipart(key, 0);
          if (!r) return std::unexpected(failure(std::move(r.error())));
          return std::shared_ptr<s3::MultipartWrite>(std::move(*r));
        });
    auto write = co_await std::move(job);
    if (!write) co_return std::unexpected(std::move(write.error()));
    co_return std::unique_ptr<PartWriter>(std::make_unique<AdaptedPartWriter>(std::move(*write), part_size, max_in_flight));
  }

  boost::asio::awaitable<StoreResult<void>> remove(StorePath path) override {
    auto job = runtime::run_blocking([s = store_, key = path.location()]() -> StoreResult<void> {
      if (key.empty()) return std::unexpected(not_found());
      auto r = s->remove(key);
      if (!r) return std::unexpected(store_error(std::move(r.error()), key));
      return {};
    });
    auto r = co_await std::move(job);
    co_return r;
  }

  boost::asio::awaitable<StoreResult<void>> rename(StorePath from, StorePath to) override {
    auto job = runtime::run_blocking([s = store_, from, to]() -> StoreResult<void> {
      // The source is looked up before the target is judged, so a missing source is reported as
      // not found even when the target is empty or the same path. Renaming an existing object to
      // itself succeeds without touching it.
      if (from.empty()) return std::unexpected(not_found());
      auto info = s->head(from.location());
      if (!info) return std::unexpected(store_error(std::move(info.error()), from.location()));
      if (to.empty()) return std::unexpected(failure("empty key"));
      if (from == to) return {};
      auto r = s->rename(from.location(), to.location());
      // The source can still vanish after the lookup, so this error is tested against its key as
      // well.
      if (!r) return std::unexpected(store_error(std::move(r.error()), from.location()));
      return {};
    });
    auto r = co_await std::move(job);
    co_return r;
  }

  boost::asio::awaitable<StoreResult<std::vector<ObjectMeta>>> list(StorePath prefix) override {
    auto job = runtime::run_blocking([s = store_, prefix]() -> StoreResult<std::vector<ObjectMeta>> {
      auto page = s->list(folder_prefix(prefix));
      if (!page) return std::unexpected(failure(std::move(page.error())));
      std::vector<ObjectMeta> out;
      out.reserve(page->objects.size());
      for (auto& o : page->objects) out.push_back(ObjectMeta{StorePath::from_location(std::move(o.key)), o.size, o.modified});
      return out;
    });
    auto r = co_await std::move(job);
    co_return r;
  }

  boost::asio::awaitable<StoreResult<DirListing>> list_dir(StorePath prefix) override {
    auto job = runtime::run_blocking([s = store_, prefix]() -> StoreResult<DirListing> {
      auto page = s->list(folder_prefix(prefix), "/");
      if (!page) return std::unexpected(failure(std::move(page.error())));
      DirListing out;
      // With the delimiter, deeper keys are folded into one prefix for each subfolder: listing a
      // turns a/b/x into a/b/, which becomes the path a/b once its trailing slash is cut.
      for (auto& p : page->common_prefixes) {
        while (!p.empty() && p.back() == '/') p.pop_back();
        out.prefixes.push_back(StorePath::from_location(std::move(p)));
      }
      for (auto& o : page->objects) {
        out.objects.push_back(ObjectMeta{StorePath::from_location(std::move(o.key)), o.size, o.modified});
      }
      return out;
    });
    auto r = co_await std::move(job);
    co_return r;
  }

 private:
  // Segment-wise: the folder a/b covers a/b/x, not a/bc.
  static std::string folder_prefix(const StorePath& prefix) {
    // The root must give an empty string; a bare "/" would match only keys that begin with a
    // slash.
    return prefix.empty() ? std::string() : prefix.location() + "/";
  }

  SyncStore store_;
  std::size_t read_chunk_;
};

}  // namespace

std::shared_ptr<ObjectStore> adapt_object_store(std::shared_ptr<const s3::ObjectStore> store, std::size_t read_chunk) {
  // A chunk of 0 would make next() subtract 1 from an end equal to its offset, giving a range that
  // wraps around at offset 0; hence at least 1.
  return std::make_shared<AdaptedStore>(std::move(store), std::max<std::size_t>(1, read_chunk));
}

}  // namespace nilvo::signal_server
