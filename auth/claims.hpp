#pragma once
// Who the account is, read from the tokens of a token answer that this client received
// directly from the issuer over TLS. The claims key the local profile and are shown; they grant
// nothing (the services check the bearer token themselves), so the signature is not looked at.

#include "auth/oidc.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace nilvo::auth {

struct AccountInfo {
  std::string subject;  // may be empty
  std::string username;
  std::optional<std::string> email;
  std::optional<std::string> picture;
  std::optional<std::string> plan;
};

// The user name, then " <email>" when an email is known, not empty and not the user name.
std::string account_display_name(std::string_view username, const std::optional<std::string>& email);

// The payload claims of one JSON Web Token (header and payload; later pieces ignored), or none
// when it cannot be read.
std::optional<AccountInfo> decode_id_token(std::string_view token);

// The access token decides subject and username; the ID token fills email, picture and plan
// where the access token has none, or stands in for an unreadable access token. Never fails:
// the worst case is an empty subject and the username "(unknown)".
AccountInfo account_from_tokens(const TokenResponse& response);

}  // namespace nilvo::auth
