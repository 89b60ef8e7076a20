#include "s3/web_seed_mirror.hpp"

#include <algorithm>

#include "s3/client.hpp"
#include "s3/providers.hpp"
#include "s3/sigv4.hpp"

namespace nilvo::s3 {

void put_web_seed(MirrorSeeds& seeds, std::string name, std::string url) {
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
  const Client client(integration.profile, integration.secret, nullptr, ConnectOptions::default_http_options());
  MirrorSeeds seeds;
  for (const auto& file : files) {
    const std::string key = integration.prefix.empty() ? file.name : integration.prefix + "/" + file.name;
    if (auto up = client.upload_file(file.path, key, options); !up) return std::unexpected(up.error());
    auto url = presigned_get_url(integration.profile, integration.secret, key, kMirrorPresignSeconds, amz_dates());
    if (!url) return std::unexpected(url.error());
    put_web_seed(seeds, file.name, std::move(*url));
  }
  return seeds;
}

}  // namespace nilvo::s3
