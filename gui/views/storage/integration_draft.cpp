#include "gui/views/storage/integration_draft.hpp"

#include "core/text.hpp"
#include "gui/app/i18n.hpp"

namespace nilvo::gui::views::storage {

namespace {

using s3::ProviderKind;

std::string trimmed(std::string_view text) { return std::string(core::trim_unicode_space(text)); }

bool is_drive(const s3::ProviderInfo* row) { return row != nullptr && row->kind == ProviderKind::GoogleDrive; }

}  // namespace

bool provider_available(std::string_view id, bool drive_available) { return id != "google-drive" || drive_available; }

DraftForm draft_form(std::string_view provider_id) {
  DraftForm f;
  const s3::ProviderInfo* row = s3::parse_provider_id(provider_id);
  const ProviderKind kind = row != nullptr ? row->kind : ProviderKind::S3;
  f.google_drive = is_drive(row);
  if (row != nullptr) {
    f.needs_endpoint = !f.google_drive && row->needs_endpoint;
    f.needs_region = !f.google_drive && row->needs_region;
    f.needs_credentials = !f.google_drive && kind != ProviderKind::LocalMount;
    f.needs_access_key = !f.google_drive && (kind == ProviderKind::S3 || kind == ProviderKind::AzureBlob);
    f.secret_multiline = kind == ProviderKind::Gcs;
    f.supports_checksum = kind == ProviderKind::S3;
  }
  f.bucket_label = row == nullptr || (kind != ProviderKind::AzureBlob && kind != ProviderKind::LocalMount)
                       ? tr_or("s3.label_bucket", "Bucket")
                   : kind == ProviderKind::AzureBlob ? tr("s3.label_container")
                                                     : tr("s3.label_folder_path");
  f.access_key_label = row != nullptr && kind == ProviderKind::AzureBlob ? tr("s3.label_account_name")
                                                                         : tr_or("s3.label_access_key", "Access key");
  if (row == nullptr) {
    f.secret_label = tr_or("s3.label_secret_key", "Secret key");
  } else if (f.google_drive) {
    f.secret_label = tr_or("s3.label_google_signin", "Google sign-in");
  } else if (kind == ProviderKind::AzureBlob) {
    f.secret_label = tr("s3.label_account_key");
  } else if (kind == ProviderKind::Gcs) {
    f.secret_label = tr("s3.label_service_json");
  } else {
    f.secret_label = tr_or("s3.label_secret_key", "Secret key");
  }
  return f;
}

std::optional<std::string> validate_draft(const IntegrationDraft& d) {
  if (trimmed(d.name).empty()) return tr("s3.err_name");
  const s3::ProviderInfo* row = s3::parse_provider_id(d.provider_id);
  if (row == nullptr) return tr("s3.err_provider");
  const bool secret_given = d.secret_touched && !d.secret.empty();
  if (is_drive(row)) {
    if (d.id || secret_given) return std::nullopt;
    return tr_or("s3.gdrive_err_signin_needed", "Sign in with Google to create this integration.");
  }
  if (trimmed(d.bucket).empty()) return tr("s3.err_bucket");
  const std::string endpoint = trimmed(d.endpoint);
  if (row->needs_endpoint && endpoint.empty()) return tr("s3.err_endpoint");
  if (endpoint.starts_with("http://") && !d.allow_http)
    return tr_or("s3.err_http_requires_opt_in", "Enable “Allow http://” to use an unencrypted endpoint.");
  if ((row->kind == ProviderKind::S3 || row->kind == ProviderKind::AzureBlob) && trimmed(d.access_key).empty())
    return tr_or("s3.err_access_key", "An access key is required for this provider.");
  if (row->kind == ProviderKind::LocalMount || d.id || secret_given) return std::nullopt;
  return tr_or("s3.err_secret", "A secret or credential is required for this provider.");
}

namespace {

// The provider's endpoint for `region`: a template that names the region gives nothing until a
// region is typed (not a host with an empty label in it).
std::string suggested_endpoint(const s3::ProviderInfo& row, const std::string& region) {
  if (region.empty() && row.endpoint_template.find("{region}") != std::string_view::npos) return {};
  return s3::endpoint_with_region(row.endpoint_template, region);
}

}  // namespace

IntegrationDraft new_draft(bool drive_available) {
  IntegrationDraft d;
  for (const auto& row : s3::provider_catalogue()) {
    if (row.planned || !provider_available(row.id, drive_available)) continue;
    d.provider_id = std::string(row.id);
    d.endpoint = suggested_endpoint(row, "");
    d.path_style = row.path_style;
    break;
  }
  d.focus_name = true;
  return d;
}

IntegrationDraft draft_from_profile(const s3::Profile& p) {
  IntegrationDraft d;
  d.id = p.id;
  d.name = p.name;
  d.provider_id = p.provider_id;
  d.endpoint = p.endpoint;
  d.region = p.region;
  d.bucket = p.bucket;
  d.access_key = p.access_key;
  d.prefix = p.prefix;
  d.path_style = p.path_style;
  d.allow_http = p.allow_http;
  d.checksum = p.checksum;
  d.focus_name = true;
  return d;
}

void provider_changed(IntegrationDraft& d) {
  const s3::ProviderInfo* row = s3::parse_provider_id(d.provider_id);
  if (row == nullptr) return;
  d.path_style = row->path_style;
  if (trimmed(d.endpoint).empty()) d.endpoint = suggested_endpoint(*row, trimmed(d.region));
  d.dirty = true;
  d.test_result.reset();
}

void region_changed(IntegrationDraft& d, const std::string& before) {
  const s3::ProviderInfo* row = s3::parse_provider_id(d.provider_id);
  if (row == nullptr) return;
  const std::string endpoint = trimmed(d.endpoint);
  if (!endpoint.empty() && endpoint != suggested_endpoint(*row, trimmed(before))) return;
  d.endpoint = suggested_endpoint(*row, trimmed(d.region));
}

s3::Profile profile_from_draft(const IntegrationDraft& d) {
  s3::Profile p = s3::profile_from_fields({.id = d.id.value_or(std::string()),
                                           .name = d.name,
                                           .provider_id = d.provider_id,
                                           .endpoint = d.endpoint,
                                           .region = d.region,
                                           .bucket = d.bucket,
                                           .access_key = d.access_key,
                                           .prefix = d.prefix,
                                           .path_style = d.path_style,
                                           .allow_http = d.allow_http,
                                           .checksum = d.checksum});
  if (is_drive(s3::parse_provider_id(d.provider_id))) p.bucket = "Google Drive";
  return p;
}

}  // namespace nilvo::gui::views::storage
