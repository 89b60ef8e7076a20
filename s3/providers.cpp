#include "s3/providers.hpp"

#include "s3/settings.hpp"

#include <array>

namespace nilvo::s3 {
namespace {

using K = ProviderKind;
constexpr std::array<ProviderInfo, 16> kCatalogue{{
    {"amazon-s3", "Amazon S3", K::S3, false},
    {"minio", "MinIO", K::S3, false},
    {"wasabi", "Wasabi", K::S3, false},
    {"digitalocean-spaces", "DigitalOcean Spaces", K::S3, false},
    {"storj", "Storj", K::S3, false},
    {"lyve-cloud", "Lyve Cloud", K::S3, false},
    {"ibm-cos", "IBM Cloud Object Storage", K::S3, false},
    {"qumulo-s3", "Qumulo S3", K::S3, false},
    {"other-s3", "Other S3-compatible", K::S3, false},
    {"azure-blob", "Azure Blob Storage", K::AzureBlob, false},
    {"google-cloud", "Google Cloud Storage", K::Gcs, false},
    {"local-mount", "Desktop / mounted storage (NAS)", K::LocalMount, false},
    {"google-drive", "Google Drive", K::GoogleDrive, false},
    {"dropbox", "Dropbox", K::Other, true},
    {"onedrive", "OneDrive / SharePoint", K::Other, true},
    {"box", "Box", K::Other, true},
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
  return "Other";
}

bool provider_available(std::string_view id) {
  if (id != "google-drive") return true;
  return gdrive_client_id_setting().has_value() && gdrive_client_secret_setting().has_value();
}

}  // namespace nilvo::s3
