#pragma once
// The multipart upload routes of the hosted storage.
//
//   POST /storage/upload/init       {"path","size","maxPartSize"?} -> {"partCount","partSize","uploadId"}
//   GET  /storage/upload/status?id  -> {"have":[..],"partCount","partSize","size","uploadId"}
//   PUT  /storage/upload/part?id&n  the part's bytes -> {"ok":true}; busy: 503/429 + x-nilvo-busy
//   POST /storage/upload/complete   {"uploadId"} -> {"ok":true,"size"}
//   POST /storage/upload/abort      {"uploadId"} -> {"ok":true}

#include "net/router.hpp"
#include "signal-server/hub_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace nilvo::signal_server {

// The body of POST /storage/upload/init, read strictly (415 / 400 / 422 plain-text refusals).
struct UploadInitReq {
  std::string path;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> max_part_size;
};
std::expected<UploadInitReq, net::HttpResponse> read_upload_init_req(const net::HttpRequest& req);
// The `uploadId` of a complete or abort body.
std::expected<std::string, net::HttpResponse> read_upload_finish_req(const net::HttpRequest& req);

boost::asio::awaitable<net::Reply> storage_upload_init_handler(HubHandle hub, net::RequestContext& ctx);
boost::asio::awaitable<net::Reply> storage_upload_status_handler(HubHandle hub, net::RequestContext& ctx);
boost::asio::awaitable<net::Reply> storage_upload_part_handler(HubHandle hub, net::RequestContext& ctx);
boost::asio::awaitable<net::Reply> storage_upload_complete_handler(HubHandle hub, net::RequestContext& ctx);
boost::asio::awaitable<net::Reply> storage_upload_abort_handler(HubHandle hub, net::RequestContext& ctx);

}  // namespace nilvo::signal_server
