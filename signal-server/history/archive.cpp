/*
 * Appends session rows to the archive files and rewrites those files, leaving the gzip decoding to
 * scan_members and find_complete_member. An append scans the existing file through PresentLines,
 * which shows where readable data stops and which new lines are already there, then adds one
 * member at the end. A rewrite collects the lines through ContentLines, asks the caller's edit
 * about each parsed row and swaps in a new file. Both sinks cut decoded bytes into lines with
 * LineSplitter, since a line can arrive in several pieces. The two public operations take the
 * lock; the helpers rely on it being held.
 */
#include "signal-server/history/archive.hpp"

#include "signal-server/history/archive_gzip.hpp"
#include "platform/unique_fd.hpp"
#include "signal-server/hub_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace nilvo::signal_server {

namespace fs = std::filesystem;

namespace {

// Closes now, reporting the error.
std::expected<void, core::IoError> close_now(platform::UniqueFd& fd) {
  if (int err = fd.close(); err != 0) return std::unexpected(core::IoError::from_errno(err));
  return {};
}

constexpr std::size_t kAppendScanBuffer = 8192;
constexpr std::size_t kRewriteReadBuffer = 32768;

std::unexpected<core::IoError> os_error() { return std::unexpected(core::IoError::last_os_error()); }

std::expected<std::uint64_t, core::IoError> file_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error();
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, core::IoError> sync(int fd) {
  if (::fsync(fd) != 0) return os_error();
  return {};
}

// A write may take fewer bytes than asked, so the loop drops what was accepted and goes on. A call
// that accepts 0 bytes is turned into an error, because retrying it could spin forever.
std::expected<void, core::IoError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) return std::unexpected(core::IoError::write_zero("failed to write whole buffer"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes a new directory entry durable (best effort: some file systems refuse to sync folders).
void sync_dir(const fs::path& dir) {
  // parent_path() of a bare file name is empty, which stands for the current directory.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Splits decoded content into lines; a line is complete once its line break was decoded.
class LineSplitter {
 public:
  template <class OnLine>
  void feed(std::string_view bytes, OnLine&& on_line) {
    // Feeding "ab" and then "c\nd" reports "abc\n" and keeps "d" for the next call. The reported
    // view points into carry_, which is cleared right after the callback, so a callback must copy
    // what it wants to keep.
    while (!bytes.empty()) {
      auto nl = bytes.find('\n');
      if (nl == std::string_view::npos) {
        carry_.append(bytes);
        return;
      }
      carry_.append(bytes.substr(0, nl + 1));
      on_line(std::string_view(carry_));
      carry_.clear();
      bytes.remove_prefix(nl + 1);
    }
  }
  std::string take_rest() { return std::exchange(carry_, {}); }
  void drop_rest() { carry_.clear(); }

 private:
  std::string carry_;
};

// While an append checks the file: which of the new lines complete members already hold.
class PresentLines final : public MemberSink {
 public:
  explicit PresentLines(const std::unordered_set<std::string_view>& wanted) : wanted_(wanted) {}
  void data(std::string_view bytes) override {
    splitter_.feed(bytes, [&](std::string_view line) {
      // Stores the view held by wanted_, which points into the caller's text, and not `line`,
      // whose bytes are gone after this callback.
      if (auto it = wanted_.find(line); it != wanted_.end()) pending_.push_back(*it);
    });
  }
  void member_end() override {
    // Lines count as present only here, once the member's trailer has been checked. Lines decoded
    // from a member that then proves torn stay in pending_ and are written again by the append.
    for (auto l : pending_) present_.insert(l);
    pending_.clear();
  }
  const std::unordered_set<std::string_view>& present() const { return present_; }

 private:
  const std::unordered_set<std::string_view>& wanted_;
  LineSplitter splitter_;
  std::vector<std::string_view> pending_;  // found in the member being decoded
  std::unordered_set<std::string_view> present_;
};

std::expected<void, core::IoError> append_one(const fs::path& path, const std::string& text,
                                              const ArchiveLog& log) {
  // The new lines; a line already held by a complete member is not written again.
  std::vector<std::string_view> lines;
  std::unordered_set<std::string_view> wanted;
  // Cuts the text after each line break, keeping the break in the line so that it compares equal
  // to what LineSplitter reports. "a\nb\n" gives "a\n" and "b\n".
  for (std::string_view rest = text; !rest.empty();) {
    auto nl = rest.find('\n');
    auto len = nl == std::string_view::npos ? rest.size() : nl + 1;
    lines.push_back(rest.substr(0, len));
    wanted.insert(rest.substr(0, len));
    rest.remove_prefix(len);
  }

  struct stat st {};
  // Must run before the open below, since O_CREAT would make every file look as if it had existed.
  // A permission error counts as existing: taking such a file for a new one would skip the scan
  // for torn bytes and repeated lines.
  bool existed = ::stat(path.c_str(), &st) == 0 || errno == EACCES || errno == EPERM;

  platform::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!file) return os_error();

  PresentLines present(wanted);
  if (existed) {
    auto length = file_length(file.get());
    if (!length) return std::unexpected(length.error());
    // `file` is open for writing only, so the scan needs a descriptor of its own.
    platform::UniqueFd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!reader) return os_error();
    auto scan = scan_members(reader.get(), 0, *length, kAppendScanBuffer, &present);
    if (!scan) return std::unexpected(scan.error());
    // With a file of 1000 bytes whose last complete member ends at 800, valid_end is 800 and bytes
    // 800 to 999 are in doubt. The search starts at 801 because a member starting at 800 has just
    // failed to decode.
    if (scan->valid_end < *length) {
      // Complete members after the damage: the damage is not a torn tail, and cutting there
      // would destroy archived rows that are in no other place. Leave the file alone.
      auto later = find_complete_member(reader.get(), scan->valid_end + 1, *length);
      if (!later) return std::unexpected(later.error());
      if (*later) {
        log(fmt::format("nilvo-signal: archive {}: damaged at byte {} ({}) but complete members "
                        "follow at byte {}; leaving the file as it is and not appending to it "
                        "(those rows stay in PostgreSQL)",
                        path.string(), scan->valid_end, scan->error, **later));
        return std::unexpected(core::IoError::other(
            fmt::format("archive {}: damaged in the middle at byte {}", path.string(),
                        scan->valid_end)));
      }
      (void)reader.close();
      log(fmt::format("nilvo-signal: archive {}: truncating {} torn trailing byte(s) left by an "
                      "interrupted append (those rows were never deleted from PostgreSQL)",
                      path.string(), *length - scan->valid_end));
      if (::ftruncate(file.get(), static_cast<off_t>(scan->valid_end)) != 0) return os_error();
      // The cut is made durable before new data goes where the torn bytes were.
      if (auto s = sync(file.get()); !s) return s;
    }
  }

  std::string fresh;
  std::size_t skipped = 0;
  for (auto l : lines) {
    // A line that occurs twice in the text is skipped twice when the file holds it, and written
    // twice when it does not.
    if (present.present().contains(l)) {
      ++skipped;
    } else {
      fresh.append(l);
      if (!l.ends_with('\n')) fresh += '\n';
    }
  }
  if (skipped) {
    log(fmt::format("nilvo-signal: archive {}: {} row(s) already archived by an earlier pass; "
                    "not writing them again",
                    path.string(), skipped));
  }

  // The file is not opened with O_APPEND and its position is still 0, so this seek is what keeps
  // the write from overwriting the first member. `end` is also the length to return to if the
  // write fails.
  off_t end = ::lseek(file.get(), 0, SEEK_END);
  if (end < 0) return os_error();
  // An existing file that already holds every line is left untouched, while a newly created one
  // gets a member even for empty text, so it does not stay at zero bytes.
  if (!fresh.empty() || !existed) {
    auto member = gzip_member(fresh);
    auto written = write_all(file.get(), member);
    if (written) written = sync(file.get());
    if (!written) {
      (void)::ftruncate(file.get(), end);
      (void)::fsync(file.get());
      return written;
    }
  }
  // Some file systems report a failed write only at close, so the result decides whether the
  // append succeeded. After such an error the caller keeps its rows, and a repeated append skips
  // the lines that did arrive.
  if (auto closed = close_now(file); !closed) return closed;
  if (!existed) sync_dir(path.parent_path());
  return {};
}

// The rewrite's reading of one file: every line read completely, member after member.
class ContentLines final : public MemberSink {
 public:
  void data(std::string_view bytes) override {
    splitter_.feed(bytes, [&](std::string_view line) { lines.emplace_back(line); });
  }
  // The file ended cleanly: a last line without a line break counts too.
  void finish() {
    // Runs only after an undamaged scan. The rest of a torn member must go through tear() instead,
    // or half a row would be taken for a whole one.
    if (auto rest = splitter_.take_rest(); !rest.empty()) lines.push_back(std::move(rest));
  }
  // A damaged member: its unfinished line is lost.
  void tear() { splitter_.drop_rest(); }

  std::vector<std::string> lines;

 private:
  LineSplitter splitter_;
};

bool blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// The process id and the counter keep names apart between processes and within one. Process 4242
// gets ".sessions-2026-01.jsonl.gz.tmp-4242-0" first. The leading dot also keeps a temporary file
// left by a crash out of the "sessions-" match in rewrite_session_archives.
std::string temp_name_for(const fs::path& path) {
  static std::atomic<std::uint64_t> sequence{0};
  auto name = path.filename().string();
  if (name.empty()) name = "archive";
  return fmt::format(".{}.tmp-{}-{}", name, ::getpid(), sequence.fetch_add(1));
}

// Reads `path` for a rewrite; damaged members are reported and skipped over.
std::expected<std::vector<std::string>, core::IoError> read_for_rewrite(const fs::path& path,
                                                                        const ArchiveLog& log) {
  platform::UniqueFd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!reader) return os_error();
  auto length = file_length(reader.get());
  if (!length) return std::unexpected(length.error());
  ContentLines content;
  std::uint64_t from = 0;
  // Each round resumes at a member found past the damage, so `from` grows and the loop ends. Lines
  // completed before the damage inside a broken member stay in `content`, unlike in PresentLines,
  // which waits for the end of the member.
  for (;;) {
    auto scan = scan_members(reader.get(), from, *length, kRewriteReadBuffer, &content);
    if (!scan) return std::unexpected(scan.error());
    if (!scan->damaged) {
      content.finish();
      break;
    }
    // Without this, the unfinished line would be joined to the first line of the next complete
    // member.
    content.tear();
    auto later = find_complete_member(reader.get(), scan->valid_end + 1, *length);
    if (!later) return std::unexpected(later.error());
    if (!*later) {
      log(fmt::format("nilvo-signal: archive {}: torn gzip tail ({}); anything past the tear was "
                      "already unreadable and is dropped by this rewrite",
                      path.string(), scan->error));
      break;
    }
    log(fmt::format("nilvo-signal: archive {}: damaged gzip member at byte {} ({}); the complete "
                    "members after it, from byte {}, are kept",
                    path.string(), scan->valid_end, scan->error, **later));
    from = **later;
  }
  return std::move(content.lines);
}

