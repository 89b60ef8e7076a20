/*
 * Builds and keeps the catalog a host offers: a chosen path is walked, its files enter as pending
 * entries, and worker threads hash them and swap each for a ready entry with a manifest and a
 * chunk source. build_catalog and rehash_entry return the jobs that hash_files has to run; without
 * that their entries stay pending. Hashing runs without the entries' lock, so a job finds its
 * entry again by id and checks its state before replacing it. Entries, items, empty folders and
 * skipped names have a mutex each, and changes to the entries raise a version that subscribers
 * watch.
 */
#include "agent/send/host_state.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <bit>
#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "agent/send/send_folder_walk.hpp"
#include "agent/sink/manifest_rules.hpp"
#include "core/io_error.hpp"
#include "core/positional_file.hpp"
#include "runtime/clock.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"

namespace nilvo::agent {

namespace fs = std::filesystem;

// Both kinds of entry carry an id, and it stays the same when an entry turns from pending to ready
// or back.
std::uint64_t entry_id(const CatalogEntry& e) {
  return std::visit([](const auto& v) { return v.id; }, e);
}

// Call with the entries' mutex held. The binary search relies on ids standing in rising order. Ids
// are handed out before the lock is taken, so two builds at once may append 8 before 7; the linear
// scan then still finds the entry. An id that is not there costs the full scan too.
std::vector<CatalogEntry>::iterator find_entry(std::vector<CatalogEntry>& entries, std::uint64_t id) {
  auto it = std::lower_bound(entries.begin(), entries.end(), id,
                             [](const CatalogEntry& e, std::uint64_t v) { return entry_id(e) < v; });
  if (it != entries.end() && entry_id(*it) == id) return it;
  return std::find_if(entries.begin(), entries.end(), [id](const CatalogEntry& e) { return entry_id(e) == id; });
}

// A pending size comes from looking up the path, a ready one from the file as opened for hashing,
// so the size may change when the entry turns ready.
std::int64_t entry_size(const CatalogEntry& e) {
  if (auto* p = std::get_if<PendingEntry>(&e)) return p->size;
  return std::get<ReadyEntry>(e).manifest.size;
}

HostState::HostState() : changed_(runtime::watch<std::uint64_t>(0).first) {}

// fetch_add returns the value before the addition, hence the second + 1 to send the new version.
// The callers here raise it after releasing the entries' mutex, so a woken reader does not run
// straight into that lock.
void HostState::raise_changed() { changed_.send(version_.fetch_add(1) + 1); }

runtime::WatchReceiver<std::uint64_t> HostState::subscribe() const { return changed_.subscribe(); }

HostStatePtr new_host_state() { return std::make_shared<HostState>(); }

// Picks the smallest of 4, 8 and 16 MiB that keeps the file within 2^22 chunks: 4 MiB serves up to
// 16 TiB, 8 MiB up to 32 TiB, and anything larger gets 16 MiB whatever its count. An empty file
// gets 4 MiB.
std::int64_t chunk_size_for(std::int64_t size) {
  constexpr std::int64_t kMiB = 1024 * 1024;
  constexpr std::int64_t kMaxChunks = std::int64_t{1} << 22;
  for (std::int64_t cs : {4 * kMiB, 8 * kMiB}) {
    if (size <= 0 || (size - 1) / cs + 1 <= kMaxChunks) return cs;
  }
  return 16 * kMiB;
}

std::int64_t chunk_count_for(std::int64_t size, std::int64_t chunk_size) {
  if (size <= 0 || chunk_size <= 0) return 0;
  // Rounds up without adding chunk_size to size first, which could overflow for huge sizes. With 4
  // MiB chunks, a file of exactly 4 MiB has 1 chunk and one byte more makes 2; an empty file has
  // none.
  return (size - 1) / chunk_size + 1;
}

namespace {

// Codes of these two categories are errno values on this system, so they get the same wording as
// the stat failures below. Other categories keep their own message.
std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return core::IoError::from_errno(ec.value()).text;
  return ec.message();
}

// The last component after "/" (on this system "\" is a character of names: a name holding
// one is refused by the receivers' name rule, not cut at it).
std::string last_component(std::string_view path) {
  // "a/b.txt" gives "b.txt" and a path without a slash comes back whole. A path ending in a slash
  // gives an empty string, which is why folder_name strips trailing slashes first.
  const auto at = path.find_last_of('/');
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

constexpr std::string_view kNotRegular = "not a regular file";

// The chosen folder's own name: its last component, trailing separators ignored.
std::optional<std::string> folder_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/data/photos//" gives "photos". The loop above leaves a lone "/" as it is, whose last
  // component is empty, so the root has no usable name, and neither have "." and "..".
  std::string name = last_component(path);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

}  // namespace

// Whatever can fail (the walk, the folder's name, the entry limit, the sizes) comes before the
// first change to the host, so an error leaves the catalog as it was. A name the receivers would
// refuse is no error: the result then has a notice and no jobs.
std::expected<BuildResult, std::string> build_catalog(HostState& host, const std::string& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", path, os_error_text(ec)));
  SendFolderWalk walk;
  if (!fs::is_directory(st) && !fs::is_regular_file(st)) return std::unexpected(fmt::format("{}: {}", path, kNotRegular));
  if (!fs::is_directory(st)) {
    // A file the receivers would refuse by name would make them refuse the whole catalog:
    // it is left out and reported like a skipped entry of a folder.
    const std::string name = last_component(path);
    if (valid_name_component(name))
      walk.files.emplace_back(path, std::string());
    else
      walk.notices.push_back(fmt::format("{} (name not usable on the receiver)", name));
  } else {
    auto name = folder_name(path);
    if (!name) return std::unexpected(fmt::format("{}: unusable folder name", path));
    // A folder the receivers would refuse by name is left out with its name, as such an entry
    // inside a folder is (a name holding "\" or ":", a reserved one).
    if (!valid_name_component(*name)) {
      walk.notices.push_back(fmt::format("{} (name not usable on the receiver)", *name));
    } else if (auto ok = walk_send_folder(path, *name, walk); !ok) {
      return std::unexpected(fmt::format("{}: {}", path, os_error_text(ok.error())));
    }
  }
  // Empty folders count towards the limit together with the files, though they get no entry and no
  // hash job.
  const std::size_t total = walk.files.size() + walk.empty_folders.size();
  if (total > kMaxCatalogEntries)
    return std::unexpected(fmt::format("too many entries ({}) — the catalog max is {}", total,
                                       kMaxCatalogEntries));
  BuildResult out;
  out.skipped = std::move(walk.notices);
  // Every file is read before the first enters, so a failing path adds nothing (no entry of it
  // is left pending without a hash job).
  // The sizes are looked up on the blocking pool at once; the first failure in the walk's order
  // is the one reported.
  std::vector<std::int64_t> sizes(walk.files.size());
  // Sizes and failures have one slot per file, so the workers can write side by side without a
  // lock.
  std::vector<std::optional<std::string>> stat_failures(walk.files.size());
  runtime::parallel_for(walk.files.size(), std::max<std::size_t>(1, runtime::processor_count()),
                        [&](std::size_t i, std::size_t) {
                          struct stat sb {};
                          if (::stat(walk.files[i].first.c_str(), &sb) != 0) {
                            stat_failures[i] = core::IoError::last_os_error().text;
                            return;
                          }
                          sizes[i] = static_cast<std::int64_t>(sb.st_size);
                        });
  for (std::size_t i = 0; i < walk.files.size(); ++i) {
    if (stat_failures[i])
      return std::unexpected(fmt::format("stat {}: {}", walk.files[i].first, *stat_failures[i]));
  }
  for (std::size_t i = 0; i < walk.files.size(); ++i) {
    auto& [full, rel] = walk.files[i];
    // The estimate starts at -1, which the snapshots show as 0 until hashing stores a real one. It
    // is a shared atomic, so the hashing thread can update it without taking the entries' mutex.
    PendingEntry e{last_component(full), rel, std::make_shared<std::atomic<std::int64_t>>(-1),
                   host.next_id.fetch_add(1), sizes[i]};
    const auto id = e.id;
    {
      std::lock_guard lock(host.entries_mutex);
      host.entries.emplace_back(std::move(e));
    }
    // Lock and signal are per file, so readers get in between and may see the path only partly
    // added.
    host.raise_changed();
    out.jobs.push_back(HashJob{id, full});
  }
  HostedItem item;
  item.path = path;
  item.is_dir = fs::is_directory(st);
  // For a folder the name was already found usable above, so the fallback to the whole path is not
  // reached.
  item.name = item.is_dir ? folder_name(path).value_or(path) : last_component(path);
  for (std::size_t i = 0; i < out.jobs.size(); ++i) {
    // There is one job per file in the walk's order, so jobs[i] and sizes[i] belong to the same
    // file. Only a lone file gives its item a size here.
    item.ids.push_back(out.jobs[i].id);
    if (!item.is_dir) item.size += sizes[i];
  }
  // A folder is recorded even without ids, since it may hold nothing but empty folders, which
  // hosted_items then matches by name. A lone file left out for its name is not recorded.
  if (item.is_dir || !item.ids.empty()) {
    std::lock_guard lock(host.items_mutex);
    host.items.push_back(std::move(item));
  }
  if (!walk.empty_folders.empty()) {
    {
      std::lock_guard lock(host.dirs_mutex);
      // Choosing the same folder again brings the same empty folders, so those already listed are
      // passed over.
      for (auto& d : walk.empty_folders)
        if (std::find(host.empty_dirs.begin(), host.empty_dirs.end(), d) == host.empty_dirs.end())
          host.empty_dirs.push_back(std::move(d));
    }
    host.raise_changed();
  }
  // The counter takes in every skipped entry, while the list of names stops at kMaxSkippedNames,
  // so the count may exceed the names.
  host.skipped_entries.fetch_add(out.skipped.size());
  {
    std::lock_guard lock(host.skipped_mutex);
    for (const auto& note : out.skipped) {
      if (host.skipped_notes.size() >= HostState::kMaxSkippedNames) break;
      host.skipped_notes.push_back(note);
    }
  }
  return out;
}

namespace {

// Bytes left divided by the mean speed so far. With 100 MB of 400 MB read in 2 s the speed is 50
// MB/s, so the 300 MB left give 6000 ms. When more was read than the expected size, the rest is
// taken as 0.
std::int64_t eta_ms(std::int64_t size, std::uint64_t read, double elapsed) {
  const double left = std::max(0.0, static_cast<double>(size) - static_cast<double>(read));
  const double v = std::round(left / (static_cast<double>(read) / elapsed) * 1000.0);
  // Nothing left and nothing read makes 0 / 0, a NaN. Converting a NaN or an out-of-range double
  // to an integer is undefined, so both are dealt with before the cast.
  if (std::isnan(v)) return 0;
  // The bound is 2^63, the first value that no longer fits; the largest int64 itself has no exact
  // double.
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v);
}

// The progress side of hashing one file: the pending entry's estimate and the change signal.
struct HashProgress {
  HostState& host;
  std::shared_ptr<std::atomic<std::int64_t>> eta;
  std::int64_t pending_size = 0;
  std::chrono::steady_clock::time_point start = runtime::now();
  // Initialised from start, so it has to stay declared after it. The first signal comes half a
  // second into the file at the earliest.
  std::chrono::steady_clock::time_point last_signal = start;

