#include "agent/sink/stream_router.hpp"

#include "runtime/executor.hpp"
#include "core/crypto.hpp"
#include "transport/byte_stream.hpp"

namespace nilvo::agent {

StreamRouter::StreamRouter(bool link_watched) : link_watched_(link_watched) {
  auto [tx, rx] = runtime::channel<std::monostate>(1);
  link_ended_tx_ = std::move(tx);
  link_ended_rx_ = std::move(rx);
}

runtime::Receiver<DataStream> StreamRouter::register_waiter(const StreamTag& tag) {
  auto [tx, rx] = runtime::unbounded_channel<DataStream>();
  runtime::Sender<DataStream> replaced;
  {
    std::lock_guard lock(mutex_);
    if (auto it = parked_.find(tag); it != parked_.end()) {
      for (auto& s : it->second) (void)tx.try_send(std::move(s));
      parked_.erase(it);
    }
    if (closed_) return std::move(rx);  // `tx` ends the queue after the parked streams
    auto& slot = waiters_[tag];
    replaced = std::move(slot);
    slot = std::move(tx);
  }
  return std::move(rx);  // `replaced` is released here, after the lock
}

void StreamRouter::unregister_waiter(const StreamTag& tag) {
  runtime::Sender<DataStream> waiter;
  std::vector<DataStream> dropped;
  {
    std::lock_guard lock(mutex_);
    if (auto it = waiters_.find(tag); it != waiters_.end()) {
      waiter = std::move(it->second);
      waiters_.erase(it);
    }
    if (auto it = parked_.find(tag); it != parked_.end()) {
      dropped = std::move(it->second);
      parked_.erase(it);
    }
  }
}

void StreamRouter::route(const StreamTag& tag, DataStream stream) {
  std::optional<DataStream> refused;
  {
    std::lock_guard lock(mutex_);
    if (auto it = waiters_.find(tag); it != waiters_.end()) {
      auto sent = it->second.try_send(std::move(stream));
      if (!sent) refused.emplace(std::move(sent.error().value));
      return;
    }
    parked_[tag].push_back(std::move(stream));
  }
}

void StreamRouter::close() {
  std::map<StreamTag, runtime::Sender<DataStream>> ended;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ended = std::move(waiters_);
    waiters_.clear();
  }
}

std::size_t StreamRouter::parked_count(const StreamTag& tag) const {
  std::lock_guard lock(mutex_);
  auto it = parked_.find(tag);
  return it == parked_.end() ? 0 : it->second.size();
}

boost::asio::awaitable<void> route_stream_by_tag(DataStream stream, StreamRouterPtr router) {
  StreamTag tag{};
  auto read = transport::read_exact(*stream, std::span<std::uint8_t>(tag));
  auto ok = co_await std::move(read);
  if (!ok) co_return;
  router->route(tag, std::move(stream));
}

boost::asio::awaitable<void> accept_data_streams(transport::LinkPtr link, StreamRouterPtr router) {
  // Each stream's tag is read by a task of its own, so that a stream slow to bring its tag holds
  // up no other; the tasks share this one's strand (a tag read is a short wait, not work), so
  // an accepted stream's hand-over to its tag reader wakes no other thread.
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto accept = link->accept_bi();
    auto bi = co_await std::move(accept);
    if (!bi) {
      router->close();
      co_return;
    }
    bi->writer.reset();  // the receiver never writes on a data stream
    runtime::spawn_detached(ex, route_stream_by_tag(std::move(bi->reader), router));
  }
}

namespace {

// Tells the router once the link has ended; nothing when stopped first.
boost::asio::awaitable<void> watch_link_end(transport::LinkPtr link, StreamRouterPtr router) {
  auto waiting = link->closed();
  co_await std::move(waiting);
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  if (cs.cancelled() == boost::asio::cancellation_type::none) router->link_has_ended();
}

}  // namespace

StreamAcceptor spawn_stream_acceptor(boost::asio::any_io_executor ex, transport::LinkPtr link) {
  StreamAcceptor a;
  a.router = std::make_shared<StreamRouter>(true);
  auto home = runtime::unstranded(std::move(ex));
  a.link_watch = runtime::spawn(home, watch_link_end(link, a.router));
  a.task = runtime::spawn(home, accept_data_streams(std::move(link), a.router));
  return a;
}

bool claim_chunk(InFlightSet& set, const ResumeJournal& journal, std::uint64_t index) {
  std::lock_guard lock(set.mutex);
  if (index <= static_cast<std::uint64_t>(INT64_MAX) &&
      bitmap_is_marked(journal, static_cast<std::int64_t>(index))) {
    return false;
  }
  return set.indices.insert(index).second;
}

void release_chunk(InFlightSet& set, std::uint64_t index) {
  std::lock_guard lock(set.mutex);
  set.indices.erase(index);
}

std::vector<std::string> receiver_features(const HubView& hub) {
  return without_disabled_caps(hub, {"redial", "zstd", "lz4", "cv", "cvlayer", "fec", "st-invite"});
}

std::optional<StreamTag> stream_tag_from_nonce(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  auto bytes = core::hex_decode(hex);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  StreamTag tag;
  std::copy(bytes->begin(), bytes->end(), tag.begin());
  return tag;
}

}  // namespace nilvo::agent
