#pragma once
// Both FEC lanes of one file over a pair of links: the receiver's Acks and FecNacks travel on a
// control stream of the links, the symbols as datagrams. The path is a QUIC link pair (its
// connection's datagrams) or an in-memory link pair (its shaped datagrams). The sender lane is
// stopped once the receiving lane has ended (the file receiver's Done is not part of this).
#include "agent/fec/fec_receive.hpp"
#include "agent/fec/fec_send.hpp"
#include "runtime/runtime.hpp"
#include "tests/testkit/link_pair.hpp"
#include "transport/testing/memory_link.hpp"

#include <filesystem>
#include <functional>
#include <optional>

namespace nilvo::agent::testing {

struct LaneRun {
  std::filesystem::path source;       // the file sent
  std::filesystem::path destination;  // where the receiver writes (D + ".part") and journals
  FileManifest manifest;
  FileNonce nonce{};
  ChunkValues cv_layer;  // what the receiver believes the chunk values are; may be null
  FecSendOptions options;
  std::size_t workers = 2;
  std::uint64_t timeout_secs = 20;
};

struct LaneRunResult {
  bool complete = false;  // the resume journal holds every chunk
  std::optional<core::ProtoError> failure;
  std::shared_ptr<FecReceiveCounters> counters = std::make_shared<FecReceiveCounters>();
};

// What the lanes run over: the listener opens the control stream and the dialer accepts it; each
// writes one frame on it before the sender's lane starts (a ResumeState, then a Hello), as the
// sessions do; `send` carries the dialer's datagrams to the listener's `read`.
struct LanePath {
  transport::LinkPtr dialer;
  transport::LinkPtr listener;
  FecDatagramSend send;
  std::function<boost::asio::awaitable<std::expected<std::vector<std::vector<std::uint8_t>>, std::string>>()> read;
  std::shared_ptr<transport::QuicConnection> listener_connection;  // null: no round-trip estimate
};
LanePath quic_lane_path(testkit::LinkPair& pair);
LanePath memory_lane_path(const transport::testing::MemoryLinkPtr& dialer,
                          const transport::testing::MemoryLinkPtr& listener);

LaneRunResult run_lanes(runtime::Runtime& rt, const LanePath& path, const LaneRun& run);
inline LaneRunResult run_lanes(runtime::Runtime& rt, testkit::LinkPair& pair, const LaneRun& run) {
  return run_lanes(rt, quic_lane_path(pair), run);
}

}  // namespace nilvo::agent::testing
