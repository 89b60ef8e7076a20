#pragma once
// The receive sink: the only component of the receiver that touches the destination folder.
//
// The receiving code hands the sink a file's path components (its relPath split at "/", or
// its name alone) and its manifest; the sink chooses where the file lands (D), creates the
// folders below the destination, refuses links and non-folders on the way, keeps two files
// that arrive under one name apart (" (1)", " (2)", ... before the extension), refuses the
// folder the program runs from, and gives out the partial file D + ".nilvo". Every later
// operation names the file by its components again and goes through that reservation.
//
// Everything below the destination folder is reached with openat() one component at a time
// with O_NOFOLLOW, so a folder swapped for a link after it was checked is refused, not
// followed. finalize never replaces a file: when something appeared at D during the transfer,
// the finished file lands under the next free numbered name instead (the returned path says
// which).
//
// The working names of D (D + ".nilvo", ".nilvo-resume", ".nilvo-resume.tmp") belong to one
// receive at a time, across processes: the partial file is made with an exclusive create (or,
// to resume, opened again) and held under an exclusive flock() until the file is placed or
// dropped, or the sink ends. A name is taken as this receive's own only when what stands at it
// is: nothing; a journal of this very file (its size and root hash) with no partial file, or
// with a partial file of one link and the file's size that no other receive holds; a partial
// file a killed receive left before its first journal (partial files carry a mark in their mode,
// the sticky bit, until they are placed). Any other regular file at a working name is someone's
// file, left as it is, and the file goes to the next numbered name; a link, FIFO or folder there
// is refused. Before the move into place, the node at the partial's name must still be the one
// written (its device and inode).
//
// All operations are synchronous and may block on the file system: call them from the
// blocking pool.

#include "agent/control/messages.hpp"
#include "agent/sink/resume_journal.hpp"
#include "core/integrity.hpp"
#include "core/io_error.hpp"
#include "core/positional_file.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

namespace nilvo::agent {

using Components = std::vector<std::string>;

inline constexpr std::string_view kNotReserved = "destination was not reserved";

// The open partial file of one received file, shared by everything that writes its chunks.
// Positional reads and writes only (no shared cursor).
class PartialWriter {
 public:
  PartialWriter(std::unique_ptr<core::PositionalFile> file, std::uint64_t chunk_size)
      : file_(std::move(file)), chunk_size_(chunk_size) {}

  std::expected<std::size_t, core::IoError> read_at(std::span<std::uint8_t> buf,
                                                    std::uint64_t offset) {
    return file_->read_at(buf, offset);
  }
  // Writers of one file take turns here. The kernel lets one buffered write into an inode run
  // at a time anyway (tmpfs, ext4, XFS, btrfs hold the inode's lock across the copy); waiting
  // on this mutex sleeps, where waiting on that lock spins the processor for the whole of the
  // other writer's chunk.
  std::expected<std::size_t, core::IoError> write_at(std::span<const std::uint8_t> buf,
                                                     std::uint64_t offset) {
    std::lock_guard lock(write_mutex_);
    return file_->write_at(buf, offset);
  }
  IoResultVoid set_len(std::uint64_t len) { return file_->set_len(len); }
  // The destination's final length before its first chunk, never beyond the free space
  // (core::PositionalFile::presize).
  IoResultVoid presize(std::uint64_t len) { return file_->presize(len); }
  // Makes [offset, offset + len) read as zeros by giving its blocks back to the file system
  // (a hole), without changing the file's size. False when the file or the file system cannot
  // do that: the caller writes the zeros instead.
  bool punch_zeros(std::uint64_t offset, std::uint64_t len);
  // Forces the file's data to stable storage; nothing to do on a file system with no device
  // behind it (see without_device).
  IoResultVoid sync() { return no_device_ ? IoResultVoid{} : file_->sync_data(); }
  // The file lies on a memory-backed file system (tmpfs, ramfs), whose data has no stable
  // storage to be forced to: its syncs are skipped (one system call less for every small file).
  void without_device() { no_device_ = true; }
  // BLAKE3 hash of the file's bytes, read through this open file (no second open) up to the
  // first empty read; `size`, the length it is expected to have, sizes the reads.
  std::expected<Hash32, core::IoError> hash_contents(std::uint64_t size);
  // BLAKE3 hash of the whole file through a second descriptor of this open file (its name is
  // not looked up again), read on several threads when it is large; none when it cannot be had.
  std::optional<Hash32> hash_whole();
  // The open file's descriptor holder; null when the file is not one (a test's stand-in).
  core::FdFile* fd_file();
  IoResultVoid sync_all() { return no_device_ ? IoResultVoid{} : file_->sync_all(); }
  std::uint64_t chunk_size() const { return chunk_size_; }

