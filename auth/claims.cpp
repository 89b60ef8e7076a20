/*
 * Turns the tokens of a token answer into the account's identity by reading each token's payload
 * claims as JSON. account_from_tokens runs decode_id_token on both tokens and merges the results,
 * while plan_text brings the plan claim down to one string. The functions work on their arguments
 * alone and share no state, and a token that cannot be read gives nothing instead of an error
 * text.
 */
#include "auth/claims.hpp"

#include "core/crypto.hpp"
#include "core/strict_json.hpp"

namespace nilvo::auth {

namespace {

// An array gives its first string item, so [7, "pro", "team"] gives "pro". If that first string is
// empty, the search stops there and the plan is none.
std::optional<std::string> plan_text(const core::JsonNode& v) {
  if (v.is_string()) return v.string.empty() ? std::nullopt : std::optional<std::string>(v.string);
  if (v.is_array()) {
    for (const auto& item : v.items) {
      if (item.is_string()) return item.string.empty() ? std::nullopt : std::optional<std::string>(item.string);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<AccountInfo> decode_id_token(std::string_view token) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(dot + 1);
  // With no second dot, find gives npos and substr keeps the whole rest, so "h.p" and "h.p.s" both
  // give "p".
  payload = payload.substr(0, payload.find('.'));
  auto bytes = core::base64url_decode(payload);
  if (!bytes) return std::nullopt;
  const std::string json = core::to_string(*bytes);

  std::string sub;
  std::optional<std::string> email, preferred_username, picture, plan;
  auto read = core::read_struct_text(
      json, core::JsonStructSpec{"Claims", false, core::UnknownFields::Skip},
      {core::default_field("sub", sub), core::optional_field("email", email),
       core::optional_field("preferred_username", preferred_username),
       core::custom_field("plan", false,
                          [&](const core::JsonNode& v) -> std::expected<void, core::JsonError> {
                            // A plan of another JSON type leaves the field empty, and the callback
                            // still succeeds, so the other claims are not lost with it.
                            plan = plan_text(v);
                            return {};
                          }),
       core::optional_field("picture", picture)});
  if (!read) return std::nullopt;

  AccountInfo info;
  info.subject = sub;
  if (preferred_username && !preferred_username->empty()) info.username = *preferred_username;
  else if (email) info.username = *email;
  else info.username = sub;
  info.email = std::move(email);
  info.picture = std::move(picture);
  info.plan = std::move(plan);
  return info;
}

AccountInfo account_from_tokens(const TokenResponse& response) {
  std::optional<AccountInfo> from_id;
  if (response.id_token) from_id = decode_id_token(*response.id_token);
  auto info = decode_id_token(response.access_token);
  if (!info) info = from_id;
  if (!info) return AccountInfo{"", "(unknown)", std::nullopt, std::nullopt, std::nullopt};
  if (from_id) {
    if (!info->email) info->email = from_id->email;
    if (!info->picture) info->picture = from_id->picture;
    if (!info->plan) info->plan = from_id->plan;
  }
  return *info;
}

std::string account_display_name(std::string_view username, const std::optional<std::string>& email) {
  std::string out(username);
  if (email && !email->empty() && *email != username) out += " <" + *email + ">";
  return out;
}

}  // namespace nilvo::auth
