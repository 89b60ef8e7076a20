/*
 * Builds the addresses and Signature Version 4 signatures of S3 requests. endpoint_url resolves
 * scheme, host and port, s3_object_url turns them into one object's host, path and URL, and the
 * signing functions hash host and path as given, so these must equal what is sent. Header signing
 * and presigning share the key chain but build separate canonical requests. Dates come in as text,
 * so one AmzDates value should supply both timestamp and date of a request.
 */
#include "s3/sigv4.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "runtime/clock.hpp"
#include "s3/profiles.hpp"

#include "core/percent_encode.hpp"

#include <boost/url/parse.hpp>

namespace nilvo::s3 {
namespace {

// Borrows the text without copying it, so the characters must outlive the view.
core::ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

core::Sha256Digest hmac(core::ByteView key, std::string_view data) {
  return core::hmac_sha256(key, bytes_of(data));
}

std::string hex_sha256(std::string_view text) { return core::hex_encode(core::sha256(text)); }

// The signing key chain over the date and region, then the signature of `string_to_sign`.
std::string sign_with_chain(std::string_view secret, std::string_view date, std::string_view region,
                            std::string_view string_to_sign) {
  const std::string first_key = "AWS4" + std::string(secret);
  // Each digest is the key of the next step, so the order date, region, service, terminator is
  // fixed and has to agree with the scope inside `string_to_sign`.
  auto k = hmac(bytes_of(first_key), date);
  k = hmac(k, region);
  k = hmac(k, "s3");
  k = hmac(k, "aws4_request");
  const auto signature = hmac(k, string_to_sign);
  std::fill(k.begin(), k.end(), 0);
  return core::hex_encode(signature);
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slashes) { return core::percent_encode(text, keep_slashes); }

std::string canonical_query(const QueryPairs& pairs) {
  QueryPairs encoded;
  encoded.reserve(pairs.size());
  for (const auto& [name, value] : pairs) encoded.emplace_back(uri_encode(name, false), uri_encode(value, false));
  // Sorting follows encoding because the order is defined on the encoded bytes: raw "a-" comes
  // before "a/", but "a%2F" comes before "a-".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    // After the first pair `out` holds at least "=", so even an empty name is followed by a
    // separator.
    if (!out.empty()) out.push_back('&');
    out += name;
    out.push_back('=');
    out += value;
  }
  return out;
}

// Both texts come from one broken-down UTC time, so the date is the timestamp's first eight
// characters: 0 gives "19700101T000000Z" and "19700101".
AmzDates amz_dates(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char ts[32];
  char date[16];
  std::strftime(ts, sizeof ts, "%Y%m%dT%H%M%SZ", &tm);
  std::strftime(date, sizeof date, "%Y%m%d", &tm);
  return {ts, date};
}

// Take one value per request; two calls on either side of midnight would pair a timestamp with
// another day's date.
AmzDates amz_dates() { return amz_dates(static_cast<std::int64_t>(runtime::unix_now())); }

namespace {
// Filled in a single pass over the sorted headers, which keeps the name list in step with the
// lines.
struct CanonicalHeaders {
  std::string lines;   // "name:value\n" each, in name order
  std::string signed_; // "name;name;..."
};

CanonicalHeaders canonical_headers(const SigningInput& in) {
  std::vector<std::pair<std::string_view, std::string_view>> all{
      {"host", in.host}, {"x-amz-content-sha256", in.payload_hash}, {"x-amz-date", in.timestamp}};
  // Names are neither lower-cased nor merged here: a repeated name would give two lines and be
  // listed twice.
  for (const auto& [name, value] : in.extra_headers) all.emplace_back(name, value);
  std::sort(all.begin(), all.end());
  CanonicalHeaders out;
  for (const auto& [name, value] : all) {
    out.lines += fmt::format("{}:{}\n", name, value);
    out.signed_ += (out.signed_.empty() ? "" : ";") + std::string(name);
  }
  return out;
}
}  // namespace

std::string sigv4_signature(const SigningInput& in) {
  const std::string scope = fmt::format("{}/{}/s3/aws4_request", in.date, in.region);
  const auto headers = canonical_headers(in);
  // The header lines already end in a newline, so the one in the format produces the blank line
  // that must precede the signed names. Path and query go in untouched and must already be
  // encoded.
  const std::string canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", in.method, in.path, in.query,
                                                    headers.lines, headers.signed_, in.payload_hash);
  const std::string string_to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", in.timestamp, scope,
                  hex_sha256(canonical_request));
  return sign_with_chain(in.secret, in.date, in.region, string_to_sign);
}

// The header names are computed here and again inside sigv4_signature; the same input gives the
// same list, so SignedHeaders states what was signed.
std::string sigv4_authorization(const SigningInput& in) {
  return fmt::format(
      "AWS4-HMAC-SHA256 Credential={}/{}/{}/s3/aws4_request, "
      "SignedHeaders={}, Signature={}",
      in.access_key, in.date, in.region, canonical_headers(in).signed_, sigv4_signature(in));
}

std::string presign_query(const PresignInput& in) {
  // Zero or a negative lifetime becomes 1 second, and 1000000 becomes 604800.
  const std::int64_t expires = std::clamp<std::int64_t>(in.expires_seconds, 1, kMaxPresignSeconds);
  const std::string credential = fmt::format("{}/{}/{}/s3/aws4_request", in.access_key, in.date, in.region);
  // Nothing sorts this text afterwards, so a new parameter must be placed in byte order by name.
  // The slashes of the credential become %2F.
  return fmt::format("X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential={}&X-Amz-Date={}&X-Amz-Expires={}"
                     "&X-Amz-SignedHeaders=host",
                     uri_encode(credential, false), uri_encode(in.timestamp, false), expires);
}

