#pragma once
// The shared outbound HTTP(S) client: one request, whole body in memory, over libcurl.
//
//   net::HttpClientOptions opts;
//   opts.timeout = std::chrono::seconds(10);
//   auto client = net::make_curl_http_client();
//   auto reply = co_await net::async_fetch(client, {.url = "https://id.example.com/certs"}, opts);
//
// Rules of every request: only http and https, TLS peers verified, redirects not followed
// unless asked, the whole exchange bounded by `timeout`, the body bounded by `max_body`.
// `fetch` blocks its thread; on the runtime use `async_fetch`, which runs it on the blocking
// pool. The client is an interface so that tests and callers can put a fake in its place.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nilvo::net {

struct HttpClientOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};          // whole exchange
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};  // up to the connection
  std::size_t max_body = 16 * 1024 * 1024;                              // bytes
  bool follow_redirects = false;
  long max_redirects = 5;  // when following
  // CURLOPT_RESOLVE entries, "host:port:address[,address]".
  std::vector<std::string> resolve;
  std::optional<std::string> interface_name;  // CURLOPT_INTERFACE
  std::optional<std::string> ca_file;         // trust anchors instead of the system's
  // Protocol negotiation: Default lets libcurl choose (HTTP/2 over TLS when the server offers
  // it), Http1Only never leaves HTTP/1.1, Http2 asks for HTTP/2 (over TLS by ALPN).
  enum class Version { Default, Http1Only, Http2 };
  Version version = Version::Default;
  // When set, the body of a 2xx answer goes to the sink chunk by chunk instead of into
  // `body` (and `max_body` does not apply to it); the sink returns false to stop the
  // transfer (the fetch then fails with a Body error). Other answers are collected as usual.
  // Called on the fetching thread; `status` and `headers` are those of the answer.
  std::function<bool(long status, const std::vector<std::pair<std::string, std::string>>& headers,
                     std::string_view chunk)>
      body_sink;
  // A watch over a running exchange, for callers that guard against stalls: called on the
  // fetching thread whenever bytes move and, while nothing moves, about once a second.
  // Returning false stops the exchange: the fetch fails with `HttpClientError::stopped` set.
  // Without a watch nothing is called.
  struct Transfer {
    std::uint64_t received = 0;  // body bytes of the answer so far
    std::uint64_t sent = 0;      // request body bytes handed to the connection so far
    bool answered = false;       // the header block of the final (non-1xx) answer has ended
  };
  std::function<bool(const Transfer&)> watch;
};

struct HttpClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::optional<std::string> body;
  // A streamed request body of exactly `body_length` bytes (in place of `body`): the source
  // fills the buffer it is given and returns the count, or nullopt to abort the request.
  std::function<std::optional<std::size_t>(char* buffer, std::size_t capacity)> body_source{};
  std::uint64_t body_length = 0;
  // When set, libcurl may send the streamed body again (a request retried on a new connection):
  // the source is moved back to this offset of the body; false when it cannot be.
  std::function<bool(std::uint64_t offset)> body_seek{};
};

struct HttpClientResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, in order
  std::string body;
  // "HTTP/1.0", "HTTP/1.1", "HTTP/2", "HTTP/3"; empty when unknown.
  std::string version;
};

struct HttpClientError {
  // Request: the request could not be made or sent, or no answer (status line) arrived in time.
  // Body: an answer began but its body could not be read to the end (time-out, size bound,
  // broken connection).
  enum class Stage { Request, Body };
  Stage stage = Stage::Request;
  std::string text;  // libcurl's description, or "response body exceeds N bytes"
  bool stopped = false;  // the options' watch stopped the exchange
  long status = 0;  // Body: the status of the answer whose body was cut short (0 when unknown)
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Blocking: runs the whole exchange on the calling thread.
  virtual std::expected<HttpClientResponse, HttpClientError> fetch(const HttpClientRequest& request,
                                                                   const HttpClientOptions& options) = 0;
};

std::shared_ptr<HttpClient> make_curl_http_client();
// As make_curl_http_client, but finished transfer handles are kept and reused, so that
// requests of one client share its open connections (keep-alive, one TLS handshake).
std::shared_ptr<HttpClient> make_pooled_curl_http_client();

// `client->fetch` on the runtime's blocking pool.
boost::asio::awaitable<std::expected<HttpClientResponse, HttpClientError>> async_fetch(
    std::shared_ptr<HttpClient> client, HttpClientRequest request, HttpClientOptions options);

}  // namespace nilvo::net