std::expected<void, core::IoError> replace_file(const fs::path& path, const std::string& content) {
  auto dir = path.parent_path();
  // The temporary file sits in the archive's own directory because rename replaces a file
  // atomically only within one file system.
  auto tmp = (dir.empty() ? fs::path(".") : dir) / temp_name_for(path);
  struct stat st {};
  // Carries the permission bits of the old archive over to its replacement, subject to the umask.
  mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  platform::UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!out) return os_error();
  auto done = write_all(out.get(), gzip_member(content));
  // The data is synced and closed before the rename, so the archive's name does not come to point
  // at content that could still be lost. Any failure up to and including the rename leaves the old
  // archive in place and removes the temporary file.
  if (done) done = sync(out.get());
  if (done) done = close_now(out);
  if (done && ::rename(tmp.c_str(), path.c_str()) != 0) done = os_error();
  if (!done) {
    ::unlink(tmp.c_str());
    return done;
  }
  sync_dir(dir);
  return {};
}

}  // namespace

void log_hub_line(const std::string& line) { hub_log(runtime::EventLevel::warning, line); }

std::string archive_file_name(std::int64_t connected_at) {
  using namespace std::chrono;
  std::int64_t day = connected_at / 86400;
  // Division truncates toward zero, so times before 1970 need one day less: -1 gives day 0 with
  // remainder -1, corrected to day -1, which is 1969-12-31 and lands in
  // "sessions-1969-12.jsonl.gz".
  if (connected_at % 86400 < 0) --day;  // floor
  year_month_day ymd{sys_days{days{day}}};
  return fmt::format("sessions-{:04}-{:02}.jsonl.gz", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()));
}

