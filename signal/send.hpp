#pragma once
// Ready-made send operations: offer and answer, the SAS commitment and usage statistics.
// Each builds its payload, wraps it with the handle's room code and role, and queues it
// without waiting; "signal: connection closed" once the connection's writer has ended.

#include "signal/client.hpp"
#include "signal/offer.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace nilvo::signal {

// `kind` is MsgType::Offer or MsgType::Answer; the record is sent unchanged.
std::expected<void, std::string> encode_offer(const SignalSender& sender, MsgType kind,
                                              const Offer& offer);
// prepare_offer, then encode_offer as "offer" / "answer".
std::expected<void, std::string> offer_envelope(const SignalSender& sender, const Offer& offer);
std::expected<void, std::string> answer_envelope(const SignalSender& sender, const Offer& offer);
// "sasCommit": commit as 44-character base64; phase left out when empty, epoch when 0; the
// route offer only when given.
std::expected<void, std::string> encode_sas_commit(
    const SignalSender& sender, const std::array<std::uint8_t, 32>& commit,
    const std::optional<std::pair<std::string, std::uint32_t>>& phase = std::nullopt,
    const std::optional<RouteOffer>& offer = std::nullopt);
// A route offer told on its own (a side that goes on waiting for another route of the peer, or
// that ends because no route is open to both): a "sasCommit" whose commitment is 32 zero bytes,
// which no key opens. A peer that reads route offers acts on it; an older build takes it for a
// commitment whose key never comes, and its wait ends as it would have without it.
std::expected<void, std::string> tell_route_offer(const SignalSender& sender, const RouteOffer& offer);
// A side that ends because no route is open to both says what it takes on its way out (the
// commitment it sent may have gone before the peer joined, or still wait in the queue that
// dropping the connection discards), then gives the connection's writer `linger` to write it:
// the peer hears it and ends at once too, instead of waiting out its time limit.
inline constexpr std::chrono::milliseconds kRefusalLinger{500};
boost::asio::awaitable<void> part_with_route_offer(
    const SignalSender& sender, const RouteOffer& offer, const std::array<std::uint8_t, 32>& commit = {},
    const std::optional<std::pair<std::string, std::uint32_t>>& phase = std::nullopt,
    std::chrono::milliseconds linger = kRefusalLinger);
// "stats" through the client itself.
std::expected<void, std::string> encode_stats(const SignalClient& client, const Stats& stats);

}  // namespace nilvo::signal
