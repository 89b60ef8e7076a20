#pragma once
// The request bodies of the transfer routes, as the JSON body reader reads them (a member given
// twice, of the wrong type or null refuses the body; members not named are ignored), and the
// connection words they carry:
//
//   HostReq         POST /api/host         {paths, code, signalUrl?, transport?, interfaces?,
//                                           compress?, compressLevel?, cipher?, mirrorS3?,
//                                           webSeeds?, bandwidthMbps?, relay?, noFallback?,
//                                           multiconnect?, allowFanout?, lan?, forceTurn?}
//   JoinReq         POST /api/join         {code, outDir, signalUrl?, relay?, noFallback?,
//                                           transport?, lan?, cipher?, multiconnect?,
//                                           interfaces?, forceTurn?}
//   JoinDownloadReq POST /api/download     {transferId, indices}
//   HostAddReq      POST /api/host/add     {transferId, paths}
//   HostRemoveReq   POST /api/host/remove  {transferId, id}
//
// The connection settings themselves are the engine's (agent::host_conn_config,
// agent::join_conn_config over the words).

#include "agent/base/conn_env.hpp"
#include "core/strict_json.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nilvo::webd {

inline constexpr std::string_view kCodeRequiredText = "code required";
inline constexpr std::string_view kUnpickedHostPathText = "refusing to host a path not chosen via the file picker: ";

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

struct JoinReq {
  std::string code;     // required
  std::string out_dir;  // required
  std::string signal_url;
  bool relay = false;
  bool no_fallback = false;
  std::string transport;
  bool lan = false;
  std::string cipher;
  bool multiconnect = false;
  std::vector<std::string> interfaces;
  bool force_turn = false;
  static core::JsonResult<JoinReq> read(const core::JsonNode& v);
};

struct JoinDownloadReq {
  std::string transfer_id;
  std::vector<std::uint64_t> indices;
  static core::JsonResult<JoinDownloadReq> read(const core::JsonNode& v);
};

struct HostAddReq {
  std::string transfer_id;
  std::vector<std::string> paths;
  static core::JsonResult<HostAddReq> read(const core::JsonNode& v);
};

// The body of POST /api/disconnect: the transfer, and (optional, false) that a hosted transfer
// ends to be hosted again under a new code, which its receiver is told.
struct DisconnectReq {
  std::string transfer_id;
  bool new_code = false;
  static core::JsonResult<DisconnectReq> read(const core::JsonNode& v);
};

struct HostRemoveReq {
  std::string transfer_id;
  std::uint64_t id = 0;
  static core::JsonResult<HostRemoveReq> read(const core::JsonNode& v);
};

// The connection words of a request, as they came.
agent::ConnWords conn_words(const HostReq& req);
agent::ConnWords conn_words(const JoinReq& req);

}  // namespace nilvo::webd
