/*
 * Finds an issuer's endpoints, posts token requests and turns the JSON answers into structs.
 * start_signin takes the settings from oidc_config, makes the HTTP client and loads the discovery
 * document. post_token_request then serves both the code exchange and the refresh, handing a 2xx
 * body to parse_token_response and the body of another status to token_error_body. Failures travel
 * as text, and an optional flag tells the caller that no reply came.
 */
#include "auth/oidc.hpp"

#include "auth/settings.hpp"
#include "core/crypto.hpp"
#include "core/strict_json.hpp"

namespace nilvo::auth {

namespace {

constexpr core::JsonStructSpec object_spec(std::string_view name) {
  return core::JsonStructSpec{name, false, core::UnknownFields::Skip};
}

}  // namespace

OidcConfig oidc_config() {
  OidcConfig config;
  config.issuer = oidc_issuer_setting().value_or(std::string(kDefaultIssuer));
  while (!config.issuer.empty() && config.issuer.back() == '/') config.issuer.pop_back();
  config.client_id = oidc_client_id_setting().value_or(std::string(kDefaultClientId));
  return config;
}

std::expected<Discovery, std::string> parse_discovery(std::string_view body) {
  Discovery d;
  auto read = core::read_struct_text(body, object_spec("Discovery"),
                                     {core::required_field("authorization_endpoint", d.authorization_endpoint),
                                      core::required_field("token_endpoint", d.token_endpoint),
                                      core::optional_field("device_authorization_endpoint",
                                                           d.device_authorization_endpoint)});
  if (!read) return std::unexpected(read.error().text());
  return d;
}

boost::asio::awaitable<std::expected<Discovery, std::string>> fetch_discovery(const OidcConfig& config,
                                                                              const SigninHttp& http,
                                                                              bool* unreachable) {
  const std::string url = config.issuer + "/.well-known/openid-configuration";
  auto getting = signin_get(http, url);
  auto reply = co_await std::move(getting);
  if (!reply) {
    // A fault in the Body stage means the issuer had begun to answer, so the unreachable flag is
    // left alone.
    if (reply.error().stage == net::HttpClientError::Stage::Body)
      co_return std::unexpected("OIDC discovery parse: " + reply.error().text);
    // The flag is raised here but never cleared, so the caller must start it at false. refresh()
    // can use one flag for discovery and the token request because it returns as soon as discovery
    // fails.
    if (unreachable) *unreachable = true;
    co_return std::unexpected("OIDC discovery (" + url + "): " + reply.error().text);
  }
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected("OIDC discovery (" + url + "): HTTP " + status_text(reply->status));
  auto doc = parse_discovery(reply->body);
  if (!doc) co_return std::unexpected("OIDC discovery parse: " + doc.error());
  co_return std::move(*doc);
}

boost::asio::awaitable<std::expected<SigninStart, std::string>> start_signin() {
  SigninStart start;
  start.config = oidc_config();
  auto http = signin_http_client();
  if (!http) co_return std::unexpected(http.error());
  // The client is moved into start before the await, since fetch_discovery holds references to
  // start's members while it is suspended.
  start.http = std::move(*http);
  auto discovering = fetch_discovery(start.config, start.http);
  auto discovery = co_await std::move(discovering);
  if (!discovery) co_return std::unexpected(discovery.error());
  start.discovery = std::move(*discovery);
  co_return std::move(start);
}

std::expected<TokenResponse, std::string> parse_token_response(std::string_view body) {
  TokenResponse t;
  auto read = core::read_struct_text(body, object_spec("TokenResponse"),
                                     {core::required_field("access_token", t.access_token),
                                      core::optional_field("refresh_token", t.refresh_token),
                                      core::optional_field("id_token", t.id_token),
                                      core::optional_field("expires_in", t.expires_in)});
  if (!read) {
    // The access token may have been filled in before another member failed the read, so it is
    // wiped before the error goes back.
    core::secure_zero(t.access_token);
    return std::unexpected(read.error().text());
  }
  return t;
}

std::optional<std::string> token_error_body(std::string_view body) {
  std::string error;
  std::optional<std::string> description;
  auto read = core::read_struct_text(body, object_spec("ErrorBody"),
                                     {core::required_field("error", error),
                                      core::optional_field("error_description", description)});
  if (!read) return std::nullopt;
  // With "invalid_grant" and the description "expired" the text is "invalid_grant: expired". An
  // empty description counts as absent, so the error then stands without a colon.
  if (!description || description->empty()) return error;
  return error + ": " + *description;
}

boost::asio::awaitable<std::expected<TokenResponse, std::string>> post_token_request(std::string url,
                                                                                     const Form& form,
                                                                                     const SigninHttp& http,
                                                                                     bool* unreachable) {
  auto posting = signin_post_form(http, std::move(url), form);
  auto reply = co_await std::move(posting);
  if (!reply) {
    // A refusal whose body was cut short is still a refusal: its status says so, not the body.
    if (refused_cut_short(reply.error())) co_return std::unexpected("token endpoint: HTTP " + status_text(reply.error().status));
    if (reply.error().stage == net::HttpClientError::Stage::Body) co_return std::unexpected("token parse: " + reply.error().text);
    if (unreachable) *unreachable = true;
    co_return std::unexpected("token endpoint: " + reply.error().text);
  }
  if (reply->status < 200 || reply->status > 299) {
    // An OAuth refusal reads, for instance, "token endpoint: invalid_grant: expired (HTTP 400 Bad
    // Request)". A body of another form leaves only the status.
    if (auto oauth = token_error_body(lossy_utf8(reply->body)))
      co_return std::unexpected("token endpoint: " + *oauth + " (HTTP " + status_text(reply->status) + ")");
    co_return std::unexpected("token endpoint: HTTP " + status_text(reply->status));
  }
  auto parsed = parse_token_response(reply->body);
  // The raw body still holds the tokens as text, so it is wiped once the parse is done with it,
  // whether or not that succeeded.
  core::secure_zero(reply->body);
  if (!parsed) co_return std::unexpected("token parse: " + parsed.error());
  co_return std::move(*parsed);
}

}  // namespace nilvo::auth
