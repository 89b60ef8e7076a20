#pragma once
// A transfer the browser hosts: the hosting task prepares the catalog of the chosen paths
// (walk, notices, background hashing, the request's web seeds) and hands over to the host
// loop, which serves one receiver after another (or, with fan-out, many at once through
// webd/transfers/peer_session.hpp) until the transfer is disconnected.
//
// Events (Progress, role "sender"): "notices" (broadcast only); "connecting" before each join
// of the room, with `reconnecting` after a transfer and `error` holding the failed send's text;
// "error" for a failed join (retried after a second), for a send that failed (the receiver
// went away mid-transfer: published before the "connecting" of the rejoin) and for an unusable
// offer (the task ends); "hosting" when a receiver's link is up, then its progress every 250 ms.

#include "agent/base/conn_config.hpp"
#include "agent/base/conn_env.hpp"
#include "agent/send/host_state.hpp"
#include "agent/send/sender_session.hpp"
#include "webd/shell/session_table.hpp"
#include "webd/shell/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nilvo::webd {

struct HostTaskArgs {
  std::vector<std::string> paths;
  std::string transfer_id;
  std::string code;
  std::string mirror_s3;
  std::string signal_url;
  agent::ConnConfig config;
  agent::HostStatePtr host;
  std::shared_ptr<const WebdState> state;
  std::map<std::string, std::string> web_seeds;  // file name (or path in the offer) -> URL
  agent::CompressSetting compress;
};

// Runs until the host loop returns (the identity could not be made) or the task is aborted.
// A task that ends on its own leaves only its final event in the session table (the
// disconnect route releases one it aborts).
boost::asio::awaitable<void> run_host_session(HostTaskArgs args);

struct HostLoopArgs {
  std::string transfer_id;
  std::string signal_url;
  std::string code;
  agent::ConnConfig config;
  LivePtr live;
  agent::HostStatePtr host;
  agent::CompressSetting compress;
};

boost::asio::awaitable<void> host_session_loop(HostLoopArgs args);

// A Progress event of hosted transfer `id` (role "sender") in `state`.
ProgressEvent host_event(const std::string& id, std::string state);
// The sender's codec and preset from the compression setting, and the FEC lane.
agent::SenderOptions host_sender_options(const agent::CompressSetting& c);
// "https", "https-relay", "ice" or "relay".
std::string host_path_label(bool https, bool relayed);

}  // namespace nilvo::webd