 private:
  std::unique_ptr<core::PositionalFile> file_;
  std::uint64_t chunk_size_;
  bool no_device_ = false;
  std::mutex write_mutex_;
};

using PartialWriterPtr = std::shared_ptr<PartialWriter>;
using DestFile = PartialWriter;
using DestFilePtr = PartialWriterPtr;

// The receiving side's destination. FolderSink is the one real implementation.
class Sink : public core::DestinationSink {
 public:
  // Forgets every taken name and every reservation.
  virtual void clear() = 0;
  // Reserves the destination of a file; an error text on refusal.
  virtual std::expected<void, std::string> reserve(const Components& components,
                                                   const FileManifest& m) = 0;
  // Opens (creating, never truncating) D + ".nilvo"; the writer's chunk size is the reserved
  // manifest's. The journal loaded for the file gets a pre-save action that forces the
  // partial file to disk. FolderSink makes a new partial file with an exclusive create and
  // moves the reservation to the next numbered name (the journal's path with it) when another
  // receive took the name since the reservation.
  virtual std::expected<PartialWriterPtr, core::IoError> open_fresh(const Components& components,
                                                                    std::uint64_t size) = 0;
  virtual std::expected<PartialWriterPtr, core::IoError> open_resume(
      const Components& components) = 0;
  // Moves the partial file onto D, never replacing a file that appeared at D meanwhile;
  // returns the final path. FolderSink fails, placing nothing, when the partial's name no longer
  // holds the file that was written.
  virtual std::expected<std::filesystem::path, core::IoError> finalize(
      const Components& components) = 0;
  // Removes the partial file; a missing one is success (FolderSink removes only the file this
  // receive made or took over).
  virtual IoResultVoid discard(const Components& components) = 0;
  // Unused by the receiving code; FolderSink answers nothing.
  virtual std::optional<std::filesystem::path> staging_hint(const Components&) const {
    return std::nullopt;
  }
  virtual std::expected<ResumeJournalPtr, core::IoError> load_journal(const Components& components,
                                                                      const FileManifest& m) = 0;
  // The destination folder joined with the components; no test, no reservation.
  virtual std::filesystem::path destination_path(const Components& components) const = 0;
  // destination_path when the file of `m` stands there whole already (a receive begun again
  // into the same folder): a regular file reached without a link on the way, of the manifest's
  // size, whose BLAKE3 hash is the manifest's root hash. Nothing otherwise, and for a pending
  // manifest (its root is not final). Reads the whole file when its size matches. FolderSink
  // reserves the file's destination on the way (reserve's own look at the name tells whether
  // anything stands there), so the reserve that follows costs nothing.
  virtual std::optional<std::filesystem::path> saved_copy(const Components&, const FileManifest&) {
    return std::nullopt;
  }
  // Creates the catalog's empty folders; one warning text per failure.
  virtual std::vector<std::string> create_empty_dirs(std::span<const std::string> paths) = 0;
  // BLAKE3 hash of the partial file.
  virtual std::expected<Hash32, core::IoError> hash_file_blake3(const Components& components,
                                                                const FileManifest& m) = 0;
  // The same, given the partial file's writer, still open: a sink may read the file through it
  // instead of opening it again.
  virtual std::expected<Hash32, core::IoError> hash_open_partial(const Components& components,
                                                                 const FileManifest& m, PartialWriter&) {
    return hash_file_blake3(components, m);
  }
  // The reserved destination D; "destination was not reserved" without a reservation.
  virtual std::expected<std::filesystem::path, core::IoError> reserved_path(
      const Components& components) const = 0;
  // True when the destination lies on a memory-backed file system (tmpfs, ramfs): its opens,
  // writes, syncs and moves wait on no device, so those of a small file (short_file) are short
  // work the receiver runs inline (runtime::run_short) instead of on the blocking pool.
  virtual bool memory_backed() const { return false; }
  // True when the destination lies on a local disk file system (ext2/3/4, XFS, btrfs, f2fs):
  // a small file's open, write, hash and move there touch only the page cache and the folder
  // just looked at, and are as short as on a memory-backed one; forcing the file to the disk
  // is not (short_sync).
  virtual bool local_disk() const { return false; }
  // Whether a small file's opening, its chunk's write-out, its hash and its move into place are
  // short work on this sink.
  bool short_file(std::uint64_t size) const {
    return size <= kShortFileBytes && (memory_backed() || local_disk());
  }
  // Whether forcing a small file to stable storage is short work too: only where no device
  // is behind it.
  bool short_sync(std::uint64_t size) const { return size <= kShortFileBytes && memory_backed(); }
  static constexpr std::uint64_t kShortFileBytes = 64 * 1024;
};

using SinkPtr = std::shared_ptr<Sink>;

class FolderSink final : public Sink {
 public:
  explicit FolderSink(std::filesystem::path destination);
  static std::shared_ptr<FolderSink> make(std::filesystem::path destination) {
    return std::make_shared<FolderSink>(std::move(destination));
  }

