// Hosted storage: the account checks every storage route makes first.
#include "signal-server/storage/cloud.hpp"

#include "signal-server/hub_auth.hpp"

namespace nilvo::signal_server {

// Turns a request into a signed-in user with a parsed plan, or into the HTTP reply that refuses
// it. The checks build on each other: cloud_caller picks the plain or paid check, and the paid
// check runs the plain one first, passing its refusal on unchanged.
boost::asio::awaitable<std::expected<CloudUser, net::HttpResponse>> cloud_auth_user(HubHandle hub,
                                                                                   const net::HttpRequest& req) {
  auto checking = hub_auth_user(std::move(hub), req, kCloudNeedsAuthText);
  auto user = co_await std::move(checking);
  if (!user) co_return std::unexpected(std::move(user.error()));
  co_return CloudUser{std::move(user->sub), parse_plan(user->plan)};
}

boost::asio::awaitable<std::expected<CloudUser, net::HttpResponse>> require_paid_plan(HubHandle hub,
                                                                                     const net::HttpRequest& req) {
  auto checking = cloud_auth_user(std::move(hub), req);
  auto user = co_await std::move(checking);
  // A failed sign-in falls through and is returned as it is; only a known user on the free plan
  // gets the 403.
  if (user && user->plan == Plan::Free) {
    co_return std::unexpected(net::json_error(net::http::status::forbidden, kCloudFreePlanText));
  }
  co_return user;
}

boost::asio::awaitable<std::expected<CloudCaller, net::HttpResponse>> cloud_caller(HubHandle hub, const net::HttpRequest& req,
                                                                                  CloudGate gate) {
  auto cloud = hub->cloud;
  // Tested before sign-in, so a server without storage gives the same reply to everyone.
  if (!cloud) co_return std::unexpected(cloud_not_configured());
  auto checking = gate == CloudGate::PaidPlan ? require_paid_plan(hub, req) : cloud_auth_user(hub, req);
  auto user = co_await std::move(checking);
  if (!user) co_return std::unexpected(std::move(user.error()));
  co_return CloudCaller{std::move(cloud), std::move(*user)};
}

}  // namespace nilvo::signal_server
