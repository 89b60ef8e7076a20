#pragma once
// Putting a finished file under its final name, and the names a second copy takes.
//
// move_no_replace: the file takes its final name only while nothing is there; whatever took
// that name in the meantime (another program's file, a link, a folder) stays as it was and
// the move fails with EEXIST. renameat2(RENAME_NOREPLACE) where the file system has it, else
// a hard link and the old name unlinked (a link fails on an existing name too), else, on file
// systems with neither (some network and FAT ones), a look and then a rename.
//
// numbered_name: the name of the n-th copy beside a taken one, "<stem> (<n>)[.<ext>]". The
// extension is what follows the last "." unless that dot starts the name: "notes.txt" gives
// "notes (1).txt", "archive.tar.gz" "archive.tar (1).gz", ".env" ".env (1)", "notes" "notes (1)",
// "notes." "notes (1).". Received transfers have always been named so.

#include "core/io_error.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace nilvo::core {

// `from` in the folder `from_dir` to `to` in `to_dir` (folder descriptors, or AT_FDCWD for
// paths relative to the working folder). 0 on success, else the errno (EEXIST when `to` exists).
int move_no_replace_at(int from_dir, const char* from, int to_dir, const char* to);

// The path form; the error's os_code() is EEXIST when `to` exists.
IoResult<void> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// A name that would pass the 255 bytes a file name may have keeps its number and extension and
// gives up the end of its stem, cut at a character boundary.
std::string numbered_name(std::string_view name, std::uint64_t n);

// The hidden name a file is written under beside `name` until it is placed: "." + name + "." +
// `tag` + `suffix`, with `name` cut at a character boundary so that the whole fits the 255 bytes
// a file name may have (a name of 244 bytes, valid on its own, must not fail for its partial).
inline constexpr std::size_t kFileNameMax = 255;
std::string partial_name(std::string_view name, std::string_view tag, std::string_view suffix);

// The name a companion file of a received file (its partial file, its resume journal and the
// journal's temporary file) takes beside it: the file's name `leaf` followed by `suffix`. A leaf
// so long that its longest companion (".nilvo-resume.tmp") would not fit 255 bytes is cut at a
// character boundary and marked with "~" and 16 hex digits of its BLAKE3 hash, so that all its
// companions can be made and two long names that differ only at their end keep theirs apart.
std::string companion_name(std::string_view leaf, std::string_view suffix);
// The companion `suffix` of `destination`, in the destination's own folder.
std::filesystem::path companion_path(const std::filesystem::path& destination, std::string_view suffix);
// The same as a plain string (companion_path(destination, suffix).native()), made without
// taking the path apart: for the checks a receive makes for every file it reserves.
std::string companion_native(const std::filesystem::path& destination, std::string_view suffix);

// Whether anything is at `path` (a file, a folder, a link, dangling or not); a failed look counts
// as nothing there.
bool exists_nofollow(const std::filesystem::path& path);

}  // namespace nilvo::core
