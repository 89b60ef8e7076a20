#pragma once
// What a signalling address answers when it is dialled once, for a front end that takes a hub
// address from the user: a hub (it takes the WebSocket, or refuses it with 401 until the user
// signs in), a server that answers but is no hub (it refuses the upgrade with another HTTP
// status), or nothing at all (no connection, no answer within the handshake's limit).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace nilvo::signal {

enum class HubAnswerKind : std::uint8_t { Hub, SignInRequired, NotAHub, NoAnswer };

struct HubAnswer {
  HubAnswerKind kind = HubAnswerKind::NoAnswer;
  std::string error;  // the dial's text, when it failed
  bool operator==(const HubAnswer&) const = default;
};

// The answer a failed dial's text stands for.
HubAnswer hub_answer_of_dial_error(std::string_view error);

// Dials `url` once (with the bearer token only a trusted hub gets, as every dial) and drops the
// connection again.
boost::asio::awaitable<HubAnswer> check_hub_address(std::string url,
                                                    std::chrono::milliseconds handshake_limit = std::chrono::seconds(10));

}  // namespace nilvo::signal
