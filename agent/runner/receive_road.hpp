#pragma once
// The receiving road of a front end that joins a room: the reconnecting attempt loop
// (agent/runner/connect_ladder.hpp: the SAS gate on the first link, the pinned fingerprint on
// every later one, transient failures retried with jittered back-off) around one receiving
// session per link (agent/runner/receiver_run.hpp), to which it hands the front end's download
// requests and pause signals.
//
// The front end's channels (join_channels: requests 64, pauses 8) live as long as the road; each
// link's session gets channels of its own. When every request sender is gone (the front end let
// the transfer go), the session of the current link gets one pause signal and its request
// channel closes, and every later link is drained the same way at once.
//
// When the front end lets the transfer go while no session runs (still waiting for the sender,
// or backing off after a lost link), the road ends at once, with success: nothing waits for a
// sender that nobody will receive from any more.
//
// With `end_when_whole` (and a board) the road lets the transfer go by itself once every file the
// sender offers is saved: the session of the current link ends as when the front end lets go
// (the sender reads the last Done and this side's end, its send complete), and the road with it.
//
// With a board (agent/runner/receive_board.hpp) the road keeps each offered file's state there:
// the requests, pauses and saved files as they happen (each change told to `on_files`), the file
// being received at every tick, and, after a lost link, the files still queued asked of the next
// session.
//
// What the road reports: its connection events (Connecting, Connected, ConnectionLost: the
// ReconnectInputs' event sink), the session's records (the update task: "catalog",
// "fileReady"; or the observers, each link's session in turn), and, every tick while it runs,
// a ReceiveTick (the notices and the counters).

#include "agent/base/conn_config.hpp"
#include "agent/progress/rate_sampler.hpp"
#include "agent/progress/transfer_progress.hpp"
#include "agent/recv/receiver_hooks.hpp"
#include "agent/recv/receiver_main.hpp"
#include "agent/runner/connect_ladder.hpp"
#include "agent/runner/link_usage.hpp"
#include "agent/runner/receive_board.hpp"
#include "agent/sink/sink.hpp"
#include "runtime/channel.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::agent {

inline constexpr std::size_t kJoinRequestCapacity = 64;
inline constexpr std::size_t kJoinPauseCapacity = 8;

// Catalog indices to download; the one-element list {kSpeedTestRequest} asks for a peer speed test.
using DownloadRequest = std::vector<std::uint64_t>;

// The front end's two channels into a receiving road: the senders stay with the front end, the
// receivers go to the road.
struct JoinChannels {
  runtime::Sender<DownloadRequest> requests;
  runtime::Sender<PauseRequest> pauses;
  runtime::Receiver<DownloadRequest> request_rx;
  runtime::Receiver<PauseRequest> pause_rx;
};
JoinChannels join_channels();

// What one tick shows of the transfer.
struct ReceiveSample {
  enum class Kind : std::uint8_t {
    Downloading,      // files move: the counters, the smoothed rate, the bottleneck
    SpeedTest,        // a peer speed test runs: its bytes and rate
    SpeedTestResult,  // a speed test's result, told once: bytes_per_sec (its best), transfer_bytes and elapsed_ms (all it moved, and how long it took)
  };
  Kind kind = Kind::Downloading;
  std::string file_name{};
  std::int64_t total_bytes = 0;     // the file being received (0 between two queued files)
  std::int64_t transfer_bytes = 0;
  std::int64_t total_chunks = 0;
  std::int64_t done_chunks = 0;
  // Smoothed, of the bytes that came over the link: bytes a resumed file already held are not
  // counted, and the rate goes on over the files of a queue instead of starting again at each.
  double bytes_per_sec = 0;
  std::int64_t elapsed_ms = 0;  // since the road started
  std::optional<std::string> bottleneck{};  // bottleneck_name of the receiver's verdict
  std::optional<std::uint64_t> file_index{};  // the file being received
  BoardTotals totals{};         // with a board: the whole of what was asked for
  std::int64_t stalled_ms = 0;  // how long nothing came although a file is asked for
  std::int64_t resumed_bytes = 0;  // what the file being received already held when it began
};
struct ReceiveTick {
  std::vector<std::string> notices;     // taken from the progress record
  std::optional<ReceiveSample> sample;  // none: nothing to show this tick
};

// The ticks' state: the smoothed rate, the last time bytes came, and the last speed-test result
// told. `moved_before`: the record's usage_bytes at the start.
class ReceiveMeter {
 public:
  explicit ReceiveMeter(std::chrono::steady_clock::time_point start, std::uint64_t moved_before = 0);
  // With a board: its file being received is set from the record, and its totals are told.
  // `linked`: a link's session runs; the time without one (waiting for the sender to come back)
  // is no transfer time.
  ReceiveTick tick(TransferProgress& progress, std::chrono::steady_clock::time_point now,
                   ReceiveBoard* board = nullptr, bool linked = true);

 private:
  std::chrono::steady_clock::time_point start_;
  // The transfer's own time: the ticks while files move, not the waits for a sender, the
  // security code, a choice or a resume.
  std::chrono::steady_clock::time_point last_tick_;
  std::chrono::steady_clock::duration moving_{};
  RateSampler rate_;
  std::uint64_t last_result_ = 0;
  std::uint64_t last_moved_ = 0;
  std::chrono::steady_clock::time_point moved_at_;
};

struct ReceiveRoadInputs {
  ReconnectInputs reconnect;  // config, code, policy, progress, events and connector (role: receiver)
  SinkPtr sink;
  SessionUpdateTask updates;  // the session's "catalog" and "fileReady" records
  ReceiverObservers observers{};  // handed to every link's session; empty: none
  // Called with each link that passed its checks, before its session starts.
  std::function<void(const SessionLink&)> on_link;
  LinkUsagePtr usage;  // optional: one usage report per link, ended with the road
  runtime::Receiver<DownloadRequest> requests;
  runtime::Receiver<PauseRequest> pauses;
  std::chrono::milliseconds tick{250};
  std::function<void(ReceiveTick)> on_tick;  // empty: no ticks
  std::shared_ptr<ReceiveBoard> board;       // optional
  // The files whose state a request, a pause or a lost link changed (with a board).
  std::function<void(std::vector<BoardFile>)> on_files;
  // How often the road looks whether the front end let the transfer go while no session runs.
  std::chrono::milliseconds release_check{250};
  // Ends the road once the board holds every offered file saved (with a board).
  bool end_when_whole = false;
};

boost::asio::awaitable<std::expected<void, std::string>> receive_with_reconnect(ReceiveRoadInputs in);

}  // namespace nilvo::agent
