/*
 * Serves a local folder as an object store, with keys as relative paths below one root descriptor.
 * Reads go through open_object and then pread; put, copy and multipart writes fill a PendingFile
 * from pending_for and end in its commit; remove and rename find the parent folder with locate and
 * then clear emptied folders, since a bucket has none. Listings gather entries with walk or
 * one_level and leave prefix and delimiter to fold_listing. Key lookups resolve through
 * open_beneath, which keeps them inside the root, and listings do not follow symbolic links they
 * meet.
 */
#include "s3/local_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <functional>
#include <system_error>

#include "platform/unique_fd.hpp"

namespace nilvo::s3 {
namespace {

using platform::UniqueFd;

std::string errno_text(int err) { return std::generic_category().message(err); }

// Opens `rel` below `dir`; the kernel refuses ".." beyond `dir`, absolute symbolic links and
// any link that resolves outside it (EXDEV).
int open_beneath(int dir, const std::string& rel, int flags) {
  // Zeroed because openat2 rejects a non-zero mode when no file is being created.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename anywhere on the machine ran during the lookup of a "..", and the kernel
  // could not prove it stayed below `dir`; the lookup is tried again.
  for (int again = 0;;) {
    const long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
    // An interrupted call is repeated without limit, while EAGAIN gets 64 tries in all. After the
    // last one errno is still EAGAIN and the caller reports it.
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0 && errno == EAGAIN && ++again < 64) continue;
    return static_cast<int>(fd);
  }
}

// The key's path segments; none when the key is not a plain relative path.
std::optional<std::vector<std::string>> key_segments(std::string_view key) {
  auto rel = key_to_relative_path(key);
  if (!rel) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& part : *rel) out.push_back(part.string());
  return out;
}

// The first `count` segments as a path: of "a", "b", "c", a count of 2 gives "a/b" and 0 gives the
// empty text, which prune_empty_folders takes as the root.
std::string joined(const std::vector<std::string>& segments, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out.push_back('/');
    out += segments[i];
  }
  return out;
}

std::string bad_key(const std::string& key) { return fmt::format("{}: not a valid object key for a folder", key); }

bool is_temp_name(std::string_view name) { return name.starts_with(".") && name.ends_with(".nvpart"); }

// Callers act on `name()` relative to `parent` with the *at calls, so the folders above are not
// looked up a second time. `segments` must not be empty, as `name()` takes its last element.
struct Located {
  std::vector<std::string> segments;
  UniqueFd parent;  // the folder holding the last segment
  const std::string& name() const { return segments.back(); }
};

// The folder of the key's last segment, opened below the root; created (with the folders above
// it, mode `dir_mode`) when `create`. Errors carry errno in `err` (ENOENT when a folder is missing).
std::expected<Located, std::string> locate(int root, const std::string& key, bool create, int* err = nullptr,
                                           mode_t dir_mode = 0755) {
  auto segments = key_segments(key);
  // `err` stays untouched here, so a caller that set it to 0 can tell a bad key from a system
  // error; remove relies on that.
  if (!segments) return std::unexpected(bad_key(key));
  Located out;
  // A duplicate, because `parent` closes what it holds and the store's root descriptor must stay
  // open. For a key of one segment the loop does not run and this is the result.
  out.parent.reset(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; i + 1 < segments->size(); ++i) {
    // EEXIST is the usual case of a folder already there, and also covers another writer making it
    // at the same moment.
    if (create && ::mkdirat(out.parent.get(), (*segments)[i].c_str(), dir_mode) != 0 && errno != EEXIST) {
      if (err) *err = errno;
      return std::unexpected(fmt::format("{}: {}", key, errno_text(errno)));
    }
    // Opened from the root with the whole path so far, not from the previous folder, so that the
    // kernel's check is against the root: for "a/b/c" it opens "a", then "a/b".
    UniqueFd next(open_beneath(root, joined(*segments, i + 1), O_RDONLY | O_DIRECTORY));
    if (!next) {
      // Saved at once, as later calls may change errno.
      const int e = errno;
      if (err) *err = e;
      if (e == EXDEV) return std::unexpected(fmt::format("{}: leads outside the folder", key));
      return std::unexpected(fmt::format("{}: {}", key, errno_text(e)));
    }
    out.parent = std::move(next);
  }
  out.segments = std::move(*segments);
  return out;
}

