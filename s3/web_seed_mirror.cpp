/*
 * Finds a saved storage profile, uploads local files to it and collects a presigned GET URL for
 * each name. mirror_web_seeds() picks the profile, opens it and filters the paths, then passes the
 * connection and the files to upload_and_presign(). That function adds its results through
 * put_web_seed(), which keeps names unique.
 */
#include "s3/web_seed_mirror.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <boost/beast/core/string.hpp>

#include "core/env.hpp"
#include "s3/client.hpp"
#include "s3/providers.hpp"
#include "s3/sigv4.hpp"

namespace nilvo::s3 {

namespace fs = std::filesystem;

void put_web_seed(MirrorSeeds& seeds, std::string name, std::string url) {
  // Files a/x.txt and b/x.txt share a name and therefore an object key: the second upload replaces
  // the first, and one entry remains.
  std::erase_if(seeds, [&](const auto& e) { return e.first == name; });
  seeds.emplace_back(std::move(name), std::move(url));
}

bool presignable(const Profile& profile) {
  const auto* info = parse_provider_id(profile.provider_id);
  return info == nullptr || info->kind == ProviderKind::S3;
}

std::expected<MirrorSeeds, std::string> upload_and_presign(const StorageClient& integration,
                                                           const std::vector<MirrorFile>& files) {
  const TransferOptions options;
  // One client serves the whole batch.
  const Client client(integration.profile, integration.secret, nullptr, ConnectOptions::default_http_options());
  MirrorSeeds seeds;
  for (const auto& file : files) {
    const std::string key = integration.prefix.empty() ? file.name : integration.prefix + "/" + file.name;
    if (auto up = client.upload_file(file.path, key, options); !up) return std::unexpected(up.error());
    // Signed after the file's own upload with dates taken anew, so a long upload does not use up
    // the URL's lifetime.
    auto url = presigned_get_url(integration.profile, integration.secret, key, kMirrorPresignSeconds, amz_dates());
    if (!url) return std::unexpected(url.error());
    put_web_seed(seeds, file.name, std::move(*url));
  }
  return seeds;
}

std::expected<MirrorSeeds, std::string> mirror_web_seeds(const std::string& integration,
                                                         const std::vector<std::string>& paths,
                                                         std::string_view secret_prefix) {
  auto profiles = load_profiles();
  if (!profiles) return std::unexpected(profiles.error());
  const Profile* profile = nullptr;
  for (const auto& p : *profiles)
    if (boost::beast::iequals(p.name, integration) || p.id == integration) {
      // Points into `profiles`, which must stay unchanged until the function ends.
      profile = &p;
      break;
    }
  if (profile == nullptr) return std::unexpected("no S3 integration named '" + integration + "'");

  // A store without presigned URLs is not opened: what it lacks is said once the files are
  // counted.
  const bool can_presign = presignable(*profile);
  // A placeholder error, replaced only when the store can presign.
  std::expected<StorageClient, std::string> opened = std::unexpected(std::string());
  if (can_presign) {
    auto secret = load_secret(*profile);
    if (!secret) return std::unexpected(std::string(secret_prefix) + secret.error());
    opened = connect_profile(*profile, *secret);
    if (!opened) return std::unexpected(opened.error());
  }

  std::vector<MirrorFile> files;
  for (const auto& path : paths) {
    std::error_code ec;
    // With the error_code overload a path that is missing or cannot be examined is skipped instead
    // of throwing.
    if (!fs::is_regular_file(fs::path(path), ec)) continue;
    std::string name = fs::path(path).filename().string();
    if (!core::env::valid_utf8(name)) continue;
    files.push_back({std::move(name), path});
  }
  if (files.empty()) return std::unexpected(std::string("no regular files to mirror (folders aren't mirrored yet)"));
  // Must come before the call below: without presigning, `opened` still holds the placeholder and
  // has no value to dereference.
  if (!can_presign) return std::unexpected(std::string("web-seed mirroring needs an S3 backend (presigned URLs)"));
  return upload_and_presign(*opened, files);
}

}  // namespace nilvo::s3
