/*
 * Turns a hub URL into an open WebSocket, or into one line of error text. signal_dial checks the
 * URL, obtains a bearer header if the host is trusted, and lets signal_tcp_race resolve the name
 * and run one signal_tcp_connect per address. The winning socket then goes through TLS, for wss,
 * and the WebSocket upgrade, which share a single deadline. Each stage returns its failure as a
 * value and the first failed stage ends the dial; within the race, a failed address only leaves
 * the field to the others.
 */
#include "signal/dial.hpp"
#include "signal/hub_stream.hpp"

#include "platform/descriptors.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/channel.hpp"
#include "runtime/events.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "signal/cells.hpp"
#include "signal/notices.hpp"
#include "signal/trust.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

namespace nilvo::signal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Delivers errors as a value instead of an exception. The `||` races below depend on it: that
// operator waits for the first success, so a connect that threw on refusal would leave the race
// waiting for its timer, up to 8 s, before giving a result.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

using ResolveResult = std::expected<std::vector<tcp::endpoint>, std::string>;

// Blocks for as long as the system resolver takes, so signal_tcp_race runs it on the blocking pool
// and not on an I/O thread.
ResolveResult resolve_blocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Restricting the socket type keeps the resolver from listing the same address once for each
  // kind of socket.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return std::unexpected(std::string(::gai_strerror(rc)));
  std::vector<tcp::endpoint> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      tcp::endpoint ep;
      // Copying the whole sockaddr also sets the endpoint's family, and for IPv6 the scope id. The
      // port must be set afterwards: the lookup names no service, so the copied port is not the
      // wanted one.
      std::memcpy(ep.data(), ai->ai_addr, sizeof(sockaddr_in));
      ep.port(port);
      out.push_back(ep);
    } else if (ai->ai_family == AF_INET6) {
      tcp::endpoint ep;
      std::memcpy(ep.data(), ai->ai_addr, sizeof(sockaddr_in6));
      ep.port(port);
      out.push_back(ep);
    }
  }
  ::freeaddrinfo(list);
  return out;
}

// Aborts every attempt still running when the race ends (won, lost or dropped).
struct AbortAll {
  // Held by reference, so tasks added after the guard is built are aborted too. The vector must
  // outlive the guard, which is why signal_tcp_race declares it first.
  std::vector<runtime::Task<void>>& tasks;
  ~AbortAll() {
    for (auto& t : tasks) t.abort();
  }
};

using AttemptResult = std::expected<tcp::socket, std::string>;

// Runs one address of the race and reports exactly one result, a socket or an error text, unless
// it is aborted. Its copy of the sender goes when it ends, which is how the race learns that no
// attempt is left.
asio::awaitable<void> run_attempt(tcp::endpoint ep, std::uint32_t index,
                                  runtime::Sender<AttemptResult> results) {
  std::optional<AttemptResult> result;
  try {
    auto connected = co_await signal_tcp_connect(ep, index);
    result = std::move(connected);
  } catch (const boost::system::system_error& e) {
    // Rethrown and not reported: an aborted attempt has no verdict on its address, and its text
    // would say nothing of why the dial failed.
    if (e.code() == asio::error::operation_aborted) throw;  // the race is over
    result = std::unexpected(fmt::format("signal dial: {}", e.what()));
  } catch (const std::exception& e) {
    result = std::unexpected(fmt::format("signal dial: {}", e.what()));
  }
  (void)results.try_send(std::move(*result));
}

// "[2001:db8::7]" becomes "2001:db8::7", the form that make_address and the certificate check
// take; other hosts pass unchanged.
std::string strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

void warn_untrusted(const boost::urls::url_view& url) {
  std::string line = fmt::format(
      "[signal] refusing to attach bearer token to untrusted or cleartext signal URL ({}): "
      "dialing without Authorization. Set NILVO_SIGNAL_TRUSTED_HOSTS to allow a self-hosted "
      "wss:// server.",
      redacted_url(url));
  runtime::emit("signal", runtime::EventLevel::warning, std::move(line));
}

std::shared_ptr<asio::ssl::context> make_tls_context() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  std::string extra = signal_extra_roots();
  // Extra roots are added to the system store and do not replace it.
  if (!extra.empty()) ctx->add_certificate_authority(asio::buffer(extra), ec);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