// The object's file opened for reading, with its size.
std::expected<std::pair<UniqueFd, std::uint64_t>, std::string> open_object(int root, const std::string& key) {
  if (!key_segments(key)) return std::unexpected(bad_key(key));
  UniqueFd fd(open_beneath(root, key, O_RDONLY));
  if (!fd) {
    const int e = errno;
    // ENOTDIR arises for "a/b" when "a" is a file; in a bucket that key simply does not exist.
    if (e == ENOENT || e == ENOTDIR) return std::unexpected(fmt::format("{}: no such object", key));
    if (e == EXDEV) return std::unexpected(fmt::format("{}: leads outside the folder", key));
    return std::unexpected(fmt::format("{}: {}", key, errno_text(e)));
  }
  struct stat st {};
  // Asked of the open descriptor, so the size belongs to the file that will be read even if the
  // name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(fmt::format("{}: {}", key, errno_text(errno)));
  // A folder can be opened read-only too, but it is no object.
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{}: no such object", key));
  return std::pair{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// The common start of put, copy and start_multipart: makes the missing folders of the key, then
// the pending file in the last of them. Folders made here stay if the write fails later.
std::expected<PendingFile, std::string> pending_for(int root, const std::string& key, std::filesystem::path shown,
                                                   LocalStoreModes modes) {
  auto where = locate(root, key, true, nullptr, modes.folder);
  if (!where) return std::unexpected(where.error());
  return PendingFile::create_in(where->parent.get(), where->name(), shown, modes.file);
}

// Each part goes straight to its offset in one pending file, so the parts may come in any order
// and their numbers are not needed. put_part needs the file, so it belongs before complete and
// abort.
class LocalMultipart final : public MultipartWrite {
 public:
  explicit LocalMultipart(PendingFile file) : file_(std::move(file)) {}
  std::expected<void, std::string> put_part(std::uint32_t, std::uint64_t offset, std::string data) override {
    return file_->write_at(offset, data);
  }
  std::expected<void, std::string> complete(std::uint32_t, std::uint64_t) override {
    if (!file_) return std::unexpected("upload: already finished");
    // The file is given up whether or not the commit succeeded, so a second complete gets the
    // error above and an abort afterwards does nothing.
    auto done = file_->commit();
    file_.reset();
    return done;
  }
  void abort() override { file_.reset(); }

 private:
  std::optional<PendingFile> file_;
};

// Calls `visit` with each entry of `dir` (name and status, symbolic links not followed) but ".",
// "..", the temporary files of writes and entries gone meanwhile, until it returns false.
// `base` is the folder's key prefix, for the error text.
std::expected<void, std::string> each_entry(int dir, const std::string& base,
                                            const std::function<bool(std::string_view, const struct stat&)>& visit) {
  // A fresh open, not a duplicate: a duplicate would share the folder's read position.
  const int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return std::unexpected(fmt::format("list {}: {}", base, errno_text(errno)));
  // On success the stream owns `own` and closedir closes it; only on failure does it have to be
  // closed by hand.
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    ::close(own);
    return std::unexpected(fmt::format("list {}: {}", base, errno_text(errno)));
  }
  for (dirent* e = ::readdir(d); e != nullptr; e = ::readdir(d)) {
    // Points into the stream's own entry, which the next readdir may overwrite, so a visitor that
    // keeps the name must copy it.
    const std::string_view name(e->d_name);
    if (name == "." || name == ".." || is_temp_name(name)) continue;
    struct stat st {};
    // A link reports itself as a link here, so it is neither a regular file nor a folder to the
    // visitors and drops out of the listings.
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!visit(name, st)) break;
  }
  ::closedir(d);
  return {};
}

