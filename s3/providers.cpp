/*
 * Keeps the storage providers in one constant table and answers lookups against it. Callers walk
 * the table as a span or resolve an id to a pointer into it; both refer to static storage, so they
 * stay valid for the whole run and need no freeing. The other two functions use no shared state:
 * one names a kind, the other fills a region into an endpoint template such as the table's rows
 * carry.
 */
#include "s3/providers.hpp"

#include <array>

namespace nilvo::s3 {
namespace {

using K = ProviderKind;
// Rows are filled by position, and a row that stops early takes the defaults of ProviderInfo. The
// length is written out: raise it with each added row, since a length above the row count leaves
// entries whose empty id would match an empty lookup.
constexpr std::array<ProviderInfo, 16> kCatalogue{{
    {"amazon-s3", "Amazon S3", K::S3, false, "#ff9900", false, false, true},
    {"minio", "MinIO", K::S3, false, "#c72e49", true, true, false},
    {"wasabi", "Wasabi", K::S3, false, "#01cd3e", false, false, true, "https://s3.{region}.wasabisys.com"},
    {"digitalocean-spaces", "DigitalOcean Spaces", K::S3, false, "#0080ff", false, false, true,
     "https://{region}.digitaloceanspaces.com"},
    {"storj", "Storj", K::S3, false, "#2683ff", true, false, false, "https://gateway.storjshare.io"},
    {"lyve-cloud", "Lyve Cloud", K::S3, false, "#00b2a9", false, true, true, "https://s3.{region}.lyvecloud.seagate.com"},
    {"ibm-cos", "IBM Cloud Object Storage", K::S3, false, "#0f62fe", false, true, true,
     "https://s3.{region}.cloud-object-storage.appdomain.cloud"},
    {"qumulo-s3", "Qumulo S3", K::S3, false, "#1f3a93", true, true, false},
    {"other-s3", "Other S3-compatible", K::S3, false, "#6b7280", true, true, false},
    {"azure-blob", "Azure Blob Storage", K::AzureBlob, false, "#0078d4", false, false, false},
    {"google-cloud", "Google Cloud Storage", K::Gcs, false, "#4285f4", false, false, false},
    {"local-mount", "Desktop / mounted storage (NAS)", K::LocalMount, false, "#64748b", true, false, false},
    {"google-drive", "Google Drive", K::GoogleDrive, false, "#1fa463", false, false, false},
    {"dropbox", "Dropbox", K::Other, true, "#0061ff"},
    {"onedrive", "OneDrive / SharePoint", K::Other, true, "#0364b8"},
    {"box", "Box", K::Other, true, "#0061d5"},
}};

}  // namespace

std::span<const ProviderInfo> provider_catalogue() { return kCatalogue; }

const ProviderInfo* parse_provider_id(std::string_view id) {
  for (const auto& p : kCatalogue)
    if (p.id == id) return &p;
  return nullptr;
}

std::string_view provider_kind_name(ProviderKind kind) {
  switch (kind) {
    case K::S3: return "S3";
    case K::AzureBlob: return "AzureBlob";
    case K::Gcs: return "Gcs";
    case K::LocalMount: return "LocalMount";
    case K::GoogleDrive: return "GoogleDrive";
    case K::Other: return "Other";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Other";
}

std::string endpoint_with_region(std::string_view endpoint_template, std::string_view region) {
  constexpr std::string_view kPlaceholder = "{region}";
  std::string out;
  out.reserve(endpoint_template.size());
  // "a{region}b" with region "x" appends "a" and "x", moves `at` to 9, then finds nothing more and
  // appends the tail "b".
  for (std::size_t at = 0;;) {
    const auto found = endpoint_template.find(kPlaceholder, at);
    if (found == std::string_view::npos) {
      out.append(endpoint_template.substr(at));
      return out;
    }
    out.append(endpoint_template.substr(at, found - at));
    out.append(region);
    at = found + kPlaceholder.size();
  }
}

}  // namespace nilvo::s3
