#pragma once
// A transfer the browser hosts, as the daemon runs it: the engine's hosting road
// (agent/runner/host_road.hpp, agent/runner/fanout_road.hpp) with the daemon's report, which
// turns what the road tells into the transfer's Progress events (role "sender"):
//
//   "notices"        broadcast only: the walk's, the mirror's and the sender's notices (each also a
//                    "host <id>: <notice>" line on standard error), a fan-out receiver that ended
//   "connecting"     before each join of the room, with `lan`; with `reconnecting` after a
//                    receiver, `error` holding the failed send's text; the fan-out lobby's end,
//                    with its `error` and `retryInMs`
//   "error"          a refused join, with `retryInMs` before the next one; a send that failed (the
//                    receiver went away mid-transfer: published before the "connecting" of the
//                    rejoin); an unusable offer or no identity (the task ends)
//   "hosting"        a receiver's link is up, then its progress every 250 ms
//   "hostingFanout"  the fan-out receivers, every 300 ms

#include "agent/base/conn_config.hpp"
#include "agent/base/conn_env.hpp"
#include "agent/send/host_state.hpp"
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

// The hosting task of POST /api/host: agent::run_host_session with the request's paths, seeds
// and S3 mirror. Runs until the road gives up (no identity, nothing to host) or the task is
// aborted; a task that ends on its own leaves only its final event in the session table (the
// disconnect route releases one it aborts).
boost::asio::awaitable<void> run_hosted_transfer(HostTaskArgs args);

struct HostLoopArgs {
  std::string transfer_id;
  std::string signal_url;
  std::string code;
  agent::ConnConfig config;
  LivePtr live;
  agent::HostStatePtr host;
  agent::CompressSetting compress;
};

// The hosting road alone (agent::host_session_loop), for a catalog already made (a tag offer).
boost::asio::awaitable<void> run_hosted_loop(HostLoopArgs args);

}  // namespace nilvo::webd
