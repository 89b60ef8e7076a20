// The token side of the Drive client and the one request procedure.

#include "drive/client.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "auth/signin_http.hpp"
#include "core/crypto.hpp"
#include "core/strict_json.hpp"
#include "core/text.hpp"
#include "drive/settings.hpp"
#include "runtime/clock.hpp"

namespace nilvo::drive {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct DriveClient::State {
  OAuthConfig config;
  std::string refresh_token;
  std::shared_ptr<net::HttpClient> http;
  DriveEndpoints endpoints;
  DriveTimings timings;

  std::mutex token_mutex;  // held across a refresh
  std::optional<std::string> access_token;
  Clock::time_point expiry{};

  struct Entry {
    std::string id;
    bool is_folder = false;
  };
  mutable std::mutex folder_cache_mutex;
  std::unordered_map<std::string, Entry> folder_cache;
  std::mutex folder_lock;  // folder creation
};

std::expected<OAuthConfig, std::string> drive_oauth_config() {
  auto id = gdrive_client_id_setting();
  auto secret = gdrive_client_secret_setting();
  if (!id || !secret)
    return std::unexpected(std::string(
        "Google Drive is not configured in this build: set NILVO_GDRIVE_CLIENT_ID and NILVO_GDRIVE_CLIENT_SECRET (a "
        "Google OAuth \"Desktop app\" client — see docs/GDRIVE.md) and restart."));
  return OAuthConfig{std::move(*id), std::move(*secret)};
}

bool provider_available(std::string_view id) { return id != "google-drive" || drive_oauth_config().has_value(); }

DriveEndpoints endpoints_from_settings() { return {api_url_setting(), upload_url_setting(), token_url_setting()}; }

// --- reply reading -------------------------------------------------------------------------------

std::string truncate_text(std::string_view text) {
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size() && chars < 600) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    i = std::min(text.size(), i + len);
    ++chars;
  }
  return std::string(text.substr(0, i));
}

std::string http_error_text(std::string_view label, long status, std::string_view body) {
  return std::string(label) + ": HTTP " + auth::status_text(status) + " " + truncate_text(core::lossy_utf8(body));
}

std::expected<std::string, std::string> checked_body(const net::HttpClientResponse& reply, std::string_view label) {
  if (reply.status < 200 || reply.status > 299) return std::unexpected(http_error_text(label, reply.status, reply.body));
  return core::lossy_utf8(reply.body);
}

namespace {

std::string parse_error(std::string_view label, std::string_view what, std::string_view body) {
  return std::string(label) + " parse: " + std::string(what) + " " + truncate_text(body);
}

// The body as one JSON object.
std::expected<json, std::string> json_object(const net::HttpClientResponse& reply, std::string_view label) {
  auto body = checked_body(reply, label);
  if (!body) return std::unexpected(body.error());
  try {
    json value = json::parse(*body);
    if (!value.is_object()) return std::unexpected(parse_error(label, "expected a JSON object", *body));
    return value;
  } catch (const json::exception& e) {
    return std::unexpected(parse_error(label, e.what(), *body));
  }
}

// A member that must be text (required) or text/null/absent (optional).
std::expected<std::optional<std::string>, std::string> text_member(const json& object, const char* name, bool required) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) {
    if (required) return std::unexpected("missing field `" + std::string(name) + "`");
    return std::optional<std::string>{};
  }
  if (!it->is_string()) return std::unexpected("invalid type for `" + std::string(name) + "`, expected a string");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

namespace {

// A Drive object read strictly: a member given twice, a missing `id` or `name` and a value of
// the wrong type are decode errors (the JSON reader's own texts); other members are skipped.
core::JsonStructSpec drive_object(std::string_view name) { return {name, false, core::UnknownFields::Skip}; }

std::expected<void, core::JsonError> read_meta(const core::JsonNode& v, FileMeta& meta) {
  return core::read_struct(v, drive_object("FileMeta"),
                           {core::required_field("id", meta.id), core::required_field("name", meta.name),
                            core::optional_field("mimeType", meta.mime_type), core::optional_field("size", meta.size),
                            core::optional_field("modifiedTime", meta.modified_time)});
}

// The checked body of a reply parsed strictly, and read by `read`; a fault is "<label> parse:
// <the reader's text> <body>".
std::expected<void, std::string> read_reply(const net::HttpClientResponse& reply, std::string_view label,
                                            const std::function<std::expected<void, core::JsonError>(const core::JsonNode&)>& read) {
  auto body = checked_body(reply, label);
  if (!body) return std::unexpected(body.error());
  auto node = core::parse_json_strict(*body);
  if (!node) return std::unexpected(parse_error(label, node.error().text_with_path(), *body));
  if (auto done = read(*node); !done) return std::unexpected(parse_error(label, done.error().text_with_path(), *body));
  return {};
}

}  // namespace

std::expected<FileMeta, std::string> drive_read_meta(const net::HttpClientResponse& reply, std::string_view label) {
  FileMeta meta;
  if (auto read = read_reply(reply, label, [&](const core::JsonNode& v) { return read_meta(v, meta); }); !read)
    return std::unexpected(read.error());
  return meta;
}

