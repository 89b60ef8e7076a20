#include "core/integrity.hpp"
#include "core/integrity_aligned.hpp"

#include "core/crypto.hpp"
#include "core/placement.hpp"
#include "runtime/clock.hpp"
#include "runtime/parallel_for.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include <sys/stat.h>

namespace nilvo::core {
namespace {

constexpr std::uint64_t kMaxChunkIndex = std::uint64_t{1} << 63;
constexpr std::size_t kFileReadBlock = 256 * 1024;
// The piece read and hashed at a time when a chunk's value is formed: a whole perfect subtree.
constexpr std::size_t kValuePiece = SubtreeCvBuilder::kBatchBytes;
// A whole file is hashed by up to this many threads, in pieces of this size.
constexpr unsigned kParallelHashThreads = 4;
constexpr std::uint64_t kParallelHashPiece = 16 * 1024 * 1024;

// Offset of chunk `index`, or nothing when it does not fit in 64 bits.
std::optional<std::uint64_t> chunk_offset(std::uint64_t index, std::uint64_t chunk_size) {
  std::uint64_t off;
  if (__builtin_mul_overflow(index, chunk_size, &off)) return std::nullopt;
  return off;
}

// Length of chunk `index` (0 for chunks that are out of range or empty).
std::uint64_t chunk_len(const ChunkGeometry& g, std::uint64_t index) {
  if (index >= kMaxChunkIndex || index >= g.chunk_count) return 0;
  if (index + 1 < g.chunk_count) return g.chunk_size;
  auto off = chunk_offset(index, g.chunk_size);
  if (!off || *off >= g.size) return 0;
  return g.size - *off;
}

// One plain pass: 256 KiB reads into one hasher until a read returns nothing, or, given the
// length the file is expected to have, until a read that filled less than the block reached it
// (a regular file reads short only at its end).
std::expected<Hash32, IoError> hash_sequential(PositionalFile& file, std::size_t block_size = kFileReadBlock,
                                               std::optional<std::uint64_t> expected_size = std::nullopt) {
  // Not zeroed first: every byte hashed was read into it (a folder of small files hashes one
  // file per transfer step, and clearing the whole block cost more than reading them).
  const auto block = page_aligned_block(block_size);
  const std::span<std::uint8_t> buf(block.get(), block_size);
  Blake3Hasher hasher;
  std::uint64_t offset = 0;
  for (;;) {
    auto n = file.read_at(buf, offset);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buf.data(), *n));
    offset += *n;
    if (expected_size && *n < buf.size() && offset == *expected_size) break;
  }
  return hasher.finalize();
}

std::expected<Hash32, IoError> hash_file_once(const std::filesystem::path& path) {
  auto file = FdFile::open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return hash_whole_file(std::move(*file));
}

}  // namespace

std::expected<Hash32, IoError> hash_whole_file(std::unique_ptr<FdFile> file) {
  // A large file is cut into pieces of a power-of-two size, each a whole subtree of the hash
  // tree; their chaining values are formed side by side and merged into the same hash. A file
  // that changes meanwhile (a failed or short read, bytes past the size seen at the start) is
  // hashed again by the plain pass, which decides as it always did.
  // The processor count is asked for only then: each ask reads a file of the system, which
  // for a small file costs more than hashing it.
  struct stat st {};
  const bool large = ::fstat(file->fd(), &st) == 0 && S_ISREG(st.st_mode) &&
                     static_cast<std::uint64_t>(st.st_size) >= 2 * kParallelHashPiece;
  const unsigned procs = large ? std::thread::hardware_concurrency() : 1;
  if (large && procs > 1) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    ChunkSource source{ChunkGeometry::of(size, kParallelHashPiece), std::move(file)};
    auto cvs = read_chunk_values(source, ChunkValueMode::ChainingValue, std::min(procs, kParallelHashThreads));
    std::uint8_t probe = 0;
    auto more = source.file->read_at(std::span<std::uint8_t>(&probe, 1), size);
    if (cvs && more && *more == 0) {
      if (auto root = root_from_cvs(*cvs)) return *root;
    }
    return hash_sequential(*source.file);
  }
  return hash_sequential(*file);
}