// Server name and identity check: an IP literal is verified as an IP address, a name as a
// DNS name (and sent as SNI).
bool configure_peer_name(SSL* ssl, const std::string& host) {
  error_code ec;
  // Used only to classify the host: no error means an IP literal. SNI carries DNS names only, so
  // the literal branch sets none.
  asio::ip::make_address(host, ec);
  if (!ec) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  }
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

// Must run before the upgrade, because the decorator edits the upgrade request. It holds its own
// copy of the authorization value, so the caller's may go.
template <class Ws>
void configure_ws(Ws& ws, const std::optional<std::string>& authorization) {
  ws.read_message_max(kMaxIncomingMessage);
  ws.write_buffer_bytes(kWriteBufferBytes);
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::decorator(
      [authorization](websocket::request_type& req) {
        // Beast fills in a User-Agent of its own; it is removed here so that the request carries
        // none.
        req.erase(http::field::user_agent);
        if (authorization) req.set(http::field::authorization, *authorization);
      }));
}

using Clock = std::chrono::steady_clock;

// Never returns less than 1 ms. With 0.4 ms left the cast gives 0, and past the deadline it gives
// a negative value; both become 1 ms, so the next step still has a bound and soon times out.
std::chrono::milliseconds time_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - runtime::now());
  return std::max(left, std::chrono::milliseconds(1));
}

// The upgrade, bounded by `deadline` through the WebSocket layer's own handshake limit.
template <class Ws>
asio::awaitable<std::expected<void, std::string>> upgrade(Ws& ws, std::string host_header,
                                                          std::string target,
                                                          Clock::time_point deadline,
                                                          std::chrono::milliseconds limit) {
  websocket::stream_base::timeout opening{};
  opening.handshake_timeout = time_left(deadline);
  // The layer neither closes a quiet connection nor sends pings by itself, here or in the second
  // set of limits below.
  opening.idle_timeout = websocket::stream_base::none();
  opening.keep_alive_pings = false;
  ws.set_option(opening);
  websocket::response_type response;
  // The host and target are this coroutine's own copies, so they stay valid while the handshake is
  // suspended.
  auto [ec] = co_await ws.async_handshake(response, host_header, target, kNoThrow);
  if (ec == beast::error::timeout) co_return std::unexpected(handshake_timeout_error(limit));
  if (ec) co_return std::unexpected(signal_unauthorized_error(ec, &response));
  // From now on only a closing handshake is bounded (a failed read closes the connection and
  // waits for the hub's end of it): a hub that never answers cannot hold the reader forever.
  websocket::stream_base::timeout limits{};
  // Beast uses this one setting for the opening and the closing handshake, so it has to be
  // replaced once the upgrade is done.
  limits.handshake_timeout = kClosingTimeout;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  co_return std::expected<void, std::string>{};
}

// The TLS client handshake, bounded by `deadline`.
asio::awaitable<std::expected<void, std::string>> tls_handshake(TlsWs& ws, Clock::time_point deadline,
                                                                std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  runtime::Timer timer(co_await asio::this_coro::executor, deadline);
  auto handshake = ws.next_layer().async_handshake(asio::ssl::stream_base::client, kNoThrow);
  auto expiry = timer.async_wait(kNoThrow);
  // Whichever operation finishes first cancels the other. Index 0 is the handshake, with its own
  // error code still to check; index 1 is the timer.
  auto r = co_await (std::move(handshake) || std::move(expiry));
  if (r.index() == 1) co_return std::unexpected(handshake_timeout_error(limit));
  auto [ec] = std::get<0>(r);
  if (ec) co_return std::unexpected(signal_unauthorized_error(ec, nullptr));
  co_return std::expected<void, std::string>{};
}

}  // namespace

std::string handshake_timeout_error(std::chrono::milliseconds limit) {
  // Adding 999 before dividing rounds up: 2500 ms gives 3499 / 1000 = 3, and 10000 ms gives 10. A
  // limit of 0 gives 0, which the lower bound raises to 1.
  const auto secs = std::max<std::int64_t>(1, (limit.count() + 999) / 1000);
  return fmt::format("signal dial: the hub did not answer the opening handshake within {} s", secs);
}

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// The order decides the start times in the race. IPv6 addresses A, B, C and one IPv4 address X
// give A, X, B, C, so X starts after 250 ms instead of 750 ms, and a broken IPv6 route costs
// little.
std::vector<tcp::endpoint> order_addresses(const std::vector<tcp::endpoint>& resolved) {
  std::vector<tcp::endpoint> v6, v4, out;
  for (const auto& ep : resolved) (ep.address().is_v6() ? v6 : v4).push_back(ep);
  for (std::size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
    if (i < v6.size()) out.push_back(v6[i]);
    if (i < v4.size()) out.push_back(v4[i]);
  }
  return out;
}

