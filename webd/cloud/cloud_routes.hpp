#pragma once
// The hosted-cloud routes under /api/cloud/: status, browsing and file operations, uploads and
// downloads as jobs (webd/cloud/cloud_transfers.hpp), progress and cancel, share links, the speed
// test. Every route with a body reads it first (webd/shell/json_body.hpp), then checks the CSRF
// header (403 "missing or invalid CSRF token"), then builds its own hosted-cloud client; every
// answer is 200 JSON with `ok` (webd/cloud/cloud_state.hpp).
//
//   GET  status              {httpMode, limits, ok, plan, protocol, speedtest, traffic, usage}
//   POST list {path}         {entries:[{isDir, modified, name, size}], ok, path}
//   POST mkdir {path} | rm {path, dir} | rename {from, to}          {ok}
//   POST share {path, dir, password, expiresSecs, maxDownloads}     {ok, token, url}
//   POST share-update {token, expiresSecs, maxDownloads, password}  {ok}
//   POST share-revoke {token}                                       {ok}
//   GET  shares              {ok, shares:[...]}
//   GET  progress            {transfers:[...]}
//   POST cancel {id}         {ok} | "no such transfer";  POST cancel-all  {cancelled, ok}
//   POST speedtest           the measurement (phases "up1" "upn" "dn1" "dnn" "quic" on
//                            /api/events); one run at a time
//   POST speedtest-forget    {ok}

#include "cloud/files.hpp"
#include "cloud/state.hpp"
#include "core/strict_json.hpp"
#include "webd/shell/json_body.hpp"
#include "webd/shell/routes.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace nilvo::webd {

inline constexpr std::string_view kSpeedtestBusyText = "a cloud speed test is already running";

struct CloudRmReq {
  std::string path;  // required
  bool dir = false;
  static core::JsonResult<CloudRmReq> read(const core::JsonNode& v);
};
struct CloudRenameReq {
  std::string from, to;  // required
  static core::JsonResult<CloudRenameReq> read(const core::JsonNode& v);
};
struct ShareReq {
  std::string path;  // required
  bool dir = false;
  std::optional<std::string> password;
  std::optional<std::uint64_t> expires_secs, max_downloads;
  static core::JsonResult<ShareReq> read(const core::JsonNode& v);
};
struct ShareUpdateReq {
  std::string token;  // required
  std::optional<std::uint64_t> expires_secs, max_downloads;
  std::optional<std::string> password;
  static core::JsonResult<ShareUpdateReq> read(const core::JsonNode& v);
};
struct TokenReq {
  std::string token;  // required
  static core::JsonResult<TokenReq> read(const core::JsonNode& v);
};

// The request to create a link: a blank password and zero counts are absent.
cloud::ShareRequest share_request(const ShareReq& req);

// Reply bodies.
nlohmann::json cloud_status_json(const cloud::CloudStatus& status, const std::optional<std::string>& protocol,
                                 std::string_view http_mode, const std::optional<cloud::SpeedtestRecord>& stored);
nlohmann::json cloud_listing_json(const std::string& path, const std::vector<cloud::Entry>& entries);
nlohmann::json cloud_shares_json(const std::vector<cloud::ShareInfo>& shares);
nlohmann::json cloud_speedtest_json(const cloud::SpeedtestRecord& record, std::string_view http_mode);

void add_cloud_routes(RouteSet& routes, std::shared_ptr<const WebdState> state);

}  // namespace nilvo::webd
