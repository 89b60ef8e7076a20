/*
 * Runs a link in which each stream beyond the control pair is a TLS connection of its own, split
 * into a writer and a reader. On the dialer, open_bi hands out the control pair first, then uses a
 * relayed dial, a pooled connection or a fresh dial on a chosen lane; the listener receives its
 * streams from queues. Writers on a known lane are wrapped to count bytes, and readers to note
 * when the peer was last heard. The warm pool is shared with the background dials of
 * https_lane_task under the pool's mutex, and top_up_warm_pool counts entries and running dials
 * together against its target.
 */
#include "transport/https_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/executor.hpp"
#include "transport/https_dial.hpp"
#include "transport/settings.hpp"

namespace nilvo::transport {

namespace {

// write, flush and shutdown return the half's own awaitable without a coroutine frame here, so the
// writer has to stay alive until the returned awaitable has finished. finish and shutdown do the
// same thing on TLS.
class TlsLinkWriter final : public LinkWriter {
 public:
  TlsLinkWriter(TlsWriteHalf half, std::shared_ptr<void> permit)
      : half_(std::move(half)), permit_(std::move(permit)) {}
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> buf) override {
    return half_.write_some(buf);
  }
  asio::awaitable<IoResult<void>> flush() override { return half_.flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { return half_.shutdown(); }
  asio::awaitable<IoResult<void>> finish() override { return half_.shutdown(); }

 private:
  TlsWriteHalf half_;
  // Held only for its lifetime. The reader of the same stream holds the same permit, so it is
  // released when both halves are gone, not when the first one is.
  std::shared_ptr<void> permit_;
};

class TlsLinkReader final : public LinkReader {
 public:
  TlsLinkReader(TlsReadHalf half, std::shared_ptr<void> permit)
      : half_(std::move(half)), permit_(std::move(permit)) {}
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    return half_.read_some(buf);
  }

 private:
  TlsReadHalf half_;
  std::shared_ptr<void> permit_;
};

// Notes the instant of every read that brought bytes: the last sign of the peer.
class HeardReader final : public LinkReader {
 public:
  HeardReader(LinkReaderPtr inner, std::shared_ptr<std::atomic<std::int64_t>> heard)
      : inner_(std::move(inner)), heard_(std::move(heard)) {}
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    auto n = co_await inner_->read(buf);
    // Errors and reads of zero bytes, such as the end of the stream, are no sign of the peer and
    // leave the time as it was.
    if (n && *n > 0) heard_->store(steady_ticks(), std::memory_order_relaxed);
    co_return n;
  }
  static std::int64_t steady_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

 private:
  LinkReaderPtr inner_;
  std::shared_ptr<std::atomic<std::int64_t>> heard_;
};

}  // namespace

BiStream split_tls_stream(TlsStream stream, std::shared_ptr<void> permit) {
  auto [r, w] = std::move(stream).split();
  return BiStream{std::make_unique<TlsLinkWriter>(std::move(w), permit),
                  std::make_unique<TlsLinkReader>(std::move(r), std::move(permit))};
}

// --- CountingWriter ---------------------------------------------------------------------------

asio::awaitable<IoResult<std::size_t>> CountingWriter::write(std::span<const std::uint8_t> buf) {
  auto n = co_await inner_->write(buf);
  // Counts what the inner writer accepted, not what was offered: if it takes 400 of 1000 bytes,
  // 400 are added, and the caller's retry adds the rest.
  if (n) count_->fetch_add(*n, std::memory_order_relaxed);
  co_return n;
}

// --- HttpsLink --------------------------------------------------------------------------------

HttpsLink::HttpsLink(HttpsLinkParts p)
    : role_(p.role),
      fingerprint_(std::move(p.fingerprint)),
      tasks_(std::move(p.tasks)),
      lanes_(std::move(p.lanes)),
      token_(p.token),
      relayed_(p.relayed),
      peer_addr_(p.peer_addr),
      keying_material_(p.keying_material),
      executor_(std::move(p.executor)),
      dialer_(std::move(p.dialer)),
      listener_(std::move(p.listener)),
      control_pair_(std::move(p.control_pair)) {
  // The control connection already uses interface 0, so with two or more interfaces the round
  // starts one turn later. Without a boost the first data connection then goes to lane 1.
  next_lane_.store(role_ == LinkRole::Dialer && dialer_.interfaces.size() >= 2 ? 1 : 0);
  // Counts the link's creation as the first sign of the peer, so heard_ago gives a sensible age
  // before anything has been read.
  heard_->store(HeardReader::steady_ticks());
}