std::expected<std::string, std::string> drive_read_id(const net::HttpClientResponse& reply, std::string_view label) {
  std::string id;
  auto read = read_reply(reply, label, [&](const core::JsonNode& v) {
    return core::read_struct(v, drive_object("IdOnly"), {core::required_field("id", id)});
  });
  if (!read) return std::unexpected(read.error());
  return id;
}

std::expected<std::pair<std::vector<FileMeta>, std::string>, std::string> read_file_list(
    const net::HttpClientResponse& reply, std::string_view label) {
  std::pair<std::vector<FileMeta>, std::string> out;
  std::optional<std::string> token;
  auto read = read_reply(reply, label, [&](const core::JsonNode& v) {
    const auto files = core::custom_field("files", false, [&](const core::JsonNode& list) -> std::expected<void, core::JsonError> {
      if (list.is_null()) return {};
      auto metas = core::json_list<FileMeta>(list, [](const core::JsonNode& item) -> core::JsonResult<FileMeta> {
        FileMeta meta;
        if (auto done = read_meta(item, meta); !done) return std::unexpected(done.error());
        return meta;
      });
      if (!metas) return std::unexpected(metas.error());
      out.first = std::move(*metas);
      return {};
    });
    return core::read_struct(v, drive_object("List"), {files, core::optional_field("nextPageToken", token)});
  });
  if (!read) return std::unexpected(read.error());
  if (token) out.second = std::move(*token);
  return out;
}

// --- tokens --------------------------------------------------------------------------------------

net::HttpClientRequest token_http_request(const Form& form) {
  net::HttpClientRequest request;
  request.method = "POST";
  request.url = token_url_setting();
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = auth::encode_form(form);
  return request;
}

net::HttpClientOptions token_http_options() {
  net::HttpClientOptions options;
  options.timeout = std::chrono::seconds(60);
  options.connect_timeout = std::chrono::seconds(30);
  options.max_body = 1024 * 1024;
  return options;
}

std::expected<TokenResponse, std::string> read_token_reply(const net::HttpClientResponse& reply, std::string_view label) {
  auto object = json_object(reply, label);
  if (!object) return std::unexpected(object.error());
  const std::string body = core::lossy_utf8(reply.body);
  TokenResponse out;
  auto access = text_member(*object, "access_token", true);
  if (!access) return std::unexpected(parse_error(label, access.error(), body));
  out.access_token = std::move(**access);
  auto refresh = text_member(*object, "refresh_token", false);
  if (!refresh) return std::unexpected(parse_error(label, refresh.error(), body));
  out.refresh_token = std::move(*refresh);
  if (const auto e = object->find("expires_in"); e != object->end() && !e->is_null()) {
    if (!e->is_number_unsigned()) return std::unexpected(parse_error(label, "invalid type for `expires_in`", body));
    out.expires_in = e->get<std::uint64_t>();
  }
  return out;
}

namespace {

// Tokens and codes never cross a network in the clear: a plain http:// endpoint is used only
// on a loopback address.
std::optional<std::string> plain_http_refused(std::string_view label, std::string_view url) {
  if (auth::plain_http_allowed(url)) return std::nullopt;
  return std::string(label) + ": plain http:// is only used with a loopback address";
}

}  // namespace

std::expected<TokenResponse, std::string> token_request_to(net::HttpClient& http, std::string url, const Form& form,
                                                           std::string_view label) {
  if (auto refused = plain_http_refused(label, url)) return std::unexpected(*refused);
  auto request = token_http_request(form);
  request.url = std::move(url);
  auto reply = http.fetch(request, token_http_options());
  if (!reply) return std::unexpected(std::string(label) + ": " + reply.error().text);
  return read_token_reply(*reply, label);
}

std::expected<TokenResponse, std::string> google_token_request(net::HttpClient& http, const Form& form,
                                                               std::string_view label) {
  return token_request_to(http, token_url_setting(), form, label);
}

std::chrono::seconds token_lifetime(std::optional<std::uint64_t> expires_in) {
  if (!expires_in) return std::chrono::seconds(3480);
  const std::uint64_t left = *expires_in < 120 ? 0 : *expires_in - 120;
  return std::chrono::seconds(std::max<std::uint64_t>(std::min<std::uint64_t>(left, 1ull << 40), 60));
}

DriveClient::DriveClient(OAuthConfig config, std::string refresh_token, std::shared_ptr<net::HttpClient> http,
                         DriveEndpoints endpoints, DriveTimings timings)
    : state_(std::make_shared<State>()) {
  state_->config = std::move(config);
  state_->refresh_token = std::string(core::trim(refresh_token));
  core::secure_zero(refresh_token);
  state_->http = http ? std::move(http) : net::make_pooled_curl_http_client();
  state_->endpoints = std::move(endpoints);
  state_->timings = timings;
}