  // `read` is the total so far, not the length of the last read. Nothing is locked here, so calls
  // from several threads must be serialised, as hash_chunk_layer does.
  void after_read(std::uint64_t read) {
    const auto now = runtime::now();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    // No estimate is made in the first 0.2 s, so a file hashed faster than that keeps the -1. The
    // test also keeps a zero elapsed time out of the division.
    if (elapsed > 0.2) eta->store(eta_ms(pending_size, read, elapsed));
    // The estimate may be stored after each read, but subscribers are woken for it at most every
    // 500 ms per file.
    if (now - last_signal >= std::chrono::milliseconds(500)) {
      host.raise_changed();
      last_signal = now;
    }
  }
};

// The whole file's BLAKE3 hash, read through `buf` from start to end by one thread.
std::optional<Hash32> hash_sequential(core::PositionalFile& file, std::uint64_t size,
                                      std::vector<std::uint8_t>& buf, HashProgress& progress) {
  core::Blake3Hasher hasher;
  std::uint64_t read = 0;
  // An empty file skips the loop and gets the hash of no bytes. A short read is no failure: the
  // next one goes on from the new offset, and only a read of 0 bytes stops early.
  while (read < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - read));
    auto n = file.read_at(std::span<std::uint8_t>(buf.data(), want), read);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buf.data(), *n));
    read += *n;
    progress.after_read(read);
  }
  if (read != size) return std::nullopt;  // the file shrank
  return hasher.finalize();
}

