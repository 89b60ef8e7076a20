#pragma once
// The catalogue of storage providers an integration can be made for, in its fixed order.

#include <optional>
#include <span>
#include <string>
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

// An endpoint template with every "{region}" (exact bytes, matches not overlapping, scanned left
// to right) replaced by `region` as given: no trimming, no escaping, never scanned again. An
// empty template (a provider without one) gives the empty text.
//   endpoint_with_region("https://s3.{region}.wasabisys.com", "eu-central-1")
//     == "https://s3.eu-central-1.wasabisys.com"
std::string endpoint_with_region(std::string_view endpoint_template, std::string_view region);

}  // namespace nilvo::s3
