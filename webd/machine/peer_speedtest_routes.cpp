/*
 * Lets the local web page start, invite, cancel and describe a peer speed test for one transfer,
 * named by the id in the request body. transfer_route wraps each handler with the same body and
 * CSRF steps, and the handler then finds the transfer through the session table. The start route
 * sends a command, while the invite and cancel routes only raise atomic flags on the shared
 * progress record, so these replies do not wait for a test to run. The info route reads addresses
 * and round-trip time from the record and the link, then asks the hub for both places.
 */
#include "webd/machine/peer_speedtest_routes.hpp"

#include "nat/socket.hpp"
#include "transport/quic/connection.hpp"

#include "agent/progress/peer_endpoint.hpp"
#include "auth/access_token.hpp"
#include "speedtest/hub_geo.hpp"
#include "webd/shell/csrf.hpp"
#include "webd/shell/json_body.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>


namespace nilvo::webd {

namespace asio = boost::asio;
namespace http = net::http;

namespace {

using Route = std::function<asio::awaitable<net::Reply>(const WebdState&, std::string id)>;

// The common start of every route: the body, then the CSRF header.
RouteHandler transfer_route(std::shared_ptr<const WebdState> state, Route route) {
  // The coroutine reads state and route from the closure, not from its own frame, so the stored
  // handler must outlive every request it is serving.
  return {[state, route](net::RequestContext& ctx) -> asio::awaitable<net::Reply> {
            auto reading = read_transfer_id_req(ctx);
            auto id = co_await std::move(reading);
            // The body is judged first: a request with both a bad body and a bad token gets the
            // body reader's refusal.
            if (!id) co_return std::move(id.error());
            if (auto refusal = csrf_check(ctx.request, state->csrf_token)) co_return std::move(*refusal);
            auto running = route(*state, std::move(*id));
            co_return co_await std::move(running);
          },
          BodyKind::Json};
}

net::Reply not_found(std::string_view text) { return net::text_reply(http::status::not_found, text); }

asio::awaitable<net::Reply> peer_speedtest_handler(const WebdState& state, std::string id) {
  auto sending = send_client_command(state.live, std::move(id), ClientCommand{SPEEDTEST_INDEX});
  // False means the command reached no client session. A 200 confirms the sending, not that a test
  // ran.
  if (!co_await std::move(sending)) co_return not_found(kNoClientSessionText);
  co_return net::empty_reply(http::status::ok);
}

asio::awaitable<net::Reply> host_speedtest_handler(const WebdState& state, std::string id) {
  auto looking = lookup_peer_speedtest(state.live, std::move(id));
  auto found = co_await std::move(looking);
  if (!found.progress) co_return not_found(kNoSessionText);
  // Checked before the flag is raised, so a receiver that cannot take the invitation leaves no
  // request pending on the record.
  if (!found.progress->peer_accepts_speedtest.load()) {
    nlohmann::ordered_json body{{"error", "The other side's nilvo is too old for a host-started test."},
                                {"errorKey", "speedtest.peer_old"},
                                {"ok", false}};
    co_return net::json_reply(http::status::conflict, body);
  }
  found.progress->host_speedtest_requested.store(true);
  co_return net::empty_reply(http::status::ok);
}

asio::awaitable<net::Reply> peer_speedtest_cancel_handler(const WebdState& state, std::string id) {
  auto looking = lookup_peer_speedtest(state.live, std::move(id));
  auto found = co_await std::move(looking);
  if (!found.progress) co_return not_found(kNoSessionText);
  // Raised without asking whether a test is running, so 200 says only that the transfer was found.
  found.progress->speedtest_cancel_requested.store(true);
  co_return net::empty_reply(http::status::ok);
}

// Parameters are taken by value because two of these run at once and each needs its own copies
// across the wait. An unknown address gives no place and makes no hub request.
asio::awaitable<std::optional<std::string>> place_of(std::string signal_url, std::optional<std::string> ip) {
  if (!ip) co_return std::nullopt;
  auto asking = speedtest::hub_geo_label(std::move(signal_url), std::move(*ip), auth::access_token_or_none);
  co_return co_await std::move(asking);
}

nlohmann::json or_null(const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(nullptr); }

asio::awaitable<net::Reply> webd_speedtest_info_handler(const WebdState& state, std::string id) {
  using namespace asio::experimental::awaitable_operators;
  auto looking = lookup_peer_speedtest(state.live, std::move(id));
  auto found = co_await std::move(looking);
  if (!found.progress) co_return not_found(kNoSessionText);
  // Addresses and round-trip time are taken before the hub is asked, so they describe the link as
  // it was at lookup, not after the wait.
  const auto host_ip = far_end_address(*found.progress, found.link);
  const auto client_ip = near_end_address(*found.progress, found.link);
  const auto rtt = link_rtt_ms(found.link);
  // The operator runs both lookups together and waits for both, so the reply takes as long as the
  // slower one. An empty place is an ordinary result and does not cancel the other lookup. The
  // results come back in operand order, host first.
  auto both = place_of(state.signal_url, host_ip) && place_of(state.signal_url, client_ip);
  auto [host_geo, client_geo] = co_await std::move(both);
  nlohmann::json body{{"clientGeo", or_null(client_geo)},
                      {"clientIp", or_null(client_ip)},
                      {"hostGeo", or_null(host_geo)},
                      {"hostIp", or_null(host_ip)},
                      {"rttMs", rtt ? nlohmann::json(*rtt) : nlohmann::json(nullptr)}};
  co_return net::json_reply(http::status::ok, body);
}

}  // namespace

namespace {

// The QUIC connection of a link over the ICE path sees the packet socket's stand-ins
// (nat/socket.hpp: 198.18.0.1:9 and 127.0.0.1:0), addresses of neither machine: no answer.
const transport::QuicConnection* addressed(const std::optional<PeerLinkEntry>& link) {
  if (!link || !link->connection) return nullptr;
  // The returned pointer is borrowed from the entry's shared pointer, so it is valid only while
  // the entry keeps its connection.
  return link->connection->remote_endpoint() == nat::packet_socket_peer_addr() ? nullptr : link->connection.get();
}

}  // namespace

std::optional<std::string> far_end_address(const agent::TransferProgress& progress,
                                           const std::optional<PeerLinkEntry>& link) {
  const bool relayed = link && link->relayed;
  if (auto reported = agent::far_end_address(progress, nullptr, relayed)) return reported;
  if (link && !relayed && link->path_peer_ip) return link->path_peer_ip;
  return agent::far_end_address(progress, addressed(link), relayed);
}

// Follows the same order as far_end_address, with the local side of the ICE pair in the middle
// step.
std::optional<std::string> near_end_address(const agent::TransferProgress& progress,
                                            const std::optional<PeerLinkEntry>& link) {
  const bool relayed = link && link->relayed;
  if (auto own = agent::near_end_address(progress, nullptr, relayed)) return own;
  if (link && !relayed && link->path_local_ip) return link->path_local_ip;
  return agent::near_end_address(progress, addressed(link), relayed);
}

std::optional<double> link_rtt_ms(const std::optional<PeerLinkEntry>& link) {
  return agent::link_rtt_ms(link ? link->connection.get() : nullptr);
}

// Every route goes through transfer_route, so even the info route, which changes nothing on the
// transfer, is a POST that needs the CSRF header.
void add_peer_speedtest_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  const auto post = http::verb::post;
  routes.add(post, "/api/speedtest", transfer_route(state, peer_speedtest_handler));
  routes.add(post, "/api/host/speedtest", transfer_route(state, host_speedtest_handler));
  routes.add(post, "/api/speedtest/cancel", transfer_route(state, peer_speedtest_cancel_handler));
  routes.add(post, "/api/speedtest/info", transfer_route(state, webd_speedtest_info_handler));
}

}  // namespace nilvo::webd