// A file of several chunks: the chaining value of every chunk (the layer a receiver checks
// chunks from other sources against, such as a web seed) and the root formed from them, by up
// to `threads` threads.
struct ChunkLayer {
  Hash32 root;
  std::shared_ptr<const std::vector<Hash32>> cvs;
};
std::optional<ChunkLayer> hash_chunk_layer(std::unique_ptr<core::PositionalFile> file, std::uint64_t size,
                                           std::uint64_t chunk_size, HashProgress& progress, std::size_t threads) {
  core::ChunkSource source{core::ChunkGeometry::of(size, chunk_size), std::move(file)};
  // Several threads may report bytes at once, while the total and the progress times are plain
  // values, so one lock covers both.
  std::mutex progress_mutex;
  std::uint64_t read = 0;
  auto on_bytes = [&](std::uint64_t n) {
    std::lock_guard lock(progress_mutex);
    read += n;
    progress.after_read(read);
  };
  auto cvs = core::read_chunk_values(source, core::ChunkValueMode::ChainingValue, std::max<std::size_t>(threads, 1),
                                     on_bytes);
  if (!cvs) return std::nullopt;  // a read failed or the file shrank
  auto root = core::root_from_cvs(*cvs);
  if (!root) return std::nullopt;
  return ChunkLayer{*root, std::make_shared<const std::vector<Hash32>>(std::move(*cvs))};
}

