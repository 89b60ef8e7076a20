// The object store: store paths, and the local-folder backend.
#include "signal-server/cloud_store.hpp"

#include "core/crypto.hpp"
#include "runtime/blocking_pool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace nilvo::signal_server {

namespace fs = std::filesystem;

// Percent-encodes one path segment with upper-case hex. '%' is itself reserved, so an escaped name
// cannot be confused with a literal one: "a%b" becomes "a%25b" and "a/b" becomes "a%2Fb", still a
// single segment. Bytes from 0x80 up pass unchanged, so UTF-8 names stay readable.
std::string escape_store_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kReserved = "\"#%*/:<>?[\\]^`{|}";
  std::string out;
  out.reserve(segment.size());
  // Dots are escaped only when they are the whole segment: ".." becomes "%2E%2E" and no longer
  // means the parent folder, while "a.b" stays as it is.
  bool dots = segment == "." || segment == "..";
  for (char c : segment) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || kReserved.find(c) != std::string_view::npos || (dots && c == '.')) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

// Splits the key at '/', drops empty segments and escapes the rest, so the location has no
// leading, trailing or doubled slash: "/a//b/" becomes "a/b". A key of slashes alone gives the
// empty path, which the local store reads as its root folder.
StorePath StorePath::from_key(std::string_view key_text) {
  std::string out;
  std::size_t start = 0;
  while (start <= key_text.size()) {
    auto slash = key_text.find('/', start);
    auto seg = key_text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!seg.empty()) {
      if (!out.empty()) out += '/';
      out += escape_store_segment(seg);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return StorePath(std::move(out));
}

// Takes the text as it is. It is for locations that are already escaped; passing them through
// from_key would encode the '%' again, turning "a%25b" into "a%2525b".
StorePath StorePath::from_location(std::string location) { return StorePath(std::move(location)); }

std::string_view StorePath::filename() const {
  std::string_view l = location_;
  auto slash = l.rfind('/');
  return slash == std::string_view::npos ? l : l.substr(slash + 1);
}

// Adds exactly one segment: a '/' inside it is escaped rather than starting a new level. An empty
// segment returns the path unchanged, so no trailing slash can arise.
StorePath StorePath::child(std::string_view segment) const {
  auto esc = escape_store_segment(segment);
  if (esc.empty()) return *this;
  return StorePath(location_.empty() ? esc : location_ + "/" + esc);
}

// Gathers the chunks of get() in memory until the stream yields an empty optional, so memory use
// grows with the object's size. An error midway discards what was read.
boost::asio::awaitable<StoreResult<std::string>> ObjectStore::get_all(StorePath path) {
  auto opening = get(std::move(path));
  auto stream = co_await std::move(opening);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::string out;
  while (true) {
    auto reading = (*stream)->next();
    auto chunk = co_await std::move(reading);
    // The flag is forced to false: once the object has been opened, a read failure must not look
    // like a missing object.
    if (!chunk) co_return std::unexpected(StoreError{false, chunk.error().text});
    if (!*chunk) break;
    out += **chunk;
  }
  co_return out;
}

namespace {

// The flag set to true tells callers that the object is absent; the other errors built here carry
// false.
StoreError not_found() { return StoreError{true, "not found"}; }
StoreError io_error(const std::string& what, const std::error_code& ec) { return StoreError{false, what + ": " + ec.message()}; }
// Reads errno at the time of the call, so build the error before any clean-up such as close or
// unlink, which may overwrite errno.
StoreError errno_error(const std::string& what) { return io_error(what, std::error_code(errno, std::generic_category())); }

struct FileStat {
  bool regular = false;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
};
// Follows symbolic links, and returns nullopt for any stat failure, not only for a missing file.
// The time is in whole seconds.
std::optional<FileStat> stat_of(const fs::path& p) {
  struct ::stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileStat{S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime)};
}

// Writes `bytes` to a new temporary file of the store and flushes it.
StoreResult<fs::path> write_temp(const fs::path& tmp_dir, std::string_view bytes, int* keep_fd = nullptr) {
  // The random name keeps concurrent uploads apart, and O_EXCL below makes a collision fail
  // instead of overwriting another upload's file.
  auto name = tmp_dir / ("put-" + core::hex_encode(core::random_bytes(12)));
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_error("create temporary file"));
  std::size_t off = 0;
  // write may accept fewer bytes than asked: of 10 bytes it may take 6, then the next turn sends
  // the 4 from offset 6. Empty input skips the loop and leaves an empty file.
  while (off < bytes.size()) {
    auto n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = errno_error("write");
      ::close(fd);
      ::unlink(name.c_str());
      return std::unexpected(e);
    }
    off += static_cast<std::size_t>(n);
  }
  // With `keep_fd` the caller takes over both the open descriptor and the file, and nothing has
  // been flushed yet; LocalPartWriter::finish does that later.
  if (keep_fd) {
    *keep_fd = fd;
    return name;
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto e = errno_error("flush");
    ::unlink(name.c_str());
    return std::unexpected(e);
  }
  return name;
}

