// Files read and written by position, with no shared cursor.
//
// `PositionalFile` is the seam: the chunk source reads through it, the receiving side's
// writers write through it, and tests may put a fake behind it. `FdFile` is the real one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "core/io_error.hpp"

namespace nilvo::core {

class PositionalFile {
 public:
  virtual ~PositionalFile() = default;

  // Reads up to buf.size() bytes at `offset`; 0 at or past the end of the file.
  virtual std::expected<std::size_t, IoError> read_at(std::span<std::uint8_t> buf,
                                                      std::uint64_t offset) = 0;
  // read_at for a caller that must not wait for a device: the bytes the system holds in memory
  // already (a partial read gives what was there), or std::nullopt where the read would wait, or
  // failed, or the form cannot tell. The caller then reads with read_at where waiting is allowed,
  // which reports any error.
  virtual std::optional<std::size_t> read_cached_at(std::span<std::uint8_t> /*buf*/, std::uint64_t /*offset*/) {
    return std::nullopt;
  }
  // Writes up to buf.size() bytes at `offset`; returns how many were written.
  virtual std::expected<std::size_t, IoError> write_at(std::span<const std::uint8_t> buf,
                                                       std::uint64_t offset) = 0;
  virtual std::expected<void, IoError> set_len(std::uint64_t len) = 0;
  // set_len for a file about to be filled: a growth that the file system's free space could not
  // fill (the bytes past what the file already holds on disk) fails with ENOSPC and leaves the
  // length as it was. A form that cannot tell its free space only sets the length.
  virtual std::expected<void, IoError> presize(std::uint64_t len) { return set_len(len); }
  // Both flush the file's buffers to the device (sync_data may skip metadata).
  virtual std::expected<void, IoError> sync_all() = 0;
  virtual std::expected<void, IoError> sync_data() = 0;
};

// A POSIX file descriptor; closed with the object. Interrupted system calls are repeated.
class FdFile final : public PositionalFile {
 public:
  // Read only.
  static std::expected<std::unique_ptr<FdFile>, IoError> open_read(const std::filesystem::path& p);
  // Read and write; created (mode 0644 before umask) when absent, never truncated.
  static std::expected<std::unique_ptr<FdFile>, IoError> open_write(
      const std::filesystem::path& p);

  explicit FdFile(int fd) : fd_(fd) {}
  ~FdFile() override;
  FdFile(const FdFile&) = delete;
  FdFile& operator=(const FdFile&) = delete;

  std::expected<std::size_t, IoError> read_at(std::span<std::uint8_t> buf,
                                              std::uint64_t offset) override;
  // A read that does not wait (RWF_NOWAIT) where the file system offers one; on a memory file
  // system (tmpfs, ramfs), which offers none and has no device to wait for, a plain read.
  std::optional<std::size_t> read_cached_at(std::span<std::uint8_t> buf, std::uint64_t offset) override;
  std::expected<std::size_t, IoError> write_at(std::span<const std::uint8_t> buf,
                                               std::uint64_t offset) override;
  std::expected<void, IoError> set_len(std::uint64_t len) override;
  std::expected<void, IoError> presize(std::uint64_t len) override;
  std::expected<void, IoError> sync_all() override;
  std::expected<void, IoError> sync_data() override;

  int fd() const { return fd_; }

 private:
  bool on_memory_file_system();

  int fd_;
  std::atomic<signed char> memory_backed_{-1};  // -1 until first asked
};

// Makes room in the process's descriptor table for `count` more descriptors at once, before a
// caller opens that many files and keeps them open. Linux grows the table one doubling at a
// time, and in a process with several threads each doubling waits for a grace period of the
// kernel (milliseconds each, on a busy machine tens of them); one descriptor placed at the
// highest number needed grows it in one step. Best effort: capped below the descriptor limit,
// nothing is left open, and a failure only leaves the table to grow as it would have.
void reserve_descriptors(std::size_t count);

// The room each program's main makes in its descriptor table before its first thread, when no
// grace period is waited for: a folder of that many files is then sent or received without the
// table growing once threads share it (one grace period, some 15 ms, before the first file).
inline constexpr std::size_t kDescriptorsAtStart = 4096;

}  // namespace nilvo::core
