#include "s3/client.hpp"
#include "core/placement.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "core/userdirs.hpp"
#include "net/http_reply.hpp"
#include "platform/unique_fd.hpp"
#include "runtime/clock.hpp"
#include "runtime/parallel_for.hpp"
#include "s3/first_error.hpp"
#include "s3/journal.hpp"
#include "s3/object_check.hpp"
#include "s3/placement_gate.hpp"
#include "s3/range_digest.hpp"

namespace nilvo::s3 {
namespace {

// How far past its asked length a reply written into a file is still read (to report its length).
constexpr std::uint64_t kOverrunRead = 1024 * 1024;
// How much of a reply written into a file is handed to the disk at a time (write errors show at
// the file's flush).
constexpr std::uint64_t kWritebackStep = 1024 * 1024;

bool success(long status) { return status >= 200 && status < 300; }

std::optional<std::uint64_t> parse_u64(std::string_view t) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::string sys_error(std::string_view op, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", op, path.string(), std::generic_category().message(errno));
}

// The digest (MD5 or SHA-256) of a file range, read in pieces.
std::expected<std::vector<unsigned char>, std::string> digest_of_range(const EVP_MD* md, int fd, std::uint64_t offset,
                                                                       std::uint64_t length,
                                                                       const std::filesystem::path& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return std::unexpected(std::string("digest: not available"));
  std::vector<char> buf(1024 * 1024);
  for (std::uint64_t done = 0; done < length;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - done));
    const auto n = ::pread(fd, buf.data(), want, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sys_error("read", path));
    if (n == 0) return std::unexpected(fmt::format("read {}: the file shrank during the upload", path.string()));
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  digest.resize(len);
  return digest;
}

// The S3 SHA-256 checksum of a file range (base64), as x-amz-checksum-sha256 carries it.
std::expected<std::string, std::string> sha256_checksum_of_range(int fd, std::uint64_t offset, std::uint64_t length,
                                                                 const std::filesystem::path& path) {
  auto digest = digest_of_range(EVP_sha256(), fd, offset, length, path);
  if (!digest) return std::unexpected(digest.error());
  return core::base64_encode(core::ByteView(digest->data(), digest->size()));
}

constexpr std::string_view kChecksumHeader = "x-amz-checksum-sha256";
constexpr std::string_view kObjectContentType = "application/octet-stream";



// Gives the file its final size up front (disk space reserved where the file system can), so
// ranges land in place and a full disk shows before any transfer.
std::expected<void, std::string> preallocate(int fd, std::uint64_t size, const std::filesystem::path& path) {
  if (size == 0) return {};
  const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (rc == 0) return {};
  if (rc != EOPNOTSUPP && rc != EINVAL) return std::unexpected(fmt::format("allocate {}: {}", path.string(), std::generic_category().message(rc)));
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return std::unexpected(sys_error("allocate", path));
  return {};
}

std::string xml_escape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}


// A temporary file beside the target; removed unless committed.
class TempFile {
 public:
  static std::expected<TempFile, std::string> create(const std::filesystem::path& target) {
    std::error_code ec;
    const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("create {}: {}", dir.string(), ec.message()));
    const std::string base = target.filename().string();
    for (int attempt = 0; attempt < 16; ++attempt) {
      const auto random = core::random_bytes(8);
      const auto path = dir / core::partial_name(base, core::hex_encode(random), ".nvpart");
      const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd >= 0) return TempFile(path, target, fd);
      if (errno != EEXIST) return std::unexpected(sys_error("create", path));
    }
    return std::unexpected(fmt::format("create a temporary file beside {}", target.string()));
  }
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), target_(std::move(o.target_)), fd_(std::exchange(o.fd_, -1)) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }
  }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  std::expected<void, std::string> commit() { return commit_through(nullptr, true); }
  // Flushed (unless the data is on disk by other means), then renamed through `gate` when
  // set: a shut gate leaves the file unplaced (removed with this object).
  std::expected<void, std::string> commit_through(PlacementGate* gate, bool flush) {
    if (flush && ::fsync(fd_) != 0) return std::unexpected(sys_error("flush", path_));
    if (gate == nullptr) return rename_into_place();
    std::expected<void, std::string> placed;
    if (!gate->place([&] { placed = rename_into_place(); }))
      return std::unexpected(fmt::format("{}: cancelled", target_.string()));
    return placed;
  }
  // The same once the data is on disk by other means (the flush of a batch).
  std::expected<void, std::string> rename_into_place() {
    ::close(std::exchange(fd_, -1));
    std::error_code ec;
    std::filesystem::rename(path_, target_, ec);
    if (ec) return std::unexpected(fmt::format("rename {}: {}", target_.string(), ec.message()));
    path_.clear();
    return {};
  }

 private:
  TempFile(std::filesystem::path path, std::filesystem::path target, int fd)
      : path_(std::move(path)), target_(std::move(target)), fd_(fd) {}
  std::filesystem::path path_;
  std::filesystem::path target_;
  int fd_ = -1;
};

std::filesystem::path default_journal_dir() {
  // A profile folder: private, narrowed when an earlier run left it wider.
  auto dir = core::profile_dir();
  if (!dir) return {};
  auto journals = *dir / "s3_multipart";
  if (!core::ensure_private_dir(journals)) return {};
  return journals;
}

}  // namespace

bool is_missing_bucket_error(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("nosuchbucket") != std::string::npos || lower.find("bucket does not exist") != std::string::npos ||
         text.starts_with(kNoSuchFolderText);
}

std::string completion_document(const std::map<std::uint32_t, std::string>& parts,
                                const std::map<std::uint32_t, std::string>& checksums) {
  std::string doc = "<CompleteMultipartUpload>";
  for (const auto& [n, etag] : parts) {
    doc += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag>", n, xml_escape(etag));
    if (const auto it = checksums.find(n); it != checksums.end())
      doc += fmt::format("<ChecksumSHA256>{}</ChecksumSHA256>", it->second);
    doc += "</Part>";
  }
  return doc + "</CompleteMultipartUpload>";
}

