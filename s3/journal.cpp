/*
 * Turns the record of a multipart upload into compact JSON and back, and keeps it in one file per
 * profile and key. journal_path picks the file, load_journal reads and parses it, journal_fits
 * tells whether it still matches the local file, and write_journal and remove_journal store or
 * drop it. The modification time needs 128 bits, so it has its own writer and reader of digits.
 */
#include "s3/journal.hpp"

#include <sys/stat.h>

#include <system_error>

#include "core/atomic_file.hpp"
#include "core/crypto.hpp"
#include "core/sealed.hpp"
#include "core/strict_json.hpp"
#include "core/text.hpp"

namespace nilvo::s3 {
namespace {

// std::to_string has no overload for 128-bit integers. Digits come out lowest first and are put in
// front: 120 grows as "0", "20", "120". Zero would skip the loop and leave an empty text, hence
// its own case.
std::string u128_text(MtimeNs v) {
  if (v == 0) return "0";
  std::string digits;
  while (v != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return digits;
}

// The byte offset of a reader position (line from 1, column = bytes consumed on that line).
std::size_t offset_of(std::string_view text, core::JsonPos pos) {
  std::size_t at = 0;
  for (std::size_t line = 1; line < pos.line; ++line) {
    const auto nl = text.find('\n', at);
    if (nl == std::string_view::npos) return text.size();
    at = nl + 1;
  }
  return std::min(text.size(), at + pos.column);
}

// A number as written: plain decimal digits that fit 128 bits, nothing else (no sign,
// fraction or exponent).
std::expected<MtimeNs, core::JsonError> read_u128(std::string_view text, const core::JsonNode& v) {
  if (!v.is_number()) return std::unexpected(core::json_invalid_type(v, "u128"));
  // The digits are cut out of the source text, so the value passes through no narrower number
  // type.
  const auto from = offset_of(text, v.begin);
  const auto to = offset_of(text, v.end);
  const std::string_view literal = text.substr(from, to > from ? to - from : 0);
  if (literal.empty()) return std::unexpected(core::json_invalid_value(v, "u128"));
  MtimeNs n = 0;
  constexpr MtimeNs kMax = ~MtimeNs{0};
  for (const char c : literal) {
    if (c < '0' || c > '9') return std::unexpected(core::json_invalid_value(v, "u128"));
    const auto digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, as unsigned overflow would wrap silently. With a maximum of 255
    // and the digit 6 the bound is 249 / 10 = 24, so 25 is refused, since 256 would not fit; with
    // the digit 5 the bound is 25 and 255 passes.
    if (n > (kMax - digit) / 10) return std::unexpected(core::json_invalid_value(v, "u128"));
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

std::string journal_to_json(const MpJournal& j) {
  std::string out = "{\"v\":" + std::to_string(j.v);
  out += ",\"endpoint\":" + core::json_quote(j.endpoint);
  out += ",\"bucket\":" + core::json_quote(j.bucket);
  out += ",\"key\":" + core::json_quote(j.key);
  out += ",\"upload_id\":" + core::json_quote(j.upload_id);
  out += ",\"size\":" + std::to_string(j.size);
  out += ",\"part_size\":" + std::to_string(j.part_size);
  out += ",\"mtime_ns\":" + u128_text(j.mtime_ns) + "}";
  return out;
}

std::expected<MpJournal, std::string> parse_journal(std::string_view bytes) {
  auto doc = core::parse_json_strict(bytes);
  if (!doc) return std::unexpected("journal: " + doc.error().text());
  if (!doc->is_object()) return std::unexpected(std::string("journal: not an object"));
  MpJournal j;
  auto read = core::read_struct(
      *doc, {.name = "MpJournal", .allow_array_form = false},
      {core::required_field("v", j.v), core::required_field("endpoint", j.endpoint),
       core::required_field("bucket", j.bucket), core::required_field("key", j.key),
       core::required_field("upload_id", j.upload_id), core::required_field("size", j.size),
       core::required_field("part_size", j.part_size),
       core::custom_field("mtime_ns", true, [&](const core::JsonNode& v) -> std::expected<void, core::JsonError> {
         auto n = read_u128(bytes, v);
         if (!n) return std::unexpected(n.error());
         j.mtime_ns = *n;
         return {};
       })});
  if (!read) return std::unexpected("journal: " + read.error().text_with_path());
  return j;
}

// A changed part size would shift the bytes that each part number stands for, so the stored parts
// could not be reused.
bool journal_fits(const MpJournal& j, std::uint64_t size, std::uint64_t part_size, MtimeNs mtime_ns) {
  return j.size == size && j.part_size == part_size && j.mtime_ns == mtime_ns;
}

MtimeNs file_mtime_ns(const std::filesystem::path& path) {
  struct stat st{};
  // A negative time must be caught before the cast below, which would turn it into a huge unsigned
  // number.
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  // Widened before the multiplication: 5 s and 7 ns give 5000000007.
  return static_cast<MtimeNs>(st.st_mtim.tv_sec) * 1000000000u + static_cast<MtimeNs>(st.st_mtim.tv_nsec);
}

std::optional<std::filesystem::path> journal_path(const std::filesystem::path& dir, std::string_view profile_id,
                                                  std::string_view key) {
  if (dir.empty()) return std::nullopt;
  // A folder that is there keeps its mode; one made here is private.
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec) && !core::ensure_private_dir(dir)) return std::nullopt;
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  const std::string name = std::string(profile_id) + "|" + std::string(key);
  const auto digest = core::sha256(std::string_view(name));
  // The digest has a fixed length and no "/", so a long key or one with folders still gives one
  // plain file name.
  return dir / (core::hex_encode(core::ByteView(digest.data(), digest.size())) + ".json");
}

std::optional<MpJournal> load_journal(const std::filesystem::path& path) {
  auto bytes = core::read_sealed_file(path);
  // The outer test catches a failed read, the inner one a read that found nothing to return.
  if (!bytes || !*bytes) return std::nullopt;
  auto j = parse_journal(**bytes);
  if (!j) return std::nullopt;
  return std::move(*j);
}

std::expected<void, std::string> write_journal(const std::filesystem::path& path, const MpJournal& journal) {
  auto written = core::write_profile_file(path, journal_to_json(journal));
  if (!written) return std::unexpected("write journal: " + written.error().display());
  return {};
}

void remove_journal(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace nilvo::s3
