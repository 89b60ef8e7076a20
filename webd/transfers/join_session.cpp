#include "webd/machine/peer_info.hpp"
#include "webd/transfers/join_session.hpp"

#include "agent/runner/connect_ladder.hpp"
#include "agent/runner/link_usage.hpp"
#include "agent/runner/receive_road.hpp"
#include "agent/sink/sink.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock.hpp"
#include "transport/cert.hpp"
#include "transport/link.hpp"
#include "webd/transfers/picked_dest.hpp"

#include <boost/asio/this_coro.hpp>

#include <mutex>

namespace nilvo::webd {

namespace asio = boost::asio;

namespace {

// What the ticker and the catalog show of the current link.
struct LinkStatus {
  std::mutex mu;
  std::string sas;
  std::string path;
  bool ipv6 = false;
  bool lan = false;
  std::string ended_by;  // the sender's words when it ended the session on purpose
};

ProgressFile progress_file(const agent::BoardFile& f) {
  ProgressFile p;
  p.index = f.index;
  p.name = f.name;
  p.size = f.size;
  p.rel_path = f.rel_path;
  p.hashing = f.hashing;
  p.hash_eta_ms = f.hash_eta_ms;
  p.state = std::string(agent::board_state_name(f.state));
  if (f.state == agent::BoardState::done) {
    p.saved_bytes = agent::signed_count(f.saved_bytes);
    p.saved_bps = f.saved_bps;
    p.saved_name = f.saved_name;
  }
  if (f.state == agent::BoardState::paused) p.kept_bytes = agent::signed_count(f.kept_bytes);
  return p;
}

struct JoinContext {
  std::string id;
  LivePtr live;
  agent::TransferProgressPtr progress;
  std::shared_ptr<LinkStatus> status = std::make_shared<LinkStatus>();
  std::shared_ptr<agent::ReceiveBoard> board = std::make_shared<agent::ReceiveBoard>();
  asio::any_io_executor ex;
  // The transfer's recorded events, in the order the road tells them.
  std::shared_ptr<OrderedPublisher> events;

