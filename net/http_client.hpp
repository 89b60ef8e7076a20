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
#include <expected>
#include <memory>
#include <optional>
#include <string>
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
};

struct HttpClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::optional<std::string> body;
};

struct HttpClientResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, in order
  std::string body;
};

struct HttpClientError {
  // Request: the request could not be made or sent, or no answer (status line) arrived in time.
  // Body: an answer began but its body could not be read to the end (time-out, size bound,
  // broken connection).
  enum class Stage { Request, Body };
  Stage stage = Stage::Request;
  std::string text;  // libcurl's description, or "response body exceeds N bytes"
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Blocking: runs the whole exchange on the calling thread.
  virtual std::expected<HttpClientResponse, HttpClientError> fetch(const HttpClientRequest& request,
                                                                   const HttpClientOptions& options) = 0;
};

std::shared_ptr<HttpClient> make_curl_http_client();

// `client->fetch` on the runtime's blocking pool.
boost::asio::awaitable<std::expected<HttpClientResponse, HttpClientError>> async_fetch(
    std::shared_ptr<HttpClient> client, HttpClientRequest request, HttpClientOptions options);

}  // namespace nilvo::net
