#include "agent/sink/resume_journal.hpp"

#include "agent/control/chunk_bitmap.hpp"
#include "agent/sink/sink.hpp"
#include "core/blake3_tree.hpp"
#include "core/crypto.hpp"
#include "core/integrity.hpp"
#include "core/placement.hpp"
#include "core/strict_json.hpp"
#include "runtime/clock.hpp"
#include "runtime/events.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>

namespace nilvo::agent {

namespace {

constexpr core::JsonStructSpec kSidecarSpec{"Sidecar", true, core::UnknownFields::Skip};

// A journal larger than this cannot describe a valid manifest (2^28 chunks: a 32 MiB bitmap,
// about 45 MB of base64); bigger files are not read at all.
constexpr std::uintmax_t kMaxJournalBytes = 64u << 20;

std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix) {
  std::string s = p.string();
  s.append(suffix);
  return s;
}

// `missing` tells a path with nothing at it apart from every other failure. Never follows a link
// and never waits at the open (a FIFO there would hold it until something writes to it): only a
// regular file is read.
std::optional<std::string> read_small_file(const std::filesystem::path& path, bool& missing) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  missing = fd < 0 && errno == ENOENT;
  if (fd < 0) return std::nullopt;
  std::string out;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uintmax_t>(st.st_size) <= kMaxJournalBytes;
  if (ok) {
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    out.resize(done);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

// The stored journal when it describes manifest `m` and its bitmap passes the MAC.
std::optional<SidecarRecord> accept_journal(const std::filesystem::path& path,
                                            const FileManifest& m, bool& missing) {
  auto text = read_small_file(path, missing);
  if (!text) return std::nullopt;
  auto read = read_sidecar(*text);
  if (!read) return std::nullopt;
  auto s = std::move(*read);
  if (s.size != static_cast<std::uint64_t>(m.size)) return std::nullopt;
  if (!core::constant_time_equal(s.root_hash, m.root_hash)) return std::nullopt;
  if (s.chunk_count != static_cast<std::uint64_t>(m.chunk_count)) {
    std::string line = "[receiver] stale resume journal for " + m.name + ": journaled at " +
                       std::to_string(s.chunk_count) + " chunks, this attempt's manifest has " +
                       std::to_string(m.chunk_count) + " (" + std::to_string(m.chunk_size) +
                       "-byte chunks) \xE2\x80\x94 restarting the file from zero";
    runtime::emit("receiver", runtime::EventLevel::notice, std::move(line));
    return std::nullopt;
  }
  if (!bitmap_fits(s.bitmap, m.chunk_count)) return std::nullopt;
  if (s.mac_key.size() != 32) return std::nullopt;
  Hash32 key;
  std::copy(s.mac_key.begin(), s.mac_key.end(), key.begin());
  const Hash32 mac = core::blake3_keyed_hash(key, s.bitmap);
  if (!core::constant_time_equal(mac, s.mac)) return std::nullopt;
  return s;
}

}  // namespace

core::JsonResult<std::vector<std::uint8_t>> b64_bytes_field(const core::JsonNode& v) {
  if (!v.is_string()) return std::unexpected(core::json_invalid_type(v, "a string"));
  auto bytes = core::base64_decode(v.string);
  if (!bytes) return std::unexpected(core::json_data_error(std::move(bytes.error().text), v.end));
  return std::move(*bytes);
}

core::JsonResult<Hash32> hash_hex_value(const core::JsonNode& v) {
  if (!v.is_string()) return std::unexpected(core::json_invalid_type(v, "a string"));
  auto hash = core::parse_hash_hex(v.string);
  if (!hash) return std::unexpected(core::json_data_error(std::move(hash.error()), v.end));
  return *hash;
}

// Strict reading of the eight members (object form, or the positional array form the shared
// struct reader also accepts); any fault gives nothing.
core::JsonResult<SidecarRecord> read_sidecar(std::string_view text) {
  auto root = core::parse_json_strict(text);
  if (!root) return std::unexpected(std::move(root.error()));
  SidecarRecord s;
  auto bytes_into = [](std::vector<std::uint8_t>& out) {
    return [&out](const core::JsonNode& v) -> std::expected<void, core::JsonError> {
      auto b = b64_bytes_field(v);
      if (!b) return std::unexpected(std::move(b.error()));
      out = std::move(*b);
      return {};
    };
  };
  auto hash_into = [](Hash32& out) {
    return [&out](const core::JsonNode& v) -> std::expected<void, core::JsonError> {
      auto h = hash_hex_value(v);
      if (!h) return std::unexpected(std::move(h.error()));
      out = *h;
      return {};
    };
  };
  auto read = core::read_struct(*root, kSidecarSpec,
                                {core::required_field("name", s.name), core::required_field("size", s.size),
                                 core::required_field("chunkSize", s.chunk_size),
                                 core::required_field("chunkCount", s.chunk_count),
                                 core::custom_field("rootHash", true, hash_into(s.root_hash)),
                                 core::custom_field("haveBitmap", true, bytes_into(s.bitmap)),
                                 core::custom_field("macKey", true, bytes_into(s.mac_key)),
                                 core::custom_field("mac", true, hash_into(s.mac))});
  if (!read) return std::unexpected(std::move(read.error()));
  return s;
}

core::IoError invalid_input_error(std::string text) {
  return core::IoError{core::IoError::Kind::Os, std::error_code(EINVAL, std::system_category()),
                       std::move(text)};
}

std::uint64_t journal_flush_every(std::int64_t chunk_size) {
  constexpr std::int64_t kWindow = 67'108'864;
  if (chunk_size > kWindow) return 1;
  return static_cast<std::uint64_t>(std::min<std::int64_t>(kWindow / std::max<std::int64_t>(chunk_size, 1), 8192));
}

ResumeJournalPtr fresh_journal_at(const std::filesystem::path& destination, const FileManifest& m, bool on_disk) {
  auto j = std::make_shared<ResumeJournal>();
  j->journal_path = core::companion_path(destination, kJournalSuffix);
  j->manifest = m;
  j->bitmap.assign(bitmap_len(m.chunk_count), 0);
  j->on_disk.store(on_disk, std::memory_order_relaxed);
  j->last_flush = runtime::now();
  j->since_flush = 0;
  j->flush_every = journal_flush_every(m.chunk_size);
  return j;
}

ResumeJournalPtr load_journal_at(const std::filesystem::path& destination, const FileManifest& m) {
  auto j = fresh_journal_at(destination, m, false);
  bool missing = false;
  auto stored = accept_journal(j->journal_path, m, missing);
  j->on_disk.store(!missing, std::memory_order_relaxed);
  if (stored) {
    std::copy(stored->mac_key.begin(), stored->mac_key.end(), j->mac_key.begin());
    std::copy(stored->bitmap.begin(), stored->bitmap.end(), j->bitmap.begin());
    j->mac_key_made = true;
  }
  j->marked = bitmap_count(j->bitmap);
  return j;
}

bool journal_names_file(const std::filesystem::path& journal, const FileManifest& m) {
  bool missing = false;
  auto text = read_small_file(journal, missing);
  if (!text) return false;
  auto record = read_sidecar(*text);
  return record && record->size == static_cast<std::uint64_t>(m.size) &&
         core::constant_time_equal(record->root_hash, m.root_hash);
}

IoResultVoid journal_mark(ResumeJournal& j, std::int64_t index) {
  std::vector<std::uint8_t> snapshot;
  {
    std::lock_guard lock(j.lock);
    if (index < 0 || index >= j.manifest.chunk_count) {
      return std::unexpected(invalid_input_error("resume: mark index out of range"));
    }
    const auto i = static_cast<std::uint64_t>(index);
    if (bitmap_get(j.bitmap, i)) return {};
    bitmap_set(j.bitmap, i);
    ++j.marked;
    ++j.since_flush;
    const auto now = runtime::now();
    if (j.since_flush < j.flush_every && now - j.last_flush < kJournalFlushInterval) return {};
    j.since_flush = 0;
    j.last_flush = now;
    snapshot = j.bitmap;
  }
  return write_sidecar(j, snapshot);
}

bool bitmap_is_marked(const ResumeJournal& j, std::int64_t index) {
  std::lock_guard lock(j.lock);
  if (index < 0 || index >= j.manifest.chunk_count) return false;
  return bitmap_get(j.bitmap, static_cast<std::uint64_t>(index));
}

std::uint64_t journal_marked_count(const ResumeJournal& j) {
  std::lock_guard lock(j.lock);
  return j.marked;
}

bool journal_complete(const ResumeJournal& j) {
  std::lock_guard lock(j.lock);
  return j.marked == static_cast<std::uint64_t>(std::max<std::int64_t>(j.manifest.chunk_count, 0));
}

std::vector<std::uint8_t> journal_bitmap(const ResumeJournal& j) {
  std::lock_guard lock(j.lock);
  return j.bitmap;
}

IoResultVoid journal_flush(ResumeJournal& j) {
  std::vector<std::uint8_t> snapshot;
  {
    std::lock_guard lock(j.lock);
    j.since_flush = 0;
    j.last_flush = runtime::now();
    snapshot = j.bitmap;
  }
  return write_sidecar(j, snapshot);
}

void journal_set_pre_save(ResumeJournal& j, std::function<IoResultVoid()> hook) {
  std::lock_guard lock(j.save_lock);
  j.pre_save = std::move(hook);
}

std::expected<ResumeJournalPtr, core::IoError> open_resume_journal(Sink& sink,
                                                                   const std::vector<std::string>& components,
                                                                   const FileManifest& m) {
  return sink.load_journal(components, m);
}

std::string sidecar_json(const ResumeJournal& j, std::span<const std::uint8_t> snapshot) {
  const Hash32 mac = core::blake3_keyed_hash(j.mac_key, snapshot);
  const auto& m = j.manifest;
  std::string out;
  out.reserve(snapshot.size() * 4 / 3 + 400 + m.name.size());
  out += "{\"name\":";
  out += nlohmann::json(m.name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += ",\"size\":" + std::to_string(m.size);
  out += ",\"chunkSize\":" + std::to_string(m.chunk_size);
  out += ",\"chunkCount\":" + std::to_string(m.chunk_count);
  out += ",\"rootHash\":\"" + core::hash_hex(m.root_hash);
  out += "\",\"haveBitmap\":\"" + core::base64_encode(snapshot);
  out += "\",\"macKey\":\"" + core::base64_encode(j.mac_key);
  out += "\",\"mac\":\"" + core::hash_hex(mac) + "\"}";
  return out;
}

namespace {

// Opens D + ".nilvo-resume.tmp" for writing, never through a symbolic link and only when it is
// a regular file (a FIFO there would hold the open until something reads it), keeping what it
// holds (the space a reserve set aside).
std::expected<int, core::IoError> open_journal_tmp(const std::filesystem::path& tmp) {
  if (auto ok = refuse_symlink(tmp); !ok) return std::unexpected(std::move(ok.error()));
  // O_NOFOLLOW closes the window between the look above and the open; O_NONBLOCK keeps a FIFO
  // from holding it (a FIFO nobody reads fails with ENXIO), and is no change for a regular file.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == ELOOP)
      return std::unexpected(invalid_input_error("refusing to follow a symlink in the destination: " + tmp.string()));
    if (errno == ENXIO) return std::unexpected(not_regular_error(tmp));
    return std::unexpected(core::IoError::last_os_error());
  }
  if (auto regular = refuse_non_regular_fd(fd, tmp, true); !regular) {
    ::close(fd);
    return std::unexpected(std::move(regular.error()));
  }
  return fd;
}

// Under save_lock: the space of one write set aside in the temporary file, past its end (the
// file keeps length 0).
void reserve_locked(ResumeJournal& j) {
  if (j.reserved) return;
  std::size_t bytes = 0;
  {
    std::lock_guard lock(j.lock);
    bytes = sidecar_json(j, j.bitmap).size();
  }
  const auto tmp = with_suffix(j.journal_path, ".tmp");
  auto fd = open_journal_tmp(tmp);
  if (!fd) return;
  constexpr off_t kBlock = 4096;
  const off_t want = (static_cast<off_t>(bytes) + kBlock - 1) / kBlock * kBlock;
  j.reserved = ::fallocate(*fd, FALLOC_FL_KEEP_SIZE, 0, want) == 0;
  ::close(*fd);
  if (!j.reserved) ::unlink(tmp.c_str());
}

}  // namespace

ResumeJournal::~ResumeJournal() {
  if (reserved) ::unlink(with_suffix(journal_path, ".tmp").c_str());
}

void journal_reserve(ResumeJournal& j) {
  std::lock_guard save(j.save_lock);
  reserve_locked(j);
}

void journal_forget(ResumeJournal& j, std::span<const std::uint8_t> chunks) {
  std::lock_guard lock(j.lock);
  for (std::size_t i = 0; i < j.bitmap.size() && i < chunks.size(); ++i) j.bitmap[i] &= static_cast<std::uint8_t>(~chunks[i]);
  j.marked = bitmap_count(j.bitmap);
}

IoResultVoid write_sidecar(ResumeJournal& j, std::span<const std::uint8_t> snapshot) {
  std::lock_guard save(j.save_lock);
  if (!j.mac_key_made) {
    core::random_bytes(j.mac_key);
    j.mac_key_made = true;
  }
  if (j.pre_save) {
    if (auto ok = j.pre_save(); !ok) return ok;
  }
  const std::string text = sidecar_json(j, snapshot);
  const auto tmp = with_suffix(j.journal_path, ".tmp");  // D + ".nilvo-resume.tmp"
  j.reserved = false;  // this write takes the space set aside
  auto opened = open_journal_tmp(tmp);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = *opened;
  auto fail = [&](core::IoError e) -> IoResultVoid {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  // Written from the start into the space a reserve kept, then cut to the text's length.
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(core::IoError::last_os_error());
    if (n == 0) return fail(core::IoError::write_zero("write zero"));
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) return fail(core::IoError::last_os_error());
  if (::fsync(fd) != 0) return fail(core::IoError::last_os_error());
  ::close(fd);
  j.on_disk.store(true, std::memory_order_relaxed);
  if (::rename(tmp.c_str(), j.journal_path.c_str()) != 0) {
    auto e = core::IoError::last_os_error();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  }
  // The next write's space, while the journal just replaced has given its own back.
  reserve_locked(j);
  return {};
}

IoResultVoid refuse_symlink(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(
        invalid_input_error("refusing to follow a symlink in the destination: " + path.string()));
  }
  return {};
}

