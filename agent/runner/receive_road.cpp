#include "agent/runner/receive_road.hpp"

#include "agent/progress/bottleneck.hpp"
#include "agent/runner/ledger_record.hpp"
#include "agent/runner/receiver_run.hpp"
#include "agent/runner/transfer_notices.hpp"
#include "runtime/clock.hpp"
#include "runtime/free_memory.hpp"
#include "runtime/select.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <utility>
#include <variant>

namespace nilvo::agent {

namespace asio = boost::asio;

namespace {

// What the front end sends, shared by the links of one road, and the board it keeps.
struct FrontChannels {
  runtime::Receiver<DownloadRequest> requests;
  runtime::Receiver<PauseRequest> pauses;
  bool pauses_open = true;
  std::atomic<bool> draining{false};  // every request sender is gone
  std::atomic<bool> in_session{false};
  std::shared_ptr<ReceiveBoard> board;
  std::function<void(std::vector<BoardFile>)> on_files;
  TransferProgressPtr progress;
  // Saved files the sender has not confirmed: a link lost before it did is reconnected, and the
  // next one tells it (agent/recv/held_files.hpp).
  HeldFilesPtr held = std::make_shared<HeldFiles>();
  // The last session ended only because the sender had not confirmed a saved file, with nothing
  // else asked for: the receive is whole, whatever the links made to tell the sender meet.
  std::atomic<bool> only_telling{false};
  // Every offered file is saved and the road ends by itself then: the board's word, to the
  // session's forwarding (which lets the transfer go as the front end would).
  bool end_when_whole = false;
  runtime::Sender<bool> whole_tx;
  runtime::Receiver<bool> whole_rx;

  FrontChannels() {
    auto [tx, rx] = runtime::channel<bool>(1);
    whole_tx = std::move(tx);
    whole_rx = std::move(rx);
  }

  void tell(const std::vector<std::uint64_t>& changed) const {
    if (changed.empty() || !board || !on_files) return;
    on_files(board->files(changed));
  }
  std::uint64_t current() const { return progress ? progress->current_index.load() : 0; }
};

// The channels from the road to one link's receiving session.
struct LinkChannels {
  std::optional<runtime::Sender<std::vector<std::uint64_t>>> requests;
  runtime::Sender<PauseRequest> pauses;
};

asio::awaitable<void> pause_session(LinkChannels& link, PauseRequest pause = {}) {
  auto pausing = link.pauses.send(std::move(pause));
  (void)co_await std::move(pausing);
}

// The ticket a pause of the file being received carries to the session: what the file keeps
// goes on the board (and to the front end's views) before the asker hears it.
class BoardPauseTicket final : public PauseTicket {
 public:
  BoardPauseTicket(const FrontChannels& front, std::uint64_t index, PauseTicketPtr asker)
      : board_(front.board), on_files_(front.on_files), index_(index), asker_(std::move(asker)) {}
  void kept(std::uint64_t bytes) override {
    if (auto changed = board_->kept(index_, bytes); !changed.empty() && on_files_) on_files_(board_->files(changed));
    if (asker_) asker_->kept(bytes);
  }

