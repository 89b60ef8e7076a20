#pragma once
// The digest of a file that parallel ranged reads fill out of order, computed while they arrive
// (the MD5 of the whole file unless told another check, s3/object_check.hpp):
// each range reports how far it has written (from its start), and two jobs of their own, on the
// blocking pool, follow the contiguous prefix forward: a reader copies it out of the page cache
// (just written) into a few buffers and a digester hashes them in order. The MD5 is the slowest
// step of a fast download, so its thread does nothing else: the copy of the next piece runs
// beside the hashing of this one. The ranges' threads never hash, so no stream waits for the
// digest, and once the last range lands only its last megabyte or so remains.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "s3/object_check.hpp"

namespace nilvo::s3 {

class RangeDigest {
 public:
  // The file `fd` of `size` bytes, filled in ranges of `range` bytes (the last one shorter).
  RangeDigest(int fd, std::uint64_t size, std::uint64_t range, std::filesystem::path path);
  // Stops the hasher and waits for it to let go.
  ~RangeDigest();
  RangeDigest(const RangeDigest&) = delete;
  RangeDigest& operator=(const RangeDigest&) = delete;

  // The digest to compute in place of the MD5 of the whole file; before start_hashing.
  void use(const ObjectCheck& check);
  // Starts the hasher (its reader and its digester) on the process-wide blocking pool; without
  // it (or when the pool cannot take them) `finish` hashes everything.
  void start_hashing();

  // Range `index` holds `bytes` bytes from its start in the file (never fewer than reported
  // before). Any thread may call it; it never waits for the hashing.
  void written(std::size_t index, std::uint64_t bytes);
  // Range `index` is complete in the file.
  void completed(std::size_t index);
  // Range `index` gets no more bytes (complete or not): the hasher does not wait past a range
  // that ended short.
  void ended(std::size_t index);
  // The digest is not wanted: the hasher stops (soon: it may be inside a read).
  void stop();
  // Stops the hasher and waits until it has let go of the file.
  void halt();
  // How many bytes from the start of the file the digest holds so far.
  std::uint64_t hashed();

  // Once every range is complete: the digest in its check's form (the lower-case hex MD5 of the
  // whole file by default), or why the file could not be read. What the hasher has not reached is
  // read here.
  std::expected<std::string, std::string> finish();

 private:
  std::uint64_t length_of(std::size_t index) const;
  std::uint64_t readable_end() const;
  std::optional<std::string> read_piece(std::size_t slot, std::uint64_t first, std::uint64_t end);
  void read_ahead();
  void digest_pieces();

  int fd_;
  std::uint64_t size_;
  std::vector<std::uint64_t> bounds_;  // range i is [bounds_[i], bounds_[i + 1])
  std::filesystem::path path_;
  struct Context;
  std::unique_ptr<Context> ctx_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint64_t> written_;
  std::vector<bool> ended_;
  std::uint64_t hashed_ = 0;  // the prefix [0, hashed_) is in the digest
  std::uint64_t read_ = 0;    // the prefix [0, read_) is in the digest or in a full buffer
  std::size_t frontier_ = 0;  // the range that holds byte read_
  struct Piece {
    std::size_t slot = 0;
    std::size_t length = 0;
  };
  std::deque<Piece> full_;          // buffers read and not yet hashed, in file order
  std::vector<std::size_t> free_;   // buffers the reader may fill
  bool stopped_ = false;
  bool reader_running_ = false;
  bool digester_running_ = false;
  std::optional<std::string> error_;
};

}  // namespace nilvo::s3
