#include "agent/sink/sink.hpp"

#include "agent/sink/manifest_rules.hpp"
#include "core/blake3_tree.hpp"
#include "core/crypto.hpp"
#include "core/placement.hpp"
#include "platform/program_file.hpp"
#include "runtime/events.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace nilvo::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxCollisionNumber = 999'999;
constexpr const char* kSymlinkRefusal = "refusing to follow a symlink in the destination: ";

std::string join(std::span<const std::string> parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// `base` with `parts` appended, as `base / parts[0] / parts[1] ...` gives it, built as one string
// and parsed once (each `/=` parses the whole path again). The parts are single checked names.
std::string native_under(const fs::path& base, std::span<const std::string> parts, const std::string* leaf = nullptr) {
  std::string s = base.native();
  auto add = [&s](const std::string& part) {
    if (!s.empty() && s.back() != '/') s += '/';
    s += part;
  };
  for (const auto& part : parts) add(part);
  if (leaf) add(*leaf);
  return s;
}
fs::path path_under(const fs::path& base, std::span<const std::string> parts, const std::string* leaf = nullptr) {
  return fs::path(native_under(base, parts, leaf));
}

std::string os_text(int err) { return core::IoError::from_errno(err).text; }

core::IoError not_reserved() { return core::IoError::other(std::string(kNotReserved)); }

// An owned directory descriptor.
class DirFd {
 public:
  explicit DirFd(int fd = -1) : fd_(fd) {}
  DirFd(DirFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DirFd& operator=(DirFd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~DirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens the folder that holds a reserved file: the destination folder (as the user gave it),
// then each folder component with O_NOFOLLOW, so a component that became a link is refused.
std::expected<DirFd, core::IoError> open_parent(const fs::path& destination,
                                                std::span<const std::string> dirs) {
  DirFd dir(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(core::IoError::last_os_error());
  fs::path shown = destination;
  for (const auto& d : dirs) {
    shown /= d;
    DirFd next(::openat(dir.get(), d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      const int err = errno;
      struct stat st {};
      if (::fstatat(dir.get(), d.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return std::unexpected(invalid_input_error(kSymlinkRefusal + shown.string()));
      }
      return std::unexpected(core::IoError::from_errno(err));
    }
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

std::expected<Hash32, core::IoError> PartialWriter::hash_contents(std::uint64_t size) {
  return core::hash_open_file(*file_, size);
}

core::FdFile* PartialWriter::fd_file() { return dynamic_cast<core::FdFile*>(file_.get()); }

std::optional<Hash32> PartialWriter::hash_whole() {
  auto* fd_file = this->fd_file();
  if (!fd_file) return std::nullopt;
  const int fd = ::fcntl(fd_file->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  auto hash = core::hash_whole_file(std::make_unique<core::FdFile>(fd));
  if (!hash) return std::nullopt;
  return *hash;
}

bool PartialWriter::punch_zeros(std::uint64_t offset, std::uint64_t len) {
  auto* fd_file = this->fd_file();
  if (!fd_file || len == 0) return fd_file != nullptr;
  for (;;) {
    if (::fallocate(fd_file->fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(len)) == 0) {
      return true;
    }
    if (errno != EINTR) return false;
  }
}

// --- free helpers ------------------------------------------------------------------------------

Hash32 reservation_token(std::span<const std::string> components, const Hash32& root_hash) {
  core::Blake3Hasher h;
  static constexpr std::uint8_t kZero = 0;
  for (const auto& c : components) {
    h.update({reinterpret_cast<const std::uint8_t*>(c.data()), c.size()});
    h.update({&kZero, 1});
  }
  h.update(root_hash);
  return h.finalize();
}

const std::optional<fs::path>& program_folder() {
  static const std::optional<fs::path> folder = []() -> std::optional<fs::path> {
    auto parent = platform::program_folder();
    if (!parent) return std::nullopt;
    std::error_code ec;
    fs::path canon = fs::canonical(*parent, ec);
    return ec ? parent : canon;
  }();
  return folder;
}

std::expected<fs::path, std::string> ensure_destination_dirs(const fs::path& destination,
                                                             std::span<const std::string> components,
                                                             bool last_is_dir) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return std::unexpected("create dest dir: " + os_text(ec.value()));
  fs::path path = destination;
  auto judge = [&](const struct stat& st) -> std::optional<std::string> {
    if (S_ISLNK(st.st_mode)) return "bad_manifest: " + std::string(kSymlinkRefusal) + path.string();
    if (!S_ISDIR(st.st_mode)) {
      return "bad_manifest: destination component exists and is not a directory: " + path.string();
    }
    return std::nullopt;
  };
  for (std::size_t i = 0; i < components.size(); ++i) {
    path /= components[i];
    if (!last_is_dir && i + 1 == components.size()) return path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (auto refusal = judge(st)) return std::unexpected(*refusal);
      continue;
    }
    if (::mkdir(path.c_str(), 0755) == 0) continue;
    const int err = errno;
    if (err != EEXIST) return std::unexpected("create dir " + path.string() + ": " + os_text(err));
    if (::lstat(path.c_str(), &st) != 0) {
      return std::unexpected("stat dir " + path.string() + ": " + os_text(errno));
    }
    if (auto refusal = judge(st)) return std::unexpected(*refusal);
  }
  return path;
}

namespace {

// The folder itself when it exists, else the nearest one above it that does (what a receive
// would make its folders in).
std::optional<fs::path> existing_folder_at_or_above(const fs::path& destination) {
  fs::path p = destination.empty() ? fs::path(".") : destination;
  for (int depth = 0; depth < 4096; ++depth) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? std::optional<fs::path>(p) : std::nullopt;
    if (errno != ENOENT) return std::nullopt;
    fs::path up = p.parent_path();
    if (up.empty()) up = ".";
    if (up == p) return std::nullopt;
    p = std::move(up);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> destination_folder_refusal(const fs::path& destination) {
  struct stat st {};
  if (::stat(destination.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) return "create dest dir: " + os_text(err);
    struct stat link {};
    // A dangling link cannot be made into a folder.
    if (::lstat(destination.c_str(), &link) == 0) return "create dest dir: " + os_text(err);
  } else if (!S_ISDIR(st.st_mode)) {
    return "create dest dir: " + os_text(ENOTDIR);
  }
  // Where the files (or the folders still to be made) would be written.
  const auto folder = existing_folder_at_or_above(destination);
  if (!folder) return std::nullopt;  // a file on the way is said when the folder is made
  if (::access(folder->c_str(), W_OK | X_OK) != 0) return "destination folder: " + os_text(errno);
  if (auto free = destination_free_bytes(*folder); free && *free == 0) return "destination folder: " + os_text(ENOSPC);
  return std::nullopt;
}

std::optional<std::uint64_t> destination_free_bytes(const fs::path& destination) {
  const auto folder = existing_folder_at_or_above(destination);
  if (!folder) return std::nullopt;
  struct statvfs vfs {};
  if (::statvfs(folder->c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

std::optional<SpaceShortfall> destination_space_shortfall(const fs::path& destination, std::uint64_t needed) {
  const auto free = destination_free_bytes(destination);
  if (!free || needed <= *free) return std::nullopt;
  return SpaceShortfall{needed, *free};
}

std::optional<DiskFault> disk_fault(std::string_view error) {
  for (int err : {ENOSPC, EDQUOT}) {
    if (error.find(std::strerror(err)) != std::string_view::npos) return DiskFault::Full;
  }
  if (error.find(std::strerror(EROFS)) != std::string_view::npos) return DiskFault::ReadOnly;
  for (int err : {EACCES, EPERM}) {
    if (error.find(std::strerror(err)) != std::string_view::npos) return DiskFault::NoAccess;
  }
  return std::nullopt;
}

// --- FolderSink --------------------------------------------------------------------------------

class FolderSink::DirHandle {
 public:
  explicit DirHandle(DirFd fd) : fd_(std::move(fd)) {}
  int get() const { return fd_.get(); }

 private:
  DirFd fd_;
};

std::expected<std::shared_ptr<const FolderSink::DirHandle>, core::IoError> FolderSink::parent_dir(
    const Reservation& r) {
  std::string key = join(r.dirs);
  std::shared_ptr<const DirHandle> kept;
  std::pair<dev_t, ino_t> kept_id{};
  bool just_checked = false;
  {
    std::lock_guard lock(parent_mutex_);
    if (parent_dir_ && parent_key_ == key) {
      kept = parent_dir_;
      kept_id = parent_id_;
      just_checked = std::exchange(parent_checked_, false);
    }
  }
  if (kept) {
    if (just_checked) return kept;
    // The kept folder serves while its path, looked at without following a last link (the
    // destination itself may be one), still leads to it; a folder swapped for a link, moved or
    // made again is walked anew, and the walk refuses a link.
    const fs::path folder = path_under(destination_, r.dirs);
    struct stat st {};
    const int looked = r.dirs.empty() ? ::stat(folder.c_str(), &st) : ::lstat(folder.c_str(), &st);
    if (looked == 0 && S_ISDIR(st.st_mode) && st.st_dev == kept_id.first && st.st_ino == kept_id.second) return kept;
  }
  auto dir = open_parent(destination_, r.dirs);
  if (!dir) return std::unexpected(dir.error());
  struct stat st {};
  const bool known = ::fstat(dir->get(), &st) == 0;
  auto handle = std::make_shared<const DirHandle>(std::move(*dir));
  if (known) {
    std::lock_guard lock(parent_mutex_);
    parent_key_ = std::move(key);
    parent_id_ = {st.st_dev, st.st_ino};
    parent_dir_ = handle;
    parent_checked_ = false;
  }
  return handle;
}

namespace {

// The destination's file system keeps its files in memory alone (a folder mounted from another
// file system below the destination is not looked at).
// The kind of file system the destination lies on: memory alone, a local disk, or anything
// else (a network or user-space file system, or one that cannot be told).
enum class FolderKind { memory, local_disk, other };

FolderKind folder_kind(const fs::path& folder) {
  struct statfs st {};
  if (::statfs(folder.c_str(), &st) != 0) return FolderKind::other;
  switch (static_cast<unsigned long>(st.f_type)) {
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
      return FolderKind::memory;
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
      return FolderKind::local_disk;
    default:
      return FolderKind::other;
  }
}

}  // namespace

FolderSink::FolderSink(fs::path destination) : destination_(std::move(destination)) {
  // A destination still to be made lands on the file system of the nearest folder above it.
  const auto kind = folder_kind(existing_folder_at_or_above(destination_).value_or(destination_));
  memory_backed_ = kind == FolderKind::memory;
  local_disk_ = kind == FolderKind::local_disk;
}

void FolderSink::set_program_folder_for_test(std::optional<fs::path> folder) {
  std::lock_guard lock(taken_mutex_);
  program_folder_override_ = std::move(folder);
  checked_dirs_.clear();  // checked against the folder before
}

void FolderSink::clear() {
  {
    std::lock_guard lock(taken_mutex_);
    taken_.clear();
    checked_dirs_.clear();
  }
  {
    std::lock_guard lock(parent_mutex_);
    parent_key_.clear();
    parent_dir_.reset();
  }
  std::lock_guard lock(reservations_mutex_);
  reservations_.clear();
}

std::optional<FolderSink::Reservation> FolderSink::lookup(const Components& components) const {
  std::lock_guard lock(reservations_mutex_);
  auto it = reservations_.find(join(components));
  if (it == reservations_.end()) return std::nullopt;
  return it->second;
}

fs::path FolderSink::full_path(const Reservation& r) const { return path_under(destination_, r.dirs, &r.leaf); }
std::string FolderSink::full_native(const Reservation& r) const { return native_under(destination_, r.dirs, &r.leaf); }

bool FolderSink::name_taken(const fs::path& d) const {
  if (taken_.contains(d.native())) return true;
  for (std::string_view suffix : {kPartialSuffix, kJournalSuffix, kJournalTmpSuffix}) {
    if (taken_.contains(core::companion_native(d, suffix))) return true;
  }
  struct stat st {};
  return ::lstat(d.c_str(), &st) == 0;
}

void FolderSink::mark_names_taken(const fs::path& d) {
  taken_.insert(d.native());
  for (std::string_view suffix : {kPartialSuffix, kJournalSuffix, kJournalTmpSuffix}) {
    taken_.insert(core::companion_native(d, suffix));
  }
}

std::expected<fs::path, std::string> FolderSink::checked_destination(const Components& components) {
  const std::string dir_key = join(std::span<const std::string>(components).first(components.size() - 1));
  const fs::path direct = path_under(destination_, components);
  // The destination itself may be a link to a folder; a folder below it may not.
  auto look = [top = dir_key.empty()](const fs::path& dir, struct stat& st) {
    return top ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st);
  };
  auto same_folder = [&](const fs::path& dir, std::pair<dev_t, ino_t> id) {
    struct stat st {};
    return look(dir, st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == id.first && st.st_ino == id.second;
  };
  if (auto it = checked_dirs_.find(dir_key); it != checked_dirs_.end()) {
    if (same_folder(direct.parent_path(), it->second)) {
      note_folder_checked(dir_key, it->second);
      return direct;
    }
    checked_dirs_.erase(it);
  }
  auto d = ensure_destination_dirs(destination_, components, false);
  if (!d) return std::unexpected(d.error());
  const auto& program = program_folder_override_ ? *program_folder_override_ : program_folder();
  if (program && d->has_parent_path()) {
    std::error_code ec;
    const fs::path parent = fs::canonical(d->parent_path(), ec);
    if (!ec && parent == *program) {
      return std::unexpected(
          "refusing to save into the folder nilvo itself runs from \xE2\x80\x94 choose a "
          "different destination folder");
    }
  }
  struct stat st {};
  if (look(d->parent_path(), st) == 0 && S_ISDIR(st.st_mode))
    checked_dirs_[dir_key] = {st.st_dev, st.st_ino};
  return d;
}

void FolderSink::note_folder_checked(const std::string& key, std::pair<dev_t, ino_t> id) {
  std::lock_guard lock(parent_mutex_);
  if (parent_dir_ && parent_key_ == key && parent_id_ == id) parent_checked_ = true;
}

namespace {

// The node at `path`, not followed through a link; none when nothing (or nothing that can be
// looked at) is there.
std::optional<struct stat> look_nofollow(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool same_node(const struct stat& st, dev_t dev, ino_t ino) { return st.st_dev == dev && st.st_ino == ino; }

// A partial file is made with the sticky bit among its mode bits (no meaning for a regular file on
// Linux), cleared as it is moved into place: a file at a partial's name that carries it, of one
// link and this user's, was left by a receive that ended without a word (killed), before any
// journal of it was written. A received file, or any other file with that name, does not carry it.
constexpr mode_t kPartialMark = S_ISVTX;
bool marked_partial(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & kPartialMark) != 0 && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

// The refusal of what stands at a partial file's name in the place of a regular file.
core::IoError odd_partial_error(const struct stat& st, const fs::path& partial) {
  if (S_ISLNK(st.st_mode)) return invalid_input_error(kSymlinkRefusal + partial.string());
  return not_regular_error(partial);
}

}  // namespace

FolderSink::ClaimPtr FolderSink::take_over(const fs::path& partial, std::optional<std::int64_t> size,
                                           std::uint64_t chunk_size, const Hash32& token) {
  // Not through a link, and without waiting at the open (a FIFO swapped in since the look).
  const int fd = ::open(partial.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  // Only this user's own file of one link (another user could still write into theirs), of the
  // journal's size when a journal vouches for it, else one left by a receive that was killed.
  const bool fits = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
                    (size ? st.st_size == *size : marked_partial(st));
  // Another receive that holds it (in this process or another) keeps it.
  if (!fits || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || !refuse_non_regular_fd(fd, partial, true)) {
    ::close(fd);
    return nullptr;
  }
  auto claim = std::make_shared<Claim>();
  claim->writer = std::make_shared<PartialWriter>(std::make_unique<core::FdFile>(fd), chunk_size);
  if (memory_backed_) claim->writer->without_device();
  claim->dev = st.st_dev;
  claim->ino = st.st_ino;
  claim->mode = st.st_mode;
  claim->token = token;
  return claim;
}

FolderSink::Judged FolderSink::judge(const fs::path& d, const Hash32& token, const FileManifest& m,
                                     std::optional<std::int64_t>* offered) {
  const auto at_d = look_nofollow(d.native());
  if (offered && at_d && S_ISREG(at_d->st_mode)) *offered = at_d->st_size;
  if (at_d || taken_.contains(d.native())) return {};
  for (std::string_view suffix : {kPartialSuffix, kJournalSuffix, kJournalTmpSuffix}) {
    if (taken_.contains(core::companion_native(d, suffix))) return {};
  }
  if (auto held = claims_.find(d.native()); held != claims_.end()) {
    if (held->second->token != token) return {};
    return {true, Working::claimed, held->second};
  }
  const std::string journal = core::companion_native(d, kJournalSuffix);
  const auto at_journal = look_nofollow(journal);
  const auto at_tmp = look_nofollow(core::companion_native(d, kJournalTmpSuffix));
  // A link, FIFO or folder at a journal name: the journal's load refuses it, saying what it is.
  if ((at_journal && !S_ISREG(at_journal->st_mode)) || (at_tmp && !S_ISREG(at_tmp->st_mode)))
    return {true, Working::odd, nullptr};
  // Without a journal of its own, nothing may stand at the temporary name but what a killed
  // receive left beside its marked partial file: a file there is someone's. (A partial file with
  // no journal is found by the exclusive create.)
  if (!at_journal) {
    if (!at_tmp) return {true, Working::absent, nullptr};
    const auto at_partial = look_nofollow(core::companion_native(d, kPartialSuffix));
    return {at_tmp->st_nlink == 1 && at_partial && marked_partial(*at_partial), Working::absent, nullptr};
  }
  if (!journal_names_file(journal, m)) return {};
  if (at_tmp && at_tmp->st_nlink > 1) return {};
  const fs::path partial = core::companion_path(d, kPartialSuffix);
  const auto at_partial = look_nofollow(partial.native());
  // No partial file: the journal of this file describes nothing any more, and the file starts
  // over under the name (a link or FIFO at the partial's name is refused as it is opened).
  if (!at_partial || !S_ISREG(at_partial->st_mode)) return {true, Working::own_journal, nullptr};
  const auto chunk = static_cast<std::uint64_t>(std::max<std::int64_t>(m.chunk_size, 0));
  if (at_partial->st_nlink != 1 || at_partial->st_size != m.size) return {};
  auto claim = take_over(partial, std::optional<std::int64_t>(m.size), chunk, token);
  if (!claim) return {};
  return {true, Working::claimed, std::move(claim)};
}

std::expected<void, std::string> FolderSink::reserve(const Components& components,
                                                     const FileManifest& m) {
  const std::string key = join(components);
  const Hash32 token = reservation_token(components, m.root_hash);
  // The same file asked for again on this connection, not placed nor dropped since: the same
  // destination.
  if (auto earlier = lookup(components); earlier && earlier->token == token && !earlier->spent) return {};
  Reservation r;
  {
    std::lock_guard lock(taken_mutex_);
    if (key.find('/') == std::string::npos) {
      if (!valid_name_component(key)) return std::unexpected("bad_manifest: invalid file name");
    } else if (!core::relative_path_last(key)) {
      return std::unexpected("bad_manifest: invalid relative path");
    }
    auto d = checked_destination(components);
    if (!d) return std::unexpected(d.error());
    fs::path chosen = *d;
    Judged use = judge(chosen, token, m, &r.offered_size);
    if (!use.usable) {
      const std::string& name = components.back();
      for (std::uint64_t j = 1; j <= kMaxCollisionNumber && !use.usable; ++j) {
        chosen = d->parent_path() / core::numbered_name(name, j);
        use = judge(chosen, token, m, nullptr);
      }
      if (!use.usable) return std::unexpected("too many name collisions in the destination folder");
    }
    mark_names_taken(chosen);
    if (use.claim) claims_[chosen.native()] = use.claim;
    r.dirs.assign(components.begin(), components.end() - 1);
    r.leaf = chosen.filename().string();
    r.working = use.working;
    r.claim = std::move(use.claim);
  }
  r.token = token;
  r.chunk_size = static_cast<std::uint64_t>(std::max<std::int64_t>(m.chunk_size, 0));
  r.manifest.size = m.size;
  r.manifest.chunk_size = m.chunk_size;
  r.manifest.root_hash = m.root_hash;
  std::lock_guard lock(reservations_mutex_);
  reservations_[key] = std::move(r);
  return {};
}

bool FolderSink::move_to_free_name(const std::string& key, const std::string& name) {
  auto r = [&]() -> std::optional<Reservation> {
    std::lock_guard lock(reservations_mutex_);
    auto it = reservations_.find(key);
    if (it == reservations_.end()) return std::nullopt;
    return it->second;
  }();
  if (!r) return false;
  std::lock_guard lock(taken_mutex_);
  const fs::path folder = full_path(*r).parent_path();
  for (std::uint64_t j = 1; j <= kMaxCollisionNumber; ++j) {
    const fs::path candidate = folder / core::numbered_name(name, j);
    if (auto use = judge(candidate, r->token, r->manifest, nullptr); !use.usable || use.working != Working::absent)
      continue;
    mark_names_taken(candidate);
    std::lock_guard rl(reservations_mutex_);
    auto it = reservations_.find(key);
    if (it == reservations_.end()) return false;
    it->second.leaf = candidate.filename().string();
    it->second.working = Working::absent;
    // The journal loaded for the name left (fresh: nothing was held there) follows the file; no
    // write of it has been made yet.
    if (auto journal = it->second.journal.lock()) {
      journal->journal_path = core::companion_path(candidate, kJournalSuffix);
      journal->on_disk.store(false, std::memory_order_relaxed);
    }
    return true;
  }
  return false;
}

std::expected<PartialWriterPtr, core::IoError> FolderSink::open_partial(
    const Components& components) {
  const std::string key = join(components);
  // Another receive may take the name between the reservation and this open: the file then goes
  // to the next free name, a few times at most.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto r = lookup(components);
    if (!r) return std::unexpected(not_reserved());
    auto dir = parent_dir(*r);
    if (!dir) return std::unexpected(dir.error());
    auto install = [&r](const PartialWriterPtr& writer) {
      if (auto journal = r->journal.lock()) journal_set_pre_save(*journal, [writer] { return writer->sync(); });
      return writer;
    };
    if (r->claim) return install(r->claim->writer);
    const std::string name = core::companion_name(r->leaf, kPartialSuffix);
    // The partial's path as the refusals name it.
    auto shown = [&] { return core::partial_path(full_path(*r)); };
    // A new file only: whatever stands at the name already (another receive's partial file, a
    // file that only has its name, a link, a FIFO) is not opened. A new file is a regular one
    // of one link, which no look has to confirm.
    const int fd = ::openat((*dir)->get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0644 | kPartialMark);
    if (fd < 0) {
      if (errno != EEXIST) return std::unexpected(core::IoError::last_os_error());
      struct stat st {};
      const bool looked = ::fstatat((*dir)->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (looked && !S_ISREG(st.st_mode)) return std::unexpected(odd_partial_error(st, shown()));
      // What a killed receive left (no journal was written yet) is taken over when no one holds
      // it, and the file starts over in it; anything else there is someone's file.
      if (looked && marked_partial(st)) {
        if (auto claim = take_over(shown(), std::nullopt, r->chunk_size, r->token)) {
          hold(key, *r, claim);
          return install(claim->writer);
        }
      }
      if (!move_to_free_name(key, components.back()))
        return std::unexpected(core::IoError::other("too many name collisions in the destination folder"));
      continue;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Taken over by another receive between the create and the lock: it is theirs now.
      ::close(fd);
      if (!move_to_free_name(key, components.back()))
        return std::unexpected(core::IoError::other("too many name collisions in the destination folder"));
      continue;
    }
    auto claim = std::make_shared<Claim>();
    claim->writer = std::make_shared<PartialWriter>(std::make_unique<core::FdFile>(fd), r->chunk_size);
    if (memory_backed_) claim->writer->without_device();
    claim->dev = st.st_dev;
    claim->ino = st.st_ino;
    claim->mode = st.st_mode;
    claim->token = r->token;
    hold(key, *r, claim);
    return install(claim->writer);
  }
  return std::unexpected(core::IoError::other("too many name collisions in the destination folder"));
}

void FolderSink::hold(const std::string& key, const Reservation& r, const ClaimPtr& claim) {
  {
    std::lock_guard lock(taken_mutex_);
    claims_[full_native(r)] = claim;
  }
  std::lock_guard lock(reservations_mutex_);
  auto it = reservations_.find(key);
  if (it != reservations_.end()) it->second.claim = claim;
}

std::expected<PartialWriterPtr, core::IoError> FolderSink::open_fresh(const Components& components,
                                                                      std::uint64_t) {
  return open_partial(components);
}

std::expected<PartialWriterPtr, core::IoError> FolderSink::open_resume(const Components& components) {
  return open_partial(components);
}

void FolderSink::let_go(const Components& components, const Reservation& r) {
  {
    std::lock_guard lock(taken_mutex_);
    if (auto it = claims_.find(full_native(r)); it != claims_.end() && it->second == r.claim) claims_.erase(it);
  }
  std::lock_guard lock(reservations_mutex_);
  auto it = reservations_.find(join(components));
  if (it != reservations_.end() && it->second.claim == r.claim) {
    it->second.claim.reset();
    it->second.spent = true;
  }
}

std::expected<fs::path, core::IoError> FolderSink::finalize(const Components& components) {
  auto r = lookup(components);
  if (!r) return std::unexpected(not_reserved());
  if (!r->claim) return std::unexpected(core::IoError::from_errno(ENOENT));  // nothing was opened
  auto dir = parent_dir(*r);
  if (!dir) return std::unexpected(dir.error());
  const std::string partial = core::companion_name(r->leaf, kPartialSuffix);
  // Only the file this receive wrote is placed: a partial moved away and something else put at
  // its name (a link, another file) stays where it is.
  struct stat st {};
  if (::fstatat((*dir)->get(), partial.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_node(st, r->claim->dev, r->claim->ino)) {
    let_go(components, *r);
    return std::unexpected(core::IoError::other(
        "the partial file " + core::partial_path(full_path(*r)).string() +
        " is no longer the file received (it was moved or replaced during the transfer); the received file was not "
        "placed"));
  }
  // The finished file carries the mode of any other file.
  if ((r->claim->mode & kPartialMark) != 0) {
    if (auto* file = r->claim->writer->fd_file())
      (void)::fchmod(file->fd(), r->claim->mode & 07777 & ~kPartialMark);
  }
  int err = core::move_no_replace_at((*dir)->get(), partial.c_str(), (*dir)->get(), r->leaf.c_str());
  if (err == 0) {
    let_go(components, *r);
    return full_path(*r);
  }
  if (err != EEXIST) return std::unexpected(core::IoError::from_errno(err));
  // Something appeared at D while the file was received: keep it, and land under the next
  // free numbered name instead.
  std::unique_lock lock(taken_mutex_);
  const fs::path folder = full_path(*r).parent_path();
  for (std::uint64_t j = 1; j <= kMaxCollisionNumber; ++j) {
    const std::string candidate = core::numbered_name(components.back(), j);
    if (name_taken(folder / candidate)) continue;
    err = core::move_no_replace_at((*dir)->get(), partial.c_str(), (*dir)->get(), candidate.c_str());
    if (err == EEXIST) continue;
    if (err != 0) return std::unexpected(core::IoError::from_errno(err));
    mark_names_taken(folder / candidate);
    lock.unlock();
    let_go(components, *r);
    {
      std::lock_guard rl(reservations_mutex_);
      auto it = reservations_.find(join(components));
      if (it != reservations_.end()) it->second.leaf = candidate;
    }
    runtime::emit("recv", runtime::EventLevel::notice,
                  "[recv] " + (folder / r->leaf).string() +
                      " appeared during the transfer; saved the received file as " + candidate);
    return folder / candidate;
  }
  return std::unexpected(core::IoError::other("too many name collisions in the destination folder"));
}

IoResultVoid FolderSink::discard(const Components& components) {
  auto r = lookup(components);
  if (!r) return std::unexpected(not_reserved());
  // Nothing of this receive's stands at the partial's name without its claim.
  if (!r->claim) return {};
  auto dir = parent_dir(*r);
  if (!dir) {
    if (dir.error().kind == core::IoError::Kind::Os && dir.error().os_code() == ENOENT) {
      let_go(components, *r);
      return {};
    }
    return std::unexpected(dir.error());
  }
  const std::string partial = core::companion_name(r->leaf, kPartialSuffix);
  struct stat st {};
  if (::fstatat((*dir)->get(), partial.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_node(st, r->claim->dev, r->claim->ino) && ::unlinkat((*dir)->get(), partial.c_str(), 0) != 0 &&
      errno != ENOENT) {
    return std::unexpected(core::IoError::last_os_error());
  }
  let_go(components, *r);
  return {};
}

std::expected<ResumeJournalPtr, core::IoError> FolderSink::load_journal(const Components& components,
                                                                        const FileManifest& m) {
  auto r = lookup(components);
  if (!r) return std::unexpected(not_reserved());
  ResumeJournalPtr journal;
  if (!r->claim && (r->working == Working::absent || r->working == Working::own_journal)) {
    // Nothing at the journal's names to read (or a journal of this file whose partial file is
    // gone: its chunks are not there any more).
    journal = fresh_journal_at(full_path(*r), m, r->working == Working::own_journal);
  } else {
    auto opened = open_journal_at(full_path(*r), m);
    if (!opened) return std::unexpected(std::move(opened.error()));
    journal = std::move(*opened);
  }
  std::lock_guard lock(reservations_mutex_);
  auto it = reservations_.find(join(components));
  if (it != reservations_.end()) it->second.journal = journal;
  return journal;
}

fs::path FolderSink::destination_path(const Components& components) const {
  return destination_ / join(components);
}

std::optional<fs::path> FolderSink::saved_copy(const Components& components, const FileManifest& m) {
  if (components.empty() || m.pending || m.size < 0) return std::nullopt;
  // The reservation looks at the offered name anyway: only a regular file of the file's size
  // there is read.
  if (!reserve(components, m)) return std::nullopt;
  auto r = lookup(components);
  if (!r || r->offered_size != m.size) return std::nullopt;
  auto dir = parent_dir(*r);
  if (!dir) return std::nullopt;
  // Without waiting at the open (a FIFO there) and without following a link.
  const int fd = ::openat((*dir)->get(), components.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto file = std::make_unique<core::FdFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != m.size) return std::nullopt;
  auto hash = core::hash_whole_file(std::move(file));
  if (!hash || !core::constant_time_equal(*hash, m.root_hash)) return std::nullopt;
  return destination_path(components);
}

std::vector<std::string> FolderSink::create_empty_dirs(std::span<const std::string> paths) {
  std::vector<std::string> warnings;
  for (const auto& entry : paths) {
    auto parts = valid_relative_path(entry);
    if (!parts) {
      warnings.push_back(entry + ": invalid path");
      continue;
    }
    if (auto ok = ensure_destination_dirs(destination_, *parts, true); !ok) {
      warnings.push_back(entry + ": " + ok.error());
    }
  }
  return warnings;
}

std::expected<Hash32, core::IoError> FolderSink::hash_file_blake3(const Components& components,
                                                                  const FileManifest&) {
  // The file this receive holds is read through its own descriptor, not looked up by its name.
  if (auto r = lookup(components); r && r->claim) {
    if (auto hash = r->claim->writer->hash_whole()) return *hash;
  }
  return core::hash_partial_file(*this, components);
}

std::expected<Hash32, core::IoError> FolderSink::hash_open_partial(const Components& components,
                                                                   const FileManifest& m, PartialWriter& partial) {
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(m.size, 0));
  if (size <= kShortFileBytes) return partial.hash_contents(size);
  return hash_file_blake3(components, m);
}

std::expected<fs::path, core::IoError> FolderSink::reserved_path(const Components& components) const {
  auto r = lookup(components);
  if (!r) return std::unexpected(not_reserved());
  return full_path(*r);
}

std::optional<fs::path> FolderSink::reserved_destination(std::string_view key) const {
  std::lock_guard lock(reservations_mutex_);
  auto it = reservations_.find(std::string(key));
  if (it == reservations_.end()) return std::nullopt;
  return full_path(it->second);
}

}  // namespace nilvo::agent
