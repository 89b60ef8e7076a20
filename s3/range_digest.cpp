#include "s3/range_digest.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/crypto.hpp"
#include "runtime/blocking_pool.hpp"

namespace nilvo::s3 {

namespace {
// The most the hasher reads before it looks again at what has arrived.
constexpr std::uint64_t kHashStep = 1024 * 1024;
}  // namespace

struct RangeDigest::Context {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  std::vector<char> buffer = std::vector<char>(kHashStep);
};

RangeDigest::RangeDigest(int fd, std::uint64_t size, std::uint64_t range, std::filesystem::path path)
    : fd_(fd), size_(size), path_(std::move(path)), ctx_(std::make_unique<Context>()) {
  range = std::max<std::uint64_t>(range, 1);
  for (std::uint64_t at = 0; at < size; at += range) bounds_.push_back(at);
  bounds_.push_back(size);
  written_.assign(bounds_.size() - 1, 0);
  ended_.assign(bounds_.size() - 1, false);
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), EVP_md5(), nullptr) != 1) error_ = "digest: not available";
}

RangeDigest::~RangeDigest() { halt(); }

void RangeDigest::halt() {
  std::unique_lock lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !hasher_running_; });
}

std::uint64_t RangeDigest::length_of(std::size_t index) const { return bounds_[index + 1] - bounds_[index]; }

// Where the bytes written without a gap from the start of the file end.
std::uint64_t RangeDigest::hashable_end() const {
  std::uint64_t end = hashed_;
  for (std::size_t index = frontier_; index < written_.size(); ++index) {
    end = bounds_[index] + written_[index];
    if (written_[index] < length_of(index)) break;
  }
  return std::max(end, hashed_);
}

void RangeDigest::start_hashing() {
  std::lock_guard lock(mutex_);
  if (hasher_running_ || error_ || size_ == 0) return;
  hasher_running_ = runtime::BlockingPool::global().submit([this] { run(); });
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

// Hashes forward while written bytes follow the prefix, a step at a time, the lock let go
// while reading.
void RangeDigest::hash_available(std::unique_lock<std::mutex>& lock) {
  while (!error_ && !stopped_ && hashed_ < size_) {
    const std::uint64_t end = std::min(hashable_end(), hashed_ + kHashStep);
    if (end <= hashed_) return;
    const std::uint64_t first = hashed_;
    lock.unlock();
    std::optional<std::string> failed;
    for (std::uint64_t at = first; at < end && !failed;) {
      const auto n = ::pread(fd_, ctx_->buffer.data(), static_cast<std::size_t>(end - at), static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = fmt::format("read {}: {}", path_.string(), std::generic_category().message(errno));
      else if (n == 0) failed = fmt::format("read {}: the file is shorter than its {} bytes", path_.string(), size_);
      else {
        EVP_DigestUpdate(ctx_->md.get(), ctx_->buffer.data(), static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
      }
    }
    lock.lock();
    if (failed) {
      error_ = std::move(failed);
    } else {
      hashed_ = end;
      while (frontier_ < written_.size() && hashed_ >= bounds_[frontier_ + 1]) ++frontier_;
    }
  }
}

// The hasher: follows the prefix until the file is hashed, the digest is stopped, or the range
// it waits on ended short.
void RangeDigest::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    hash_available(lock);
    if (error_ || stopped_ || hashed_ >= size_) break;
    if (ended_[frontier_]) break;
    changed_.wait(lock);
  }
  hasher_running_ = false;
  changed_.notify_all();
}

std::expected<std::string, std::string> RangeDigest::finish() {
  std::unique_lock lock(mutex_);
  std::fill(ended_.begin(), ended_.end(), true);
  changed_.notify_all();
  changed_.wait(lock, [&] { return !hasher_running_; });
  for (std::size_t i = 0; i < written_.size(); ++i) written_[i] = length_of(i);
  stopped_ = false;
  hash_available(lock);
  if (error_) return std::unexpected(*error_);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md.get(), digest, &len);
  return core::hex_encode(core::ByteView(digest, len));
}

}  // namespace nilvo::s3