LinkReaderPtr HttpsLink::heard(LinkReaderPtr reader) const {
  if (!reader) return reader;
  // The reader shares ownership of the time stamp, so it may outlive the link.
  return std::make_unique<HeardReader>(std::move(reader), heard_);
}

std::chrono::steady_clock::duration HttpsLink::heard_ago() const {
  const auto last = std::chrono::steady_clock::duration(heard_->load(std::memory_order_relaxed));
  return std::max(std::chrono::steady_clock::now().time_since_epoch() - last, std::chrono::steady_clock::duration::zero());
}

HttpsLink::~HttpsLink() {
  for (auto& t : tasks_) t.abort();
}

asio::awaitable<std::optional<BiStream>> HttpsLink::take_control_pair() {
  auto guard = co_await control_mutex_.lock();
  std::optional<BiStream> out;
  // swap leaves control_pair_ empty, so a second caller gets nullopt. Moving out of the optional
  // would leave it engaged, holding a pair of null pointers.
  out.swap(control_pair_);
  co_return out;
}

std::uint16_t HttpsLink::take_bi_slot() {
  std::uint16_t slot = next_bi_slot_.fetch_add(1, std::memory_order_relaxed);
  // Slot 0 with the bi kind means the control connection, so a data stream must not carry it. When
  // the 16-bit number wraps, 65535 is followed by 1.
  if (slot == 0) slot = next_bi_slot_.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

std::shared_ptr<std::atomic<std::uint64_t>> HttpsLink::counter_for(const std::string& label) const {
  for (const auto& l : lanes_)
    if (l.label == label) return l.bytes;
  return nullptr;
}

LinkWriterPtr HttpsLink::counted(LinkWriterPtr w, std::size_t lane) const {
  // Also covers a link without interfaces, where callers pass lane 0: the writer comes back
  // unwrapped and its bytes are not counted.
  if (lane >= dialer_.interfaces.size()) return w;
  auto c = counter_for(dialer_.interfaces[lane].label());
  if (!c) return w;
  return std::make_unique<CountingWriter>(std::move(w), std::move(c));
}

std::optional<std::size_t> HttpsLink::choose_lane() {
  const auto n = dialer_.interfaces.size();
  // nullopt tells the caller to dial unpinned. It also keeps lane_position from dividing by zero
  // when there is no boost.
  if (n == 0) return std::nullopt;
  const auto c = next_lane_.fetch_add(1, std::memory_order_relaxed);
  return lane_position(c, n, lane0_boost());
}

std::optional<WarmConnection> HttpsLink::take_warm_connection() {
  if (!dialer_.warm_pool) return std::nullopt;
  std::lock_guard lock(dialer_.warm_pool->mutex);
  auto& e = dialer_.warm_pool->entries;
  const auto now = std::chrono::steady_clock::now();
  // Takes from the back, where https_lane_task adds, so the connection pooled last is tried first.
  // Stale ones met on the way are dropped, and if none is fresh the pool ends up empty.
  while (!e.empty()) {
    WarmConnection w = std::move(e.back());
    e.pop_back();
    if (now - w.dialed_at <= kWarmFreshness) return w;
  }
  return std::nullopt;
}

std::size_t HttpsLink::warm_pool_size() const {
  if (!dialer_.warm_pool) return 0;
  std::lock_guard lock(dialer_.warm_pool->mutex);
  return dialer_.warm_pool->entries.size();
}

asio::awaitable<LinkResult<BiStream>> HttpsLink::open_bi() {
  auto r = co_await open_bi_inner();
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return BiStream{std::move(r->writer), std::move(r->reader)};
}

asio::awaitable<LinkResult<SlottedBiStream>> HttpsLink::open_bi_inner() {
  auto r = co_await open_bi_unheard();
  if (r) r->reader = heard(std::move(r->reader));
  co_return r;
}

asio::awaitable<LinkResult<SlottedBiStream>> HttpsLink::open_bi_unheard() {
  // The control pair goes to whoever asks first, through open_bi or accept_bi and on either side,
  // so this check has to stand before the role check.
  if (auto cp = co_await take_control_pair())
    co_return SlottedBiStream{std::move(cp->writer), std::move(cp->reader), 0};
  if (role_ == LinkRole::Listener)
    co_return std::unexpected(
        std::string("https: open_bi is not supported on the listener (receiver) side"));

  const std::uint16_t slot = take_bi_slot();
  DataConnRequest req{dialer_.dial_addr, dialer_.tls_config, dialer_.server_name, token_,
                      std::nullopt, false, kPreambleKindBi, slot};
  if (relayed_) {
    auto s = co_await dial_relayed_data_connection(std::move(req));
    if (!s) co_return std::unexpected(std::move(s.error()));
    auto bi = split_tls_stream(std::move(*s));
    co_return SlottedBiStream{std::move(bi.writer), std::move(bi.reader), 0};
  }

  if (auto warm = take_warm_connection()) {
    const auto pre = LinkPreamble::data(slot, token_);
    if (auto ok = co_await write_link_preamble(warm->stream, pre); ok) {
      std::size_t lane = 0;
      if (warm->label) {
        // The pool keeps a label, not an index, so the lane is looked up again. The first
        // interface with that label wins, and lane 0 stands if none matches.
        for (std::size_t i = 0; i < dialer_.interfaces.size(); ++i) {
          if (dialer_.interfaces[i].label() == *warm->label) {
            lane = i;
            break;
          }
        }
      }
      // The pool stays at the size last asked for, so that a connection taken now is dialed
      // again while it is in use, not when the next stream is wanted (a folder of small files
      // opens one stream per file).
      top_up_warm_pool();
      auto bi = split_tls_stream(std::move(warm->stream));
      LinkWriterPtr w = std::move(bi.writer);
      if (warm->label) {
        if (auto c = counter_for(*warm->label)) w = std::make_unique<CountingWriter>(std::move(w), c);
      }
      co_return SlottedBiStream{std::move(w), std::move(bi.reader), lane};
    }
    // A pooled connection that went bad is dropped silently; dial anew with the same slot.
  } else if (warm_target_.load() > 0) {
    // Counts as a miss only if a pool was asked for and had nothing fresh. A pooled connection
    // whose preamble write failed does not come here.
    note_warm_pool_miss();
  }

  auto pos = choose_lane();
  if (pos) {
    req.iface = dialer_.interfaces[*pos];
    req.secondary = *pos != 0;
  }
  auto s = co_await dial_data_connection(std::move(req));
  if (!s) co_return std::unexpected(std::move(s.error()));
  auto bi = split_tls_stream(std::move(*s));
  const std::size_t lane = pos.value_or(0);
  co_return SlottedBiStream{counted(std::move(bi.writer), lane), std::move(bi.reader), lane};
}

// The caller names the lane, so the control pair, the warm pool and the round-robin counter are
// all left alone. A relayed link is refused because its dials are not pinned to an interface.
asio::awaitable<LinkResult<SlottedBiStream>> HttpsLink::open_bi_on(std::size_t n) {
  if (role_ == LinkRole::Listener)
    co_return std::unexpected(
        std::string("https: open_bi_on is not supported on the listener (receiver) side"));
  if (relayed_ || n >= dialer_.interfaces.size())
    co_return std::unexpected("https: no bonded interface at slot " + std::to_string(n));
  const std::uint16_t slot = take_bi_slot();
  DataConnRequest req{dialer_.dial_addr, dialer_.tls_config, dialer_.server_name, token_,
                      dialer_.interfaces[n],  n != 0, kPreambleKindBi, slot};
  auto s = co_await dial_data_connection(std::move(req));
  if (!s) co_return std::unexpected(std::move(s.error()));
  auto bi = split_tls_stream(std::move(*s));
  co_return SlottedBiStream{counted(std::move(bi.writer), n), heard(std::move(bi.reader)), n};
}

asio::awaitable<LinkResult<LinkWriterPtr>> HttpsLink::open_uni() {
  if (role_ == LinkRole::Listener)
    co_return std::unexpected(
        std::string("https: open_uni is not supported on the listener (receiver) side"));
  // Uni streams number their slots apart from bi streams and may use 0, since the kind byte alone
  // tells them from the control connection.
  const std::uint16_t slot = next_uni_slot_.fetch_add(1, std::memory_order_relaxed);
  DataConnRequest req{dialer_.dial_addr, dialer_.tls_config, dialer_.server_name, token_,
                      std::nullopt, false, kPreambleKindUni, slot};
  // Starts as an error so that no TlsStream has to be made up first; one of the two branches
  // replaces it.
  std::expected<TlsStream, std::string> s = std::unexpected(std::string());
  if (relayed_) {
    s = co_await dial_relayed_data_connection(std::move(req));
  } else {
    s = co_await dial_data_connection(std::move(req));
  }
  if (!s) co_return std::unexpected(std::move(s.error()));
  auto bi = split_tls_stream(std::move(*s));
  co_return std::move(bi.writer);
}

asio::awaitable<LinkResult<BiStream>> HttpsLink::accept_bi() {
  if (auto cp = co_await take_control_pair()) {
    cp->reader = heard(std::move(cp->reader));
    co_return std::move(*cp);
  }
  if (role_ == LinkRole::Dialer)
    co_return std::unexpected(
        std::string("https: accept_bi is not supported on the dialer (sender) side"));
  // The guard is held across recv, so concurrent callers wait their turn and one at a time reads
  // the queue. An empty item means that the queue has closed.
  auto guard = co_await bi_mutex_.lock();
  auto item = co_await listener_.bi_queue.recv();
  if (!item) co_return std::unexpected(std::string("https: connection closed"));
  item->reader = heard(std::move(item->reader));
  co_return std::move(*item);
}

asio::awaitable<LinkResult<LinkReaderPtr>> HttpsLink::accept_uni() {
  if (role_ == LinkRole::Dialer)
    co_return std::unexpected(
        std::string("https: accept_uni is not supported on the dialer (sender) side"));
  auto guard = co_await uni_mutex_.lock();
  auto item = co_await listener_.uni_queue.recv();
  if (!item) co_return std::unexpected(std::string("https: connection closed"));
  co_return heard(std::move(*item));
}

asio::awaitable<void> HttpsLink::closed() {
  auto rx = closed_.first.subscribe();
  // The value is checked before waiting, so a close that came before this call ends the loop at
  // once instead of waiting for a change that has already happened.
  while (!rx.borrow()) {
    if (!co_await rx.changed()) co_return;  // the link is gone
  }
}

void HttpsLink::close(std::uint32_t, std::span<const std::uint8_t>) { closed_.first.send(true); }

std::vector<SubflowEntry> HttpsLink::subflow_list() const {
  std::vector<SubflowEntry> out;
  out.reserve(lanes_.size());
  for (const auto& l : lanes_) out.push_back({l.label, l.bytes->load(std::memory_order_relaxed)});
  return out;
}

std::size_t HttpsLink::lane_count() const {
  if (role_ == LinkRole::Listener || relayed_) return 1;
  return std::max<std::size_t>(1, dialer_.interfaces.size());
}

void HttpsLink::start_background_tasks(std::size_t n) {
  if (role_ == LinkRole::Listener || relayed_ || !dialer_.warm_pool) return;
  warm_target_.store(std::min(n, kWarmPoolCapacity));
  top_up_warm_pool();
}

void HttpsLink::note_warm_pool_miss() {
  // The first miss is the transfer's first stream racing its own dial; a second one means the
  // streams come faster than one dial at a time can follow.
  if (warm_misses_.fetch_add(1) + 1 < 2) return;
  // top_up_warm_pool uses the larger of target and floor, so from here on a later
  // start_background_tasks with a smaller n no longer takes the pool below this depth.
  warm_floor_.store(kWarmBurstDepth);
  top_up_warm_pool();
}

void HttpsLink::top_up_warm_pool() {
  if (role_ == LinkRole::Listener || relayed_ || !dialer_.warm_pool) return;
  const std::size_t target = std::min(std::max(warm_target_.load(), warm_floor_.load()), kWarmPoolCapacity);
  std::size_t k = 0;
  {
    std::lock_guard lock(dialer_.warm_pool->mutex);
    auto& e = dialer_.warm_pool->entries;
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(e, [&](const WarmConnection& w) { return now - w.dialed_at > kWarmFreshness; });
    // Dials under way count as if they were pooled, and the missing ones are reserved before the
    // lock is released, so a top-up running at the same time does not start them again. With
    // target 8, 3 fresh entries and 2 dials running, k is 5, dialing becomes 5 and the loop starts
    // 3. Each https_lane_task takes its own one off again.
    k = e.size() + dialer_.warm_pool->dialing;
    if (k < target) dialer_.warm_pool->dialing += target - k;
  }
  // Each dial takes its own turn from choose_lane, so pooled connections spread over the lanes
  // like fresh ones. Without interfaces the label stays empty and the bytes go uncounted. The task
  // shares ownership of the pool, so it can finish after the link is gone.
  while (k < target) {
    std::optional<EgressInterface> iface;
    std::optional<std::string> label;
    bool secondary = false;
    if (auto pos = choose_lane()) {
      iface = dialer_.interfaces[*pos];
      label = iface->label();
      secondary = *pos != 0;
    }
    // Each dial on a strand of its own over the runtime's executor: on the control
    // connection's strand its TLS handshake would hold up the control stream (and every
    // connection dialed after it would run on that strand too).
    asio::co_spawn(runtime::make_strand_of(runtime::unstranded(executor_)),
                   https_lane_task(std::move(iface), std::move(label), secondary,
                                   dialer_.dial_addr, dialer_.server_name, dialer_.tls_config,
                                   dialer_.warm_pool),
                   asio::detached);
    ++k;
  }
}

}  // namespace nilvo::transport
