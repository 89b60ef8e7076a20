#pragma once
// The receiving FEC lane of one file: reads the link's datagrams, decodes each chunk with
// RaptorQ, writes and marks it, acknowledges it, and asks every 300 ms for more symbols of the
// chunks that stalled. Failures go to the file's FailureSlot.
#include "agent/control/control_writer.hpp"
#include "agent/control/messages.hpp"
#include "agent/fec/fec_decoders.hpp"
#include "agent/progress/transfer_progress.hpp"
#include "agent/sink/chunk_commit.hpp"
#include "agent/sink/chunk_reader.hpp"
#include "agent/sink/stream_router.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>

namespace nilvo::transport {
class QuicConnection;
}

namespace nilvo::agent {

inline constexpr std::chrono::milliseconds kFecTick{300};
// A sender that answers this file's requests with datagrams of another file (or of no FEC
// lane): once nothing of this file has come for this long (at most the lane's time-out) while
// at least kFecForeignCount such datagrams came after the lane's first request, the lane ends.
// What the previous file left in flight arrives before any request.
inline constexpr std::chrono::seconds kFecForeignWait{5};
inline constexpr std::uint64_t kFecForeignCount = 16;

// What one receiving lane did, for its caller's diagnostics.
struct FecReceiveCounters {
  std::atomic<std::uint64_t> datagrams{0};  // datagrams read
  std::atomic<std::uint64_t> chunks{0};     // chunks decoded and written
  std::atomic<std::uint64_t> nacks{0};      // FecNack frames sent
  std::atomic<std::uint64_t> asked{0};      // symbols asked for in them
};

struct FecReceiveInputs {
  FileManifest manifest;
  std::shared_ptr<transport::QuicConnection> connection;
  // The lane's datagram source, a batch of one or more datagrams per call; empty:
  // connection->read_datagrams().
  std::function<boost::asio::awaitable<std::expected<std::vector<std::vector<std::uint8_t>>, std::string>>()>
      read_datagrams;
  FileNonce nonce{};
  PartialWriterPtr file;
  ResumeJournalPtr journal;
  InFlightSetPtr in_flight;
  ChunkValues cv_layer;  // the sender's chunk values when at hand: every chunk is checked
  CvTablePtr cv_table;   // may be null
  TransferProgressPtr progress;
  ControlWriterPtr control;
  FailureSlotPtr failure;
  DoneSignalPtr done;
  // Polled at every event and tick: true once a pause was asked for (or its channel closed).
  std::function<bool()> pause_requested;
  std::uint64_t timeout_secs = 90;
  std::int64_t stop_after = 0;  // NILVO_TEST_STOP_AFTER_CHUNKS; <= 0: off
  std::shared_ptr<FecReceiveCounters> counters;  // may be null
};

// Writes a decoded chunk: positional write, chaining value (checked against the chunk values
// when given, stored in the table when there is one), journal mark. Blocking.
std::expected<ChunkTimings, core::ProtoError> fec_write_chunk(std::span<const std::uint8_t> bytes,
                                                               PartialWriter& file, ResumeJournal& journal,
                                                               std::uint64_t index, std::uint64_t chunk_size,
                                                               const ChunkValues& cv_layer, CvTable* cv_table);

// True when the lane ended on a pause request.
boost::asio::awaitable<bool> fec_receive(FecReceiveInputs in);

}  // namespace nilvo::agent
