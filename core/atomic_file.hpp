// Whole-file reads and atomic whole-file replacement, and private per-user folders.
//
// write_file_atomic: the bytes go to a new temporary file in the target's folder (random
// name, O_CREAT|O_EXCL|O_NOFOLLOW, the requested mode), are flushed with fsync, the temporary
// file is renamed over the target and the folder is fsynced. A reader sees either the old
// or the new content, never a mix; on any failure the temporary file is removed and the
// target is unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>

namespace nilvo::core {

struct FileError {
  std::error_code code;  // the system's error (std::errc::no_such_file_or_directory, ...)
  std::string text;      // "<operation> <path>: <system message>"

  bool not_found() const { return code == std::errc::no_such_file_or_directory; }
};

template <class T>
using FileResult = std::expected<T, FileError>;

struct AtomicWriteOptions {
  mode_t mode = 0600;        // permissions of the new file (umask not applied)
  bool sync = true;          // fsync the file and its folder
};

FileResult<void> write_file_atomic(const std::filesystem::path& target,
                                   std::span<const std::uint8_t> bytes,
                                   AtomicWriteOptions options = {});
FileResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                   AtomicWriteOptions options = {});

// Whole file; fails with not_found() when missing. `max_bytes` guards against huge files
// (std::errc::file_too_large).
FileResult<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path,
                                                      std::uint64_t max_bytes = UINT64_MAX);
FileResult<std::string> read_file_text(const std::filesystem::path& path,
                                       std::uint64_t max_bytes = UINT64_MAX);

// Creates `dir` (and missing parents, 0700) when missing; refuses a symlink at `dir`
// (std::errc::too_many_symbolic_link_levels), a non-folder (not_a_directory), or a folder
// owned by another user (permission_denied); tightens the mode of an existing own folder
// to 0700.
FileResult<void> ensure_private_dir(const std::filesystem::path& dir);

// A new private folder with an unpredictable name inside `parent` (mkdtemp, 0700), e.g. for
// per-user temporary files. `prefix` starts the name.
FileResult<std::filesystem::path> make_private_temp_dir(const std::filesystem::path& parent,
                                                        std::string_view prefix);

}  // namespace nilvo::core