// Names the cause of a failed TLS or WebSocket handshake. The TLS step passes a null response,
// since no HTTP was exchanged, and gets the plain error message. A 401 with a text/plain body
// gives the sign-in text; a 401 with text/html gives "signal dial: HTTP error: 401" and the
// reason.
std::string signal_unauthorized_error(const error_code& ec,
                                      const http::response<http::string_body>* response) {
  if (ec == websocket::error::upgrade_declined && response) {
    // The hub refuses a missing or stale sign-in with 401 and a plain-text reason; a 401 page
    // (a web server's own token gate) is another server's refusal, not a sign-in to renew.
    const bool page = (*response)[http::field::content_type].starts_with("text/html");
    if (response->result_int() == 401 && !page) return std::string(kSignalUnauthorizedText);
    std::string_view reason = response->reason();
    // A status line may come without a reason; the standard phrase fills in, so a bare 503 reads
    // "503 Service Unavailable".
    if (reason.empty()) reason = http::obsolete_reason(response->result());
    return fmt::format("signal dial: HTTP error: {} {}", response->result_int(), reason);
  }
  return fmt::format("signal dial: {}", ec.message());
}

asio::awaitable<AttemptResult> signal_tcp_connect(tcp::endpoint address, std::uint32_t index) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // Index 0 starts at once and index 3 after 750 ms. An abort during this wait throws out of the
  // coroutine, so no socket is opened for an attempt that is no longer needed.
  runtime::Timer stagger(ex, kAttemptStagger * index);
  co_await stagger.async_wait(asio::use_awaitable);
  tcp::socket socket(ex);
  boost::system::error_code oec;
  // A failed open is not reported here: async_connect opens a socket that is still closed, and
  // returns the error if that fails too.
  socket.open(address.protocol(), oec);  // opened here, so that it is close-on-exec from the start
  if (!oec) (void)platform::close_on_exec(socket.native_handle());
  runtime::Timer limit(ex, kConnectTimeout);
  auto connect = socket.async_connect(address, kNoThrow);
  auto timeout = limit.async_wait(kNoThrow);
  auto r = co_await (std::move(connect) || std::move(timeout));
  if (r.index() == 1) {
    co_return std::unexpected(fmt::format("signal dial {}: connect timed out", endpoint_text(address)));
  }
  auto [ec] = std::get<0>(r);
  if (ec) co_return std::unexpected(fmt::format("signal dial {}: {}", endpoint_text(address), ec.message()));
  co_return std::move(socket);
}

asio::awaitable<AttemptResult> signal_tcp_race(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> resolved;
  error_code literal_ec;
  auto literal = asio::ip::make_address(host, literal_ec);
  if (!literal_ec) {
    resolved.emplace_back(literal, port);
  } else {
    auto lookup = [host, port] { return resolve_blocking(host, port); };
    auto resolving = runtime::run_blocking(std::move(lookup));
    ResolveResult r = co_await std::move(resolving);
    if (!r) co_return std::unexpected(fmt::format("signal dial: resolve {}: {}", host, r.error()));
    resolved = std::move(*r);
  }
  auto ordered = order_addresses(resolved);
  // Returned as it stands when the lookup gives no usable address; otherwise each failed attempt
  // overwrites it, so the caller sees the failure that arrived last.
  std::string last = fmt::format("signal dial: no address for {}", host);
  if (ordered.empty()) co_return std::unexpected(std::move(last));

  auto [tx, rx] = runtime::unbounded_channel<AttemptResult>();
  std::vector<runtime::Task<void>> attempts;
  AbortAll guard{attempts};
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    attempts.push_back(runtime::spawn(ex, run_attempt(ordered[i], static_cast<std::uint32_t>(i), tx)));
  }
  // The race must drop its own sender: while it is held, the channel stays open and recv would
  // wait forever after the last attempt failed.
  tx.reset();
  for (;;) {
    std::optional<AttemptResult> r = co_await rx.recv();
    if (!r) break;  // every attempt has ended
    // Leaving here destroys the guard, which aborts the attempts still waiting or connecting.
    if (*r) co_return std::move(**r);
    last = std::move(r->error());
  }
  co_return std::unexpected(std::move(last));
}

