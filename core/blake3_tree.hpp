// BLAKE3 tree arithmetic: chaining values of subtrees at an input offset, parent nodes and the
// root output, so that a file's hash can be assembled from the values of its chunks.
//
// A chaining value (CV) is the first eight output words of a node compressed without the root
// flag, written little-endian. For an input placed at byte offset `o` (a multiple of 1024) the
// BLAKE3 chunks carry the counters o/1024, o/1024 + 1, ...; the tree over them has the shape
// BLAKE3 gives an input of that length (the left subtree of every parent holds the largest
// power-of-two number of whole chunks that leaves at least one byte for the right).
//
// With a power-of-two chunk size C >= 1024, the CVs of the chunks of a file merged with
// `merge_cvs` / `root_from_cvs` give exactly the BLAKE3 hash of the whole file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "blake3.h"

namespace nilvo::core {

using Hash32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kBlake3ChunkLen = 1024;

// Plain (unkeyed) BLAKE3 hash of `data`.
Hash32 blake3_hash(std::span<const std::uint8_t> data);
// Incremental plain BLAKE3 hashing.
class Blake3Hasher {
 public:
  Blake3Hasher() { blake3_hasher_init(&state_); }
  void update(std::span<const std::uint8_t> data) {
    blake3_hasher_update(&state_, data.data(), data.size());
  }
  Hash32 finalize() const {
    Hash32 out;
    blake3_hasher_finalize(&state_, out.data(), out.size());
    return out;
  }

 private:
  blake3_hasher state_;
};

// Keyed-hash mode of BLAKE3.
Hash32 blake3_keyed_hash(const Hash32& key, std::span<const std::uint8_t> data);

// CV of `input` placed at byte `offset`. Fails when the input is empty ("subtree_cv: empty
// input") or the offset is not a multiple of 1024 ("subtree_cv: offset <n> is not a multiple
// of 1024"). Whole 1024-byte chunks are hashed many at a time with the widest SIMD kernel.
std::expected<Hash32, std::string> subtree_cv(std::span<const std::uint8_t> input,
                                              std::uint64_t offset);
// The error subtree_cv gives for an input of `len` bytes at `offset`, if any.
std::optional<std::string> subtree_cv_error(std::size_t len, std::uint64_t offset);
// Builds the CV of an input that arrives in segments: `add_batches` takes whole batches of
// kBatchBytes (a perfect subtree each) that are not the end of the input, `finish` the rest
// (non-empty unless the whole input is empty). Equal to subtree_cv of the whole input.
class SubtreeCvBuilder {
 public:
  static constexpr std::size_t kBatchBytes = 256 * kBlake3ChunkLen;

  // `first_counter` = offset / 1024 of the input's first byte.
  explicit SubtreeCvBuilder(std::uint64_t first_counter) : counter_(first_counter) {}
  // input.size() must be a multiple of kBatchBytes.
  void add_batches(std::span<const std::uint8_t> input);
  Hash32 finish(std::span<const std::uint8_t> input);

 private:
  struct Entry {
    Hash32 cv;
    std::uint64_t chunks;
  };
  void push_batch_cv(const Hash32& cv);

  std::uint64_t counter_;
  // Perfect subtrees merged like a binary counter: sizes strictly decrease upwards.
  Entry stack_[64];
  std::size_t depth_ = 0;
};

// Recomputes the CV and compares it with `expected` in constant time. False also when the
// CV cannot be computed (empty input, unaligned offset).
bool verify_subtree_cv(std::span<const std::uint8_t> input, std::uint64_t offset,
                       const Hash32& expected);

// CV of the parent node over two child CVs (parent flag, no root flag).
Hash32 parent_cv(const Hash32& left, const Hash32& right);
// Root output of the parent node over two child CVs (parent and root flags): a BLAKE3 hash.
Hash32 parent_root_hash(const Hash32& left, const Hash32& right);

// CV of the subtree formed by the CVs of consecutive chunks of equal power-of-two size.
// Fails on an empty run ("merge_cvs needs >= 1 chaining value").
std::expected<Hash32, std::string> merge_cvs(std::span<const Hash32> cvs);
// Root hash of a file from the CVs of all its chunks; fails with "root_from_cvs needs >= 2
// chunks" for fewer than two.
std::expected<Hash32, std::string> root_from_cvs(std::span<const Hash32> cvs);

}  // namespace nilvo::core