core::IoError not_regular_error(const std::filesystem::path& path) {
  return invalid_input_error(std::string(kNotRegularRefusal) + path.string());
}

IoResultVoid refuse_non_regular_fd(int fd, const std::filesystem::path& path, bool single_link) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(core::IoError::last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_error(path));
  if (single_link && st.st_nlink > 1)
    return std::unexpected(invalid_input_error(std::string(kOtherLinksRefusal) + path.string()));
  // Opened without waiting; from here on its reads and writes are the plain blocking ones.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0 && (flags & O_NONBLOCK) != 0)
    (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return {};
}

IoResultVoid refuse_odd_journal_names(const std::filesystem::path& destination) {
  for (auto suffix : {kJournalSuffix, kJournalTmpSuffix}) {
    const auto path = core::companion_path(destination, suffix);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // nothing there (or nothing to look at)
    if (S_ISLNK(st.st_mode))
      return std::unexpected(invalid_input_error("refusing to follow a symlink in the destination: " + path.string()));
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_error(path));
  }
  return {};
}

std::expected<ResumeJournalPtr, core::IoError> open_journal_at(const std::filesystem::path& destination,
                                                               const FileManifest& m) {
  if (auto ok = refuse_odd_journal_names(destination); !ok) return std::unexpected(std::move(ok.error()));
  return load_journal_at(destination, m);
}

IoResultVoid journal_remove(ResumeJournal& j) {
  if (!j.on_disk.load(std::memory_order_relaxed)) return {};
  return remove_file_if_exists(j.journal_path);
}

IoResultVoid remove_file_if_exists(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(core::IoError::last_os_error());
}

}  // namespace nilvo::agent
