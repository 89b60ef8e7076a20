// Chunk sources and hashes of files in transfer.
//
// A file of size S is cut into N = ceil(S / C) chunks of the chunk size C; chunk i covers bytes
// [i*C, min((i+1)*C, S)). Each chunk travels with a 32-byte value: its plain BLAKE3 hash, or
// its chaining value at offset i*C (see core/blake3_tree.hpp). From the chaining values of all
// chunks the receiver rebuilds the file's BLAKE3 hash without rereading the file.
//
// Files are read with positional reads (pread), never through a memory mapping: a file that
// another process truncates while it is hashed then gives a short read or an error instead of
// SIGBUS.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/blake3_tree.hpp"
#include "core/io_error.hpp"
#include "core/positional_file.hpp"

namespace nilvo::core {

// What a chunk source needs of a file's manifest: size S, chunk size C and chunk count N.
struct ChunkGeometry {
  std::uint64_t size = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t chunk_count = 0;

  // N = ceil(size / chunk_size); no chunks for a chunk size of 0.
  static ChunkGeometry of(std::uint64_t size, std::uint64_t chunk_size);
};

// True when chaining values of chunks of this size merge to the file's hash: a power of two of
// at least 1024 bytes.
bool is_cv_chunk_size(std::uint64_t chunk_size);

// One open file prepared for reading chunks by position. Used by one task at a time.
struct ChunkSource {
  ChunkGeometry manifest;
  std::unique_ptr<PositionalFile> file;
};

// Opens `path` read only.
std::expected<ChunkSource, IoError> open_chunk_source(const std::filesystem::path& path,
                                                      const ChunkGeometry& manifest);

// Chunk `index` of the source: empty when index >= 2^63 or index >= N; an UnexpectedEof error
// "short chunk read" when the file ends before the chunk does.
std::expected<std::vector<std::uint8_t>, IoError> read_chunk_at(ChunkSource& source,
                                                                std::uint64_t index);
enum class ChunkValueMode {
  Hash,           // BLAKE3 hash of the chunk's bytes
  ChainingValue,  // chaining value of the chunk at offset index * chunk_size
};

// As read_chunk_at, into `out` (resized to the chunk's length), so that a caller reading many
// chunks can keep one buffer.
std::expected<void, IoError> read_chunk_into(ChunkSource& source, std::uint64_t index,
                                             std::vector<std::uint8_t>& out);
// Time spent by read_chunk_value in reading and in hashing, in nanoseconds.
struct ReadHashTimes {
  std::uint64_t read_ns = 0;
  std::uint64_t hash_ns = 0;
};
// read_chunk_into and chunk_value in one pass: each 256 KiB segment is hashed right after it is
// read, while it is still in cache. An empty chunk (out of range) fails with an Other error
// "empty chunk"; a chaining value that cannot be formed with the text of chunk_value. With
// `times`, the reading and hashing times are added to it.
std::expected<Hash32, IoError> read_chunk_value(ChunkSource& source, std::uint64_t index,
                                                ChunkValueMode mode,
                                                std::vector<std::uint8_t>& out,
                                                ReadHashTimes* times = nullptr);

// The value read_chunk_value gives, without keeping the chunk's bytes: the chunk is read piece
// by piece through `scratch` (at most 256 KiB), which stays in the processor's cache. Fails
// like read_chunk_value.
std::expected<Hash32, IoError> chunk_value_at(ChunkSource& source, std::uint64_t index, ChunkValueMode mode,
                                              std::vector<std::uint8_t>& scratch);

// chunk_value_at for every chunk of the source, by up to `threads` threads side by side (the
// calling thread among them), each with a piece buffer of its own; chunks are taken in file
// order, so the reads stay close together. `on_bytes` (optional, called from any of the
// threads) gets each chunk's length once its value is known. The values in chunk order, or the
// error of the lowest failed chunk (the remaining chunks are not read then). The source's
// positional reads make the shared use safe.
std::expected<std::vector<Hash32>, IoError> read_chunk_values(
    ChunkSource& source, ChunkValueMode mode, std::size_t threads,
    const std::function<void(std::uint64_t)>& on_bytes = {});

// The 32 bytes that travel with a chunk. In chaining-value mode fails like subtree_cv (empty
// chunk, offset not a multiple of 1024) and when index * chunk_size overflows.
std::expected<Hash32, std::string> chunk_value(ChunkValueMode mode,
                                               std::span<const std::uint8_t> chunk,
                                               std::uint64_t index, std::uint64_t chunk_size);

// Chaining value of each chunk of a file, present once known.
using CvTable = std::vector<std::optional<Hash32>>;

// Recomputes the chaining values of the chunks listed in `recompute` from `source` (when
// given) into `table`, then returns root_from_cvs over the whole table. Errors:
//   "cv read <i>: <io error>"            reading chunk i failed
//   "cv read <i>: chunk out of range"    i is not below the table size or N
//   "chaining value of chunk <i> missing" an entry is still absent afterwards
//   "root_from_cvs needs >= 2 chunks"
// Blocking: run it on the blocking pool (core/integrity_async.hpp).
std::expected<Hash32, std::string> root_hash_task(ChunkSource* source,
                                                  std::span<const std::uint64_t> recompute,
                                                  CvTable& table);

// BLAKE3 hash of the whole file (a file of 32 MiB or more by up to four threads). A failed
// first pass (open or read) is repeated once from a fresh open; the error of the second pass
// is returned.
std::expected<Hash32, IoError> hash_file_blake3(const std::filesystem::path& path);
// hash_file_blake3's one pass over a file already open (read only): a file opened with the
// caller's own checks (no link followed, a regular file) is hashed as a path would be.
std::expected<Hash32, IoError> hash_whole_file(std::unique_ptr<FdFile> file);
// BLAKE3 hash of the bytes of a file already open, in one plain pass from offset 0 to its end
// (the first empty read, or a short read at `size`, the length it is expected to have, which
// also sizes the reads).
std::expected<Hash32, IoError> hash_open_file(PositionalFile& file, std::uint64_t size);

// "invalid hash: want 64 lowercase hex chars" / "invalid hash: not hex".
std::expected<Hash32, std::string> parse_hash_hex(std::string_view text);
// 64 lowercase hexadecimal digits.
std::string hash_hex(const Hash32& hash);

// The receiving side's table of reserved destinations, as far as hashing and committing a
// received file need it. The receiver implements it (looking up under its own lock).
class DestinationSink {
 public:
  virtual ~DestinationSink() = default;
  // The destination reserved under `key` (the path components joined with "/"), if any.
  virtual std::optional<std::filesystem::path> reserved_destination(
      std::string_view key) const = 0;
};

// Joins `components` with "/" and looks the key up; an Other error "destination was not
// reserved" when there is no reservation.
std::expected<std::filesystem::path, IoError> sink_reserved_destination(
    const DestinationSink& sink, std::span<const std::string> components);

// The partial file of a destination: its companion ".nilvo" (core/placement.hpp).
std::filesystem::path partial_path(const std::filesystem::path& destination);

// hash_file_blake3 of the file's partial file.
std::expected<Hash32, IoError> hash_partial_file(const DestinationSink& sink,
                                                 std::span<const std::string> components);
// Renames the partial file over its destination (replacing a file of that name); returns the
// destination path.
std::expected<std::filesystem::path, IoError> commit_partial_file(
    const DestinationSink& sink, std::span<const std::string> components);

}  // namespace nilvo::core