class LocalStore;

// Owns the descriptor and reads the file front to back. A negative `fd_` means the stream has
// ended, by end of file or by an error.
class LocalStream final : public ObjectStream {
 public:
  explicit LocalStream(int fd) : fd_(fd) {}
  ~LocalStream() override {
    if (fd_ >= 0) ::close(fd_);
  }
  boost::asio::awaitable<StoreResult<std::optional<std::string>>> next() override {
    // After the end or a failed read, further calls report end of stream, so a caller must not
    // ignore an earlier error.
    if (fd_ < 0) co_return std::optional<std::string>();
    int fd = fd_;
    auto reading = runtime::run_blocking([fd]() -> StoreResult<std::optional<std::string>> {
      // A chunk is at most 1 MiB (1 << 20 bytes) and is cut to the bytes really read. End of file
      // is a separate empty optional, not an empty string.
      std::string buf(1 << 20, '\0');
      while (true) {
        auto n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno_error("read"));
        if (n == 0) return std::optional<std::string>();
        buf.resize(static_cast<std::size_t>(n));
        return std::optional<std::string>(std::move(buf));
      }
    });
    auto chunk = co_await std::move(reading);
    // Closes at once on error or end of file instead of waiting for the destructor; the -1 keeps
    // the destructor from closing the number a second time.
    if (!chunk || !*chunk) {
      ::close(fd_);
      fd_ = -1;
    }
    co_return chunk;
  }

 private:
  int fd_ = -1;
};

// Keeps each object as a regular file under the root, at its escaped location. File work runs in
// run_blocking jobs, and each job holds `self` so that the store outlives it; the store must
// therefore be owned by a shared_ptr. New content is written under `tmp_` and renamed into place,
// so readers see the old object or the complete new one.
class LocalStore final : public ObjectStore, public std::enable_shared_from_this<LocalStore> {
 public:
  explicit LocalStore(fs::path root) : root_(std::move(root)), tmp_(root_ / ".nilvo-tmp") {}

  // The empty path maps to the root folder itself, which is why the object operations refuse it. A
  // location must be relative: joining an absolute path would replace the root.
  fs::path file_of(const StorePath& p) const { return p.empty() ? root_ : root_ / p.location(); }
  const fs::path& tmp_dir() const { return tmp_; }