  void clear() override;
  std::expected<void, std::string> reserve(const Components& components,
                                           const FileManifest& m) override;
  std::expected<PartialWriterPtr, core::IoError> open_fresh(const Components& components,
                                                            std::uint64_t size) override;
  std::expected<PartialWriterPtr, core::IoError> open_resume(const Components& components) override;
  std::expected<std::filesystem::path, core::IoError> finalize(const Components& components) override;
  IoResultVoid discard(const Components& components) override;
  std::expected<ResumeJournalPtr, core::IoError> load_journal(const Components& components,
                                                              const FileManifest& m) override;
  std::filesystem::path destination_path(const Components& components) const override;
  std::optional<std::filesystem::path> saved_copy(const Components& components, const FileManifest& m) override;
  std::vector<std::string> create_empty_dirs(std::span<const std::string> paths) override;
  std::expected<Hash32, core::IoError> hash_file_blake3(const Components& components,
                                                        const FileManifest& m) override;
  // A small file is read through its writer (no second open); a larger one is opened again,
  // so that a large file's hash can read it on several threads.
  std::expected<Hash32, core::IoError> hash_open_partial(const Components& components, const FileManifest& m,
                                                         PartialWriter& partial) override;
  std::expected<std::filesystem::path, core::IoError> reserved_path(
      const Components& components) const override;
  std::optional<std::filesystem::path> reserved_destination(std::string_view key) const override;
  bool memory_backed() const override { return memory_backed_; }
  bool local_disk() const override { return local_disk_; }

  const std::filesystem::path& destination() const { return destination_; }
  // Tests only: pretend the program runs from `folder` (nullopt: no program folder).
  void set_program_folder_for_test(std::optional<std::filesystem::path> folder);

 private:
  // This receive's hold on the partial file of one destination: the open file, under an
  // exclusive flock for as long as the claim lives.
  struct Claim {
    PartialWriterPtr writer;
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;    // as found or made (a new partial file carries its mark)
    Hash32 token{};  // the reservation's content token
  };
  using ClaimPtr = std::shared_ptr<Claim>;
  // What reserve found at the destination's working names.
  enum class Working : std::uint8_t {
    absent,       // nothing at the journal's two names: a fresh journal, read from nothing
    own_journal,  // a journal of this file, and no partial file of it: started over
    claimed,      // the partial file is held by this receive (claim): the journal is read
    odd,          // a link, FIFO or folder at a journal name: the journal's load refuses it
  };
  struct Reservation {
    std::vector<std::string> dirs;  // folder components below the destination
    std::string leaf;               // file name of D (may carry a collision number)
    Hash32 token{};
    std::uint64_t chunk_size = 0;
    FileManifest manifest;  // size and root hash: what a working name must describe
    Working working = Working::absent;
    ClaimPtr claim;
    bool spent = false;  // placed or dropped: a later reserve chooses again
    // A regular file stood at the offered name when it was looked at: its size.
    std::optional<std::int64_t> offered_size;
    std::weak_ptr<ResumeJournal> journal;
  };
  // Whether, and how, the candidate destination `d` serves the reservation of `m` (taken-names
  // lock held). `offered`, for the offered name, records what regular file stands at d.
  struct Judged {
    bool usable = false;
    Working working = Working::absent;
    ClaimPtr claim;
  };
  Judged judge(const std::filesystem::path& d, const Hash32& token, const FileManifest& m,
               std::optional<std::int64_t>* offered);
  // The partial file at `partial`, opened and locked for this receive when it is this user's
  // regular file of one link that no one else holds, of `size` bytes (a journal of the file
  // vouches for it) or, without a size, marked as a partial file; none otherwise.
  ClaimPtr take_over(const std::filesystem::path& partial, std::optional<std::int64_t> size,
                     std::uint64_t chunk_size, const Hash32& token);
  // The claim made for the reservation `r` of `key`, kept by the sink and the reservation.
  void hold(const std::string& key, const Reservation& r, const ClaimPtr& claim);
  // The reservation of `key` moved to the next numbered name that nothing stands at (taken-names
  // lock taken here); false when there is none.
  bool move_to_free_name(const std::string& key, const std::string& name);
  // The claim of `r` let go (its file placed or dropped): the reservation is spent.
  void let_go(const Components& components, const Reservation& r);

