// The session store's monthly archive files as found on disk after crashes, disk faults or
// edits: the gzip member scanner over any bytes and read buffer size, the search for the next
// complete member, and a whole rewrite. Members we wrote must scan back to their content; a
// rewrite leaves a file that scans whole.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "signal-server/history/archive.hpp"
#include "signal-server/history/archive_gzip.hpp"
#include "tests/testkit/scratch_dir.hpp"

namespace fs = std::filesystem;
using namespace nilvo::signal_server;

namespace {

// Counts the member_end() calls so that the checks can compare them with the number of members the
// scan reports.
struct Collect final : MemberSink {
  std::string bytes;
  std::size_t ends = 0;
  void data(std::string_view b) override { bytes += b; }
  void member_end() override { ++ends; }
};

// Gives the scanner a real descriptor without touching the disk. The write position is left at the
// end, which does no harm because the scanner reads at explicit offsets. A failure to set it up
// aborts, as the run would otherwise test the wrong bytes.
class MemFile {
 public:
  explicit MemFile(std::string_view bytes) : fd_(::memfd_create("nilvo-fuzz-archive", MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }
  ~MemFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

void scan_any(std::string_view bytes, std::size_t buffer) {
  MemFile f(bytes);
  Collect sink;
  auto scan = scan_members(f.fd(), 0, bytes.size(), buffer, &sink);
  // Damaged content is a normal result; an error here would mean that reading the memory file
  // failed.
  if (!scan) std::abort();
  if (scan->valid_end > bytes.size() || scan->members != sink.ends) std::abort();
  if (scan->damaged) {
    auto later = find_complete_member(f.fd(), scan->valid_end + 1, bytes.size());
    if (!later) std::abort();
    // A member found after the damage must lie strictly past valid_end, since read_for_rewrite
    // depends on that to make progress.
    if (*later && (**later <= scan->valid_end || **later >= bytes.size())) std::abort();
  }
}

// The input split at 0xFF bytes: each piece one member we write; the last piece a tail of
// whatever bytes follow them.
void scan_ours(std::string_view bytes, std::size_t buffer) {
  std::string file, content;
  std::size_t members = 0, start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The input "ab", FF, FF, "c" gives the members "ab" and "" and the raw tail "c".
    if (static_cast<unsigned char>(bytes[i]) != 0xFF) continue;
    const auto piece = bytes.substr(start, i - start);
    file += gzip_member(piece);
    content += piece;
    ++members;
    start = i + 1;
  }
  const std::uint64_t members_end = file.size();
  file += bytes.substr(start);
  MemFile f(file);
  Collect sink;
  auto scan = scan_members(f.fd(), 0, file.size(), buffer, &sink);
  // The tail can itself be a valid member, so the scan may find more members than were written,
  // but not fewer.
  if (!scan || scan->members < members || scan->valid_end < members_end) std::abort();
  // Only the beginning is compared, because decoded bytes of the tail may follow our content.
  if (sink.bytes.compare(0, content.size(), content) != 0) std::abort();
  // Without a tail, as when the input is empty or ends in FF, the result must match exactly.
  if (start == bytes.size() && (scan->damaged || scan->members != members || sink.bytes != content)) std::abort();
}

const fs::path& scratch() {
  static const nilvo::testkit::ScratchDir root("nilvo-fuzz-archive");
  return root.path();
}

void rewrite(std::string_view bytes) {
  const fs::path file = scratch() / "sessions-2026-01.jsonl.gz";
  {
    // The block closes the stream, so the bytes have left its buffer before the rewrite opens the
    // file.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto edit = [](const nlohmann::json& row) {
    if (row.is_object() && row.contains("drop")) return ArchiveEdit::drop();
    if (row.is_object() && row.contains("swap")) return ArchiveEdit::replace(R"({"swapped":true})");
    return ArchiveEdit::keep();
  };
  auto quiet = [](const std::string&) {};
  auto changed = rewrite_session_archives(scratch(), edit, quiet);
  // An error or a count of 0 is accepted, as arbitrary bytes may hold no rows or a line that is
  // not JSON. Once a row has changed, the file must be a single undamaged member that ends at its
  // last byte.
  if (changed && *changed > 0) {
    std::ifstream in(file, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    MemFile f(after);
    auto scan = scan_members(f.fd(), 0, after.size(), 4096, nullptr);
    if (!scan || scan->damaged || scan->members != 1 || scan->valid_end != after.size()) std::abort();
  }
  std::error_code ec;
  // Clears the directory after each input so that the next one starts with nothing left over.
  for (const auto& e : fs::directory_iterator(scratch(), ec)) fs::remove(e.path(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The low three bits of the first byte shift the second: 0x0B and 5 give 1 + (5 << 3) = 41, and
  // bits 3 and up then select scan_ours. The size runs from 1 to 32641; it must not be 0, or the
  // scanner would read nothing and take that for the end.
  const std::size_t buffer = 1 + (std::size_t{data[1]} << (data[0] & 7));
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch ((data[0] >> 3) % 3) {
    case 0: scan_any(bytes, buffer); break;
    case 1: scan_ours(bytes, buffer); break;
    default: rewrite(bytes); break;
  }
  return 0;
}
