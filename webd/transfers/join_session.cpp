#include "webd/machine/peer_info.hpp"
#include "webd/transfers/join_session.hpp"

#include "agent/progress/bottleneck.hpp"
#include "agent/runner/connect_ladder.hpp"
#include "agent/runner/link_usage.hpp"
#include "agent/sink/sink.hpp"
#include "net/http_client.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/clock.hpp"
#include "runtime/timer.hpp"
#include "speedtest/public_ip.hpp"
#include "transport/cert.hpp"
#include "transport/link.hpp"
#include "webd/transfers/join_reconnect.hpp"
#include "webd/transfers/picked_dest.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

namespace nilvo::webd {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// What the ticker and the catalog show of the current link.
struct LinkStatus {
  std::mutex mu;
  std::string sas;
  std::string path;
  bool ipv6 = false;
};

struct JoinContext {
  std::string id;
  LivePtr live;
  agent::TransferProgressPtr progress;
  std::shared_ptr<LinkStatus> status = std::make_shared<LinkStatus>();
  asio::any_io_executor ex;
  Clock::time_point start;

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
    return e;
  }
  void publish(ProgressEvent e) const { publish_event_detached(ex, live, std::move(e)); }
  std::int64_t elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(runtime::now() - start).count();
  }
};

std::int64_t as_signed(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

// What the reconnect loop reports of the link, as the transfer's events.
void publish_receiver_progress(const JoinContext& c, const ReceiverProgressMsg& ev) {
  if (std::holds_alternative<agent::Connecting>(ev)) {
    c.publish(c.event("connecting"));
  } else if (const auto* up = std::get_if<agent::Connected>(&ev)) {
    const std::string path(path_label(up->transport, up->relayed));
    {
      std::lock_guard lock(c.status->mu);
      c.status->sas = up->sas;
      c.status->path = path;
      c.status->ipv6 = up->ipv6.value_or(false);
    }
    ProgressEvent e = c.event("connected");
    e.sas = up->sas;
    e.path = path;
    e.ipv6 = up->ipv6.value_or(false);
    c.publish(std::move(e));
  } else if (const auto* lost = std::get_if<agent::ConnectionLost>(&ev)) {
    ProgressEvent e = c.event("connecting");
    e.reconnecting = true;
    e.reason = lost->error;
    e.error = lost->error;
    c.publish(std::move(e));
  }
}

// The host's catalog, with the SAS and path of the link it came on.
ProgressEvent catalog_hook(const JoinContext& c, const agent::SessionUpdate& u) {
  ProgressEvent e = c.link_event("catalog");
  std::uint64_t total = 0;
  for (const auto& f : u.files) {
    e.files.push_back(ProgressFile{f.index, f.name, f.size, f.rel_path, f.pending, f.hash_eta_ms});
    total += static_cast<std::uint64_t>(std::max<std::int64_t>(f.size, 0));
  }
  e.total_bytes = as_signed(total);
  e.skipped = as_signed(u.skipped);
  return e;
}

// A file received whole.
ProgressEvent file_ready_hook(const JoinContext& c, const agent::SessionUpdate& u) {
  ProgressEvent e = c.event("fileReady");
  e.file_name = u.file_name;
  e.total_bytes = as_signed(u.bytes);
  e.bytes_per_sec = u.rate;
  e.elapsed_ms = as_signed(u.elapsed_ms);
  return e;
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
  auto publishing = publish_event(c.live, std::move(e));
  co_await std::move(publishing);
}

struct TickState {
  RateSampler sampler;
  std::uint64_t last_result = 0;
};

void tick(const JoinContext& c, TickState& t) {
  auto& p = *c.progress;
  if (auto notices = agent::progress_take_list(p); !notices.empty()) {
    ProgressEvent e = c.event("notices");
    e.notices = std::move(notices);
    c.live->send(WsEvent(std::move(e)));
  }
  const auto now = runtime::now();
  if (p.speedtest_active.load()) {
    ProgressEvent e = c.link_event("speedtest");
    e.total_bytes = as_signed(p.total_bytes.load());
    e.transfer_bytes = as_signed(p.done_bytes.load());
    e.bytes_per_sec = t.sampler.sample(p.done_bytes.load(), now);
    e.elapsed_ms = c.elapsed_ms();
    c.publish(std::move(e));
    return;
  }
  if (p.total_chunks.load() < 1) {
    t.sampler.reset(now);
    const std::uint64_t result = p.speedtest_bps.load();
    if (result != t.last_result) {
      t.last_result = result;
      if (result >= 1) {
        ProgressEvent e = c.link_event("speedtestResult");
        e.bytes_per_sec = static_cast<double>(result);
        c.publish(std::move(e));
      }
    }
    return;
  }
  ProgressEvent e = c.link_event("downloading");
  e.file_name = agent::progress_text(p);
  e.total_bytes = as_signed(p.total_bytes.load());
  e.transfer_bytes = as_signed(p.done_bytes.load());
  e.total_chunks = as_signed(p.total_chunks.load());
  e.done_chunks = as_signed(p.done_chunks.load());
  e.bytes_per_sec = t.sampler.sample(p.done_bytes.load(), now);
  e.elapsed_ms = c.elapsed_ms();
  if (auto limit = agent::classify_bottleneck(p, e.bytes_per_sec, false)) {
    e.bottleneck = std::string(agent::bottleneck_name(*limit));
  }
  c.publish(std::move(e));
}

// Every 250 ms, from at once, until the receive loop ends (which cancels it).
asio::awaitable<void> run_ticker(JoinContext c) {
  TickState t;
  t.sampler.reset(c.start);
  for (;;) {
    tick(c, t);
    auto sleeping = runtime::sleep_for(kJoinTick);
    co_await std::move(sleeping);
  }
}

asio::awaitable<std::expected<void, std::string>> receive(const JoinContext& c, JoinInputs& in,
                                                          agent::LinkCert cert) {
  auto preparing = runtime::run_blocking(
      [state = in.state, dir = in.out_dir] { return prepare_picked_destination(*state, dir); });
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  JoinLoopInputs loop;
  loop.reconnect.config = std::move(in.config);
  loop.reconnect.code = in.code;
  loop.reconnect.default_wait = kJoinPeerWait;
  loop.reconnect.progress = c.progress;
  loop.reconnect.events = [c](const ReceiverProgressMsg& ev) { publish_receiver_progress(c, ev); };
  loop.reconnect.connect = agent::route_policy_connector(in.signal_url, in.code, std::move(cert), 1);
  loop.sink = agent::FolderSink::make(*prepared);
  loop.updates = [c](agent::SessionUpdate u) { return publish_update(c, std::move(u)); };
  loop.on_link = [c](const agent::SessionLink& link) {
    // The link goes into the table for the speed-test information; this machine's public
    // address is asked for once per transfer.
    runtime::spawn_detached(c.ex, webd_public_ip(c.id, c.live, c.progress,
                                                 link.link ? transport::quic_connection(*link.link) : nullptr,
                                                 link.relayed));
  };
  auto usage = std::make_shared<agent::LinkUsage>(in.signal_url, true, c.progress);
  loop.usage = usage;
  loop.commands = std::move(in.commands);
  loop.stops = std::move(in.stops);

  using namespace asio::experimental::awaitable_operators;
  auto both = run_ticker(c) || receive_with_reconnect(std::move(loop));
  auto ended = co_await std::move(both);
  auto result = std::get<1>(std::move(ended));
  auto ending = usage->end(result.has_value());
  co_await std::move(ending);
  co_return result;
}

}  // namespace

