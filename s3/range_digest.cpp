#include "s3/range_digest.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/crypto.hpp"
#include "runtime/blocking_pool.hpp"

namespace nilvo::s3 {

namespace {
// The most the reader takes in one piece before it looks again at what has arrived.
constexpr std::uint64_t kHashStep = 1024 * 1024;
// Pieces read ahead of the digester at most.
constexpr std::size_t kBuffers = 4;
}  // namespace

struct RangeDigest::Context {
  explicit Context(std::uint64_t size)
      : piece(std::clamp<std::uint64_t>(size, 1, kHashStep)),
        buffers(std::clamp<std::uint64_t>((size + piece - 1) / piece, 1, kBuffers), std::vector<char>(piece)) {}
  std::unique_ptr<ObjectDigest> md = std::make_unique<ObjectDigest>(ObjectCheck{});
  std::uint64_t piece;  // a buffer's size
  std::vector<std::vector<char>> buffers;
};

namespace {
// The starts of the ranges of `range` bytes (the last one shorter) that cut `size` bytes, then `size`.
std::vector<std::uint64_t> range_bounds(std::uint64_t size, std::uint64_t range) {
  range = std::max<std::uint64_t>(range, 1);
  std::vector<std::uint64_t> bounds;
  for (std::uint64_t at = 0; at < size; at += std::min(range, size - at)) bounds.push_back(at);
  bounds.push_back(size);
  return bounds;
}
}  // namespace

RangeDigest::RangeDigest(int fd, std::uint64_t size, std::uint64_t range, std::filesystem::path path)
    : fd_(fd),
      size_(size),
      bounds_(range_bounds(size, range)),
      path_(std::move(path)),
      ctx_(std::make_unique<Context>(size_)) {
  written_.assign(bounds_.size() - 1, 0);
  ended_.assign(bounds_.size() - 1, false);
  for (std::size_t slot = 0; slot < ctx_->buffers.size(); ++slot) free_.push_back(slot);
}

void RangeDigest::use(const ObjectCheck& check) {
  std::lock_guard lock(mutex_);
  if (reader_running_ || digester_running_ || hashed_ > 0) return;  // too late: the MD5 has begun
  ctx_->md = std::make_unique<ObjectDigest>(check);
}

RangeDigest::~RangeDigest() { halt(); }

void RangeDigest::halt() {
  std::unique_lock lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !reader_running_ && !digester_running_; });
}

std::uint64_t RangeDigest::length_of(std::size_t index) const { return bounds_[index + 1] - bounds_[index]; }

// Where the bytes written without a gap from the start of the file end.
std::uint64_t RangeDigest::readable_end() const {
  std::uint64_t end = read_;
  for (std::size_t index = frontier_; index < written_.size(); ++index) {
    end = bounds_[index] + written_[index];
    if (written_[index] < length_of(index)) break;
  }
  return std::max(end, read_);
}

void RangeDigest::start_hashing() {
  std::lock_guard lock(mutex_);
  if (reader_running_ || digester_running_ || error_ || size_ == 0) return;
  // Set first: the digester, once it runs, waits for pieces while the reader may bring some.
  reader_running_ = true;
  digester_running_ = runtime::BlockingPool::global().submit([this] { digest_pieces(); });
  if (!digester_running_) {
    reader_running_ = false;
    return;
  }
  reader_running_ = runtime::BlockingPool::global().submit([this] { read_ahead(); });
}

void RangeDigest::written(std::size_t index, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (index >= written_.size()) return;
  written_[index] = std::max(written_[index], std::min(bytes, length_of(index)));
  if (index == frontier_) changed_.notify_all();
}

void RangeDigest::completed(std::size_t index) {
  if (index < written_.size()) written(index, length_of(index));
}

void RangeDigest::ended(std::size_t index) {
  std::lock_guard lock(mutex_);
  if (index >= ended_.size()) return;
  ended_[index] = true;
  changed_.notify_all();
}

void RangeDigest::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