const DriveEndpoints& DriveClient::endpoints() const { return state_->endpoints; }
const DriveTimings& DriveClient::timings() const { return state_->timings; }
net::HttpClient& DriveClient::http() const { return *state_->http; }
std::mutex& DriveClient::folder_lock() const { return state_->folder_lock; }

std::optional<std::string> DriveClient::folder_cache_lookup(const std::string& path, DriveKind kind) const {
  std::lock_guard lock(state_->folder_cache_mutex);
  const auto it = state_->folder_cache.find(path);
  if (it == state_->folder_cache.end()) return std::nullopt;
  if (kind == DriveKind::Folder && !it->second.is_folder) return std::nullopt;
  if (kind == DriveKind::File && it->second.is_folder) return std::nullopt;
  return it->second.id;
}

void DriveClient::folder_cache_insert(const std::string& path, std::string id, bool is_folder) const {
  std::lock_guard lock(state_->folder_cache_mutex);
  state_->folder_cache[path] = State::Entry{std::move(id), is_folder};
}

void DriveClient::folder_cache_forget(const std::string& path) const {
  std::lock_guard lock(state_->folder_cache_mutex);
  std::erase_if(state_->folder_cache, [&](const auto& entry) {
    return entry.first == path || (entry.first.size() > path.size() && entry.first.starts_with(path) &&
                                   entry.first[path.size()] == '/');
  });
}

std::expected<std::string, std::string> drive_access_token(const DriveClient& client, bool force) {
  auto& s = *client.state_;
  std::lock_guard lock(s.token_mutex);
  if (!force && s.access_token && runtime::now() < s.expiry) return *s.access_token;
  const Form form{{"grant_type", "refresh_token"},
                  {"refresh_token", s.refresh_token},
                  {"client_id", s.config.client_id},
                  {"client_secret", s.config.client_secret}};
  auto tokens = token_request_to(*s.http, s.endpoints.token, form, "Google token refresh");
  if (!tokens) return std::unexpected(tokens.error() + "\nIf the grant was revoked, edit the integration and sign in again.");
  s.expiry = runtime::now() + token_lifetime(tokens->expires_in);
  s.access_token = tokens->access_token;
  return std::move(tokens->access_token);
}

net::HttpClientOptions drive_options(std::chrono::milliseconds timeout) {
  net::HttpClientOptions options;
  options.timeout = timeout;
  options.connect_timeout = std::chrono::seconds(30);
  options.max_body = 64ull * 1024 * 1024;
  return options;
}

net::HttpClientRequest make_request(std::string method, std::string url,
                                    std::vector<std::pair<std::string, std::string>> headers,
                                    std::optional<std::string> body) {
  net::HttpClientRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  return request;
}

std::expected<net::HttpClientResponse, std::string> drive_send(const DriveClient& client,
                                                               const std::function<net::HttpClientRequest()>& build,
                                                               const net::HttpClientOptions& options,
                                                               std::string_view label,
                                                               const std::function<bool()>& give_up) {
  auto wait = client.timings().retry_wait;
  const auto given_up = [&] { return give_up && give_up(); };
  // Waits before the next attempt; false when the caller gives up before or during it.
  const auto retry = [&] {
    const auto until = runtime::now() + wait;
    wait *= 2;
    while (!given_up()) {
      const auto now = runtime::now();
      if (now >= until) return true;
      std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(50)));
    }
    return false;
  };
  bool saw_401 = false;
  for (int attempt = 0;; ++attempt) {
    auto token = drive_access_token(client, attempt >= 1 && saw_401);
    if (!token) return std::unexpected(token.error());
    auto request = build();
    if (auto refused = plain_http_refused(label, request.url)) return std::unexpected(*refused);
    request.headers.emplace_back("Authorization", "Bearer " + *token);
    core::secure_zero(*token);
    auto reply = client.http().fetch(request, options);
    if (!reply) {
      if (attempt < 2 && !reply.error().stopped && retry()) continue;
      return std::unexpected(std::string(label) + ": " + reply.error().text);
    }
    if (reply->status == 401 && !saw_401 && !given_up()) {
      saw_401 = true;
      continue;
    }
    if ((reply->status == 429 || reply->status >= 500) && attempt < 2 && retry()) continue;
    return std::move(*reply);
  }
}

std::expected<std::string, std::string> drive_about(const DriveClient& client) {
  const std::string url = client.endpoints().api + "/about?fields=user(emailAddress)";
  auto reply = drive_send(client, [&] { return make_request("GET", url); }, drive_options(), "about.get");
  if (!reply) return std::unexpected(reply.error());
  auto object = json_object(*reply, "about.get");
  if (!object) return std::unexpected(object.error());
  const auto user = object->find("user");
  if (user == object->end() || !user->is_object())
    return std::unexpected(parse_error("about.get", "missing field `user`", core::lossy_utf8(reply->body)));
  auto email = text_member(*user, "emailAddress", true);
  if (!email) return std::unexpected(parse_error("about.get", email.error(), core::lossy_utf8(reply->body)));
  return std::move(**email);
}

}  // namespace nilvo::drive
