#pragma once
// Optional impairment of relayed data (a test setting): drop, duplicate, delay with jitter.

#include "signal-server/hub_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace nilvo::signal_server {

// The next output of the process-wide SplitMix64 generator with bit 0 set (never 0).
std::uint64_t next_impair_seed();

// One xorshift64 step (13, 7, 17) of `state`; returns the new state.
std::uint64_t impair_step(std::uint64_t& state);
// A uniform draw in [0, 1) from the top 53 bits of the next state.
double impair_draw(std::uint64_t& state);

// True when any of the hub's relay impairment settings is active.
bool impairment_active(const HubConfig& config);

// Relays `frame` to the peer with the hub's impairment settings; a delayed delivery runs in a
// detached task that looks the peer up after the delay.
boost::asio::awaitable<void> deliver_impaired(HubHandle hub, std::string code, signal::Role peer_role,
                                              OutFrame frame, std::uint64_t& rng);

}  // namespace nilvo::signal_server
