#pragma once
// Monthly session archive files: "sessions-YYYY-MM.jsonl.gz" in the archive directory, each a
// chain of gzip members holding one JSON line per archived session row.
//
// Two operations touch them, serialised by one process-wide lock (`archive_lock`): the archive
// pass appends one member per month and batch (`append_archive_files`), and the operators'
// erasure rewrites whole files (`rewrite_session_archives`). Both are blocking file work: run
// them on the blocking pool. Both survive a crash in the middle of a write:
// - an append first cuts away the torn tail an interrupted append left, and rolls its own
//   member back when its write fails;
// - an append never writes a line again that a complete member of the file already holds (a
//   batch whose rows were archived but not deleted from the table is archived once only);
// - damage in the middle of a file (complete members after it) is never cut away: such a file
//   is left as it is, reported, and refused for appends; a rewrite keeps the members after it;
// - a rewrite writes a temporary file and renames it over the archive.

#include "core/io_error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace nilvo::signal_server {

// Receives log lines (without the line break); the default emits them as the hub's events.
using ArchiveLog = std::function<void(const std::string& line)>;
void log_hub_line(const std::string& line);

// "sessions-YYYY-MM.jsonl.gz" for the UTC month of a Unix time.
std::string archive_file_name(std::int64_t connected_at);

// Serialises all archive file work of the process.
std::mutex& archive_lock();

struct ArchiveEdit {
  enum class Kind { Keep, Drop, Replace };
  Kind kind = Kind::Keep;
  std::string text;  // Replace: the new line (without its line break)

  static ArchiveEdit keep() { return {}; }
  static ArchiveEdit drop() { return {Kind::Drop, {}}; }
  static ArchiveEdit replace(std::string line) { return {Kind::Replace, std::move(line)}; }
};

// Appends, for each (file name, text) in name order, one gzip member holding the text's lines
// (complete archive lines, each ending with a line break) to that file in `dir`. Stops at the
// first failing file; earlier files keep their new member.
std::expected<void, core::IoError> append_archive_files(
    const std::filesystem::path& dir, const std::map<std::string, std::string>& files,
    const ArchiveLog& log = log_hub_line);

// Rewrites every archive file in `dir` for which `edit` drops or replaces a row; returns the
// number of rows dropped or replaced. A missing directory is 0 rows.
std::expected<std::uint64_t, core::IoError> rewrite_session_archives(
    const std::filesystem::path& dir,
    const std::function<ArchiveEdit(const nlohmann::json& row)>& edit,
    const ArchiveLog& log = log_hub_line);

}  // namespace nilvo::signal_server
