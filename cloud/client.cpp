/*
 * Builds the cloud client handle and carries its authenticated HTTP requests. Settings and the
 * signalling URL give the base URL, the mode and the token source; cloud_request then forms a
 * request, and cloud_send gets a token and passes both to send_with_token, which checks the
 * target, adds the header, fetches and records the protocol label. cloud_post adds JSON parsing
 * and turns refused replies into a CloudError. Copies of a handle share one label cell, guarded by
 * its mutex. The file helpers at the end run their blocking input and output on the blocking pool.
 */
#include "cloud/client.hpp"

#include "auth/access_token.hpp"
#include "cloud/settings.hpp"
#include "core/format_bytes.hpp"
#include "core/percent_encode.hpp"
#include "core/strict_json.hpp"
#include "core/text.hpp"
#include "runtime/blocking_pool.hpp"
#include "settings/app_settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace nilvo::cloud {

std::string CloudError::text() const {
  switch (kind) {
    case Kind::NotSignedIn: return "not signed in: " + carried;
    case Kind::QuotaExceeded:
      return fmt::format("storage quota exceeded ({} of {} used)", core::format_bytes(used), core::format_bytes(limit));
    case Kind::TrafficExceeded:
      return fmt::format("monthly {} limit exceeded ({} of {})", traffic_kind, core::format_bytes(used),
                         core::format_bytes(limit));
    case Kind::Message: return carried;
  }
  return carried;
}

std::string_view http_mode_name(HttpMode mode) {
  // A value outside the word table, possible through a cast, gets the name of the default mode
  // instead of reading past the table.
  return static_cast<std::size_t>(mode) < settings::kHttpModeWords.size() ? settings::word_of(mode) : "http1";
}

// Only ASCII letters are lowered, so " HTTP2 " becomes "http2" and gives H2Adaptive. Blank text
// means Http1, while an unknown word gives nullopt and leaves the fallback to the caller.
std::optional<HttpMode> parse_http_mode(std::string_view text) {
  std::string s(core::trim_unicode_space(text));
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  if (s == "auto") return HttpMode::Auto;
  if (s == "h2" || s == "http2" || s == "h2-adaptive" || s == "h2_adaptive" || s == "http2-adaptive")
    return HttpMode::H2Adaptive;
  if (s == "h1" || s == "http1" || s == "http1.1" || s == "http/1.1" || s == "default" || s.empty())
    return HttpMode::Http1;
  return std::nullopt;
}

std::string cloud_base_url(std::string_view signal_url) {
  // A configured URL is returned as it stands, with no "/storage" added.
  if (auto url = cloud_url_setting()) return *url;
  std::string_view t = core::trim_unicode_space(signal_url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.size() > 2 && t.ends_with("/ws")) t.remove_suffix(3);
  std::string s(t);
  if (s.starts_with("wss://")) s = "https://" + s.substr(6);
  else if (s.starts_with("ws://")) s = "http://" + s.substr(5);
  return s + "/storage";
}

// The mode doesn't shape the client itself; request_options turns it into a protocol version for
// each request.
std::shared_ptr<net::HttpClient> cloud_http_client(HttpMode) { return net::make_pooled_curl_http_client(); }

CloudClient cloud_client_from_env(std::string_view signal_url) {
  CloudClient c;
  auto env_mode = cloud_http_setting();
  // An absent setting and an unrecognised word both end in Http1, so a typo does not stop the
  // client from being built.
  c.http_mode = env_mode ? parse_http_mode(*env_mode).value_or(HttpMode::Http1) : HttpMode::Http1;
  c.base_url = cloud_base_url(signal_url);
  c.http = cloud_http_client(c.http_mode);
  c.quic = env_flag("NILVO_CLOUD_QUIC");
  c.quic_force = env_flag("NILVO_CLOUD_QUIC_FORCE");
  c.inflight_budget = inflight_budget_bytes();
  c.token = [] { return auth::access_token(); };
  return c;
}

CloudClient cloud_client(std::string_view signal_url) {
  CloudClient c = cloud_client_from_env(signal_url);
  // Applied after the environment, so saved values win. A saved mode that doesn't parse keeps the
  // environment's one, and quic_force has no saved counterpart.
  auto settings = settings::load_settings_with_defaults();
  if (settings.cloud_quic) c.quic = *settings.cloud_quic;
  if (settings.cloud_http_mode) {
    if (auto mode = parse_http_mode(*settings.cloud_http_mode)) set_http_mode(c, *mode);
  }
  return c;
}

// Affects only this handle's mode and HTTP client: copies made earlier keep theirs. The label cell
// is shared, so clearing it clears the label for the copies too.
void set_http_mode(CloudClient& client, HttpMode mode) {
  if (mode == client.http_mode) return;
  client.http_mode = mode;
  client.http = cloud_http_client(mode);
  std::lock_guard lock(client.protocol_label->mutex);
  client.protocol_label->label.reset();
}

void set_protocol_label(const CloudClient& client, std::string label) {
  std::lock_guard lock(client.protocol_label->mutex);
  client.protocol_label->label = std::move(label);
}

