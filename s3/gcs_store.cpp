/*
 * Serves an object store over the Google Cloud Storage JSON API: metadata, ranged reads, uploads,
 * paged listings, deletes and server-side copies. GcsStore::open checks the configuration and
 * reads the optional service account key; each storage request then goes through send, which
 * refuses URLs outside the API base and adds the bearer token. That token is obtained with a
 * signed JWT and cached under a mutex that concurrent calls share. Large uploads run through a
 * GcsResumable, which refers back to the store and sends its chunks in order over one session.
 * Failures come back as text, with the server's own message where its JSON reply has one.
 */
#include "s3/gcs_store.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fmt/format.h>

#include <charconv>
#include <ctime>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/env.hpp"
#include "core/text.hpp"
#include "runtime/clock.hpp"
#include "s3/settings.hpp"
#include "s3/sigv4.hpp"

namespace nilvo::s3 {

// What open takes from the service account JSON. client_email and pkey are set in every Key that
// open lets through; key_id may be empty, and the token header then has no "kid".
struct GcsStore::Key {
  std::string client_email;
  std::string key_id;
  std::shared_ptr<EVP_PKEY> pkey;
};

namespace {

using Json = nlohmann::json;
constexpr std::string_view kScope = "https://www.googleapis.com/auth/devstorage.read_write";
constexpr std::uint64_t kResumableQuantum = 256 * 1024;  // resumable chunks are multiples of it

// 3xx lies outside the range, so the 308 that answers an unfinished resumable upload is tested for
// separately.
bool success(long status) { return status >= 200 && status < 300; }

net::HttpClientRequest request(std::string method, std::string url) {
  net::HttpClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

using core::env::parse_u64;

// "<what>: HTTP <status>[: <message>]" with the message of a JSON error reply.
std::string gcs_error(std::string_view what, const net::HttpClientResponse& r) {
  // The last argument turns parse exceptions off: a body that is not JSON, such as a proxy's HTML
  // page, gives a discarded value, is_object() is false and only the status is reported.
  const Json doc = Json::parse(r.body, nullptr, false);
  if (doc.is_object() && doc.contains("error") && doc["error"].is_object() && doc["error"].contains("message") &&
      doc["error"]["message"].is_string())
    return fmt::format("{}: HTTP {}: {}", what, r.status, doc["error"]["message"].get<std::string>());
  return fmt::format("{}: HTTP {}", what, r.status);
}

// Arrays and bare values are refused as well as broken JSON, so callers can use find on the result
// straight away.
std::expected<Json, std::string> json_reply(std::string_view what, const net::HttpClientResponse& r) {
  Json doc = Json::parse(r.body, nullptr, false);
  if (!doc.is_object()) return std::unexpected(fmt::format("{}: the reply is not a JSON object", what));
  return doc;
}

// A missing field and one of another type both give the empty text, which callers treat as absent.
std::string text_field(const Json& doc, const char* name) {
  const auto it = doc.find(name);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The object's size: a decimal text in the JSON API.
std::optional<std::uint64_t> size_field(const Json& doc) {
  const auto it = doc.find("size");
  if (it == doc.end()) return std::nullopt;
  if (it->is_string()) return parse_u64(it->get<std::string>());
  // A negative or fractional number is not unsigned and falls through to none.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  return std::nullopt;
}

// The base URL's scheme check; the URL without a trailing "/".
std::expected<std::string, std::string> checked_url(std::string url, bool allow_http) {
  while (url.ends_with('/')) url.pop_back();
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return std::unexpected("bad endpoint URL: no scheme");
  const std::string scheme = url.substr(0, scheme_end);
  // The comparison is case-sensitive: only the lower-case spellings pass.
  if (scheme != "https" && scheme != "http") return std::unexpected("bad endpoint URL: not http or https");
  if (scheme == "http" && !allow_http)
    return std::unexpected("endpoint uses http:// but allow_http is not enabled for this profile");
  // scheme_end + 3 is the first character after "://".
  if (url.size() == scheme_end + 3 || url[scheme_end + 3] == '/') return std::unexpected("endpoint has no host");
  // Request paths are appended to this text, so a "?" or "#" in it would turn them into part of a
  // query or fragment.
  if (url.find_first_of("?#") != std::string::npos) return std::unexpected("bad endpoint URL: a query or fragment");
  return url;
}

std::expected<std::shared_ptr<EVP_PKEY>, std::string> read_private_key(const std::string& pem) {
  // The BIO reads straight from the pem text without copying it, so the text has to stay alive as
  // long as the BIO.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return std::unexpected("service account key: out of memory");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return std::unexpected("service account key: the private key cannot be read");
  // RS256 needs a plain RSA key. An EC key is refused, and so is an RSA-PSS one, which has an id
  // of its own. No smart pointer owns the key yet, so it is freed by hand.
  if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return std::unexpected("service account key: not an RSA key");
  }
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Signs in two steps: the first EVP_DigestSign has no buffer and only gives the largest signature
// length, the second writes the signature and sets the real length. A 2048-bit key gives 256
// bytes. The result is base64url text, ready to be the third part of a JWT.
std::expected<std::string, std::string> rs256(EVP_PKEY* key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    return std::unexpected("service account key: signing failed");
  std::vector<std::uint8_t> sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    return std::unexpected("service account key: signing failed");
  sig.resize(len);
  return core::base64url_encode(core::ByteView(sig));
}

// One resumable upload session: chunks sent strictly in order.
class GcsResumable final : public MultipartWrite {
 public:
  GcsResumable(const GcsStore& store, std::string session, std::string key, std::uint64_t size)
      : store_(store), session_(std::move(session)), key_(std::move(key)), size_(size) {}

  // The part number is ignored; the offset alone places the data, and it must be exactly where the
  // last accepted chunk ended.
  std::expected<void, std::string> put_part(std::uint32_t, std::uint64_t offset, std::string data) override {
    if (offset != sent_) return std::unexpected(fmt::format("upload {}: parts out of order", key_));
    net::HttpClientRequest req;
    req.method = "PUT";
    req.url = session_;
    // `last` is one past the chunk, while Content-Range names the last byte itself. For a 10 MiB
    // object the first 8 MiB go as "bytes 0-8388607/10485760".
    const std::uint64_t last = offset + data.size();
    if (data.empty())
      req.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size_));
    else
      req.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", offset, last - 1, size_));
    req.headers.emplace_back("Content-Type", "application/octet-stream");
    req.body = std::move(data);
    auto r = store_.send(std::move(req));
    if (!r) return std::unexpected(r.error());
    // The server answers 308 while it waits for more and 2xx once the object is whole, so either
    // reply at the wrong point is an error. In the 10 MiB example the second chunk ends at
    // 10485760 and must get a 2xx.
    const bool final_chunk = last == size_;
    if (final_chunk ? !success(r->status) : r->status != 308)
      return std::unexpected(gcs_error(fmt::format("upload {} at {}", key_, offset), *r));
    // Moved on only after the reply was accepted, so a failed chunk leaves the expected offset as
    // it was.
    sent_ = last;
    return {};
  }

  // Sends nothing: the reply to the final chunk has already ended the session. Only the byte count
  // is compared here.
  std::expected<void, std::string> complete(std::uint32_t, std::uint64_t size) override {
    if (sent_ != size) return std::unexpected(fmt::format("upload {}: {} of {} bytes sent", key_, sent_, size));
    return {};
  }

  // Deletes the session. The outcome is dropped, as the interface returns nothing.
  void abort() override {
    net::HttpClientRequest req;
    req.method = "DELETE";
    req.url = session_;
    (void)store_.send(std::move(req));
  }

  // put_part takes one offset at a time and sent_ has no lock, so parts must not run side by side.
  std::size_t max_parallel() const override { return 1; }
  // Chunks before the last one must be a multiple of the quantum, so change the factor and not the
  // product.
  std::uint64_t part_size() const override { return 32 * kResumableQuantum; }  // 8 MiB

 private:
  // A plain reference: the store must outlive each upload started from it.
  const GcsStore& store_;
  std::string session_;
  std::string key_;
  std::uint64_t size_;
  // Bytes accepted so far, which is also the only offset put_part takes next.
  std::uint64_t sent_ = 0;
};

}  // namespace

GcsStore::GcsStore(GcsConfig config, std::shared_ptr<const Key> key, std::shared_ptr<net::HttpClient> http,
                   net::HttpClientOptions options)
    : config_(std::move(config)), key_(std::move(key)), http_(std::move(http)), options_(std::move(options)) {
  options_.follow_redirects = false;  // the token goes to no other host
}

// All checks come before the store is built, so a store that exists has a bucket name, a
// normalised base URL and either a usable key or none.
std::expected<std::shared_ptr<GcsStore>, std::string> GcsStore::open(GcsConfig config,
                                                                     std::shared_ptr<net::HttpClient> http,
                                                                     net::HttpClientOptions options) {
  if (config.bucket.empty()) return std::unexpected("bucket name is empty");
  if (auto bad = bucket_name_error(config.bucket)) return std::unexpected(*bad);
  auto base = checked_url(config.base_url, config.allow_http);
  if (!base) return std::unexpected(base.error());
  config.base_url = *base;
  std::shared_ptr<const Key> key;
  // Without a service account the key stays null and requests go out with no Authorization header,
  // as for a public bucket.
  if (!config.service_account_json.empty()) {
    const Json doc = Json::parse(config.service_account_json, nullptr, false);
    if (!doc.is_object()) return std::unexpected("service account key: not a JSON object");
    auto k = std::make_shared<Key>();
    k->client_email = text_field(doc, "client_email");
    k->key_id = text_field(doc, "private_key_id");
    if (k->client_email.empty()) return std::unexpected("service account key: no client_email");
    auto pkey = read_private_key(text_field(doc, "private_key"));
    if (!pkey) return std::unexpected(pkey.error());
    k->pkey = std::move(*pkey);
    key = std::move(k);
    // The token URL is checked only when there is a key to sign with. Its normalised form serves
    // both as the request target and as the "aud" claim, so the two are the same text.
    auto token_url = checked_url(config.token_url, config.allow_http);
    if (!token_url) return std::unexpected("token URL: " + token_url.error());
    config.token_url = *token_url;
  }
  if (!http) http = net::make_pooled_curl_http_client();
  return std::shared_ptr<GcsStore>(new GcsStore(std::move(config), std::move(key), std::move(http), std::move(options)));
}

// Gives the cached token while it lasts, else trades a freshly signed JWT for a new one. An empty
// text means no key, and send then adds no header.
std::expected<std::string, std::string> GcsStore::access_token() const {
  if (!key_) return std::string();
  // Held across the network request, so callers that arrive meanwhile wait and then share the one
  // new token.
  std::lock_guard lock(token_mutex_);
  if (!token_.empty() && runtime::now() < token_expiry_) return token_;
  // The claims need Unix time because the server compares them with its own clock; the cached
  // token's expiry is kept in runtime::now() time instead.
  const auto now = static_cast<std::int64_t>(runtime::unix_now());
  Json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!key_->key_id.empty()) header["kid"] = key_->key_id;
  const Json claims = {{"iss", key_->client_email}, {"scope", kScope}, {"aud", config_.token_url},
                       {"iat", now},                {"exp", now + 3600}};
  // The signature covers exactly this text, so the same string goes into the request body.
  // Serialising the JSON again for the body would risk a mismatch.
  const std::string signing_input =
      core::base64url_encode(core::as_bytes(header.dump())) + "." + core::base64url_encode(core::as_bytes(claims.dump()));
  auto sig = rs256(key_->pkey.get(), signing_input);
  if (!sig) return std::unexpected(sig.error());
  net::HttpClientRequest req;
  req.method = "POST";
  req.url = config_.token_url;
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // The colons of the grant type need escaping in a form body; base64url text and the dots between
  // its parts do not.
  req.body = "grant_type=" + uri_encode("urn:ietf:params:oauth:grant-type:jwt-bearer", false) +
             "&assertion=" + signing_input + "." + *sig;
  net::HttpClientOptions o = options_;
  o.max_body = 1024 * 1024;
  // Goes straight to the HTTP client. send would call access_token again while the mutex is held,
  // and would refuse a token URL that is not below the storage base.
  auto r = http_->fetch(req, o);
  if (!r) return std::unexpected("token request: " + r.error().text);
  if (!success(r->status)) return std::unexpected(gcs_error("token request", *r));
  auto doc = json_reply("token request", *r);
  if (!doc) return std::unexpected(doc.error());
  const std::string token = text_field(*doc, "access_token");
  if (token.empty()) return std::unexpected("token request: no access_token in the reply");
  // Assumed when the reply has no whole-number "expires_in".
  std::int64_t lifetime = 3600;
  if (const auto it = doc->find("expires_in"); it != doc->end() && it->is_number_integer()) lifetime = it->get<std::int64_t>();
  token_ = token;
  // Renewed a minute early so that a token does not run out on its way: 3600 seconds are used for
  // 3540. A lifetime of 60 or less counts as 0, so the token serves this call and the next one
  // asks again.
  token_expiry_ = runtime::now() + std::chrono::seconds(std::max<std::int64_t>(lifetime - 60, 0));
  return token_;
}