std::uint64_t RangeDigest::hashed() {
  std::lock_guard lock(mutex_);
  return hashed_;
}

// Reads the file's bytes [first, end) into buffer `slot`; why not, when it cannot.
std::optional<std::string> RangeDigest::read_piece(std::size_t slot, std::uint64_t first, std::uint64_t end) {
  char* buffer = ctx_->buffers[slot].data();
  for (std::uint64_t at = first; at < end;) {
    const auto n = ::pread(fd_, buffer + (at - first), static_cast<std::size_t>(end - at), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fmt::format("read {}: {}", path_.string(), std::generic_category().message(errno));
    if (n == 0) return fmt::format("read {}: the file is shorter than its {} bytes", path_.string(), size_);
    at += static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// The reader: copies the written prefix into free buffers, a piece at a time and the lock let
// go while reading, until the file is read, the digest is stopped, or the range it waits on
// ended short.
void RangeDigest::read_ahead() {
  std::unique_lock lock(mutex_);
  while (!error_ && !stopped_ && read_ < size_) {
    const std::uint64_t end = std::min(readable_end(), read_ + ctx_->piece);
    if (end > read_ && !free_.empty()) {
      const std::size_t slot = free_.back();
      free_.pop_back();
      const std::uint64_t first = read_;
      lock.unlock();
      auto failed = read_piece(slot, first, end);
      lock.lock();
      if (failed) {
        free_.push_back(slot);
        error_ = std::move(failed);
        break;
      }
      full_.push_back({slot, static_cast<std::size_t>(end - first)});
      read_ = end;
      while (frontier_ < written_.size() && read_ >= bounds_[frontier_ + 1]) ++frontier_;
      changed_.notify_all();
      continue;
    }
    if (end <= read_ && ended_[frontier_]) break;
    changed_.wait(lock);
  }
  reader_running_ = false;
  changed_.notify_all();
}

// The digester: hashes the full buffers in file order and hands them back to the reader, until
// the reader has stopped and left nothing, or the digest is stopped.
void RangeDigest::digest_pieces() {
  std::unique_lock lock(mutex_);
  while (!error_ && !stopped_) {
    if (full_.empty()) {
      if (!reader_running_) break;
      changed_.wait(lock);
      continue;
    }
    const Piece piece = full_.front();
    full_.pop_front();
    lock.unlock();
    ctx_->md->update(ctx_->buffers[piece.slot].data(), piece.length);
    lock.lock();
    hashed_ += piece.length;
    free_.push_back(piece.slot);
    changed_.notify_all();
  }
  digester_running_ = false;
  changed_.notify_all();
}

std::expected<std::string, std::string> RangeDigest::finish() {
  std::unique_lock lock(mutex_);
  std::fill(ended_.begin(), ended_.end(), true);
  changed_.notify_all();
  changed_.wait(lock, [&] { return !reader_running_ && !digester_running_; });
  if (error_) return std::unexpected(*error_);
  // What a stopped hasher read but did not hash is read again, with everything it did not reach.
  for (const auto& piece : full_) free_.push_back(piece.slot);
  full_.clear();
  read_ = hashed_;
  frontier_ = static_cast<std::size_t>(std::upper_bound(bounds_.begin(), bounds_.end(), read_) - bounds_.begin()) - 1;
  for (std::size_t i = 0; i < written_.size(); ++i) written_[i] = length_of(i);
  stopped_ = false;
  const std::size_t slot = free_.front();
  while (hashed_ < size_) {
    const std::uint64_t first = hashed_;
    const std::uint64_t end = std::min(size_, first + ctx_->piece);
    lock.unlock();
    auto failed = read_piece(slot, first, end);
    if (!failed) ctx_->md->update(ctx_->buffers[slot].data(), static_cast<std::size_t>(end - first));
    lock.lock();
    if (failed) {
      error_ = std::move(failed);
      return std::unexpected(*error_);
    }
    hashed_ = read_ = end;
  }
  return ctx_->md->finish();
}

}  // namespace nilvo::s3
