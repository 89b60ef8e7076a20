#include "transport/bonded.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "runtime/events.hpp"
#include "transport/quic_link.hpp"

namespace nilvo::transport {

namespace {

constexpr std::string_view kSessionEnding = "session ending";

[[noreturn]] void no_subflow() {
  runtime::emit("quic", runtime::EventLevel::error, "internal error: BondedQuicConn needs >= 1 subflow");
  std::abort();
}

// A subflow is live while its connection has no close reason.
bool live(const quic::Connection& c) { return !c.close_reason().has_value(); }

// The dialer's first bidirectional stream on a connection: it opens the control stream first.
constexpr std::int64_t kControlStreamId = 0;

// Bidirectional accept task of one subflow. On subflow 0 it holds the control hand-off's
// sending end: the dialer's first stream there is the control stream and goes to the hand-off
// (dropped when the first accept_bi has already given up on it); every other stream goes into
// the merged queue. Streams are accepted in the order their first bytes arrive, so data streams
// opened right after the control stream can come first: the control stream is known by its id.
// Accept failures end the task silently.
asio::awaitable<void> accept_bi_task(quic::Connection conn, runtime::Sender<BiStream> bi_queue_tx,
                                     std::optional<runtime::OneshotSender<BiStream>> handoff) {
  while (handoff) {
    auto s = co_await conn.accept_bi();
    if (!s) co_return;  // the hand-off ends without a value
    if (s->recv.id() == kControlStreamId) {
      (void)handoff->send(to_link_stream(std::move(*s)));
      handoff.reset();
    } else if (!bi_queue_tx.try_send(to_link_stream(std::move(*s)))) {
      co_return;
    }
  }
  for (;;) {
    auto s = co_await conn.accept_bi();
    if (!s) co_return;
    // The queue is unbounded: the push never waits; it fails only once the consumer is gone.
    if (!bi_queue_tx.try_send(to_link_stream(std::move(*s)))) co_return;
  }
}

asio::awaitable<void> accept_uni_task(quic::Connection conn, runtime::Sender<LinkReaderPtr> uni_queue_tx) {
  for (;;) {
    auto s = co_await conn.accept_uni();
    if (!s) co_return;
    if (!uni_queue_tx.try_send(std::make_unique<QuicLinkReader>(std::move(*s)))) co_return;
  }
}

}  // namespace

BondedQuicLink::BondedQuicLink(quic::Connection control_conn, bool dialer, const asio::any_io_executor& ex)
    : control(std::move(control_conn)), is_dialer(dialer), ex_(ex) {}

std::shared_ptr<BondedQuicLink> bonded_dialer(std::vector<quic::Connection> conns,
                                              std::vector<quic::Endpoint> endpoints,
                                              std::vector<std::string> labels) {
  if (conns.empty()) no_subflow();
  std::shared_ptr<BondedQuicLink> link(new BondedQuicLink(conns.front(), true, {}));
  auto& lists = link->subflows;
  for (auto& l : labels) lists.sent.push_back(SubflowCounter{std::move(l)});
  lists.conns = std::move(conns);
  lists.endpoints = std::move(endpoints);
  // control_handoff stays Taken: the dialer never accepts. No task runs.
  return link;
}

std::shared_ptr<BondedQuicLink> bonded_listener(const asio::any_io_executor& ex,
                                                std::vector<quic::Connection> conns,
                                                std::vector<quic::Endpoint> endpoints) {
  if (conns.empty()) no_subflow();
  std::shared_ptr<BondedQuicLink> link(new BondedQuicLink(conns.front(), false, ex));
  auto [handoff_tx, handoff_rx] = runtime::oneshot<BiStream>();
  auto [btx, brx] = runtime::unbounded_channel<BiStream>();
  auto [utx, urx] = runtime::unbounded_channel<LinkReaderPtr>();
  link->bi_queue.emplace(std::move(brx));
  link->uni_queue.emplace(std::move(urx));
  link->bi_queue_tx.emplace(std::move(btx));
  link->uni_queue_tx.emplace(std::move(utx));
  link->control_handoff.value.state = ControlHandoff::Waiting{std::move(handoff_rx)};
  std::lock_guard lock(link->subflows_mutex);
  auto& lists = link->subflows;
  lists.conns = std::move(conns);
  lists.endpoints = std::move(endpoints);
  for (std::size_t i = 0; i < lists.conns.size(); ++i) {
    std::optional<runtime::OneshotSender<BiStream>> handoff;
    if (i == 0) handoff.emplace(std::move(handoff_tx));  // only subflow 0 hands over the control stream
    link->start_accept_tasks(lists, lists.conns[i], std::move(handoff));
  }
  return link;
}

void BondedQuicLink::start_accept_tasks(Subflows& locked, const quic::Connection& conn,
                                        std::optional<runtime::OneshotSender<BiStream>> handoff) {
  locked.tasks.push_back(runtime::spawn(ex_, accept_bi_task(conn, *bi_queue_tx, std::move(handoff))));
  locked.tasks.push_back(runtime::spawn(ex_, accept_uni_task(conn, *uni_queue_tx)));
}

void bond_subflow(const std::shared_ptr<BondedQuicLink>& link, quic::Connection conn,
                  quic::Endpoint endpoint, std::string label) {
  std::unique_lock lock(link->subflows_mutex);
  if (link->control.close_reason()) {
    // The link's session is over: the new connection is turned away, the link is unchanged.
    lock.unlock();
    conn.close(0, kSessionEnding);
    return;
  }
  auto& lists = link->subflows;
  lists.conns.push_back(conn);
  lists.endpoints.push_back(std::move(endpoint));
  if (link->is_dialer) {
    lists.sent.push_back(SubflowCounter{std::move(label)});
  } else if (link->bi_queue_tx && link->uni_queue_tx) {
    link->start_accept_tasks(lists, conn, std::nullopt);
  }
}

BondedQuicLink::~BondedQuicLink() {
  for (auto& t : subflows.tasks) t.abort();
}

std::optional<BondedQuicLink::Chosen> BondedQuicLink::choose_subflow() {
  std::lock_guard lock(subflows_mutex);
  const auto& conns = subflows.conns;
  const auto& sent = subflows.sent;
  auto pick = [&](std::size_t i) {
    Chosen c{conns[i], std::nullopt, i};
    if (i < sent.size()) c.counter = sent[i];
    return c;
  };
  const std::size_t n = conns.size();
  if (n > 1) {
    // Round robin over the extra subflows (slots 1 .. n-1); every probe advances the cursor.
    const std::uint64_t k = n - 1;
    for (std::uint64_t probe = 0; probe < k; ++probe) {
      const std::uint64_t c = next_subflow.fetch_add(1, std::memory_order_relaxed);
      const std::size_t i = static_cast<std::size_t>(c % k) + 1;
      if (live(conns[i])) return pick(i);
    }
  }
  if (live(conns[0])) return pick(0);  // the control subflow is the last resort
  return std::nullopt;
}

asio::awaitable<LinkResult<SlottedBiStream>> BondedQuicLink::open_on(Chosen chosen) {
  auto p = co_await chosen.conn.open_bi();
  if (!p) co_return std::unexpected(std::move(p.error()));
  BiStream s = to_link_stream(std::move(*p));
  if (chosen.counter) {
    s.writer = std::make_unique<CountingWriter>(std::move(s.writer), chosen.counter->bytes);
  }
  co_return SlottedBiStream{std::move(s.writer), std::move(s.reader), chosen.slot};
}

asio::awaitable<LinkResult<SlottedBiStream>> BondedQuicLink::open_bi_inner() {
  if (!is_dialer) co_return std::unexpected(std::string("open_bi on a listener BondedQuicConn"));
  std::optional<Chosen> chosen;
  if (!control_opened.exchange(true)) {
    // Exactly one open, the first, carries the control stream on subflow 0; never counted.
    chosen = Chosen{control, std::nullopt, 0};
  } else {
    chosen = choose_subflow();
    if (!chosen) co_return std::unexpected(std::string("all bonded QUIC subflows are closed"));
  }
  co_return co_await open_on(std::move(*chosen));
}

asio::awaitable<LinkResult<BiStream>> BondedQuicLink::open_bi() {
  auto s = co_await open_bi_inner();
  if (!s) co_return std::unexpected(std::move(s.error()));
  co_return BiStream{std::move(s->writer), std::move(s->reader)};
}

asio::awaitable<LinkResult<SlottedBiStream>> BondedQuicLink::open_bi_on(std::size_t slot) {
  if (!is_dialer) co_return std::unexpected(std::string("open_bi_on on a listener BondedQuicConn"));
  std::optional<Chosen> chosen;
  {
    std::lock_guard lock(subflows_mutex);
    const auto& conns = subflows.conns;
    if (slot < conns.size() && live(conns[slot])) {
      chosen = Chosen{conns[slot], std::nullopt, slot};
      if (slot < subflows.sent.size()) chosen->counter = subflows.sent[slot];
    }
  }
  if (!chosen) {
    co_return std::unexpected("subflow slot " + std::to_string(slot) + " is not live");
  }
  co_return co_await open_on(std::move(*chosen));
}

asio::awaitable<LinkResult<LinkWriterPtr>> BondedQuicLink::open_uni() {
  if (!is_dialer) co_return std::unexpected(std::string("open_uni on a listener BondedQuicConn"));
  // No control step: even the first unidirectional stream goes round robin, never counted.
  auto chosen = choose_subflow();
  if (!chosen) co_return std::unexpected(std::string("all bonded QUIC subflows are closed"));
  auto w = co_await chosen->conn.open_uni();
  if (!w) co_return std::unexpected(std::move(w.error()));
  co_return LinkWriterPtr(std::make_unique<QuicLinkWriter>(std::move(*w)));
}

asio::awaitable<LinkResult<BiStream>> BondedQuicLink::accept_bi() {
  if (is_dialer) co_return std::unexpected(std::string("accept_bi on a dialer BondedQuicConn"));
  {
    auto handoff_guard = co_await control_handoff.mutex.lock();
    auto old = std::exchange(control_handoff.value.state, ControlHandoff::Taken{});
    if (auto* waiting = std::get_if<ControlHandoff::Waiting>(&old)) {
      // The first accept returns the control stream, holding control_handoff while it waits;
      // a cancelled wait drops the receiving end and with it the control stream.
      auto stream = co_await waiting->control.recv();
      if (!stream) {
        co_return std::unexpected(std::string("control subflow closed before the control stream"));
      }
      co_return std::move(*stream);
    }
  }
  auto queue_guard = co_await bi_queue->mutex.lock();
  auto next = co_await bi_queue->value.recv();
  if (!next) co_return std::unexpected(std::string("all bonded QUIC subflows closed"));
  co_return std::move(*next);
}

asio::awaitable<LinkResult<LinkReaderPtr>> BondedQuicLink::accept_uni() {
  if (is_dialer) co_return std::unexpected(std::string("accept_uni on a dialer BondedQuicConn"));
  auto queue_guard = co_await uni_queue->mutex.lock();
  auto next = co_await uni_queue->value.recv();
  if (!next) co_return std::unexpected(std::string("all bonded QUIC subflows closed"));
  co_return std::move(*next);
}

asio::awaitable<void> BondedQuicLink::closed() { (void)co_await control.closed(); }

void BondedQuicLink::close(std::uint32_t code, std::span<const std::uint8_t> reason) {
  // Slot 0 first; subflows that have already ended are closed again without complaint.
  std::lock_guard lock(subflows_mutex);
  for (const auto& c : subflows.conns) c.close(code, reason);
}

// The control subflow's identity: sha256_hex of the peer's first certificate (absent without
// one), and export_sas_keying_material on its connection.
std::optional<std::string> BondedQuicLink::peer_fingerprint() const { return quic_peer_fingerprint(control); }

LinkResult<SasMaterial> BondedQuicLink::sas_keying_material() const {
  return quic_sas_keying_material(control);
}

std::vector<SubflowEntry> BondedQuicLink::subflow_list() const {
  std::lock_guard lock(subflows_mutex);
  std::vector<SubflowEntry> out;
  out.reserve(subflows.sent.size());
  for (const auto& s : subflows.sent) out.push_back({s.label, s.bytes->load(std::memory_order_relaxed)});
  return out;
}

std::size_t BondedQuicLink::lane_count() const {
  std::lock_guard lock(subflows_mutex);
  return subflows.conns.size();  // dead subflows included
}

std::shared_ptr<QuicConnection> BondedQuicLink::quic_connection() const {
  return std::make_shared<QuicConnection>(control);
}

}  // namespace nilvo::transport
