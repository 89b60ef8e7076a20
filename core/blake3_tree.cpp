/*
 * Computes BLAKE3 chaining values for pieces of an input and joins them into parents or the root
 * hash. Bytes are hashed as 1024-byte chunks, a batch of chunk values is reduced to one value, and
 * SubtreeCvBuilder keeps finished batches on a stack until a right neighbour of equal size
 * arrives. finish() takes the tail and folds the stack, so it must come after the add_batches()
 * calls. The chunk counter runs on across batches, which ties each chunk's value to its position
 * in the whole input.
 */
#include "core/blake3_tree.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include "blake3_impl.h"
}

namespace nilvo::core {
namespace {

constexpr std::size_t kBatchChunks = SubtreeCvBuilder::kBatchBytes / BLAKE3_CHUNK_LEN;
constexpr std::size_t kCvLen = 32;
constexpr std::size_t kBlocksPerChunk = BLAKE3_CHUNK_LEN / BLAKE3_BLOCK_LEN;

static_assert(kBlake3ChunkLen == BLAKE3_CHUNK_LEN);

Hash32 words_to_hash(const std::uint32_t words[8]) {
  Hash32 out;
  store_cv_words(out.data(), const_cast<std::uint32_t*>(words));
  return out;
}

// CV of one (possibly partial or empty) chunk of at most 1024 bytes with the given counter.
void chunk_cv(const std::uint8_t* data, std::size_t len, std::uint64_t counter,
              std::uint8_t out[kCvLen]) {
  std::uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  // An empty chunk still takes one compression, of a zero block with length 0. For 1000 bytes this
  // gives 16 blocks, the last with 1000 - 960 = 40 bytes.
  const std::size_t blocks = std::max<std::size_t>(1, (len + BLAKE3_BLOCK_LEN - 1) / BLAKE3_BLOCK_LEN);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t off = b * BLAKE3_BLOCK_LEN;
    const std::size_t n = std::min<std::size_t>(BLAKE3_BLOCK_LEN, len - off);
    std::uint8_t block[BLAKE3_BLOCK_LEN] = {};
    if (n > 0) std::memcpy(block, data + off, n);
    std::uint8_t flags = 0;
    if (b == 0) flags |= CHUNK_START;
    // A chunk of 64 bytes or less has one block, which carries both flags.
    if (b + 1 == blocks) flags |= CHUNK_END;
    blake3_compress_in_place(cv, block, static_cast<std::uint8_t>(n), counter, flags);
  }
  store_cv_words(out, cv);
}

// CVs of `count` (<= kBatchChunks) whole chunks, counters counter, counter + 1, ...
void full_chunk_cvs(const std::uint8_t* data, std::size_t count, std::uint64_t counter,
                    std::uint8_t* out) {
  if (count == 0) return;
  const std::uint8_t* inputs[kBatchChunks];
  for (std::size_t i = 0; i < count; ++i) inputs[i] = data + i * BLAKE3_CHUNK_LEN;
  blake3_hash_many(inputs, count, kBlocksPerChunk, IV, counter, true, 0, CHUNK_START, CHUNK_END,
                   out);
}

// Reduces `count` (1..kBatchChunks) CVs to the CV of the subtree they form. Pairing
// neighbours level by level and carrying an odd last value up gives BLAKE3's tree shape.
void reduce_cvs(std::uint8_t* cvs, std::size_t count, std::uint8_t out[kCvLen]) {
  std::uint8_t next[kBatchChunks / 2 * kCvLen];
  const std::uint8_t* inputs[kBatchChunks / 2];
  // Five values go 5, 3, 2, 1: the fifth is carried up twice and joins as the right child of the
  // first four. The contents of `cvs` are overwritten on the way.
  while (count > 1) {
    const std::size_t pairs = count / 2;
    for (std::size_t i = 0; i < pairs; ++i) inputs[i] = cvs + 2 * kCvLen * i;
    // Two neighbouring 32-byte values already lie together as one 64-byte parent block, so no
    // copying is needed to pair them. Parents use counter 0 and no chunk flags.
    blake3_hash_many(inputs, pairs, 1, IV, 0, false, PARENT, 0, 0, next);
    if (count % 2 == 1) std::memcpy(next + kCvLen * pairs, cvs + kCvLen * (count - 1), kCvLen);
    count = pairs + count % 2;
    std::memcpy(cvs, next, kCvLen * count);
  }
  std::memcpy(out, cvs, kCvLen);
}

Hash32 parent_output(const Hash32& left, const Hash32& right, std::uint8_t flags) {
  std::uint8_t block[BLAKE3_BLOCK_LEN];
  std::memcpy(block, left.data(), kCvLen);
  std::memcpy(block + kCvLen, right.data(), kCvLen);
  std::uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  blake3_compress_in_place(cv, block, BLAKE3_BLOCK_LEN, 0, flags);
  return words_to_hash(cv);
}

// Largest power of two strictly below n (n >= 2).
std::size_t left_len(std::size_t n) { return std::size_t{1} << highest_one(n - 1); }

Hash32 merge_nonempty(std::span<const Hash32> cvs) {
  if (cvs.size() == 1) return cvs[0];
  // For six values highest_one(5) is 2, so 4 go left and 2 go right. The split counts values, not
  // bytes, so it matches BLAKE3's tree when each value but the last covers the same power-of-two
  // size.
  const std::size_t l = left_len(cvs.size());
  return parent_cv(merge_nonempty(cvs.first(l)), merge_nonempty(cvs.subspan(l)));
}

}  // namespace

