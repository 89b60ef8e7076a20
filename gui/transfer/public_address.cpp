/*
 * Stores the looked-up public address in the session's progress record; a lookup without an answer
 * leaves the record as it was.
 */
#include "gui/transfer/public_address.hpp"

#include "speedtest/public_ip.hpp"

namespace nilvo::gui {

boost::asio::awaitable<void> public_address_task(std::shared_ptr<net::HttpClient> http,
                                                 agent::TransferProgressPtr progress,
                                                 std::chrono::milliseconds timeout) {
  // A null client or record ends the task before the lookup starts.
  if (!http || !progress || agent::progress_optional_text(*progress)) co_return;  // once per session
  auto asking = speedtest::public_address_lookup(std::move(http), timeout);
  auto ip = co_await std::move(asking);
  if (ip) agent::progress_set_public_ip(*progress, *ip);
}

}  // namespace nilvo::gui
