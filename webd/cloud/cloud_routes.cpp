/*
 * Answers the hosted-cloud requests and translates between the page's JSON and the cloud client's
 * types. A typical handler awaits a client of its own, awaits one cloud operation with it, and
 * turns the result or the error into a reply. Progress and cancel need no client: they work on the
 * job table in the shared CloudState, which the transfer routes fill. The speed test also uses a
 * flag in that state to keep a second run out. The read functions fill the request structs before
 * a handler runs, and the *_json functions build the larger replies.
 */
#include "webd/cloud/cloud_routes.hpp"

#include "cloud/speedtest.hpp"
#include "core/text.hpp"
#include "runtime/clock.hpp"
#include "webd/cloud/cloud_frame.hpp"
#include "webd/cloud/cloud_state.hpp"
#include "webd/cloud/cloud_transfers.hpp"
#include "webd/shell/events.hpp"

#include <cmath>

namespace nilvo::webd {

namespace asio = boost::asio;
namespace http = net::http;
using Json = nlohmann::json;

namespace {

// JSON has no NaN or infinity, so a measurement that is not finite is sent as null, just like a
// missing one. Plain doubles convert to the optional parameter, which lets cloud_speedtest_json
// use this for its ratios.
Json number_or_null(std::optional<double> v) { return v && std::isfinite(*v) ? Json(*v) : Json(nullptr); }
Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
// T follows the argument, so the value enters the JSON in its own type. A detour through double
// would lose digits above 2^53.
template <class T>
Json int_or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// --- browsing ----------------------------------------------------------------------------

asio::awaitable<net::Reply> cloud_list_handler(std::shared_ptr<const WebdState> state, PathReq req) {
  // An asio awaitable does not start until it is awaited, and request_cloud_client takes the state
  // by reference. The shared_ptr parameter lives in this coroutine's frame and keeps that state
  // alive across the suspension. The awaitable can only be moved, hence the std::move at each
  // co_await.
  auto building = request_cloud_client(*state);
  const auto client = co_await std::move(building);
  // The path is not moved away here because the reply below repeats it.
  auto listing_task = cloud::cloud_list(client, req.path);
  auto listing = co_await std::move(listing_task);
  if (!listing) co_return cloud_error_reply(listing.error());
  co_return net::json_reply(http::status::ok, cloud_listing_json(req.path, *listing));
}

// Common ending of the operations that return no value. Success becomes a bare {"ok":true}; a
// failure goes through cloud_error_reply, so the page still gets the extra members for a lost
// sign-in or an exceeded quota.
net::Reply done_or_error(const cloud::CloudResult<void>& r) {
  if (!r) return cloud_error_reply(r.error());
  return cloud_ok_reply();
}

asio::awaitable<net::Reply> cloud_mkdir_handler(std::shared_ptr<const WebdState> state, PathReq req) {
  auto building = request_cloud_client(*state);
  const auto client = co_await std::move(building);
  // This is the last use of the path, so it can be moved, unlike in cloud_list_handler.
  auto making = cloud::cloud_mkdir(client, std::move(req.path));
  co_return done_or_error(co_await std::move(making));
}

asio::awaitable<net::Reply> cloud_rm_handler(std::shared_ptr<const WebdState> state, CloudRmReq req) {
  auto building = request_cloud_client(*state);
  const auto client = co_await std::move(building);
  auto removing = cloud::cloud_rm(client, std::move(req.path), req.dir);
  co_return done_or_error(co_await std::move(removing));
}

asio::awaitable<net::Reply> cloud_rename_handler(std::shared_ptr<const WebdState> state, CloudRenameReq req) {
  auto building = request_cloud_client(*state);
  const auto client = co_await std::move(building);
  auto renaming = cloud::cloud_rename(client, std::move(req.from), std::move(req.to));
  co_return done_or_error(co_await std::move(renaming));
}

// --- shares --------------------------------------------------------------------------------

asio::awaitable<net::Reply> cloud_share_handler(std::shared_ptr<const WebdState> state, ShareReq req) {
  auto building = request_cloud_client(*state);
  const auto client = co_await std::move(building);
  // share_request first drops a blank password and zero counts, so the client sees those settings
  // as absent.
  auto creating = cloud::cloud_create_share(client, share_request(req));
  auto created = co_await std::move(creating);
  if (!created) co_return cloud_error_reply(created.error());
  // The body holds just the link's own members; cloud_ok_reply adds "ok".
  co_return cloud_ok_reply(Json{{"token", created->token}, {"url", created->url}});
}

asio::awaitable<net::Reply> cloud_share_update_handler(std::shared_ptr<const WebdState> state, ShareUpdateReq req) {
  auto building = request_cloud_client(*state);
  const auto client = co_await std::move(building);
  // Unlike at creation, the values go on exactly as they came: a 0 or an empty password is not
  // turned into an absent one, so the two cases stay distinct for cloud_update_share. The
  // initializers are positional and must follow the member order of cloud::ShareUpdate; swapping
  // the two counts could go unnoticed, since they share a type here.
  cloud::ShareUpdate update{req.expires_secs, req.max_downloads, std::move(req.password)};
  auto updating = cloud::cloud_update_share(client, std::move(req.token), std::move(update));
  co_return done_or_error(co_await std::move(updating));
}

asio::awaitable<net::Reply> cloud_share_revoke_handler(std::shared_ptr<const WebdState> state, TokenReq req) {
  auto building = request_cloud_client(*state);
  const auto client = co_await std::move(building);
  auto revoking = cloud::cloud_revoke_share(client, std::move(req.token));
  co_return done_or_error(co_await std::move(revoking));
}

// --- progress and cancel -------------------------------------------------------------------

asio::awaitable<net::Reply> cloud_cancel_handler(std::shared_ptr<const WebdState> state, IdReq req) {
  // The result is false when the id is not in the table. A job that has ended but is still listed
  // therefore answers ok as well.
  if (!cancel_cloud_job(*state->cloud, req.id)) co_return json_error_reply(kNoSuchTransferText);
  co_return cloud_ok_reply();
}

asio::awaitable<net::Reply> cloud_cancel_all_handler(std::shared_ptr<const WebdState> state, AnyReq) {
  // The number counts the jobs that were still active, so with nothing running the answer is ok
  // with "cancelled" 0.
  co_return cloud_ok_reply(Json{{"cancelled", cancel_all_cloud_jobs(*state->cloud)}});
}

// --- speed test ----------------------------------------------------------------------------

// The one-run flag, cleared when the run ends or its request is dropped.
class SpeedtestClaim {
 public:
  explicit SpeedtestClaim(std::shared_ptr<CloudState> cloud) : cloud_(std::move(cloud)) {
    bool expected = false;
    // Test and set are one atomic step: of two requests arriving together, one finds false and
    // gets held_ = true, while the other finds true and is refused. A separate load and store
    // could let both through.
    held_ = cloud_->speedtest_running.compare_exchange_strong(expected, true);
  }
  // A copy would clear the flag a second time, possibly while another request's run is in
  // progress.
  SpeedtestClaim(const SpeedtestClaim&) = delete;
  SpeedtestClaim& operator=(const SpeedtestClaim&) = delete;
  ~SpeedtestClaim() {
    // Only the claim that set the flag clears it. Otherwise a refused request would, on its way
    // out, open the door to a further run beside the one still going.
    if (held_) cloud_->speedtest_running.store(false);
  }
  bool held() const { return held_; }