namespace {

// Sizes `out` for chunk `index` and returns the chunk's offset.
template <class Bytes>
std::expected<std::uint64_t, IoError> prepare_chunk(const ChunkSource& source, std::uint64_t index, Bytes& out) {
  const std::uint64_t len = chunk_len(source.manifest, index);
  if (len > std::numeric_limits<std::size_t>::max() / 2) {
    return std::unexpected(IoError::other("chunk too large"));
  }
  out.resize(static_cast<std::size_t>(len));
  if (len == 0) return 0;  // out of range: nothing to read
  const auto base = chunk_offset(index, source.manifest.chunk_size);
  if (!base) return std::unexpected(IoError::other("chunk offset overflows"));
  return *base;
}

// Fills `out` from `offset` on; a read of 0 bytes is a short read.
std::expected<void, IoError> fill_at(PositionalFile& file, std::span<std::uint8_t> out,
                                     std::uint64_t offset) {
  for (std::size_t got = 0; got < out.size();) {
    auto n = file.read_at(out.subspan(got), offset + got);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::unexpected(IoError::unexpected_eof("short chunk read"));
    got += *n;
  }
  return {};
}

}  // namespace

ChunkGeometry ChunkGeometry::of(std::uint64_t size, std::uint64_t chunk_size) {
  if (chunk_size == 0) return {size, 0, 0};
  return {size, chunk_size, size / chunk_size + (size % chunk_size != 0 ? 1 : 0)};
}

bool is_cv_chunk_size(std::uint64_t chunk_size) {
  return chunk_size >= kBlake3ChunkLen && std::has_single_bit(chunk_size);
}

std::expected<ChunkSource, IoError> open_chunk_source(const std::filesystem::path& path,
                                                      const ChunkGeometry& manifest) {
  auto file = FdFile::open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return ChunkSource{manifest, std::move(*file)};
}

namespace {

template <class Bytes>
std::expected<void, IoError> read_chunk_into_bytes(ChunkSource& source, std::uint64_t index, Bytes& out) {
  auto base = prepare_chunk(source, index, out);
  if (!base) return std::unexpected(std::move(base.error()));
  return fill_at(*source.file, out, *base);
}

}  // namespace

std::expected<void, IoError> read_chunk_into(ChunkSource& source, std::uint64_t index,
                                             std::vector<std::uint8_t>& out) {
  return read_chunk_into_bytes(source, index, out);
}

std::expected<void, IoError> read_chunk_into(ChunkSource& source, std::uint64_t index, PageAlignedBytes& out) {
  return read_chunk_into_bytes(source, index, out);
}

bool read_chunk_if_cached(ChunkSource& source, std::uint64_t index, PageAlignedBytes& out) {
  auto base = prepare_chunk(source, index, out);
  if (!base) return false;
  const auto bytes = std::span<std::uint8_t>(out);
  for (std::size_t got = 0; got < bytes.size();) {
    auto n = source.file->read_cached_at(bytes.subspan(got), *base + got);
    if (!n || *n == 0) return false;  // not in memory, failed, or the file ended early
    got += *n;
  }
  return true;
}

namespace {

// Reads the `len` bytes of a chunk at `base` piece by piece and forms its value, each piece
// hashed right after it is read. With `keep`, the pieces land one after another in `buf` (the
// whole chunk); otherwise every piece reuses the start of `buf` (one piece long), which stays in
// the processor's cache.
std::expected<Hash32, IoError> value_pass(ChunkSource& source, std::uint64_t base, std::uint64_t len,
                                          ChunkValueMode mode, std::span<std::uint8_t> buf, bool keep,
                                          ReadHashTimes* times) {
  if (len == 0) return std::unexpected(IoError::other("empty chunk"));
  if (mode == ChunkValueMode::ChainingValue) {
    if (auto err = subtree_cv_error(static_cast<std::size_t>(len), base)) {
      return std::unexpected(IoError::other(*std::move(err)));
    }
  }
  using Clock = std::chrono::steady_clock;
  auto lap = [times, mark = times ? runtime::now() : Clock::time_point{}](std::uint64_t ReadHashTimes::*field) mutable {
    if (!times) return;
    const auto now = runtime::now();
    times->*field += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - mark).count());
    mark = now;
  };
  Blake3Hasher hasher;
  SubtreeCvBuilder builder(base / kBlake3ChunkLen);
  for (std::uint64_t pos = 0;;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kValuePiece, len - pos));
    const auto segment = keep ? buf.subspan(static_cast<std::size_t>(pos), n) : buf.first(n);
    if (auto r = fill_at(*source.file, segment, base + pos); !r) {
      return std::unexpected(std::move(r.error()));
    }
    lap(&ReadHashTimes::read_ns);
    pos += n;
    const bool last = pos == len;
    if (mode == ChunkValueMode::Hash) {
      hasher.update(segment);
      if (last) {
        const Hash32 h = hasher.finalize();
        lap(&ReadHashTimes::hash_ns);
        return h;
      }
    } else if (last) {
      const Hash32 cv = builder.finish(segment);
      lap(&ReadHashTimes::hash_ns);
      return cv;
    } else {
      builder.add_batches(segment);
    }
    lap(&ReadHashTimes::hash_ns);
  }
}

