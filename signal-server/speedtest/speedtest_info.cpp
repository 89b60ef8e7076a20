/*
 * Builds the JSON that tells a client which speed-test ports the hub offers, and wraps it in a 200
 * reply. The handler works out the client's address from the request and the proxy settings; the
 * body function joins it with the hub's planes, a geo lookup and the configured texts.
 */
#include "signal-server/speedtest/speedtest_info.hpp"

#include "core/env.hpp"
#include "net/http_reply.hpp"
#include "signal-server/client_ip.hpp"
#include "signal-server/geo.hpp"
#include "signal-server/speedtest/speedtest_config.hpp"
#include "signal-server/speedtest/speedtest_wire.hpp"

namespace nilvo::signal_server {

namespace {

nlohmann::ordered_json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json speedtest_info_body(const HubState& hub, const boost::asio::ip::address& client) {
  // With both planes up, the one certSha256 in the reply is the TCP plane's; the QUIC plane's is
  // used only when it stands alone.
  const SpeedtestPlane* pin_plane = hub.tcp_plane ? &*hub.tcp_plane : hub.quic_plane ? &*hub.quic_plane : nullptr;
  nlohmann::ordered_json body;
  if (!pin_plane) {
    body["enabled"] = false;
    return body;
  }
  const auto ip = unmap_v4(client);
  const auto geo = geo_lookup(hub.geoip.get(), ip);
  const auto texts = speedtest_info_texts();
  // ordered_json keeps insertion order, so the name order comes from these lines: a new member
  // must go in at its sorted place.
  body["alpnTcp"] = std::string(kSpeedtestAlpn);
  body["certSha256"] = pin_plane->cert_sha256;
  body["clientCity"] = text_or_null(geo.city);
  body["clientCountry"] = text_or_null(geo.country);
  body["clientIp"] = ip.to_string();
  body["enabled"] = true;
  // The same limit as SPEEDTEST_MAX_SECS, which run lengths are clamped to; change both together.
  body["maxSecs"] = 20;
  body["maxStreams"] = 16;
  body["name"] = texts.name;
  body["quic"] = hub.quic_plane ? nlohmann::ordered_json(hub.quic_plane->public_addr) : nlohmann::ordered_json(nullptr);
  body["quicAlt"] = hub.quic_plane ? text_or_null(texts.quic_alt) : nlohmann::ordered_json(nullptr);
  body["serverLocation"] = text_or_null(texts.location);
  body["tcp"] = hub.tcp_plane ? nlohmann::ordered_json(hub.tcp_plane->public_addr) : nlohmann::ordered_json(nullptr);
  body["tcpAlt"] = hub.tcp_plane ? text_or_null(texts.tcp_alt) : nlohmann::ordered_json(nullptr);
  body["tcpAltSni"] = text_or_null(texts.tcp_alt_sni);
  return body;
}

boost::asio::awaitable<net::Reply> speedtest_info_handler(HubHandle hub, net::RequestContext& ctx) {
  const auto client = client_ip(ctx.peer.address(), ctx.request, hub->config.trust_forwarded,
                                hub->config.trusted_proxies);
  co_return net::json_reply(net::http::status::ok, speedtest_info_body(*hub, client));
}

}  // namespace nilvo::signal_server
