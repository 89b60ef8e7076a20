#include "cli/mirror_s3.hpp"

#include <filesystem>
#include <system_error>

#include "cli/s3_commands.hpp"
#include "core/env.hpp"

namespace nilvo::cli {
namespace {

namespace fs = std::filesystem;

// Presigned URLs are S3's: a store of another kind (Google Drive, Azure, a folder) has none.
bool presignable(const std::string& integration) {
  auto profile = find_saved_integration(integration);
  return !profile || s3::presignable(*profile);  // opening reports what is wrong
}

}  // namespace

MirrorSeeds merge_web_seeds(MirrorSeeds earlier, const MirrorSeeds& later) {
  for (const auto& [name, url] : later) s3::put_web_seed(earlier, name, url);
  return earlier;
}

std::expected<MirrorSeeds, std::string> mirror_send_to_s3(const std::string& integration,
                                                          const std::vector<std::string>& paths,
                                                          const std::function<void(std::string_view)>& note) {
  // An integration that cannot presign opens only as far as its record, which is said once
  // the files are counted.
  const bool drive = !presignable(integration);
  std::expected<s3::StorageClient, std::string> opened = std::unexpected(std::string());
  if (!drive) {
    opened = read_saved_s3_secret(integration);
    if (!opened) return std::unexpected(opened.error());
  }
  std::vector<s3::MirrorFile> entries;
  for (const auto& path : paths) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(path), ec)) {
      note("note: --mirror-s3 skips '" + path + "' (folders aren't mirrored yet)\n");
      continue;
    }
    std::string name = fs::path(path).filename().string();
    if (!core::env::valid_utf8(name)) return std::unexpected("bad file name: " + path);
    entries.push_back({std::move(name), path});
  }
  if (entries.empty()) return std::unexpected(std::string("--mirror-s3: no regular files to mirror"));
  note("mirroring " + std::to_string(entries.size()) + " file(s) to S3 '" + integration + "'…\n");
  if (drive) return std::unexpected(std::string("web-seed mirroring needs an S3 backend (presigned URLs)"));

  return s3::upload_and_presign(*opened, entries);
}

}  // namespace nilvo::cli
