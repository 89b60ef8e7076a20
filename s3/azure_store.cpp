/*
 * Implements the object store operations on Azure Blob Storage's REST interface. Each operation
 * fills a Request and passes it to send(), which adds the date and version headers, signs the
 * whole with the account key and fetches it. send() reports only transport failures as errors, so
 * the callers judge the HTTP status themselves. AzureStore::open() validates and normalises the
 * configuration before a store exists, and open_azure_store() derives that configuration from a
 * profile. Large uploads go through AzureMultipart, which sends blocks and then commits them as a
 * list.
 */
#include "s3/azure_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/crypto.hpp"
#include "core/env.hpp"
#include "core/text.hpp"
#include "runtime/clock.hpp"
#include "s3/settings.hpp"
#include "s3/sigv4.hpp"

namespace nilvo::s3 {

// What an operation wants sent, before signing. The path must already be encoded and leave out the
// endpoint's own base path, while the query pairs stay unencoded: send() signs them plain and
// encodes them for the URL.
struct AzureStore::Request {
  std::string method = "GET";
  std::string path;  // below the endpoint: "/<container>" or "/<container>/<encoded blob>"
  QueryPairs query;
  std::vector<std::pair<std::string, std::string>> ms_headers;  // x-ms-* (besides date, version)
  std::optional<std::string> body;
  std::string content_type;
};

namespace {

// Sent and signed as x-ms-version. The service chooses its signing rules by this value, so a
// change here has to be checked against azure_string_to_sign().
constexpr std::string_view kApiVersion = "2021-08-06";

bool success(long status) { return status >= 200 && status < 300; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

using core::env::parse_u64;

std::string http_date() {
  const auto now = static_cast<std::time_t>(runtime::unix_now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}


// The service requires all block ids of a blob to have the same length. Ten digits hold every
// 32-bit index, so index 7 becomes "nilvo-block-0000000007" and each id encodes 22 bytes.
std::string block_id(std::uint32_t index) {
  const std::string raw = fmt::format("nilvo-block-{:010}", index);
  return core::base64_encode(core::as_bytes(raw));
}

// Keeps no record of the parts sent: ids follow from the index alone, so parts may arrive in any
// order, and sending an index again before the commit replaces that block.
class AzureMultipart final : public MultipartWrite {
 public:
  AzureMultipart(const AzureStore& store, std::string path, std::string key)
      : store_(store), path_(std::move(path)), key_(std::move(key)) {}

  std::expected<void, std::string> put_part(std::uint32_t index, std::uint64_t, std::string data) override {
    AzureStore::Request r;
    r.method = "PUT";
    r.path = path_;
    r.query = {{"comp", "block"}, {"blockid", block_id(index)}};
    r.body = std::move(data);
    r.content_type = "application/octet-stream";
    auto reply = store_.send(r);
    if (!reply) return std::unexpected(reply.error());
    if (!success(reply->status)) return std::unexpected(http_error_text(fmt::format("upload {} block {}", key_, index), *reply));
    return {};
  }

  // Commits blocks 0 to count - 1; each must have been stored by put_part() before. The order of
  // the list, not the order of upload, decides the blob's content, and until this succeeds the new
  // content is not visible.
  std::expected<void, std::string> complete(std::uint32_t count, std::uint64_t) override {
    std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
    for (std::uint32_t i = 0; i < count; ++i) doc += "<Latest>" + block_id(i) + "</Latest>";
    doc += "</BlockList>";
    AzureStore::Request r;
    r.method = "PUT";
    r.path = path_;
    r.query = {{"comp", "blocklist"}};
    // The request's own type describes the XML list, so the type of the finished blob has to
    // travel in this separate header.
    r.ms_headers = {{"x-ms-blob-content-type", "application/octet-stream"}};
    r.body = std::move(doc);
    r.content_type = "application/xml";
    auto reply = store_.send(r);
    if (!reply) return std::unexpected(reply.error());
    if (!success(reply->status)) return std::unexpected(http_error_text("complete upload " + key_, *reply));
    return {};
  }

  // Uncommitted blocks are dropped by the service on its own.
  void abort() override {}

 private:
  // Borrowed: the store must outlive this writer.
  const AzureStore& store_;
  std::string path_;
  std::string key_;
};

}  // namespace

// Returns the error text, or nullopt for a valid name. "my-data1" passes; "a--b", "-ab" and "Data"
// are refused.
std::optional<std::string> container_name_error(std::string_view name) {
  if (name.empty()) return "container name is empty";
  const bool chars_ok = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (name.size() < 3 || name.size() > 63 || !chars_ok || name.front() == '-' || name.back() == '-' ||
      name.find("--") != std::string_view::npos)
    return fmt::format("container name '{}' is not valid: 3 to 63 of a-z, 0-9 and single hyphens", name);
  return std::nullopt;
}

// Builds the text that is signed for Shared Key authorization. It must match, byte for byte, what
// the service rebuilds from the request it receives, otherwise the request is refused.
std::string azure_string_to_sign(std::string_view method, std::string_view content_length,
                                 std::string_view content_type,
                                 std::vector<std::pair<std::string, std::string>> ms_headers,
                                 std::string_view account, std::string_view path, QueryPairs query) {
  // Lower-casing comes before sorting, because the order must be that of the lower-case names.
  for (auto& [n, v] : ms_headers) n = lower(n);
  std::sort(ms_headers.begin(), ms_headers.end());
  // Twelve fixed lines: method, encoding, language, length, MD5, type, date, four conditions and
  // range. Only method, length and type are filled in, so a request must not carry the other
  // standard headers; the date and the range travel as x-ms-* headers instead. A zero length is
  // signed as an empty line.
  std::string out = fmt::format("{}\n\n\n{}\n\n{}\n\n\n\n\n\n\n", method, content_length == "0" ? "" : content_length,
                                content_type);
  for (const auto& [n, v] : ms_headers) out += fmt::format("{}:{}\n", n, core::trim(v));
  out += fmt::format("/{}{}", account, path);
  for (auto& [n, v] : query) n = lower(n);
  std::sort(query.begin(), query.end());
  // Joins the values of a repeated name on one line: a=1, a=2, b=3 becomes "a:1,2" and then "b:3".
  // The sort above has put equal names side by side.
  for (std::size_t i = 0; i < query.size();) {
    std::string values = query[i].second;
    std::size_t j = i + 1;
    for (; j < query.size() && query[j].first == query[i].first; ++j) values += "," + query[j].second;
    out += fmt::format("\n{}:{}", query[i].first, values);
    i = j;
  }
  return out;
}

AzureStore::AzureStore(AzureConfig config, std::string base_path, std::vector<std::uint8_t> key,
                       std::shared_ptr<net::HttpClient> http, net::HttpClientOptions options)
    : config_(std::move(config)),
      base_path_(std::move(base_path)),
      key_(std::move(key)),
      http_(std::move(http)),
      options_(std::move(options)) {
  options_.follow_redirects = false;  // a signed request never goes to another host
}

// Checks everything that can be checked without the network; no request is sent. The endpoint may
// carry a path, which is kept in config.endpoint for URLs and separately as base_path for signing.
std::expected<std::shared_ptr<AzureStore>, std::string> AzureStore::open(AzureConfig config, bool allow_http,
                                                                         std::shared_ptr<net::HttpClient> http,
                                                                         net::HttpClientOptions options) {
  if (auto bad = container_name_error(config.container)) return std::unexpected(*bad);
  if (config.account.empty()) return std::unexpected("account name is empty");
  auto key = core::base64_decode(config.account_key);
  if (!key) return std::unexpected("account key: not valid base64");
  std::string endpoint = config.endpoint;
  while (endpoint.ends_with('/')) endpoint.pop_back();
  const auto scheme_end = endpoint.find("://");
  if (scheme_end == std::string::npos) return std::unexpected("bad endpoint URL: no scheme");
  const std::string scheme = lower(endpoint.substr(0, scheme_end));
  if (scheme != "https" && scheme != "http") return std::unexpected("bad endpoint URL: not http or https");
  if (scheme == "http" && !allow_http)
    return std::unexpected("endpoint uses http:// but allow_http is not enabled for this profile");
  const std::string rest = endpoint.substr(scheme_end + 3);
  if (rest.find_first_of("?#") != std::string::npos) return std::unexpected("bad endpoint URL: a query or fragment");
  const auto slash = rest.find('/');
  // Without a slash this takes all of rest. "Host:1/base" splits into host "Host:1" and base path
  // "/base"; the port stays with the host.
  const std::string host = rest.substr(0, slash);
  // Caught here when a path follows the scheme directly. A bare scheme has already lost its
  // slashes in the trimming above and fails as having no scheme.
  if (host.empty()) return std::unexpected("endpoint has no host");
  std::string base_path = slash == std::string::npos ? std::string() : rest.substr(slash);
  config.endpoint = scheme + "://" + rest;
  while (config.endpoint.ends_with('/')) config.endpoint.pop_back();
  while (base_path.ends_with('/')) base_path.pop_back();
  // A null client is replaced by a pooled one of the store's own.
  if (!http) http = net::make_pooled_curl_http_client();
  return std::shared_ptr<AzureStore>(
      new AzureStore(std::move(config), std::move(base_path), std::move(*key), std::move(http), std::move(options)));
}

std::string AzureStore::blob_path(const std::string& key) const {
  return "/" + config_.container + "/" + uri_encode(key, true);
}

// Signs and sends one request. Any HTTP status counts as a reply; the error case means that no
// reply came. Null `options` selects the store's own. The date is taken anew on each call, so
// sending the same Request again produces a new signature.
std::expected<net::HttpClientResponse, std::string> AzureStore::send(const Request& r,
                                                                     const net::HttpClientOptions* options) const {
  std::vector<std::pair<std::string, std::string>> ms = r.ms_headers;
  ms.emplace_back("x-ms-date", http_date());
  ms.emplace_back("x-ms-version", std::string(kApiVersion));
  // Absent and empty bodies differ here ("" and "0"), but azure_string_to_sign() writes both as an
  // empty line.
  const std::string length = r.body ? std::to_string(r.body->size()) : std::string();
  // A body always goes with its type, so that the client adds none of its own behind the
  // signature's back.
  const std::string content_type = r.body && r.content_type.empty() ? "application/octet-stream" : r.content_type;
  // The signature covers the full URL path, including the endpoint's base path. The URL below uses
  // r.path alone because config_.endpoint already ends with that base.
  const std::string path = base_path_ + r.path;
  const std::string to_sign = azure_string_to_sign(r.method, length, content_type, ms, config_.account, path, r.query);
  const auto mac = core::hmac_sha256(core::ByteView(key_), core::as_bytes(to_sign));
  net::HttpClientRequest req;
  req.method = r.method;
  req.url = config_.endpoint + r.path;
  if (!r.query.empty()) req.url += "?" + canonical_query(r.query);
  // Exactly the headers that were signed; an x-ms-* header added after signing would invalidate
  // the signature.
  req.headers = ms;
  req.headers.emplace_back("Authorization",
                           fmt::format("SharedKey {}:{}", config_.account, core::base64_encode(core::ByteView(mac))));
  if (!content_type.empty()) req.headers.emplace_back("Content-Type", content_type);
  req.body = r.body;
  auto reply = http_->fetch(req, options ? *options : options_);
  if (!reply) return std::unexpected(fmt::format("request {}: {}", r.path, reply.error().text));
  return std::move(*reply);
}

std::expected<void, std::string> AzureStore::create_container() const {
  Request r;
  r.method = "PUT";
  r.path = "/" + config_.container;
  r.query = {{"restype", "container"}};
  r.body = std::string();
  auto reply = send(r);
  if (!reply) return std::unexpected(reply.error());
  // 409 is the answer for a container that already exists, so creating it again succeeds.
  if (!success(reply->status) && reply->status != 409)
    return std::unexpected(http_error_text("create container " + config_.container, *reply));
  return {};
}

// Reads the container's properties, which fails on a wrong key as well as on a missing container.
std::expected<void, std::string> AzureStore::check() const {
  Request r;
  r.path = "/" + config_.container;
  r.query = {{"restype", "container"}};
  auto reply = send(r);
  if (!reply) return std::unexpected(reply.error());
  if (!success(reply->status)) return std::unexpected(http_error_text("container " + config_.container, *reply));
  return {};
}

std::expected<ObjectInfo, std::string> AzureStore::head(const std::string& key) const {
  Request r;
  r.method = "HEAD";
  r.path = blob_path(key);
  auto reply = send(r);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 404) return std::unexpected(fmt::format("{}: no such object", key));
  if (!success(reply->status)) return std::unexpected(http_error_text(key, *reply));
  const auto length = header_value(*reply, "content-length");
  const auto size = length ? parse_u64(*length) : std::nullopt;
  // A missing or unreadable length is an error and is never reported as size 0.
  if (!size) return std::unexpected(fmt::format("{}: the server did not give the object's length", key));
  return ObjectInfo{*size, header_value(*reply, "etag").value_or("")};
}

std::expected<std::uint64_t, std::string> AzureStore::read(const std::string& key, std::optional<ByteRange> range,
                                                           const ChunkSink& sink) const {
  Request r;
  r.path = blob_path(key);
  if (range) {
    // Both ends are inclusive: first 0 and last 99 ask for 100 bytes. The x-ms- form is signed
    // with the other x-ms-* headers, whereas the standard Range line is signed as empty.
    r.ms_headers.emplace_back("x-ms-range", fmt::format("bytes={}-{}", range->first, range->last));
  }
  // The callback lets streamed_get() supply its own client options while each request is still
  // signed by send().
  return streamed_get([&](const net::HttpClientOptions& o) { return send(r, &o); }, options_, key, range, sink,
                      [&](const net::HttpClientResponse& reply) { return http_error_text("download " + key, reply); });
}

std::expected<void, std::string> AzureStore::put(const std::string& key, std::string body) const {
  Request r;
  r.method = "PUT";
  r.path = blob_path(key);
  // The service requires the blob type when a blob is written in one request; block blobs are also
  // what the multipart path produces.
  r.ms_headers = {{"x-ms-blob-type", "BlockBlob"}};
  r.body = std::move(body);
  r.content_type = "application/octet-stream";
  auto reply = send(r);
  if (!reply) return std::unexpected(reply.error());
  if (!success(reply->status)) return std::unexpected(http_error_text("upload " + key, *reply));
  return {};
}

// Sends nothing: blocks need no opening request. The returned writer refers to this store, which
// must stay alive until the writer is gone.
std::expected<std::unique_ptr<MultipartWrite>, std::string> AzureStore::start_multipart(const std::string& key,
                                                                                       std::uint64_t) const {
  return std::make_unique<AzureMultipart>(*this, blob_path(key), key);
}

// Collects all pages into one result. A failure on a later page discards what was gathered, so a
// caller never gets a partial listing as a success.
std::expected<ListPage, std::string> AzureStore::list(const std::string& prefix, const std::string& delimiter) const {
  ListPage all;
  std::string marker;
  // Bounds the loop at 100000 pages of up to 5000 entries each.
  for (int page_no = 0; page_no < 100000; ++page_no) {
    Request r;
    r.path = "/" + config_.container;
    r.query = {{"restype", "container"}, {"comp", "list"}, {"maxresults", "5000"}};
    if (!prefix.empty()) r.query.emplace_back("prefix", prefix);
    if (!delimiter.empty()) r.query.emplace_back("delimiter", delimiter);
    if (!marker.empty()) r.query.emplace_back("marker", marker);
    auto reply = send(r);
    if (!reply) return std::unexpected(reply.error());
    const std::string what = "list " + config_.container;
    if (!success(reply->status)) return std::unexpected(http_error_text(what, *reply));
    auto doc = parse_xml(reply->body);
    if (!doc) return std::unexpected(fmt::format("{}: {}", what, doc.error()));
    if (doc->name != "EnumerationResults") return std::unexpected(what + ": not a blob listing");
    // A page may come without entries and still name a next marker, so a missing element is not an
    // error.
    if (const auto* blobs = doc->child("Blobs")) {
      for (const auto& item : blobs->children) {
        if (item.name == "BlobPrefix") {
          all.common_prefixes.push_back(item.child_text("Name"));
        } else if (item.name == "Blob") {
          ObjectEntry e;
          e.key = item.child_text("Name");
          const auto* props = item.child("Properties");
          const auto size = props ? parse_u64(props->child_text("Content-Length")) : std::nullopt;
          // A missing Properties element leaves size empty and returns here, which is why props
          // can be dereferenced below.
          if (e.key.empty() || !size) return std::unexpected(what + ": a blob without a name or a length");
          e.size = *size;
          e.etag = props->child_text("Etag");
          e.last_modified = props->child_text("Last-Modified");
          all.objects.push_back(std::move(e));
        }
      }
    }
    const std::string next = doc->child_text("NextMarker");
    if (next.empty()) return all;
    // An unchanged marker would fetch the same page again and again.
    if (next == marker) return std::unexpected(what + ": the listing does not advance");
    marker = next;
  }
  return std::unexpected(fmt::format("list {}: too many pages", config_.container));
}

std::expected<void, std::string> AzureStore::remove(const std::string& key) const {
  Request r;
  r.method = "DELETE";
  r.path = blob_path(key);
  auto reply = send(r);
  if (!reply) return std::unexpected(reply.error());
  // An object that is already gone counts as removed, so a delete can be repeated.
  if (reply->status == 404) return {};
  if (!success(reply->status)) return std::unexpected(http_error_text("delete " + key, *reply));
  return {};
}

// The service copies the data itself; nothing passes through this process. The source is named by
// its full URL under the same endpoint and container.
std::expected<void, std::string> AzureStore::copy(const std::string& from, const std::string& to) const {
  Request r;
  r.method = "PUT";
  r.path = blob_path(to);
  r.ms_headers = {{"x-ms-copy-source", config_.endpoint + blob_path(from)}};
  r.body = std::string();
  auto reply = send(r);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 404) return std::unexpected(fmt::format("{}: no such object", from));
  if (!success(reply->status)) return std::unexpected(http_error_text("copy " + from, *reply));
  // A copy may finish later: wait (bounded) until the target says it is done.
  std::string status = header_value(*reply, "x-ms-copy-status").value_or("success");
  // At most 600 polls, 100 ms apart: about 60 s of waiting plus the time of the requests. This
  // blocks the calling thread.
  for (int i = 0; status == "pending" && i < 600; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Request h;
    h.method = "HEAD";
    h.path = blob_path(to);
    auto props = send(h);
    if (!props) return std::unexpected(props.error());
    if (!success(props->status)) return std::unexpected(http_error_text("copy " + from, *props));
    // A reply without the header is taken as a finished copy.
    status = header_value(*props, "x-ms-copy-status").value_or("success");
  }
  // Also reached with "pending" when the polls ran out; the copy may then still finish on the
  // service.
  if (status != "success") return std::unexpected(fmt::format("copy {}: the copy ended {}", from, status));
  return {};
}

std::expected<std::shared_ptr<ObjectStore>, std::string> open_azure_store(const Profile& profile,
                                                                          const std::string& secret,
                                                                          const ConnectOptions& options) {
  AzureConfig config;
  config.container = std::string(core::trim_unicode_space(profile.bucket));
  // With allow_http the account, key and endpoint all come from the emulator settings; the
  // profile's access key and endpoint and the `secret` argument are not used.
  if (profile.allow_http) {
    config.account = azure_emulator_account_setting();
    config.account_key = azure_emulator_key_setting();
    config.endpoint = azure_emulator_url_setting();
  } else {
    config.account = std::string(core::trim_unicode_space(profile.access_key));
    config.account_key = secret;
    const std::string endpoint(core::trim_unicode_space(profile.endpoint));
    // An empty endpoint selects the account's own host in the public cloud, derived from the
    // account name.
    config.endpoint = endpoint.empty() ? fmt::format("https://{}.blob.core.windows.net", config.account) : endpoint;
  }
  auto store = AzureStore::open(std::move(config), profile.allow_http, options.http_client, options.http);
  if (!store) return std::unexpected(store.error());
  return std::shared_ptr<ObjectStore>(std::move(*store));
}

}  // namespace nilvo::s3