  std::optional<Reservation> lookup(const Components& components) const;
  // ensure_destination_dirs and the program-folder refusal, done once per folder: D, or the
  // refusal's text (taken-names lock held).
  std::expected<std::filesystem::path, std::string> checked_destination(const Components& components);
  std::filesystem::path full_path(const Reservation& r) const;
  // The same path as a string, without taking it apart into its components (map keys).
  std::string full_native(const Reservation& r) const;
  bool name_taken(const std::filesystem::path& d) const;  // taken-names lock held
  void mark_names_taken(const std::filesystem::path& d);  // taken-names lock held
  std::expected<PartialWriterPtr, core::IoError> open_partial(const Components& components);
  // An open folder descriptor, shared by those that use it while the cache moves on.
  class DirHandle;
  // The folder that holds the reserved file, walked component by component as open_parent does;
  // the folder of the latest call is kept open and reused while its path still leads to it, so
  // the files of one folder (and the open and the move into place of one file) walk it once.
  std::expected<std::shared_ptr<const DirHandle>, core::IoError> parent_dir(const Reservation& r);
  // A reservation found that the folder `key` still is the folder (device, inode) `id`: when
  // that is the folder parent_dir keeps open, its next use (the file's open, right after)
  // takes it without looking at the path again (taken-names lock held).
  void note_folder_checked(const std::string& key, std::pair<dev_t, ino_t> id);

  std::filesystem::path destination_;
  bool memory_backed_ = false;  // found once, when the sink is made
  bool local_disk_ = false;     // likewise
  std::optional<std::optional<std::filesystem::path>> program_folder_override_;
  mutable std::mutex taken_mutex_;
  std::set<std::string> taken_;
  // Folders (joined components below the destination) that a reservation made or checked,
  // with the device and inode found then: the next file in the same folder checks only that
  // the path still leads to that same folder (taken-names lock).
  std::map<std::string, std::pair<dev_t, ino_t>> checked_dirs_;
  mutable std::mutex reservations_mutex_;
  std::map<std::string, Reservation> reservations_;
  // The partial files this receive holds, by destination path (taken-names lock): kept across
  // clear(), so that a later connection of the same receive finds its own again.
  std::map<std::string, ClaimPtr> claims_;
  // The latest folder parent_dir opened: its key (joined components), device and inode.
  std::mutex parent_mutex_;
  std::string parent_key_;
  std::pair<dev_t, ino_t> parent_id_{};
  std::shared_ptr<const DirHandle> parent_dir_;
  bool parent_checked_ = false;  // note_folder_checked's answer, for the next parent_dir
};

// Walks `components` below `destination` creating missing folders (the destination itself
// with all parents). With last_is_dir false the last component is left alone. Returns the
// full path, or the error text ("bad_manifest: refusing to follow a symlink in the
// destination: <p>", "bad_manifest: destination component exists and is not a directory: <p>",
// "create dest dir: <e>", "create dir <p>: <e>", "stat dir <p>: <e>").
std::expected<std::filesystem::path, std::string> ensure_destination_dirs(
    const std::filesystem::path& destination, std::span<const std::string> components,
    bool last_is_dir);

// Whether a receive folder can be used before anything connects: nothing when it is a folder
// (or a link to one) or does not exist yet (it is made when the first file arrives), else
// "create dest dir: <e>" with the reason ("Not a directory" for a file in its place). A folder
// that cannot take a file is refused too, before any peer is asked: "destination folder: <e>"
// with "Read-only file system", "Permission denied" (no right to write in it, or in the nearest
// folder above one still to be made), or "No space left on device" (not one block free).
std::optional<std::string> destination_folder_refusal(const std::filesystem::path& destination);

// The free space of the file system that holds `destination` (the nearest folder above it that
// exists, when it does not yet), for an unprivileged writer; none when it cannot be told.
std::optional<std::uint64_t> destination_free_bytes(const std::filesystem::path& destination);

// Files asked for that cannot fit: the bytes they need beside what is free.
struct SpaceShortfall {
  std::uint64_t needed = 0;
  std::uint64_t free = 0;
  bool operator==(const SpaceShortfall&) const = default;
};
// Whether `needed` bytes fit in the free space of `destination`; a shortfall when they do not
// (nothing when they do, or when the free space cannot be told).
std::optional<SpaceShortfall> destination_space_shortfall(const std::filesystem::path& destination,
                                                          std::uint64_t needed);

// What a destination error text says of the disk, for a front end to put in words: full (no
// space, or the quota), read-only, or no right to write; none for any other text.
enum class DiskFault : std::uint8_t { Full, ReadOnly, NoAccess };
std::optional<DiskFault> disk_fault(std::string_view error);

// The folder of the running executable (platform::program_folder, canonical when possible);
// computed once.
const std::optional<std::filesystem::path>& program_folder();

// Content token of a reservation: BLAKE3 of every component + NUL, then the root hash.
Hash32 reservation_token(std::span<const std::string> components, const Hash32& root_hash);

}  // namespace nilvo::agent
