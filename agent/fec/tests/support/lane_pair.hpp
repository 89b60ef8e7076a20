#pragma once
// Both FEC lanes of one file over a QUIC link pair: the receiver's Acks and FecNacks travel on a
// control stream of the link, the symbols as datagrams. The sender lane is stopped once the
// receiving lane has ended (the file receiver's Done is not part of this).
#include "agent/fec/fec_receive.hpp"
#include "agent/fec/fec_send.hpp"
#include "runtime/runtime.hpp"
#include "tests/testkit/link_pair.hpp"

#include <filesystem>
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

LaneRunResult run_lanes(runtime::Runtime& rt, testkit::LinkPair& pair, const LaneRun& run);

}  // namespace nilvo::agent::testing
