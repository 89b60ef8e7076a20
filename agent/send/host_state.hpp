#pragma once
// The catalog of one hosted offer: the files (pending while they are hashed, then ready with
// their manifest and chunk source) and the empty folders, shared by the front end that fills
// it, the hashing threads and every sender session that serves the offer.
//
// Every change raises `changed` (a version counter that receivers wait on); when the last
// holder drops the HostState the signal closes and every waiting catalog sender ends.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <unordered_set>
#include <vector>

#include "agent/control/messages.hpp"
#include "core/integrity.hpp"
#include "runtime/watch.hpp"

namespace nilvo::agent {

inline constexpr std::size_t kMaxCatalogEntries = 4096;
inline constexpr std::uint64_t kHashReadSize = 64ull * 1024 * 1024;
// Threads that hash one large file side by side (their buffers together take 64 MiB).
inline constexpr std::size_t kMaxHashThreadsPerFile = 4;

using ChunkSourcePtr = std::shared_ptr<core::ChunkSource>;

struct PendingEntry {
  std::string name;
  std::string rel_path;
  std::shared_ptr<std::atomic<std::int64_t>> eta;  // -1: no estimate yet
  std::uint64_t id = 0;
  std::int64_t size = 0;
};

// One BLAKE3 chaining value per chunk of a file, in chunk order.
using ChunkCvsPtr = std::shared_ptr<const std::vector<Hash32>>;

// What a file was when its hashing began: the file itself (device and inode), its size and its
// modification time.
struct SourceStamp {
  std::uint64_t device = 0, inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const SourceStamp&) const = default;
};

struct ReadyEntry {
  FileManifest manifest;
  ChunkSourcePtr source;
  std::uint64_t id = 0;
  // The chunk chaining values when the hashing computed them (the command line's offer
  // hashing does for power-of-two chunk sizes); null otherwise.
  ChunkCvsPtr chunk_cvs{};
  // The path the file was hashed from and what it was then (hash_files fills them; empty when the
  // entry came another way): a send looks first whether the file changed since (source_now).
  std::string path{};
  SourceStamp stamp{};
};

using CatalogEntry = std::variant<PendingEntry, ReadyEntry>;

// One path a front end offered (a file, or a folder walked into entries), with the ids of the
// entries its walk made: what the front end shows as its basket of the offer.
struct HostedItem {
  std::string path;  // as the front end gave it
  std::string name;  // the file's or the folder's own name
  bool is_dir = false;
  std::int64_t size = 0;  // a file's size; 0 for a folder
  std::vector<std::uint64_t> ids;
};

std::uint64_t entry_id(const CatalogEntry& e);
// The entry of `id` in `entries`, entries.end() when there is none. Entries are added in the
// order of their ids, so it is searched for by halves first (a folder's send asks for each of
// its thousands of files); an order changed by concurrent additions falls back to a full scan.
std::vector<CatalogEntry>::iterator find_entry(std::vector<CatalogEntry>& entries, std::uint64_t id);
std::int64_t entry_size(const CatalogEntry& e);

struct HostState {
  HostState();
  HostState(const HostState&) = delete;
  HostState& operator=(const HostState&) = delete;

  // Raises the change signal (any thread).
  void raise_changed();
  // A receiver that has seen the current version.
  runtime::WatchReceiver<std::uint64_t> subscribe() const;

  std::mutex entries_mutex;
  std::vector<CatalogEntry> entries;
  std::mutex dirs_mutex;
  std::vector<std::string> empty_dirs;
  std::atomic<std::uint64_t> next_id{0};
  // Entries of chosen folders that build_catalog left out (its `skipped` notes), told to the
  // receivers in the catalog: their count, and the first kMaxSkippedNames notes themselves.
  std::atomic<std::uint64_t> skipped_entries{0};
  static constexpr std::size_t kMaxSkippedNames = 50;
  mutable std::mutex skipped_mutex;
  std::vector<std::string> skipped_notes;  // under skipped_mutex
  // The paths walked into the catalog, in their order (build_catalog), and whether the first walk
  // of the offer's paths is over (add_host_paths): before that the list is not yet what is offered.
  std::mutex items_mutex;
  std::vector<HostedItem> items;
  std::atomic<bool> walked{false};
  // The front end ends this offer to host it again under a new code: a receiver whose link its
  // end closes is told so (agent/runner/host_road.hpp).
  std::atomic<bool> new_code{false};

 private:
  std::atomic<std::uint64_t> version_{0};
  runtime::WatchSender<std::uint64_t> changed_;
};
using HostStatePtr = std::shared_ptr<HostState>;

HostStatePtr new_host_state();

