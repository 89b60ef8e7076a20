#pragma once
// The handlers of the hosted storage's routes (mounted by mount_cloud_routes, cloud.hpp).

#include "net/router.hpp"
#include "signal-server/storage/cloud.hpp"
#include "signal-server/hub_state.hpp"

#include <boost/asio/awaitable.hpp>

namespace nilvo::signal_server {

// The storage-off check and the account check (require_paid_plan when `paid`).
struct StorageCaller {
  std::shared_ptr<CloudState> cloud;
  CloudUser user;
};
boost::asio::awaitable<std::expected<StorageCaller, net::HttpResponse>> storage_caller(HubHandle hub,
                                                                                     const net::HttpRequest& req,
                                                                                     bool paid);
// The first steps of a /storage/file or /storage/list route: the query, the storage-off check,
// the account check and the path rule.
struct FileCaller {
  std::shared_ptr<CloudState> cloud;
  CloudUser user;
  FileQuery query;
  std::string path;  // normalised
};
boost::asio::awaitable<std::expected<FileCaller, net::HttpResponse>> file_caller(HubHandle hub, net::RequestContext& ctx,
                                                                               bool paid, bool allow_root);

boost::asio::awaitable<net::Reply> storage_status_handler(HubHandle hub, net::RequestContext& ctx);
boost::asio::awaitable<net::Reply> storage_quic_info_handler(HubHandle hub, net::RequestContext& ctx);
boost::asio::awaitable<net::Reply> storage_mkdir_handler(HubHandle hub, net::RequestContext& ctx);
boost::asio::awaitable<net::Reply> storage_rename_handler(HubHandle hub, net::RequestContext& ctx);
boost::asio::awaitable<net::Reply> storage_delete_file_handler(HubHandle hub, net::RequestContext& ctx);
boost::asio::awaitable<net::Reply> storage_put_file_handler(HubHandle hub, net::RequestContext& ctx);
boost::asio::awaitable<net::Reply> storage_get_file_handler(HubHandle hub, net::RequestContext& ctx);
boost::asio::awaitable<net::Reply> storage_list_handler(HubHandle hub, net::RequestContext& ctx);

}  // namespace nilvo::signal_server
