#pragma once
// POST /api/host's body and what the route makes of it (the room-code rule is the join
// route's, webd/transfers/join_route.hpp): the picked-path check, the connection settings and the compression setting of
// the hosted transfer, and the transfer id.

#include "agent/base/conn_config.hpp"
#include "agent/base/conn_env.hpp"
#include "core/strict_json.hpp"
#include "transport/tls_policy.hpp"
#include "webd/shell/state.hpp"

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::webd {

struct HostReq {
  std::vector<std::string> paths;  // required
  std::string code;                // required
  std::string signal_url;
  std::string transport;
  std::vector<std::string> interfaces;
  std::string compress;
  std::string compress_level;
  std::string cipher;
  std::string mirror_s3;
  std::map<std::string, std::string> web_seeds;  // file name -> URL
  double bandwidth_mbps = 0;
  bool relay = false;
  bool no_fallback = false;
  bool multiconnect = false;
  bool allow_fanout = false;
  bool lan = false;
  bool force_turn = false;
  static core::JsonResult<HostReq> read(const core::JsonNode& v);
};

inline constexpr std::string_view kCodeRequiredText = "code required";
inline constexpr std::string_view kUnpickedHostPathText = "refusing to host a path not chosen via the file picker: ";


// The hosted transfer's connection settings: interface addresses (trimmed, non-addresses
// left out), TURN servers from the environment, 600 s for the peer, the rate cap, the flags
// (fan-out only without LAN), the transport and the transfer's own cipher preference.
agent::ConnConfig host_conn_config(const HostReq& req);
// Megabits per second, raised to 0, times 125,000, saturating.
std::uint64_t host_bandwidth_cap(double mbps);
// The request's cipher choice; a text that names none is automatic.
transport::CipherPref host_cipher_pref(std::string_view text);

}  // namespace nilvo::webd
