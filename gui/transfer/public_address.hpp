#pragma once
// The machine's public address for the peer test panel: asked of the address-echo service once
// per session when a link comes up (detached; failures are silent), kept in the session's
// progress record only when the answer parses as an IP address.

#include "agent/progress/transfer_progress.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace nilvo::gui {

boost::asio::awaitable<void> public_address_task(std::shared_ptr<net::HttpClient> http,
                                                 agent::TransferProgressPtr progress,
                                                 std::chrono::milliseconds timeout);

}  // namespace nilvo::gui
