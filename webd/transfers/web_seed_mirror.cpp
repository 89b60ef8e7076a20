#include "webd/transfers/web_seed_mirror.hpp"

#include <boost/beast/core/string.hpp>

#include <filesystem>
#include <system_error>

#include "core/env.hpp"
#include "s3/profiles.hpp"

namespace nilvo::webd {

namespace fs = std::filesystem;

std::expected<s3::MirrorSeeds, std::string> mirror_web_seeds(const std::string& integration,
                                                             const std::vector<std::string>& paths) {
  auto profiles = s3::load_profiles();
  if (!profiles) return std::unexpected(profiles.error());
  const s3::Profile* profile = nullptr;
  for (const auto& p : *profiles)
    if (boost::beast::iequals(p.name, integration) || p.id == integration) {
      profile = &p;
      break;
    }
  if (profile == nullptr) return std::unexpected("no S3 integration named '" + integration + "'");

  // A store without presigned URLs is not opened: what it lacks is said once the files are
  // counted.
  const bool presignable = s3::presignable(*profile);
  std::expected<s3::StorageClient, std::string> opened = std::unexpected(std::string());
  if (presignable) {
    auto secret = s3::load_secret(*profile);
    if (!secret) return std::unexpected(secret.error());
    opened = s3::connect_profile(*profile, *secret);
    if (!opened) return std::unexpected(opened.error());
  }

  std::vector<s3::MirrorFile> files;
  for (const auto& path : paths) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(path), ec)) continue;
    std::string name = fs::path(path).filename().string();
    if (!core::env::valid_utf8(name)) continue;
    files.push_back({std::move(name), path});
  }
  if (files.empty()) return std::unexpected(std::string("no regular files to mirror (folders aren't mirrored yet)"));
  if (!presignable) return std::unexpected(std::string("web-seed mirroring needs an S3 backend (presigned URLs)"));
  return s3::upload_and_presign(*opened, files);
}

}  // namespace nilvo::webd
