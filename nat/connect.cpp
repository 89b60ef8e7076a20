/*
 * Sets up the path to the peer, either over ICE or through the hub's relay. The direct course
 * resolves the servers, creates an agent, exchanges offers over the signal pump, feeds in the
 * peer's candidates, gathers, and then races the connection attempt against a failure report and a
 * time limit. If that brings nothing, the relay is used when both sides allow it. The signal
 * connection is moved into the pump, so whatever needs it directly must happen before that. Once
 * the agent exists, each exit with an error closes it.
 */
#include "nat/connect.hpp"

#include "nat/candidates.hpp"
#include "nat/ice_agent.hpp"
#include "nat/ice_url.hpp"
#include "nat/settings.hpp"
#include "signal/send.hpp"
#include "runtime/events.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <mutex>

namespace nilvo::nat {

namespace asio = boost::asio;

namespace {

using ConnResult = std::expected<std::shared_ptr<IceConnection>, std::string>;

// The dial or accept within `limit`; nullopt when the time ran out.
asio::awaitable<std::optional<ConnResult>> ice_within(std::shared_ptr<IceAgent> agent, bool controlling,
                                                      std::string ufrag, std::string pwd,
                                                      std::chrono::milliseconds limit) {
  // The timer and the attempt both live in this coroutine's frame while select waits on them.
  auto ex = co_await asio::this_coro::executor;
  runtime::Timer timer(ex, limit);
  auto attempt = controlling ? agent->dial(std::move(ufrag), std::move(pwd))
                             : agent->accept(std::move(ufrag), std::move(pwd));
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto r = co_await runtime::select(runtime::on_await(std::move(attempt)), runtime::on_await(std::move(expiry)));
  // Index 0 is the attempt, finished with a connection or with an error text; index 1 is the
  // timer. The caller can thus tell a failure from a time-out.
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// Collects what the handshake learned about the peer, the same for every route. The path, and the
// fields that say how it runs, are left to the caller.
ConnectOutcome base_outcome(const HandshakeResult& hs, const ThrottledFlag& throttled) {
  ConnectOutcome out;
  out.peer_fingerprint = hs.peer_fingerprint;
  out.sas = hs.sas;
  out.peer_identity = hs.peer_identity;
  out.throttled = throttled;
  out.peer_require_verify = hs.peer_offer.require_verify;
  out.peer_mobile = hs.peer_offer.mobile;
  out.peer_mc_udp_port = hs.peer_offer.mc_udp_port;
  out.peer_mc_paths = hs.peer_offer.mc_paths;
  return out;
}

// Moves relay_in and stop out of the handles into the channel, so it can be used once per pump.
// The channel then holds stop, and the pump is not left to this function's caller.
ConnectOutcome relay_outcome(PumpHandles& h, const HandshakeResult& hs) {
  ConnectOutcome out = base_outcome(hs, h.throttled);
  out.path = std::make_shared<RelayChannel>(h.sender, std::move(h.relay_in), std::move(h.stop), h.executor);
  out.relayed = true;
  out.via_turn = false;
  return out;
}

// A STUN server is passed with an empty login. TLS follows from the turns scheme, whatever the
// transport says.
IceServerAddr server_addr(const IceUrl& url, const boost::asio::ip::address& address, const TurnServer& login) {
  IceServerAddr s;
  s.address = address;
  s.port = url.port;
  s.turn = url.is_turn();
  s.transport = url.transport;
  s.tls = url.scheme == IceUrlScheme::Turns;
  s.username = login.username;
  s.credential = login.credential;
  return s;
}

// Steps 1-2 of the ICE route: the server list (resolved) and the time-outs.
asio::awaitable<std::expected<IceAgentConfig, std::string>> agent_config(const ConnectParams& p) {
  IceAgentConfig cfg;
  auto stun = parse_ice_url(p.stun_url);
  // A STUN URL that does not parse ends the whole attempt, while a host that does not resolve just
  // leaves the server out.
  if (!stun) co_return std::unexpected("ice stun url: " + stun.error());
  // Counts the URLs that parsed, starting with the STUN one, whether or not their hosts resolve.
  std::size_t listed = 1;
  if (auto addr = co_await resolve_ice_host(stun->host)) cfg.servers.push_back(server_addr(*stun, *addr, {}));
  // A side that stays off relays walks an empty list, so its TURN URLs are neither parsed nor
  // resolved and no login reaches the agent.
  for (const auto& t : p.off_relays ? std::vector<TurnServer>{} : p.turn_servers) {
    auto url = parse_ice_url(t.url);
    if (!url) {
      runtime::emit("turn", runtime::EventLevel::warning, "[turn] ignoring bad TURN url " + t.url + ": " + url.error());
      continue;
    }
    ++listed;
    auto addr = co_await resolve_ice_host(url->host);
    if (!addr) continue;
    cfg.servers.push_back(server_addr(*url, *addr, t));
  }
  // At least one TURN URL must have parsed: STUN alone gives 1 and leaves this off, STUN with one
  // TURN URL gives 2. A TURN host that did not resolve still counts, so a forced relay does not
  // quietly turn into a direct path.
  cfg.relay_candidates_only = p.force_turn && listed >= 2;
  // The sender controls and the other role does not; connect picks dial or accept by the same
  // test, and the two must agree.
  cfg.controlling = p.role == signal::Role::Sender;
  cfg.local_addresses = p.ice_local_addresses;
  const IceTimeouts timeouts = ice_timeouts();
  cfg.disconnected_timeout = timeouts.disconnected;
  cfg.failed_timeout = timeouts.failed;
  co_return cfg;
}

// Whether any TURN server URL of the list parses (one that is then not reached still counts:
// the gathering says so).
bool turn_server_known(const std::vector<TurnServer>& servers) {
  for (const auto& t : servers) {
    // The list may hold a URL of another scheme, and one that parses as STUN does not count.
    if (auto url = parse_ice_url(t.url); url && url->is_turn()) return true;
  }
  return false;
}

// The peer takes no ICE path: its judge said so, or its offer carries no ICE credentials (a
// side that takes only the hub's relay sends none).
bool peer_takes_ice(const HandshakeResult& hs) {
  // Empty credentials rule ICE out unless the offer's transport is "https". With a verdict for
  // ICE, an empty ufrag and an empty transport give false; the same with "https" gives true.
  const auto& o = hs.peer_offer;
  return hs.verdict.ice && !(o.ufrag.empty() && o.transport != "https");
}

// The buffer bounds the output; 12.34 becomes "12.3".
std::string one_decimal(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", seconds);
  return buf;
}

}  // namespace

// The parameters are taken by value because the coroutine suspends many times and must not depend
// on the caller's objects.
asio::awaitable<std::expected<ConnectOutcome, std::string>> connect(ConnectParams params) {
  auto ex = co_await asio::this_coro::executor;

  // The relay alone needs no agent: the pump is started without candidates, and the offer goes out
  // with empty ICE credentials.
  if (params.relay_only) {
    auto h = start_signal_pump(ex, std::move(params.signal), false);
    OwnOfferFields own;
    own.require_verify = params.require_verify;
    own.mobile = params.mobile;
    auto hs = co_await offer_handshake(HandshakeFlavour::Relay, h.sender, params.role, params.fingerprint,
                                       params.sas_context, own, h.commit, h.offer, h.peer_joined.get());
    if (!hs) co_return std::unexpected(hs.error());
    auto out = relay_outcome(h, *hs);
    // The peer's mc values from its offer are cleared, so the caller does not act on them when it
    // asked for the relay alone.
    out.peer_mc_udp_port = 0;
    out.peer_mc_paths = 0;
    co_return out;
  }

  // 0: a forced TURN relay needs a TURN server; without one the peer hears that this side takes
  // no route, and nothing else goes out.
  if (params.force_turn && !turn_server_known(params.turn_servers)) {
    // The refusal is sent over the signal connection while params still owns it, and awaited
    // before returning. Without an offer in the context there is nothing to send it with.
    if (params.sas_context.offer) {
      signal::RouteOffer none{{}, params.sas_context.offer->forced};
      co_await signal::part_with_route_offer(params.signal.sender(), none);
    }
    co_return std::unexpected(no_turn_server_error());
  }

  // 1-3: servers, time-outs, agent.
  auto cfg = co_await agent_config(params);
  if (!cfg) co_return std::unexpected(cfg.error());
  auto created = co_await IceAgent::create(std::move(*cfg));
  if (!created) co_return std::unexpected("ice agent: " + created.error());
  std::shared_ptr<IceAgent> agent = std::move(*created);

  // 4-5: local candidates go out as they are gathered.
  auto sender = params.signal.make_sender();
  // Shared with the handler, which the agent may call while this coroutine is suspended; the log
  // line below reads the same counts.
  auto local_tally = std::make_shared<CandidateTally>();
  // Set before gathering starts, so no local candidate is missed. The handler owns its own sender,
  // made before the signal connection is moved into the pump.
  agent->set_candidate_handler([sender, local_tally](const std::optional<std::string>& candidate) {
    send_local_candidate(sender, *local_tally, candidate);
  });
  OwnOfferFields own;
  // The credentials come from the agent, which is why it has to exist before the offer is sent.
  own.ufrag = agent->local_ufrag();
  own.pwd = agent->local_pwd();
  own.mc_udp_port = params.mc_udp_port;
  own.mc_paths = params.mc_paths;
  own.require_verify = params.require_verify;
  own.mobile = params.mobile;

  // 6-7: pump and handshake.
  auto h = start_signal_pump(ex, std::move(params.signal), true);
  auto hs = co_await offer_handshake(HandshakeFlavour::Ice, h.sender, params.role, params.fingerprint,
                                     params.sas_context, own, h.commit, h.offer, h.peer_joined.get());
  if (!hs) {
    agent->close();
    co_return std::unexpected(hs.error());
  }

  // A peer that takes no ICE path: its relay at once, or nothing.
  const bool relay_fallback = params.relay_fallback && hs->verdict.relay;
  if (!peer_takes_ice(*hs)) {
    agent->close();
    if (relay_fallback) co_return relay_outcome(h, *hs);
    co_return std::unexpected(std::string("connect: the peer takes no ICE path, and this side no relay"));
  }

  // 8: the peer's candidates.
  agent->set_remote_credentials(hs->peer_offer.ufrag, hs->peer_offer.pwd);
  auto peer_tally = std::make_shared<CandidateTally>();
  // The task gets its own hold on the agent and the tally and runs beside this coroutine, so the
  // peer's candidates are taken in during gathering and connecting.
  runtime::spawn_detached(ex, remote_candidate_task(std::move(*h.candidates), peer_tally, agent, params.off_relays));
  h.candidates.reset();

  // 9: gathering (through TURN unless this side or the peer stays off relays).
  if (auto gathered = agent->gather(hs->verdict.turn && !params.off_relays); !gathered) {
    // Gathering that fails ends the attempt with an error, even where a relay would be allowed.
    agent->close();
    co_return std::unexpected("ice gather: " + gathered.error());
  }

  // When set, the attempt is skipped and the empty connection leads straight to the failure
  // branch, which uses the relay if it may.
  const bool forced = force_relay_fallback();
  std::shared_ptr<IceConnection> connection;
  if (!forced) {
    // 11-13: race the dial/accept against the agent's failure.
    auto [failed_tx, failed_rx] = runtime::oneshot<std::monostate>();
    // The sender can be used once, yet the handler may be called again or from another thread. The
    // mutex guards the slot, and the pair is shared so that a late call still finds it.
    auto failed_slot = std::make_shared<std::pair<std::mutex, std::optional<runtime::OneshotSender<std::monostate>>>>();
    failed_slot->second.emplace(std::move(failed_tx));
    agent->set_state_handler([failed_slot](IceState state) {
      if (state != IceState::Failed) return;
      std::optional<runtime::OneshotSender<std::monostate>> tx;
      {
        std::lock_guard lock(failed_slot->first);
        // The sender is taken out under the lock and used outside it, so waking the waiter does
        // not happen with the mutex held. A second failure finds the slot empty and does nothing.
        tx = std::move(failed_slot->second);
        failed_slot->second.reset();
      }
      if (tx) (void)tx->send(std::monostate{});
    });
    const auto started = runtime::now();
    auto failed_wait = failed_rx.recv();
    auto attempt = ice_within(agent, params.role == signal::Role::Sender, hs->peer_offer.ufrag,
                              hs->peer_offer.pwd, params.ice_timeout);
    auto r = co_await runtime::select(runtime::on_await(std::move(failed_wait)),
                                      runtime::on_await(std::move(attempt)));
    // The race is decided, so later state changes are of no interest here.
    agent->set_state_handler(nullptr);
    if (r.index() == 1) {
      auto& got = std::get<1>(r);
      // The outer test is for the time-out and the inner one for an error from the attempt. Both,
      // like a failure report at index 0, leave the connection empty.
      if (got && *got) connection = std::move(**got);
    }
    // The line is written whichever way the attempt failed, before the fallback is chosen, so a
    // session that goes on over the relay still tells why.
    if (!connection) {
      const double secs =
          std::chrono::duration<double>(runtime::now() - started).count();
      std::string line = "[ice] no connectivity after " + one_decimal(secs) + "s \xE2\x80\x94 local " +
                         tally_text(*local_tally) + " | peer " + tally_text(*peer_tally);
      if (local_tally->host.load() == 0)
        line += " (no local HOST candidates: interface enumeration returned none, so even a "
                "same-LAN peer had nothing to pair with)";
      runtime::emit("ice", runtime::EventLevel::notice, std::move(line));
    }
  }

  if (!connection) {
    // 14: ICE failure.
    agent->close();
    agent.reset();
    // The text names who ruled the relay out. This side's off_relays is tested first; if this side
    // allowed the relay, the peer's verdict was the obstacle; with neither, the plain text stands.
    if (!relay_fallback) {
      std::string text = "ICE connectivity failed and relay fallback is disabled";
      if (params.off_relays) {
        text += " (this side stays off relays: --security-profile paranoid)";
      } else if (params.relay_fallback) {
        text += " (the peer takes no relay)";
      }
      co_return std::unexpected(std::move(text));
    }
    co_return relay_outcome(h, *hs);
  }

  // 15: ICE success.
  { auto stop = std::move(h.stop); }
  // The pump's stop handle was dropped just above, so further local candidates are no longer sent.
  agent->set_candidate_handler(nullptr);
  ConnectOutcome out = base_outcome(*hs, h.throttled);
  if (auto pair = agent->selected_pair()) {
    // A relay at either end makes the path a relayed one, so both candidates are looked at.
    if (pair->local.type == CandidateType::Relay || pair->remote.type == CandidateType::Relay) {
      // The pair actually chosen is checked as well, beyond the filtering of candidates earlier,
      // and a relayed one is refused.
      if (params.off_relays) {
        agent->close();
        co_return std::unexpected(std::string(
            "connect: ICE found a path only through a TURN relay, and this side stays off relays "
            "(--security-profile paranoid)"));
      }
      out.relayed = true;
      out.via_turn = true;
    } else {
      // Addresses are reported for a direct path. Over TURN they stay unset, as they do when the
      // agent names no pair.
      out.peer_addr = pair->remote.address;
      out.local_addr = pair->local.address;
    }
  }
  out.path = std::make_shared<IceDatagramPath>(std::move(connection));
  co_return out;
}

}  // namespace nilvo::nat