// At the root the base is empty and no "/" is put in front: "" and "a" give "a", "a" and "b" give
// "a/b".
std::string child_key(const std::string& base, std::string_view name) {
  return base.empty() ? std::string(name) : base + "/" + std::string(name);
}

// O_NOFOLLOW covers a folder swapped for a symbolic link after its status was read: the open then
// fails, and the callers pass over the entry.
UniqueFd open_subfolder(int dir, std::string_view name) {
  return UniqueFd(::openat(dir, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The ETag is the modification time in nanoseconds and the size, both in hex and in quotes: 1 s
// and 16 bytes give "3b9aca00-10". object_info must build it the same way, or a listing and head
// would disagree about the same object.
ObjectEntry file_entry(std::string key, const struct stat& st) {
  const auto ns =
      static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return {std::move(key), static_cast<std::uint64_t>(st.st_size), fmt::format("\"{:x}-{:x}\"", ns, st.st_size), {},
          static_cast<std::int64_t>(st.st_mtim.tv_sec)};
}

// Bounds the recursion and the descriptors it holds, since walk keeps each level's folder open
// while it is below it. Beyond the limit walk fails the whole listing, while any_object merely
// finds nothing there.
constexpr int kMaxDepth = 128;

// Every regular file below `dir` (whose key prefix is `base`), depth first; symbolic links and
// temporary files are skipped.
std::expected<void, std::string> walk(int dir, const std::string& base, int depth, std::vector<ObjectEntry>& out) {
  if (depth > kMaxDepth) return std::unexpected(fmt::format("list {}: folders nested too deep", base));
  std::expected<void, std::string> result;
  auto listed = each_entry(dir, base, [&](std::string_view name, const struct stat& st) {
    const std::string key = child_key(base, name);
    if (S_ISREG(st.st_mode)) {
      out.push_back(file_entry(key, st));
    } else if (S_ISDIR(st.st_mode)) {
      // A sub-folder that cannot be opened, perhaps gone meanwhile, is left out without an error.
      if (UniqueFd sub = open_subfolder(dir, name)) result = walk(sub.get(), key, depth + 1, out);
    }
    // An error from further down stops this level as well. each_entry then still returns success,
    // which is why `result` is looked at after `listed`.
    return result.has_value();
  });
  if (!listed) return listed;
  return result;
}

// The key of one object somewhere below `dir` (whose key prefix is `base`), if it holds one.
std::optional<std::string> any_object(int dir, const std::string& base, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  std::optional<std::string> found;
  // Folders are only noted during the scan and entered afterwards, so a file at this level settles
  // the answer without any descent, and this level's stream is closed before the next one opens.
  std::vector<std::string> folders;
  (void)each_entry(dir, base, [&](std::string_view name, const struct stat& st) {
    if (S_ISREG(st.st_mode)) found = child_key(base, name);
    if (S_ISDIR(st.st_mode)) folders.emplace_back(name);
    return !found;
  });
  for (std::size_t i = 0; i < folders.size() && !found; ++i) {
    if (UniqueFd sub = open_subfolder(dir, folders[i])) found = any_object(sub.get(), child_key(base, folders[i]), depth + 1);
  }
  return found;
}

// What `walk` gives of `dir` for a "/" listing of it, without walking below it: its files, and
// for each sub-folder that holds an object somewhere, one of those objects.
std::expected<void, std::string> one_level(int dir, const std::string& base, std::vector<ObjectEntry>& out) {
  return each_entry(dir, base, [&](std::string_view name, const struct stat& st) {
    std::string key = child_key(base, name);
    if (S_ISREG(st.st_mode)) {
      out.push_back(file_entry(std::move(key), st));
    } else if (S_ISDIR(st.st_mode)) {
      UniqueFd sub = open_subfolder(dir, name);
      if (!sub) return true;
      // Only the key matters, as the entry is there to be folded into a common prefix:
      // "a/b/c/d.txt" found below "a/b" stands for "a/b/". Size, ETag and time are therefore left
      // blank.
      if (auto inside = any_object(sub.get(), key, 1)) out.push_back({std::move(*inside), 0, {}, {}, 0});
    }
    return true;
  });
}

// The folders above the last of `segments` that are now empty, from the deepest up: a bucket
// has no empty folders.
void prune_empty_folders(int root, const std::vector<std::string>& segments) {
  // For "a/b/c" it removes "b" from "a", then "a" from the root. `segments` must not be empty, or
  // the subtraction would wrap.
  for (std::size_t n = segments.size() - 1; n > 0; --n) {
    const std::string parent = joined(segments, n - 1);
    UniqueFd up(parent.empty() ? ::fcntl(root, F_DUPFD_CLOEXEC, 0) : open_beneath(root, parent, O_RDONLY | O_DIRECTORY));
    // AT_REMOVEDIR fails on a folder that still has entries, so no separate test for emptiness is
    // needed. The first failure ends the loop, because the folders above then hold at least that
    // one.
    if (!up || ::unlinkat(up.get(), segments[n - 1].c_str(), AT_REMOVEDIR) != 0) break;
  }
}

}  // namespace

std::expected<std::shared_ptr<LocalStore>, std::string> LocalStore::open(const std::filesystem::path& folder, LocalStoreModes modes) {
  std::error_code ec;
  auto root = std::filesystem::canonical(folder, ec);
  if (ec) return std::unexpected(fmt::format("open folder {}: {}", folder.string(), ec.message()));
  // Held for the store's lifetime, so key operations stay with this very folder even if it is
  // renamed; check goes by the path instead.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("open folder {}: {}", folder.string(), errno_text(errno)));
  return std::shared_ptr<LocalStore>(new LocalStore(std::move(root), fd, modes));
}

LocalStore::~LocalStore() {
  if (root_fd_ >= 0) ::close(root_fd_);
}

std::expected<void, std::string> LocalStore::check() const {
  struct stat st {};
  if (::stat(root_.c_str(), &st) != 0) return std::unexpected(fmt::format("folder {}: {}", root_.string(), errno_text(errno)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("folder {}: not a folder", root_.string()));
  return {};
}

namespace {

// An open object's size, ETag (its modification time and size) and time.
ObjectInfo object_info(int fd, std::uint64_t size) {
  struct stat st {};
  ::fstat(fd, &st);
  const auto ns =
      static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return ObjectInfo{size, fmt::format("\"{:x}-{:x}\"", ns, size), static_cast<std::int64_t>(st.st_mtim.tv_sec)};
}

// The whole `size`-byte object open at `fd`, or exactly `range` of it, into `sink`.
std::expected<std::uint64_t, std::string> read_open_object(int fd, std::uint64_t size, const std::string& key,
                                                           std::optional<ByteRange> range, const ChunkSink& sink) {
  std::uint64_t first = 0;
  std::uint64_t end = size;
  if (range) {
    // Both ends are inclusive, so for 100 bytes the highest `last` is 99. An empty object has no
    // valid range, and `last + 1` below cannot overflow since `last` is less than the size.
    if (range->last < range->first || range->last >= size)
      return std::unexpected(fmt::format("download {}: range {}-{} outside the object of {} bytes", key, range->first,
                                         range->last, size));
    first = range->first;
    end = range->last + 1;
  }
  // At most 1 MiB at a time. Reading an empty object whole gives an empty buffer, no call of the
  // sink and a result of 0.
  std::string buffer(std::min<std::uint64_t>(end - first, 1 << 20), '\0');
  std::uint64_t at = first;
  while (at < end) {
    // pread leaves the descriptor's position alone, so several reads of one OpenVersion do not
    // disturb each other.
    const auto n = ::pread(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), end - at), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("download {}: {}", key, errno_text(errno)));
    // End of file before `end` means that the file was cut short after its size was taken; without
    // this test the loop would never finish.
    if (n == 0) return std::unexpected(fmt::format("download {}: got {} of {} bytes", key, at - first, end - first));
    if (!sink(std::string_view(buffer.data(), static_cast<std::size_t>(n))))
      return std::unexpected(fmt::format("download {}: stopped", key));
    at += static_cast<std::uint64_t>(n);
  }
  return end - first;
}

// A version held open: a rename or an unlink at its key leaves these bytes in place.
class OpenVersion final : public ObjectVersion {
 public:
  OpenVersion(UniqueFd fd, std::string key, ObjectInfo info)
      : ObjectVersion(std::move(info)), fd_(std::move(fd)), key_(std::move(key)) {}

  std::expected<std::uint64_t, std::string> read(ByteRange range, const ChunkSink& sink) const override {
    // Ranges are checked against the size recorded at opening, not the current one.
    return read_open_object(fd_.get(), info().size, key_, range, sink);
  }

 private:
  UniqueFd fd_;
  std::string key_;
};

}  // namespace

std::expected<ObjectInfo, std::string> LocalStore::head(const std::string& key) const {
  auto object = open_object(root_fd_, key);
  if (!object) return std::unexpected(object.error());
  return object_info(object->first.get(), object->second);
}

std::expected<std::uint64_t, std::string> LocalStore::read(const std::string& key, std::optional<ByteRange> range,
                                                           const ChunkSink& sink) const {
  auto object = open_object(root_fd_, key);
  if (!object) return std::unexpected(object.error());
  return read_open_object(object->first.get(), object->second, key, range, sink);
}

std::expected<std::unique_ptr<ObjectVersion>, std::string> LocalStore::open_version(const std::string& key) const {
  auto object = open_object(root_fd_, key);
  if (!object) return std::unexpected(object.error());
  // Taken before the descriptor is moved into the version.
  auto info = object_info(object->first.get(), object->second);
  return std::make_unique<OpenVersion>(std::move(object->first), key, std::move(info));
}

std::expected<void, std::string> LocalStore::put(const std::string& key, std::string body) const {
  auto file = pending_for(root_fd_, key, root_ / key, modes_);
  if (!file) return std::unexpected(file.error());
  if (auto w = file->write_at(0, body); !w) return w;
  return file->commit();
}

std::expected<std::unique_ptr<MultipartWrite>, std::string> LocalStore::start_multipart(const std::string& key,
                                                                                       std::uint64_t size) const {
  auto file = pending_for(root_fd_, key, root_ / key, modes_);
  if (!file) return std::unexpected(file.error());
  // Gives the file its full length up front, so that a part can land at its offset before the
  // earlier ones have arrived.
  if (::ftruncate(file->fd(), static_cast<off_t>(size)) != 0)
    return std::unexpected(fmt::format("write {}: {}", (root_ / key).string(), errno_text(errno)));
  return std::make_unique<LocalMultipart>(std::move(*file));
}

std::expected<ListPage, std::string> LocalStore::list(const std::string& prefix, const std::string& delimiter) const {
  // Walk only the deepest folder the prefix names whole.
  const auto cut = prefix.rfind('/');
  // For "a/b/c" this is "a/b"; the rest, "c", may be only the start of a name, so fold_listing has
  // to sort out which entries match.
  const std::string folder = cut == std::string::npos ? std::string() : prefix.substr(0, cut);
  // A "/" listing of a whole folder reads that folder alone (and its sub-folders only until one
  // object shows that they are not empty).
  const bool level = delimiter == "/" && (prefix.empty() || prefix.ends_with('/'));
  const auto read = [level](int dir, const std::string& base, std::vector<ObjectEntry>& out) {
    return level ? one_level(dir, base, out) : walk(dir, base, 0, out);
  };
  std::vector<ObjectEntry> objects;
  if (folder.empty()) {
    if (auto w = read(root_fd_, "", objects); !w) return std::unexpected(w.error());
  } else {
    // No object can have a key below such a folder, so the answer is an empty page and not an
    // error.
    if (!key_segments(folder)) return ListPage{};
    UniqueFd dir(open_beneath(root_fd_, folder, O_RDONLY | O_DIRECTORY));
    if (!dir) {
      // A prefix that leads nowhere lists as empty, as it does in a bucket; a folder reached only
      // by leaving the root counts as the same.
      if (errno == ENOENT || errno == ENOTDIR || errno == EXDEV) return ListPage{};
      return std::unexpected(fmt::format("list {}: {}", prefix, errno_text(errno)));
    }
    if (auto w = read(dir.get(), folder, objects); !w) return std::unexpected(w.error());
  }
  return fold_listing(std::move(objects), prefix, delimiter);
}

std::expected<void, std::string> LocalStore::remove(const std::string& key) const {
  int err = 0;
  auto where = locate(root_fd_, key, false, &err);
  if (!where) {
    // Deleting what is not there succeeds, so a delete can be repeated. The same goes for ENOENT
    // from unlinkat below.
    if (err == ENOENT || err == ENOTDIR) return {};
    return std::unexpected(where.error());
  }
  // Without AT_REMOVEDIR this does not remove a folder, so a key naming one gets an error.
  if (::unlinkat(where->parent.get(), where->name().c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(fmt::format("delete {}: {}", key, errno_text(errno)));
  prune_empty_folders(root_fd_, where->segments);
  return {};
}

std::expected<void, std::string> LocalStore::copy(const std::string& from, const std::string& to) const {
  // Opened before pending_for makes any folders, so a missing source leaves no new ones behind.
  auto source = open_object(root_fd_, from);
  if (!source) return std::unexpected(source.error());
  auto file = pending_for(root_fd_, to, root_ / to, modes_);
  if (!file) return std::unexpected(file.error());
  std::string buffer(std::min<std::uint64_t>(source->second, 1 << 20), '\0');
  std::uint64_t at = 0;
  while (at < source->second) {
    const auto n = ::pread(source->first.get(), buffer.data(), std::min<std::uint64_t>(buffer.size(), source->second - at),
                           static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    // Both returns leave before the commit, so a partial copy is not put in place at `to`.
    if (n <= 0) return std::unexpected(fmt::format("copy {}: {}", from, n < 0 ? errno_text(errno) : "the file shrank"));
    if (auto w = file->write_at(at, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w) return w;
    at += static_cast<std::uint64_t>(n);
  }
  return file->commit();
}

std::expected<void, std::string> LocalStore::rename(const std::string& from, const std::string& to) const {
  // renameat would move a folder just as well; this check limits the move to an existing regular
  // file.
  if (auto source = open_object(root_fd_, from); !source) return std::unexpected(source.error());
  auto a = locate(root_fd_, from, false);
  if (!a) return std::unexpected(a.error());
  auto b = locate(root_fd_, to, true, nullptr, modes_.folder);
  if (!b) return std::unexpected(b.error());
  // An object already at `to` is replaced in one step, so a reader finds either the old or the new
  // one.
  if (::renameat(a->parent.get(), a->name().c_str(), b->parent.get(), b->name().c_str()) != 0)
    return std::unexpected(fmt::format("move {}: {}", from, errno_text(errno)));
  // Only after the move, when the source's folder may have become empty. If `to` lies in the same
  // folder, the moved file keeps it in place.
  prune_empty_folders(root_fd_, a->segments);
  return {};
}

}  // namespace nilvo::s3
