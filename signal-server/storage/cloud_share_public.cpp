// The public share routes: the landing page, /meta and /dl of a share link.
#include "signal-server/storage/cloud.hpp"
#include "signal-server/storage/cloud_share_page.hpp"
#include "signal-server/storage/cloud_share_routes.hpp"
#include "signal-server/storage/cloud_upload.hpp"
#include "signal-server/client_ip.hpp"
#include "signal-server/tags/tag_request.hpp"

namespace nilvo::signal_server {

namespace http = net::http;

namespace {

// The share row of a token, or the finished refusal (404 "no such share", 500).
boost::asio::awaitable<std::expected<ShareRecord, net::HttpResponse>> share_lookup(CloudState& cloud,
                                                                                  const std::string& token) {
  auto connecting = cloud_db_client(cloud);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return std::unexpected(cloud_api_error_reply(conn.error()));
  auto selecting = tag_query(*conn,
                       "SELECT owner_sub, path, is_dir, pass_salt, pass_hash, expires_at, max_downloads, downloads, "
                       "revoked FROM cloud_shares WHERE token = $1",
                       {pg::text(std::string_view(token))});
  auto rows = co_await std::move(selecting);
  if (!rows) co_return std::unexpected(cloud_api_error_reply(StorageError::internal("share: " + rows.error())));
  if (rows->rows() == 0) co_return std::unexpected(net::json_error(http::status::not_found, "no such share"));
  ShareRecord r;
  r.owner_sub = std::string(rows->text(0, 0));
  r.path = std::string(rows->text(0, 1));
  r.is_dir = rows->text(0, 2) == "t";
  r.pass_salt = bytea_column(*rows, 0, 3);
  r.pass_hash = bytea_column(*rows, 0, 4);
  r.expires_at = rows->is_null(0, 5) ? std::nullopt : rows->int8(0, 5);
  r.max_downloads = rows->is_null(0, 6) ? std::nullopt : rows->int8(0, 6);
  r.downloads = rows->int8(0, 7).value_or(0);
  r.revoked = rows->text(0, 8) == "t";
  co_return r;
}

struct ShareQuery {
  std::string path;
  std::optional<std::string> p;
};

std::expected<ShareQuery, net::HttpResponse> read_share_query(std::string_view query) {
  auto parsed = net::parse_query_unique(query);
  if (!parsed) return std::unexpected(net::query_refusal(parsed.error()));
  ShareQuery out;
  if (auto it = parsed->find("path"); it != parsed->end()) out.path = it->second;
  if (auto it = parsed->find("p"); it != parsed->end()) out.p = it->second;
  return out;
}

std::string last_segment(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A share that passed the gate, with the query it came with.
struct OpenShare {
  std::shared_ptr<CloudState> cloud;
  ShareRecord record;
  ShareQuery query;
};

// Steps shared by /meta and /dl: the lookup and the gate. The gate limits password attempts per
// client address; a signed-in owner of the share is not limited.
boost::asio::awaitable<std::expected<OpenShare, net::HttpResponse>> open_share(HubHandle hub, net::RequestContext& ctx) {
  auto query = read_share_query(ctx.query);
  if (!query) co_return std::unexpected(std::move(query.error()));
  auto cloud = hub->cloud;
  if (!cloud) co_return std::unexpected(cloud_not_configured());
  const auto& token = ctx.params.at("token");
  auto looking = share_lookup(*cloud, token);
  auto record = co_await std::move(looking);
  if (!record) co_return std::unexpected(std::move(record.error()));
  ShareAccessRequest req{.token = token,
                         .candidate = share_password_candidate(ctx.request, query->p),
                         .client = share_client_key(client_ip(ctx.peer.address(), ctx.request, hub->config.trust_forwarded,
                                                              hub->config.trusted_proxies)),
                         .now = static_cast<std::int64_t>(unix_now())};
  const bool asks_password = record->pass_salt && record->pass_hash && req.candidate;
  if (asks_password && ctx.request.find(http::field::authorization) != ctx.request.end()) {
    auto checking = cloud_auth_user(hub, ctx.request);
    auto user = co_await std::move(checking);
    req.owner_signed_in = user && user->sub == record->owner_sub;
  }
  cloud_uploads(*cloud);  // makes the attempt map when start-up did not
  if (auto refused = share_access_check(*cloud->share_attempts, *record, req)) co_return std::unexpected(std::move(*refused));
  co_return OpenShare{std::move(cloud), std::move(*record), std::move(*query)};
}

// Counts one download with a single conditional update, so racing requests never pass the
// limit. It is counted before the object is read and never given back: a download that fails
// or is cut off part-way (or asked for a piece of the file) has used up its place.
boost::asio::awaitable<std::expected<void, net::HttpResponse>> count_download(CloudState& cloud, const std::string& token) {
  auto connecting = cloud_db_client(cloud);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return std::unexpected(cloud_api_error_reply(conn.error()));
  auto counting = tag_query(*conn,
                      "UPDATE cloud_shares SET downloads = downloads + 1 WHERE token = $1 AND NOT revoked AND "
                      "(max_downloads IS NULL OR downloads < max_downloads) AND (expires_at IS NULL OR expires_at > $2)",
                      {pg::text(std::string_view(token)), pg::int8(static_cast<std::int64_t>(unix_now()))});
  auto counted = co_await std::move(counting);
  if (!counted || counted->affected_rows() == 0) {
    co_return std::unexpected(net::json_error(http::status::gone, "this share is no longer available"));
  }
  co_return std::expected<void, net::HttpResponse>{};
}

}  // namespace

boost::asio::awaitable<net::Reply> share_page_handler(HubHandle hub, net::RequestContext&) {
  if (!hub->cloud) co_return cloud_not_configured();
  co_return share_page_reply();
}

boost::asio::awaitable<net::Reply> share_meta_handler(HubHandle hub, net::RequestContext& ctx) {
  auto opening = open_share(hub, ctx);
  auto share = co_await std::move(opening);
  if (!share) co_return std::move(share.error());
  auto& cloud = *share->cloud;
  const auto& rec = share->record;
  nlohmann::json body;
  body["name"] = last_segment(rec.path);
  if (!rec.is_dir) {
    auto heading = cloud.store->head(object_key(rec.owner_sub, rec.path));
    auto head = co_await std::move(heading);
    if (!head && head.error().not_found) co_return net::json_error(http::status::gone, "the shared file no longer exists");
    if (!head) co_return cloud_api_error_reply(StorageError::internal("head: " + head.error().text));
    body["isDir"] = false;
    body["size"] = head->size;
    co_return net::json_reply(http::status::ok, body);
  }
  auto sub = validate_cloud_path(share->query.path, true);
  if (!sub) co_return net::json_error(http::status::bad_request, sub.error());
  auto folder = sub->empty() ? rec.path : rec.path + "/" + *sub;
  auto listing = cloud_list_dir(cloud, rec.owner_sub, folder);
  auto entries = co_await std::move(listing);
  if (!entries) co_return cloud_api_error_reply(entries.error());
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : *entries) list.push_back(nlohmann::json::parse(core::json_compact(entry_json(e))));
  body["isDir"] = true;
  body["path"] = *sub;
  body["entries"] = std::move(list);
  co_return net::json_reply(http::status::ok, body);
}

boost::asio::awaitable<net::Reply> share_download_handler(HubHandle hub, net::RequestContext& ctx) {
  auto opening = open_share(hub, ctx);
  auto share = co_await std::move(opening);
  if (!share) co_return std::move(share.error());
  auto cloud = share->cloud;
  const auto& rec = share->record;
  std::string served = rec.path;
  if (rec.is_dir) {
    auto sub = validate_cloud_path(share->query.path, false);
    if (!sub) co_return net::json_error(http::status::bad_request, sub.error());
    served = rec.path + "/" + *sub;
  }
  auto counting = count_download(*cloud, ctx.params.at("token"));
  auto counted = co_await std::move(counting);
  if (!counted) co_return std::move(counted.error());
  auto downloading = cloud_download_object(cloud, object_key(rec.owner_sub, served), rec.owner_sub, std::nullopt,
                                           last_segment(served));
  auto reply = co_await std::move(downloading);
  co_return reply;
}

// Under "/storage/s/" and, for a NILVO_CLOUD_PUBLIC_URL that names the hub's root, "/s/".
void mount_share_page_routes(net::Router& router, const HubHandle& hub) {
  for (const std::string base : {"/storage/s/{token}", "/s/{token}"}) {
    router.route(http::verb::get, base, [hub](net::RequestContext& ctx) { return share_page_handler(hub, ctx); }, 0);
    router.route(http::verb::get, base + "/meta",
                 [hub](net::RequestContext& ctx) { return share_meta_handler(hub, ctx); }, 0);
    router.route(http::verb::get, base + "/dl",
                 [hub](net::RequestContext& ctx) { return share_download_handler(hub, ctx); }, 0);
  }
}

}  // namespace nilvo::signal_server