// The slash added to the base matters: without it, a host whose name merely begins with the base's
// host would pass and receive the token. Only transport failures are errors here; callers judge
// the HTTP status themselves.
std::expected<net::HttpClientResponse, std::string> GcsStore::send(net::HttpClientRequest req,
                                                                   const net::HttpClientOptions* options) const {
  // The token is only ever sent below the API base (a resumable session URL included).
  if (!req.url.starts_with(config_.base_url + "/"))
    return std::unexpected(fmt::format("request: {} is not below the storage endpoint", req.url));
  auto token = access_token();
  if (!token) return std::unexpected(token.error());
  if (!token->empty()) req.headers.emplace_back("Authorization", "Bearer " + *token);
  // Options passed in replace the store's own entirely, so they too must keep redirects off.
  auto r = http_->fetch(req, options ? *options : options_);
  if (!r) return std::unexpected(fmt::format("request {}: {}", config_.bucket, r.error().text));
  return std::move(*r);
}

// The API takes the object name as one path segment, so the key is encoded and not inserted raw.
std::string GcsStore::object_url(const std::string& key) const {
  return fmt::format("{}/storage/v1/b/{}/o/{}", config_.base_url, config_.bucket, uri_encode(key, false));
}

// Asks for the bucket's metadata, so it tests the address, the token and the bucket in one request
// without touching an object.
std::expected<void, std::string> GcsStore::check() const {
  auto r = send(request("GET", fmt::format("{}/storage/v1/b/{}", config_.base_url, config_.bucket)));
  if (!r) return std::unexpected(r.error());
  if (r->status == 404) return std::unexpected(fmt::format("bucket {}: HTTP 404: the bucket does not exist", config_.bucket));
  if (!success(r->status)) return std::unexpected(gcs_error("bucket " + config_.bucket, *r));
  return {};
}