// The content type the object keeps (libcurl would send its form type with a POST).
void add_upload_headers(SignedRequest& r, std::optional<std::string> checksum) {
  r.extra_headers.emplace_back("content-type", std::string(kObjectContentType));
  if (checksum) r.signed_headers.emplace_back(std::string(kChecksumHeader), std::move(*checksum));
}

std::optional<std::string> header_value(const net::HttpClientResponse& response, std::string_view name) {
  return find_reply_header(response.headers, name);
}

std::optional<std::string> range_reply_error(const std::string& key, long status,
                                             const std::vector<std::pair<std::string, std::string>>& headers,
                                             std::uint64_t first, std::uint64_t last, std::uint64_t size) {
  const bool whole = status == 200 && first == 0 && size == last - first + 1;
  if (status != 206 && !whole)
    return fmt::format("download {}: the server did not honour the range {}-{}", key, first, last);
  if (status == 206) {
    const auto content_range = find_reply_header(headers, "content-range");
    if (!content_range || *content_range != fmt::format("bytes {}-{}/{}", first, last, size))
      return fmt::format("download {}: the reply covers another range than {}-{}", key, first, last);
  }
  return std::nullopt;
}

std::string object_changed_text(std::string_view key) {
  return fmt::format("download {}: the object changed during the download", key);
}

// The ETag of an uploaded part: the reply's "etag" when it is visible ASCII (tabs allowed); a
// missing or unreadable one is the empty ETag, which the completion then names as it is.
std::string part_etag(const net::HttpClientResponse& response) {
  auto etag = header_value(response, "etag");
  if (!etag) return {};
  for (const char c : *etag) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return {};
  }
  return std::move(*etag);
}

std::string upload_error_text(const net::HttpClientResponse& response) {
  return fmt::format("{} {}", net::status_text(response.status), response.body);
}

// Whether a completion's reply holds an Error document (a 200 reply may carry one too).
bool refused_in_body(const net::HttpClientResponse& response) {
  return response.body.find("<Error>") != std::string::npos;
}

std::expected<std::string, std::string> check_response(const net::HttpClientResponse& response,
                                                      std::string_view label) {
  if (!success(response.status)) return std::unexpected(fmt::format("{} failed: {}", label, upload_error_text(response)));
  return response.body;
}

std::optional<std::string> completion_refusal(const net::HttpClientResponse& response) {
  // The status first: an error status is a failed request, whatever its body holds (a 503
  // SlowDown comes with an Error document too).
  if (auto checked = check_response(response, "complete multipart"); !checked) return std::move(checked.error());
  if (refused_in_body(response))
    return "complete multipart error: " + std::string(core::trim_unicode_space(core::lossy_utf8(response.body)));
  return std::nullopt;
}

std::string http_error_text(std::string_view what, const net::HttpClientResponse& response) {
  const auto reply = parse_error_reply(response.body);
  if (reply.code.empty()) return fmt::format("{}: HTTP {}", what, response.status);
  if (reply.message.empty()) return fmt::format("{}: HTTP {} {}", what, response.status, reply.code);
  return fmt::format("{}: HTTP {} {}: {}", what, response.status, reply.code, reply.message);
}

std::optional<std::filesystem::path> key_to_relative_path(std::string_view key) {
  std::filesystem::path out;
  std::size_t start = 0;
  while (start <= key.size()) {
    auto end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    const auto part = key.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos ||
        part.find('\\') != std::string_view::npos)
      return std::nullopt;
    out /= std::string(part);
    start = end + 1;
  }
  return out;
}

SignedRequest s3_request(std::string method, std::optional<std::string> key, QueryPairs query,
                         std::optional<std::string> body, std::string payload_hash,
                         std::optional<ByteRange> range) {
  SignedRequest r;
  r.method = std::move(method);
  r.key = std::move(key);
  r.query = std::move(query);
  r.body = std::move(body);
  r.payload_hash = std::move(payload_hash);
  r.range = range;
  return r;
}

Client::Client(Profile profile, std::string secret, std::shared_ptr<net::HttpClient> http,
               net::HttpClientOptions http_options)
    : profile_(std::move(profile)),
      secret_(std::move(secret)),
      http_(http ? std::move(http) : net::make_pooled_curl_http_client()),
      http_options_(std::move(http_options)) {
  http_options_.follow_redirects = false;  // a signed request never goes to another host
}

namespace {

// Why connections cannot leave from `address`, when they cannot: not an IP address, or not one
// this machine can bind (only the local bind is tried; nothing is sent).
std::optional<std::string> unbindable(const std::string& address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage); ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
             ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = family = AF_INET6;
    length = sizeof(sockaddr_in6);
  } else {
    return "not an IP address";
  }
  platform::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0)
    return std::generic_category().message(errno);
  return std::nullopt;
}

}  // namespace

std::vector<std::shared_ptr<std::atomic<std::uint64_t>>> begin_interface_stats(InterfaceStats& stats,
                                                                               const std::vector<std::string>& interfaces) {
  std::vector<std::shared_ptr<std::atomic<std::uint64_t>>> counters;
  counters.reserve(interfaces.size());
  for (std::size_t i = 0; i < interfaces.size(); ++i) counters.push_back(std::make_shared<std::atomic<std::uint64_t>>(0));
  std::lock_guard lock(stats.mutex);
  stats.addresses = interfaces;
  stats.counters = counters;
  stats.started = runtime::now();
  return counters;
}

std::expected<std::vector<std::shared_ptr<const Client>>, std::string> Client::bound_clients(
    const std::vector<std::string>& addresses) const {
  std::vector<std::shared_ptr<const Client>> clients;
  if (addresses.empty()) {
    clients.push_back(std::make_shared<const Client>(*this));
    return clients;
  }
  for (const auto& address : addresses) {
    if (auto why = unbindable(address)) return std::unexpected(fmt::format("build client bound to {}: {}", address, *why));
    net::HttpClientOptions options = http_options_;
    options.interface_name = "host!" + address;  // an address, never taken for an interface name
    clients.push_back(std::make_shared<const Client>(profile_, secret_, nullptr, std::move(options)));
  }
  return clients;
}