template <class Bytes>
std::expected<Hash32, IoError> read_chunk_value_bytes(ChunkSource& source, std::uint64_t index, ChunkValueMode mode,
                                                      Bytes& out, ReadHashTimes* times) {
  auto base = prepare_chunk(source, index, out);
  if (!base) return std::unexpected(std::move(base.error()));
  return value_pass(source, *base, out.size(), mode, out, true, times);
}

}  // namespace

std::expected<Hash32, IoError> read_chunk_value(ChunkSource& source, std::uint64_t index,
                                                ChunkValueMode mode,
                                                std::vector<std::uint8_t>& out,
                                                ReadHashTimes* times) {
  return read_chunk_value_bytes(source, index, mode, out, times);
}

std::expected<Hash32, IoError> read_chunk_value(ChunkSource& source, std::uint64_t index, ChunkValueMode mode,
                                                PageAlignedBytes& out, ReadHashTimes* times) {
  return read_chunk_value_bytes(source, index, mode, out, times);
}

namespace {

template <class Bytes>
std::expected<Hash32, IoError> chunk_value_at_bytes(ChunkSource& source, std::uint64_t index, ChunkValueMode mode,
                                                    Bytes& scratch) {
  const std::uint64_t len = chunk_len(source.manifest, index);
  if (len == 0) return std::unexpected(IoError::other("empty chunk"));
  const auto base = chunk_offset(index, source.manifest.chunk_size);
  if (!base) return std::unexpected(IoError::other("chunk offset overflows"));
  scratch.resize(static_cast<std::size_t>(std::min<std::uint64_t>(len, kValuePiece)));
  return value_pass(source, *base, len, mode, scratch, false, nullptr);
}

}  // namespace

std::expected<Hash32, IoError> chunk_value_at(ChunkSource& source, std::uint64_t index, ChunkValueMode mode,
                                              std::vector<std::uint8_t>& scratch) {
  return chunk_value_at_bytes(source, index, mode, scratch);
}

std::expected<std::vector<std::uint8_t>, IoError> read_chunk_at(ChunkSource& source,
                                                                std::uint64_t index) {
  std::vector<std::uint8_t> out;
  auto r = read_chunk_into(source, index, out);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<Hash32, std::string> chunk_value(ChunkValueMode mode,
                                               std::span<const std::uint8_t> chunk,
                                               std::uint64_t index, std::uint64_t chunk_size) {
  if (mode == ChunkValueMode::Hash) return blake3_hash(chunk);
  auto offset = chunk_offset(index, chunk_size);
  if (!offset) return std::unexpected(std::string("chunk offset overflows"));
  return subtree_cv(chunk, *offset);
}

std::expected<std::vector<Hash32>, IoError> read_chunk_values(
    ChunkSource& source, ChunkValueMode mode, std::size_t threads,
    const std::function<void(std::uint64_t)>& on_bytes) {
  const std::uint64_t count = source.manifest.chunk_count;
  std::vector<Hash32> values(static_cast<std::size_t>(count));
  std::vector<std::optional<IoError>> errors(static_cast<std::size_t>(count));
  std::atomic<bool> failed{false};
  const std::size_t workers =
      static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(threads, 1), std::max<std::uint64_t>(count, 1)));
  std::vector<PageAlignedBytes> bufs(workers);  // one read buffer per worker
  runtime::parallel_for(static_cast<std::size_t>(count), workers, [&](std::size_t i, std::size_t w) {
    if (failed.load(std::memory_order_relaxed)) return;
    auto v = chunk_value_at_bytes(source, i, mode, bufs[w]);
    if (!v) {
      errors[i] = std::move(v.error());
      failed.store(true);
      return;
    }
    values[i] = *v;
    if (on_bytes) on_bytes(chunk_len(source.manifest, i));
  });
  if (failed.load()) {
    for (auto& e : errors) {
      if (e) return std::unexpected(std::move(*e));
    }
  }
  return values;
}

