#pragma once
// The share routes of the hosted storage.
//
//   owner (bearer token):  POST /storage/share             create   {"token","url"}
//                          GET /storage/share              list     {"shares":[...]}
//                          DELETE /storage/share/{token}   revoke   {"ok":true}
//                          PATCH /storage/share/{token}    update   {"ok":true}
//   anyone with the link:  GET /storage/s/{token}          the landing page
//                          GET /storage/s/{token}/meta     what the share holds
//                          GET /storage/s/{token}/dl       a file's bytes
//
// The public routes take the password in header "x-nilvo-share-pass" or query key "p"; it is
// never logged (these handlers log nothing). A download is claimed against the share's limit by
// one conditional update and given back unless its body is served to the end.

#include "net/router.hpp"
#include "pg/result.hpp"
#include "signal-server/storage/cloud_share.hpp"
#include "signal-server/hub_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace nilvo::signal_server {

// The body of POST /storage/share, read strictly (415 / 400 / 422 plain-text refusals).
struct ShareReq {
  std::string path;
  bool dir = false;
  std::optional<std::string> password;
  std::optional<std::uint64_t> expires_secs;
  std::optional<std::uint64_t> max_downloads;
};
std::expected<ShareReq, net::HttpResponse> read_share_req(const net::HttpRequest& req);
// The body of PATCH /storage/share/{token}.
struct ShareUpdateReq {
  std::optional<std::uint64_t> expires_secs;
  std::optional<std::uint64_t> max_downloads;
  std::optional<std::string> password;
};
std::expected<ShareUpdateReq, net::HttpResponse> read_share_update_req(const net::HttpRequest& req);

boost::asio::awaitable<net::Reply> storage_share_create_handler(HubHandle hub, net::RequestContext& ctx);
boost::asio::awaitable<net::Reply> storage_share_list_handler(HubHandle hub, net::RequestContext& ctx);
boost::asio::awaitable<net::Reply> storage_share_revoke_handler(HubHandle hub, net::RequestContext& ctx);
boost::asio::awaitable<net::Reply> storage_share_update_handler(HubHandle hub, net::RequestContext& ctx);
boost::asio::awaitable<net::Reply> share_page_handler(HubHandle hub, net::RequestContext& ctx);
boost::asio::awaitable<net::Reply> share_meta_handler(HubHandle hub, net::RequestContext& ctx);
boost::asio::awaitable<net::Reply> share_download_handler(HubHandle hub, net::RequestContext& ctx);

// A BYTEA column in the server's hex output form; an unreadable value is an empty byte string.
std::optional<core::Bytes> bytea_column(const pg::Result& rows, int row, int col);

void mount_share_page_routes(net::Router& router, const HubHandle& hub);
// Every share route above.
void mount_cloud_share_routes(net::Router& router, const HubHandle& hub);

}  // namespace nilvo::signal_server