// An empty version is shown as HTTP/1.1. Auto adds no suffix, so an https client that got HTTP/2
// shows "HTTPS · HTTP/2", while H2Adaptive adds its mode name in brackets.
void http_version_label(const CloudClient& client, std::string_view version) {
  std::string_view v = version.empty() ? "HTTP/1.1" : version;
  std::string text = version == "HTTP/3" ? "HTTP/3 (QUIC)" : std::string(v);
  std::string scheme = client.base_url.starts_with("https") ? "HTTPS" : "HTTP";
  std::string suffix = client.http_mode == HttpMode::Auto ? "" : fmt::format(" [{}]", http_mode_name(client.http_mode));
  set_protocol_label(client, scheme + " \xC2\xB7 " + text + suffix);
}

// Returns a copy made under the lock, so the caller never holds a reference into the shared cell.
std::optional<std::string> cloud_locked_label(const CloudClient& client) {
  std::lock_guard lock(client.protocol_label->mutex);
  return client.protocol_label->label;
}

std::string cloud_path_encode(std::string_view text) { return core::percent_encode(text, true); }

bool token_may_travel(std::string_view url) {
  std::string lower(url.substr(0, std::min<std::size_t>(url.size(), 8)));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.starts_with("https://")) return true;
  if (!lower.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Text before the last '@' is user information, not the host: "localhost:80@h" is judged as h.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host;
  if (rest.starts_with("[")) {
    // For "[::1]:8080" the bracket closes at 4, so three characters from 1 give "::1". Without a
    // closing bracket the host is empty and is refused.
    host = rest.substr(1, rest.find(']') == std::string_view::npos ? 0 : rest.find(']') - 1);
    return host == "::1";
  }
  host = rest.substr(0, rest.find(':'));
  if (host == "localhost") return true;
  // 127.0.0.0/8 in dotted form: four decimal parts, the first 127.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  std::size_t digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0 || digits > 3) return false;
      ++dots;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  // The last part has no dot after it, so its digits are checked here. "127.0.1" has only two dots
  // and is refused.
  return dots == 3 && digits > 0 && digits <= 3;
}

net::HttpClientOptions request_options(const CloudClient& client) {
  net::HttpClientOptions o;
  o.connect_timeout = std::chrono::seconds(10);
  // The largest signed 32-bit count of milliseconds, close to 25 days.
  o.timeout = std::chrono::milliseconds(0x7fffffff);  // no overall time-out of our own
  o.version = client.http_mode == HttpMode::Http1        ? net::HttpClientOptions::Version::Http1Only
              : client.http_mode == HttpMode::H2Adaptive ? net::HttpClientOptions::Version::Http2
                                                         : net::HttpClientOptions::Version::Default;
  return o;
}

void with_declared_size(net::HttpClientRequest& request, std::uint64_t size) {
  request.headers.emplace_back("x-nilvo-size", std::to_string(size));
}

net::HttpClientRequest cloud_request(const CloudClient& client, std::string method, std::string route,
                                     std::optional<nlohmann::json> body) {
  net::HttpClientRequest r;
  r.method = std::move(method);
  // The route is appended unencoded and with no slash put in between, so it has to bring its
  // leading '/' and already encoded parts.
  r.url = client.base_url + route;
  if (body) {
    r.headers.emplace_back("content-type", "application/json");
    r.body = body->dump();
  }
  return r;
}

boost::asio::awaitable<CloudResult<std::string>> bearer_token(const CloudClient& client) {
  // An empty source falls back to the normal sign-in token. The callable is kept in a local
  // because a coroutine lambda reads its captures from the callable while it runs, so it must
  // outlive the await.
  auto source = client.token ? client.token : TokenSource([] { return auth::access_token(); });
  auto pending = source();
  auto token = co_await std::move(pending);
  if (!token) co_return std::unexpected(CloudError::not_signed_in(token.error()));
  co_return std::move(*token);
}

// `client`, `token` and the text behind `network_prefix` are held by reference across the await,
// so they must live until the coroutine ends.
boost::asio::awaitable<CloudResult<net::HttpClientResponse>> send_with_token(
    const CloudClient& client, const std::string& token, net::HttpClientRequest request,
    net::HttpClientOptions options, std::string_view network_prefix) {
  // Runs before the header is added and anything is sent, so a refused URL never receives the
  // token.
  if (!token_may_travel(request.url))
    co_return std::unexpected(CloudError::message(
        fmt::format("{}: refusing to send the sign-in token over plain HTTP to a host that is not loopback",
                    network_prefix)));
  request.headers.emplace_back("authorization", "Bearer " + token);
  auto fetching = net::async_fetch(client.http, std::move(request), std::move(options));
  auto reply = co_await std::move(fetching);
  if (!reply) co_return std::unexpected(CloudError::message(fmt::format("{}: {}", network_prefix, reply.error().text)));
  // Reached for any reply, even a refused one; a failed fetch leaves the previous label in place.
  http_version_label(client, reply->version);
  co_return std::move(*reply);
}