  // Moves a finished temporary file to `p` (creating its folders; a concurrent pruning of an
  // empty folder is retried).
  StoreResult<void> place(const fs::path& temp, const StorePath& p) const {
    // This call takes charge of `temp`: it ends up as the target, replacing an existing file
    // there, or is deleted on failure.
    auto target = file_of(p);
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::error_code ec;
      fs::create_directories(target.parent_path(), ec);
      if (ec) {
        ::unlink(temp.c_str());
        return std::unexpected(io_error("create folder", ec));
      }
      if (::rename(temp.c_str(), target.c_str()) == 0) return {};
      // ENOENT can mean that prune() removed the new, still empty folder between the two steps, so
      // the folders are made again, up to three attempts in all. Other errors would not change on
      // a retry.
      if (errno != ENOENT) break;
    }
    auto e = errno_error("rename");
    ::unlink(temp.c_str());
    return std::unexpected(e);
  }

  // Removes the empty folders above `file` up to the root (exclusive).
  void prune(fs::path file) const {
    auto dir = file.parent_path();
    // With root /data and file /data/a/b/f this tries /data/a/b, then /data/a, and stops at /data.
    // rmdir refuses a folder that is not empty, which ends the climb and protects neighbouring
    // objects. The length test stops the climb even if the path never equals the root.
    while (dir != root_ && dir.native().size() > root_.native().size()) {
      if (::rmdir(dir.c_str()) != 0) break;
      dir = dir.parent_path();
    }
  }

  boost::asio::awaitable<StoreResult<ObjectMeta>> head(StorePath path) override {
    auto self = shared_from_this();
    auto job = runtime::run_blocking([self, path]() -> StoreResult<ObjectMeta> {
      auto st = stat_of(self->file_of(path));
      // Folders are not objects, so a path that names one is reported as not found.
      if (path.empty() || !st || !st->regular) return std::unexpected(not_found());
      return ObjectMeta{path, st->size, st->modified};
    });
    auto r = co_await std::move(job);
    co_return r;
  }

  boost::asio::awaitable<StoreResult<std::unique_ptr<ObjectStream>>> get(StorePath path) override {
    auto self = shared_from_this();
    auto job = runtime::run_blocking([self, path]() -> StoreResult<std::unique_ptr<ObjectStream>> {
      if (path.empty()) return std::unexpected(not_found());
      auto file = self->file_of(path);
      auto st = stat_of(file);
      if (!st || !st->regular) return std::unexpected(not_found());
      int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      // The file may vanish between the stat and the open; that too counts as not found.
      if (fd < 0) return std::unexpected(errno == ENOENT ? not_found() : errno_error("open"));
      return std::unique_ptr<ObjectStream>(std::make_unique<LocalStream>(fd));
    });
    auto r = co_await std::move(job);
    co_return r;
  }

  boost::asio::awaitable<StoreResult<void>> put(StorePath path, std::string bytes) override {
    auto self = shared_from_this();
    auto job = runtime::run_blocking([self, path, bytes = std::move(bytes)]() -> StoreResult<void> {
      if (path.empty()) return std::unexpected(StoreError{false, "empty key"});
      auto temp = write_temp(self->tmp_, bytes);
      if (!temp) return std::unexpected(temp.error());
      return self->place(*temp, path);
    });
    auto r = co_await std::move(job);
    co_return r;
  }

  boost::asio::awaitable<StoreResult<std::unique_ptr<PartWriter>>> start_multipart(StorePath path, std::size_t part_size,
                                                                                  std::size_t max_in_flight) override;

  boost::asio::awaitable<StoreResult<void>> remove(StorePath path) override {
    auto self = shared_from_this();
    auto job = runtime::run_blocking([self, path]() -> StoreResult<void> {
      auto file = self->file_of(path);
      auto st = stat_of(file);
      if (path.empty() || !st || !st->regular) return std::unexpected(not_found());
      if (::unlink(file.c_str()) != 0) return std::unexpected(errno == ENOENT ? not_found() : errno_error("delete"));
      // Runs only after the unlink, since the folder is not empty before it. Without it, list_dir
      // would go on showing prefixes that hold no objects.
      self->prune(file);
      return {};
    });
    auto r = co_await std::move(job);
    co_return r;
  }

  boost::asio::awaitable<StoreResult<void>> rename(StorePath from, StorePath to) override {
    auto self = shared_from_this();
    auto job = runtime::run_blocking([self, from, to]() -> StoreResult<void> {
      auto src = self->file_of(from);
      auto st = stat_of(src);
      if (from.empty() || !st || !st->regular) return std::unexpected(not_found());
      if (to.empty()) return std::unexpected(StoreError{false, "empty key"});
      // Tested after the source check, so renaming a missing object to itself still reports not
      // found.
      if (from == to) return {};
      auto dst = self->file_of(to);
      std::error_code ec;
      fs::create_directories(dst.parent_path(), ec);
      if (ec) return std::unexpected(io_error("create folder", ec));
      // Replaces an object already stored at the destination.
      if (::rename(src.c_str(), dst.c_str()) != 0) return std::unexpected(errno == ENOENT ? not_found() : errno_error("rename"));
      self->prune(src);
      return {};
    });
    auto r = co_await std::move(job);
    co_return r;
  }

  boost::asio::awaitable<StoreResult<std::vector<ObjectMeta>>> list(StorePath prefix) override {
    auto self = shared_from_this();
    auto job = runtime::run_blocking([self, prefix]() -> StoreResult<std::vector<ObjectMeta>> {
      std::vector<ObjectMeta> out;
      auto dir = self->file_of(prefix);
      std::error_code ec;
      // A prefix is a whole folder, not a leading string: "a/b" does not match "a/bc". A missing
      // folder, or a prefix that names a file, gives an empty list and no error.
      if (!fs::is_directory(dir, ec)) return out;
      for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        // Hides unfinished uploads. Recursion has to be switched off before moving on, or the walk
        // would enter the folder and list its files.
        if (prefix.empty() && it.depth() == 0 && it->path().filename() == ".nilvo-tmp") {
          it.disable_recursion_pending();
          continue;
        }
        auto st = stat_of(it->path());
        if (!st || !st->regular) continue;
        // Locations are relative to the root, not to the prefix: listing "a" yields "a/x". Names
        // on disk are already escaped, hence from_location.
        auto rel = it->path().lexically_relative(self->root_).generic_string();
        out.push_back(ObjectMeta{StorePath::from_location(rel), st->size, st->modified});
      }
      // Folders can be pruned while the walk runs, so one that has disappeared is not reported as
      // an error.
      if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(io_error("list", ec));
      // Directory order is unspecified; sorting by location makes the result repeatable.
      std::sort(out.begin(), out.end(),
                [](const ObjectMeta& a, const ObjectMeta& b) { return a.location.location() < b.location.location(); });
      return out;
    });
    auto r = co_await std::move(job);
    co_return r;
  }

  // Lists one level only: subfolders become prefixes and regular files become objects, both with
  // locations relative to the root. Other kinds of entry are left out.
  boost::asio::awaitable<StoreResult<DirListing>> list_dir(StorePath prefix) override {
    auto self = shared_from_this();
    auto job = runtime::run_blocking([self, prefix]() -> StoreResult<DirListing> {
      DirListing out;
      auto dir = self->file_of(prefix);
      std::error_code ec;
      if (!fs::is_directory(dir, ec)) return out;
      for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto name = it->path().filename().string();
        if (prefix.empty() && name == ".nilvo-tmp") continue;
        auto location = prefix.empty() ? name : prefix.location() + "/" + name;
        struct ::stat st{};
        // An entry that was deleted since the folder was read is skipped.
        if (::stat(it->path().c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
          out.prefixes.push_back(StorePath::from_location(location));
        } else if (S_ISREG(st.st_mode)) {
          out.objects.push_back(ObjectMeta{StorePath::from_location(location), static_cast<std::uint64_t>(st.st_size),
                                           static_cast<std::int64_t>(st.st_mtime)});
        }
      }
      if (ec) return std::unexpected(io_error("list", ec));
      auto by_location = [](const auto& a, const auto& b) { return a < b; };
      std::sort(out.prefixes.begin(), out.prefixes.end(),
                [&](const StorePath& a, const StorePath& b) { return by_location(a.location(), b.location()); });
      std::sort(out.objects.begin(), out.objects.end(), [&](const ObjectMeta& a, const ObjectMeta& b) {
        return by_location(a.location.location(), b.location.location());
      });
      return out;
    });
    auto r = co_await std::move(job);
    co_return r;
  }

 private:
  fs::path root_;
  fs::path tmp_;
};

