/*
 * Builds the payload of each outgoing signalling message and hands it to a SignalSender, or to the
 * client for statistics. Offers and answers share one path and differ only in the message type,
 * while a lone route offer takes the commitment path with zero bytes. A failed send comes back to
 * the caller as the sender's own error text; the parting coroutine instead just ends early.
 */
#include "signal/send.hpp"

#include "core/crypto.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

namespace nilvo::signal {

std::expected<void, std::string> encode_offer(const SignalSender& sender, MsgType kind,
                                              const Offer& offer) {
  return sender.send(kind, offer_payload(offer));
}

std::expected<void, std::string> offer_envelope(const SignalSender& sender, const Offer& offer) {
  return encode_offer(sender, MsgType::Offer, prepare_offer(offer));
}

std::expected<void, std::string> answer_envelope(const SignalSender& sender, const Offer& offer) {
  return encode_offer(sender, MsgType::Answer, prepare_offer(offer));
}

std::expected<void, std::string> encode_sas_commit(
    const SignalSender& sender, const std::array<std::uint8_t, 32>& commit,
    const std::optional<std::pair<std::string, std::uint32_t>>& phase, const std::optional<RouteOffer>& offer) {
  // An absent phase turns into an empty name and epoch 0, the two values the payload leaves out:
  // {"ice", 2} is written as both members, nullopt as neither.
  SasCommit payload{core::base64_encode(commit), phase ? phase->first : std::string{},
                    phase ? phase->second : 0u, offer};
  return sender.send(MsgType::SasCommit, sas_commit_payload(payload));
}

std::expected<void, std::string> tell_route_offer(const SignalSender& sender, const RouteOffer& offer) {
  return encode_sas_commit(sender, std::array<std::uint8_t, 32>{}, std::nullopt, offer);
}

// The coroutine keeps references to its arguments, so the caller must keep them alive until it has
// been awaited.
boost::asio::awaitable<void> part_with_route_offer(const SignalSender& sender, const RouteOffer& offer,
                                                  const std::array<std::uint8_t, 32>& commit,
                                                  const std::optional<std::pair<std::string, std::uint32_t>>& phase,
                                                  std::chrono::milliseconds linger) {
  if (!encode_sas_commit(sender, commit, phase, offer)) co_return;  // the connection is gone already
  // as_tuple hands back the wait's error code as a value instead of throwing it, so a cancelled
  // linger ends quietly.
  runtime::Timer timer(co_await boost::asio::this_coro::executor, linger);
  (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

std::expected<void, std::string> encode_stats(const SignalClient& client, const Stats& stats) {
  return client.send(MsgType::Stats, stats_payload(stats));
}

}  // namespace nilvo::signal