// A GET without "alt=media" returns the object's metadata as JSON and not its content. A reply
// without a size is an error, never a size of 0.
std::expected<ObjectInfo, std::string> GcsStore::head(const std::string& key) const {
  auto r = send(request("GET", object_url(key)));
  if (!r) return std::unexpected(r.error());
  if (r->status == 404) return std::unexpected(fmt::format("{}: no such object", key));
  if (!success(r->status)) return std::unexpected(gcs_error(key, *r));
  auto doc = json_reply(key, *r);
  if (!doc) return std::unexpected(doc.error());
  const auto size = size_field(*doc);
  if (!size) return std::unexpected(fmt::format("{}: the server did not give the object's length", key));
  return ObjectInfo{*size, text_field(*doc, "etag")};
}

std::expected<std::uint64_t, std::string> GcsStore::read(const std::string& key, std::optional<ByteRange> range,
                                                         const ChunkSink& sink) const {
  net::HttpClientRequest req = request("GET", object_url(key) + "?alt=media");
  // Both ends are inclusive: first 0 and last 99 ask for 100 bytes.
  if (range) req.headers.emplace_back("Range", fmt::format("bytes={}-{}", range->first, range->last));
  // send takes the request by value, so each call of the lambda works on a fresh copy and repeated
  // calls do not pile up Authorization headers.
  return streamed_get([&](const net::HttpClientOptions& o) { return send(req, &o); }, options_, key, range, sink,
                      [&](const net::HttpClientResponse& reply) { return gcs_error("download " + key, reply); });
}

