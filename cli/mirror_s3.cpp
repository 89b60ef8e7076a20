#include "cli/mirror_s3.hpp"

#include <filesystem>
#include <system_error>

#include "cli/s3_commands.hpp"
#include "core/env.hpp"
#include "s3/providers.hpp"
#include "s3/sigv4.hpp"

namespace nilvo::cli {
namespace {

namespace fs = std::filesystem;

struct MirrorEntry {
  std::string name;
  std::string path;
};

void put_seed(MirrorSeeds& seeds, std::string name, std::string url) {
  std::erase_if(seeds, [&](const auto& e) { return e.first == name; });
  seeds.emplace_back(std::move(name), std::move(url));
}

bool is_drive(const std::string& integration) {
  auto profile = find_saved_integration(integration);
  if (!profile) return false;
  const auto* info = s3::parse_provider_id(profile->provider_id);
  return info != nullptr && info->kind == s3::ProviderKind::GoogleDrive;
}

}  // namespace

MirrorSeeds merge_web_seeds(MirrorSeeds earlier, const MirrorSeeds& later) {
  for (const auto& [name, url] : later) put_seed(earlier, name, url);
  return earlier;
}

std::expected<MirrorSeeds, std::string> mirror_send_to_s3(const std::string& integration,
                                                          const std::vector<std::string>& paths,
                                                          const std::function<void(std::string_view)>& note) {
  // A Drive integration opens only as far as its record: it cannot presign, which is said once
  // the files are counted.
  const bool drive = is_drive(integration);
  std::expected<OpenedIntegration, std::string> opened = std::unexpected(std::string());
  if (!drive) {
    opened = open_saved_integration(integration);
    if (!opened) return std::unexpected(opened.error());
  }
  std::vector<MirrorEntry> entries;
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

  const s3::TransferOptions options;
  MirrorSeeds seeds;
  for (const auto& entry : entries) {
    const std::string key = opened->prefix.empty() ? entry.name : opened->prefix + "/" + entry.name;
    if (auto up = opened->client->upload_file(entry.path, key, options); !up) return std::unexpected(up.error());
    auto url = s3::presigned_get_url(opened->profile, opened->secret, key, kMirrorPresignSeconds, s3::amz_dates());
    if (!url) return std::unexpected(url.error());
    put_seed(seeds, entry.name, std::move(*url));
  }
  return seeds;
}

}  // namespace nilvo::cli