  ProgressEvent event(std::string state) const {
    ProgressEvent e;
    e.transfer_id = id;
    e.role = "receiver";
    e.state = std::move(state);
    return e;
  }
  // The event with the current link's code and path (its address family included).
  ProgressEvent link_event(std::string state) const {
    ProgressEvent e = event(std::move(state));
    std::lock_guard lock(status->mu);
    e.sas = status->sas;
    e.path = status->path;
    e.ipv6 = status->ipv6;
    e.lan = status->lan;
    return e;
  }
  void publish(ProgressEvent e) const { events->post(std::move(e)); }
  // The offered files with their states, as a "catalog" event (none before the first catalog).
  std::optional<ProgressEvent> board_event() const {
    auto files = board->files();
    if (files.empty()) return std::nullopt;
    ProgressEvent e = link_event("catalog");
    std::uint64_t total = 0;
    for (const auto& f : files) {
      e.files.push_back(progress_file(f));
      total += static_cast<std::uint64_t>(std::max<std::int64_t>(f.size, 0));
    }
    e.total_bytes = agent::signed_count(total);
    return e;
  }
};

// What the receiving road reports of the link, as the transfer's events.
void publish_receiver_progress(const JoinContext& c, const agent::ConnectionEvent& ev) {
  if (const auto* attempt = std::get_if<agent::Connecting>(&ev)) {
    ProgressEvent e = c.event("connecting");
    // The wait for a sender ends this long from now: the page tells how long is left.
    if (attempt->wait_left) {
      const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::wall_now().time_since_epoch());
      e.wait_until_ms = (wall + *attempt->wait_left).count();
    }
    c.publish(std::move(e));
  } else if (const auto* up = std::get_if<agent::Connected>(&ev)) {
    const std::string path(path_label(up->transport, up->relayed));
    {
      std::lock_guard lock(c.status->mu);
      c.status->sas = up->sas;
      c.status->path = path;
      c.status->ipv6 = up->ipv6.value_or(false);
      c.status->lan = up->lan;
    }
    ProgressEvent e = c.event("connected");
    e.sas = up->sas;
    e.path = path;
    e.ipv6 = up->ipv6.value_or(false);
    e.lan = up->lan;
    c.publish(std::move(e));
  } else if (const auto* ended = std::get_if<agent::PeerEnded>(&ev)) {
    std::lock_guard lock(c.status->mu);
    c.status->ended_by = ended->reason;
  } else if (const auto* lost = std::get_if<agent::ConnectionLost>(&ev)) {
    ProgressEvent e = c.event("connecting");
    e.reconnecting = true;
    e.reason = lost->error;
    e.error = lost->error;
    e.peer_gone = lost->peer_vanished;
    e.heard_ago_ms = lost->heard_ago.count();
    e.retry_in_ms = lost->retry_in.count();  // the page tells when the next attempt comes
    c.publish(std::move(e));
  }
}

// The host's catalog, with the SAS and path of the link it came on, and each file's state.
ProgressEvent catalog_hook(const JoinContext& c, const agent::SessionUpdate& u) {
  ProgressEvent e = c.board_event().value_or(c.link_event("catalog"));
  e.skipped = agent::signed_count(u.skipped);
  e.skipped_names = u.skipped_names;
  return e;
}

// A file received whole.
ProgressEvent file_ready_hook(const JoinContext& c, const agent::SessionUpdate& u) {
  ProgressEvent e = c.event("fileReady");
  e.file_name = u.file_name;
  e.file_index = u.file_index;
  e.total_bytes = agent::signed_count(u.bytes);
  e.bytes_per_sec = u.rate;
  e.elapsed_ms = agent::signed_count(u.elapsed_ms);
  return e;
}

// Files whose state a request, a pause or a lost link changed: sent to the pages, not recorded
// (a page that connects later is shown the whole list by the transfer's view).
void publish_files(const JoinContext& c, std::vector<agent::BoardFile> files) {
  if (files.empty()) return;
  ProgressEvent e = c.link_event("files");
  for (const auto& f : files) e.files.push_back(progress_file(f));
  c.live->send(WsEvent(std::move(e)));
}

asio::awaitable<void> publish_update(JoinContext c, agent::SessionUpdate u) {
  ProgressEvent e;
  if (u.state == "catalog") {
    e = catalog_hook(c, u);
  } else if (u.state == "fileReady") {
    e = file_ready_hook(c, u);
  } else {
    co_return;
  }
  auto publishing = c.events->publish(std::move(e));
  co_await std::move(publishing);
}

// One tick of the receiving road: its notices (broadcast only), then what it shows.
void publish_tick(const JoinContext& c, agent::ReceiveTick t) {
  if (!t.notices.empty()) {
    ProgressEvent e = c.event("notices");
    e.notices = std::move(t.notices);
    c.live->send(WsEvent(std::move(e)));
  }
  if (!t.sample) return;
  auto& s = *t.sample;
  using Kind = agent::ReceiveSample::Kind;
  ProgressEvent e = c.link_event(s.kind == Kind::Downloading  ? "downloading"
                                 : s.kind == Kind::SpeedTest ? "speedtest"
                                                             : "speedtestResult");
  e.bytes_per_sec = s.bytes_per_sec;
  e.transfer_bytes = s.transfer_bytes;
  e.elapsed_ms = s.elapsed_ms;
  if (s.kind != Kind::SpeedTestResult) e.total_bytes = s.total_bytes;
  if (s.kind == Kind::Downloading) {
    e.file_name = std::move(s.file_name);
    e.total_chunks = s.total_chunks;
    e.done_chunks = s.done_chunks;
    e.bottleneck = std::move(s.bottleneck);
    e.file_index = s.file_index;
    e.selected_files = agent::signed_count(s.totals.files);
    e.selected_done_files = agent::signed_count(s.totals.files_done);
    e.selected_bytes = agent::signed_count(s.totals.bytes);
    e.selected_done_bytes = agent::signed_count(s.totals.bytes_done);
    e.stalled_ms = s.stalled_ms;
    e.resumed_bytes = s.resumed_bytes;
  }
  c.publish(std::move(e));
}

asio::awaitable<std::expected<void, std::string>> receive(const JoinContext& c, JoinInputs& in,
                                                          agent::LinkCert cert) {
  auto preparing = runtime::run_blocking(
      [state = in.state, dir = in.out_dir] { return prepare_picked_destination(*state, dir); });
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  agent::ReceiveRoadInputs road;
  road.reconnect.config = std::move(in.config);
  road.reconnect.code = in.code;
  road.reconnect.default_wait = kJoinPeerWait;
  road.reconnect.progress = c.progress;
  road.reconnect.events = [c](const agent::ConnectionEvent& ev) { publish_receiver_progress(c, ev); };
  road.reconnect.connect = agent::route_policy_connector(in.signal_url, in.code, std::move(cert), 1);
  road.sink = agent::FolderSink::make(*prepared);
  road.updates = [c](agent::SessionUpdate u) { return publish_update(c, std::move(u)); };
  road.on_link = [c](const agent::SessionLink& link) {
    // The link goes into the table for the speed-test information; this machine's public
    // address is asked for once per transfer.
    runtime::spawn_detached(c.ex, webd_public_ip(c.id, c.live, c.progress, peer_link_entry(link)));
  };
  road.usage = std::make_shared<agent::LinkUsage>(in.signal_url, true, c.progress);
  road.requests = std::move(in.commands);
  road.pauses = std::move(in.stops);
  road.tick = kJoinTick;
  road.on_tick = [c](agent::ReceiveTick t) { publish_tick(c, std::move(t)); };
  road.board = c.board;
  road.on_files = [c](std::vector<agent::BoardFile> files) { publish_files(c, std::move(files)); };
  // The view lives in the session table: it holds no reference back to it (a cycle that would
  // keep the table alive), only what it reads.
  JoinContext view = c;
  view.live.reset();
  view.progress.reset();
  view.events.reset();
  auto viewing = register_view(c.live, c.id, [view] {
    auto e = view.board_event();
    return e ? std::vector<ProgressEvent>{std::move(*e)} : std::vector<ProgressEvent>{};
  });
  co_await std::move(viewing);
  auto receiving = agent::receive_with_reconnect(std::move(road));
  co_return co_await std::move(receiving);
}

}  // namespace

