/*
 * Reads the sign-in's two environment overrides, giving none for a blank value so that the
 * defaults apply.
 */
#include "auth/settings.hpp"

#include "core/env.hpp"
#include "core/text.hpp"

namespace nilvo::auth {

namespace {

std::optional<std::string> set_value(const char* name) {
  auto value = core::env::get(name);
  // The trim only tests for blankness: " x " comes back with its spaces.
  if (!value || core::trim_unicode_space(*value).empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> oidc_issuer_setting() { return set_value("NILVO_OIDC_ISSUER"); }
std::optional<std::string> oidc_client_id_setting() { return set_value("NILVO_OIDC_CLIENT_ID"); }

}  // namespace nilvo::auth
