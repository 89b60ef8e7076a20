#pragma once
// The outbox of one hub session: a bounded queue (256 frames) that only the session's writer
// task drains into the WebSocket. Producers (the session's own loop, its peer's loop, tag
// pushes, delayed relay deliveries) try to enqueue: a full or closed queue drops the frame
// silently; only the session's own loop may wait for room (send). A Close frame (only the hub's own admission makes one) ends the session: its
// text is written, then the WebSocket closes. The writer takes what is queued together: a run
// of frames of one kind goes out in one gathered socket write.

#include "net/websocket.hpp"
#include "runtime/channel.hpp"
#include "signal-server/rendezvous/frame_pool.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace nilvo::signal_server {

inline constexpr std::size_t kOutboxCapacity = 256;
// The most frames and payload bytes the writer puts into one write.
inline constexpr std::size_t kWriteBatchFrames = 32;
inline constexpr std::size_t kWriteBatchBytes = 512 * 1024;

struct OutFrame {
  enum class Kind : std::uint8_t { Text = 0, Binary = 1, Close = 2 };
  Kind kind = Kind::Text;
  std::string payload;
  // Where the payload's buffer goes once written (a relayed message's sender's pool), if anywhere.
  std::shared_ptr<FramePool> pool;

  static OutFrame text(std::string s) { return OutFrame{Kind::Text, std::move(s), nullptr}; }
  static OutFrame binary(std::string s) { return OutFrame{Kind::Binary, std::move(s), nullptr}; }
  // `last_text` (when not empty), then the end of the session.
  static OutFrame close(std::string last_text) { return OutFrame{Kind::Close, std::move(last_text), nullptr}; }
};

// A sending handle on a session's outbox that does not keep it open (a peer's kept route to
// it): once the session's writer has ended or its last SessionOutbox has gone, frames put here
// are dropped.
class WeakOutbox {
 public:
  WeakOutbox() = default;
  // Enqueues without waiting; false when the frame was dropped (full, closed or none).
  bool put(OutFrame frame) const;

 private:
  friend class SessionOutbox;
  explicit WeakOutbox(runtime::WeakSender<OutFrame> tx) : tx_(std::move(tx)) {}
  runtime::WeakSender<OutFrame> tx_;
};

// A sending handle of one session's outbox. Copies share the queue; `same_queue` tells whether
// two handles belong to the same session.
class SessionOutbox {
 public:
  SessionOutbox() = default;
  // The outbox and its reading end (for the writer task).
  static std::pair<SessionOutbox, runtime::Receiver<OutFrame>> create();

  // Enqueues without waiting; false when the frame was dropped (full or closed).
  bool put(OutFrame frame) const;
  bool put_text(std::string text) const { return put(OutFrame::text(std::move(text))); }
  // Enqueues, waiting while the queue is full (for frames that must not be dropped, such as a
  // subscriber's replayed backlog); false once the writer has ended.
  boost::asio::awaitable<bool> send(OutFrame frame) const;
  // The writer has ended (its reading end is gone) or every handle was dropped.
  bool closed() const;
  bool same_queue(const SessionOutbox& other) const { return id_ == other.id_; }
  // Since when the session has been alone in its room, as the room table marks it when its
  // members change (none: paired, or in no room).
  void mark_alone(bool alone) const;
  std::optional<std::chrono::steady_clock::time_point> alone_since() const;
  bool valid() const { return id_ != nullptr; }
  WeakOutbox weak() const { return id_ ? WeakOutbox(tx_.weak()) : WeakOutbox(); }
  void reset() {
    tx_.reset();
    id_.reset();
  }

 private:
  // What the handles of one session share besides the queue.
  struct Shared {
    std::atomic<std::chrono::steady_clock::rep> alone_since{kNotAlone};
  };
  static constexpr auto kNotAlone = std::numeric_limits<std::chrono::steady_clock::rep>::min();

  mutable runtime::Sender<OutFrame> tx_;
  std::shared_ptr<Shared> id_;
};

// How long the hub waits for a client's reply to its closing handshake (after a refusal or at
// a session's end) before it drops the connection: a client that never answers must not hold
// a descriptor for the whole handshake time-out.
inline constexpr std::chrono::milliseconds kCloseReplyGrace{1000};

// The time a session has to join a room or subscribe to tag events, shared by its loop (which
// marks it met) and its writer (which ends the session when it runs out first).
struct JoinDeadline {
  explicit JoinDeadline(std::chrono::steady_clock::time_point a) : at(a) {}
  const std::chrono::steady_clock::time_point at;
  std::atomic<bool> met{false};
};

// The writer task of a session: writes every frame in queue order as one message; when the
// queue has ended, a write fails, a Close frame comes or `join` runs out unmet, it closes the
// WebSocket (waiting `kCloseReplyGrace` at most for the reply) and ends (dropping the reading
// end, which closes the queue for every producer). The session's reading then fails, which ends
// its loop. `first`, when given, is a frame already taken from the queue: it goes first.
boost::asio::awaitable<void> hub_ws_writer(runtime::Receiver<OutFrame> rx,
                                           std::shared_ptr<net::WebSocketConn> ws,
                                           std::shared_ptr<const JoinDeadline> join = nullptr,
                                           std::optional<OutFrame> first = std::nullopt);

}  // namespace nilvo::signal_server
