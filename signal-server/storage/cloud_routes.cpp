// Hosted storage: the query reader, the status and QUIC-info routes, and the mounting.
#include "signal-server/storage/cloud.hpp"

#include "core/env.hpp"
#include "signal-server/storage/cloud_routes.hpp"

namespace nilvo::signal_server {

namespace http = net::http;

std::expected<FileQuery, net::HttpResponse> read_file_query(std::string_view query) {
  auto parsed = net::parse_query_unique(query);
  if (!parsed) return std::unexpected(net::query_refusal(parsed.error()));
  FileQuery out;
  if (auto it = parsed->find("path"); it != parsed->end()) {
    if (!core::env::valid_utf8(it->second)) return std::unexpected(net::query_refusal("path: invalid UTF-8"));
    out.path = it->second;
  }
  if (auto it = parsed->find("dir"); it != parsed->end()) {
    auto n = net::query_uint32_field(it->second);
    if (!n) return std::unexpected(net::query_refusal("dir: " + n.error()));
    if (*n > 255) return std::unexpected(net::query_refusal("dir: number too large to fit in target type"));
    out.dir = static_cast<std::uint8_t>(*n);
  }
  return out;
}

boost::asio::awaitable<std::expected<StorageCaller, net::HttpResponse>> storage_caller(HubHandle hub,
                                                                                     const net::HttpRequest& req,
                                                                                     bool paid) {
  auto cloud = hub->cloud;
  if (!cloud) co_return std::unexpected(cloud_not_configured());
  auto checking = paid ? require_paid_plan(hub, req) : cloud_auth_user(hub, req);
  auto user = co_await std::move(checking);
  if (!user) co_return std::unexpected(std::move(user.error()));
  co_return StorageCaller{std::move(cloud), std::move(*user)};
}

boost::asio::awaitable<std::expected<FileCaller, net::HttpResponse>> file_caller(HubHandle hub, net::RequestContext& ctx,
                                                                               bool paid, bool allow_root) {
  auto query = read_file_query(ctx.query);
  if (!query) co_return std::unexpected(std::move(query.error()));
  auto checking = storage_caller(hub, ctx.request, paid);
  auto caller = co_await std::move(checking);
  if (!caller) co_return std::unexpected(std::move(caller.error()));
  auto valid = validate_cloud_path(query->path, allow_root);
  if (!valid) co_return std::unexpected(net::json_error(http::status::bad_request, valid.error()));
  co_return FileCaller{std::move(caller->cloud), std::move(caller->user), std::move(*query), std::move(*valid)};
}

boost::asio::awaitable<net::Reply> storage_status_handler(HubHandle hub, net::RequestContext& ctx) {
  auto checking = storage_caller(hub, ctx.request, false);
  auto caller = co_await std::move(checking);
  if (!caller) co_return std::move(caller.error());
  auto& cloud = caller->cloud;
  auto* user = &caller->user;
  auto connecting = cloud_db_client(*cloud);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return storage_error_response(conn.error());
  auto month = month_key();
  std::int64_t bytes = 0, objects = 0, ingress = 0, egress = 0;
  auto usage_q = conn->query("SELECT bytes, objects FROM cloud_usage WHERE user_sub = $1", {sql_text(user->sub)});
  auto usage = co_await std::move(usage_q);
  if (usage && usage->rows() == 1) {
    bytes = usage->int8(0, 0).value_or(0);
    objects = usage->int8(0, 1).value_or(0);
  }
  auto traffic_q = conn->query("SELECT ingress, egress FROM cloud_traffic WHERE user_sub = $1 AND ym = $2",
                               {sql_text(user->sub), sql_text(month)});
  auto traffic = co_await std::move(traffic_q);
  if (traffic && traffic->rows() == 1) {
    ingress = traffic->int8(0, 0).value_or(0);
    egress = traffic->int8(0, 1).value_or(0);
  }
  auto recording = cloud_record_plan(*conn, user->sub, user->plan);
  co_await std::move(recording);
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["enabled"] = true;
  body["limits"] = limits_json(plan_limits(*cloud, user->plan));
  body["plan"] = plan_key(user->plan);
  body["traffic"] = {{"egress", egress}, {"ingress", ingress}, {"month", month}};
  body["usage"] = {{"bytes", bytes}, {"objects", objects}};
  co_return net::json_reply(http::status::ok, body);
}

boost::asio::awaitable<net::Reply> storage_quic_info_handler(HubHandle hub, net::RequestContext& ctx) {
  auto checking = storage_caller(hub, ctx.request, false);
  auto caller = co_await std::move(checking);
  if (!caller) co_return std::move(caller.error());
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (hub->cloud_quic) {
    body["addr"] = hub->cloud_quic->public_addr;
    body["alpn"] = "nilvo-cloud/1";
    body["certSha256"] = hub->cloud_quic->cert_sha256;
    body["enabled"] = true;
  } else {
    body["enabled"] = false;
  }
  co_return net::json_reply(http::status::ok, body);
}

void mount_cloud_routes(net::Router& router, const HubHandle& hub) {
  auto on = [&](http::verb verb, const char* path, auto handler, std::size_t max_body) {
    router.route(verb, path, [hub, handler](net::RequestContext& ctx) { return handler(hub, ctx); }, max_body);
  };
  on(http::verb::get, "/storage/status", storage_status_handler, 0);
  on(http::verb::get, "/storage/quic-info", storage_quic_info_handler, 0);
  on(http::verb::post, "/storage/mkdir", storage_mkdir_handler, kCloudJsonBodyLimit);
  on(http::verb::post, "/storage/rename", storage_rename_handler, kCloudJsonBodyLimit);
  on(http::verb::delete_, "/storage/file", storage_delete_file_handler, 0);
  router.route_streamed(http::verb::put, "/storage/file",
                        [hub](net::RequestContext& ctx) { return storage_put_file_handler(hub, ctx); },
                        kCloudPutBodyLimit);
  on(http::verb::get, "/storage/file", storage_get_file_handler, 0);
  on(http::verb::get, "/storage/list", storage_list_handler, 0);
}

}  // namespace nilvo::signal_server
