#include "signal-server/rendezvous/ws_admission.hpp"

#include "core/plan.hpp"
#include "signal-server/client_ip.hpp"
#include "signal-server/hub_auth.hpp"
#include "signal-server/rendezvous/session.hpp"

namespace nilvo::signal_server {

namespace http = net::http;

net::WsSettings hub_ws_settings() {
  net::WsSettings s;
  s.max_message = 65536;
  // Every message the hub writes goes out as one frame (as the clients write theirs): a relayed
  // 16 KiB message is one header and one write, not four 4 KiB fragments.
  s.write_fragment = s.max_message;
  return s;
}

boost::asio::awaitable<net::Reply> ws_upgrade_handler(HubHandle hub, net::RequestContext& ctx) {
  if (auto refusal = net::websocket_handshake_refusal(ctx.request, ctx.http2)) co_return std::move(*refusal);
  SessionAdmission adm;
  adm.hub = hub;
  adm.client_addr = client_ip(ctx.peer.address(), ctx.request, hub->config.trust_forwarded,
                              hub->config.trusted_proxies);
  if (hub->verifier->require_auth()) {
    auto token = bearer_token(ctx.request[http::field::authorization]);
    if (!token) co_return net::text_reply(http::status::unauthorized, "missing bearer token");
    auto verifying = hub->verifier->verify(*token);
    auto claims = co_await std::move(verifying);
    if (!claims) co_return net::text_reply(http::status::unauthorized, "invalid token: " + claims.error());
    // A session needs a user: a token without a subject is refused here, as the periodic
    // re-check would expel it later anyway.
    if (claims->sub.empty()) co_return net::text_reply(http::status::unauthorized, "token has no subject");
    adm.user_sub = claims->sub;
    adm.username = claims->preferred_username;
    adm.plan = std::string(core::plan_name(claims->plan.value_or("")));
    adm.bearer_token = std::move(*token);
  }
  auto geo = geo_lookup(hub->geoip.get(), adm.client_addr);
  adm.country = std::move(geo.country);
  adm.city = std::move(geo.city);
  net::WsAccept accept;
  accept.settings = hub_ws_settings();
  // Served where the upgrade was until the peer sends (signal_session_loop): a flood of sockets
  // that upgrade and never join stays off the sessions' threads.
  accept.home_when_used = true;
  accept.on_open = [adm = std::move(adm)](std::unique_ptr<net::WebSocketConn> ws) {
    return signal_session_loop(std::shared_ptr<net::WebSocketConn>(std::move(ws)), adm);
  };
  co_return accept;
}

boost::asio::awaitable<net::Reply> geo_handler(HubHandle hub, net::RequestContext& ctx) {
  auto query = net::parse_query(ctx.query);
  if (!query) co_return net::text_reply(http::status::bad_request, query.error());
  auto checking = hub_auth_user(hub, ctx.request);
  auto user = co_await std::move(checking);
  if (!user) co_return std::move(user.error());
  auto it = query->find("ip");
  boost::system::error_code ec;
  boost::asio::ip::address addr;
  if (it != query->end()) addr = boost::asio::ip::make_address(it->second, ec);
  if (it == query->end() || ec) co_return net::text_reply(http::status::bad_request, "bad or missing ip");
  auto geo = geo_lookup(hub->geoip.get(), addr);
  nlohmann::json body;
  body["city"] = geo.city ? nlohmann::json(*geo.city) : nlohmann::json(nullptr);
  body["configured"] = hub->geoip != nullptr;
  body["country"] = geo.country ? nlohmann::json(*geo.country) : nlohmann::json(nullptr);
  body["ip"] = addr.to_string();
  co_return net::json_reply(http::status::ok, body);
}

}  // namespace nilvo::signal_server