std::string_view path_label(std::uint8_t transport, bool relayed) {
  if (transport == 2) return relayed ? "https-relay" : "https";
  return relayed ? "relay" : "ice";
}

asio::awaitable<void> run_join_session(JoinInputs in) {
  JoinContext c;
  c.id = in.transfer_id;
  c.live = in.state->live;
  c.ex = co_await asio::this_coro::executor;
  c.events = std::make_shared<OrderedPublisher>(c.ex, c.live);
  auto announcing = c.events->publish(c.event("connecting"));
  co_await std::move(announcing);

  auto making = runtime::run_blocking([] { return transport::self_signed_cert(); });
  auto cert = co_await std::move(making);
  if (!cert) {
    ProgressEvent e = c.event("error");
    e.error = "identity: " + cert.error();
    auto failing = publish_event(c.live, std::move(e));
    co_await std::move(failing);
    co_return;
  }
  c.progress = agent::make_transfer_progress();
  auto registering = register_progress(c.live, c.id, c.progress);
  co_await std::move(registering);

  auto receiving = receive(c, in, std::move(*cert));
  auto result = co_await std::move(receiving);
  ProgressEvent last = c.event(result ? "disconnected" : "error");
  if (!result) set_error(last, result.error());
  // Why the sender ended it, when it said so ("stopped by the sender").
  if (result) {
    std::lock_guard lock(c.status->mu);
    last.reason = c.status->ended_by;
  }
  // Recorded and released in one step: a tick still on its way cannot follow it.
  auto releasing = release_session(c.live, c.id, std::move(last));
  co_await std::move(releasing);
}

asio::awaitable<JoinChannels> open_join_channels(LivePtr live, std::string id) {
  auto channels = agent::join_channels();
  auto registering = register_client_commands(live, id, std::move(channels.requests));
  co_await std::move(registering);
  auto registering_stop = register_client_stop(live, std::move(id), std::move(channels.pauses));
  co_await std::move(registering_stop);
  co_return JoinChannels{std::move(channels.request_rx), std::move(channels.pause_rx)};
}

}  // namespace nilvo::webd