// Device and inode tell a replaced file from the hashed one; size and modification time tell a
// file changed in place. The time is folded into nanoseconds: 5 s and 20 ns become 5,000,000,020.
SourceStamp stamp_of(const struct stat& sb) {
  return SourceStamp{static_cast<std::uint64_t>(sb.st_dev), static_cast<std::uint64_t>(sb.st_ino),
                     static_cast<std::int64_t>(sb.st_size),
                     static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec};
}

// The entry of `id`: at `hint` when it is still there (the catalog may change meanwhile), else
// looked for; entries.end() when it has gone. Called with the entries' mutex held.
std::vector<CatalogEntry>::iterator entry_of(HostState& host, std::uint64_t id, std::size_t hint) {
  // A hint counts only if the id at that position matches. The largest size_t, used for "no hint",
  // fails the range test and leads straight to the search.
  if (hint < host.entries.size() && entry_id(host.entries[hint]) == id) return host.entries.begin() + hint;
  return find_entry(host.entries, id);
}

// Visits the catalog twice: first to copy what the work needs, then to put the result in. No lock
// is held while the file is read, and each failure on the way returns with the entry left as it
// is.
void hash_one(HostState& host, const HashJob& job, std::size_t hint, std::vector<std::uint8_t>& buf,
              std::size_t threads) {
  std::string rel_path;
  std::int64_t pending_size = 0;
  std::shared_ptr<std::atomic<std::int64_t>> eta;
  {
    std::lock_guard lock(host.entries_mutex);
    auto it = entry_of(host, job.id, hint);
    // The entry may have been removed since the job was made, or may be ready already; either way
    // there is nothing to hash.
    if (it == host.entries.end()) return;
    auto* p = std::get_if<PendingEntry>(&*it);
    if (!p) return;
    rel_path = p->rel_path;
    pending_size = p->size;
    // Holding a share of the estimate keeps it valid even if the entry is removed during the
    // hashing.
    eta = p->eta;
  }
  HashProgress progress{host, eta, pending_size};
  // Taken from the pending size, so the chunk size stays the one catalog_snapshot already showed
  // for this entry. The count follows the opened length: a file looked up at 10 MiB and opened at
  // 13 MiB keeps 4 MiB chunks but has 4 of them instead of 3.
  const std::int64_t chunk_size = chunk_size_for(pending_size);
  auto file = core::FdFile::open_read(job.path);
  if (!file) return;
  struct stat sb {};
  if (::fstat((*file)->fd(), &sb) != 0) return;
  // Reads stop at the length seen when the file was opened, so the hash always covers
  // exactly the manifest's size even when the file grows meanwhile.
  const auto size = static_cast<std::uint64_t>(sb.st_size);
  std::optional<Hash32> hash;
  std::shared_ptr<const std::vector<Hash32>> chunk_cvs;
  const auto chunks = static_cast<std::size_t>(chunk_count_for(static_cast<std::int64_t>(size), chunk_size));
  // Chaining values of equal chunks join into BLAKE3's tree only when the chunk size is a power of
  // two, as the sizes from chunk_size_for are. A single chunk is the root itself and has no layer
  // below it to keep.
  if (chunks >= 2 && std::has_single_bit(static_cast<std::uint64_t>(chunk_size))) {
    // The file is given away here and must not be used afterwards; its length was read before.
    // More threads than chunks would find no work.
    auto layer = hash_chunk_layer(std::move(*file), size, static_cast<std::uint64_t>(chunk_size), progress,
                                  std::min(threads, chunks));
    if (layer) {
      hash = layer->root;
      chunk_cvs = std::move(layer->cvs);
    }
  } else {
    hash = hash_sequential(**file, size, buf, progress);  // at most one chunk
  }
  if (!hash) return;  // a read failed or the file shrank: the entry stays pending
  FileManifest m;
  m.name = last_component(job.path);
  m.size = static_cast<std::int64_t>(size);
  m.chunk_size = chunk_size;
  m.chunk_count = chunk_count_for(m.size, chunk_size);
  m.root_hash = *hash;
  m.rel_path = rel_path;
  // The path is opened a second time, as the first handle may have gone to hash_chunk_layer. The
  // stamp stored below comes from that first handle, so if another file took the path in between,
  // source_now reports a change.
  auto source = core::open_chunk_source(
      job.path, core::ChunkGeometry::of(size, static_cast<std::uint64_t>(chunk_size)));
  if (!source) return;
  auto shared = std::make_shared<core::ChunkSource>(std::move(*source));
  bool turned = false;
  {
    std::lock_guard lock(host.entries_mutex);
    auto it = entry_of(host, job.id, hint);
    // While the lock was free the entry may have gone, or another job for the same id may have
    // finished it. This result is then dropped and no change is raised.
    if (it != host.entries.end() && std::holds_alternative<PendingEntry>(*it)) {
      *it = ReadyEntry{std::move(m), std::move(shared), job.id, std::move(chunk_cvs), job.path, stamp_of(sb)};
      turned = true;
    }
  }
  if (turned) host.raise_changed();
}

}  // namespace

