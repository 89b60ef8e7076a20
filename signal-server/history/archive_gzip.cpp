/*
 * Writes single gzip members and walks through files made of them, using zlib for the compressed
 * data. scan_members is the one decoder: it reports how far the file is intact and passes content
 * to a sink as it goes. find_complete_member looks for header bytes and confirms a candidate by
 * running scan_members on it for one member. Reads go through pread with explicit offsets, so the
 * scans neither use nor move the descriptor's file position.
 */
#include "signal-server/history/archive_gzip.hpp"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

namespace nilvo::signal_server {

namespace {

// Lowest byte first: 0x01020304 is written as 04 03 02 01.
void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Reads up to `size` bytes at `offset`, repeating reads interrupted by signals.
std::expected<std::size_t, core::IoError> read_at(int fd, char* buf, std::size_t size,
                                                  std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, buf, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(core::IoError::last_os_error());
  }
}

}  // namespace

std::string gzip_member(std::string_view content) {
  z_stream zs{};
  // Raw deflate: the header and trailer are written here, with exactly the fields we want.
  deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out = {'\x1f', '\x8b', '\x08', '\0', '\0', '\0', '\0', '\0', '\0', '\xff'};
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib counts input in a 32-bit field, so the content is fed in pieces of 1 MiB.
  constexpr std::size_t kStep = 1 << 20;
  char buf[64 * 1024];
  std::size_t at = 0;
  int ret = Z_OK;
  do {
    std::size_t step = std::min(kStep, content.size() - at);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data() + at));
    zs.avail_in = static_cast<uInt>(step);
    crc = crc32(crc, zs.next_in, zs.avail_in);
    at += step;
    // Z_FINISH goes with the last piece. Empty content reaches it in the first round with a step
    // of 0 and still gives a valid stream.
    int flush = at == content.size() ? Z_FINISH : Z_NO_FLUSH;
    // A full output buffer may mean that more output is waiting, so deflate is called again until
    // it leaves space.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      ret = deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  } while (ret != Z_STREAM_END);
  deflateEnd(&zs);
  put_le32(out, static_cast<std::uint32_t>(crc));
  // The trailer holds the length modulo 2^32: content of 5 GiB is recorded as 1 GiB.
  put_le32(out, static_cast<std::uint32_t>(content.size() & 0xffffffffu));
  return out;
}

std::expected<MemberScan, core::IoError> scan_members(int fd, std::uint64_t from,
                                                      std::uint64_t limit, std::size_t buffer,
                                                      MemberSink* sink, std::size_t max_members) {
  MemberScan scan;
  scan.valid_end = from;
  if (from >= limit) return scan;
  std::vector<char> in(buffer), out(buffer);
  z_stream zs{};
  // Adding 16 makes zlib accept the gzip format only and check the trailer, so Z_STREAM_END below
  // means that CRC and length matched.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    return std::unexpected(core::IoError::other("inflateInit2 failed"));
  }
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  std::uint64_t pos = from;  // file offset of the next byte to read
  bool started = false;      // the current member has consumed input
  for (;;) {
    if (zs.avail_in == 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer, limit - pos));
      std::size_t n = 0;
      if (want > 0) {
        auto got = read_at(fd, in.data(), want, pos);
        if (!got) return std::unexpected(got.error());
        n = *got;
      }
      if (n == 0) {
        // Running out of bytes between two members is a clean end; running out after a member has
        // taken input means it was cut short.
        if (started) {
          scan.damaged = true;
          scan.error = "unexpected end of file";
        }
        return scan;
      }
      pos += n;
      zs.next_in = reinterpret_cast<Bytef*>(in.data());
      zs.avail_in = static_cast<uInt>(n);
    }
    started = true;
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int ret = inflate(&zs, Z_NO_FLUSH);
    std::size_t produced = out.size() - zs.avail_out;
    // Content is handed over before the member's CRC has been checked. A sink that needs verified
    // data must hold it back until member_end().
    if (produced && sink) sink->data(std::string_view(out.data(), produced));
    if (ret == Z_STREAM_END) {
      // `pos` is the offset after everything read, including input not yet used. With 8192 bytes
      // read from offset 0 and 7192 left over, the member ended at 1000.
      scan.valid_end = pos - zs.avail_in;
      ++scan.members;
      if (sink) sink->member_end();
      if (scan.members >= max_members) return scan;
      // The reset keeps the unused input, so the next member starts from the bytes already in the
      // buffer.
      inflateReset(&zs);
      started = false;
      continue;
    }
    // Z_BUF_ERROR with no input left only asks for more bytes; with input left it counts as
    // damage.
    if (ret == Z_OK || (ret == Z_BUF_ERROR && zs.avail_in == 0)) continue;
    scan.damaged = true;
    scan.error = zs.msg ? zs.msg : "invalid gzip data";
    return scan;
  }
}

std::expected<std::optional<std::uint64_t>, core::IoError> find_complete_member(
    int fd, std::uint64_t from, std::uint64_t limit) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::vector<char> buf(kChunk);
  std::uint64_t pos = from;
  while (pos + 3 <= limit) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit - pos));
    auto got = read_at(fd, buf.data(), want, pos);
    if (!got) return std::unexpected(got.error());
    std::size_t n = *got;
    if (n < 3) break;
    for (std::size_t i = 0; i + 2 < n; ++i) {
      // These three bytes can also occur by chance inside compressed data, so a match is only a
      // candidate until a whole member decodes from it.
      if (buf[i] != '\x1f' || buf[i + 1] != '\x8b' || buf[i + 2] != '\x08') continue;
      auto one = scan_members(fd, pos + i, limit, 8192, nullptr, 1);
      if (!one) return std::unexpected(one.error());
      if (one->members == 1) return std::optional<std::uint64_t>(pos + i);
    }
    // A full chunk of 65536 bytes at offset 0 tests starts 0 to 65533, and the next chunk begins
    // at 65534. As n is at least 3 here, the position moves on every time.
    pos += n - 2;  // the last two bytes may start a header that the next chunk completes
  }
  return std::optional<std::uint64_t>();
}

}  // namespace nilvo::signal_server
