#pragma once
// Hashing an offer before it is offered: every file of the command line's send is hashed on a
// pool of threads (one file at a time per thread, results kept in list order), with the chunk
// size steered by NILVO_MC_CHUNK and NILVO_CV_LAYER_GRAIN and the chunk chaining values of every
// file whose geometry allows them. How far it got is counted on the transfer's progress record
// (bytes and files hashed of the totals, each file's state), which the front ends sample: the
// command line draws its hashing meter from it (cli/offer_hashing_meter.hpp).
//
//   auto prepared = hash_offer({{"/data/a.bin", ""}, {"/data/dir/b", "dir/b"}}, false, progress.get());
//   // prepared->at(i).manifest is final (pending false), in the order of the list

#include "agent/control/messages.hpp"
#include "agent/progress/transfer_progress.hpp"
#include "agent/send/host_state.hpp"  // ChunkSourcePtr
#include "core/positional_file.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::agent {

struct HashSettings {
  bool explicit_chunk = false;  // NILVO_MC_CHUNK gave a valid number
  bool relay_limited = false;
  bool cv_layer_grain = false;  // read only without an explicit chunk
  std::int64_t chunk_size = 0;  // meaningful with explicit_chunk; 0 became 4 MiB
};
// From the two variables' values (nullopt: unset or not UTF-8).
HashSettings hash_settings_from(std::optional<std::string_view> mc_chunk, std::optional<std::string_view> grain,
                                bool relay_limited);
// From both variables, read now (chunk_size_settings()).
HashSettings hash_settings_from_env(bool relay_limited);

// The chunk size of a file of `listed_size` bytes: the explicit one, else 1 MiB (relay-limited)
// or 4 MiB doubled while the chunk count exceeds 4,194,304 (524,287 with the grain), at most up
// to 16 MiB; clamped to 64 KiB .. 64 MiB.
std::int64_t offer_chunk_size(const HashSettings& settings, std::uint64_t listed_size);

// A hashed file: its final manifest, the source the sender reads, and the chaining value of
// every chunk when the chunk size is a power of two and there are at least two chunks.
struct PreparedFile {
  FileManifest manifest;
  ChunkSourcePtr source;
  ChunkCvsPtr chunk_cvs;
};

// Where the bytes a file's hashing has read are counted: the offer's total and, when given,
// the file's own count.
class HashedBytes {
 public:
  // Implicit: a plain counter counts the total alone.
  HashedBytes(std::atomic<std::uint64_t>& total) : total_(&total) {}
  HashedBytes(std::atomic<std::uint64_t>& total, std::atomic<std::uint64_t>& file) : total_(&total), file_(&file) {}
  void add(std::uint64_t n) const {
    total_->fetch_add(n, std::memory_order_relaxed);
    if (file_) file_->fetch_add(n, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t>* total_;
  std::atomic<std::uint64_t>* file_ = nullptr;
};

// Hashes one file (`opened` when the caller has it open already for reading, else `path` opened
// here), adding every byte read to `bytes_hashed` as it goes. Errors:
// "manifest {path}: {error}", "open {path}: {error}".
std::expected<PreparedFile, std::string> build_file_manifest(const std::string& path, const std::string& rel_path,
                                                             std::uint64_t listed_size, const HashSettings& settings,
                                                             const HashedBytes& bytes_hashed,
                                                             std::unique_ptr<core::FdFile> opened = nullptr);

struct OfferFile {
  std::string path;
  std::string rel_path;  // empty for a file named directly
  // The size the caller listed it with (its catalog entry's); looked up again when absent.
  std::optional<std::uint64_t> listed_size;
};

// One file's result, filled by whichever worker took it.
struct ManifestSlot {
  std::mutex mutex;
  std::optional<std::expected<PreparedFile, std::string>> result;
};

struct OfferWork {
  std::size_t position = 0;
  OfferFile file;
  std::uint64_t listed_size = 0;
  std::unique_ptr<core::FdFile> opened;  // the file, when the caller had it open already
};
struct OfferQueue {
  std::mutex mutex;
  std::deque<OfferWork> items;
};

// One pool thread: takes files one at a time until the queue is empty; with `files` (the
// record's entries, in list order) it marks each file hashing, then done or failed, and counts
// its bytes there too.
void manifest_worker(OfferQueue& queue, const HashSettings& settings, std::atomic<std::uint64_t>& bytes_hashed,
                     std::vector<ManifestSlot>& slots, std::atomic<std::uint64_t>& files_done,
                     std::vector<OfferHashFile>* files = nullptr);

// Hashes every file (blocking, on min(files, processors) threads); the manifests in list order,
// or the error of the first failed file in list order. With `progress`, the hashing is counted
// on it as it goes (progress_begin_hashing ... progress_end_hashing). `opened` may hold, at a
// file's position, that file already open for reading (its chunk source then reads from it).
std::expected<std::vector<PreparedFile>, std::string> hash_offer(
    const std::vector<OfferFile>& files, bool relay_limited, TransferProgress* progress = nullptr,
    std::vector<std::unique_ptr<core::FdFile>> opened = {});

// The offer of `host`, already hashed, made what a session with this relay-limited flag offers:
// every ready file whose chunk size the flag changes is hashed again, from the file it holds open
// (the manifest, source and chunk values replaced), the others kept as they are. Blocking. The
// error of the first file that fails, in the catalog's order.
std::expected<void, std::string> hash_offer_for_session(HostState& host, bool relay_limited);

}  // namespace nilvo::agent
