#pragma once
// The gzip members of the session archive files: writing one member, and decoding the members
// of a file one after the other, with their CRC-32 and length checked.

#include "core/io_error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::signal_server {

// One complete gzip member holding `content`: header 1f 8b 08, no flags, MTIME 0, XFL 0, OS 255,
// a deflate stream at level 6, then CRC-32 and length (little-endian).
std::string gzip_member(std::string_view content);

// Receives what a member scan decodes.
class MemberSink {
 public:
  virtual ~MemberSink() = default;
  virtual void data(std::string_view bytes) = 0;  // decoded content, in order
  virtual void member_end() {}                    // the member's trailer checked out
};

struct MemberScan {
  std::uint64_t valid_end = 0;  // offset just after the last member that decoded completely
  std::size_t members = 0;      // members that decoded completely
  bool damaged = false;         // stopped at a member that did not decode completely
  std::string error;            // why (when damaged)
};

// Decodes members of the open file `fd` from offset `from` up to `limit` (exclusive), through a
// `buffer`-byte read buffer, stopping at the end, at the first member that does not decode
// completely (truncated, corrupt, or not gzip), or after `max_members` members. Only a failure
// to read the file is an error.
std::expected<MemberScan, core::IoError> scan_members(
    int fd, std::uint64_t from, std::uint64_t limit, std::size_t buffer, MemberSink* sink,
    std::size_t max_members = std::numeric_limits<std::size_t>::max());

// The offset of the first member that starts at or after `from` (and before `limit`) and
// decodes completely; nullopt when there is none.
std::expected<std::optional<std::uint64_t>, core::IoError> find_complete_member(
    int fd, std::uint64_t from, std::uint64_t limit);

}  // namespace nilvo::signal_server