// One request with the whole body in memory. The object name travels in the query, as the body is
// nothing but content.
std::expected<void, std::string> GcsStore::put(const std::string& key, std::string body) const {
  net::HttpClientRequest req;
  req.method = "POST";
  req.url = fmt::format("{}/upload/storage/v1/b/{}/o?{}", config_.base_url, config_.bucket,
                        canonical_query({{"uploadType", "media"}, {"name", key}}));
  req.headers.emplace_back("Content-Type", "application/octet-stream");
  req.body = std::move(body);
  auto r = send(std::move(req));
  if (!r) return std::unexpected(r.error());
  if (!success(r->status)) return std::unexpected(gcs_error("upload " + key, *r));
  return {};
}

// Opens the session only; the content follows through the returned object. The size is announced
// here and fixed for the session, and GcsResumable uses it to recognise the final chunk.
std::expected<std::unique_ptr<MultipartWrite>, std::string> GcsStore::start_multipart(const std::string& key,
                                                                                     std::uint64_t size) const {
  net::HttpClientRequest req;
  req.method = "POST";
  req.url = fmt::format("{}/upload/storage/v1/b/{}/o?{}", config_.base_url, config_.bucket,
                        canonical_query({{"uploadType", "resumable"}, {"name", key}}));
  req.headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
  req.headers.emplace_back("X-Upload-Content-Type", "application/octet-stream");
  req.headers.emplace_back("X-Upload-Content-Length", std::to_string(size));
  req.body = Json{{"name", key}}.dump();
  auto r = send(std::move(req));
  if (!r) return std::unexpected(r.error());
  if (!success(r->status)) return std::unexpected(gcs_error("upload " + key, *r));
  // Every chunk goes to this URL with the token attached. A session elsewhere would be refused by
  // send at the first chunk, so it is refused here with a clearer text.
  const auto session = header_value(*r, "location");
  if (!session || !session->starts_with(config_.base_url + "/"))
    return std::unexpected(fmt::format("upload {}: no session URL below the storage endpoint", key));
  return std::make_unique<GcsResumable>(*this, *session, key, size);
}