 private:
  std::shared_ptr<ReceiveBoard> board_;
  std::function<void(std::vector<BoardFile>)> on_files_;
  std::uint64_t index_;
  PauseTicketPtr asker_;
};

// A pause from the front end, as its session gets it. With a board, only a file being received
// has something to stop: a pause of a queued file (or of none) is over at once, and its asker's
// ticket goes with it.
PauseRequest link_pause(FrontChannels& front, PauseRequest asked) {
  if (!front.board) return asked;
  const std::uint64_t current = front.current();
  // A whole pause: everything asked for becomes paused; the session lets go of its queue.
  if (asked.whole) {
    front.tell(front.board->pause_all());
    if (current == 0) return PauseRequest{nullptr, true};
    return PauseRequest{std::make_shared<BoardPauseTicket>(front, current - 1, std::move(asked.ticket)), true};
  }
  auto changed = front.board->pause(current);
  front.tell(changed);
  if (current == 0 || changed.empty()) return {};
  return PauseRequest{std::make_shared<BoardPauseTicket>(front, changed.front(), std::move(asked.ticket))};
}

// Every request sender is gone: one pause signal, then the session's request channel closes.
asio::awaitable<void> drain(LinkChannels& link) {
  auto pausing = pause_session(link);
  co_await std::move(pausing);
  link.requests.reset();
}

// Hands the front end's requests and pauses to the session until it ends.
asio::awaitable<SessionResult> forward_until_end(FrontChannels& front, LinkChannels& link,
                                                 runtime::Receiver<SessionResult>& ended) {
  using runtime::on_recv;
  if (front.draining) {
    auto draining = drain(link);
    co_await std::move(draining);
  } else if (front.board) {
    // A new link after a lost one: the files still asked for are asked of its session.
    if (auto queued = front.board->queue(); !queued.empty()) {
      auto asking = link.requests->send(std::move(queued));
      (void)co_await std::move(asking);
    }
  }
  for (;;) {
    if (front.draining) {
      auto waiting = ended.recv();
      auto r = co_await std::move(waiting);
      co_return r ? std::move(*r) : SessionResult{};
    }
    std::variant<std::optional<SessionResult>, std::optional<DownloadRequest>, std::optional<PauseRequest>,
                 std::optional<bool>>
        next;
    if (front.pauses_open) {
      auto selecting =
          runtime::select(on_recv(ended), on_recv(front.requests), on_recv(front.pauses), on_recv(front.whole_rx));
      next = co_await std::move(selecting);
    } else {
      auto selecting = runtime::select(on_recv(ended), on_recv(front.requests), on_recv(front.whole_rx));
      auto three = co_await std::move(selecting);
      if (three.index() == 0) next.emplace<0>(std::move(std::get<0>(three)));
      else if (three.index() == 1) next.emplace<1>(std::move(std::get<1>(three)));
      else next.emplace<3>(std::move(std::get<2>(three)));
    }
    if (next.index() == 0) {
      auto& r = std::get<0>(next);
      co_return r ? std::move(*r) : SessionResult{};
    }
    if (next.index() == 3) {
      // Every offered file is saved: the transfer is let go, as by a front end that is done.
      front.draining = true;
      auto draining = drain(link);
      co_await std::move(draining);
      continue;
    }
    if (next.index() == 1) {
      auto& request = std::get<1>(next);
      if (!request) {
        front.draining = true;
        auto draining = drain(link);
        co_await std::move(draining);
        continue;
      }
      if (front.board) front.tell(front.board->request(*request));
      // A request that finds the session gone is dropped.
      auto sending = link.requests->send(std::move(*request));
      (void)co_await std::move(sending);
      continue;
    }
    auto& pause = std::get<2>(next);
    if (!pause) {
      front.pauses_open = false;
      continue;
    }
    auto pausing = pause_session(link, link_pause(front, std::move(*pause)));
    co_await std::move(pausing);
  }
}

// The session's records, kept on the board before the front end hears of them; a saved file
// that makes the receive whole tells the forwarding, when the road ends by itself then.
SessionUpdateTask board_updates(std::shared_ptr<ReceiveBoard> board, SessionUpdateTask updates,
                                std::shared_ptr<FrontChannels> front) {
  if (!board) return updates;
  return [board, updates = std::move(updates), front](SessionUpdate u) -> asio::awaitable<void> {
    if (u.state == "catalog") {
      board->catalog(u.files);
    } else if (u.state == "fileReady" && u.file_index) {
      board->ready(*u.file_index, u.bytes, u.rate, u.file_name);
      if (front->end_when_whole && board->whole()) (void)front->whole_tx.try_send(true);
    }
    if (!updates) co_return;
    auto applying = updates(std::move(u));
    co_await std::move(applying);
  };
}

// Ends once the front end has let the transfer go while no session runs (checked every `period`).
asio::awaitable<void> released_between_sessions(std::shared_ptr<FrontChannels> front, std::chrono::milliseconds period) {
  for (;;) {
    if (!front->in_session && (front->draining || front->requests.is_closed())) co_return;
    auto sleeping = runtime::sleep_for(period);
    co_await std::move(sleeping);
  }
}

// The ledger row of one link's receive, as the command line keeps one, when files came over it:
// written once, at the end of the link's session or, when the front end stops the receive (its
// task is aborted and unwinds), as the session's frame goes.
class LinkTransferRow {
 public:
  LinkTransferRow(const SessionLink& link, TransferProgressPtr progress, TransferShapePtr admitted)
      : link_(link), progress_(std::move(progress)), admitted_(std::move(admitted)), start_(runtime::now()) {}
  LinkTransferRow(const LinkTransferRow&) = delete;
  LinkTransferRow& operator=(const LinkTransferRow&) = delete;
  ~LinkTransferRow() {
    try {
      record();
    } catch (...) {
      // Unwinding from an abort: a row that cannot be built is not kept.
    }
  }
  void record() {
    auto progress = std::exchange(progress_, nullptr);
    if (!progress || admitted_->max_chunk_size.load() == 0) return;
    const double secs = std::chrono::duration<double>(runtime::now() - start_).count();
    finish_transfer(link_, *progress, secs, false, admitted_->max_chunk_size.load(), admitted_->data_streams.load());
  }

