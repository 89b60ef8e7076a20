/*
 * Each call reads the environment afresh and keeps nothing, with one helper giving the four URLs a
 * fallback while the two client values may come back empty.
 */
#include "drive/settings.hpp"

#include "core/env.hpp"
#include "core/text.hpp"

namespace nilvo::drive {

namespace {

std::string url_setting(const char* name, std::string_view fallback) {
  auto value = core::env::get_nonempty(name);
  // The view points into `value` or at the default, so `value` must outlive the copy returned
  // below. "x/v3//" becomes "x/v3".
  std::string_view url = value ? std::string_view(*value) : fallback;
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

std::string auth_url_setting() { return url_setting("NILVO_GDRIVE_AUTH_URL", kDefaultAuthUrl); }
std::string token_url_setting() { return url_setting("NILVO_GDRIVE_TOKEN_URL", kDefaultTokenUrl); }
std::string api_url_setting() { return url_setting("NILVO_GDRIVE_API_URL", DRIVE_API_BASE); }
std::string upload_url_setting() { return url_setting("NILVO_GDRIVE_UPLOAD_URL", kDefaultUploadUrl); }
std::optional<std::string> gdrive_client_id_setting() { return core::env::get_nonempty("NILVO_GDRIVE_CLIENT_ID"); }
std::optional<std::string> gdrive_client_secret_setting() { return core::env::get_nonempty("NILVO_GDRIVE_CLIENT_SECRET"); }

}  // namespace nilvo::drive
