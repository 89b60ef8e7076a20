#include "agent/https/https_session.hpp"

#include "agent/base/deadline.hpp"
#include "agent/base/listen_port.hpp"
#include "agent/base/sas_gate.hpp"
#include "agent/base/settings.hpp"
#include "core/crypto.hpp"
#include "core/identity_binding.hpp"
#include "nat/candidates.hpp"
#include "nat/handshake.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "signal/send.hpp"
#include "transport/https_dial.hpp"
#include "transport/https_listener.hpp"
#include "transport/sasdh.hpp"
#include "transport/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace nilvo::agent {

namespace asio = boost::asio;
using transport::HttpsLink;
using LinkResult = std::expected<std::shared_ptr<HttpsLink>, std::string>;

namespace {

constexpr std::string_view kInvalidFingerprintText = "https: peer sent an invalid fingerprint";
constexpr std::string_view kNoDirectEndpointText =
    "the other peer did not offer a reachable HTTPS endpoint \xE2\x80\x94 select HTTPS on both sides "
    "and ensure the receiver is reachable (LAN, port-forward, or public IP), or turn on Force relay "
    "on both";
constexpr std::string_view kNoRelayText =
    "the other peer is not using the HTTPS relay \xE2\x80\x94 turn on Force relay (and HTTPS) on BOTH sides";
constexpr std::string_view kPeerLeftText = "https: the sender abandoned the direct attempt (peer left)";
constexpr std::string_view kNeverConnectedText =
    "https: the sender never connected (this receiver may be unreachable on the LAN \xE2\x80\x94 try "
    "Force relay)";
constexpr std::string_view kNeverPairedText = "https relay: the sender never paired via the relay";
constexpr std::string_view kCommitMismatchText =
    "https: SAS commitment mismatch \xE2\x80\x94 possible man-in-the-middle; aborting";

// The peer's offer or answer with what is read from it.
struct PeerParams {
  signal::Offer offer;
  std::string fingerprint;
  transport::SasKey epk{};
};

std::expected<PeerParams, std::string> read_peer(signal::Offer offer) {
  auto fp = transport::parse_fingerprint(offer.fingerprint);
  if (!fp) return std::unexpected(std::string(kInvalidFingerprintText));
  auto epk = decode_https_epk(offer.epk);
  if (!epk) return std::unexpected(std::move(epk.error()));
  return PeerParams{std::move(offer), std::move(*fp), *epk};
}

// The peer's offer or answer, read. With HTTPS forced on this side, a peer that sends QUIC's
// (ICE credentials, no HTTPS) has QUIC as its only transport: no rung of either side meets.
asio::awaitable<std::expected<PeerParams, std::string>> await_peer(signal::SignalClient& client,
                                                                   const HttpsSessionArgs& args,
                                                                   const HttpsSessionTimings& timings) {
  auto waiting = await_https_offer(client, timings.offer);
  auto offer = co_await std::move(waiting);
  if (!offer) co_return std::unexpected(std::move(offer.error()));
  if (args.transport_forced && offer->transport != "https" && !offer->ufrag.empty()) {
    co_return std::unexpected(nat::forced_transport_mismatch(false));
  }
  co_return read_peer(std::move(*offer));
}

// Step 1: send the own commitment (with this side's route offer) and wait for the peer's, judged
// (resent every second meanwhile).
asio::awaitable<std::expected<transport::SasKey, std::string>> exchange_commitments(
    signal::SignalClient& client, const transport::SasKey& own_commit, const PhaseBlock& phase,
    const HttpsSessionTimings& timings) {
  using namespace asio::experimental::awaitable_operators;
  const auto announcement = phase.announcement();
  if (auto sent = signal::encode_sas_commit(client.sender(), own_commit, announcement, phase.offer); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  if (phase.peer_commit) co_return *phase.peer_commit;
  const auto deadline = runtime::now() + timings.commit_limit;
  auto resend_at = runtime::now() + timings.commit_resend;
  runtime::Timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_at(std::min(resend_at, deadline));
    auto next = client.recv();
    auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto r = co_await (std::move(next) || std::move(tick));
    if (r.index() == 1) {
      if (runtime::now() >= deadline) {
        co_return std::unexpected(std::string("https: timed out waiting for the peer's SAS commit"));
      }
      (void)signal::encode_sas_commit(client.sender(), own_commit, announcement, phase.offer);
      resend_at = runtime::now() + timings.commit_resend;
      continue;
    }
    auto ev = std::move(std::get<0>(r));
    if (!ev || std::holds_alternative<signal::event::Bye>(*ev)) {
      co_return std::unexpected(std::string("https: signal closed before the peer's SAS commit"));
    }
    if (auto* e = std::get_if<signal::event::Error>(&*ev)) co_return std::unexpected("signal: " + e->message);
    if (auto* c = std::get_if<signal::event::SasCommit>(&*ev)) {
      // What the peer takes may leave this rung, or every route, closed to it.
      const auto verdict = phase.judge ? phase.judge(*c) : signal::CommitVerdict{};
      if (verdict.kind == signal::CommitVerdict::Kind::Refuse) {
        if (phase.offer) co_await signal::part_with_route_offer(client.sender(), *phase.offer, own_commit, announcement);
        co_return std::unexpected(verdict.text);
      }
      if (verdict.kind == signal::CommitVerdict::Kind::Take) co_return c->commit;
    }
    resend_at = runtime::now() + timings.commit_resend;
  }
}

// Completes when the peer leaves (bye or closed connection); other events are dropped.
asio::awaitable<bool> peer_leaves(signal::SignalClient& client) {
  for (;;) {
    auto ev = co_await client.recv();
    if (!ev || std::holds_alternative<signal::event::Bye>(*ev)) co_return true;
  }
}

// The failure that ends a receiver's wait for its link: the peer left, or the time ran out.
// A peer that left is given `grace` first: its connection may still be on its way.
asio::awaitable<std::string> peer_gone_or_timeout(signal::SignalClient& client,
                                                  std::chrono::milliseconds limit,
                                                  std::chrono::milliseconds grace,
                                                  std::string_view timeout_text) {
  auto leaving = peer_leaves(client);
  auto bounded = within(std::move(leaving), limit);
  auto left = co_await std::move(bounded);
  if (!left) co_return std::string(timeout_text);
  runtime::Timer wait(co_await asio::this_coro::executor, grace);
  (void)co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::string(kPeerLeftText);
}

// The receiver's link: accepting on the direct listener, or parked at the relay.
asio::awaitable<LinkResult> receive_link(std::optional<asio::ip::tcp::acceptor> listener,
                                         std::optional<SocketAddress> relay, const LinkCert& cert,
                                         std::string peer_fp, transport::SessionToken token) {
  auto cfg = transport::tls_server_config(cert, peer_fp);
  if (!cfg) co_return std::unexpected(std::move(cfg.error()));
  auto ex = co_await asio::this_coro::executor;
  auto [ctx, rx] = transport::https_accept_channels(ex);
  std::vector<runtime::Task<void>> tasks;
  if (listener) {
    tasks.push_back(runtime::spawn(ex, transport::https_accept_loop(std::move(*listener), *cfg, ctx, token)));
  } else {
    for (std::size_t i = 0; i < transport::kRelayParkTasks; ++i) {
      tasks.push_back(runtime::spawn(ex, transport::park_at_relay(*relay, token, *cfg, ctx)));
    }
  }
  ctx.reset();
  auto waiting = transport::await_control_connection(std::move(tasks), std::move(peer_fp),
                                                     std::move(rx), listener.has_value());
  co_return co_await std::move(waiting);
}

asio::awaitable<LinkResult> race_receive(asio::awaitable<LinkResult> building, signal::SignalClient& client,
                                         std::chrono::milliseconds limit, std::chrono::milliseconds grace,
                                         std::string_view timeout_text) {
  using namespace asio::experimental::awaitable_operators;
  auto stop = peer_gone_or_timeout(client, limit, grace, timeout_text);
  auto raced = std::move(building) || std::move(stop);
  auto r = co_await std::move(raced);
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::unexpected(std::move(std::get<1>(r)));
}

std::vector<transport::EgressInterface> egress_interfaces(const std::vector<BondInterface>& list) {
  std::vector<transport::EgressInterface> out;
  for (const auto& b : list) out.push_back(transport::EgressInterface{b.name, b.index, b.ip});
  return out;
}

struct Built {
  std::shared_ptr<HttpsLink> link;
  std::optional<asio::ip::address> peer_address;
};

asio::awaitable<std::expected<Built, std::string>> sender_link(signal::SignalClient& client,
                                                               const HttpsSessionArgs& args,
                                                               const LinkCert& cert,
                                                               const signal::Offer& own,
                                                               const HttpsSessionTimings& timings,
                                                               PeerParams& peer) {
  if (auto sent = signal::offer_envelope(client.sender(), own); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  auto waiting = await_peer(client, args, timings);
  auto read = co_await std::move(waiting);
  if (!read) co_return std::unexpected(std::move(read.error()));
  peer = std::move(*read);
  const auto& a = peer.offer;

  if (!args.relay) {
    if (a.transport != "https" || a.tcp.empty()) co_return std::unexpected(std::string(kNoDirectEndpointText));
    auto token = decode_https_token(a.token);
    if (!token) co_return std::unexpected(std::move(token.error()));
    auto dialing = https_direct_dial(*token, a.tcp, peer.fingerprint, egress_interfaces(args.interfaces),
                                     cert, timings.dial);
    auto dialed = co_await std::move(dialing);
    if (!dialed) co_return std::unexpected(std::move(dialed.error()));
    co_return Built{std::move(dialed->link), dialed->address.address()};
  }

  if (a.transport != "https" || a.relay_tcp.empty()) co_return std::unexpected(std::string(kNoRelayText));
  auto resolving = resolve_first_address(a.relay_tcp);
  auto relay = co_await std::move(resolving);
  if (!relay) co_return std::unexpected(std::move(relay.error()));
  std::optional<SocketAddress> own_relay;
  if (is_local_scope_ip(relay->address())) {
    auto own_resolving = resolve_first_address(https_relay_address(args.hub_url));
    auto own_r = co_await std::move(own_resolving);
    if (own_r) own_relay = *own_r;
  }
  if (!peer_relay_acceptable(*relay, own_relay)) {
    co_return std::unexpected(fmt::format(
        "https relay: refusing the peer's relay address {}: not the relay of this side's hub",
        socket_address_text(*relay)));
  }
  auto token = decode_https_token(a.token);
  if (!token) co_return std::unexpected(std::move(token.error()));
  transport::HttpsDialInput input;
  input.token = *token;
  input.peer_fingerprint = peer.fingerprint;
  input.target = *relay;
  input.via_relay = true;
  auto dialing = transport::dial_https_link(std::move(input), cert);
  auto dialed = co_await std::move(dialing);
  if (!dialed) co_return std::unexpected(std::move(dialed.error()));
  co_return Built{std::move(*dialed), std::nullopt};
}

asio::awaitable<std::expected<Built, std::string>> receiver_link(signal::SignalClient& client,
                                                                 const HttpsSessionArgs& args,
                                                                 const LinkCert& cert,
                                                                 signal::Offer own,
                                                                 const HttpsSessionTimings& timings,
                                                                 PeerParams& peer) {
  auto ex = co_await asio::this_coro::executor;
  const auto token = core::random_array<32>();
  own.token = core::base64_encode(token);
  std::optional<asio::ip::tcp::acceptor> listener;
  std::optional<SocketAddress> relay;
  if (!args.relay) {
    auto bound = bind_listening_port(https_port_setting(), [&](std::uint16_t port) { return transport::https_listener_bind(ex, port); });
    if (!bound) co_return std::unexpected("https: cannot bind a listener: " + bound.error());
    const auto port = bound->local_endpoint().port();
    listener.emplace(std::move(*bound));
    own.tcp = advertised_addresses(port);
    if (auto sent = signal::answer_envelope(client.sender(), own); !sent) {
      co_return std::unexpected(std::move(sent.error()));
    }
  } else {
    const auto relay_text = https_relay_address(args.hub_url);
    auto resolving = resolve_first_address(relay_text);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    relay = *resolved;
    own.relay_tcp = relay_text;
    if (auto sent = signal::encode_offer(client.sender(), signal::MsgType::Answer, signal::prepare_offer(own));
        !sent) {
      co_return std::unexpected(std::move(sent.error()));
    }
  }
  auto waiting = await_peer(client, args, timings);
  auto read = co_await std::move(waiting);
  if (!read) co_return std::unexpected(std::move(read.error()));
  peer = std::move(*read);

  const bool direct = listener.has_value();
  auto building = receive_link(std::move(listener), relay, cert, peer.fingerprint, token);
  auto racing = race_receive(std::move(building), client, direct ? timings.accept_limit : timings.pair_limit,
                             timings.left_grace, direct ? kNeverConnectedText : kNeverPairedText);
  auto link = co_await std::move(racing);
  if (!link) co_return std::unexpected(std::move(link.error()));
  std::optional<asio::ip::address> peer_address;
  if (direct && (*link)->peer_addr()) peer_address = (*link)->peer_addr()->address();
  co_return Built{std::move(*link), peer_address};
}

}  // namespace

bool peer_relay_acceptable(const SocketAddress& named, const std::optional<SocketAddress>& own_relay) {
  if (!nat::is_dialable_ip(named.address())) return false;
  if (!is_local_scope_ip(named.address())) return true;
  return own_relay && *own_relay == named;
}

asio::awaitable<std::expected<SessionLink, std::string>> https_session(
    signal::SignalClient client, HttpsSessionArgs args, const LinkCert& cert,
    HttpsSessionTimings timings) {
  std::optional<signal::SignalClient> signalling;
  signalling.emplace(std::move(client));
  HubView hub = hub_view_of(*signalling);

  auto keys = transport::sas_x25519_keygen();
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  const transport::SasKey own_pub = keys->public_key;
  const auto own_commit = transport::sas_commitment(cert.fingerprint, own_pub);

  auto exchanging = exchange_commitments(*signalling, own_commit, args.phase, timings);
  auto peer_commit = co_await std::move(exchanging);
  if (!peer_commit) co_return std::unexpected(std::move(peer_commit.error()));

  signal::Offer own;
  own.fingerprint = cert.fingerprint;
  own.transport = "https";
  nat::set_offer_epk(own, own_pub);
  own.require_verify = this_side_requires_verify();
  own.mobile = args.mobile;
  core::sign_identity_binding(own, args.room_code, cert.fingerprint, own_pub);

  PeerParams peer;
  std::expected<Built, std::string> built;
  if (args.receiver) {
    auto building = receiver_link(*signalling, args, cert, std::move(own), timings, peer);
    built = co_await std::move(building);
  } else {
    auto building = sender_link(*signalling, args, cert, own, timings, peer);
    built = co_await std::move(building);
  }
  if (!built) co_return std::unexpected(std::move(built.error()));

  // The link stands: the hub connection is no longer needed.
  signalling.reset();

  if (!transport::check_sas_commitment(*peer_commit, peer.fingerprint, peer.epk)) {
    built->link->close(0, {});
    co_return std::unexpected(std::string(kCommitMismatchText));
  }
  auto identity = core::verify_identity_binding(peer.offer, args.room_code, peer.fingerprint, peer.epk);
  if (!identity) {
    built->link->close(0, {});
    co_return std::unexpected("https: " + identity.error());
  }
  auto secret = transport::sas_x25519_agree(std::move(keys->private_key), peer.epk);
  if (!secret) co_return std::unexpected(std::move(secret.error()));

  SessionLink out;
  out.peer_fingerprint = peer.fingerprint;
  out.sas = transport::sas_code(args.room_code, cert.fingerprint, peer.fingerprint, own_pub, peer.epk, *secret);
  out.peer_identity = std::move(*identity);
  out.link = built->link;
  out.hub = std::move(hub);
  out.role = args.receiver ? 1 : 0;
  out.relayed = args.relay;
  out.multiconnect = !args.interfaces.empty();
  out.peer_requires_verify = peer.offer.require_verify;
  out.peer_mobile = peer.offer.mobile;
  out.turn = false;
  out.transport = static_cast<std::uint8_t>(TransportKind::Https);
  out.ipv6 = 2;
  if (!args.relay && built->peer_address) out.ipv6 = is_native_ipv6(*built->peer_address) ? 1 : 0;
  co_return out;
}

}  // namespace nilvo::agent
