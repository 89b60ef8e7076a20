#include "s3/journal.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <system_error>

#include "core/crypto.hpp"
#include "core/sealed.hpp"
#include "core/strict_json.hpp"

namespace nilvo::s3 {

std::string journal_to_json(const MpJournal& j) {
  nlohmann::ordered_json parts = nlohmann::ordered_json::array();
  for (const auto& [n, etag] : j.parts) parts.push_back({{"number", n}, {"etag", etag}});
  const nlohmann::ordered_json doc = {{"bucket", j.bucket},       {"key", j.key},
                                      {"source", j.source},       {"size", j.size},
                                      {"mtime_ns", j.mtime_ns},   {"part_size", j.part_size},
                                      {"upload_id", j.upload_id}, {"parts", parts}};
  return doc.dump();
}

namespace {

// A whole number within [0, max]; anything else (a fraction, a sign, a larger value, another
// type) is refused rather than converted.
std::uint64_t whole_number(const nlohmann::json& v, const char* what, std::uint64_t max) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    throw std::invalid_argument(std::string(what) + " is not a whole number");
  }
  const auto n = v.get<std::uint64_t>();
  if (n > max) throw std::invalid_argument(std::string(what) + " is too large");
  return n;
}

}  // namespace

std::expected<MpJournal, std::string> parse_journal(std::string_view bytes) {
  auto doc = core::parse_json(bytes);
  if (!doc) return std::unexpected(doc.error().text());
  try {
    MpJournal j;
    j.bucket = doc->at("bucket").get<std::string>();
    j.key = doc->at("key").get<std::string>();
    j.source = doc->at("source").get<std::string>();
    j.size = whole_number(doc->at("size"), "size", UINT64_MAX / 2);
    const auto& mtime = doc->at("mtime_ns");
    if (!mtime.is_number_integer() || (mtime.is_number_unsigned() && mtime.get<std::uint64_t>() > INT64_MAX)) {
      throw std::invalid_argument("mtime_ns is not an integer");
    }
    j.mtime_ns = mtime.get<std::int64_t>();
    j.part_size = whole_number(doc->at("part_size"), "part_size", UINT64_MAX / 2);
    j.upload_id = doc->at("upload_id").get<std::string>();
    if (j.part_size == 0 || j.upload_id.empty()) return std::unexpected("journal: bad part size or upload id");
    const std::uint64_t count = (j.size + j.part_size - 1) / j.part_size;
    if (count > 10000) return std::unexpected("journal: more than 10000 parts");
    for (const auto& p : doc->at("parts")) {
      const auto n = static_cast<std::uint32_t>(whole_number(p.at("number"), "part number", UINT32_MAX));
      if (n == 0 || n > count) return std::unexpected("journal: part number out of range");
      if (!j.parts.emplace(n, p.at("etag").get<std::string>()).second)
        return std::unexpected("journal: a part is listed twice");
    }
    return j;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("journal: ") + e.what());
  } catch (const std::invalid_argument& e) {
    return std::unexpected(std::string("journal: ") + e.what());
  }
}

std::filesystem::path journal_path(const std::filesystem::path& dir, std::string_view bucket,
                                   std::string_view key, std::string_view source) {
  std::string id;
  for (const auto part : {bucket, key, source}) {
    id += std::to_string(part.size());
    id += ':';
    id += part;
  }
  const auto digest = core::sha256(std::string_view(id));
  return dir / (core::hex_encode(core::ByteView(digest.data(), 16)) + ".json");
}

std::optional<MpJournal> load_journal(const std::filesystem::path& path) {
  auto bytes = core::read_sealed_file(path);
  if (!bytes || !*bytes) return std::nullopt;
  auto j = parse_journal(**bytes);
  if (!j) return std::nullopt;
  return std::move(*j);
}

std::expected<void, std::string> write_journal(const std::filesystem::path& path, const MpJournal& journal) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("create " + path.parent_path().string() + ": " + ec.message());
  auto written = core::write_profile_file(path, journal_to_json(journal));
  if (!written) return std::unexpected(written.error().display());
  return {};
}

void remove_journal(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace nilvo::s3