void hash_files(const HostStatePtr& host, std::vector<HashJob> jobs) {
  if (jobs.empty()) return;
  // The processors this program may run on, not the machine's.
  const std::size_t procs = std::max<std::size_t>(1, runtime::processor_count());
  // With 8 processors and 3 jobs there are 3 workers and 8 / 3 = 2 threads per file, if the cap
  // allows it; with 20 jobs there are 8 workers with one thread each. n is at least 1 because an
  // empty job list has already returned.
  const std::size_t n = std::min<std::size_t>(jobs.size(), procs);
  // Processors the workers leave idle help hash the files of several chunks (at most kMaxHashThreadsPerFile
  // per file, each with a read buffer of its own).
  const std::size_t per_file = std::clamp<std::size_t>(procs / n, 1, kMaxHashThreadsPerFile);
  std::vector<std::vector<std::uint8_t>> bufs(n);  // one read buffer per worker
  core::reserve_descriptors(jobs.size());  // each file's chunk source stays open
  // Where each job's entry stood when the hashing began: a file's two visits to the catalog look
  // there first instead of searching it.
  std::vector<std::size_t> hints(jobs.size(), std::numeric_limits<std::size_t>::max());
  {
    std::lock_guard lock(host->entries_mutex);
    std::unordered_map<std::uint64_t, std::size_t> at;
    at.reserve(host->entries.size());
    // One pass under one lock serves all jobs, instead of a search for each. A job whose id is not
    // found keeps the largest value as its hint.
    for (std::size_t k = 0; k < host->entries.size(); ++k) at.try_emplace(entry_id(host->entries[k]), k);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      if (const auto found = at.find(jobs[i].id); found != at.end()) hints[i] = found->second;
    }
  }
  // w is the worker's number, so each worker stays with its own buffer and needs no lock. The
  // buffer is made at the worker's first job, with the 4 MiB that chunk_size_for(0) gives.
  runtime::parallel_for(jobs.size(), n, [&](std::size_t i, std::size_t w) {
    // The buffer serves only files of at most one chunk.
    if (bufs[w].empty()) bufs[w].resize(static_cast<std::size_t>(chunk_size_for(0)));
    hash_one(*host, jobs[i], hints[i], bufs[w], per_file);
  });
}