struct HashJob {
  std::uint64_t id = 0;
  std::string path;
};

struct BuildResult {
  std::vector<HashJob> jobs;
  std::vector<std::string> skipped;
};

struct CatalogFileInfo {
  std::string name;
  std::string rel_path;
  std::uint64_t id = 0;
  std::int64_t size = 0;
  std::int64_t hash_eta_ms = 0;
  bool pending = false;
};

// 4 MiB up to 2^44 bytes, 8 MiB up to 2^45, 16 MiB above.
std::int64_t chunk_size_for(std::int64_t size);
// ceil(size / chunk size); 0 for an empty file.
std::int64_t chunk_count_for(std::int64_t size, std::int64_t chunk_size);

// Adds the files and empty folders of one chosen path as pending entries (blocking: metadata
// reads and the folder walk, agent/send/send_folder_walk.hpp). Errors: "{path}: {error}",
// "{path}: unusable folder name", "too many entries ({n}) — the catalog max is 4096",
// "stat {full path}: {error}".
std::expected<BuildResult, std::string> build_catalog(HostState& host, const std::string& path);

// Hashes the jobs with up to one thread per processor and turns their entries ready, a file of
// several chunks with the chaining value of each chunk; processors left over when there are
// fewer jobs help hash those files. Blocking.
void hash_files(const HostStatePtr& host, std::vector<HashJob> jobs);

std::vector<FileManifest> catalog_snapshot(HostState& host);
// The offered paths that the catalog still holds something of: an entry of their walk, or, for a
// folder that held no file, its empty folder.
std::vector<HostedItem> hosted_items(HostState& host);
std::vector<std::string> empty_dirs_snapshot(HostState& host);
std::vector<CatalogFileInfo> catalog_file_list(HostState& host);
// What a Select's totals need of catalog_snapshot, without copying a manifest or walking the
// whole catalog: `pick` is given the catalog's length and returns the positions to send (nullopt:
// none, the Select is void); their summed chunk counts and sizes (a pending entry's as the
// snapshot would list them) are read under the same lock, so the positions cannot go stale.
struct SelectionSizes {
  std::vector<std::size_t> indices;
  std::vector<std::uint64_t> ids;  // the entries at those positions then: a later change moves positions, never ids
  std::uint64_t chunks = 0;
  std::uint64_t bytes = 0;
};
std::optional<SelectionSizes> selection_sizes(
    HostState& host, const std::function<std::optional<std::vector<std::size_t>>(std::size_t)>& pick);
// True when the catalog has at least one entry and every entry's id is in `ids`.
bool catalog_ids_within(HostState& host, const std::unordered_set<std::uint64_t>& ids);
// The ready entry at catalog position `index`: nullopt when it is still pending; the outer
// error when there is no entry at that position.
std::expected<std::optional<ReadyEntry>, std::monostate> ready_entry_at(HostState& host,
                                                                        std::size_t index);
// The ready entry of id `id`, wherever it is now: nullopt while it is still pending; the outer
// error when the catalog holds no entry of that id (it was taken out).
std::expected<std::optional<ReadyEntry>, std::monostate> ready_entry_of(HostState& host, std::uint64_t id);
// Whether the catalog still holds the entry of id `id`.
bool offers_entry(HostState& host, std::uint64_t id);
// A ready entry's file now, against what it was when it was hashed (blocking: a stat of its path
// and of the descriptor its chunks are read from):
// - Unchanged (also for an entry without a path);
// - Changed: the path holds another file, or the file has another size or modification time;
// - Deleted: nothing at the path any more, while the descriptor still reads what was hashed.
enum class SourceNow { Unchanged, Changed, Deleted };
SourceNow source_now(const ReadyEntry& entry);
// The same check of a file known by the path it was hashed from and its stamp then (an empty path:
// Unchanged), with `source` the descriptor its chunks are read from (may be null).
struct SourceOrigin {
  std::string path;
  SourceStamp stamp;
};
SourceOrigin origin_of(const ReadyEntry& entry);
SourceNow source_now(const SourceOrigin& origin, const ChunkSourcePtr& source);
// Turns the entry `id` pending again, with the size its file has now, for hash_files to hash it
// again (the job returned): only while it is still the ready entry `was` (another session may
// have done so already); nullopt otherwise, or when its path cannot be read.
std::optional<HashJob> rehash_entry(HostState& host, const ReadyEntry& was);

// Removes every entry larger than `limit`; returns their (name, size) in entry order.
std::vector<std::pair<std::string, std::uint64_t>> retain_catalog_entries(HostState& host,
                                                                          std::uint64_t limit);

}  // namespace nilvo::agent
