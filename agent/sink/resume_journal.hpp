#pragma once
// The resume journal of one received file: which chunks are safely in its partial file.
//
// On disk: D + ".nilvo-resume" beside the reserved destination D, one compact JSON object
// {"name","size","chunkSize","chunkCount","rootHash","haveBitmap","macKey","mac"} written
// whole to D + ".nilvo-resume.tmp", forced to disk and renamed over the journal: a write that
// fails leaves the last journal written as it was. The temporary file keeps the space of the
// next write reserved (journal_reserve), so a full destination still takes the journal. `mac` is the
// keyed BLAKE3 hash of the bitmap bytes under `macKey`: it catches torn, truncated or foreign
// journals (it is no defence against someone who can rewrite the file).
//
// In memory: a ResumeJournal shared by every producer of the file's chunks. A chunk is marked
// after its bytes are in the partial file, and the pre-write hook (installed by whoever opens
// the partial file; it forces the partial file to disk) runs before each journal write, so the
// journal on disk never claims a chunk the partial file may still hold only in memory.
//
// Locks: `lock` guards bitmap/last_flush/marked/flush_every/since_flush and is held for memory
// work only; it is always released before `save_lock` (which serialises writes) is taken.

#include "agent/control/messages.hpp"
#include "core/io_error.hpp"
#include "core/strict_json.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::agent {

using IoResultVoid = std::expected<void, core::IoError>;

struct ResumeJournal {
  std::filesystem::path journal_path;  // D + ".nilvo-resume"
  FileManifest manifest;
  // The key of the journal's MAC: the stored journal's, or made at this journal's first write
  // (most files finish without one).
  Hash32 mac_key{};
  bool mac_key_made = false;  // guarded by save_lock once the journal is shared

  mutable std::mutex lock;  // guards the five fields below
  std::vector<std::uint8_t> bitmap;
  std::chrono::steady_clock::time_point last_flush{};  // last journal write, or opening
  std::uint64_t marked = 0;
  std::uint64_t flush_every = 1;  // new marks after which a write is due
  std::uint64_t since_flush = 0;  // marks set since the last write

  std::mutex save_lock;  // held during a write; also guards pre_save and reserved
  std::function<IoResultVoid()> pre_save;
  // The temporary file holds the space of the next write (journal_reserve): a destination that
  // fills up can still take the journal of what it holds. Removed with the journal object.
  bool reserved = false;
  // Whether a journal file may stand at journal_path: one was there at opening (whether it was
  // adopted or not), or a write of this journal got as far as renaming its temporary file.
  std::atomic<bool> on_disk{false};

  ResumeJournal() = default;
  ResumeJournal(const ResumeJournal&) = delete;
  ResumeJournal& operator=(const ResumeJournal&) = delete;
  ~ResumeJournal();
};

using ResumeJournalPtr = std::shared_ptr<ResumeJournal>;

// The journal file's record as read, before it is compared with a manifest.
struct SidecarRecord {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t chunk_count = 0;
  Hash32 root_hash{};
  std::vector<std::uint8_t> bitmap;
  std::vector<std::uint8_t> mac_key;
  Hash32 mac{};
};
// Reads the record: the eight members, each once (others skipped), or the positional array of
// eight; texts of the shared struct reader ("struct Sidecar", "... with 8 elements").
core::JsonResult<SidecarRecord> read_sidecar(std::string_view text);
// A JSON string in canonical standard base64; the decoder's text on a fault.
core::JsonResult<std::vector<std::uint8_t>> b64_bytes_field(const core::JsonNode& v);
// A JSON string of exactly 64 lowercase hex digits ("invalid hash: want 64 lowercase hex chars",
// "invalid hash: not hex").
core::JsonResult<Hash32> hash_hex_value(const core::JsonNode& v);

inline constexpr std::string_view kPartialSuffix = ".nilvo";
inline constexpr std::string_view kJournalSuffix = ".nilvo-resume";
inline constexpr std::string_view kJournalTmpSuffix = ".nilvo-resume.tmp";
inline constexpr auto kJournalFlushInterval = std::chrono::seconds(5);

// Marks between writes: 67,108,864 / chunk size (at most 8192); 1 above 64 MiB.
std::uint64_t journal_flush_every(std::int64_t chunk_size);

// Loads the journal at `destination` + ".nilvo-resume" for manifest `m`. Never fails: an absent,
// unreadable, malformed, mismatching or tampered journal gives a fresh one (all-zero bitmap,
// random MAC key). A changed chunk count prints the stale-journal line on standard error.
// Nothing is written or deleted.
ResumeJournalPtr load_journal_at(const std::filesystem::path& destination, const FileManifest& m);