 private:
  // Shared ownership keeps the flag in existence until the destructor has written to it.
  std::shared_ptr<CloudState> cloud_;
  bool held_ = false;
};

asio::awaitable<net::Reply> cloud_speedtest_handler(std::shared_ptr<const WebdState> state, AnyReq) {
  // The claim comes before the client is built, so a refused request does not read the settings.
  // As a local of the coroutine it is released on each way out: a normal reply, an error, an
  // exception or the destruction of the suspended frame.
  SpeedtestClaim claim(state->cloud);
  if (!claim.held()) co_return json_error_reply(kSpeedtestBusyText);
  auto building = request_cloud_client(*state);
  const auto client = co_await std::move(building);
  auto live = state->live;
  // The callback keeps its own copy of live, not a reference to the local. Each phase name arrives
  // as a view and is copied into a string before it is published.
  auto running = cloud::cloud_speedtest(client, 4, [live](std::string_view phase) {
    publish_cloud_phase(*live, std::string(phase));
  });
  auto record = co_await std::move(running);
  if (!record) co_return cloud_error_reply(record.error());
  // The HTTP mode comes from the client that ran the test, so the reply describes this very run.
  co_return net::json_reply(http::status::ok, cloud_speedtest_json(*record, cloud::http_mode_name(client.http_mode)));
}

asio::awaitable<net::Reply> cloud_speedtest_forget_handler(std::shared_ptr<const WebdState> state, AnyReq) {
  auto building = request_cloud_client(*state);
  const auto client = co_await std::move(building);
  // The measurement is filed under the client's base URL, the same key cloud_status_handler reads
  // it back with. The key is copied into the closure because that runs on the blocking pool, and
  // the reply waits until it is done.
  auto forgetting = runtime::run_blocking([key = client.base_url] { cloud::forget_speedtest(key); });
  co_await std::move(forgetting);
  co_return cloud_ok_reply();
}

// --- status, shares and progress --------------------------------------------------------------

asio::awaitable<net::Reply> cloud_status_handler(std::shared_ptr<const WebdState> state) {
  auto building = request_cloud_client(*state);
  const auto client = co_await std::move(building);
  auto fetching = cloud::fetch_status(client);
  auto status = co_await std::move(fetching);
  // The cloud's answer decides the reply: if it fails, the stored measurement is not looked up and
  // the page gets just the error.
  if (!status) co_return cloud_error_reply(status.error());
  // The lookup blocks, so it runs on the pool. An empty result is no failure: "speedtest" is then
  // null in the reply.
  auto reading = runtime::run_blocking([key = client.base_url] { return cloud::stored_speedtest(key); });
  auto stored = co_await std::move(reading);
  co_return net::json_reply(http::status::ok, cloud_status_json(*status, cloud::cloud_locked_label(client),
                                                                cloud::http_mode_name(client.http_mode), stored));
}

asio::awaitable<net::Reply> cloud_shares_handler(std::shared_ptr<const WebdState> state) {
  auto building = request_cloud_client(*state);
  const auto client = co_await std::move(building);
  auto listing = cloud::cloud_list_shares(client);
  auto shares = co_await std::move(listing);
  if (!shares) co_return cloud_error_reply(shares.error());
  co_return net::json_reply(http::status::ok, cloud_shares_json(*shares));
}

asio::awaitable<net::Reply> cloud_progress_handler(std::shared_ptr<const WebdState> state) {
  // This builds no client, so a page may ask often without a settings read or a request to the
  // cloud.
  co_return net::json_reply(http::status::ok, cloud_progress_json(*state->cloud));
}

}  // namespace

// --- request bodies ------------------------------------------------------------------------

core::JsonResult<CloudRmReq> CloudRmReq::read(const core::JsonNode& v) {
  CloudRmReq r;
  // read_struct fills the members of r in place through the field list. When it fails, the partly
  // filled r is dropped and only the error is returned.
  auto ok = core::read_struct(v, {"RmReq"}, {core::required_field("path", r.path), core::default_field("dir", r.dir)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

core::JsonResult<CloudRenameReq> CloudRenameReq::read(const core::JsonNode& v) {
  CloudRenameReq r;
  auto ok = core::read_struct(v, {"RenameReq"}, {core::required_field("from", r.from), core::required_field("to", r.to)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

core::JsonResult<ShareReq> ShareReq::read(const core::JsonNode& v) {
  ShareReq r;
  // The JSON keys are spelled out apart from the member names: "expiresSecs" fills expires_secs.
  // Renaming a member leaves the page's format alone, while changing a key breaks it.
  auto ok = core::read_struct(
      v, {"ShareReq"},
      {core::required_field("path", r.path), core::default_field("dir", r.dir),
       core::optional_field("password", r.password), core::optional_field("expiresSecs", r.expires_secs),
       core::optional_field("maxDownloads", r.max_downloads)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

core::JsonResult<ShareUpdateReq> ShareUpdateReq::read(const core::JsonNode& v) {
  ShareUpdateReq r;
  // Only the token is required. The other three stay empty optionals when absent, which the update
  // handler passes on as such.
  auto ok = core::read_struct(
      v, {"ShareUpdateReq"},
      {core::required_field("token", r.token), core::optional_field("expiresSecs", r.expires_secs),
       core::optional_field("maxDownloads", r.max_downloads), core::optional_field("password", r.password)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

core::JsonResult<TokenReq> TokenReq::read(const core::JsonNode& v) {
  TokenReq r;
  auto ok = core::read_struct(v, {"TokenReq"}, {core::required_field("token", r.token)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

cloud::ShareRequest share_request(const ShareReq& req) {
  cloud::ShareRequest out;
  out.path = req.path;
  out.dir = req.dir;
  // Trimming serves just for the test. A password of three spaces counts as none, while " ab " is
  // kept with its spaces.
  if (req.password && !core::trim_unicode_space(*req.password).empty()) out.password = req.password;
  // An absent value and 0 both leave the field unset: 3600 is passed on as 3600, and 0 as no
  // expiry at all.
  if (req.expires_secs && *req.expires_secs != 0) out.expires_secs = req.expires_secs;
  if (req.max_downloads && *req.max_downloads != 0) out.max_downloads = req.max_downloads;
  return out;
}

// --- reply bodies --------------------------------------------------------------------------

nlohmann::json cloud_status_json(const cloud::CloudStatus& status, const std::optional<std::string>& protocol,
                                 std::string_view http_mode, const std::optional<cloud::SpeedtestRecord>& stored) {
  // Starts as null so that the "speedtest" member exists in the reply even when nothing was
  // stored.
  Json speedtest = nullptr;
  if (stored) {
    speedtest = Json{{"at", stored->at},
                     {"mb", stored->mb},
                     {"parallel", stored->parallel},
                     {"parallelDown", number_or_null(stored->parallel_down_bps)},
                     {"parallelUp", number_or_null(stored->parallel_up_bps)},
                     {"protocol", text_or_null(stored->protocol)},
                     {"quicUp", number_or_null(stored->quic_up_bps)},
                     {"singleDown", number_or_null(stored->single_down_bps)},
                     {"singleUp", number_or_null(stored->single_up_bps)}};
  }
  // nlohmann reads a braced list as an object when each element is a pair starting with a string,
  // and that is how "limits", "traffic" and "usage" become nested objects. An element of another
  // shape would silently turn the whole list into an array.
  return Json{{"httpMode", http_mode},
              {"limits",
               {{"egressBytes", status.limits.egress_bytes},
                {"ingressBytes", status.limits.ingress_bytes},
                {"storageBytes", status.limits.storage_bytes}}},
              {"ok", true},
              {"plan", status.plan},
              {"protocol", text_or_null(protocol)},
              {"speedtest", std::move(speedtest)},
              {"traffic",
               {{"egress", status.traffic.egress}, {"ingress", status.traffic.ingress}, {"month", status.traffic.month}}},
              {"usage", {{"bytes", status.usage.bytes}, {"objects", status.usage.objects}}}};
}

nlohmann::json cloud_listing_json(const std::string& path, const std::vector<cloud::Entry>& entries) {
  // An explicit array makes an empty folder come out as []; a default Json would be sent as null.
  Json list = Json::array();
  for (const auto& e : entries) {
    list.push_back(Json{{"isDir", e.is_dir}, {"modified", int_or_null(e.modified)}, {"name", e.name}, {"size", e.size}});
  }
  return Json{{"entries", std::move(list)}, {"ok", true}, {"path", path}};
}

nlohmann::json cloud_shares_json(const std::vector<cloud::ShareInfo>& shares) {
  // As in the listing, no shares gives [] and not null.
  Json list = Json::array();
  for (const auto& s : shares) {
    // A link without an expiry or a download limit has null there, so the page can tell "no limit"
    // from a number.
    list.push_back(Json{{"createdAt", s.created_at},
                        {"downloads", s.downloads},
                        {"expiresAt", int_or_null(s.expires_at)},
                        {"hasPassword", s.has_password},
                        {"isDir", s.is_dir},
                        {"maxDownloads", int_or_null(s.max_downloads)},
                        {"path", s.path},
                        {"revoked", s.revoked},
                        {"token", s.token},
                        {"url", s.url}});
  }
  return Json{{"ok", true}, {"shares", std::move(list)}};
}

// Reply for a run that has just ended. It adds the two ratios and "stored", which the measurement
// inside cloud_status_json does not have.
nlohmann::json cloud_speedtest_json(const cloud::SpeedtestRecord& r, std::string_view http_mode) {
  // Says how many times faster the parallel run was: 200 over 50 gives 4. A base of 0 gives 0
  // without dividing, so a missing single-stream rate shows as 0 and not as infinity.
  const auto ratio = [](double over, double base) { return base > 0 ? over / base : 0.0; };
  return Json{{"downRatio", number_or_null(ratio(r.parallel_down_bps, r.single_down_bps))},
              {"httpMode", http_mode},
              {"mb", r.mb},
              {"ok", true},
              {"parallel", r.parallel},
              {"parallelDown", number_or_null(r.parallel_down_bps)},
              {"parallelUp", number_or_null(r.parallel_up_bps)},
              {"protocol", text_or_null(r.protocol)},
              {"quicUp", number_or_null(r.quic_up_bps)},
              {"singleDown", number_or_null(r.single_down_bps)},
              {"singleUp", number_or_null(r.single_up_bps)},
              // A record that could not be saved (a locked profile, a folder that cannot be written)
              // has no time of its own: it is not claimed as this server's steering record.
              {"stored", r.at != 0},
              {"upRatio", number_or_null(ratio(r.parallel_up_bps, r.single_up_bps))}};
}

void add_cloud_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  const auto get = http::verb::get, post = http::verb::post;
  // Gives the account state a way to clear the cloud side when the account changes. The closure
  // captures just the CloudState; capturing the whole state would store it inside its own account
  // member, which could keep it alive forever.
  if (state->cloud) state->account->reset_cloud = [cloud = state->cloud] { reset_cloud_for_account_change(*cloud); };
  // Handlers added through state_route get the state alone. Those added through json_post_route
  // also get a request of the named type, and its read function above decides which bodies are
  // accepted.
  routes.add(get, "/api/cloud/status", state_route(state, cloud_status_handler));
  routes.add(post, "/api/cloud/list", json_post_route<PathReq>(state, cloud_list_handler));
  routes.add(post, "/api/cloud/mkdir", json_post_route<PathReq>(state, cloud_mkdir_handler));
  routes.add(post, "/api/cloud/rm", json_post_route<CloudRmReq>(state, cloud_rm_handler));
  routes.add(post, "/api/cloud/rename", json_post_route<CloudRenameReq>(state, cloud_rename_handler));
  routes.add(post, "/api/cloud/share", json_post_route<ShareReq>(state, cloud_share_handler));
  routes.add(post, "/api/cloud/share-update", json_post_route<ShareUpdateReq>(state, cloud_share_update_handler));
  routes.add(post, "/api/cloud/share-revoke", json_post_route<TokenReq>(state, cloud_share_revoke_handler));
  routes.add(get, "/api/cloud/shares", state_route(state, cloud_shares_handler));
  routes.add(get, "/api/cloud/progress", state_route(state, cloud_progress_handler));
  routes.add(post, "/api/cloud/cancel", json_post_route<IdReq>(state, cloud_cancel_handler));
  // Routes without input use AnyReq, so they still pass through the same POST frame as the routes
  // that carry fields.
  routes.add(post, "/api/cloud/cancel-all", json_post_route<AnyReq>(state, cloud_cancel_all_handler));
  routes.add(post, "/api/cloud/speedtest", json_post_route<AnyReq>(state, cloud_speedtest_handler));
  routes.add(post, "/api/cloud/speedtest-forget", json_post_route<AnyReq>(state, cloud_speedtest_forget_handler));
  // Uploads and downloads register themselves; they share this state, so the progress and cancel
  // routes above see their jobs.
  add_cloud_transfer_routes(routes, state);
}

}  // namespace nilvo::webd