std::mutex& archive_lock() {
  static std::mutex lock;
  return lock;
}

std::expected<void, core::IoError> append_archive_files(
    const fs::path& dir, const std::map<std::string, std::string>& files, const ArchiveLog& log) {
  for (const auto& [name, text] : files) {
    // The lock is taken per file, so a rewrite can run between two files of one batch but not in
    // the middle of an append.
    std::lock_guard lock(archive_lock());
    if (auto r = append_one(dir / name, text, log); !r) return r;
  }
  return {};
}

std::expected<std::uint64_t, core::IoError> rewrite_session_archives(
    const fs::path& dir, const std::function<ArchiveEdit(const nlohmann::json& row)>& edit,
    const ArchiveLog& log) {
  // Held for the whole pass, so no append can add a row between reading a file and renaming its
  // replacement over it, which would lose that row.
  std::lock_guard lock(archive_lock());
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return 0;
    return std::unexpected(core::IoError::from_errno(ec.value()));
  }
  // Names are collected first because the rewrites below create and rename entries in this same
  // directory.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.starts_with("sessions-") && name.ends_with(".jsonl.gz")) files.push_back(it->path());
  }
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return 0;
    return std::unexpected(core::IoError::from_errno(ec.value()));
  }

  std::uint64_t count = 0;
  for (const auto& path : files) {
    auto lines = read_for_rewrite(path, log);
    if (!lines) return std::unexpected(lines.error());
    std::string content;
    std::uint64_t changes = 0;
    for (const auto& line : *lines) {
      if (blank(line)) continue;
      nlohmann::json row;
      try {
        row = nlohmann::json::parse(line);
      } catch (const nlohmann::json::exception& e) {  // parse_error, and out_of_range for a number too large
        // Stops before this file is replaced, so it stays as it was. Files handled earlier in the
        // loop keep their new content.
        return std::unexpected(core::IoError::other(
            fmt::format("archive {}: unparseable JSON line: {}", path.string(), e.what())));
      }
      auto decision = edit(row);
      switch (decision.kind) {
        case ArchiveEdit::Kind::Keep:
          content += line;
          if (!line.ends_with('\n')) content += '\n';
          break;
        case ArchiveEdit::Kind::Drop:
          ++changes;
          break;
        case ArchiveEdit::Kind::Replace:
          ++changes;
          content += decision.text;
          content += '\n';
          break;
      }
    }
    // A file without a dropped or replaced row is not written at all, so blank lines and damaged
    // members in it stay on disk.
    if (changes == 0) continue;
    // When every row is dropped, the file is still replaced, by one member with empty content.
    if (auto r = replace_file(path, content); !r) return std::unexpected(r.error());
    count += changes;
  }
  return count;
}

}  // namespace nilvo::signal_server
