#pragma once
// Data-stream acceptance and routing for files whose Hello carries a fileNonce: one
// StreamRouter per file accepts every bidirectional stream on the link, reads its 16-byte tag
// and hands the stream to whoever registered that tag, or parks it until someone does.
// Also: the per-file InFlightSet with claim_chunk/release_chunk, and the receiver's feature
// list.

#include "agent/base/hub_view.hpp"
#include "agent/sink/resume_journal.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "transport/link.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

namespace nilvo::agent {

using StreamTag = std::array<std::uint8_t, 16>;
using DataStream = transport::LinkReaderPtr;

class StreamRouter {
 public:
  // `link_watched`: the link's end will be told (link_has_ended), as spawn_stream_acceptor does.
  explicit StreamRouter(bool link_watched = false);
  // The queue of streams carrying `tag`, first those parked before the registration. A second
  // registration replaces the first (whose queue ends after what it holds).
  runtime::Receiver<DataStream> register_waiter(const StreamTag& tag);
  // Withdraws the registration (its queue ends once drained) and drops streams parked under
  // the tag.
  void unregister_waiter(const StreamTag& tag);
  // Hands a stream whose tag was read to its waiter, or parks it.
  void route(const StreamTag& tag, DataStream stream);
  std::size_t parked_count(const StreamTag& tag) const;
  // No more streams will come (the link stopped accepting): every registration's queue ends
  // once drained, and later registrations get only what was parked.
  void close();
  // Closed once the link whose streams come here has ended, for a router whose link is watched
  // (nothing is ever sent on it: a select waits for it with runtime::on_recv); nullptr otherwise.
  runtime::Receiver<std::monostate>* link_ended() { return link_watched_ ? &link_ended_rx_ : nullptr; }
  void link_has_ended() { link_ended_rx_.close(); }

 private:
  bool link_watched_ = false;
  runtime::Sender<std::monostate> link_ended_tx_;  // kept: the channel closes only when told
  runtime::Receiver<std::monostate> link_ended_rx_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::map<StreamTag, runtime::Sender<DataStream>> waiters_;
  std::map<StreamTag, std::vector<DataStream>> parked_;
};

using StreamRouterPtr = std::shared_ptr<StreamRouter>;

// The router with its acceptor task and the watch of the link's end (one for the router's whole
// life, not one per file); releasing the guard cancels both.
struct StreamAcceptor {
  StreamRouterPtr router;
  runtime::Task<void> task;
  runtime::Task<void> link_watch;

  StreamAcceptor() = default;
  StreamAcceptor(StreamAcceptor&&) noexcept = default;
  StreamAcceptor& operator=(StreamAcceptor&& o) noexcept {
    task.abort();
    link_watch.abort();
    router = std::move(o.router);
    task = std::move(o.task);
    link_watch = std::move(o.link_watch);
    return *this;
  }
  ~StreamAcceptor() {
    task.abort();
    link_watch.abort();
  }
};

StreamAcceptor spawn_stream_acceptor(boost::asio::any_io_executor ex, transport::LinkPtr link);
// The acceptor task: accept_bi in a loop, one routing task per stream; ends at the first
// failed accept, closing the router.
boost::asio::awaitable<void> accept_data_streams(transport::LinkPtr link, StreamRouterPtr router);
// Reads the 16-byte tag (no time limit) and routes; a stream that ends first is dropped.
boost::asio::awaitable<void> route_stream_by_tag(DataStream stream, StreamRouterPtr router);

inline runtime::Receiver<DataStream> register_stream_waiter(StreamRouter& r, const StreamTag& tag) {
  return r.register_waiter(tag);
}
inline void unregister_stream_waiter(StreamRouter& r, const StreamTag& tag) {
  r.unregister_waiter(tag);
}

// Chunk indices whose write-out job runs, one set per file. Lock order: this set's mutex
// before the journal's lock, never the reverse.
struct InFlightSet {
  std::mutex mutex;
  std::unordered_set<std::uint64_t> indices;
};
using InFlightSetPtr = std::shared_ptr<InFlightSet>;

// True (and the index recorded) when the chunk is neither in the journal nor in flight.
bool claim_chunk(InFlightSet& set, const ResumeJournal& journal, std::uint64_t index);
void release_chunk(InFlightSet& set, std::uint64_t index);

// "redial", "zstd", "lz4", "cv", "cvlayer", "fec", "st-invite" less the capabilities the hub
// disabled (asked of `hub` now).
std::vector<std::string> receiver_features(const HubView& hub);

// The 16 bytes of a fileNonce given as 32 hexadecimal digits (most significant first).
std::optional<StreamTag> stream_tag_from_nonce(std::string_view hex);

}  // namespace nilvo::agent