void RateSampler::reset(Clock::time_point now) {
  last_bytes = 0;
  rate = 0;
  last_at = now;
}

double RateSampler::sample(std::uint64_t bytes, Clock::time_point now) {
  if (now <= last_at) return rate;
  const double dt = std::chrono::duration<double>(now - last_at).count();
  const double moved = bytes > last_bytes ? static_cast<double>(bytes - last_bytes) : 0.0;
  last_bytes = bytes;
  last_at = now;
  const double s = moved / dt;
  rate = rate <= 0 ? s : 0.7 * rate + 0.3 * s;
  return rate;
}

std::string_view path_label(std::uint8_t transport, bool relayed) {
  if (transport == 2) return relayed ? "https-relay" : "https";
  return relayed ? "relay" : "ice";
}

asio::awaitable<void> run_join_session(JoinInputs in) {
  JoinContext c;
  c.id = in.transfer_id;
  c.live = in.state->live;
  c.ex = co_await asio::this_coro::executor;
  auto announcing = publish_event(c.live, c.event("connecting"));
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
  c.start = runtime::now();

  auto receiving = receive(c, in, std::move(*cert));
  auto result = co_await std::move(receiving);
  ProgressEvent last = c.event(result ? "disconnected" : "error");
  if (!result) set_error(last, result.error());
  auto finishing = publish_event(c.live, std::move(last));
  co_await std::move(finishing);
  auto releasing = release_session(c.live, c.id);
  co_await std::move(releasing);
}

asio::awaitable<JoinChannels> open_join_channels(LivePtr live, std::string id) {
  auto [commands_tx, commands_rx] = runtime::channel<ClientCommand>(kClientCommandCapacity);
  auto [stops_tx, stops_rx] = runtime::channel<ClientStop>(kClientStopCapacity);
  auto registering = register_client_commands(live, id, std::move(commands_tx));
  co_await std::move(registering);
  auto registering_stop = register_client_stop(live, std::move(id), std::move(stops_tx));
  co_await std::move(registering_stop);
  co_return JoinChannels{std::move(commands_rx), std::move(stops_rx)};
}

}  // namespace nilvo::webd
