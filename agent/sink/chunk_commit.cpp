#include "agent/sink/chunk_commit.hpp"

#include "agent/sink/lz4_block.hpp"
#include "core/blake3_tree.hpp"
#include "core/crypto.hpp"
#include "runtime/clock.hpp"

#include <zstd.h>

#include <chrono>
#include <cstring>

namespace nilvo::agent {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t ns_between(Clock::time_point a, Clock::time_point b) {
  if (b <= a) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count());
}

std::unexpected<core::ProtoError> fail(std::string_view code, std::string message) {
  return std::unexpected(core::ProtoError{std::string(code), std::move(message)});
}

// One decompression context per blocking-pool thread, reset before each use (the same as a
// new context: no dictionary, default parameters), so the hot path does not allocate one.
ZSTD_DCtx* thread_dctx() {
  struct Holder {
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    ~Holder() { ZSTD_freeDCtx(ctx); }
  };
  thread_local Holder holder;
  if (holder.ctx) ZSTD_DCtx_reset(holder.ctx, ZSTD_reset_session_and_parameters);
  return holder.ctx;
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return !bytes.empty() && bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0;
}

}  // namespace

ChunkCodec chunk_codec_from_name(std::string_view name) {
  if (name == "zstd") return ChunkCodec::zstd;
  if (name == "lz4") return ChunkCodec::lz4;
  return ChunkCodec::none;
}

std::expected<void, std::string> decompress_chunk_into(ChunkCodec codec,
                                                       std::span<const std::uint8_t> payload,
                                                       std::uint64_t expected_len,
                                                       std::vector<std::uint8_t>& out) {
  if (codec == ChunkCodec::none) return std::unexpected(std::string("decompress: codec is None"));
  out.resize(static_cast<std::size_t>(expected_len));
  std::size_t got = 0;
  if (codec == ChunkCodec::zstd) {
    ZSTD_DCtx* ctx = thread_dctx();
    if (!ctx) return std::unexpected(std::string("Allocation error : not enough memory"));
    const std::size_t r =
        ZSTD_decompressDCtx(ctx, out.data(), out.size(), payload.data(), payload.size());
    if (ZSTD_isError(r)) return std::unexpected(std::string(ZSTD_getErrorName(r)));
    got = r;
  } else {
    auto r = lz4_decode_block(payload, out);
    if (!r) return std::unexpected(std::move(r.error()));
    got = *r;
  }
  if (got != expected_len) {
    return std::unexpected("decompress: got " + std::to_string(got) + " bytes, expected " +
                           std::to_string(expected_len));
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> decompress_chunk(
    ChunkCodec codec, std::span<const std::uint8_t> payload, std::uint64_t expected_len) {
  std::vector<std::uint8_t> out;
  if (auto ok = decompress_chunk_into(codec, payload, expected_len, out); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return out;
}

IoResultVoid write_all_at(PartialWriter& file, std::span<const std::uint8_t> bytes,
                          std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = file.write_at(bytes.subspan(done), offset + done);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return std::unexpected(core::IoError::write_zero("failed to write whole buffer"));
    done += *n;
  }
  return {};
}

std::expected<ChunkTimings, core::ProtoError> commit_chunk(const ChunkJob& job) {
  const auto t0 = runtime::now();
  const std::string idx = std::to_string(job.index);
  std::span<const std::uint8_t> plain = job.payload;
  std::vector<std::uint8_t> own;
  if (job.compressed) {
    auto& buf = job.scratch ? job.scratch->plain : own;
    if (auto ok = decompress_chunk_into(job.codec, job.payload, job.expected_len, buf); !ok) {
      return fail("bad_frame", "decompress chunk " + idx + ": " + ok.error());
    }
    plain = buf;
  }
  if (plain.size() != job.expected_len) {
    return fail("bad_frame", "invalid frame index=" + idx + " (bad length)");
  }
  Hash32 verified = job.frame_hash;
  if (job.cv_table) {
    if (job.index >= job.cv_table->entries.size() ||
        (job.cv_layer && job.index >= job.cv_layer->size())) {
      return fail("io_error", "chunk " + idx + " has no chaining-value entry");
    }
    if (job.cv_layer) verified = (*job.cv_layer)[job.index];
    if (!core::verify_subtree_cv(plain, job.index * job.chunk_size, verified)) {
      return fail("hash_mismatch", "chunk " + idx + " hash mismatch");
    }
  } else {
    const Hash32 h = core::blake3_hash(plain);
    if (!core::constant_time_equal(h, job.frame_hash)) {
      return fail("hash_mismatch", "chunk " + idx + " hash mismatch");
    }
  }
  const auto t1 = runtime::now();
  // A chunk of zeros becomes a hole in the partial file (which already has the file's full
  // length): a sparse source stays sparse and its zeros are not written out.
  if (!plain.empty() && !(all_zero(plain) && job.file->punch_zeros(job.index * job.chunk_size, plain.size()))) {
    if (auto ok = write_all_at(*job.file, plain, job.index * job.chunk_size); !ok) {
      return fail("io_error", "write chunk " + idx + ": " + ok.error().text);
    }
  }
  if (job.cv_table) {
    std::lock_guard lock(job.cv_table->mutex);
    auto& entry = job.cv_table->entries[job.index];
    if (entry && !core::constant_time_equal(*entry, verified)) {
      return fail("hash_mismatch", "chunk " + idx + " committed twice with different content");
    }
    entry = verified;
  }
  if (auto ok = journal_mark(*job.journal, static_cast<std::int64_t>(job.index)); !ok) {
    return fail("io_error", "journal mark " + idx + ": " + ok.error().text);
  }
  return ChunkTimings{ns_between(t0, t1), ns_between(t1, runtime::now())};
}

}  // namespace nilvo::agent
