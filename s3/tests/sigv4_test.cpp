/*
 * Pins how an S3 profile turns into a request address and a signature. A profile goes through
 * endpoint_url, s3_object_url and canonical_query, and the pieces then feed sigv4_signature or,
 * for links, presigned_get_url. The encoding and addressing tests compare with literal strings,
 * while the two botocore tests write the same inputs as JSON lines, run a Python script over them
 * and compare its answers by index. Those two are skipped where botocore cannot be imported. The
 * clock is a fixed value throughout the signature comparisons, so both sides sign the same moment.
 */
#include "s3/sigv4.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

#include "s3/client.hpp"
#include "s3/profiles.hpp"
#include "s3/tests/support/s3rver.hpp"
#include "tests/testkit/ci_skip.hpp"
#include "tests/testkit/netns.hpp"
#include "tests/testkit/scratch_dir.hpp"

namespace nilvo::s3 {
namespace {

Profile profile(bool path_style, std::string endpoint = "http://127.0.0.1:9000", std::string region = "") {
  Profile p;
  p.id = "p1";
  p.bucket = "bucket";
  p.endpoint = std::move(endpoint);
  p.region = std::move(region);
  p.access_key = "AKIDEXAMPLE";
  p.path_style = path_style;
  p.allow_http = true;
  return p;
}

TEST(S3Encoding, UriEncodeAndCanonicalQuery) {
  // The flag decides whether "/" survives: true suits a key placed in a path, false a query value,
  // where "/" must become %2F.
  EXPECT_EQ(uri_encode("a b/c.txt", true), "a%20b/c.txt");
  EXPECT_EQ(uri_encode("a b/c.txt", false), "a%20b%2Fc.txt");
  // Encoding works on bytes, so the two UTF-8 bytes of one accented letter give two escapes, with
  // upper-case hex digits. The marks - _ . ~ stay as they are, while + = * are escaped.
  EXPECT_EQ(uri_encode("\xc3\xa9-_.~+=*", true), "%C3%A9-_.~%2B%3D%2A");
  EXPECT_EQ(canonical_query({}), "");
  // A parameter without a value keeps its "=", since the signature is computed over exactly this
  // text.
  EXPECT_EQ(canonical_query({{"uploads", ""}}), "uploads=");
  EXPECT_EQ(canonical_query({{"uploadId", "x/y"}, {"partNumber", "3"}}), "partNumber=3&uploadId=x%2Fy");
  // Pairs sort by name in byte order, which puts "A" before "a", and pairs with equal names sort
  // by value, so a=1 comes before a=2 although it was given second.
  EXPECT_EQ(canonical_query({{"a", "2"}, {"a", "1"}, {"A", "z"}}), "A=z&a=1&a=2");
}

TEST(S3Encoding, Addressing) {
  auto ep = endpoint_url(profile(true));
  ASSERT_TRUE(ep) << ep.error();
  EXPECT_EQ(ep->host, "127.0.0.1");
  ASSERT_TRUE(ep->port);
  EXPECT_EQ(*ep->port, 9000);
  auto path = s3_object_url(profile(true), *ep, "a b/c.txt");
  // The host carries the port when it is not the scheme's own, because this same text is what gets
  // signed.
  EXPECT_EQ(path.host, "127.0.0.1:9000");
  EXPECT_EQ(path.path, "/bucket/a%20b/c.txt");
  EXPECT_EQ(path.url, "http://127.0.0.1:9000/bucket/a%20b/c.txt");
  // Without path style the bucket moves out of the path and in front of the host, even when that
  // host is an IP address.
  auto vhost = s3_object_url(profile(false), *ep, "a b/c.txt");
  EXPECT_EQ(vhost.host, "bucket.127.0.0.1:9000");
  EXPECT_EQ(vhost.path, "/a%20b/c.txt");
  // No key at all addresses the bucket itself: "/" when the bucket is in the host, "/bucket"
  // without a final slash in path style. That differs from the empty key below, which gives
  // "/bucket/".
  EXPECT_EQ(s3_object_url(profile(false), *ep, std::nullopt).path, "/");
  EXPECT_EQ(s3_object_url(profile(true), *ep, std::nullopt).path, "/bucket");
  EXPECT_EQ(s3_object_url(profile(false), *ep, std::nullopt).url, "http://bucket.127.0.0.1:9000/");
  // A key's slashes stay; an empty key still gives the separator.
  EXPECT_EQ(s3_object_url(profile(true), *ep, "dir/sub/file").path, "/bucket/dir/sub/file");
  EXPECT_EQ(s3_object_url(profile(true), *ep, "").path, "/bucket/");
  EXPECT_EQ(s3_object_url(profile(false), *ep, "").path, "/");

  // An empty endpoint falls back to the Amazon host built from the region, here the default region
  // because that is empty too.
  auto def = endpoint_url(profile(false, ""));
  ASSERT_TRUE(def);
  EXPECT_EQ(def->scheme, "https");
  EXPECT_EQ(def->host, "s3.us-east-1.amazonaws.com");
  EXPECT_FALSE(def->port);
  EXPECT_EQ(region_or_default(""), "us-east-1");

  auto plain = profile(true, "http://127.0.0.1:9000");
  plain.allow_http = false;
  EXPECT_EQ(endpoint_url(plain).error(), "endpoint uses http:// but allow_http is not enabled for this profile");
  // The endpoint is read as a URL: trimmed, scheme and host lower-cased, the scheme's own port
  // dropped (it is neither sent nor signed), any path, query or user part left unused.
  struct Parsed {
    const char* endpoint;
    std::string scheme, host;
    std::optional<std::uint16_t> port;
  };
  for (const auto& c : {Parsed{"  https://S3.Example.COM:443/  ", "https", "s3.example.com", std::nullopt},
                        Parsed{"http://127.0.0.1:80", "http", "127.0.0.1", std::nullopt},
                        Parsed{"https://minio.local:9000/some/path?x=1", "https", "minio.local", 9000},
                        Parsed{"https://user@h.example", "https", "h.example", std::nullopt},
                        Parsed{"HTTP://127.0.0.1:9000", "http", "127.0.0.1", 9000},
                        Parsed{"https://[::1]:9443", "https", "[::1]", 9443}}) {
    auto got = endpoint_url(profile(true, c.endpoint));
    ASSERT_TRUE(got) << c.endpoint << ": " << got.error();
    EXPECT_EQ(got->scheme, c.scheme) << c.endpoint;
    EXPECT_EQ(got->host, c.host) << c.endpoint;
    EXPECT_EQ(got->port, c.port) << c.endpoint;
  }
  // The dropped default port must also be missing once the bucket is put in front of the host.
  EXPECT_EQ(s3_object_url(profile(false), *endpoint_url(profile(false, "https://h.example:443")), "k").host,
            "bucket.h.example");
  // Neither text has a scheme, so parsing itself fails. Just the start of the message is compared,
  // as the rest depends on the input.
  for (const char* bare : {"minio.local", "not a url"})
    EXPECT_TRUE(endpoint_url(profile(true, bare)).error().starts_with("bad endpoint URL: ")) << bare;
  // "minio.local:9000" does parse: by URL grammar "minio.local" is a scheme and 9000 its path, so
  // what is missing is the host.
  for (const char* hostless : {"minio.local:9000", "https://", "file:///tmp/x"})
    EXPECT_EQ(endpoint_url(profile(true, hostless)).error(), "endpoint has no host") << hostless;
  // An upper-case scheme must not slip past the allow_http check, so the comparison has to follow
  // the lower-casing.
  auto upper = profile(true, "HTTP://127.0.0.1:9000");
  upper.allow_http = false;
  EXPECT_EQ(endpoint_url(upper).error(), "endpoint uses http:// but allow_http is not enabled for this profile");
  EXPECT_EQ(endpoint_url(profile(false, " \t ")).value().host, "s3.us-east-1.amazonaws.com");
  EXPECT_EQ(region_or_default("  eu-west-1 "), "eu-west-1");
  EXPECT_EQ(region_or_default(" \t"), "us-east-1");
  // The region is trimmed before it goes into the host name; otherwise the blanks would end up
  // inside the URL.
  EXPECT_EQ(endpoint_url(profile(false, "", " eu-west-2 ")).value().host, "s3.eu-west-2.amazonaws.com");
}

// What a signed request sends: the region and the access key trimmed of the blanks a profile
// may carry.
TEST(S3Signing, TrimmedRegionAndAccessKey) {
  // Takes the place of the network: it keeps a copy of each request and answers 200, so the test
  // can read what would have been sent.
  struct Capture final : net::HttpClient {
    std::vector<net::HttpClientRequest> seen;
    std::expected<net::HttpClientResponse, net::HttpClientError> fetch(const net::HttpClientRequest& r,
                                                                       const net::HttpClientOptions&) override {
      seen.push_back(r);
      return net::HttpClientResponse{200, {}, {}, "HTTP/1.1"};
    }
  };
  // The test keeps its own shared pointer to read the recorded requests after the client has used
  // it.
  auto http = std::make_shared<Capture>();
  auto p = profile(true, " http://127.0.0.1:9000 ", "  eu-west-1 ");
  p.access_key = "  AKIDEXAMPLE \t";
  const Client client(p, "secret", http);
  ASSERT_TRUE(client.signed_request(s3_request("GET", std::string("k"))));
  ASSERT_EQ(http->seen.size(), 1u);
  EXPECT_EQ(http->seen[0].url, "http://127.0.0.1:9000/bucket/k");
  // Stays empty if the header is absent, so the prefix check below fails instead of passing
  // unnoticed.
  std::string authorization;
  for (const auto& [name, value] : http->seen[0].headers)
    if (name == "authorization") authorization = value;
  EXPECT_TRUE(authorization.starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/")) << authorization;
  // The slashes on both sides matter: a blank left on the region would break the match.
  EXPECT_NE(authorization.find("/eu-west-1/s3/aws4_request"), std::string::npos) << authorization;
}

TEST(S3Encoding, BucketNames) {
  // The last name is 63 characters long, the longest accepted; 64 is refused below.
  for (const std::string& good : {std::string("abc"), std::string("my-bucket.v2"), std::string("a1b"), std::string(63, 'a')})
    EXPECT_FALSE(bucket_name_error(good)) << good;
  // Beyond length and letter case, these cover hyphens at a label's edge, empty labels, the shape
  // of an IP address, and characters such as "/" and "@" that would change the URL's meaning when
  // the bucket becomes part of the host.
  for (const char* bad : {"ab", "Bucket", "-abc", "abc-", "a..b", "a.-b", "192.168.1.1", "a_b", "a/b",
                          "evil.com/x", "b@h", "a b", ""})
    EXPECT_TRUE(bucket_name_error(bad)) << bad;
  EXPECT_TRUE(bucket_name_error(std::string(64, 'a')));
}

// botocore's answers (s3/tests/botocore_sign.py) to the JSON lines of `input`, one per line;
// empty (with a failure recorded) when the oracle cannot run.
std::vector<std::string> oracle_lines(const testkit::ScratchDir& dir, const std::string& input) {
  const std::string oracle = (testing::source_root() / "s3/tests/botocore_sign.py").string();
  const auto in_path = dir.path() / "requests.jsonl";
  {
    std::FILE* f = std::fopen(in_path.c_str(), "w");
    if (f == nullptr) {
      // ADD_FAILURE is used because the ASSERT macros return without a value and cannot be used in
      // a function that returns a vector.
      ADD_FAILURE() << "cannot write " << in_path;
      return {};
    }
    std::fwrite(input.data(), 1, input.size(), f);
    // Closing flushes the buffered bytes, so it must come before the command reads the file.
    std::fclose(f);
  }
  auto run = testkit::run_command({"sh", "-c", std::string("python3 '") + oracle + "' < '" + in_path.string() + "'"});
  if (!run || run->status != 0) {
    ADD_FAILURE() << (run ? run->err : run.error());
    return {};
  }
  std::vector<std::string> theirs;
  std::size_t start = 0;
  // Splits at newlines without adding an empty entry for the final one: "a\nb\n" moves start from
  // 0 to 2 to 4 and stops with two lines. A last line lacking its newline is still taken.
  while (start < run->out.size()) {
    auto end = run->out.find('\n', start);
    if (end == std::string::npos) end = run->out.size();
    theirs.push_back(run->out.substr(start, end - start));
    start = end + 1;
  }
  return theirs;
}

// Also true when python3 itself cannot be started.
bool botocore_missing() {
  auto probe = testkit::run_command({"python3", "-c", "import botocore"});
  return !probe || probe->status != 0;
}

// Our signatures against botocore's, computed over the very URL we send.
TEST(S3Signing, MatchesBotocore) {
  if (botocore_missing()) {
    NILVO_SKIP_UNLESS_CI() << "python3-botocore is missing";
  }
  struct Case {
    bool path_style;
    std::string endpoint, region, method, key;
    QueryPairs query;
    std::string payload;
    std::vector<std::pair<std::string, std::string>> headers{};  // further signed x-amz-* headers
  };
  const std::string body_hash = "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae";
  const std::vector<Case> cases = {
      {true, "http://127.0.0.1:9000", "", "GET", "a b/c.txt", {}, std::string(kEmptyPayloadHash)},
      {false, "https://s3.example.test:8443", "eu-west-3", "PUT", "dir/\xc3\xa9t\xc3\xa9 (1)+=.bin",
       {{"uploadId", "x/y"}, {"partNumber", "3"}}, std::string(kUnsignedPayload)},
      {true, "http://localhost:4568", "us-west-2", "POST", "k", {{"uploads", ""}}, std::string(kEmptyPayloadHash)},
      {true, "http://127.0.0.1:9000", "", "GET", "", {{"list-type", "2"}, {"prefix", "a b/&c=d"},
       {"continuation-token", "tok+/=="}}, std::string(kEmptyPayloadHash)},
      {false, "https://storage.test", "", "POST", "~tilde*star'quote!", {{"uploadId", "abc"}}, body_hash},
      {true, "http://127.0.0.1:9000", "", "DELETE", "trailing/slash/", {}, std::string(kEmptyPayloadHash)},
      // A checksummed part and a copy: their x-amz-* headers are signed too, in name order.
      {true, "http://127.0.0.1:9000", "", "PUT", "k", {{"partNumber", "1"}, {"uploadId", "u"}},
       std::string(kUnsignedPayload), {{"x-amz-checksum-sha256", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="}}},
      {true, "http://127.0.0.1:9000", "", "PUT", "to", {}, std::string(kEmptyPayloadHash),
       {{"x-amz-copy-source", "/b/from%20here"}, {"x-amz-checksum-algorithm", "SHA256"}}},
  };
  const auto dates = amz_dates(1700000000);
  EXPECT_EQ(dates.timestamp, "20231114T221320Z");
  EXPECT_EQ(dates.date, "20231114");
  testkit::ScratchDir dir("nilvo-sigv4");
  std::string input;
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    auto p = profile(c.path_style, c.endpoint, c.region);
    auto ep = endpoint_url(p);
    ASSERT_TRUE(ep) << ep.error();
    // An empty key in a case means a request on the bucket, passed as no key, because an empty one
    // would sign "/bucket/" instead of "/bucket".
    std::optional<std::string_view> key;
    if (!c.key.empty()) key = c.key;
    const auto address = s3_object_url(p, *ep, key);
    const auto query = canonical_query(c.query);
    const std::string region = region_or_default(c.region);
    ours.push_back(sigv4_signature({.access_key = p.access_key, .secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                                    .region = region, .method = c.method, .host = address.host,
                                    .path = address.path, .query = query, .payload_hash = c.payload,
                                    .timestamp = dates.timestamp, .date = dates.date,
                                    .extra_headers = c.headers}));
    // Made an object explicitly, since a default json value would be written as null for cases
    // without extra headers.
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [n, v] : c.headers) headers[n] = v;
    input += nlohmann::json{{"method", c.method},
                            {"headers", headers},
                            {"url", query.empty() ? address.url : address.url + "?" + query},
                            {"access_key", p.access_key},
                            {"secret", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
                            {"region", region},
                            {"payload_hash", c.payload},
                            {"timestamp", dates.timestamp}}
                 .dump() + "\n";
  }
  const auto theirs = oracle_lines(dir, input);
  // Must stop the test on a mismatch: oracle_lines returns nothing on failure, and the loop below
  // indexes both lists.
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << "case " << i;
}

// Presigned GET URLs against botocore's presigner on the same object, time and lifetime: the
// whole URL must be the same (query order, encoding, signature).
TEST(S3Signing, PresignedUrlsMatchBotocore) {
  if (botocore_missing()) {
    NILVO_SKIP_UNLESS_CI() << "python3-botocore is missing";
  }
  struct Case {
    bool path_style;
    std::string endpoint, region, key;
    // Lifetime in seconds; the cases include 1 and 604800, the two ends of the accepted range.
    std::int64_t expires;
  };
  const std::vector<Case> cases = {
      {true, "http://127.0.0.1:9000", "", "clip.mov", 86400},
      {false, "https://s3.example.test:8443", "eu-west-3", "two/levels/\xc3\xa9t\xc3\xa9 (1)+=.bin", 3600},
      {true, "http://localhost:4568", "us-west-2", "~tilde*star'quote!", 604800},
      {false, "https://storage.test", "ap-south-1", "a b/c&d=e?.txt", 1},
  };
  const auto dates = amz_dates(1700000000);
  const std::string secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  testkit::ScratchDir dir("nilvo-presign");
  std::string input;
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    auto p = profile(c.path_style, c.endpoint, c.region);
    auto url = presigned_get_url(p, secret, c.key, c.expires, dates);
    ASSERT_TRUE(url) << url.error();
    ours.push_back(*url);
    const auto address = s3_object_url(p, *endpoint_url(p), c.key);
    input += nlohmann::json{{"url", address.url}, {"access_key", p.access_key}, {"secret", secret},
                            {"region", region_or_default(c.region)}, {"timestamp", dates.timestamp},
                            {"expires", c.expires}}
                 .dump() + "\n";
  }
  const auto theirs = oracle_lines(dir, input);
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << "case " << i;
  // The oracle was handed an address made by our own s3_object_url, so a wrong one would appear on
  // both sides; this literal catches it.
  EXPECT_EQ(ours[0].substr(0, ours[0].find('?')), "http://127.0.0.1:9000/bucket/clip.mov");
}

TEST(S3Signing, PresignLimits) {
  const auto dates = amz_dates(1700000000);
  PresignInput in{.access_key = "AK", .secret = "s", .region = "us-east-1", .host = "h", .path = "/b/k",
                  .timestamp = dates.timestamp, .date = dates.date};
  // Lifetimes are clamped, not refused: -5 becomes 1 and 604801 becomes 604800.
  for (auto [asked, used] : std::vector<std::pair<std::int64_t, std::string>>{
           {0, "1"}, {-5, "1"}, {86400, "86400"}, {604800, "604800"}, {604801, "604800"}}) {
    in.expires_seconds = asked;
    // The closing "&" makes the whole number match, so an expected 1 is not satisfied by 10.
    EXPECT_NE(presign_query(in).find("&X-Amz-Expires=" + used + "&"), std::string::npos) << asked;
  }
  auto p = profile(true);
  for (const char* blank : {"", "  \t"}) {
    p.access_key = blank;
    EXPECT_EQ(presigned_get_url(p, "s", "k", 86400, dates).error(), "presign needs an access key");
  }
}

}  // namespace
}  // namespace nilvo::s3
