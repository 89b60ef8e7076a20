#pragma once
// Byte buffers of one QUIC stream (internal to the engine).
//
// SendBuffer keeps written bytes at fixed addresses until the peer acknowledges them, since the
// QUIC library refers to them for retransmission: fixed-size blocks, never moved, freed from the
// front as the acknowledged prefix grows. RecvBuffer queues in-order received bytes for reads.

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace nilvo::transport::quic::detail {

inline constexpr std::size_t kBlock = 64 * 1024;
using Block = std::unique_ptr<std::uint8_t[]>;

// Recycles the 64 KiB blocks of one connection's stream buffers: fresh memory costs a page fault
// per 4 KiB touched, which shows at link speeds.
class BlockPool {
 public:
  Block get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        Block b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::make_unique_for_overwrite<std::uint8_t[]>(kBlock);
  }
  void put(Block b) {
    std::lock_guard lock(mu_);
    if (free_.size() < kMaxFree) free_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kMaxFree = 512;  // 32 MiB
  std::mutex mu_;
  std::vector<Block> free_;
};

class SendBuffer {
 public:
  explicit SendBuffer(std::shared_ptr<BlockPool> pool) : pool_(std::move(pool)) {}
  ~SendBuffer() {
    for (auto& b : blocks_) pool_->put(std::move(b));
  }
  SendBuffer(const SendBuffer&) = delete;
  SendBuffer& operator=(const SendBuffer&) = delete;

  std::uint64_t end() const { return end_; }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t acked() const { return acked_; }
  std::uint64_t unsent() const { return end_ - sent_; }
  // Bytes held: written and not yet acknowledged (or released).
  std::uint64_t held() const { return end_ - acked_; }

  void append(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
      const std::uint64_t pos = end_ - base_;
      const std::size_t idx = static_cast<std::size_t>(pos / kBlock);
      const std::size_t off = static_cast<std::size_t>(pos % kBlock);
      if (idx == blocks_.size()) blocks_.push_back(pool_->get());
      const std::size_t take = std::min(n, kBlock - off);
      std::memcpy(blocks_[idx].get() + off, data, take);
      data += take;
      n -= take;
      end_ += take;
    }
  }

  // Bytes that fit before the end reaches a block boundary.
  std::size_t to_block_boundary() const {
    return static_cast<std::size_t>((kBlock - (end_ - base_) % kBlock) % kBlock);
  }
  // Copies `data` into fresh blocks (no lock of the stream needed) for append_blocks.
  static std::vector<Block> fill_blocks(BlockPool& pool, std::span<const std::uint8_t> data) {
    std::vector<Block> out;
    out.reserve((data.size() + kBlock - 1) / kBlock);
    for (std::size_t off = 0; off < data.size(); off += kBlock) {
      out.push_back(pool.get());
      std::memcpy(out.back().get(), data.data() + off, std::min(kBlock, data.size() - off));
    }
    return out;
  }
  // Appends n bytes held by `blocks` (from fill_blocks); the end must be on a block boundary.
  void append_blocks(std::vector<Block>&& blocks, std::size_t n) {
    for (auto& b : blocks) blocks_.push_back(std::move(b));
    end_ += n;
  }

  // Vectors over the unsent bytes [sent, end), at most `max` of them; returns the count.
  std::size_t unsent_vecs(ngtcp2_vec* v, std::size_t max) const {
    std::size_t count = 0;
    std::uint64_t pos = sent_;
    while (pos < end_ && count < max) {
      const std::uint64_t rel = pos - base_;
      const std::size_t idx = static_cast<std::size_t>(rel / kBlock);
      const std::size_t off = static_cast<std::size_t>(rel % kBlock);
      const std::size_t len =
          static_cast<std::size_t>(std::min<std::uint64_t>(kBlock - off, end_ - pos));
      v[count].base = blocks_[idx].get() + off;
      v[count].len = len;
      ++count;
      pos += len;
    }
    return count;
  }
  // True when unsent_vecs with `max` covers every unsent byte.
  bool unsent_fits(std::size_t max) const {
    if (sent_ == end_) return true;
    const std::uint64_t first = (sent_ - base_) / kBlock;
    const std::uint64_t last = (end_ - 1 - base_) / kBlock;
    return last - first + 1 <= max;
  }

  void mark_sent(std::uint64_t n) { sent_ += n; }

  // The peer acknowledged [offset, offset + len). Returns how many bytes stopped being held.
  std::uint64_t ack(std::uint64_t offset, std::uint64_t len) {
    const std::uint64_t before = acked_;
    const std::uint64_t stop = offset + len;
    if (offset <= acked_) {
      acked_ = std::max(acked_, stop);
    } else {
      auto& e = gaps_[offset];
      e = std::max(e, stop);
    }
    // Merge ranges that now touch the acknowledged prefix.
    while (!gaps_.empty() && gaps_.begin()->first <= acked_) {
      acked_ = std::max(acked_, gaps_.begin()->second);
      gaps_.erase(gaps_.begin());
    }
    acked_ = std::min(acked_, end_);
    release();
    return acked_ - before;
  }

  // Drops everything (stream closed or reset). Returns how many bytes stopped being held.
  std::uint64_t clear() {
    const std::uint64_t held_before = held();
    for (auto& b : blocks_) pool_->put(std::move(b));
    blocks_.clear();
    gaps_.clear();
    acked_ = end_;
    sent_ = end_;
    base_ = end_ - (end_ % kBlock);
    return held_before;
  }

 private:
  void release() {
    while (!blocks_.empty() && base_ + kBlock <= acked_) {
      pool_->put(std::move(blocks_.front()));
      blocks_.pop_front();
      base_ += kBlock;
    }
  }

  std::shared_ptr<BlockPool> pool_;
  std::deque<Block> blocks_;
  std::map<std::uint64_t, std::uint64_t> gaps_;  // acknowledged ranges past the prefix
  std::uint64_t base_ = 0;                       // stream offset of blocks_[0][0]
  std::uint64_t end_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t acked_ = 0;
};

