#pragma once
// The Drive client's settings: every environment variable of drive/, read here and nowhere else,
// at every call.
//
//   variable                 meaning                                  default
//   NILVO_GDRIVE_AUTH_URL    OAuth 2.0 authorization endpoint         kDefaultAuthUrl
//   NILVO_GDRIVE_TOKEN_URL   OAuth 2.0 token endpoint                 kDefaultTokenUrl
//   NILVO_GDRIVE_API_URL     Drive API v3 base (no trailing "/")      kDefaultApiUrl
//   NILVO_GDRIVE_UPLOAD_URL  Drive upload base (no trailing "/")      kDefaultUploadUrl
//
// A value counts when it is valid UTF-8 and not blank; it is used trimmed, without a trailing
// "/". The OAuth client itself (NILVO_GDRIVE_CLIENT_ID, NILVO_GDRIVE_CLIENT_SECRET) is read by
// s3/settings.hpp, which also decides whether Google Drive is offered at all. There is no built-in
// client: without both values Drive is not available.

#include <string>
#include <string_view>

namespace nilvo::drive {

inline constexpr std::string_view kDefaultAuthUrl = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr std::string_view kDefaultTokenUrl = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kDefaultApiUrl = "https://www.googleapis.com/drive/v3";
inline constexpr std::string_view kDefaultUploadUrl = "https://www.googleapis.com/upload/drive/v3/files";

std::string auth_url_setting();
std::string token_url_setting();
std::string api_url_setting();
std::string upload_url_setting();

}  // namespace nilvo::drive
