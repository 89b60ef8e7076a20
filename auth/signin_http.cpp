/*
 * Gives the sign-in flows their random values, PKCE challenge, form encoding and HTTP requests. A
 * flow first makes a SigninHttp, then passes it to signin_post_form or signin_get, which share its
 * client and time limits. Both check the URL with plain_http_allowed before building a request and
 * report a refusal as an ordinary client error, so callers need just one error path. Form encoding
 * works on bytes, while decoding repairs invalid UTF-8 only after the escapes are resolved.
 */
#include "auth/signin_http.hpp"

#include "core/crypto.hpp"
#include "core/text.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <cstdint>
#include <string>

namespace nilvo::auth {

std::expected<SigninHttp, std::string> signin_http_client() {
  SigninHttp http;
  http.client = net::make_curl_http_client();
  if (!http.client) return std::unexpected(std::string("http client: the HTTP library did not start"));
  // The whole exchange, connection included, within 30 s; the connection alone gets no
  // shorter bound of its own.
  http.options.timeout = std::chrono::seconds(30);
  http.options.connect_timeout = std::chrono::seconds(30);
  return http;
}

// An exception from the generator is turned into an error value here, so callers need no try
// block. The text length follows from n: 16 bytes give 22 characters, 32 give 43.
std::expected<std::string, std::string> random_b64(std::size_t n) {
  core::Bytes bytes(n);
  try {
    core::random_bytes(std::span<std::uint8_t>(bytes));
  } catch (const std::exception& e) {
    return std::unexpected("csprng: " + std::string(e.what()));
  }
  auto text = core::base64url_encode(bytes);
  // The encoded text carries the same secret, so this clears only the raw copy.
  core::secure_zero(bytes);
  return text;
}

std::expected<std::string, std::string> random_b64_32() { return random_b64(32); }

std::string pkce_challenge_s256(std::string_view verifier) {
  // The hash covers the verifier's characters as sent, not the random bytes they encode. The
  // server hashes the same text, so decoding first would make the two values differ.
  const auto digest = core::sha256(verifier);
  return core::base64url_encode(core::ByteView(digest.data(), digest.size()));
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The worst case is three characters for one input byte, so the loop never has to reallocate.
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    // Plain char may be signed. Without the cast a byte such as 0xC3 could be negative and c >> 4
    // would index outside kHex; with it the byte becomes "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string encode_form(const Form& form) {
  std::string out;
  for (const auto& [name, value] : form) {
    // A pair adds at least its "=", so out is empty only before the first pair, even when that
    // pair has an empty name.
    if (!out.empty()) out.push_back('&');
    out += form_urlencode(name);
    out.push_back('=');
    out += form_urlencode(value);
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode_part(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  // An escape needs two hex digits inside the text: "%21" gives 2 * 16 + 1 = 33, which is "!".
  // Otherwise the "%" is kept as it stands and the characters after it are read on their own.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // The repair waits for the complete byte string because one character can span several escapes:
  // "%C3%A9" is a single letter.
  return core::lossy_utf8(bytes);
}

}  // namespace

std::map<std::string, std::string> decode_form(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Skips the gaps left by a doubled or leading "&", which would otherwise add an entry with an
    // empty name.
    if (pair.empty()) continue;
    // Splitting happens before decoding, so an escaped "&" or "=" stays data. Only the first "="
    // separates: "a=b=c" gives the value "b=c".
    const auto eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    out[form_decode_part(name)] = form_decode_part(value);
  }
  return out;
}

std::string lossy_utf8(std::string_view bytes) { return core::lossy_utf8(bytes); }

bool plain_http_allowed(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme() != "http") return true;  // https, or the client's own error
  std::string host(parsed->encoded_host());
  // The URL form of an IPv6 host has brackets that make_address does not accept, so "[::1]" is cut
  // to "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  boost::system::error_code ec;
  // This parses a literal address and looks up no name, so a host name other than localhost fails
  // here and is refused.
  const auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

namespace {

std::expected<net::HttpClientResponse, net::HttpClientError> refused_plain_http() {
  return std::unexpected(net::HttpClientError{net::HttpClientError::Stage::Request,
                                              "plain http:// is only used with a loopback address"});
}

}  // namespace

// The coroutine keeps references to http and form, so the caller must hold both until the await
// has finished. The URL is taken by value and moved into the request.
boost::asio::awaitable<std::expected<net::HttpClientResponse, net::HttpClientError>> signin_post_form(
    const SigninHttp& http, std::string url, const Form& form) {
  if (!plain_http_allowed(url)) co_return refused_plain_http();
  net::HttpClientRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = encode_form(form);
  auto fetching = net::async_fetch(http.client, std::move(request), http.options);
  auto reply = co_await std::move(fetching);
  co_return reply;
}

boost::asio::awaitable<std::expected<net::HttpClientResponse, net::HttpClientError>> signin_get(
    const SigninHttp& http, std::string url) {
  if (!plain_http_allowed(url)) co_return refused_plain_http();
  net::HttpClientRequest request;
  request.url = std::move(url);
  auto fetching = net::async_fetch(http.client, std::move(request), http.options);
  auto reply = co_await std::move(fetching);
  co_return reply;
}

}  // namespace nilvo::auth