std::expected<net::HttpClientResponse, std::string> Client::signed_request(const SignedRequest& r) const {
  if (auto bad = bucket_name_error(profile_.bucket)) return std::unexpected(*bad);
  auto endpoint = endpoint_url(profile_);
  if (!endpoint) return std::unexpected(endpoint.error());
  const std::string region = region_or_default(profile_.region);
  const auto address = s3_object_url(profile_, *endpoint, r.key);
  const std::string query = canonical_query(r.query);
  const auto dates = amz_dates();
  const std::string authorization = sigv4_authorization({.access_key = core::trim_unicode_space(profile_.access_key),
                                                         .secret = secret_,
                                                         .region = region,
                                                         .method = r.method,
                                                         .host = address.host,
                                                         .path = address.path,
                                                         .query = query,
                                                         .payload_hash = r.payload_hash,
                                                         .timestamp = dates.timestamp,
                                                         .date = dates.date,
                                                         .extra_headers = r.signed_headers});
  net::HttpClientRequest request;
  request.method = r.method;
  request.url = query.empty() ? address.url : address.url + "?" + query;
  request.headers = {{"x-amz-date", dates.timestamp},
                     {"x-amz-content-sha256", r.payload_hash},
                     {"authorization", authorization}};
  if (r.range) request.headers.emplace_back("range", fmt::format("bytes={}-{}", r.range->first, r.range->last));
  for (const auto& h : r.signed_headers) request.headers.push_back(h);
  for (const auto& h : r.extra_headers) request.headers.push_back(h);
  request.body = r.body;
  net::HttpClientOptions options = http_options_;
  if (r.max_body) options.max_body = std::max(options.max_body, *r.max_body);
  std::uint64_t sent = 0;
  if (r.body_file) {
    const auto src = *r.body_file;
    request.body.reset();
    request.body_length = src.length;
    request.body_source = [&sent, src](char* buffer, std::size_t capacity) -> std::optional<std::size_t> {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, src.length - sent));
      if (want == 0) return 0;
      for (;;) {
        const auto n = ::pread(src.fd, buffer, want, static_cast<off_t>(src.offset + sent));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;  // unreadable, or the file shrank: abort the request
        sent += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
      }
    };
    request.body_seek = [&sent, length = src.length](std::uint64_t offset) {
      if (offset > length) return false;
      sent = offset;
      return true;
    };
  }
  std::optional<std::string> refused;
  std::uint64_t received_here = 0;
  std::uint64_t handed_to_disk = 0;
  bool asked = false;
  if (r.reply_file) {
    const auto& dst = *r.reply_file;
    std::uint64_t* received = dst.received ? dst.received : &received_here;
    *received = 0;
    options.body_sink = [&dst, &refused, &asked, &handed_to_disk, received](long status,
                                                          const std::vector<std::pair<std::string, std::string>>& headers,
                                                          std::string_view chunk) {
      if (!asked) {
        asked = true;
        if (dst.accept) refused = dst.accept(status, headers);
        if (refused) return false;
      }
      const std::uint64_t before = *received;
      *received += chunk.size();
      if (before < dst.length) {
        const auto fits = chunk.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), dst.length - before)));
        for (std::size_t done = 0; done < fits.size();) {
          const auto n = ::pwrite(dst.fd, fits.data() + done, fits.size() - done, static_cast<off_t>(dst.offset + before + done));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            refused = fmt::format("write: {}", std::generic_category().message(errno));
            return false;
          }
          done += static_cast<std::size_t>(n);
        }
        // Every megabyte written goes to the disk at once (asynchronously), so the flush that
        // ends the download only waits for what is still in flight.
        const std::uint64_t written = before + fits.size();
        if (written - handed_to_disk >= kWritebackStep || written == dst.length) {
          (void)::sync_file_range(dst.fd, static_cast<off_t>(dst.offset + handed_to_disk),
                                  static_cast<off_t>(written - handed_to_disk), SYNC_FILE_RANGE_WRITE);
          handed_to_disk = written;
          if (dst.written) dst.written(written);
        }
      }
      // A reply far longer than asked is not read to its end (its length is reported as is).
      return *received <= dst.length + kOverrunRead;
    };
  }
  auto response = http_->fetch(request, options);
  if (!response) {
    if (refused) return std::unexpected(*refused);
    // The object the request was about names it; a request of the bucket itself (a listing, its
    // creation) gives the client's text as it is.
    if (!r.key) return std::unexpected(response.error().text);
    return std::unexpected(fmt::format("request {}: {}", *r.key, response.error().text));
  }
  return std::move(*response);
}

std::expected<net::HttpClientResponse, std::string> Client::expect_ok(const SignedRequest& request,
                                                                      std::string_view what) const {
  auto response = signed_request(request);
  if (!response) return response;
  if (!success(response->status)) return std::unexpected(http_error_text(what, *response));
  return response;
}

std::expected<void, std::string> Client::create_bucket() const {
  // A bucket name or an endpoint that cannot be addressed is told as itself: no request was made.
  if (auto bad = bucket_name_error(profile_.bucket)) return std::unexpected(*bad);
  if (auto endpoint = endpoint_url(profile_); !endpoint) return std::unexpected(endpoint.error());
  SignedRequest r = s3_request("PUT");
  const std::string region = region_or_default(profile_.region);
  // A location constraint only for the provider's own regional hosts.
  if (profile_.endpoint.empty() && region != kDefaultRegion) {
    r.body = fmt::format(
        "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
        "<LocationConstraint>{}</LocationConstraint></CreateBucketConfiguration>",
        xml_escape(region));
    r.payload_hash = core::hex_encode(core::sha256(std::string_view(*r.body)));
  }
  auto response = signed_request(r);
  if (!response) return std::unexpected(fmt::format("create-bucket request failed: {}", response.error()));
  if (success(response->status) || response->status == 409) return {};  // 409: it exists already
  const std::string body = core::lossy_utf8(response->body);
  return std::unexpected(
      fmt::format("create bucket failed: {} {}", net::status_text(response->status), core::trim_unicode_space(body)));
}

