#pragma once
// The journal of one multipart upload, so that a killed upload resumes: which upload, of which
// local file (size and modification time), in which parts, and the ETag of every part the
// server acknowledged. Stored as JSON through the profile-file writer (sealed while the profile
// key is held), one file per (bucket, key, source).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::s3 {

struct MpJournal {
  std::string bucket;
  std::string key;
  std::string source;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t part_size = 0;
  std::string upload_id;
  std::map<std::uint32_t, std::string> parts;  // part number -> ETag (as the server sent it)

  friend bool operator==(const MpJournal&, const MpJournal&) = default;
};

std::string journal_to_json(const MpJournal& journal);
std::expected<MpJournal, std::string> parse_journal(std::string_view bytes);

// <dir>/<hex of SHA-256 over bucket, key and source>.json
std::filesystem::path journal_path(const std::filesystem::path& dir, std::string_view bucket,
                                   std::string_view key, std::string_view source);
// None when there is no journal (or an unreadable one, which is then ignored).
std::optional<MpJournal> load_journal(const std::filesystem::path& path);
std::expected<void, std::string> write_journal(const std::filesystem::path& path, const MpJournal& journal);
void remove_journal(const std::filesystem::path& path);

}  // namespace nilvo::s3