// Checks the stamp from the hashing first against the file held open, then against whatever is at
// the path now. A file changed in place and then deleted therefore counts as Changed, not Deleted.
// An origin without a path has nothing to compare and counts as Unchanged.
SourceNow source_now(const SourceOrigin& origin, const ChunkSourcePtr& source) {
  if (origin.path.empty()) return SourceNow::Unchanged;
  // What the chunks are read from: changed in place, it no longer holds what was hashed.
  const auto* held_file = source ? dynamic_cast<const core::FdFile*>(source->file.get()) : nullptr;
  struct stat held {};
  if (held_file != nullptr && (::fstat(held_file->fd(), &held) != 0 || stamp_of(held) != origin.stamp))
    return SourceNow::Changed;
  struct stat at_path {};
  // Only a missing name counts as Deleted; another failure, such as a folder that may not be
  // searched, counts as Changed.
  if (::stat(origin.path.c_str(), &at_path) != 0) return errno == ENOENT ? SourceNow::Deleted : SourceNow::Changed;
  return stamp_of(at_path) == origin.stamp ? SourceNow::Unchanged : SourceNow::Changed;
}

SourceOrigin origin_of(const ReadyEntry& entry) { return SourceOrigin{entry.path, entry.stamp}; }

SourceNow source_now(const ReadyEntry& entry) { return source_now(origin_of(entry), entry.source); }

