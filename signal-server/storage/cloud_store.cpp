// The object store: store paths, and the two backends, the storage client's local-folder and S3
// stores behind the adapter.
#include "signal-server/storage/cloud_store.hpp"

#include "s3/local_store.hpp"
#include "s3/store.hpp"

#include <chrono>
#include <system_error>

namespace nilvo::signal_server {

namespace fs = std::filesystem;

// Turns key texts into escaped store paths and opens the two backends, both returned through
// adapt_object_store so that callers see one interface. Escaping happens once per segment, in
// from_key and child; from_location takes text that is already escaped, since a second pass would
// turn "%" into "%25". For example "a:b" becomes "a%3Ab" and ".." becomes "%2E%2E", while "a..b"
// stays as it is.
std::string escape_store_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kReserved = "\"#%*/:<>?[\\]^`{|}";
  std::string out;
  out.reserve(segment.size());
  bool dots = segment == "." || segment == "..";
  for (char c : segment) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || kReserved.find(c) != std::string_view::npos || (dots && c == '.')) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

// Splits before escaping, so slashes separate segments instead of being escaped: "/users//a?.txt"
// becomes "users/a%3F.txt". After a trailing slash, start equals the size; the last segment is
// then empty and dropped.
StorePath StorePath::from_key(std::string_view key_text) {
  std::string out;
  std::size_t start = 0;
  while (start <= key_text.size()) {
    auto slash = key_text.find('/', start);
    auto seg = key_text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!seg.empty()) {
      if (!out.empty()) out += '/';
      out += escape_store_segment(seg);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return StorePath(std::move(out));
}

StorePath StorePath::from_location(std::string location) { return StorePath(std::move(location)); }

// The view points into location_, so it is valid only as long as this path lives unchanged.
std::string_view StorePath::filename() const {
  std::string_view l = location_;
  auto slash = l.rfind('/');
  return slash == std::string_view::npos ? l : l.substr(slash + 1);
}

// Unlike from_key, a slash in the segment is escaped: "x/y" adds the single segment "x%2Fy". An
// empty segment returns the same path.
StorePath StorePath::child(std::string_view segment) const {
  auto esc = escape_store_segment(segment);
  if (esc.empty()) return *this;
  return StorePath(location_.empty() ? esc : location_ + "/" + esc);
}

// An error on opening keeps its not_found flag. A failure while reading reports not_found as
// false, because the object did open, and the bytes gathered so far are dropped.
boost::asio::awaitable<StoreResult<std::string>> ObjectStore::get_all(StorePath path) {
  auto opening = get(std::move(path));
  auto stream = co_await std::move(opening);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::string out;
  while (true) {
    auto reading = (*stream)->next();
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return std::unexpected(StoreError{false, chunk.error().text});
    if (!*chunk) break;
    out += **chunk;
  }
  co_return out;
}

namespace {

// The bytes one read of a stream asks for.
constexpr std::size_t kLocalReadChunk = 1 << 20;
// 8 MiB, which stays below the 32 MiB max_body that open_s3_store sets.
constexpr std::size_t kS3ReadChunk = 8 << 20;

}  // namespace

std::expected<std::shared_ptr<ObjectStore>, std::string> open_local_store(const fs::path& root) {
  std::error_code ec;
  auto abs = fs::absolute(root, ec);
  if (ec) return std::unexpected(ec.message());
  // An error during this check also yields false and ends here, so the clean-up below runs only
  // inside an existing folder. The clean-up's own error is ignored.
  if (!fs::is_directory(abs, ec)) return std::unexpected(abs.string() + ": not a folder");
  // Earlier versions kept their temporary files in "<root>/.nilvo-tmp": what is left there goes.
  fs::remove_all(abs / ".nilvo-tmp", ec);
  auto store = s3::LocalStore::open(abs, s3::kPrivateStoreModes);
  if (!store) return std::unexpected(store.error());
  return adapt_object_store(std::move(*store), kLocalReadChunk);
}

std::expected<std::shared_ptr<ObjectStore>, std::string> open_s3_store(S3StoreSettings settings) {
  s3::Profile profile;
  profile.id = "nilvo-cloud";
  profile.endpoint = settings.endpoint;
  profile.region = settings.region;
  profile.bucket = settings.bucket;
  profile.access_key = settings.access_key;
  profile.path_style = true;
  profile.allow_http = settings.endpoint.starts_with("http://");
  // Checks the endpoint while profile is still intact; it is moved into the client below.
  if (auto endpoint = s3::endpoint_url(profile); !endpoint) return std::unexpected(endpoint.error());
  net::HttpClientOptions http;
  http.timeout = std::chrono::minutes(5);
  http.max_body = 32ull * 1024 * 1024;
  auto client = std::make_shared<const s3::Client>(std::move(profile), std::move(settings.secret_key), nullptr, http);
  return adapt_object_store(std::make_shared<const s3::S3Store>(std::move(client)), kS3ReadChunk);
}

}  // namespace nilvo::signal_server
