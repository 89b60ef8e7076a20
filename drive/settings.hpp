#pragma once
// The Drive client's settings: every environment variable of drive/, read here and nowhere else,
// at every call.
//
//   variable                 meaning                                  default
//   NILVO_GDRIVE_AUTH_URL    OAuth 2.0 authorization endpoint         kDefaultAuthUrl
//   NILVO_GDRIVE_TOKEN_URL   OAuth 2.0 token endpoint                 kDefaultTokenUrl
//   NILVO_GDRIVE_API_URL     Drive API v3 base (no trailing "/")      DRIVE_API_BASE
//   NILVO_GDRIVE_UPLOAD_URL  Drive upload base (no trailing "/")      kDefaultUploadUrl
//
//   NILVO_GDRIVE_CLIENT_ID      the OAuth client's id                   none
//   NILVO_GDRIVE_CLIENT_SECRET  the OAuth client's secret               none
//
// A value counts when it is valid UTF-8 and not blank; it is used trimmed, the URLs without a
// trailing "/". There is no built-in client: without both client values Drive is not available
// (drive_oauth_config, provider_available in client.hpp).

#include <optional>
#include <string>
#include <string_view>

namespace nilvo::drive {

inline constexpr std::string_view kDefaultAuthUrl = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr std::string_view kDefaultTokenUrl = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view DRIVE_API_BASE = "https://www.googleapis.com/drive/v3";
inline constexpr std::string_view kDefaultUploadUrl = "https://www.googleapis.com/upload/drive/v3/files";

std::string auth_url_setting();
std::string token_url_setting();
std::string api_url_setting();
std::string upload_url_setting();
std::optional<std::string> gdrive_client_id_setting();
std::optional<std::string> gdrive_client_secret_setting();

}  // namespace nilvo::drive