// Turns a ready entry back to pending under its old id, with the file's present size, and returns
// the job to hash it. An empty result means that nothing was changed.
std::optional<HashJob> rehash_entry(HostState& host, const ReadyEntry& was) {
  struct stat sb {};
  if (was.path.empty() || ::stat(was.path.c_str(), &sb) != 0) return std::nullopt;
  {
    std::lock_guard lock(host.entries_mutex);
    auto it = entry_of(host, was.id, std::numeric_limits<std::size_t>::max());
    auto* ready = it == host.entries.end() ? nullptr : std::get_if<ReadyEntry>(&*it);
    // `was` is an earlier copy. If two callers notice the same change, the second finds the entry
    // pending, or ready with a new stamp, and gets no second job.
    if (ready == nullptr || ready->stamp != was.stamp) return std::nullopt;
    *it = PendingEntry{was.manifest.name, was.manifest.rel_path, std::make_shared<std::atomic<std::int64_t>>(-1), was.id,
                       static_cast<std::int64_t>(sb.st_size)};
  }
  host.raise_changed();
  return HashJob{was.id, was.path};
}

std::vector<FileManifest> catalog_snapshot(HostState& host) {
  std::lock_guard lock(host.entries_mutex);
  std::vector<FileManifest> out;
  out.reserve(host.entries.size());
  for (const auto& e : host.entries) {
    if (auto* r = std::get_if<ReadyEntry>(&e)) {
      out.push_back(r->manifest);
      continue;
    }
    // A pending entry's manifest is a forecast from the looked-up size, with the root hash left
    // unset. Its chunk count can still change once the file is opened.
    const auto& p = std::get<PendingEntry>(e);
    FileManifest m;
    m.name = p.name;
    m.size = p.size;
    m.chunk_size = chunk_size_for(p.size);
    m.chunk_count = chunk_count_for(p.size, m.chunk_size);
    m.hash_eta_ms = std::max<std::int64_t>(p.eta->load(), 0);
    m.rel_path = p.rel_path;
    m.pending = true;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<HostedItem> hosted_items(HostState& host) {
  // The three locks are taken one after another and never nested: entries, then empty folders,
  // then items. Items without any live content are left out of the answer but stay in host.items.
  std::unordered_set<std::uint64_t> live;
  {
    std::lock_guard lock(host.entries_mutex);
    for (const auto& e : host.entries) live.insert(entry_id(e));
  }
  const auto dirs = empty_dirs_snapshot(host);
  std::vector<HostedItem> out;
  std::lock_guard lock(host.items_mutex);
  for (const auto& item : host.items) {
    // One live id is enough to list an item. Empty folders are considered only for a folder that
    // had no files from the start.
    const bool holds = std::any_of(item.ids.begin(), item.ids.end(), [&](std::uint64_t id) { return live.contains(id); }) ||
                       (item.is_dir && item.ids.empty() && std::any_of(dirs.begin(), dirs.end(), [&](const std::string& d) {
                          // The added slash makes "pic" match "pic/raw" but not "pictures/raw".
                          return d == item.name || d.starts_with(item.name + "/");
                        }));
    if (holds) out.push_back(item);
  }
  return out;
}

std::vector<std::string> empty_dirs_snapshot(HostState& host) {
  std::lock_guard lock(host.dirs_mutex);
  return host.empty_dirs;
}

std::vector<CatalogFileInfo> catalog_file_list(HostState& host) {
  std::lock_guard lock(host.entries_mutex);
  std::vector<CatalogFileInfo> out;
  for (const auto& e : host.entries) {
    if (auto* r = std::get_if<ReadyEntry>(&e)) {
      out.push_back({r->manifest.name, r->manifest.rel_path, r->id, r->manifest.size, 0, false});
    } else {
      const auto& p = std::get<PendingEntry>(e);
      out.push_back({p.name, p.rel_path, p.id, p.size, std::max<std::int64_t>(p.eta->load(), 0),
                     true});
    }
  }
  return out;
}

// `pick` gets the number of entries and returns the chosen positions, or nothing to call it off.
// It runs with the entries' mutex held so that the positions still fit when they are looked up,
// and so it must not call functions that take that mutex.
std::optional<SelectionSizes> selection_sizes(
    HostState& host, const std::function<std::optional<std::vector<std::size_t>>(std::size_t)>& pick) {
  std::lock_guard lock(host.entries_mutex);
  auto indices = pick(host.entries.size());
  if (!indices) return std::nullopt;
  SelectionSizes out;
  for (auto i : *indices) {
    // A position past the end makes at() throw, and one given twice is counted twice.
    const auto& e = host.entries.at(i);
    std::int64_t chunks = 0;
    std::int64_t size = 0;
    if (auto* r = std::get_if<ReadyEntry>(&e)) {
      chunks = r->manifest.chunk_count;
      size = r->manifest.size;
    } else {
      size = std::get<PendingEntry>(e).size;
      // Pending files count with the chunks expected from their size: 10 MiB gives 3.
      chunks = chunk_count_for(size, chunk_size_for(size));
    }
    out.ids.push_back(entry_id(e));
    out.chunks += static_cast<std::uint64_t>(chunks);
    out.bytes += static_cast<std::uint64_t>(size);
  }
  out.indices = std::move(*indices);
  return out;
}

bool catalog_ids_within(HostState& host, const std::unordered_set<std::uint64_t>& ids) {
  std::lock_guard lock(host.entries_mutex);
  // An empty catalog gives false, where all_of alone would say true. As ids do not repeat in the
  // catalog, more entries than `ids` holds cannot all be within it, which spares the loop.
  if (host.entries.empty() || host.entries.size() > ids.size()) return false;
  return std::all_of(host.entries.begin(), host.entries.end(),
                     [&](const CatalogEntry& e) { return ids.contains(entry_id(e)); });
}

// Three outcomes: an error when there is no such position, an empty optional when the entry is
// still pending, else a copy of the ready entry. The copy outlives the lock and shares the chunk
// source with the catalog.
std::expected<std::optional<ReadyEntry>, std::monostate> ready_entry_at(HostState& host,
                                                                        std::size_t index) {
  std::lock_guard lock(host.entries_mutex);
  if (index >= host.entries.size()) return std::unexpected(std::monostate{});
  if (auto* r = std::get_if<ReadyEntry>(&host.entries[index])) return std::optional(*r);
  return std::optional<ReadyEntry>();
}

// Gives the same three outcomes by id, which still names the same file after other entries were
// removed and positions shifted.
std::expected<std::optional<ReadyEntry>, std::monostate> ready_entry_of(HostState& host, std::uint64_t id) {
  std::lock_guard lock(host.entries_mutex);
  auto it = find_entry(host.entries, id);
  if (it == host.entries.end()) return std::unexpected(std::monostate{});
  if (auto* r = std::get_if<ReadyEntry>(&*it)) return std::optional(*r);
  return std::optional<ReadyEntry>();
}

// Pending entries count as offered too.
bool offers_entry(HostState& host, std::uint64_t id) {
  std::lock_guard lock(host.entries_mutex);
  return find_entry(host.entries, id) != host.entries.end();
}

std::vector<std::pair<std::string, std::uint64_t>> retain_catalog_entries(HostState& host,
                                                                          std::uint64_t limit) {
  std::vector<std::pair<std::string, std::uint64_t>> removed;
  {
    std::lock_guard lock(host.entries_mutex);
    std::vector<CatalogEntry> kept;
    kept.reserve(host.entries.size());
    for (auto& e : host.entries) {
      const auto size = static_cast<std::uint64_t>(entry_size(e));
      // A size equal to the limit stays: with a limit of 100, an entry of 100 is kept and one of
      // 101 removed.
      if (size > limit) {
        const std::string& name = std::holds_alternative<PendingEntry>(e)
                                      ? std::get<PendingEntry>(e).name
                                      : std::get<ReadyEntry>(e).manifest.name;
        removed.emplace_back(name, size);
      } else {
        kept.push_back(std::move(e));
      }
    }
    // The kept entries stay in their order, so the binary search by id goes on working, but their
    // positions may shift. A hash job still running for a removed entry finds it gone and drops
    // its result.
    host.entries = std::move(kept);
  }
  if (!removed.empty()) host.raise_changed();
  return removed;
}

}  // namespace nilvo::agent
