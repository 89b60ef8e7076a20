#include "signal/hub_check.hpp"

#include "signal/dial.hpp"
#include "signal/hub_stream.hpp"  // the dialled socket, dropped here
#include "signal/notices.hpp"

namespace nilvo::signal {

namespace asio = boost::asio;

HubAnswer hub_answer_of_dial_error(std::string_view error) {
  if (error == kSignalUnauthorizedText) return {HubAnswerKind::SignInRequired, std::string(error)};
  // The server took the connection and answered the upgrade with an HTTP status of its own.
  if (error.starts_with("signal dial: HTTP error: ")) return {HubAnswerKind::NotAHub, std::string(error)};
  return {HubAnswerKind::NoAnswer, std::string(error)};
}

asio::awaitable<HubAnswer> check_hub_address(std::string url, std::chrono::milliseconds handshake_limit) {
  auto dialing = signal_dial(std::move(url), handshake_limit);
  auto socket = co_await std::move(dialing);
  if (!socket) co_return hub_answer_of_dial_error(socket.error());
  // The answer is known: the connection goes with the socket (no closing handshake to wait on).
  co_return HubAnswer{HubAnswerKind::Hub, {}};
}

}  // namespace nilvo::signal