// Follows the page tokens and gathers all pages into one result; an error on any page discards
// what was gathered.
std::expected<ListPage, std::string> GcsStore::list(const std::string& prefix, const std::string& delimiter) const {
  ListPage all;
  std::string token;
  const std::string what = "list " + config_.bucket;
  // At up to 1000 entries a page the limit allows 100 million. It also ends a listing whose tokens
  // run in a longer circle, which the comparison with the previous token does not notice.
  for (int page_no = 0; page_no < 100000; ++page_no) {
    QueryPairs q = {{"maxResults", "1000"}};
    if (!prefix.empty()) q.emplace_back("prefix", prefix);
    if (!delimiter.empty()) q.emplace_back("delimiter", delimiter);
    if (!token.empty()) q.emplace_back("pageToken", token);
    auto r = send(request("GET", fmt::format("{}/storage/v1/b/{}/o?{}", config_.base_url, config_.bucket, canonical_query(q))));
    if (!r) return std::unexpected(r.error());
    if (!success(r->status)) return std::unexpected(gcs_error(what, *r));
    auto doc = json_reply(what, *r);
    if (!doc) return std::unexpected(doc.error());
    // A page without "items" is valid, for instance in an empty bucket or when only common
    // prefixes match.
    if (const auto items = doc->find("items"); items != doc->end() && items->is_array()) {
      for (const auto& item : *items) {
        ObjectEntry e;
        e.key = item.is_object() ? text_field(item, "name") : std::string();
        const auto size = item.is_object() ? size_field(item) : std::nullopt;
        // An incomplete entry fails the listing and is not skipped, so callers do not take a
        // partial list for the whole.
        if (e.key.empty() || !size) return std::unexpected(what + ": an object without a name or a length");
        e.size = *size;
        e.etag = text_field(item, "etag");
        e.last_modified = text_field(item, "updated");
        all.objects.push_back(std::move(e));
      }
    }
    if (const auto prefixes = doc->find("prefixes"); prefixes != doc->end() && prefixes->is_array()) {
      for (const auto& p : *prefixes)
        if (p.is_string()) all.common_prefixes.push_back(p.get<std::string>());
    }
    const std::string next = text_field(*doc, "nextPageToken");
    if (next.empty()) return all;
    // The same token again would fetch the same page for ever.
    if (next == token) return std::unexpected(what + ": the listing does not advance");
    token = next;
  }
  return std::unexpected(what + ": too many pages");
}