class RecvBuffer {
 public:
  explicit RecvBuffer(std::shared_ptr<BlockPool> pool) : pool_(std::move(pool)) {}
  ~RecvBuffer() { clear(); }
  RecvBuffer(const RecvBuffer&) = delete;
  RecvBuffer& operator=(const RecvBuffer&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
      if (blocks_.empty() || tail_ == kBlock) {
        blocks_.push_back(pool_->get());
        tail_ = 0;
      }
      const std::size_t take = std::min(n, kBlock - tail_);
      std::memcpy(blocks_.back().get() + tail_, data, take);
      tail_ += take;
      data += take;
      n -= take;
      size_ += take;
    }
  }

  // Takes up to n bytes for `out` in two steps, so that the bulk of the copy runs without the
  // connection's lock: take() (under the lock) copies at most the part of one block that stays
  // behind and hands over whole blocks, which finish() (without the lock) copies and recycles.
  class Taken {
   public:
    Taken() = default;
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;
    ~Taken() { release(); }
    void finish() {
      for (auto& p : pieces_) std::memcpy(p.dest, p.block.get() + p.offset, p.len);
      release();
    }

   private:
    friend class RecvBuffer;
    struct Piece {
      Block block;
      std::size_t offset;
      std::size_t len;
      std::uint8_t* dest;
    };
    void release() {
      for (auto& p : pieces_) pool_->put(std::move(p.block));
      pieces_.clear();
    }
    std::shared_ptr<BlockPool> pool_;
    std::vector<Piece> pieces_;
  };

  std::size_t take(std::uint8_t* out, std::size_t n, Taken& taken) {
    taken.pool_ = pool_;
    std::size_t done = 0;
    while (done < n && size_ > 0) {
      const std::size_t end = blocks_.size() == 1 ? tail_ : kBlock;
      const std::size_t avail = end - head_;
      if (n - done < avail) {  // part of this block: copied now, the rest stays
        std::memcpy(out + done, blocks_.front().get() + head_, n - done);
        head_ += n - done;
        size_ -= n - done;
        done = n;
        break;
      }
      // The whole rest of the block (the block being filled included: appends go on in a new one).
      taken.pieces_.push_back({std::move(blocks_.front()), head_, avail, out + done});
      blocks_.pop_front();
      head_ = 0;
      done += avail;
      size_ -= avail;
      if (blocks_.empty()) tail_ = 0;
    }
    return done;
  }

  std::size_t clear() {
    const std::size_t n = size_;
    for (auto& b : blocks_) pool_->put(std::move(b));
    blocks_.clear();
    head_ = tail_ = size_ = 0;
    return n;
  }

 private:
  std::shared_ptr<BlockPool> pool_;
  std::deque<Block> blocks_;
  std::size_t head_ = 0;  // read position in the first block
  std::size_t tail_ = 0;  // write position in the last block
  std::size_t size_ = 0;
};

}  // namespace nilvo::transport::quic::detail