// Asks the provider first and keeps its token in the cell; with no provider, or one that yields no
// token, the value comes from the cell.
asio::awaitable<std::optional<std::string>> signal_bearer_header() {
  if (auto op = signal_token_provider_call()) {
    std::optional<std::string> token = co_await std::move(*op);
    if (token) {
      signal_cell_set(*token);
      co_return bearer_header_value(*token);
    }
  }
  co_return signal_token_get();
}

asio::awaitable<std::expected<HubSocket, std::string>> signal_dial(
    std::string url_text, std::chrono::milliseconds handshake_limit) {
  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) co_return std::unexpected(fmt::format("signal dial: bad url: {}", parsed.error().message()));
  // A view into url_text, which is a by-value parameter and so lives in the coroutine frame across
  // every suspension below.
  boost::urls::url_view url = *parsed;
  if (!url.has_authority() || url.encoded_host().empty()) {
    co_return std::unexpected(std::string("signal dial: bad url: no host"));
  }
  // A scheme the dial cannot speak is a setting to fix, not a hub to reach.
  const bool tls = url.scheme() == "wss";
  if (!tls && url.scheme() != "ws") {
    co_return std::unexpected(
        fmt::format("signal dial: URL error: unsupported URL scheme: {}", url.scheme()));
  }

  std::optional<std::string> authorization;
  // Only a trusted URL gets as far as asking for a token. For others the header stays empty and
  // the dial goes on, with a warning if there was a token to withhold.
  if (is_trusted_signal_url(url)) {
    auto header = co_await signal_bearer_header();
    authorization = std::move(header);
  } else if (signal_cell_has_token() || signal_has_token_provider()) {
    warn_untrusted(url);
  }

  std::string host = strip_brackets(url.encoded_host());
  std::uint16_t port = url.has_port() ? url.port_number() : (tls ? 443 : 80);
  // Keeps the brackets and an explicit port, as the Host header needs them, unlike `host` above.
  std::string host_header(url.encoded_host_and_port());
  std::string target(url.encoded_path());
  if (target.empty()) target = "/";
  if (url.has_query()) {
    target += '?';
    target += url.encoded_query();
  }

  auto race = signal_tcp_race(host, port);  // named: see the note on GCC 12 in runtime/
  auto tcp_result = co_await std::move(race);
  if (!tcp_result) co_return std::unexpected(std::move(tcp_result.error()));
  tcp::socket socket = std::move(*tcp_result);
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // A zero or negative limit becomes 1 ms, so it means almost no time and not an unlimited wait.
  if (handshake_limit <= std::chrono::milliseconds::zero()) handshake_limit = std::chrono::milliseconds(1);
  // The clock starts here, so token, lookup and connect time do not count. TLS and upgrade share
  // the rest: if TLS takes 4 s of 10 s, the upgrade has 6 s.
  const auto deadline = runtime::now() + handshake_limit;

  if (!tls) {
    auto ws = std::make_unique<PlainWs>(std::move(socket));
    configure_ws(*ws, authorization);
    auto upgrading = upgrade(*ws, host_header, target, deadline, handshake_limit);
    auto up = co_await std::move(upgrading);
    if (!up) co_return std::unexpected(std::move(up.error()));
    co_return HubSocket(std::move(ws));
  }
  auto tls_context = make_tls_context();
  auto ws = std::make_unique<TlsWs>(std::move(socket), *tls_context);
  // Has to precede the handshake: the server name travels in the first TLS message, and the
  // certificate is checked against this name during the handshake.
  if (!configure_peer_name(ws->next_layer().native_handle(), host)) {
    co_return std::unexpected(fmt::format("signal dial: invalid server name {}", host));
  }
  auto securing = tls_handshake(*ws, deadline, handshake_limit);
  auto secured = co_await std::move(securing);
  if (!secured) co_return std::unexpected(std::move(secured.error()));
  configure_ws(*ws, authorization);
  auto upgrading = upgrade(*ws, host_header, target, deadline, handshake_limit);
  auto up = co_await std::move(upgrading);
  if (!up) co_return std::unexpected(std::move(up.error()));
  // The context is handed over along with the stream that was built from it.
  co_return HubSocket(std::move(ws), std::move(tls_context));
}

}  // namespace nilvo::signal
