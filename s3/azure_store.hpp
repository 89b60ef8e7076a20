#pragma once
// Azure Blob Storage as an object store: one container of one storage account, every request
// signed with Shared Key (HMAC-SHA256 of the canonical request under the base64 account key).
// Block blobs: Put Blob for small objects, Put Block + Put Block List for multipart writes;
// Get Blob with x-ms-range; List Blobs pages with prefix, delimiter and marker; Delete Blob;
// Copy Blob within the account.
//
// Profile fields: bucket = container, access key = account name, secret = account key
// (base64), endpoint = the blob service URL (default https://<account>.blob.core.windows.net).
// With allow_http the store speaks to the storage emulator instead (s3/settings.hpp), and the
// profile's account, key and endpoint are not used.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "s3/store.hpp"

namespace nilvo::s3 {

// Container names: 3 to 63 of a-z 0-9 -, starting and ending with a letter or digit, no "--".
// Nothing on success, else "container name is empty" or "container name '<name>' is not valid:
// 3 to 63 of a-z, 0-9 and single hyphens".
std::optional<std::string> container_name_error(std::string_view name);

struct AzureConfig {
  std::string container;
  std::string account;
  std::string account_key;  // base64
  std::string endpoint;     // blob service base URL, without a trailing "/"
};

class AzureStore final : public ObjectStore {
 public:
  // Errors: "container name is empty", "account key: not valid base64", the endpoint's
  // faults ("bad endpoint URL: <why>", "endpoint uses http:// but allow_http is not enabled for
  // this profile").
  static std::expected<std::shared_ptr<AzureStore>, std::string> open(AzureConfig config, bool allow_http,
                                                                      std::shared_ptr<net::HttpClient> http,
                                                                      net::HttpClientOptions options);

  // Creates the container (an existing one is fine).
  std::expected<void, std::string> create_container() const;

  BackendKind kind() const override { return BackendKind::AzureBlob; }
  std::expected<void, std::string> check() const override;
  std::expected<ObjectInfo, std::string> head(const std::string& key) const override;
  std::expected<std::uint64_t, std::string> read(const std::string& key, std::optional<ByteRange> range,
                                                 const ChunkSink& sink) const override;
  std::expected<void, std::string> put(const std::string& key, std::string body) const override;
  std::expected<std::unique_ptr<MultipartWrite>, std::string> start_multipart(const std::string& key,
                                                                             std::uint64_t size) const override;
  std::expected<ListPage, std::string> list(const std::string& prefix, const std::string& delimiter = {}) const override;
  std::expected<void, std::string> remove(const std::string& key) const override;
  std::expected<void, std::string> copy(const std::string& from, const std::string& to) const override;

  struct Request;
  std::expected<net::HttpClientResponse, std::string> send(const Request& request,
                                                           const net::HttpClientOptions* options = nullptr) const;

 private:
  AzureStore(AzureConfig config, std::string base_path, std::vector<std::uint8_t> key,
             std::shared_ptr<net::HttpClient> http, net::HttpClientOptions options);
  std::string blob_path(const std::string& key) const;

  AzureConfig config_;
  std::string base_path_;  // the endpoint's own path ("/devstoreaccount1" for the emulator)
  std::vector<std::uint8_t> key_;
  std::shared_ptr<net::HttpClient> http_;
  net::HttpClientOptions options_;
};

// The store for an Azure profile (connect_profile's AzureBlob branch).
std::expected<std::shared_ptr<ObjectStore>, std::string> open_azure_store(const Profile& profile,
                                                                          const std::string& secret,
                                                                          const ConnectOptions& options);

// The Shared Key string to sign of one request (exposed for tests): the verb, the standard
// headers, the x-ms-* headers sorted, and "/<account><path>" with the query parameters
// sorted by name ("\n<name>:<value>", names lower-cased, values decoded).
std::string azure_string_to_sign(std::string_view method, std::string_view content_length,
                                 std::string_view content_type,
                                 std::vector<std::pair<std::string, std::string>> ms_headers,
                                 std::string_view account, std::string_view path, QueryPairs query);

}  // namespace nilvo::s3