// Appends to one temporary file; the object appears at finish by a rename.
class LocalPartWriter final : public PartWriter {
 public:
  LocalPartWriter(std::shared_ptr<LocalStore> store, StorePath path, fs::path temp, int fd)
      : store_(std::move(store)), path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {}
  // A writer dropped without finish() deletes its temporary file, so an abandoned upload leaves no
  // object behind.
  ~LocalPartWriter() override { drop(); }

  // Appends at the descriptor's current offset, so parts land in call order; await one write
  // before starting the next. After an error part of the bytes may already be in the file, so
  // abort rather than repeat the call.
  boost::asio::awaitable<StoreResult<void>> write(std::string bytes) override {
    if (fd_ < 0) co_return std::unexpected(StoreError{false, "writer is closed"});
    int fd = fd_;
    auto job = runtime::run_blocking([fd, bytes = std::move(bytes)]() -> StoreResult<void> {
      std::size_t off = 0;
      while (off < bytes.size()) {
        auto n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno_error("write"));
        off += static_cast<std::size_t>(n);
      }
      return {};
    });
    auto r = co_await std::move(job);
    co_return r;
  }
  // write() returns only when its bytes have been handed to the system, so nothing is ever in
  // flight.
  boost::asio::awaitable<StoreResult<void>> wait_in_flight_below(std::size_t) override { co_return StoreResult<void>{}; }
  boost::asio::awaitable<StoreResult<void>> finish() override {
    if (fd_ < 0) co_return std::unexpected(StoreError{false, "writer is closed"});
    // Hands the descriptor and the temporary file to the job. From here on drop() does nothing,
    // and the job deletes the file if it fails, so the writer cannot be finished a second time.
    int fd = std::exchange(fd_, -1);
    auto job = runtime::run_blocking([store = store_, path = path_, temp = temp_, fd]() -> StoreResult<void> {
      // The flush precedes the rename, so the object does not appear under its name before its
      // data has been flushed.
      if (::fsync(fd) != 0) {
        auto e = errno_error("flush");
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(e);
      }
      ::close(fd);
      return store->place(temp, path);
    });
    auto r = co_await std::move(job);
    co_return r;
  }
  boost::asio::awaitable<void> abort() override {
    drop();
    co_return;
  }

 private:
  // Can be called repeatedly: the first call sets `fd_` to -1, so the destructor does nothing
  // after abort() or finish().
  void drop() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(temp_.c_str());
      fd_ = -1;
    }
  }
  std::shared_ptr<LocalStore> store_;
  StorePath path_;
  fs::path temp_;
  int fd_ = -1;
};

