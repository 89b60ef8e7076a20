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

// Waits for the redirect and the code exchange; an aborted task writes nothing.
asio::awaitable<void> drive_signin_task(std::shared_ptr<StorageState> st, drive::SignInStart start,
                                        drive::OAuthConfig config, std::uint64_t attempt) {
  auto signing = drive::drive_sign_in(std::move(start), std::move(config));
  auto outcome = co_await std::move(signing);
  AbortHandle released;
  std::lock_guard lock(st->drive_mu);
  if (st->drive_signin.attempt != attempt) co_return;
  st->drive_signin.running = false;
  released = std::move(st->drive_signin.task);
  st->drive_signin.task = nullptr;
  if (outcome) {
    st->drive_signin.email = std::move(outcome->email);
    st->drive_signin.refresh_token = std::move(outcome->refresh_token);
  } else {
    st->drive_signin.error = std::move(outcome.error());
  }
}

asio::awaitable<net::Reply> gdrive_start_route(std::shared_ptr<const WebdState> ws, AnyReq) {
  auto config = drive::drive_oauth_config();
  if (!config) co_return storage_error_reply(config.error());
  auto ex = co_await asio::this_coro::executor;
  auto start = drive::begin_drive_sign_in(ex, *config);
  if (!start) co_return storage_error_reply(start.error());
  const std::string url = start->url;
  auto st = ws->storage;
  AbortHandle older;
  std::uint64_t attempt = 0;
  {
    std::lock_guard lock(st->drive_mu);
    older = std::move(st->drive_signin.task);
    st->drive_signin = DriveSignIn{};
    st->drive_signin.running = true;
    st->drive_signin.attempt = attempt = ++st->drive_attempts;
  }
  if (older) older();
  auto task = std::make_shared<runtime::Task<void>>(
      runtime::spawn(ex, drive_signin_task(st, std::move(*start), std::move(*config), attempt)));
  {
    std::lock_guard lock(st->drive_mu);
    if (st->drive_signin.attempt == attempt && st->drive_signin.running) st->drive_signin.task = [task] { task->abort(); };
  }
  co_return net::json_reply(http::status::ok, nlohmann::json{{"authUrl", url}, {"ok", true}});
}

nlohmann::json gdrive_status_json(StorageState& st) {
  std::lock_guard lock(st.drive_mu);
  const auto& s = st.drive_signin;
  auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  return nlohmann::json{{"email", text(s.email)},
                        {"error", text(s.error)},
                        {"ready", s.refresh_token.has_value()},
                        {"running", s.running}};
}

}  // namespace

void add_storage_drive_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  routes.add(http::verb::post, "/api/s3/gdrive-start", json_post_route<AnyReq>(state, gdrive_start_route));
  routes.add(http::verb::get, "/api/s3/gdrive-status", {
      [state](net::RequestContext&) -> asio::awaitable<net::Reply> {
        co_return net::json_reply(http::status::ok, gdrive_status_json(*state->storage));
      }});
}

}  // namespace nilvo::webd
