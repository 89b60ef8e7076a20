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
  bool planned;  // known (its id resolves) but not offered
  std::string_view brand;  // "#rrggbb"
  bool path_style = false;  // the form's default
  bool needs_endpoint = false;
  bool needs_region = false;
  // The suggested endpoint; "{region}" stands for the profile's region. Empty: none.
  std::string_view endpoint_template = {};
};

std::span<const ProviderInfo> provider_catalogue();
// Exact, case-sensitive id.
const ProviderInfo* parse_provider_id(std::string_view id);
// "S3", "AzureBlob", "Gcs", "LocalMount", "GoogleDrive", "Other".
std::string_view provider_kind_name(ProviderKind kind);

}  // namespace nilvo::s3
