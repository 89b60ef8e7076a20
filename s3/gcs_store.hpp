#pragma once
// Google Cloud Storage as an object store, over its JSON API: objects insert (uploadType=media
// for whole objects, resumable sessions for multipart writes, sent in order), get with
// alt=media and Range, list with prefix, delimiter and pageToken, delete, and rewrite for
// copies. Requests carry an OAuth2 access token obtained for the service account whose JSON
// key is the integration's secret: a JWT signed with its RS256 private key is exchanged at the
// token URL (s3/settings.hpp) and the token reused until shortly before it expires. Without a
// key, requests go unauthenticated (public buckets).
//
// Profile fields: bucket, endpoint = the API base (default from the settings; plain http only
// with allow_http, which also governs the token URL).

#include <chrono>
#include <memory>
#include <mutex>

#include "s3/store.hpp"

namespace nilvo::s3 {

struct GcsConfig {
  std::string bucket;
  std::string service_account_json;  // empty: no credentials
  std::string base_url;              // API base, without a trailing "/"
  std::string token_url;
  bool allow_http = false;
};

class GcsStore final : public ObjectStore {
 public:
  // Errors: "bucket name is empty", "service account key: <why>", "bad endpoint URL: <why>",
  // "endpoint uses http:// but allow_http is not enabled for this profile".
  static std::expected<std::shared_ptr<GcsStore>, std::string> open(GcsConfig config,
                                                                    std::shared_ptr<net::HttpClient> http,
                                                                    net::HttpClientOptions options);

  BackendKind kind() const override { return BackendKind::Gcs; }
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

  // One request with the access token; the URL must lie below the API base.
  std::expected<net::HttpClientResponse, std::string> send(net::HttpClientRequest request,
                                                           const net::HttpClientOptions* options = nullptr) const;
  const std::string& base_url() const { return config_.base_url; }

 private:
  struct Key;
  GcsStore(GcsConfig config, std::shared_ptr<const Key> key, std::shared_ptr<net::HttpClient> http,
           net::HttpClientOptions options);
  std::expected<std::string, std::string> access_token() const;
  std::string object_url(const std::string& key) const;

  GcsConfig config_;
  std::shared_ptr<const Key> key_;
  std::shared_ptr<net::HttpClient> http_;
  net::HttpClientOptions options_;
  mutable std::mutex token_mutex_;
  mutable std::string token_;
  mutable std::chrono::steady_clock::time_point token_expiry_{};
};

// The store for a Google Cloud Storage profile (connect_profile's Gcs branch).
std::expected<std::shared_ptr<ObjectStore>, std::string> open_gcs_store(const Profile& profile,
                                                                        const std::string& secret,
                                                                        const ConnectOptions& options);

}  // namespace nilvo::s3
