/*
 * Picks a naming rule by the provider's kind and passes on that rule's error text, or nothing when
 * the name fits or no rule applies.
 */
#include "s3/bucket_names.hpp"

#include "core/text.hpp"
#include "s3/azure_store.hpp"
#include "s3/providers.hpp"
#include "s3/sigv4.hpp"

namespace nilvo::s3 {

std::optional<std::string> profile_bucket_error(const Profile& profile) {
  const auto name = core::trim_unicode_space(profile.bucket);
  if (name.empty()) return std::nullopt;
  const auto* info = parse_provider_id(profile.provider_id);
  // An id that parse_provider_id gives no entry for is held to the S3 rule, not let through
  // unchecked.
  switch (info ? info->kind : ProviderKind::S3) {
    case ProviderKind::S3:
    case ProviderKind::Gcs:
      return bucket_name_error(name);
    case ProviderKind::AzureBlob:
      return container_name_error(name);
    case ProviderKind::LocalMount:
    case ProviderKind::GoogleDrive:
    case ProviderKind::Other:
      break;
  }
  return std::nullopt;
}

}  // namespace nilvo::s3
