#pragma once
// Keeping an HTTPS link's control stream talking, so that a peer that says nothing is noticed.
// A peer whose program is stopped (SIGSTOP, a debugger, a frozen machine) still has its kernel
// answer TCP: only the link's own traffic shows it is gone, as QUIC's probes do for a QUIC link.
//
// Each side writes a keep-alive on its control stream once at the start of the session and then
// whenever it has written nothing there for kKeepAliveIdle: a FecNack asking for nothing (kind 9,
// {"chunks":[]}). The control readers take keep-alives out of the stream (no reader of the session
// sees one). Once the peer has sent one, a reader whose link has brought nothing from it on any
// stream for kPeerSilenceLimit closes the link and fails as a TCP time-out does ("Connection
// timed out"): the session then ends as on a lost connection. A peer that sends none (an earlier build) is not
// watched: its silence may be its waiting.
//
//   auto keep_alive = spawn_control_keep_alive(ex, writer, link);   // aborted with the session
//   ControlWatch watch(link);
//   auto frame = co_await read_control_frame(reader, watch);   // reader: a shared LinkReader

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/control/control_writer.hpp"
#include "runtime/task.hpp"
#include "transport/frame.hpp"
#include "transport/link.hpp"

namespace nilvo::transport {
class HttpsLink;
}

namespace nilvo::agent {

inline constexpr std::chrono::seconds kKeepAliveIdle{2};
inline constexpr std::chrono::seconds kPeerSilenceLimit{6};

// A FecNack that asks for nothing.
bool is_keep_alive(const transport::ControlFrame& frame);

// Writes a keep-alive at once and then whenever the writer has been idle for kKeepAliveIdle,
// until the session aborts it or a write fails. An empty task for a link that is not an HTTPS link.
runtime::Task<void> spawn_control_keep_alive(const boost::asio::any_io_executor& ex, ControlWriterPtr writer,
                                             const transport::LinkPtr& link);

// What a control reader watches: the link's last sign of the peer, once the peer has shown it
// keeps the stream alive. Lives as long as the reader.
class ControlWatch {
 public:
  explicit ControlWatch(const transport::LinkPtr& link);
  bool watching() const { return https_ != nullptr && armed_; }
  void saw_keep_alive() { armed_ = true; }
  // How long the link has heard nothing of the peer.
  std::chrono::steady_clock::duration silent_for() const;
  // Closes the link of a peer given up for its silence: every wait on its end ends now.
  void give_up();

 private:
  transport::LinkPtr link_;  // kept alive with the reader
  const transport::HttpsLink* https_ = nullptr;
  bool armed_ = false;
};

// The next control frame that is not a keep-alive; fails as the stream does, or with
// "Connection timed out" once the watched peer has been silent for kPeerSilenceLimit.
boost::asio::awaitable<transport::IoResult<transport::ControlFrame>> read_control_frame(
    const std::shared_ptr<transport::LinkReader>& reader, ControlWatch& watch);

}  // namespace nilvo::agent
