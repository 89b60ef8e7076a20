#include "tag/client.hpp"

#include "tag/settings.hpp"

#include "core/text.hpp"

#include <nlohmann/json.hpp>

namespace nilvo::tag {

std::string TagError::text() const {
  switch (kind) {
    case Kind::NotSignedIn: return "not signed in";
    case Kind::NotFound: return "not found";
    case Kind::Taken: {
      if (suggestions.empty()) return "that tag is taken";
      std::string out = "that tag is taken (try: ";
      for (std::size_t i = 0; i < suggestions.size(); ++i) out += (i ? ", " : "") + suggestions[i];
      return out + ")";
    }
    case Kind::RateLimited: return "rate limited \xE2\x80\x94 try again shortly";
    case Kind::Unsupported: return "this server does not support nilvotag";
    case Kind::Conflict:
    case Kind::BadRequest:
    case Kind::Other: return message;
  }
  return message;
}

TagError tag_error_for(long status, std::string_view body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  std::string message = "request failed";
  if (json.is_object()) {
    auto it = json.find("error");
    if (it != json.end() && it->is_string()) message = it->get<std::string>();
  }
  using K = TagError::Kind;
  switch (status) {
    case 400: return TagError::of(K::BadRequest, std::move(message));
    case 401: return TagError::of(K::NotSignedIn);
    case 404: return TagError::of(K::NotFound);
    case 409: {
      if (json.is_object()) {
        auto it = json.find("suggestions");
        if (it != json.end() && it->is_array()) {
          TagError taken = TagError::of(K::Taken);
          for (const auto& s : *it) {
            if (s.is_string()) taken.suggestions.push_back(s.get<std::string>());
          }
          return taken;
        }
      }
      return TagError::of(K::Conflict, std::move(message));
    }
    case 429: return TagError::of(K::RateLimited);
    case 503: return TagError::of(K::Unsupported);
    default: return TagError::of(K::Other, std::to_string(status) + ": " + message);
  }
}

std::string tag_base_url(std::string_view signal_url, const std::optional<std::string>& tag_url) {
  auto strip_slashes = [](std::string_view t) {
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    return t;
  };
  if (tag_url) {
    auto given = strip_slashes(core::trim_unicode_space(*tag_url));
    if (!given.empty()) return std::string(given);
  }
  auto url = strip_slashes(core::trim_unicode_space(signal_url));
  if (url.ends_with("/ws")) url.remove_suffix(3);
  std::string out(url);
  if (out.starts_with("wss://")) {
    out.replace(0, 6, "https://");
  } else if (out.starts_with("ws://")) {
    out.replace(0, 5, "http://");
  }
  return out + "/tag";
}

TagClient tag_client(std::string_view signal_url, AccessTokenSource access_token,
                     std::shared_ptr<net::HttpClient> http) {
  TagClient c;
  c.base = tag_base_url(signal_url, tag_url_setting());
  c.http = std::move(http);
  c.options.connect_timeout = std::chrono::seconds(10);
  // No limit of the whole request (the transport needs some value: one day stands for none).
  c.options.timeout = std::chrono::hours(24);
  c.access_token = std::move(access_token);
  return c;
}

boost::asio::awaitable<std::expected<net::HttpClientResponse, TagError>> tag_send(const TagClient& client,
                                                                                  TagRequest request) {
  std::expected<std::string, std::string> token = std::unexpected(std::string());
  if (client.access_token) {
    auto asking = client.access_token();
    token = co_await std::move(asking);
  }
  if (!token) co_return std::unexpected(TagError::of(TagError::Kind::NotSignedIn));
  net::HttpClientRequest req;
  req.method = std::move(request.method);
  req.url = client.base + request.path;
  req.headers.emplace_back("Authorization", "Bearer " + *token);
  if (request.body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(request.body);
  }
  auto sending = net::async_fetch(client.http, std::move(req), client.options);
  auto reply = co_await std::move(sending);
  if (!reply) {
    if (reply.error().stage == net::HttpClientError::Stage::Request) {
      co_return std::unexpected(TagError::of(TagError::Kind::Other, "network: " + reply.error().text));
    }
    // The answer began, but its body could not be read: an error status still maps by status.
    co_return std::unexpected(TagError::of(TagError::Kind::Other, "bad response: " + reply.error().text));
  }
  if (reply->status < 200 || reply->status > 299) co_return std::unexpected(tag_error_for(reply->status, reply->body));
  co_return std::move(*reply);
}

boost::asio::awaitable<std::expected<ProfileKeyReply, TagError>> tag_profile_key(const TagClient& client) {
  auto sending = tag_send(client, TagRequest{.method = "GET", .path = "/profile-key", .body = std::nullopt});
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto read = read_profile_key_reply(reply->body);
  if (!read) co_return std::unexpected(TagError::of(TagError::Kind::Other, "bad response: " + read.error().text()));
  co_return std::move(*read);
}

}  // namespace nilvo::tag