// A fresh journal for `destination` and `m` (all-zero bitmap, random MAC key), read from no file:
// the destination's journal name held nothing this receive could use (`on_disk` false), or held
// a journal of this file that describes no partial file any more (`on_disk` true: the first
// write replaces it).
ResumeJournalPtr fresh_journal_at(const std::filesystem::path& destination, const FileManifest& m, bool on_disk);

// Whether the file at `journal` is a resume journal of the file `m` describes: a regular file
// (not followed through a link) whose record reads and names m's size and root hash. Whatever
// else stands there (another file that only has a journal's name, a journal of other bytes) is
// not this receive's.
bool journal_names_file(const std::filesystem::path& journal, const FileManifest& m);

// load_journal_at, once the journal's two names (D + ".nilvo-resume", D + ".nilvo-resume.tmp")
// hold nothing or a regular file: a symbolic link there is refused with the symlink text, and a
// FIFO, device, socket or folder with kNotRegularRefusal, at once and before anything opens it.
std::expected<ResumeJournalPtr, core::IoError> open_journal_at(const std::filesystem::path& destination,
                                                               const FileManifest& m);
// The look of open_journal_at alone.
IoResultVoid refuse_odd_journal_names(const std::filesystem::path& destination);

class Sink;
// The journal of the destination that `sink` reserved for `components` (the sink's own loading,
// see Sink::load_journal); fails only with the sink's "destination was not reserved".
std::expected<ResumeJournalPtr, core::IoError> open_resume_journal(Sink& sink,
                                                                   const std::vector<std::string>& components,
                                                                   const FileManifest& m);

// Sets the chunk's bit; writes the journal when since_flush reaches flush_every or 5 s passed
// since the last write (the write's error is returned; the mark stays in memory). Out of range: an invalid-input
// error "resume: mark index out of range".
IoResultVoid journal_mark(ResumeJournal& j, std::int64_t index);
bool bitmap_is_marked(const ResumeJournal& j, std::int64_t index);
std::uint64_t journal_marked_count(const ResumeJournal& j);
bool journal_complete(const ResumeJournal& j);
std::vector<std::uint8_t> journal_bitmap(const ResumeJournal& j);  // a copy
// Writes the journal now.
IoResultVoid journal_flush(ResumeJournal& j);
// Sets aside, in the temporary file beside the journal, the space one write of it takes (without
// giving the file a length), so that the journal can still be written once the destination is
// full; each write takes the reserve and sets a new one aside (the journal it replaces gives its
// space back). Nothing happens where the file system cannot reserve space. Blocking.
void journal_reserve(ResumeJournal& j);
// Clears the chunks set in `chunks` (a bitmap of the file's layout) from the journal in memory;
// the next write carries it.
void journal_forget(ResumeJournal& j, std::span<const std::uint8_t> chunks);
// The one writer of the journal file (see the header comment).
IoResultVoid write_sidecar(ResumeJournal& j, std::span<const std::uint8_t> snapshot);
// Installs the pre-write hook, replacing any earlier one (empty function: none).
void journal_set_pre_save(ResumeJournal& j, std::function<IoResultVoid()> hook);
// The sidecar JSON text for a snapshot (what write_sidecar writes).
std::string sidecar_json(const ResumeJournal& j, std::span<const std::uint8_t> snapshot);

// Fails with an invalid-input error "refusing to follow a symlink in the destination: <path>"
// when `path` is a symbolic link; succeeds for anything else, a missing path, or one that
// cannot be looked at.
IoResultVoid refuse_symlink(const std::filesystem::path& path);
// What a name beside the destination holds when it is not a regular file (a FIFO, device,
// socket or folder): "refusing what is not a regular file in the destination: <path>".
inline constexpr std::string_view kNotRegularRefusal = "refusing what is not a regular file in the destination: ";
core::IoError not_regular_error(const std::filesystem::path& path);
// Fails with not_regular_error(path) when the open `fd` is not a regular file, and with
// `single_link` also with kOtherLinksRefusal when the file has another name too (a hard link to
// a file elsewhere, which writing would change there); a regular one opened with O_NONBLOCK is
// set back to blocking.
inline constexpr std::string_view kOtherLinksRefusal = "refusing a file with other links in the destination: ";
IoResultVoid refuse_non_regular_fd(int fd, const std::filesystem::path& path, bool single_link = false);
// Deletes a file; a missing file is success.
IoResultVoid remove_file_if_exists(const std::filesystem::path& path);
// remove_file_if_exists of the journal's file, which costs nothing when no journal file can
// stand there (none at opening, none written since).
IoResultVoid journal_remove(ResumeJournal& j);
// An invalid-input I/O error with a text of our own.
core::IoError invalid_input_error(std::string text);

}  // namespace nilvo::agent