std::expected<Hash32, std::string> root_hash_task(ChunkSource* source,
                                                  std::span<const std::uint64_t> recompute,
                                                  CvTable& table) {
  if (source != nullptr) {
    std::vector<std::uint8_t> buf;
    for (std::uint64_t i : recompute) {
      const std::string prefix = "cv read " + std::to_string(i) + ": ";
      if (i >= table.size() || i >= source->manifest.chunk_count) {
        return std::unexpected(prefix + "chunk out of range");
      }
      auto cv = chunk_value_at(*source, i, ChunkValueMode::ChainingValue, buf);
      if (!cv) return std::unexpected(prefix + cv.error().text);
      table[i] = *cv;
    }
  }
  std::vector<Hash32> cvs;
  cvs.reserve(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!table[i]) {
      return std::unexpected("chaining value of chunk " + std::to_string(i) + " missing");
    }
    cvs.push_back(*table[i]);
  }
  return root_from_cvs(cvs);
}

std::expected<Hash32, IoError> hash_open_file(PositionalFile& file, std::uint64_t size) {
  // A block longer than a small file takes it whole in one read, which comes back short at its
  // expected end; a file longer than expected fills the block and is read on.
  constexpr std::uint64_t kPage = 4096;
  const std::uint64_t want = std::min<std::uint64_t>(kFileReadBlock, (size + 1 + kPage - 1) / kPage * kPage);
  return hash_sequential(file, static_cast<std::size_t>(want), size);
}

std::expected<Hash32, IoError> hash_file_blake3(const std::filesystem::path& path) {
  if (auto h = hash_file_once(path)) return h;
  return hash_file_once(path);
}

std::expected<Hash32, std::string> parse_hash_hex(std::string_view text) {
  bool upper = false;
  for (char c : text) upper |= (c >= 'A' && c <= 'Z');
  if (text.size() != 64 || upper) {
    return std::unexpected(std::string("invalid hash: want 64 lowercase hex chars"));
  }
  auto bytes = hex_decode_lower(text);
  if (!bytes) return std::unexpected(std::string("invalid hash: not hex"));
  Hash32 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::string hash_hex(const Hash32& hash) { return hex_encode(hash); }

std::expected<std::filesystem::path, IoError> sink_reserved_destination(
    const DestinationSink& sink, std::span<const std::string> components) {
  std::string key;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) key += '/';
    key += components[i];
  }
  if (auto dest = sink.reserved_destination(key)) return *std::move(dest);
  return std::unexpected(IoError::other("destination was not reserved"));
}

std::filesystem::path partial_path(const std::filesystem::path& destination) {
  return companion_path(destination, ".nilvo");
}

std::expected<Hash32, IoError> hash_partial_file(const DestinationSink& sink,
                                                 std::span<const std::string> components) {
  auto dest = sink_reserved_destination(sink, components);
  if (!dest) return std::unexpected(std::move(dest.error()));
  return hash_file_blake3(partial_path(*dest));
}

std::expected<std::filesystem::path, IoError> commit_partial_file(
    const DestinationSink& sink, std::span<const std::string> components) {
  auto dest = sink_reserved_destination(sink, components);
  if (!dest) return std::unexpected(std::move(dest.error()));
  std::error_code ec;
  std::filesystem::rename(partial_path(*dest), *dest, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return *std::move(dest);
}

}  // namespace nilvo::core
