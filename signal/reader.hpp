#pragma once
// The reader tasks of a hub connection. signal_reader_task turns what the hub sends into
// SignalEvents (binary frames into RelayData), keeps the connection's TURN and limits slots
// and the process-wide notice cells (signal/cells.hpp) up to date, drops unreadable messages
// silently, and stops at a close frame, the end of the stream, a read error, or when the
// events' receiving side is gone. It never writes and never closes. tag_sub_reader_task is
// the tag inbox's reduced reader: the first Limits to a one-shot, tag events to their own
// queue, everything else ignored.

#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "signal/event.hpp"
#include "signal/hub_socket.hpp"
#include "signal/notices.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace nilvo::signal {

// A mutex-guarded optional value shared between a reader and its client handle.
template <class T>
class Slot {
 public:
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

struct ConnectionSlots {
  Slot<TurnConfig> turn;  // the last readable "turn"
  Slot<Limits> limits;    // the last readable "limits" of this connection
};

// What one text frame means to the reader; nullopt: dropped or consumed. Updates `slots`
// and the process-wide cells as the message type requires.
std::optional<SignalEvent> dispatch_text(std::string_view text, ConnectionSlots& slots);

// Run it on read.executor().
boost::asio::awaitable<void> signal_reader_task(WsReadHalf read, runtime::Sender<SignalEvent> events,
                                                std::shared_ptr<ConnectionSlots> slots);

boost::asio::awaitable<void> tag_sub_reader_task(WsReadHalf read,
                                                 runtime::Sender<TagEvent> tag_events,
                                                 runtime::OneshotSender<Limits> first_limits);

}  // namespace nilvo::signal
