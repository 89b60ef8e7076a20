#pragma once
// The catalogue of storage providers an integration can be made for, in its fixed order.

#include <optional>
#include <span>
#include <string_view>

namespace nilvo::s3 {

enum class ProviderKind { S3, AzureBlob, Gcs, LocalMount, GoogleDrive, Other };

struct ProviderInfo {
  std::string_view id;
  std::string_view name;
  ProviderKind kind;
  bool planned;
};

std::span<const ProviderInfo> provider_catalogue();
// Exact, case-sensitive id.
const ProviderInfo* parse_provider_id(std::string_view id);
// "S3", "AzureBlob", "Gcs", "LocalMount", "GoogleDrive", "Other".
std::string_view provider_kind_name(ProviderKind kind);
// False only for google-drive without NILVO_GDRIVE_CLIENT_ID and NILVO_GDRIVE_CLIENT_SECRET.
bool provider_available(std::string_view id);

}  // namespace nilvo::s3
