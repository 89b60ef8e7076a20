#pragma once
// The per-file sender: announces one file (Hello, optional CvLayer), reads the receiver's
// ResumeState, then sends the missing chunks over data streams run by subflow tasks (or hands
// the file to an FEC lane) while it reads Acks and the final Done from the control stream.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/control/control_writer.hpp"
#include "agent/control/messages.hpp"
#include "agent/progress/transfer_progress.hpp"
#include "agent/send/compress.hpp"
#include "agent/send/host_state.hpp"
#include "agent/send/schedule.hpp"
#include "runtime/channel.hpp"
#include "transport/link.hpp"

namespace nilvo::agent {

using SendResult = std::expected<void, std::string>;

// The receive half of the control stream, as frames read by the session's control reader task
// (so that no wait of a caller ever loses bytes of a half-read frame). A read error is the last
// item.
using ControlInbox = runtime::Receiver<transport::IoResult<transport::ControlFrame>>;
// Whether a read error of the control stream is its orderly end: the receiver ended its side.
bool is_control_end(const transport::IoError& e);

// Tells the receiver why this side ends (a ProtoError), ends this side of the control stream and
// gives the receiver the time to read it before the link goes (a QUIC link closed at once drops
// what it had not sent): until the receiver ends its side too, or 3 s.
boost::asio::awaitable<void> tell_receiver_and_drain(ControlWriter& writer, ControlInbox& control, ProtoError error);

// A Select the receiver wrote while a file is being sent (it asked ahead): nothing when it is kept
// for the session to serve after the file, else the text the file ends with, the receiver told
// why the Select is refused.
using SelectAhead = std::function<boost::asio::awaitable<std::optional<std::string>>(std::string body)>;

// What the FEC lane of one file gets.
struct FecSendArgs {
  std::shared_ptr<transport::QuicConnection> connection;
  std::array<std::uint8_t, 16> file_nonce{};
  std::size_t workers = 1;
  FileSchedulePtr schedule;  // its queue and remaining_chunks
  ChunkSourcePtr source;
  FileManifest manifest;
  std::shared_ptr<TransferProgress> progress;
  ControlInbox* control = nullptr;
  SelectAhead on_select;  // may be empty: a Select is then ignored
};
// The FEC lane: success when the receiver's Done reports the file good; "__nilvo_paused__" when
// it paused; any other text is the file's failure.
using FecSendLane = std::function<boost::asio::awaitable<SendResult>(FecSendArgs)>;

// Told the chunk size and data-stream count of a file once its Hello is written.
using FileHelloHook = std::function<void(std::uint64_t chunk_size, std::uint64_t streams)>;

struct SendFileInputs {
  transport::LinkPtr link;
  FileManifest manifest;
  ChunkSourcePtr source;
  ControlWriterPtr control_writer;
  ControlInbox* control = nullptr;
  std::string transfer_id;
  std::uint64_t streams_per_subflow = 8;
  std::uint32_t file_index = 0;
  std::shared_ptr<const std::vector<Hash32>> chaining_values;  // none from the daemon's session
  std::shared_ptr<TransferProgress> progress;
  SubflowTablePtr subflow_table;
  bool peer_redial = false;
  bool peer_cv = false;
  bool fec_wanted = false;
  FecSendLane fec_lane;  // empty: no FEC lane in this build, files never use one
  Codec codec = Codec::None;
  std::uint8_t preset = 0;
  FileHelloHook on_hello;  // may be empty
  // Whether the file is still offered (its catalog entry was not taken out); empty: always. A
  // file taken off the offer is no longer sent: its receiver is given a moment to pause it (it
  // sees the new catalog), then its data streams are stopped.
  std::function<bool()> offered;
  // The path the file was hashed from and what it was then (an empty path: never checked). Before
  // its Hello the file is checked against it as its first chunk is read (source_now): a file that
  // changed since ends send_file with kSourceChangedMarker before anything of it is written, and
  // one deleted meanwhile (its descriptor still reads what was hashed) is told to
  // `on_source_deleted` (may be empty) and sent. Asked again when the receiver finds a chunk that
  // does not match.
  SourceOrigin origin;
  std::function<void()> on_source_deleted;
  // A Select that comes while the file is sent (empty: the file ends with "expected ResumeState"
  // before its ResumeState, and it is ignored after).
  SelectAhead on_select;
};

// The text send_file ends with when the file changed after it was hashed for the offer, found
// before its Hello: nothing of it reached the receiver, and the session hashes it again.
inline constexpr std::string_view kSourceChangedMarker = "__nilvo_source_changed__";

// Per-file decisions (no I/O): number of data streams and the modes of the Hello.
struct FileDecisions {
  std::size_t file_lanes = 1;
  std::size_t stream_cap = 1;
  std::size_t total_streams = 1;
  bool cv = false;
  bool fec = false;
  bool cv_layer = false;
  Codec codec = Codec::None;
};
// `max_datagram` is the link's maximum datagram payload (nullopt: no QUIC connection or no
// datagrams); `has_nonce` whether the peer offered redial.
FileDecisions decide_file(const SendFileInputs& in, bool has_nonce,
                          std::optional<std::size_t> max_datagram, std::size_t lane_count);
// floor(256 MiB / (2 x chunk size)) clamped to 1..32.
std::size_t stream_cap_for(std::int64_t chunk_size);

boost::asio::awaitable<SendResult> send_file(SendFileInputs in);

// One speed-test stream: `count` bytes of 0x5A in 256 KiB writes, then finish.
boost::asio::awaitable<void> speedtest_filler_writer(std::shared_ptr<TransferProgress> progress,
                                                     transport::LinkWriterPtr writer,
                                                     std::uint64_t count);

}  // namespace nilvo::agent
