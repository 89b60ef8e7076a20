#include "transport/bonded.hpp"

#include <cstdio>
#include <cstdlib>

#include "transport/quic_link.hpp"

namespace nilvo::transport {

namespace {

constexpr std::string_view kSessionEnding = "session ending";

[[noreturn]] void no_subflow() {
  std::fputs("internal error: BondedQuicConn needs >= 1 subflow\n", stderr);
  std::abort();
}

bool live(const quic::Connection& c) { return !c.close_reason().has_value(); }

// Accept task of one subflow for bidirectional streams; on subflow 0 the first stream is the
// control stream and goes to the one-shot hand-off.
asio::awaitable<void> accept_bi_task(quic::Connection conn, runtime::Sender<BiStream> tx,
                                     std::optional<runtime::OneshotSender<BiStream>> control) {
  if (control) {
    auto first = co_await conn.accept_bi();
    if (!first) co_return;  // the hand-off ends without a value
    (void)control->send(to_link_stream(std::move(*first)));
    control.reset();
  }
  for (;;) {
    auto s = co_await conn.accept_bi();
    if (!s) co_return;
    BiStream pair = to_link_stream(std::move(*s));
    auto sent = co_await tx.send(std::move(pair));
    if (!sent) co_return;  // the consumer is gone
  }
}

asio::awaitable<void> accept_uni_task(quic::Connection conn, runtime::Sender<LinkReaderPtr> tx) {
  for (;;) {
    auto s = co_await conn.accept_uni();
    if (!s) co_return;
    LinkReaderPtr reader = std::make_unique<QuicLinkReader>(std::move(*s));
    auto sent = co_await tx.send(std::move(reader));
    if (!sent) co_return;
  }
}

}  // namespace

std::shared_ptr<BondedQuicConn> bonded_dialer(std::vector<quic::Connection> conns,
                                              std::vector<quic::Endpoint> endpoints,
                                              std::vector<std::string> labels) {
  if (conns.empty()) no_subflow();
  std::shared_ptr<BondedQuicConn> link(new BondedQuicConn());
  link->control_ = conns.front();
  for (auto& l : labels) link->sent_.push_back(SubflowCounter{std::move(l)});
  link->conns_ = std::move(conns);
  link->endpoints_ = std::move(endpoints);
  link->is_dialer_ = true;
  return link;
}

std::shared_ptr<BondedQuicConn> bonded_listener(const asio::any_io_executor& ex,
                                                std::vector<quic::Connection> conns,
                                                std::vector<quic::Endpoint> endpoints) {
  if (conns.empty()) no_subflow();
  std::shared_ptr<BondedQuicConn> link(new BondedQuicConn());
  link->ex_ = ex;
  link->control_ = conns.front();
  auto [btx, brx] = runtime::unbounded_channel<BiStream>();
  auto [utx, urx] = runtime::unbounded_channel<LinkReaderPtr>();
  link->bi_tx_.emplace(std::move(btx));
  link->bi_rx_.emplace(std::move(brx));
  link->uni_tx_.emplace(std::move(utx));
  link->uni_rx_.emplace(std::move(urx));
  link->conns_ = std::move(conns);
  link->endpoints_ = std::move(endpoints);
  std::lock_guard lock(link->subflows_);
  for (std::size_t i = 0; i < link->conns_.size(); ++i) {
    link->start_accept_tasks_locked(link->conns_[i], i == 0);
  }
  return link;
}

void BondedQuicConn::start_accept_tasks_locked(const quic::Connection& conn, bool control) {
  std::optional<runtime::OneshotSender<BiStream>> handoff;
  if (control) {
    auto [tx, rx] = runtime::oneshot<BiStream>();
    handoff.emplace(std::move(tx));
    control_rx_.emplace(std::move(rx));
  }
  tasks_.push_back(runtime::spawn(ex_, accept_bi_task(conn, *bi_tx_, std::move(handoff))));
  tasks_.push_back(runtime::spawn(ex_, accept_uni_task(conn, *uni_tx_)));
}

void bond_subflow(const std::shared_ptr<BondedQuicConn>& link, quic::Connection conn,
                  quic::Endpoint endpoint, std::string label) {
  std::unique_lock lock(link->subflows_);
  if (link->control_.close_reason()) {
    lock.unlock();
    conn.close(0, kSessionEnding);
    return;
  }
  link->conns_.push_back(conn);
  link->endpoints_.push_back(std::move(endpoint));
  if (link->is_dialer_) {
    link->sent_.push_back(SubflowCounter{std::move(label)});
  } else if (link->bi_tx_ && link->uni_tx_) {
    link->start_accept_tasks_locked(conn, false);
  }
}

BondedQuicConn::~BondedQuicConn() {
  for (auto& t : tasks_) t.abort();
}

std::optional<BondedQuicConn::Chosen> BondedQuicConn::choose_subflow() {
  std::lock_guard lock(subflows_);
  const std::size_t n = conns_.size();
  auto pick = [&](std::size_t i) {
    Chosen c{conns_[i], std::nullopt, i};
    if (i < sent_.size()) c.counter = sent_[i];
    return c;
  };
  if (n > 1) {
    const std::uint64_t k = n - 1;
    for (std::uint64_t probe = 0; probe < k; ++probe) {
      const std::uint64_t c = next_subflow_.fetch_add(1, std::memory_order_relaxed);
      const std::size_t i = static_cast<std::size_t>(c % k) + 1;
      if (live(conns_[i])) return pick(i);
    }
  }
  if (live(conns_[0])) return pick(0);
  return std::nullopt;
}

asio::awaitable<LinkResult<SlottedBiStream>> BondedQuicConn::open_on(Chosen chosen) {
  auto p = co_await chosen.conn.open_bi();
  if (!p) co_return std::unexpected(std::move(p.error()));
  BiStream s = to_link_stream(std::move(*p));
  if (chosen.counter) {
    s.writer = std::make_unique<CountingWriter>(std::move(s.writer), chosen.counter->bytes);
  }
  co_return SlottedBiStream{std::move(s.writer), std::move(s.reader), chosen.slot};
}

asio::awaitable<LinkResult<SlottedBiStream>> BondedQuicConn::open_bi_inner() {
  if (!is_dialer_) co_return std::unexpected(std::string("open_bi on a listener BondedQuicConn"));
  std::optional<Chosen> chosen;
  if (!control_opened_.exchange(true)) {
    chosen = Chosen{control_, std::nullopt, 0};  // the control stream: never counted
  } else {
    chosen = choose_subflow();
    if (!chosen) co_return std::unexpected(std::string("all bonded QUIC subflows are closed"));
  }
  co_return co_await open_on(std::move(*chosen));
}

asio::awaitable<LinkResult<BiStream>> BondedQuicConn::open_bi() {
  auto s = co_await open_bi_inner();
  if (!s) co_return std::unexpected(std::move(s.error()));
  co_return BiStream{std::move(s->writer), std::move(s->reader)};
}

asio::awaitable<LinkResult<SlottedBiStream>> BondedQuicConn::open_bi_on(std::size_t slot) {
  if (!is_dialer_) co_return std::unexpected(std::string("open_bi_on on a listener BondedQuicConn"));
  std::optional<Chosen> chosen;
  {
    std::lock_guard lock(subflows_);
    if (slot < conns_.size() && live(conns_[slot])) {
      chosen = Chosen{conns_[slot], std::nullopt, slot};
      if (slot < sent_.size()) chosen->counter = sent_[slot];
    }
  }
  if (!chosen) {
    co_return std::unexpected("subflow slot " + std::to_string(slot) + " is not live");
  }
  co_return co_await open_on(std::move(*chosen));
}

asio::awaitable<LinkResult<LinkWriterPtr>> BondedQuicConn::open_uni() {
  if (!is_dialer_) co_return std::unexpected(std::string("open_uni on a listener BondedQuicConn"));
  auto chosen = choose_subflow();
  if (!chosen) co_return std::unexpected(std::string("all bonded QUIC subflows are closed"));
  auto w = co_await chosen->conn.open_uni();
  if (!w) co_return std::unexpected(std::move(w.error()));
  co_return LinkWriterPtr(std::make_unique<QuicLinkWriter>(std::move(*w)));
}

asio::awaitable<LinkResult<BiStream>> BondedQuicConn::accept_bi() {
  if (is_dialer_) co_return std::unexpected(std::string("accept_bi on a dialer BondedQuicConn"));
  {
    auto handoff = co_await control_handoff_.lock();
    std::optional<runtime::OneshotReceiver<BiStream>> waiting = std::move(control_rx_);
    control_rx_.reset();
    if (waiting) {
      // The first accept returns the control stream; a cancelled wait drops it.
      auto control = co_await waiting->recv();
      if (!control) {
        co_return std::unexpected(std::string("control subflow closed before the control stream"));
      }
      co_return std::move(*control);
    }
  }
  auto guard = co_await bi_queue_.lock();
  auto next = co_await bi_rx_->recv();
  if (!next) co_return std::unexpected(std::string("all bonded QUIC subflows closed"));
  co_return std::move(*next);
}

asio::awaitable<LinkResult<LinkReaderPtr>> BondedQuicConn::accept_uni() {
  if (is_dialer_) co_return std::unexpected(std::string("accept_uni on a dialer BondedQuicConn"));
  auto guard = co_await uni_queue_.lock();
  auto next = co_await uni_rx_->recv();
  if (!next) co_return std::unexpected(std::string("all bonded QUIC subflows closed"));
  co_return std::move(*next);
}

asio::awaitable<void> BondedQuicConn::closed() { (void)co_await control_.closed(); }

void BondedQuicConn::close(std::uint32_t code, std::span<const std::uint8_t> reason) {
  std::lock_guard lock(subflows_);
  for (const auto& c : conns_) c.close(code, reason);
}

std::optional<std::string> BondedQuicConn::peer_fingerprint() const {
  return quic_peer_fingerprint(control_);
}

LinkResult<SasMaterial> BondedQuicConn::sas_keying_material() const {
  return quic_sas_keying_material(control_);
}

std::vector<SubflowEntry> BondedQuicConn::subflow_list() const {
  std::lock_guard lock(subflows_);
  std::vector<SubflowEntry> out;
  out.reserve(sent_.size());
  for (const auto& s : sent_) out.push_back({s.label, s.bytes->load(std::memory_order_relaxed)});
  return out;
}

std::size_t BondedQuicConn::lane_count() const {
  std::lock_guard lock(subflows_);
  return conns_.size();
}

std::shared_ptr<QuicConnection> BondedQuicConn::quic_connection() const {
  return std::make_shared<QuicConnection>(control_);
}

}  // namespace nilvo::transport
