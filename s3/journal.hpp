#pragma once
// The journal of one multipart upload, so that an interrupted upload (a failed part or
// completion, a crash, a restart) carries on with the same upload: which multipart upload
// belongs to which local file (its size and modification time) and object key. It names no
// parts: the parts already stored are asked of the server when the upload resumes.
//
// One file per (profile id, object key) in the folder `s3_multipart` of the profile folder,
// named by the SHA-256 of "<profile id>|<key>" (so the name reveals neither), written through
// the profile-file writer (sealed while the profile key is held). Compact JSON, members in this
// order: {"v":1,"endpoint":…,"bucket":…,"key":…,"upload_id":…,"size":…,"part_size":…,
// "mtime_ns":…}; `mtime_ns` is an integer of up to 128 bits, read and compared exactly.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::s3 {

__extension__ using MtimeNs = unsigned __int128;

struct MpJournal {
  std::uint32_t v = 1;
  std::string endpoint;  // the profile's endpoint as stored (may be empty)
  std::string bucket;
  std::string key;
  std::string upload_id;
  std::uint64_t size = 0;       // of the local file when the upload started
  std::uint64_t part_size = 0;
  MtimeNs mtime_ns = 0;         // its modification time, ns since 1970 (0: unknown)

  friend bool operator==(const MpJournal&, const MpJournal&) = default;
};

std::string journal_to_json(const MpJournal& journal);
// All eight members required, each once, of their types (numbers unsigned whole numbers in
// range); other members are skipped.
std::expected<MpJournal, std::string> parse_journal(std::string_view bytes);

// Whether a stored journal still belongs to the file: same size, part size and modification
// time (the file name binds the profile and the key already).
bool journal_fits(const MpJournal& journal, std::uint64_t size, std::uint64_t part_size, MtimeNs mtime_ns);

// A file's modification time in nanoseconds since 1970; 0 when it cannot be read or lies before.
MtimeNs file_mtime_ns(const std::filesystem::path& path);

// <dir>/<hex SHA-256 of "<profile id>|<key>">.json, the folder made (with its parents) first;
// none when it cannot be made (the upload then runs without a journal).
std::optional<std::filesystem::path> journal_path(const std::filesystem::path& dir, std::string_view profile_id,
                                                  std::string_view key);
// None when there is no journal, or one that cannot be read (sealed without the key held,
// malformed): treated as absent.
std::optional<MpJournal> load_journal(const std::filesystem::path& path);
// Errors: "write journal: <why>".
std::expected<void, std::string> write_journal(const std::filesystem::path& path, const MpJournal& journal);
// Every failure, a missing file included, is ignored.
void remove_journal(const std::filesystem::path& path);

}  // namespace nilvo::s3
