#pragma once
// Addressing and Signature Version 4 signing of S3 requests.
//
//   auto ep = s3::endpoint_url(profile);                  // scheme, host, port
//   auto addr = s3::s3_object_url(profile, *ep, "a b/c.txt");
//   auto auth = s3::sigv4_authorization({...});          // the "authorization" header value
//
// Signed headers: host, x-amz-content-sha256, x-amz-date and any further x-amz-* header the
// request carries (checksums, copy source).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nilvo::s3 {

struct Profile;

// SHA-256 of the empty string, the payload hash of requests without a body.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view kDefaultRegion = "us-east-1";

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Percent-encoding byte by byte: A-Z a-z 0-9 - . _ ~ stay, "/" stays when asked, every other
// byte becomes %XX (upper-case hex).
std::string uri_encode(std::string_view text, bool keep_slashes);
// Names and values encoded (slashes too), sorted by name then value, joined "n=v&n=v".
std::string canonical_query(const QueryPairs& pairs);

struct AmzDates {
  std::string timestamp;  // %Y%m%dT%H%M%SZ
  std::string date;       // %Y%m%d
};
// The current UTC time, or the given Unix time.
AmzDates amz_dates();
AmzDates amz_dates(std::int64_t unix_seconds);

struct SigningInput {
  std::string_view access_key;
  std::string_view secret;
  std::string_view region;
  std::string_view method;
  std::string_view host;
  std::string_view path;
  std::string_view query;  // canonical
  std::string_view payload_hash;
  std::string_view timestamp;
  std::string_view date;
  // Further x-amz-* headers sent with the request (lower-case names, values trimmed), signed
  // beside the three above.
  std::span<const std::pair<std::string, std::string>> extra_headers = {};
};
// Lower-case hex signature, and the whole authorization header value.
std::string sigv4_signature(const SigningInput& in);
std::string sigv4_authorization(const SigningInput& in);

// A presigned GET (Signature Version 4 in the query string, only "host" signed, payload
// UNSIGNED-PAYLOAD). `expires_seconds` is clamped to 1 .. 604800 (seven days).
inline constexpr std::int64_t kMaxPresignSeconds = 604800;
struct PresignInput {
  std::string_view access_key;
  std::string_view secret;
  std::string_view region;
  std::string_view host;
  std::string_view path;
  std::string_view timestamp;
  std::string_view date;
  std::int64_t expires_seconds = 0;
};
// The query without the signature: X-Amz-Algorithm, -Credential, -Date, -Expires,
// -SignedHeaders, values encoded, in that (canonical) order.
std::string presign_query(const PresignInput& in);
// The lower-case hex signature of that query.
std::string presign_signature(const PresignInput& in);
// "<query>&X-Amz-Signature=<signature>".
std::string presign(const PresignInput& in);

// The object's presigned GET URL at the given time: "presign needs an access key" when the
// profile's access key is blank; endpoint errors as endpoint_url gives them.
std::expected<std::string, std::string> presigned_get_url(const Profile& profile, std::string_view secret,
                                                          std::string_view key, std::int64_t expires_seconds,
                                                          const AmzDates& dates);

// The region trimmed of white space, or "us-east-1" when nothing is left.
std::string region_or_default(std::string_view region);

struct Endpoint {
  std::string scheme;  // "http" or "https"
  std::string host;
  std::optional<std::uint16_t> port;  // only when the endpoint names one
};
// The profile's endpoint, trimmed, read as a URL: its scheme (lower-cased), host (lower-cased)
// and port (only one other than the scheme's default); a path, query or user part is not used.
// Without an endpoint, Amazon's regional host over https. Errors: "bad endpoint URL: <why>"
// (a bare host without a scheme among them), "endpoint uses http:// but allow_http is not
// enabled for this profile", "endpoint has no host" ("host:9000" reads as a scheme and a path).
std::expected<Endpoint, std::string> endpoint_url(const Profile& profile);

struct RequestTarget {
  std::string host;  // with ":port" when the endpoint names one; exactly what is signed
  std::string path;
  std::string url;
};
// Path-style or virtual-hosted-style address of an object (or of the bucket itself).
RequestTarget s3_object_url(const Profile& profile, const Endpoint& endpoint,
                            std::optional<std::string_view> key);

// Bucket names go into host names and paths: 3 to 63 bytes of a-z 0-9 . -, beginning and
// ending with a letter or digit, no "..", not an IPv4 address. Empty on success, else the
// reason.
std::optional<std::string> bucket_name_error(std::string_view bucket);

}  // namespace nilvo::s3
