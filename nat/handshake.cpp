#include "nat/handshake.hpp"

#include "core/crypto.hpp"
#include "core/identity_binding.hpp"
#include "runtime/select.hpp"
#include "runtime/timer.hpp"
#include "signal/send.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

namespace nilvo::nat {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kDownloadPage = "https://nilvo.app/download";

// Waits for the next item of `source` (a one-shot slot or a queue) or for the timer's next
// expiry, whichever comes first. Result: what the source's recv() gave, or nullopt when the
// timer fired.
template <class Source>
asio::awaitable<std::optional<typename decltype(std::declval<Source&>().recv())::value_type>> next_or_tick(
    Source& source, runtime::Timer& timer) {
  auto item_wait = source.recv();
  auto tick_wait = timer.async_wait(asio::use_awaitable);
  auto r = co_await runtime::select(runtime::on_await(std::move(item_wait)),
                                    runtime::on_await(std::move(tick_wait)));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// Says `say` to every peer that joins until stopped (at the latest when it goes).
struct AnswerJoins {
  PeerJoinAnswer* answer;
  AnswerJoins(PeerJoinAnswer* a, std::function<void()> say) : answer(a) {
    if (answer) answer->set(std::move(say));
  }
  ~AnswerJoins() { stop(); }
  void stop() {
    if (answer) answer->set(nullptr);
    answer = nullptr;
  }
  AnswerJoins(const AnswerJoins&) = delete;
  AnswerJoins& operator=(const AnswerJoins&) = delete;
};

std::string prefix(HandshakeFlavour f) { return f == HandshakeFlavour::Ice ? "connect: " : "relay: "; }

// An HTTPS offer or answer reached this side's QUIC set-up: is the peer's transport forced to
// HTTPS, or is it a peer walking the ladder (QUIC first) that reached its HTTPS rungs? Only a
// side that walks no ladder itself asks (it announces no phase and took no commitment from a
// ladder). A sender walking a ladder announces each rung: an HTTPS rung as its first is a
// forced HTTPS ladder. A peer that announces nothing is a receiver walking on its own timers,
// whose first rung (the one a fresh connect meets) is QUIC's unless HTTPS is forced.
bool peer_forces_https(const SasContext& own, const std::optional<signal::event::Phase>& peer_phase) {
  if (own.phase || own.peer_commit) return false;
  if (!peer_phase) return true;
  return peer_phase->epoch == 1 && (peer_phase->phase == "https" || peer_phase->phase == "https-relay");
}

}  // namespace

namespace {
constexpr std::string_view kForcedTransportRule = "a forced transport must match on both peers";
}  // namespace

std::string forced_transport_mismatch(bool peer_https) {
  const std::string_view peer = peer_https ? "HTTPS (TCP)" : "QUIC (UDP)";
  const std::string_view own = peer_https ? "QUIC (UDP)" : "HTTPS (TCP)";
  return "the peer forces another transport, " + std::string(peer) + ", and this side " + std::string(own) +
         " \xE2\x80\x94 " + std::string(kForcedTransportRule) + " (choose the same on both, or auto)";
}

bool is_forced_transport_mismatch(std::string_view text) { return text.find(kForcedTransportRule) != std::string_view::npos; }

namespace {
constexpr std::string_view kNoTurnServer = "--force-turn: no TURN server is known";
constexpr std::string_view kNoTurnServerText =
    "--force-turn: no TURN server is known (the hub offers none, and NILVO_TURN_URL names none) \xE2\x80\x94 "
    "refused rather than going direct, which would show this side's address to the peer; set NILVO_TURN_URL, or "
    "leave out --force-turn";
}  // namespace

std::string no_turn_server_error() { return std::string(kNoTurnServerText); }

bool is_route_refusal(std::string_view text) {
  return is_forced_transport_mismatch(text) || text.find(kNoRouteOpen) != std::string_view::npos ||
         text.starts_with(kNoTurnServer);
}

std::optional<std::string> check_wire_rev(std::uint32_t peer_wire_rev, std::uint32_t peer_wire_min) {
  if (peer_wire_min < 2) return std::nullopt;
  return "version mismatch: the other side speaks p2p wire rev " + std::to_string(peer_wire_min) + ".." +
         std::to_string(peer_wire_rev == 0 ? 1 : peer_wire_rev) +
         ", this build speaks 1..1 \xE2\x80\x94 both sides must update nilvo (" + std::string(kDownloadPage) +
         ")";
}

void set_offer_epk(signal::Offer& offer, const std::array<std::uint8_t, 32>& key) {
  offer.epk = core::base64_encode(core::ByteView(key.data(), key.size()));
}

std::optional<std::array<std::uint8_t, 32>> decode_b64_32(std::string_view text) {
  auto bytes = core::base64_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

asio::awaitable<std::expected<HandshakeResult, std::string>> offer_handshake(
    HandshakeFlavour flavour, const signal::SignalSender& sender, signal::Role role,
    std::string_view own_fingerprint_view, const SasContext& sas_context, OwnOfferFields own,
    runtime::Receiver<signal::event::SasCommit>& commits,
    runtime::OneshotReceiver<signal::Offer>& offer_slot, PeerJoinAnswer* peer_joined,
    HandshakeTiming timing) {
  const std::string own_fingerprint(own_fingerprint_view);
  const std::string p = prefix(flavour);
  const bool ice = flavour == HandshakeFlavour::Ice;
  auto ex = co_await asio::this_coro::executor;

  // 1-3: key pair, commitment, sasCommit.
  auto keys = transport::sas_x25519_keygen();
  if (!keys) co_return std::unexpected(keys.error());
  const transport::SasKey own_pub = keys->public_key;
  const auto commitment = transport::sas_commitment(own_fingerprint, own_pub);
  std::optional<std::pair<std::string, std::uint32_t>> phase;
  if (sas_context.phase) phase.emplace(*sas_context.phase, sas_context.epoch);
  // While the peer's commitment is awaited, a peer that joins missed what went out before: it
  // hears it at once (the pump says it as it routes the join, before that peer's own commitment),
  // and the ticks go on as they were.
  const auto& routes = sas_context.offer;
  AnswerJoins answering(sas_context.peer_commit ? nullptr : peer_joined, [sender, commitment, phase, routes] {
    (void)signal::encode_sas_commit(sender, commitment, phase, routes);
  });
  if (auto sent = signal::encode_sas_commit(sender, commitment, phase, routes); !sent)
    co_return std::unexpected(sent.error());

  // 4: the peer's commitment, judged (its route offer may leave nothing to go on for).
  SasCommitBytes peer_commit{};
  std::optional<signal::event::Phase> peer_phase;
  signal::CommitVerdict verdict;
  if (sas_context.peer_commit) {
    peer_commit = *sas_context.peer_commit;
  } else {
    runtime::Timer timer(ex);
    auto next = runtime::now() + timing.tick;
    for (unsigned tick = 1;;) {
      timer.expires_at(next);
      auto got = co_await next_or_tick(commits, timer);
      if (got) {
        if (!*got) co_return std::unexpected(p + "signaling closed before SAS commit");
        verdict = sas_context.judge ? sas_context.judge(**got) : signal::CommitVerdict{};
        if (verdict.kind == signal::CommitVerdict::Kind::Refuse) {
          if (routes) co_await signal::part_with_route_offer(sender, *routes, commitment, phase);
          co_return std::unexpected(std::move(verdict.text));
        }
        if (verdict.kind == signal::CommitVerdict::Kind::Wait) continue;
        peer_commit = (**got).commit;
        peer_phase = std::move((**got).phase);
        break;
      }
      const bool expired = ice ? timing.tick * tick >= timing.deadline : tick >= timing.relay_ticks;
      if (expired) co_return std::unexpected(p + "timed out waiting for the peer's SAS commit");
      (void)signal::encode_sas_commit(sender, commitment, phase, routes);
      next += timing.tick;
      ++tick;
    }
  }
  answering.stop();

  // 5-6: own offer or answer.
  signal::Offer offer;
  if (ice) {
    offer.ufrag = own.ufrag;
    offer.pwd = own.pwd;
    offer.mc_udp_port = own.mc_udp_port;
    offer.mc_paths = own.mc_paths;
  }
  offer.fingerprint = own_fingerprint;
  set_offer_epk(offer, own_pub);
  offer.require_verify = own.require_verify;
  offer.mobile = own.mobile;
  core::sign_identity_binding(offer, sender.code(), own_fingerprint, own_pub);
  auto send_offer = [&] {
    return role == signal::Role::Sender ? signal::offer_envelope(sender, offer)
                                        : signal::answer_envelope(sender, offer);
  };
  if (auto sent = send_offer(); !sent) co_return std::unexpected(sent.error());

  // 7: the peer's offer or answer.
  signal::Offer peer;
  {
    runtime::Timer timer(ex);
    auto next = runtime::now() + (ice ? timing.deadline : timing.tick);
    for (unsigned tick = 1;; ++tick) {
      timer.expires_at(next);
      auto got = co_await next_or_tick(offer_slot, timer);
      if (got) {
        if (!*got) co_return std::unexpected(p + "signaling closed before offer/answer");
        peer = std::move(**got);
        break;
      }
      if (ice || tick >= timing.relay_ticks)
        co_return std::unexpected(p + "timed out waiting for the peer's offer/answer");
      (void)send_offer();
      next += timing.tick;
    }
  }

  // 8: checks.
  if (auto mismatch = check_wire_rev(peer.wire_rev, peer.wire_min)) co_return std::unexpected(*mismatch);
  if (ice && peer.transport == "https" && peer_forces_https(sas_context, peer_phase)) {
    co_return std::unexpected(forced_transport_mismatch(true));
  }
  auto peer_fp = transport::parse_fingerprint(peer.fingerprint);
  if (!peer_fp) co_return std::unexpected(p + "peer offer/answer has an invalid fingerprint");
  auto peer_key = decode_b64_32(peer.epk);
  if (!peer_key) co_return std::unexpected(p + "peer offer/answer missing/invalid SAS ephemeral key");
  if (!transport::check_sas_commitment(peer_commit, *peer_fp, *peer_key))
    co_return std::unexpected(p + "SAS commitment mismatch \xE2\x80\x94 possible man-in-the-middle; aborting");
  auto identity = core::verify_identity_binding(peer, sender.code(), *peer_fp, *peer_key);
  if (!identity) co_return std::unexpected(p + identity.error());
  auto shared = transport::sas_x25519_agree(std::move(keys->private_key), *peer_key);
  if (!shared) co_return std::unexpected(shared.error());

  // 9: the SAS.
  HandshakeResult out;
  out.sas = transport::sas_code(sender.code(), own_fingerprint, *peer_fp, own_pub, *peer_key, *shared);
  out.peer_fingerprint = std::move(*peer_fp);
  out.peer_key = *peer_key;
  out.peer_identity = std::move(*identity);
  out.peer_offer = std::move(peer);
  out.verdict = std::move(verdict);
  co_return out;
}

}  // namespace nilvo::nat
