/*
 * Turns each operation of the tag API into one HTTP request, and its reply into a typed record or
 * a TagError. An operation builds a TagRequest with an escaped path and, where needed, a JSON
 * body, then hands it to read_json or, when the reply's content does not matter, to
 * tag_send_discard. Both go through tag_send, the single place that checks the service's trust,
 * gets the token, sends, and maps failures. The coroutines hold the TagClient by reference and do
 * nothing until awaited, so the client must stay alive until the operation has finished.
 */
#include "tag/client.hpp"

#include "core/percent_encode.hpp"
#include "signal/trust.hpp"

#include <boost/url/parse.hpp>

#include "tag/settings.hpp"

#include "core/hub_address.hpp"
#include "core/identity.hpp"
#include "core/text.hpp"

#include <nlohmann/json.hpp>

#include <cctype>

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

// The status decides first; the body only adds words and suggestions. So any body will do, even
// the empty one that tag_send passes when the real one could not be read.
TagError tag_error_for(long status, std::string_view body) {
  // The false turns off exceptions: a body that is not JSON, such as an HTML error page, becomes a
  // discarded value that is no object, and the default message stays.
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
    // A 409 has two meanings, told apart by the body. With a suggestions array, even an empty one,
    // it is Taken; otherwise it is Conflict with the server's message. For example
    // {"error":"busy","suggestions":["a1",5]} gives Taken with the single suggestion a1, as
    // entries that are not strings are passed over.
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
    // The kind does not tell the status, so the text does: a 500 with an empty body becomes "500:
    // request failed".
    default: return TagError::of(K::Other, std::to_string(status) + ": " + message);
  }
}

std::string tag_base_url(std::string_view signal_url, const std::optional<std::string>& tag_url) {
  auto strip_slashes = [](std::string_view t) {
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    return t;
  };
  if (tag_url) {
    // Trimming comes before the emptiness test, so a setting of only blanks or slashes counts as
    // not set. For example " h/tag// " gives "h/tag", while "/" falls through to the address
    // derived from signal_url.
    auto given = strip_slashes(core::trim_unicode_space(*tag_url));
    if (!given.empty()) return std::string(given);
  }
  return core::hub_http_root(signal_url) + "/tag";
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

bool tag_service_trusted(std::string_view base) {
  // The signalling client's rule, with the tag service's https/http in place of wss/ws.
  std::string as_hub(base);
  // Only the scheme is replaced, five characters of https or four of http, so host, port and path
  // reach the signalling rule unchanged. The comparison is by exact bytes: a base in another
  // scheme, or with the scheme in capitals, is refused.
  if (as_hub.starts_with("https://")) as_hub.replace(0, 5, "wss");
  else if (as_hub.starts_with("http://")) as_hub.replace(0, 4, "ws");
  else return false;
  return signal::is_trusted_signal_url(as_hub);
}

boost::asio::awaitable<std::expected<net::HttpClientResponse, TagError>> tag_send(const TagClient& client,
                                                                                  TagRequest request) {
  // This comes before the token is asked for, so an untrusted base does not even cause a token to
  // be fetched.
  if (!tag_service_trusted(client.base)) {
    auto parsed = boost::urls::parse_uri(client.base);
    const std::string shown = parsed ? signal::redacted_url(*parsed) : std::string("an unreadable address");
    co_return std::unexpected(TagError::of(
        TagError::Kind::Other, "not sending the account's token to an untrusted tag service (" + shown + ")"));
  }
  // Starts out as a failure with an empty text, so a client without a token source ends as
  // NotSignedIn below; calling an empty std::function would throw instead.
  std::expected<std::string, std::string> token = std::unexpected(std::string());
  if (client.access_token) {
    auto asking = client.access_token();
    token = co_await std::move(asking);
  }
  // A sign-in whose identity provider cannot be reached is no sign-out: its words are kept.
  if (!token && token.error().starts_with(core::kSignInUnreachableText))
    co_return std::unexpected(TagError::of(TagError::Kind::Other, std::move(token.error())));
  // The order matters: this test would also catch the unreachable identity provider if it came
  // first, and the user would be told they are signed out.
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
    // The answer began, but its body could not be read: an error status still maps by status,
    // with the text of an unreadable body.
    const long status = reply.error().status;
    // A 409 whose body broke off thus becomes Conflict with "request failed", as an empty body
    // holds no suggestions. A status of 0, or one in 200 to 299, passes on to "bad response".
    if (status != 0 && (status < 200 || status > 299)) co_return std::unexpected(tag_error_for(status, ""));
    co_return std::unexpected(TagError::of(TagError::Kind::Other, "bad response: " + reply.error().text));
  }
  if (reply->status < 200 || reply->status > 299) co_return std::unexpected(tag_error_for(reply->status, reply->body));
  co_return std::move(*reply);
}

