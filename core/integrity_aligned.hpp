// The chunk reads of integrity.hpp into page-aligned buffers (page_aligned.hpp): the form for
// buffers that many large reads reuse, such as a sender's chunk buffers.
#pragma once

#include <cstdint>
#include <expected>

#include "core/integrity.hpp"
#include "core/page_aligned.hpp"

namespace nilvo::core {

// read_chunk_into, into `out`.
std::expected<void, IoError> read_chunk_into(ChunkSource& source, std::uint64_t index, PageAlignedBytes& out);
// read_chunk_into for a caller that must not wait for a device: true when the whole chunk was
// in memory and is now in `out`; false when some of it was not (or the read failed), and the
// chunk is to be read where waiting is allowed (PositionalFile::read_cached_at).
bool read_chunk_if_cached(ChunkSource& source, std::uint64_t index, PageAlignedBytes& out);
// read_chunk_value, into `out`.
std::expected<Hash32, IoError> read_chunk_value(ChunkSource& source, std::uint64_t index, ChunkValueMode mode,
                                                PageAlignedBytes& out, ReadHashTimes* times = nullptr);

}  // namespace nilvo::core