void SubtreeCvBuilder::push_batch_cv(const Hash32& cv) {
  Entry e{cv, kBatchChunks};
  // Works like a carry in binary addition: with 512 and 256 chunks on the stack, another 256 makes
  // 512, then 1024. The stack entry covers earlier input, so it is the left child.
  while (depth_ > 0 && stack_[depth_ - 1].chunks == e.chunks) {
    e.cv = parent_output(stack_[depth_ - 1].cv, e.cv, PARENT);
    e.chunks *= 2;
    --depth_;
  }
  stack_[depth_++] = e;
}

void SubtreeCvBuilder::add_batches(std::span<const std::uint8_t> input) {
  std::uint8_t cvs[kBatchChunks * kCvLen];
  for (std::size_t done = 0; done + kBatchBytes <= input.size(); done += kBatchBytes) {
    full_chunk_cvs(input.data() + done, kBatchChunks, counter_, cvs);
    Hash32 cv;
    reduce_cvs(cvs, kBatchChunks, cv.data());
    counter_ += kBatchChunks;
    push_batch_cv(cv);
  }
}

Hash32 SubtreeCvBuilder::finish(std::span<const std::uint8_t> input) {
  Hash32 cv;
  if (input.empty()) {
    // The last whole batch ended the input; or the input is empty: one empty chunk.
    if (depth_ > 0) {
      cv = stack_[--depth_].cv;
    } else {
      chunk_cv(input.data(), 0, counter_, cv.data());
    }
  } else {
    // Whole batches while a later chunk exists, then the tail of 1..kBatchChunks chunks, the
    // last one possibly partial.
    const std::size_t total_chunks = (input.size() + BLAKE3_CHUNK_LEN - 1) / BLAKE3_CHUNK_LEN;
    // Subtracting 1 keeps at least one chunk for the tail: 256 chunks give 0 batches and a tail of
    // 256, 257 give 1 batch and a tail of 1.
    const std::size_t batches = (total_chunks - 1) / kBatchChunks;
    add_batches(input.first(batches * kBatchBytes));
    input = input.subspan(batches * kBatchBytes);

    std::uint8_t cvs[kBatchChunks * kCvLen];
    const std::size_t tail_chunks = total_chunks - batches * kBatchChunks;
    const std::size_t whole = input.size() / BLAKE3_CHUNK_LEN;
    full_chunk_cvs(input.data(), whole, counter_, cvs);
    // For a tail of 2500 bytes, tail_chunks is 3 and whole is 2, so the last 452 bytes get their
    // own value in slot 2.
    if (whole < tail_chunks) {
      chunk_cv(input.data() + whole * BLAKE3_CHUNK_LEN, input.size() - whole * BLAKE3_CHUNK_LEN,
               counter_ + whole, cvs + whole * kCvLen);
    }
    reduce_cvs(cvs, tail_chunks, cv.data());
    counter_ += tail_chunks;
  }
  // Stack entries shrink towards the top, so folding from the top down joins the nearest, smallest
  // left neighbour first.
  for (; depth_ > 0; --depth_) cv = parent_output(stack_[depth_ - 1].cv, cv, PARENT);
  return cv;
}

Hash32 blake3_hash(std::span<const std::uint8_t> data) {
  Blake3Hasher h;
  h.update(data);
  return h.finalize();
}

Hash32 blake3_keyed_hash(const Hash32& key, std::span<const std::uint8_t> data) {
  blake3_hasher h;
  blake3_hasher_init_keyed(&h, key.data());
  blake3_hasher_update(&h, data.data(), data.size());
  Hash32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

std::optional<std::string> subtree_cv_error(std::size_t len, std::uint64_t offset) {
  if (len == 0) return "subtree_cv: empty input";
  if (offset % BLAKE3_CHUNK_LEN != 0) {
    return "subtree_cv: offset " + std::to_string(offset) + " is not a multiple of 1024";
  }
  return std::nullopt;
}

std::expected<Hash32, std::string> subtree_cv(std::span<const std::uint8_t> input,
                                              std::uint64_t offset) {
  if (auto err = subtree_cv_error(input.size(), offset)) return std::unexpected(*std::move(err));
  return SubtreeCvBuilder(offset / BLAKE3_CHUNK_LEN).finish(input);
}

bool verify_subtree_cv(std::span<const std::uint8_t> input, std::uint64_t offset,
                       const Hash32& expected) {
  auto cv = subtree_cv(input, offset);
  if (!cv) return false;
  return CRYPTO_memcmp(cv->data(), expected.data(), cv->size()) == 0;
}

Hash32 parent_cv(const Hash32& left, const Hash32& right) {
  return parent_output(left, right, PARENT);
}

Hash32 parent_root_hash(const Hash32& left, const Hash32& right) {
  return parent_output(left, right, PARENT | ROOT);
}

std::expected<Hash32, std::string> merge_cvs(std::span<const Hash32> cvs) {
  if (cvs.empty()) return std::unexpected(std::string("merge_cvs needs >= 1 chaining value"));
  return merge_nonempty(cvs);
}

std::expected<Hash32, std::string> root_from_cvs(std::span<const Hash32> cvs) {
  // With one value there is no parent to finish: the root flag enters a node's last compression
  // and cannot be added to a finished chaining value.
  if (cvs.size() < 2) return std::unexpected(std::string("root_from_cvs needs >= 2 chunks"));
  const std::size_t l = left_len(cvs.size());
  return parent_root_hash(merge_nonempty(cvs.first(l)), merge_nonempty(cvs.subspan(l)));
}

}  // namespace nilvo::core