std::expected<void, std::string> Client::copy_object(const std::string& from, const std::string& to) const {
  SignedRequest r = s3_request("PUT", to);
  r.signed_headers.emplace_back("x-amz-copy-source", "/" + profile_.bucket + "/" + uri_encode(from, true));
  auto response = expect_ok(r, "copy " + from);
  if (!response) return std::unexpected(response.error());
  // A copy can fail after its 200 status line: the body then holds an Error document.
  if (!parse_error_reply(response->body).code.empty()) return std::unexpected(http_error_text("copy " + from, *response));
  return {};
}

std::expected<void, std::string> Client::bucket_exists() const {
  auto r = expect_ok(s3_request("GET", std::nullopt, {{"list-type", "2"}, {"max-keys", "1"}}), "bucket " + profile_.bucket);
  if (!r) return std::unexpected(r.error());
  auto page = parse_list_objects(r->body);
  if (!page) return std::unexpected(page.error());
  return {};
}

std::expected<void, std::string> Client::list_first(const std::string& prefix) const {
  auto r = expect_ok(s3_request("GET", std::nullopt, {{"list-type", "2"}, {"max-keys", "1"}, {"prefix", prefix}}),
                     "list " + profile_.bucket);
  if (!r) return std::unexpected(r.error());
  if (auto page = parse_list_objects(r->body); !page)
    return std::unexpected(fmt::format("list {}: {}", profile_.bucket, page.error()));
  return {};
}

std::expected<ObjectHead, std::string> Client::head_object(const std::string& key) const {
  auto response = signed_request(s3_request("HEAD", key));
  if (!response) return std::unexpected(response.error());
  if (response->status == 404) return std::unexpected(fmt::format("{}: no such object", key));
  if (!success(response->status)) return std::unexpected(http_error_text(key, *response));
  const auto length = header_value(*response, "content-length");
  const auto size = length ? parse_u64(*length) : std::nullopt;
  if (!size) return std::unexpected(fmt::format("{}: the server did not give the object's length", key));
  const auto modified = header_value(*response, "last-modified");
  return ObjectHead{*size, header_value(*response, "etag").value_or(""), modified ? http_time_seconds(*modified) : 0};
}

std::optional<std::string> Client::checksum_of(std::string_view data) const {
  if (!profile_.checksum) return std::nullopt;
  return core::base64_encode(core::ByteView(core::sha256(data)));
}

std::expected<std::optional<std::string>, std::string> Client::checksum_of_range(int fd, std::uint64_t offset,
                                                                                 std::uint64_t length,
                                                                                 const std::filesystem::path& path) const {
  if (!profile_.checksum) return std::optional<std::string>();
  auto sum = sha256_checksum_of_range(fd, offset, length, path);
  if (!sum) return std::unexpected(sum.error());
  return std::optional<std::string>(std::move(*sum));
}

std::expected<std::string, std::string> Client::initiate_multipart(const std::string& key) const {
  auto request = s3_request("POST", key, {{"uploads", ""}});
  add_upload_headers(request, std::nullopt);
  if (profile_.checksum) request.signed_headers.emplace_back("x-amz-checksum-algorithm", "SHA256");
  auto r = signed_request(request);
  if (!r) return std::unexpected(r.error());
  auto body = check_response(*r, "initiate multipart");
  if (!body) return std::unexpected(std::move(body.error()));
  auto id = parse_upload_id(*body);
  if (!id) return std::unexpected(std::string("no UploadId in initiate response"));
  return std::move(*id);
}