std::expected<void, std::string> GcsStore::remove(const std::string& key) const {
  auto r = send(request("DELETE", object_url(key)));
  if (!r) return std::unexpected(r.error());
  // An object already gone counts as removed, so a delete can be repeated.
  if (r->status == 404) return {};
  if (!success(r->status)) return std::unexpected(gcs_error("delete " + key, *r));
  return {};
}

// The server copies the data itself, and a large object may take several rewrite calls. Each
// unfinished reply carries a token that the next call hands back to go on from there.
std::expected<void, std::string> GcsStore::copy(const std::string& from, const std::string& to) const {
  std::string rewrite_token;
  for (int round = 0; round < 10000; ++round) {
    net::HttpClientRequest req;
    req.method = "POST";
    req.url = fmt::format("{}/rewriteTo/b/{}/o/{}", object_url(from), config_.bucket, uri_encode(to, false));
    // Absent in the first round, which starts the rewrite.
    if (!rewrite_token.empty()) req.url += "?" + canonical_query({{"rewriteToken", rewrite_token}});
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = "{}";
    auto r = send(std::move(req));
    if (!r) return std::unexpected(r.error());
    if (r->status == 404) return std::unexpected(fmt::format("{}: no such object", from));
    if (!success(r->status)) return std::unexpected(gcs_error("copy " + from, *r));
    auto doc = json_reply("copy " + from, *r);
    if (!doc) return std::unexpected(doc.error());
    // Only a literal true ends the copy; a missing "done" counts as unfinished and then needs a
    // token.
    if (const auto done = doc->find("done"); done != doc->end() && done->is_boolean() && done->get<bool>()) return {};
    rewrite_token = text_field(*doc, "rewriteToken");
    // Without a token the next round would start the copy from the beginning.
    if (rewrite_token.empty()) return std::unexpected(fmt::format("copy {}: the rewrite neither ended nor goes on", from));
  }
  return std::unexpected(fmt::format("copy {}: the rewrite does not end", from));
}

// Builds the configuration from a stored profile: the secret is the service account JSON, and an
// empty one opens the store without a key. Pasted white space around the values is trimmed.
std::expected<std::shared_ptr<ObjectStore>, std::string> open_gcs_store(const Profile& profile,
                                                                        const std::string& secret,
                                                                        const ConnectOptions& options) {
  GcsConfig config;
  config.bucket = std::string(core::trim_unicode_space(profile.bucket));
  config.service_account_json = std::string(core::trim_unicode_space(secret));
  const std::string endpoint(core::trim_unicode_space(profile.endpoint));
  // The profile's endpoint takes precedence over the setting; the token URL comes from the
  // settings alone.
  config.base_url = endpoint.empty() ? gcs_storage_url_setting() : endpoint;
  config.token_url = gcs_token_url_setting();
  config.allow_http = profile.allow_http;
  auto store = GcsStore::open(std::move(config), options.http_client, options.http);
  if (!store) return std::unexpected(store.error());
  return std::shared_ptr<ObjectStore>(std::move(*store));
}

}  // namespace nilvo::s3