boost::asio::awaitable<CloudResult<net::HttpClientResponse>> cloud_send(const CloudClient& client,
                                                                         net::HttpClientRequest request,
                                                                         std::string_view network_prefix) {
  auto getting = bearer_token(client);
  auto token = co_await std::move(getting);
  if (!token) co_return std::unexpected(std::move(token.error()));
  // The token lives in this coroutine's frame, which stays alive until the awaited send is done.
  auto sending = send_with_token(client, *token, std::move(request), request_options(client), network_prefix);
  co_return co_await std::move(sending);
}

bool is_success(const net::HttpClientResponse& reply) { return reply.status >= 200 && reply.status <= 299; }

boost::asio::awaitable<CloudResult<nlohmann::json>> cloud_post(const CloudClient& client,
                                                               net::HttpClientRequest request) {
  auto sending = cloud_send(client, std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Checked before parsing, because an error reply need not be JSON and its status decides the
  // kind of error.
  if (!is_success(*reply)) co_return std::unexpected(cloud_error_from_response(*reply));
  auto value = core::parse_json(reply->body);
  if (!value) co_return std::unexpected(CloudError::message("bad response: " + value.error().text()));
  co_return std::move(*value);
}

namespace {

// A missing, negative, fractional or non-numeric member counts as 0, so a malformed reply still
// yields an error object instead of an exception.
std::uint64_t count_member(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

}  // namespace

CloudError cloud_error_from_response(const net::HttpClientResponse& reply) {
  // With exceptions off, bad JSON gives a discarded value that is not an object, so the tests
  // below skip it and the message stays "request failed".
  auto body = nlohmann::json::parse(reply.body, nullptr, false);
  std::string message = "request failed";
  if (body.is_object()) {
    if (auto it = body.find("error"); it != body.end() && it->is_string()) message = it->get<std::string>();
  }
  if (reply.status == 401) return CloudError::not_signed_in(message);
  // A 429 counts as a traffic limit only if the body names its kind. Otherwise it falls through
  // and becomes a plain refusal that carries status 429.
  if (reply.status == 429 && body.is_object()) {
    if (auto it = body.find("kind"); it != body.end() && it->is_string())
      return CloudError::traffic(it->get<std::string>(), count_member(body, "used"), count_member(body, "limit"));
  }
  if (reply.status == 507) {
    // The status alone makes it a quota error; without a JSON object the figures are just 0.
    if (body.is_object()) return CloudError::quota(count_member(body, "used"), count_member(body, "limit"));
    return CloudError::quota(0, 0);
  }
  return CloudError::refused(static_cast<std::uint16_t>(reply.status), std::move(message));
}

core::IoResult<std::string> read_range_now(core::PositionalFile& file, std::uint64_t offset, std::uint64_t length) {
  std::string buf(length, '\0');
  std::uint64_t done = 0;
  while (done < length) {
    auto n = file.read_at(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buf.data()) + done, length - done),
                          offset + done);
    if (!n) return std::unexpected(std::move(n.error()));
    // A read may return fewer bytes than asked, hence the loop. Zero means the file ended early,
    // and without this test the loop would never finish.
    if (*n == 0) return std::unexpected(core::IoError::unexpected_eof("short read"));
    done += *n;
  }
  return buf;
}

boost::asio::awaitable<core::IoResult<std::string>> read_range(std::shared_ptr<core::PositionalFile> file,
                                                               std::uint64_t offset, std::uint64_t length) {
  // The job owns a share of the file, so the file stays open until the read is done even if the
  // caller lets go of it.
  auto job = [file = std::move(file), offset, length] { return read_range_now(*file, offset, length); };
  auto reading = runtime::run_blocking(std::move(job));
  co_return co_await std::move(reading);
}

boost::asio::awaitable<CloudResult<void>> write_scratch_file(std::string path, std::uint64_t size) {
  auto job = [path = std::move(path), size]() -> CloudResult<void> {
    // An existing file at this path is emptied and reused. Mode 0600 gives a newly created one to
    // its owner only.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(CloudError::message("temp file: " + core::IoError::last_os_error().text));
    // One buffer of at most 1 MiB is written repeatedly, so memory use doesn't grow with size: 2.5
    // MiB takes two full writes and a half one if none is cut short. Size 0 skips the loop and
    // leaves an empty file.
    std::string zeros(std::min<std::uint64_t>(size, 1 << 20), '\0');
    std::uint64_t done = 0;
    while (done < size) {
      auto n = ::write(fd, zeros.data(), std::min<std::uint64_t>(zeros.size(), size - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The error is taken before close, which may overwrite errno. The partial file stays on
        // disk.
        auto err = n < 0 ? core::IoError::last_os_error() : core::IoError::write_zero();
        ::close(fd);
        return std::unexpected(CloudError::message("temp file: " + err.text));
      }
      done += static_cast<std::uint64_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (::close(fd) != 0) return std::unexpected(CloudError::message("temp file: " + core::IoError::last_os_error().text));
    return {};
  };
  auto writing = runtime::run_blocking(std::move(job));
  co_return co_await std::move(writing);
}

}  // namespace nilvo::cloud