std::expected<void, std::string> Client::abort_multipart(const std::string& key, const std::string& upload_id) const {
  auto r = signed_request(s3_request("DELETE", key, {{"uploadId", upload_id}}));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<Client::PartListing, std::string> Client::list_parts(const std::string& key,
                                                                   const std::string& upload_id) const {
  PartListing listing;
  std::optional<std::string> marker;
  std::set<std::string> markers_seen;
  for (;;) {
    std::vector<std::pair<std::string, std::string>> query{{"uploadId", upload_id}};
    if (marker) query.emplace_back("part-number-marker", *marker);
    auto listed = signed_request(s3_request("GET", key, std::move(query)));
    if (!listed) return std::unexpected(listed.error());
    if (listed->status == 404 && !marker) {
      listing.gone = true;
      return listing;
    }
    if (!success(listed->status)) {
      listing.parts.clear();
      return listing;
    }
    auto page = parse_list_parts(listed->body);
    if (!page) return std::unexpected(fmt::format("upload {}: {}", key, page.error()));
    for (auto& e : page->parts) listing.parts[e.number] = std::move(e);
    if (!page->truncated || page->next_marker.empty()) {
      listing.complete = true;
      return listing;
    }
    if (!markers_seen.insert(page->next_marker).second) {
      listing.parts.clear();
      return listing;
    }
    marker = std::move(page->next_marker);
  }
}

std::expected<void, std::string> Client::put_object(const std::string& key, std::string body) const {
  auto request = s3_request("PUT", key, {}, std::nullopt, std::string(kUnsignedPayload));
  add_upload_headers(request, checksum_of(body));
  request.body = std::move(body);
  auto r = signed_request(request);
  if (!r) return std::unexpected(r.error());
  if (auto checked = check_response(*r, "upload"); !checked) return std::unexpected(std::move(checked.error()));
  return {};
}

std::expected<std::uint64_t, std::string> Client::get_range(const std::string& key, ByteRange range) const {
  auto request = s3_request("GET", key, {}, std::nullopt, std::string(kEmptyPayloadHash), range);
  request.max_body = static_cast<std::size_t>(range.last - range.first + 1);
  auto r = expect_ok(request, "download " + key);
  if (!r) return std::unexpected(r.error());
  return r->body.size();
}

std::expected<void, std::string> Client::upload_buffer(const std::string& key, std::string_view data,
                                                      std::uint64_t single_put_limit, std::uint64_t part_size,
                                                      std::size_t parallelism) const {
  if (data.size() <= single_put_limit) return put_object(key, std::string(data));
  auto id = initiate_multipart(key);
  if (!id) return std::unexpected(id.error());
  const std::uint64_t count = (data.size() + part_size - 1) / part_size;
  std::map<std::uint32_t, std::string> etags, checksums;
  std::mutex etags_mutex;
  FirstError error;
  runtime::parallel_for(count, std::max<std::size_t>(1, parallelism), [&](std::size_t i, std::size_t) {
    if (error.failed()) return;
    const auto n = static_cast<std::uint32_t>(i + 1);
    const std::uint64_t offset = i * part_size;
    std::string part(data.substr(offset, std::min<std::uint64_t>(part_size, data.size() - offset)));
    auto request = s3_request("PUT", key, {{"partNumber", std::to_string(n)}, {"uploadId", *id}}, std::nullopt,
                              std::string(kUnsignedPayload));
    const auto checksum = checksum_of(part);
    add_upload_headers(request, checksum);
    request.body = std::move(part);
    auto r = signed_request(request);
    if (!r) return error.set(r.error());
    if (!success(r->status)) return error.set(fmt::format("upload part {}: {}", n, upload_error_text(*r)));
    std::lock_guard lock(etags_mutex);
    etags[n] = part_etag(*r);
    if (checksum) checksums[n] = *checksum;
  });
  if (auto failed = error.take()) {
    (void)abort_multipart(key, *id);
    return std::unexpected(*failed);
  }
  std::string doc = completion_document(etags, checksums);
  const std::string hash = core::hex_encode(core::sha256(std::string_view(doc)));
  auto r = signed_request(s3_request("POST", key, {{"uploadId", *id}}, std::move(doc), hash));
  if (!r) return std::unexpected(r.error());
  if (auto refused = completion_refusal(*r)) {
    (void)abort_multipart(key, *id);
    return std::unexpected(*refused);
  }
  return {};
}

std::expected<std::string, std::string> Client::get_object(const std::string& key) const {
  auto r = expect_ok(s3_request("GET", key), "download " + key);
  if (!r) return std::unexpected(r.error());
  const auto length = header_value(*r, "content-length");
  const auto size = length ? parse_u64(*length) : std::nullopt;
  if (size && *size != r->body.size())
    return std::unexpected(fmt::format("download {}: got {} of {} bytes", key, r->body.size(), *size));
  return std::move(r->body);
}

std::expected<void, std::string> Client::delete_object(const std::string& key) const {
  auto r = expect_ok(s3_request("DELETE", key), "delete " + key);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<ListPage, std::string> Client::list_objects(const std::string& prefix,
                                                          const std::string& delimiter) const {
  ListPage all;
  auto listed = list_object_pages(prefix, delimiter, [&all](ListPage page) {
    for (auto& o : page.objects) all.objects.push_back(std::move(o));
    for (auto& p : page.common_prefixes) all.common_prefixes.push_back(std::move(p));
    return true;
  });
  if (!listed) return std::unexpected(listed.error());
  return all;
}

std::expected<void, std::string> Client::list_object_pages(const std::string& prefix, const std::string& delimiter,
                                                           const ListPageSink& sink) const {
  std::string token;
  for (int page_no = 0; page_no < 100000; ++page_no) {
    QueryPairs q = {{"list-type", "2"}, {"prefix", prefix}};
    if (!delimiter.empty()) q.emplace_back("delimiter", delimiter);
    if (!token.empty()) q.emplace_back("continuation-token", token);
    auto r = expect_ok(s3_request("GET", std::nullopt, q), "list " + profile_.bucket);
    if (!r) return std::unexpected(r.error());
    auto page = parse_list_objects(r->body);
    if (!page) return std::unexpected(fmt::format("list {}: {}", profile_.bucket, page.error()));
    const bool truncated = page->truncated;
    std::string next = page->next_token;
    if (truncated && next == token)
      return std::unexpected(fmt::format("list {}: the listing does not advance", profile_.bucket));
    if (!sink(std::move(*page)) || !truncated) return {};
    token = std::move(next);
  }
  return std::unexpected(fmt::format("list {}: too many pages", profile_.bucket));
}

std::expected<void, std::string> Client::upload_file(const std::filesystem::path& source, const std::string& key,
                                                     const TransferOptions& options,
                                                     TransferProgress* progress) const {
  TransferProgress local;
  TransferProgress& p = progress ? *progress : local;
  std::error_code ec;
  const auto size = std::filesystem::file_size(source, ec);
  if (ec) return std::unexpected(fmt::format("read {}: {}", source.string(), ec.message()));
  if (size > options.multipart_threshold.value_or(kS3PartSize)) return multipart_upload(source, key, size, options, p);
  platform::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(sys_error("open", source));
  auto checksum = checksum_of_range(fd.get(), 0, size, source);
  if (!checksum) return std::unexpected(checksum.error());
  auto request = s3_request("PUT", key, {}, std::nullopt, std::string(kUnsignedPayload));
  add_upload_headers(request, std::move(*checksum));
  request.body_file = SignedRequest::FileBody{fd.get(), 0, size};
  auto put = signed_request(request);
  if (!put) return std::unexpected(put.error());
  if (auto checked = check_response(*put, "upload"); !checked) return std::unexpected(std::move(checked.error()));
  p.bytes += size;
  if (!options.spread.empty() && options.spread.front().bytes) *options.spread.front().bytes += size;
  return {};
}

namespace {

// The stored upload a journal names, when it still fits the file and the server still lists
// it: its id and the parts it holds (number to ETag) whose size is the part's. Otherwise the
// journal is dropped: one that no longer fits its file has its upload aborted first; one whose
// listing fails (an expired upload, a server without a part listing) leaves the upload alone.
struct Resumable {
  std::string upload_id;
  std::map<std::uint32_t, std::string> parts;
};

}  // namespace

std::expected<void, std::string> Client::multipart_upload(const std::filesystem::path& source,
                                                          const std::string& key, std::uint64_t size,
                                                          const TransferOptions& options,
                                                          TransferProgress& progress) const {
  const std::uint64_t part_size = std::max<std::uint64_t>(options.part_size.value_or(kS3PartSize), 5ull * 1024 * 1024);
  const std::uint64_t count = (size + part_size - 1) / part_size;
  if (count > 10000) return std::unexpected(fmt::format("upload {}: more than 10000 parts; use a larger part size", key));
  auto part_range = [&](std::uint32_t n) {
    const std::uint64_t offset = (n - 1) * part_size;
    return std::pair{offset, std::min(part_size, size - offset)};
  };
  const MtimeNs mtime_ns = file_mtime_ns(source);
  // No folder for the journal: the upload goes on without one (and cannot resume).
  const auto jpath = journal_path(options.journal_dir.empty() ? default_journal_dir() : options.journal_dir,
                                  profile_.id, key);

  std::optional<Resumable> resumed;
  if (auto old = jpath ? load_journal(*jpath) : std::nullopt) {
    if (!journal_fits(*old, size, part_size, mtime_ns)) {
      (void)abort_multipart(key, old->upload_id);
      remove_journal(*jpath);
    } else if (auto listing = list_parts(key, old->upload_id); !listing || !listing->complete || listing->gone) {
      remove_journal(*jpath);
    } else {
      resumed = Resumable{old->upload_id, {}};
      for (const auto& [n, entry] : listing->parts) {
        if (n >= 1 && n <= count && entry.size == part_range(n).second) resumed->parts.emplace(n, entry.etag);
      }
    }
  }
  std::string upload_id;
  std::map<std::uint32_t, std::string> etags;  // part number -> ETag, of every stored part
  if (resumed) {
    upload_id = std::move(resumed->upload_id);
    etags = std::move(resumed->parts);
  } else {
    auto id = initiate_multipart(key);
    if (!id) return std::unexpected(id.error());
    upload_id = std::move(*id);
    // Written once; a journal that cannot be written leaves an upload that cannot resume.
    if (jpath) {
      (void)write_journal(*jpath, MpJournal{.v = 1,
                                            .endpoint = profile_.endpoint,
                                            .bucket = profile_.bucket,
                                            .key = key,
                                            .upload_id = upload_id,
                                            .size = size,
                                            .part_size = part_size,
                                            .mtime_ns = mtime_ns});
    }
  }

  platform::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(sys_error("open", source));
  std::vector<std::uint32_t> missing;
  std::uint64_t reused = 0;
  for (std::uint32_t n = 1; n <= count; ++n) {
    if (etags.contains(n)) {
      ++progress.parts_reused;
      reused += part_range(n).second;
    } else {
      missing.push_back(n);
    }
  }
  progress.bytes += reused;
  progress.bytes_reused = reused;
  // Parts stored before keep their checksums in the completion too (read again from the file).
  std::map<std::uint32_t, std::string> checksums;
  for (const auto& [n, etag] : etags) {
    const auto [offset, length] = part_range(n);
    auto sum = checksum_of_range(fd.get(), offset, length, source);
    if (!sum) return std::unexpected(sum.error());
    if (*sum) checksums[n] = **sum;
  }

  // A part that fails ends the upload; the stored upload and its journal stay for the next
  // attempt, which sends only the parts the server does not hold.
  FirstError error;
  std::mutex parts_mutex;
  runtime::parallel_for(missing.size(), std::max<std::size_t>(1, options.parallelism), [&](std::size_t i, std::size_t) {
    if (error.failed() || progress.cancel.load()) return;
    const std::uint32_t n = missing[i];
    const auto [offset, length] = part_range(n);
    // The part goes out straight from the file, never held whole.
    auto checksum = checksum_of_range(fd.get(), offset, length, source);
    if (!checksum) return error.set(checksum.error());
    auto request = s3_request("PUT", key, {{"partNumber", std::to_string(n)}, {"uploadId", upload_id}},
                              std::nullopt, std::string(kUnsignedPayload));
    add_upload_headers(request, *checksum);
    request.body_file = SignedRequest::FileBody{fd.get(), offset, length};
    const BoundClient* lane = options.spread.empty() ? nullptr : &options.spread[(n - 1) % options.spread.size()];
    auto r = (lane ? *lane->client : *this).signed_request(request);
    if (!r) return error.set(r.error());
    if (!success(r->status)) return error.set(fmt::format("upload part {}: {}", n, upload_error_text(*r)));
    std::lock_guard lock(parts_mutex);
    etags[n] = part_etag(*r);
    if (*checksum) checksums[n] = **checksum;
    ++progress.parts_sent;
    progress.bytes += length;
    if (lane && lane->bytes) *lane->bytes += length;
  });
  if (auto failed = error.take()) return std::unexpected(*failed);
  if (progress.cancel.load()) return std::unexpected(fmt::format("upload {}: cancelled (resumable)", key));

  std::string doc = completion_document(etags, checksums);
  const std::string hash = core::hex_encode(core::sha256(std::string_view(doc)));
  auto r = signed_request(s3_request("POST", key, {{"uploadId", upload_id}}, std::move(doc), hash));
  if (!r) return std::unexpected(r.error());  // unknown outcome: the journal stays
  // An error status (a 503 SlowDown, a 500, a proxy's page) is a failed request: the upload and
  // its journal stay, and the next attempt completes it without sending a part again.
  if (!success(r->status)) return std::unexpected(*completion_refusal(*r));
  // A success status whose body is an Error document: that upload cannot be completed.
  if (auto refused = completion_refusal(*r)) {
    (void)abort_multipart(key, upload_id);
    if (jpath) remove_journal(*jpath);
    return std::unexpected(*refused);
  }
  if (jpath) remove_journal(*jpath);
  return {};
}

std::expected<void, std::string> Client::download_file(const std::string& key, const std::filesystem::path& target,
                                                       const TransferOptions& options,
                                                       TransferProgress* progress) const {
  TransferProgress local;
  TransferProgress& p = progress ? *progress : local;
  if (options.known_size) {
    bool other_object = false;
    auto got = fetch_to_file(key, target, *options.known_size, options, p, other_object);
    if (got || !other_object) return got;
    // The object changed since it was listed: fetched again, as any download, at its size now.
  }
  // An object that changed between its HEAD and its bytes is fetched once more, at its size then.
  for (int attempt = 0;; ++attempt) {
    auto size = download_size(key);
    if (!size) return std::unexpected(size.error());
    bool other_object = false;
    auto got = fetch_to_file(key, target, *size, options, p, other_object);
    if (got || !other_object || attempt == 1) return got;
  }
}

std::expected<std::uint64_t, std::string> Client::download_size(const std::string& key) const {
  auto response = signed_request(s3_request("HEAD", key));
  if (!response) return std::unexpected(response.error());
  if (!success(response->status)) return std::unexpected(fmt::format("head {}: {}", key, net::status_text(response->status)));
  // Decimal digits after an optional "+"; anything else (or no length at all) is 0 bytes.
  const std::string header = header_value(*response, "content-length").value_or("");
  std::string_view length = header;
  if (length.starts_with('+')) length.remove_prefix(1);
  return parse_u64(length).value_or(0);
}

namespace {

// A downloaded file placed at its name, or handed to the options' commits.
std::expected<void, std::string> commit_download(TempFile file, const TransferOptions& options) {
  if (options.commits) {
    const int fd = file.fd();
    options.commits->add(fd, [file = std::move(file), gate = options.gate](bool flush) mutable {
      return file.commit_through(gate, flush);
    });
    return {};
  }
  return file.commit_through(options.gate, true);
}

// What the range replies of one download say of the object: its ETag, the same on every reply,
// and what its bytes are checked against (s3/object_check.hpp), settled once the first range is
// in (asking the server, when the ETag is not the MD5, outside any transfer's callback); the
// digest starts then, and runs as the ranges land (an object of one range is hashed once it is in,
// on the download's own thread: no hasher to hand it to and wait for).
class DownloadCheck {
 public:
  DownloadCheck(const Client& client, const std::string& key, std::uint64_t size, RangeDigest& digest,
                bool hash_beside)
      : client_(client), key_(key), size_(size), digest_(digest), hash_beside_(hash_beside) {}

  // At each reply, before its body: whether it names the object of the replies before it.
  bool same(const ReplyHeaders& headers) {
    const auto etag = find_reply_header(headers, "etag").value_or("");
    std::lock_guard lock(mutex_);
    if (!first_etag_) first_etag_ = etag;
    return etag == *first_etag_;
  }

  // After a range is in: why the download is refused when the object is not the one the server
  // describes now. The first call settles the check and starts the digest.
  std::optional<std::string> settle(const ReplyHeaders& headers) {
    const auto etag = find_reply_header(headers, "etag").value_or("");
    std::call_once(once_, [&] {
      etag_ = etag;
      auto plan = plan_object_check(client_, key_, size_, etag, headers);
      other_object_ = plan.other_object;
      if (plan.check) {
        check_ = std::move(plan.check);
        digest_.use(*check_);
        if (hash_beside_) digest_.start_hashing();
      } else {
        why_not_ = std::move(plan.why_not);
        digest_.stop();
      }
    });
    if (other_object_ || etag != etag_) return changed();
    return std::nullopt;
  }

  std::string changed() const { return object_changed_text(key_); }

  // The refusal when the received bytes are not the object the server describes.
  std::optional<std::string> verify() {
    if (!check_) return std::nullopt;
    auto got = digest_.finish();
    if (!got) return got.error();
    return check_refusal(key_, *check_, *got);
  }

  // Why the bytes could not be checked; none when they were (or no byte was asked for).
  const std::optional<std::string>& why_not() const { return why_not_; }

 private:
  const Client& client_;
  const std::string& key_;
  std::uint64_t size_;
  RangeDigest& digest_;
  bool hash_beside_;
  std::mutex mutex_;
  std::optional<std::string> first_etag_;
  std::once_flag once_;
  std::string etag_;
  bool other_object_ = false;
  std::optional<ObjectCheck> check_;
  std::optional<std::string> why_not_;
};

}  // namespace

std::expected<void, std::string> Client::fetch_to_file(const std::string& key, const std::filesystem::path& target,
                                                       std::uint64_t size, const TransferOptions& options,
                                                       TransferProgress& p, bool& other_object) const {
  auto temp = TempFile::create(target);
  if (!temp) return std::unexpected(temp.error());
  if (size == 0) {
    // Over the local addresses an empty object is not fetched; otherwise its one GET is checked.
    if (options.spread.empty()) {
      if (auto empty = fetch_empty(key, p, other_object); !empty) return empty;
    }
    return commit_download(std::move(*temp), options);
  }
  if (auto sized = preallocate(temp->fd(), size, temp->path()); !sized) return sized;
  const std::uint64_t chunk = std::max<std::uint64_t>(options.part_size.value_or(kS3PartSize), 64 * 1024);
  const std::uint64_t count = size == 0 ? 0 : (size + chunk - 1) / chunk;
  FirstError error;
  std::atomic<bool> mismatch{false};
  RangeDigest digest(temp->fd(), size, chunk, temp->path());
  DownloadCheck check(*this, key, size, digest, count > 1);
  runtime::parallel_for(count, std::max<std::size_t>(1, options.parallelism), [&](std::size_t i, std::size_t) {
    // However the range ends, the hasher does not wait for it past that.
    struct RangeEnded {
      RangeDigest& digest;
      std::size_t index;
      ~RangeEnded() { digest.ended(index); }
    } range_ended{digest, i};
    if (error.failed() || p.cancel.load()) return;
    const std::uint64_t first = i * chunk;
    const std::uint64_t last = std::min(size, first + chunk) - 1;
    const std::uint64_t want = last - first + 1;
    // The range is written into the temporary file as it arrives, once its status and
    // Content-Range show it is the asked range.
    std::uint64_t received = 0;
    auto request = s3_request("GET", key, {}, std::nullopt, std::string(kEmptyPayloadHash), ByteRange{first, last});
    request.reply_file = SignedRequest::FileSink{
        temp->fd(), first, want, &received,
        [&key, &mismatch, &check, first, last, size](long status, const ReplyHeaders& headers) {
          auto bad = range_reply_error(key, status, headers, first, last, size);
          if (!bad && !check.same(headers)) bad = check.changed();
          if (bad) mismatch = true;
          return bad;
        },
        [&digest, i](std::uint64_t written) { digest.written(i, written); }};
    const BoundClient* lane = options.spread.empty() ? nullptr : &options.spread[i % options.spread.size()];
    auto r = (lane ? *lane->client : *this).signed_request(request);
    if (!r) return error.set(r.error());
    if (!success(r->status))
      return error.set(fmt::format("get range {}-{}: {}", first, last, net::status_text(r->status)));
    if (auto bad = range_reply_error(key, r->status, r->headers, first, last, size)) {
      mismatch = true;
      return error.set(*bad);
    }
    if (received != want) {
      mismatch = true;
      return error.set(fmt::format("download {}: got {} of {} bytes at offset {}", key, received, want, first));
    }
    if (!check.same(r->headers)) {
      mismatch = true;
      return error.set(check.changed());
    }
    if (auto refused = check.settle(r->headers)) {
      mismatch = true;
      return error.set(*refused);
    }
    p.bytes += want;
    if (lane && lane->bytes) *lane->bytes += want;
    digest.completed(i);
  });
  if (auto failed = error.take()) {
    other_object = mismatch.load();
    return std::unexpected(*failed);
  }
  if (p.cancel.load()) return std::unexpected(fmt::format("download {}: cancelled", key));
  if (auto bad = check.verify()) return std::unexpected(*bad);
  digest.halt();  // nothing reads the file any more once it is handed on
  if (const auto& why = check.why_not()) p.note_unverified(key, *why);
  return commit_download(std::move(*temp), options);
}

std::expected<void, std::string> Client::fetch_empty(const std::string& key, TransferProgress& p,
                                                     bool& other_object) const {
  // An object said to be empty is asked for whole: its reply must hold no byte, and its ETag or
  // checksum must be that of no byte. A size taken from a listing or a HEAD that is not the
  // object's now would otherwise give an empty file that nothing checks.
  std::uint64_t received = 0;
  auto request = s3_request("GET", key, {}, std::nullopt, std::string(kEmptyPayloadHash));
  request.reply_file = SignedRequest::FileSink{-1, 0, 0, &received, {}, {}};
  auto r = expect_ok(request, "download " + key);
  if (!r) return std::unexpected(r.error());
  const auto changed = [&] {
    other_object = true;
    return std::unexpected(object_changed_text(key));
  };
  if (received != 0) return changed();
  const auto etag = find_reply_header(r->headers, "etag").value_or("");
  auto plan = plan_object_check(*this, key, 0, etag, r->headers);
  if (plan.other_object) return changed();
  if (!plan.check) {
    p.note_unverified(key, plan.why_not);
    return {};
  }
  if (check_refusal(key, *plan.check, ObjectDigest(*plan.check).finish())) return changed();
  return {};
}


void TransferProgress::note_unverified(const std::string& key, const std::string& why) {
  std::lock_guard lock(unverified_mutex_);
  if (unverified_++ > 0) return;
  unverified_key_ = key;
  unverified_why_ = why;
}

std::uint32_t TransferProgress::unverified() const {
  std::lock_guard lock(unverified_mutex_);
  return unverified_;
}

std::optional<std::pair<std::string, std::string>> TransferProgress::first_unverified() const {
  std::lock_guard lock(unverified_mutex_);
  if (unverified_ == 0) return std::nullopt;
  return std::pair{unverified_key_, unverified_why_};
}

DeferredCommits::DeferredCommits(std::size_t batch) : batch_(std::max<std::size_t>(batch, 1)) {}

DeferredCommits::~DeferredCommits() { (void)finish(); }

void DeferredCommits::add(int fd, Rename rename) {
  std::vector<Pending> files;
  {
    std::lock_guard lock(mutex_);
    pending_.push_back({fd, std::move(rename)});
    if (pending_.size() < batch_) return;
    files.swap(pending_);
  }
  run(files);
}

namespace {

// File systems that commit every file's metadata in one ordered journal: once each file's data
// has been written out, one flush of any of them commits all of them and empties the disk's
// cache. Others (btrfs logs each file apart) get a flush per file.
bool one_flush_covers_all(const std::vector<int>& fds) {
  struct statfs fs{};
  if (fds.empty() || ::fstatfs(fds.front(), &fs) != 0) return false;
  if (fs.f_type != EXT4_SUPER_MAGIC && fs.f_type != XFS_SUPER_MAGIC) return false;
  std::optional<dev_t> device;
  for (int fd : fds) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_dev != device.value_or(st.st_dev)) return false;
    device = st.st_dev;
  }
  return true;
}

}  // namespace