 private:
  const SessionLink& link_;
  TransferProgressPtr progress_;
  TransferShapePtr admitted_;
  runtime::SteadyTime start_;
};

// The work on one confirmed link: its receiving session, fed from the front end's channels.
AttemptBody session_body(std::shared_ptr<FrontChannels> front, const ReceiveRoadInputs& in) {
  return [front, sink = in.sink, updates = board_updates(in.board, in.updates, front), observers = in.observers, on_link = in.on_link,
          progress = in.reconnect.progress, links = std::make_shared<std::size_t>(0)](SessionLink& link) -> asio::awaitable<AttemptResult> {
    const bool reconnected = (*links)++ > 0;
    if (on_link) on_link(link);
    front->in_session = true;
    struct Leaving {
      FrontChannels& front;
      ~Leaving() {
        front.in_session = false;
        if (front.board) front.tell(front.board->link_lost());
      }
    } leaving{*front};
    auto ex = co_await asio::this_coro::executor;
    auto admitted = std::make_shared<TransferShape>();
    LinkTransferRow row(link, progress, admitted);
    auto [ended_tx, ended_rx] = runtime::channel<SessionResult>(1);
    auto run = start_receiver_session(
        ex, {.sink = sink,
             .link = link.link,
             .hub = link.hub,
             .progress = progress,
             .updates = updates,
             .observers = observers,
             .ended = [tx = std::move(ended_tx)](SessionResult result) mutable -> asio::awaitable<void> {
               auto sending = tx.send(std::move(result));
               (void)co_await std::move(sending);
             },
             .admitted = admitted,
             .held = front->held,
             .catalog_wait = reconnected ? std::optional(kReconnectCatalogWait) : std::nullopt});
    LinkChannels channels{std::move(run.requests), std::move(run.pauses)};
    auto forwarding = forward_until_end(*front, channels, ended_rx);
    auto result = co_await std::move(forwarding);
    front->only_telling =
        !result && is_unconfirmed_error(result.error()) && (!front->board || front->board->queue().empty());
    channels.requests.reset();
    auto joining = run.task.join();
    (void)co_await std::move(joining);
    row.record();
    // The receiving session reports texts, the sender's words among them.
    co_return core::classed_by_words(std::move(result));
  };
}

// Every tick, from at once, until the road ends (which cancels it). While no link's session
// runs (the road waits for the sender, or backs off after a lost link) nothing moves: a tick
// then tells only its notices.
asio::awaitable<void> run_ticker(std::chrono::milliseconds period, std::function<void(ReceiveTick)> on_tick,
                                 TransferProgressPtr progress, std::shared_ptr<ReceiveBoard> board,
                                 std::shared_ptr<const FrontChannels> front) {
  ReceiveMeter meter(runtime::now(), progress->usage_bytes.load());
  for (;;) {
    const bool linked = front->in_session.load();
    auto tick = meter.tick(*progress, runtime::now(), board.get(), linked);
    if (!linked && tick.sample && tick.sample->kind == ReceiveSample::Kind::Downloading) {
      tick.sample.reset();
    }
    on_tick(std::move(tick));
    auto sleeping = runtime::sleep_for(period);
    co_await std::move(sleeping);
  }
}

asio::awaitable<SessionResult> reconnect_loop(ReceiveRoadInputs in, std::shared_ptr<FrontChannels> front) {
  using namespace asio::experimental::awaitable_operators;
  in.reconnect.role = 1;
  front->requests = std::move(in.requests);
  front->pauses = std::move(in.pauses);
  front->board = in.board;
  front->on_files = in.on_files;
  front->progress = in.reconnect.progress;
  front->end_when_whole = in.end_when_whole && in.board;
  AttemptBody body = session_body(front, in);
  if (in.usage) body = with_link_usage(std::move(body), in.usage);
  auto released = released_between_sessions(front, in.release_check);
  auto reconnecting = run_reconnecting(std::move(in.reconnect), std::move(body));
  auto either = std::move(released) || std::move(reconnecting);
  auto ended = co_await std::move(either);
  if (ended.index() == 0) co_return SessionResult{};
  auto result = std::get<1>(std::move(ended));
  if (!result && front->only_telling) co_return SessionResult{};
  if (!result) co_return std::unexpected(std::move(result.error().text));
  co_return SessionResult{};
}

}  // namespace

JoinChannels join_channels() {
  auto [requests_tx, requests_rx] = runtime::channel<DownloadRequest>(kJoinRequestCapacity);
  auto [pauses_tx, pauses_rx] = runtime::channel<PauseRequest>(kJoinPauseCapacity);
  return JoinChannels{std::move(requests_tx), std::move(pauses_tx), std::move(requests_rx), std::move(pauses_rx)};
}

ReceiveMeter::ReceiveMeter(std::chrono::steady_clock::time_point start, std::uint64_t moved_before)
    : start_(start), last_tick_(start), last_moved_(moved_before), moved_at_(start) {
  rate_.restart(moved_before, start);
}

ReceiveTick ReceiveMeter::tick(TransferProgress& p, std::chrono::steady_clock::time_point now, ReceiveBoard* board,
                               bool linked) {
  ReceiveTick out;
  out.notices = progress_take_list(p);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
  const auto since_last = now > last_tick_ ? now - last_tick_ : std::chrono::steady_clock::duration{};
  last_tick_ = std::max(now, last_tick_);
  // Every byte that came over the link: held bytes of a resumed file are not among them.
  const std::uint64_t moved = p.usage_bytes.load();
  if (moved != last_moved_) {
    last_moved_ = moved;
    moved_at_ = now;
  }
  if (p.speedtest_active.load()) {
    ReceiveSample s{.kind = ReceiveSample::Kind::SpeedTest};
    s.total_bytes = signed_count(p.total_bytes.load());
    s.transfer_bytes = signed_count(p.done_bytes.load());
    s.bytes_per_sec = rate_.sample(moved, now);
    s.elapsed_ms = elapsed;
    out.sample = std::move(s);
    return out;
  }
  const std::uint64_t current = p.current_index.load();
  if (board) board->receiving(current);
  const bool moving = p.total_chunks.load() >= 1;
  const BoardTotals totals = board ? board->totals(moving ? p.done_bytes.load() : 0) : BoardTotals{};
  if (!moving && !totals.active) {
    rate_.restart(moved, now);
    moved_at_ = now;
    const std::uint64_t result = p.speedtest_bps.load();
    if (result != last_result_) {
      last_result_ = result;
      if (result >= 1) {
        out.sample = ReceiveSample{.kind = ReceiveSample::Kind::SpeedTestResult,
                                   .transfer_bytes = signed_count(p.speedtest_bytes.load()),
                                   .bytes_per_sec = static_cast<double>(result),
                                   .elapsed_ms = signed_count(p.speedtest_ms.load())};
      }
    }
    return out;
  }
  if (linked) moving_ += since_last;
  ReceiveSample s{.kind = ReceiveSample::Kind::Downloading};
  s.file_name = progress_text(p);
  s.total_bytes = signed_count(p.total_bytes.load());
  s.transfer_bytes = signed_count(p.done_bytes.load());
  s.total_chunks = signed_count(p.total_chunks.load());
  s.done_chunks = signed_count(p.done_chunks.load());
  s.bytes_per_sec = rate_.sample(moved, progress_usage_at(p), now);
  s.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(moving_).count();
  if (current != 0) s.file_index = current - 1;
  s.totals = totals;
  s.stalled_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - moved_at_).count();
  s.resumed_bytes = moving ? signed_count(p.resumed_bytes.load()) : 0;
  if (auto limit = classify_bottleneck(p, s.bytes_per_sec, false)) s.bottleneck = std::string(bottleneck_name(*limit));
  out.sample = std::move(s);
  return out;
}

asio::awaitable<std::expected<void, std::string>> receive_with_reconnect(ReceiveRoadInputs in) {
  const auto usage = in.usage;
  SessionResult result;
  auto front = std::make_shared<FrontChannels>();
  if (in.on_tick && in.reconnect.progress) {
    using namespace asio::experimental::awaitable_operators;
    // Named first: the ticker takes its inputs before the loop takes the rest.
    auto ticking = run_ticker(in.tick, in.on_tick, in.reconnect.progress, in.board, front);
    auto receiving = reconnect_loop(std::move(in), front);
    auto both = std::move(ticking) || std::move(receiving);
    auto ended = co_await std::move(both);
    result = std::get<1>(std::move(ended));
  } else {
    auto receiving = reconnect_loop(std::move(in), front);
    result = co_await std::move(receiving);
  }
  if (usage) {
    auto ending = usage->end(result.has_value());
    co_await std::move(ending);
  }
  // A program that receives again later (the daemon, the window) does not keep this one's buffers.
  runtime::return_free_memory_later();
  co_return result;
}

}  // namespace nilvo::agent