// The part size and in-flight limit are ignored, because parts are appended to one file in turn.
// The class is defined down here since it needs LocalPartWriter to be complete.
boost::asio::awaitable<StoreResult<std::unique_ptr<PartWriter>>> LocalStore::start_multipart(StorePath path, std::size_t,
                                                                                            std::size_t) {
  auto self = shared_from_this();
  auto job = runtime::run_blocking([self, path]() -> StoreResult<std::unique_ptr<PartWriter>> {
    if (path.empty()) return std::unexpected(StoreError{false, "empty key"});
    int fd = -1;
    auto temp = write_temp(self->tmp_dir(), {}, &fd);
    if (!temp) return std::unexpected(temp.error());
    return std::unique_ptr<PartWriter>(std::make_unique<LocalPartWriter>(self, path, *temp, fd));
  });
  auto r = co_await std::move(job);
  co_return r;
}

}  // namespace

// The root must already exist as a folder; only the temporary folder is created. Open a root once,
// before uploads begin, because opening empties that folder and would remove the files of uploads
// still running.
std::expected<std::shared_ptr<ObjectStore>, std::string> open_local_store(const fs::path& root) {
  std::error_code ec;
  auto abs = fs::absolute(root, ec);
  if (ec) return std::unexpected(ec.message());
  if (!fs::is_directory(abs, ec)) return std::unexpected(abs.string() + ": not a folder");
  fs::create_directories(abs / ".nilvo-tmp", ec);
  if (ec) return std::unexpected(abs.string() + "/.nilvo-tmp: " + ec.message());
  // Left-over temporary files of an earlier run.
  for (auto it = fs::directory_iterator(abs / ".nilvo-tmp", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A left-over that cannot be deleted does not prevent the store from opening.
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
  // Removes "." and ".." parts so that prune() and the relative paths in list() compare against
  // one plain form of the root.
  auto normal = abs.lexically_normal();
  // A trailing slash leaves an empty last component: "/srv/data/" has no filename, and its parent
  // path is "/srv/data".
  if (!normal.has_filename()) normal = normal.parent_path();
  return std::shared_ptr<ObjectStore>(std::make_shared<LocalStore>(normal));
}

}  // namespace nilvo::signal_server
