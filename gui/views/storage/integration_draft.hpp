#pragma once
// The integration editor's working copy and its rules: what a provider's form shows, the
// validation that decides whether Save is offered, the provider's defaults, and the record a
// draft saves as.

#include "s3/profiles.hpp"
#include "s3/providers.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::gui::views::storage {

struct IntegrationDraft {
  std::string name, provider_id, endpoint, region, bucket, access_key, secret, prefix;
  std::optional<std::string> id;  // the saved record edited; none for a new one
  std::optional<std::string> error;
  bool secret_touched = false, path_style = false, allow_http = false, checksum = false;
  bool busy = false, dirty = false, focus_name = false, signin_waiting = false;
  std::optional<bool> test_result;
  // The sign-in's address while it waits, shown with a copy button (a browser may not open).
  std::optional<std::string> signin_url;
};

// What the form of a provider shows (an unknown id shows every row).
struct DraftForm {
  bool google_drive = false;
  bool needs_endpoint = true, needs_region = true, needs_credentials = true, needs_access_key = true;
  bool secret_multiline = false, supports_checksum = false;
  std::string bucket_label, access_key_label, secret_label;  // translated
};
DraftForm draft_form(std::string_view provider_id);

// The first failing rule's message (translated), none when the draft may be saved or tested.
std::optional<std::string> validate_draft(const IntegrationDraft& draft);

// A new draft on the first offered provider.
IntegrationDraft new_draft(bool drive_available);
IntegrationDraft draft_from_profile(const s3::Profile& profile);
// The chosen provider's defaults: path style, and the endpoint template when none is typed.
void provider_changed(IntegrationDraft& draft);
// After the region was edited (it read `before`): an endpoint that is empty or still the one
// suggested for the old region follows the new one; a typed endpoint stays.
void region_changed(IntegrationDraft& draft, const std::string& before);
// The record: texts trimmed, the prefix also of "/", a new id for a new draft.
s3::Profile profile_from_draft(const IntegrationDraft& draft);
// Whether a provider is offered: Google Drive only with its client configured.
bool provider_available(std::string_view id, bool drive_available);

}  // namespace nilvo::gui::views::storage