void DeferredCommits::run(std::vector<Pending>& files) {
  if (files.empty()) return;
  std::vector<int> fds;
  for (const auto& f : files) fds.push_back(f.fd);
  std::optional<std::string> failed;
  if (one_flush_covers_all(fds)) {
    // Every file's data to the disk, then one flush for the batch where a flush per file would
    // pay a journal commit and a cache flush each time; only then the renames. The files'
    // destructors remove them when this fails.
    constexpr unsigned kWriteOut = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    for (int fd : fds) {
      if (::sync_file_range(fd, 0, 0, kWriteOut) != 0 && !failed)
        failed = fmt::format("write out downloaded files: {}", std::generic_category().message(errno));
    }
    if (!failed && ::fsync(fds.back()) != 0)
      failed = fmt::format("flush downloaded files: {}", std::generic_category().message(errno));
    if (!failed) {
      for (auto& f : files) {
        if (auto done = f.rename(false); !done && !failed) failed = std::move(done.error());
      }
    }
  } else {
    for (auto& f : files) {
      if (auto done = f.rename(true); !done && !failed) failed = std::move(done.error());
    }
  }
  files.clear();
  if (!failed) return;
  std::lock_guard lock(mutex_);
  if (!error_) error_ = std::move(failed);
}

std::expected<void, std::string> DeferredCommits::finish() {
  std::vector<Pending> files;
  {
    std::lock_guard lock(mutex_);
    files.swap(pending_);
  }
  run(files);
  std::lock_guard lock(mutex_);
  if (error_) return std::unexpected(*error_);
  return {};
}

}  // namespace nilvo::s3
