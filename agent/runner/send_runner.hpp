#pragma once
// The sending side of one command-line transfer, from the first connection attempt to the
// end: connect, confirm the SAS on the first link, run the sender, and reconnect after a
// transient failure (the receiver resumes where it stands).

#include "agent/base/conn_config.hpp"
#include "agent/progress/transfer_progress.hpp"
#include "agent/runner/connect_ladder.hpp"
#include "agent/runner/retry_policy.hpp"
#include "agent/send/host_state.hpp"
#include "agent/send/sender_session.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

namespace nilvo::agent {

// The catalog of the given paths, walked and completely hashed on the blocking pool (hash_offer)
// before it is returned, so every manifest it offers is final.
boost::asio::awaitable<std::expected<HostStatePtr, std::string>> prepare_send_host(
    std::vector<std::string> paths);

struct SendTransferInputs {
  ConnConfig config;
  std::string hub_url;
  std::string code;
  LinkCert cert;
  std::vector<std::string> paths;
  TransferProgressPtr progress;
  RetryPolicy policy = kCommandRetryPolicy;
  SenderOptions options;
  EventSink events;
  Connector connect;  // empty: connect_with_route_policy
};

// "no files to send" for an empty path list; otherwise success or the last error text.
boost::asio::awaitable<std::expected<void, std::string>> run_send_transfer(SendTransferInputs in);

}  // namespace nilvo::agent