namespace {

// A compact JSON object; nlohmann::json keeps its members in ascending byte order of the names.
std::string body_of(const nlohmann::json& object) { return object.dump(); }

TagRequest get(std::string path) { return TagRequest{.method = "GET", .path = std::move(path), .body = std::nullopt}; }
// Strings in the body must be valid UTF-8, since dump() throws on others.
TagRequest with_body(std::string method, std::string path, const nlohmann::json& body) {
  return TagRequest{.method = std::move(method), .path = std::move(path), .body = body_of(body)};
}
TagRequest post_empty(std::string path) {
  return TagRequest{.method = "POST", .path = std::move(path), .body = std::nullopt};
}

// Runs reader on the body of a 2xx reply and folds its failure into TagError, so callers see one
// error type. The reader's result must be expected-like, with an error that has text(); errors of
// tag_send pass through unchanged.
template <class T, class Reader>
boost::asio::awaitable<std::expected<T, TagError>> read_json(const TagClient& client, TagRequest request,
                                                             Reader reader) {
  auto sending = tag_send(client, std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto read = reader(reply->body);
  if (!read) co_return std::unexpected(TagError::of(TagError::Kind::Other, "bad response: " + read.error().text()));
  co_return std::move(*read);
}

}  // namespace

std::string escape_url_piece(std::string_view value) {
  // "." and ".." would name the parent or the same folder once the URL is normalised.
  if (value == ".") return "%2E";
  if (value == "..") return "%2E%2E";
  // The false makes "/" be encoded, where escape_query_value passes true to let it through: a/b
  // gives a%2Fb here and stays a/b there.
  return core::percent_encode(value, false);
}
std::string escape_query_value(std::string_view value) { return core::percent_encode(value, true); }

// Success means only that the status was 2xx; the body is not looked at, so a malformed one is no
// error here.
boost::asio::awaitable<std::expected<void, TagError>> tag_send_discard(const TagClient& client, TagRequest request) {
  auto sending = tag_send(client, std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, TagError>();
}

TagResult<ProfileKeyReply> tag_profile_key(const TagClient& client) {
  auto op = read_json<ProfileKeyReply>(client, get("/profile-key"), read_profile_key_reply);
  co_return co_await std::move(op);
}

TagResult<TagProfile> tag_me(const TagClient& client) {
  auto op = read_json<TagProfile>(client, get("/me"), read_tag_profile);
  co_return co_await std::move(op);
}

TagResult<TagProfile> tag_claim(const TagClient& client, std::string tag, std::string pubkey) {
  auto request = with_body("POST", "/claim", {{"pubkey", std::move(pubkey)}, {"tag", std::move(tag)}});
  auto op = read_json<TagProfile>(client, std::move(request), read_tag_profile);
  co_return co_await std::move(op);
}

TagResult<Availability> tag_check(const TagClient& client, std::string tag) {
  auto op = read_json<Availability>(client, get("/check?tag=" + escape_query_value(tag)), read_availability);
  co_return co_await std::move(op);
}

TagResult<std::vector<std::string>> tag_suggest(const TagClient& client, std::optional<std::string> base) {
  std::string path = "/suggest";
  // An absent and an empty base are treated alike: both ask for /suggest with no query.
  if (base && !base->empty()) path += "?base=" + escape_query_value(*base);
  auto op = read_json<std::vector<std::string>>(client, get(std::move(path)), read_suggestions);
  co_return co_await std::move(op);
}

TagResult<bool> tag_set_enabled(const TagClient& client, bool enabled) {
  auto op = read_json<bool>(client, with_body("PUT", "/settings", {{"enabled", enabled}}), read_enabled);
  co_return co_await std::move(op);
}

TagResult<void> tag_set_key(const TagClient& client, std::string pubkey) {
  auto op = tag_send_discard(client, with_body("POST", "/key", {{"pubkey", std::move(pubkey)}}));
  co_return co_await std::move(op);
}

TagResult<ResolveReply> tag_resolve(const TagClient& client, std::string tag) {
  auto op = read_json<ResolveReply>(client, get("/resolve/" + escape_url_piece(tag)), read_resolve);
  co_return co_await std::move(op);
}

TagResult<std::vector<ContactEntry>> tag_list_contacts(const TagClient& client) {
  auto op = read_json<std::vector<ContactEntry>>(client, get("/contacts"), read_contacts);
  co_return co_await std::move(op);
}

TagResult<void> tag_request_contact(const TagClient& client, std::string tag) {
  auto op = tag_send_discard(client, with_body("POST", "/contacts/request", {{"tag", std::move(tag)}}));
  co_return co_await std::move(op);
}

TagResult<void> tag_accept_contact(const TagClient& client, std::string tag) {
  auto op = tag_send_discard(client, with_body("POST", "/contacts/accept", {{"tag", std::move(tag)}}));
  co_return co_await std::move(op);
}

TagResult<void> tag_decline_contact(const TagClient& client, std::string tag) {
  auto op = tag_send_discard(client, with_body("POST", "/contacts/decline", {{"tag", std::move(tag)}}));
  co_return co_await std::move(op);
}

TagResult<void> tag_remove_contact(const TagClient& client, std::string tag) {
  // The tag is part of the path here, not of a JSON body as in the other contact changes, so it
  // needs the escape: a raw ".." could turn the path into the folder above /contacts.
  TagRequest request{.method = "DELETE", .path = "/contacts/" + escape_url_piece(tag), .body = std::nullopt};
  auto op = tag_send_discard(client, std::move(request));
  co_return co_await std::move(op);
}

TagResult<Created> tag_create_offer(const TagClient& client, std::string to, std::vector<OfferFile> files,
                                    std::uint64_t total_bytes) {
  // Made an array explicitly: a default json value is null, so an empty list of files would be
  // sent as null instead of [].
  nlohmann::json list = nlohmann::json::array();
  for (auto& f : files) list.push_back({{"n", std::move(f.n)}, {"s", f.s}});
  auto request = with_body("POST", "/offers", {{"files", std::move(list)}, {"to", std::move(to)}, {"totalBytes", total_bytes}});
  auto op = read_json<Created>(client, std::move(request), read_created);
  co_return co_await std::move(op);
}

TagResult<OfferList> tag_list_offers(const TagClient& client) {
  auto op = read_json<OfferList>(client, get("/offers"), read_offer_list);
  co_return co_await std::move(op);
}

TagResult<AcceptResult> tag_accept_offer(const TagClient& client, std::string id, bool also_trust) {
  // The id is escaped alone, between fixed pieces, so that the slashes of the route stay: id 7/8
  // gives /offers/7%2F8/accept.
  auto request = with_body("POST", "/offers/" + escape_url_piece(id) + "/accept", {{"alsoTrust", also_trust}});
  auto op = read_json<AcceptResult>(client, std::move(request), read_accept_result);
  co_return co_await std::move(op);
}

// Decline, cancel and complete carry no body: the id and the last path piece say everything, and
// success is the status alone.
TagResult<void> tag_decline_offer(const TagClient& client, std::string id) {
  auto op = tag_send_discard(client, post_empty("/offers/" + escape_url_piece(id) + "/decline"));
  co_return co_await std::move(op);
}

TagResult<void> tag_cancel_offer(const TagClient& client, std::string id) {
  auto op = tag_send_discard(client, post_empty("/offers/" + escape_url_piece(id) + "/cancel"));
  co_return co_await std::move(op);
}

TagResult<void> tag_complete_offer(const TagClient& client, std::string id) {
  auto op = tag_send_discard(client, post_empty("/offers/" + escape_url_piece(id) + "/complete"));
  co_return co_await std::move(op);
}

TagResult<SentMessage> tag_send_message(const TagClient& client, std::string to, std::string body) {
  auto request = with_body("POST", "/messages", {{"body", std::move(body)}, {"to", std::move(to)}});
  auto op = read_json<SentMessage>(client, std::move(request), read_sent_message);
  co_return co_await std::move(op);
}

TagResult<std::vector<ChatMessage>> tag_list_messages(const TagClient& client, std::string peer,
                                                      std::optional<std::int64_t> before,
                                                      std::optional<std::int64_t> limit) {
  // peer is always present and comes first, so the optional parts can each begin with "&". With
  // peer p1, no before and limit 50 the path is /messages?peer=p1&limit=50. The numbers need no
  // escaping, as they hold only digits and perhaps a minus.
  std::string path = "/messages?peer=" + escape_query_value(peer);
  if (before) path += "&before=" + std::to_string(*before);
  if (limit) path += "&limit=" + std::to_string(*limit);
  auto op = read_json<std::vector<ChatMessage>>(client, get(std::move(path)), read_chat_messages);
  co_return co_await std::move(op);
}

TagResult<void> tag_delete_message(const TagClient& client, std::string id) {
  auto op = tag_send_discard(client, post_empty("/messages/" + escape_url_piece(id) + "/delete"));
  co_return co_await std::move(op);
}

}  // namespace nilvo::tag
