#pragma once
// The sign-in client's settings: every environment variable of auth/, read here and nowhere else.
//
//   variable              meaning                                      default                  read
//   NILVO_OIDC_ISSUER     OpenID Connect issuer of a new sign-in,      kDefaultIssuer           each sign-in
//                         used as written (no trim)
//   NILVO_OIDC_CLIENT_ID  public client id of a new sign-in            "nilvo-native"           each sign-in
//
// A value counts as set only when it is valid UTF-8, not empty and not made of Unicode white
// space only.

#include <optional>
#include <string>
#include <string_view>

namespace nilvo::auth {

// The service's identity server realm.
inline constexpr std::string_view kDefaultIssuer = "https://id.nilvo.app/realms/nilvo";
inline constexpr std::string_view kDefaultClientId = "nilvo-native";

std::optional<std::string> oidc_issuer_setting();
std::optional<std::string> oidc_client_id_setting();

}  // namespace nilvo::auth
