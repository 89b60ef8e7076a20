// The Google Drive sign-in of the storage routes: POST /api/s3/gdrive-start binds the loopback
// redirect listener and answers the authorization URL at once; the sign-in itself runs as a task
// whose outcome (refresh token and e-mail, or the error) lands in the Drive sign-in slot, which
// GET /api/s3/gdrive-status reports without the token.

#include "webd/storage/storage_routes.hpp"

#include "drive/signin.hpp"
#include "runtime/task.hpp"
#include "webd/storage/storage_handler.hpp"

#include <boost/asio/this_coro.hpp>

namespace nilvo::webd {

namespace asio = boost::asio;
namespace http = net::http;

namespace {

// Waits for the redirect and the code exchange; an aborted or overtaken task writes nothing.
asio::awaitable<void> drive_signin_task(std::shared_ptr<s3::StorageState> st, drive::SignInStart start,
                                        drive::OAuthConfig config, std::uint64_t attempt) {
  auto signing = drive::drive_sign_in(std::move(start), std::move(config));
  auto outcome = co_await std::move(signing);
  if (!outcome) co_return s3::finish_drive_sign_in(*st, attempt, std::unexpected(std::move(outcome.error())));
  s3::finish_drive_sign_in(*st, attempt, s3::DriveGrant{std::move(outcome->email), std::move(outcome->refresh_token)});
}

asio::awaitable<net::Reply> gdrive_oauth_start(std::shared_ptr<const WebdState> ws, AnyReq) {
  auto config = drive::drive_oauth_config();
  if (!config) co_return storage_error_reply(config.error());
  auto ex = co_await asio::this_coro::executor;
  auto start = drive::begin_drive_sign_in(ex, *config);
  if (!start) co_return storage_error_reply(start.error());
  const std::string url = start->url;
  auto st = ws->storage;
  const std::uint64_t attempt = s3::begin_drive_sign_in(*st);
  auto task = std::make_shared<runtime::Task<void>>(
      runtime::spawn(ex, drive_signin_task(st, std::move(*start), std::move(*config), attempt)));
  s3::attach_drive_sign_in_task(*st, attempt, [task] { task->abort(); });
  co_return net::json_reply(http::status::ok, nlohmann::json{{"authUrl", url}, {"ok", true}});
}

nlohmann::json gdrive_status_json(s3::StorageState& st) {
  const auto view = s3::drive_sign_in_view(st);
  auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  return nlohmann::json{{"email", text(view.email)},
                        {"error", text(view.error)},
                        {"ready", view.ready},
                        {"running", view.running}};
}

asio::awaitable<net::Reply> s3_gdrive_status_handler(std::shared_ptr<const WebdState> ws) {
  co_return net::json_reply(http::status::ok, gdrive_status_json(*ws->storage));
}

}  // namespace

void add_storage_drive_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  routes.add(http::verb::post, "/api/s3/gdrive-start", json_post_route<AnyReq>(state, gdrive_oauth_start));
  routes.add(http::verb::get, "/api/s3/gdrive-status", state_route(state, s3_gdrive_status_handler));
}

}  // namespace nilvo::webd
