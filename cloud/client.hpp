#pragma once
// The hosted cloud client's handle and its request layer.
//
// A `CloudClient` is built once per piece of work (`cloud_client`) and shared read-only by the
// work's tasks; copies share its HTTP client (one connection pool) and its protocol label.
// Every operation goes through the authenticated request: the bearer token (sent only over
// TLS or to a loopback host), the reply's HTTP version into the protocol label, and refused
// replies turned into a `CloudError`.

#include "core/io_error.hpp"
#include "core/positional_file.hpp"
#include "net/http_client.hpp"
#include "settings/setting_words.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::cloud {

// The client's one error type. The front ends tell the first three kinds apart.
struct CloudError {
  enum class Kind { NotSignedIn, QuotaExceeded, TrafficExceeded, Message };
  Kind kind = Kind::Message;
  std::string carried;       // NotSignedIn: the sign-in text; Message: the text
  std::string traffic_kind;  // TrafficExceeded: "ingress" / "egress" as the hub names it
  std::uint64_t used = 0;
  std::uint64_t limit = 0;
  // A refused request (Message): its HTTP status and the service's own words, which `carried`
  // has after the status ("503: cloud storage is not configured on this server"); 0 and empty
  // for a failure without a reply.
  std::uint16_t status = 0;
  std::string reply{};

  static CloudError not_signed_in(std::string text) { return {Kind::NotSignedIn, std::move(text), {}, 0, 0}; }
  static CloudError message(std::string text) { return {Kind::Message, std::move(text), {}, 0, 0}; }
  static CloudError refused(std::uint16_t status, std::string reply) {
    CloudError e{Kind::Message, std::to_string(status) + ": " + reply, {}, 0, 0};
    e.status = status;
    e.reply = std::move(reply);
    return e;
  }
  static CloudError quota(std::uint64_t used, std::uint64_t limit) { return {Kind::QuotaExceeded, {}, {}, used, limit}; }
  static CloudError traffic(std::string kind, std::uint64_t used, std::uint64_t limit) {
    return {Kind::TrafficExceeded, {}, std::move(kind), used, limit};
  }
  // "not signed in: {}", "storage quota exceeded ({} of {} used)",
  // "monthly {} limit exceeded ({} of {})", or the message itself.
  std::string text() const;
};

template <class T>
using CloudResult = std::expected<T, CloudError>;

// Progress of one transfer: (done bytes, total bytes). Optional (empty function).
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The settings record's `cloud_http_mode` values; their words "auto", "h2-adaptive", "http1".
using settings::HttpMode;
std::string_view http_mode_name(HttpMode mode);
// Trimmed and lower-cased: "auto"; "h2", "http2", "h2-adaptive", "h2_adaptive",
// "http2-adaptive"; "h1", "http1", "http1.1", "http/1.1", "default", "" -> none otherwise.
std::optional<HttpMode> parse_http_mode(std::string_view text);

// The bearer token source: auth::access_token unless a test puts another in its place.
using TokenSource = std::function<boost::asio::awaitable<std::expected<std::string, std::string>>()>;

struct LabelCell {
  std::mutex mutex;
  std::optional<std::string> label;
};

struct CloudClient {
  std::string base_url;
  std::shared_ptr<net::HttpClient> http;
  std::shared_ptr<LabelCell> protocol_label = std::make_shared<LabelCell>();
  std::uint64_t parallel = 4;
  std::uint64_t inflight_budget = 64ull * 1024 * 1024;
  bool parallel_fixed = false;
  bool quic = false;
  bool quic_force = false;
  HttpMode http_mode = HttpMode::Http1;
  TokenSource token;
};

// The storage base URL from NILVO_CLOUD_URL, else from the signalling URL ("wss://h/ws" ->
// "https://h/storage").
std::string cloud_base_url(std::string_view signal_url);
// The handle from the environment alone (NILVO_CLOUD_HTTP, NILVO_CLOUD_URL, the QUIC switches,
// the in-flight budget).
CloudClient cloud_client_from_env(std::string_view signal_url);
// The handle: the environment, then the saved settings `cloud_quic` and `cloud_http_mode`.
CloudClient cloud_client(std::string_view signal_url);
// The HTTP client of a mode (pooled connections, a 10 s connect time-out).
std::shared_ptr<net::HttpClient> cloud_http_client(HttpMode mode);
// Replaces the HTTP client and clears the label when the mode changes.
void set_http_mode(CloudClient& client, HttpMode mode);
// Stores "HTTPS · HTTP/1.1 [http1]" (scheme, version text, mode suffix) in the label.
void http_version_label(const CloudClient& client, std::string_view version);
// Stores a label as it is (the QUIC lane's own).
void set_protocol_label(const CloudClient& client, std::string label);
std::optional<std::string> cloud_locked_label(const CloudClient& client);

// A-Z a-z 0-9 - . / _ ~ kept, every other byte "%XX".
std::string cloud_path_encode(std::string_view text);
// True for an https base URL, or an http one whose host is loopback.
bool token_may_travel(std::string_view url);

// Options of every request of the client: connect time-out 10 s, no overall time-out, the
// mode's protocol.
net::HttpClientOptions request_options(const CloudClient& client);
// Adds x-nilvo-size.
void with_declared_size(net::HttpClientRequest& request, std::uint64_t size);
// A request to base_url + route, with a JSON body (content type application/json) when given.
net::HttpClientRequest cloud_request(const CloudClient& client, std::string method, std::string route,
                                     std::optional<nlohmann::json> body = std::nullopt);

// The bearer token ("not signed in: {}" on failure).
boost::asio::awaitable<CloudResult<std::string>> bearer_token(const CloudClient& client);
// Sends a request with an already obtained token: the token check, the header, the fetch (a
// failure -> Message "{network_prefix}: {}"), the label. The reply is returned whatever its
// status.
boost::asio::awaitable<CloudResult<net::HttpClientResponse>> send_with_token(
    const CloudClient& client, const std::string& token, net::HttpClientRequest request,
    net::HttpClientOptions options, std::string_view network_prefix = "network");
// Token, then send_with_token.
boost::asio::awaitable<CloudResult<net::HttpClientResponse>> cloud_send(
    const CloudClient& client, net::HttpClientRequest request, std::string_view network_prefix = "network");
// The authenticated request: a 2xx reply's JSON value, or the error.
boost::asio::awaitable<CloudResult<nlohmann::json>> cloud_post(const CloudClient& client,
                                                               net::HttpClientRequest request);
// A reply whose status is not 2xx as the error.
CloudError cloud_error_from_response(const net::HttpClientResponse& reply);
bool is_success(const net::HttpClientResponse& reply);

// Exactly `length` bytes at `offset`, on the blocking pool; "short read" at an early end.
boost::asio::awaitable<core::IoResult<std::string>> read_range(std::shared_ptr<core::PositionalFile> file,
                                                               std::uint64_t offset, std::uint64_t length);
core::IoResult<std::string> read_range_now(core::PositionalFile& file, std::uint64_t offset, std::uint64_t length);
// `size` zero bytes into a new file; "temp file: {}".
boost::asio::awaitable<CloudResult<void>> write_scratch_file(std::string path, std::uint64_t size);

}  // namespace nilvo::cloud