std::string presign_signature(const PresignInput& in) {
  const std::string scope = fmt::format("{}/{}/s3/aws4_request", in.date, in.region);
  // The method is part of the signed text, so the result is valid for GET only. The query is
  // rebuilt from the same input, which makes it identical to the one presign puts before the
  // signature.
  const std::string canonical_request =
      fmt::format("GET\n{}\n{}\nhost:{}\n\nhost\n{}", in.path, presign_query(in), in.host, kUnsignedPayload);
  const std::string string_to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", in.timestamp, scope, hex_sha256(canonical_request));
  return sign_with_chain(in.secret, in.date, in.region, string_to_sign);
}

std::string presign(const PresignInput& in) {
  return presign_query(in) + "&X-Amz-Signature=" + presign_signature(in);
}

std::expected<std::string, std::string> presigned_get_url(const Profile& profile, std::string_view secret,
                                                          std::string_view key, std::int64_t expires_seconds,
                                                          const AmzDates& dates) {
  const std::string access_key(core::trim(profile.access_key));
  if (access_key.empty()) return std::unexpected(std::string("presign needs an access key"));
  auto ep = endpoint_url(profile);
  if (!ep) return std::unexpected(ep.error());
  const auto address = s3_object_url(profile, *ep, key);
  const std::string region = region_or_default(profile.region);
  // PresignInput holds only views, so the trimmed key, the region and the address are kept in
  // locals that outlive the call.
  const std::string query = presign({.access_key = access_key, .secret = secret, .region = region,
                                     .host = address.host, .path = address.path, .timestamp = dates.timestamp,
                                     .date = dates.date, .expires_seconds = expires_seconds});
  return address.url + "?" + query;
}

std::string region_or_default(std::string_view region) {
  const std::string_view trimmed = core::trim_unicode_space(region);
  return trimmed.empty() ? std::string(kDefaultRegion) : std::string(trimmed);
}

std::expected<Endpoint, std::string> endpoint_url(const Profile& profile) {
  Endpoint ep;
  const std::string_view text = core::trim_unicode_space(profile.endpoint);
  // Without an endpoint, allow_http plays no part; a blank region then gives
  // "s3.us-east-1.amazonaws.com".
  if (text.empty()) {
    ep.scheme = "https";
    ep.host = fmt::format("s3.{}.amazonaws.com", region_or_default(profile.region));
    return ep;
  }
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected("bad endpoint URL: " + parsed.error().message());
  const auto lowered = [](std::string_view t) {
    std::string out(t);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
  };
  ep.scheme = lowered(parsed->scheme());
  if (ep.scheme == "http" && !profile.allow_http)
    return std::unexpected("endpoint uses http:// but allow_http is not enabled for this profile");
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return std::unexpected("endpoint has no host");
  ep.host = lowered(parsed->encoded_host());
  // Only a port other than the scheme's own is named (and signed): "https://h:443" is "h".
  const std::string_view port = parsed->port();
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be a number in range: 70000 fails the last test, and a value too large
    // for `unsigned` sets `ec`.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535)
      return std::unexpected(std::string("bad endpoint URL: invalid port"));
    // The default depends on the scheme: 443 is dropped under https but kept under http. A kept
    // port becomes part of the signed host.
    const bool default_port = (ep.scheme == "https" && value == 443) || (ep.scheme == "http" && value == 80);
    if (!default_port) ep.port = static_cast<std::uint16_t>(value);
  }
  return ep;
}

// For bucket "data" and key "a b/c.txt", path style gives "/data/a%20b/c.txt" on the endpoint's
// host; otherwise the host is prefixed with "data." and the path is "/a%20b/c.txt". In path style
// no key gives "/data" while an empty key gives "/data/"; in the other style both give "/".
RequestTarget s3_object_url(const Profile& profile, const Endpoint& endpoint,
                            std::optional<std::string_view> key) {
  RequestTarget a;
  const std::string port = endpoint.port ? fmt::format(":{}", *endpoint.port) : std::string();
  const std::string encoded = key ? uri_encode(*key, true) : std::string();
  if (profile.path_style) {
    a.host = endpoint.host + port;
    a.path = "/" + profile.bucket + (key ? "/" + encoded : std::string());
  } else {
    a.host = profile.bucket + "." + endpoint.host + port;
    a.path = "/" + encoded;
  }
  a.url = endpoint.scheme + "://" + a.host + a.path;
  return a;
}

std::optional<std::string> bucket_name_error(std::string_view b) {
  // The length test comes first, so front() and back() below never see an empty name.
  if (b.size() < 3 || b.size() > 63) return "bucket name must be 3 to 63 characters";
  for (const char c : b) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
      return "bucket name may hold only lower-case letters, digits, '.' and '-'";
  }
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(b.front()) || !alnum(b.back())) return "bucket name must begin and end with a letter or digit";
  // Labels are the parts between dots; besides empty ones, this refuses a label that starts or
  // ends with a hyphen, as in "a.-b".
  if (b.find("..") != std::string_view::npos || b.find(".-") != std::string_view::npos ||
      b.find("-.") != std::string_view::npos)
    return "bucket name has an empty label";
  int dots = 0;
  bool digits_only = true;
  for (const char c : b) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') digits_only = false;
  }
  if (dots == 3 && digits_only) return "bucket name must not be an IP address";
  return std::nullopt;
}

}  // namespace nilvo::s3
