#pragma once
// Account status, folder listing, file management and share links of the hosted storage.

#include "cloud/client.hpp"
#include "core/strict_json.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::cloud {

struct CloudLimits {
  std::uint64_t storage_bytes = 0;
  std::uint64_t ingress_bytes = 0;
  std::uint64_t egress_bytes = 0;
};
struct Usage {
  std::uint64_t bytes = 0;
  std::uint64_t objects = 0;
};
struct Traffic {
  std::string month;
  std::uint64_t ingress = 0;
  std::uint64_t egress = 0;
};
struct CloudStatus {
  std::string plan;
  CloudLimits limits;
  Usage usage;
  Traffic traffic;
};

struct Entry {
  std::string name;
  std::uint64_t size = 0;
  bool is_dir = false;
  std::optional<std::int64_t> modified;
};

struct ShareCreated {
  std::string token;
  std::string url;
};

struct ShareInfo {
  std::string token;
  std::string url;
  std::string path;
  bool is_dir = false;
  bool has_password = false;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> max_downloads;
  std::int64_t downloads = 0;
  std::int64_t created_at = 0;
  bool revoked = false;
};

// Readers of the replies (strict: a missing required member, a wrong type or a member given
// twice fail with the decoder's text).
CloudResult<CloudStatus> parse_status(std::string_view body);
// The three records of a status reply, as parse_status reads its "limits", "usage" and
// "traffic": objects with every member required and others skipped, or arrays of the members in
// this order.
core::JsonResult<CloudLimits> cloud_limits_from_json(const core::JsonNode& v);  // storageBytes, ingressBytes, egressBytes
core::JsonResult<Usage> usage_from_json(const core::JsonNode& v);               // bytes, objects
core::JsonResult<Traffic> traffic_from_json(const core::JsonNode& v);           // month, ingress, egress
CloudResult<std::vector<Entry>> parse_listing(std::string_view body);
CloudResult<ShareCreated> parse_share_created(std::string_view body);
CloudResult<std::vector<ShareInfo>> parse_shares(std::string_view body);

boost::asio::awaitable<CloudResult<CloudStatus>> fetch_status(const CloudClient& client);
boost::asio::awaitable<CloudResult<std::vector<Entry>>> cloud_list(const CloudClient& client, std::string path);
boost::asio::awaitable<CloudResult<void>> cloud_rm(const CloudClient& client, std::string path, bool dir);
boost::asio::awaitable<CloudResult<void>> cloud_mkdir(const CloudClient& client, std::string path);
boost::asio::awaitable<CloudResult<void>> cloud_rename(const CloudClient& client, std::string from, std::string to);

struct ShareRequest {
  std::string path;
  bool dir = false;
  std::optional<std::string> password;
  std::optional<std::uint64_t> expires_secs;
  std::optional<std::uint64_t> max_downloads;
};
// The create body: all five members, absent ones as null.
nlohmann::ordered_json share_request_body(const ShareRequest& request);
boost::asio::awaitable<CloudResult<ShareCreated>> cloud_create_share(const CloudClient& client, ShareRequest request);
boost::asio::awaitable<CloudResult<std::vector<ShareInfo>>> cloud_list_shares(const CloudClient& client);
boost::asio::awaitable<CloudResult<void>> cloud_revoke_share(const CloudClient& client, std::string token);

struct ShareUpdate {
  std::optional<std::uint64_t> expires_secs;
  std::optional<std::uint64_t> max_downloads;
  std::optional<std::string> password;
};
// Only the given members, in the order expiresSecs, maxDownloads, password ("{}" for none).
nlohmann::ordered_json share_update_body(const ShareUpdate& update);
boost::asio::awaitable<CloudResult<void>> cloud_update_share(const CloudClient& client, std::string token,
                                                            ShareUpdate update);

}  // namespace nilvo::cloud
