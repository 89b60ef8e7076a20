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

// Presigned URLs are S3's: a store of another kind (Google Drive, Azure, a folder) has none.
bool presignable(const std::string& integration) {
  auto profile = find_saved_integration(integration);
  if (!profile) return true;  // opening reports what is wrong
  const auto* info = s3::parse_provider_id(profile->provider_id);
  return info == nullptr || info->kind == s3::ProviderKind::S3;
}

}  // namespace

MirrorSeeds merge_web_seeds(MirrorSeeds earlier, const MirrorSeeds& later) {
  for (const auto& [name, url] : later) put_seed(earlier, name, url);
  return earlier;
}

std::expected<MirrorSeeds, std::string> mirror_send_to_s3(const std::string& integration,
                                                          const std::vector<std::string>& paths,
                                                          const std::function<void(std::string_view)>& note) {
  // An integration that cannot presign opens only as far as its record, which is said once
  // the files are counted.
  const bool drive = !presignable(integration);
  std::expected<s3::Integration, std::string> opened = std::unexpected(std::string());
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
  const s3::Client client(opened->profile, opened->secret, nullptr, s3::ConnectOptions::default_http_options());
  MirrorSeeds seeds;
  for (const auto& entry : entries) {
    const std::string key = opened->prefix.empty() ? entry.name : opened->prefix + "/" + entry.name;
    if (auto up = client.upload_file(entry.path, key, options); !up) return std::unexpected(up.error());
    auto url = s3::presigned_get_url(opened->profile, opened->secret, key, kMirrorPresignSeconds, s3::amz_dates());
    if (!url) return std::unexpected(url.error());
    put_seed(seeds, entry.name, std::move(*url));
  }
  return seeds;
}

}  // namespace nilvo::cli
