#pragma once
// The client of the hub's tag API: one HTTP request per operation, with the signed-in user's
// bearer token, and one error type for every failure.
//
//   auto client = tag::tag_client(signal_url, access_token);   // access_token: the sign-in client's
//   auto key = co_await tag::tag_profile_key(client);          // std::expected<ProfileKeyReply, TagError>
//
// The client keeps no state between calls: no retry, no cache. The token is asked for anew for
// every request; it goes only into the Authorization header, never into an error text.

#include "net/http_client.hpp"
#include "tag/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::tag {

// The signed-in account's bearer access token, or the sign-in client's error text. A failure
// counts as "not signed in" (its text dropped), except one whose identity provider cannot be
// reached (core::kSignInUnreachableText), which is an Other error with that text.
using AccessTokenSource = std::function<boost::asio::awaitable<std::expected<std::string, std::string>>()>;

struct TagError {
  enum class Kind { NotSignedIn, NotFound, Taken, Conflict, RateLimited, Unsupported, BadRequest, Other };
  Kind kind = Kind::Other;
  std::vector<std::string> suggestions;  // Taken
  std::string message;                   // Conflict, BadRequest, Other

  // The fixed text of the kind: "not signed in", "not found", "that tag is taken" (with
  // " (try: a, b)" when there are suggestions), the message, "rate limited — try again
  // shortly", "this server does not support nilvotag".
  std::string text() const;

  static TagError of(Kind kind, std::string message = {}) { return TagError{kind, {}, std::move(message)}; }
  friend bool operator==(const TagError&, const TagError&) = default;
};

// The error for a reply outside 200..299: status and body (the body's "error" text when it is
// a JSON object with a string "error", else "request failed").
TagError tag_error_for(long status, std::string_view body);

struct TagClient {
  std::string base;  // absolute URL of the tag API, no trailing "/"
  std::shared_ptr<net::HttpClient> http;
  net::HttpClientOptions options;  // connect time-out 10 s, no time-out of the whole request
  AccessTokenSource access_token;
};

// The tag API's base URL: `tag_url` (NILVO_TAG_URL) trimmed of white space and trailing "/"
// when something is left; otherwise the signalling URL trimmed, without trailing "/" and one
// final "/ws", "wss://" -> "https://" or "ws://" -> "http://", and "/tag" appended.
std::string tag_base_url(std::string_view signal_url, const std::optional<std::string>& tag_url);

// The account's token goes only to a tag service the signalling client would trust with it
// (signal/trust.hpp, https for wss): a loopback address over either scheme, or https to a
// built-in or NILVO_SIGNAL_TRUSTED_HOSTS host. Elsewhere every request fails with "not sending
// the account's token to an untrusted tag service (<base>)" before anything is sent.
bool tag_service_trusted(std::string_view base);

// A client for the hub of `signal_url` (NILVO_TAG_URL takes precedence); never fails.
TagClient tag_client(std::string_view signal_url, AccessTokenSource access_token,
                     std::shared_ptr<net::HttpClient> http = net::make_curl_http_client());

struct TagRequest {
  std::string method = "GET";
  std::string path;                 // after the base, beginning "/"
  std::optional<std::string> body;  // JSON, sent with "Content-Type: application/json"
};

// Sends with the bearer token; the reply when its status is 200..299, else the mapped error.
// No token: NotSignedIn without a request. Transport failure: Other "network: <error>".
boost::asio::awaitable<std::expected<net::HttpClientResponse, TagError>> tag_send(const TagClient& client,
                                                                                  TagRequest request);

// Percent-encoding of a value that goes into a path piece: A-Z a-z 0-9 - . _ ~ pass, every
// other UTF-8 byte becomes %XX (upper-case hex), "/" included, so a value stays one segment;
// a value "." or ".." has its dots written %2E, so it names an object, not a folder step.
std::string escape_url_piece(std::string_view value);
// The same for a query value, where "/" passes unchanged.
std::string escape_query_value(std::string_view value);

// tag_send, the reply's body dropped.
boost::asio::awaitable<std::expected<void, TagError>> tag_send_discard(const TagClient& client, TagRequest request);

template <class T>
using TagResult = boost::asio::awaitable<std::expected<T, TagError>>;

// The operations: one request each (paths after the base; values escaped). Replies that do not
// read as the operation's record fail as Other "bad response: <reader's message>".
TagResult<ProfileKeyReply> tag_profile_key(const TagClient& client);                 // GET /profile-key
TagResult<TagProfile> tag_me(const TagClient& client);                               // GET /me
TagResult<TagProfile> tag_claim(const TagClient& client, std::string tag, std::string pubkey);  // POST /claim
TagResult<Availability> tag_check(const TagClient& client, std::string tag);         // GET /check?tag=
TagResult<std::vector<std::string>> tag_suggest(const TagClient& client, std::optional<std::string> base);
TagResult<bool> tag_set_enabled(const TagClient& client, bool enabled);              // PUT /settings
TagResult<void> tag_set_key(const TagClient& client, std::string pubkey);            // POST /key
TagResult<ResolveReply> tag_resolve(const TagClient& client, std::string tag);       // GET /resolve/{tag}
TagResult<std::vector<ContactEntry>> tag_list_contacts(const TagClient& client);     // GET /contacts
TagResult<void> tag_request_contact(const TagClient& client, std::string tag);       // POST /contacts/request
TagResult<void> tag_accept_contact(const TagClient& client, std::string tag);        // POST /contacts/accept
TagResult<void> tag_decline_contact(const TagClient& client, std::string tag);       // POST /contacts/decline
TagResult<void> tag_remove_contact(const TagClient& client, std::string tag);        // DELETE /contacts/{tag}
TagResult<Created> tag_create_offer(const TagClient& client, std::string to, std::vector<OfferFile> files,
                                    std::uint64_t total_bytes);                       // POST /offers
TagResult<OfferList> tag_list_offers(const TagClient& client);                       // GET /offers
TagResult<AcceptResult> tag_accept_offer(const TagClient& client, std::string id, bool also_trust);
TagResult<void> tag_decline_offer(const TagClient& client, std::string id);          // POST /offers/{id}/decline
TagResult<void> tag_cancel_offer(const TagClient& client, std::string id);           // POST /offers/{id}/cancel
TagResult<void> tag_complete_offer(const TagClient& client, std::string id);         // POST /offers/{id}/complete
TagResult<SentMessage> tag_send_message(const TagClient& client, std::string to, std::string body);
TagResult<std::vector<ChatMessage>> tag_list_messages(const TagClient& client, std::string peer,
                                                      std::optional<std::int64_t> before,
                                                      std::optional<std::int64_t> limit);
TagResult<void> tag_delete_message(const TagClient& client, std::string id);         // POST /messages/{id}/delete

}  // namespace nilvo::tag
