#include "webd/transfers/basket.hpp"
#include "webd/transfers/host_session.hpp"

#include "agent/fec/fec_send.hpp"
#include "agent/progress/bandwidth_throttle.hpp"
#include "agent/progress/bottleneck.hpp"
#include "agent/runner/link_usage.hpp"
#include "agent/runner/send_runner.hpp"
#include "agent/send/sender_session.hpp"
#include "agent/session/connect.hpp"
#include "agent/session/session_signal_task.hpp"
#include "core/text.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/select.hpp"
#include "runtime/scoped_task.hpp"
#include "runtime/timer.hpp"
#include "transport/cert.hpp"
#include "webd/shell/console.hpp"
#include "webd/transfers/peer_session.hpp"
#include "webd/shell/blocking_step.hpp"
#include "webd/transfers/web_seed_mirror.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <map>

namespace nilvo::webd {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kHostTick = 250ms;
constexpr auto kRejoinPause = 1s;

void publish_notices(const LiveSessions& live, const std::string& id, std::vector<std::string> notices) {
  if (notices.empty()) return;
  for (const auto& n : notices) say("host " + id + ": " + n);
  auto e = host_event(id, "notices");
  e.notices = std::move(notices);
  live.send(std::move(e));
}

// The request's web seeds, advertised once the files they name are hashed and withdrawn when
// the hosting task ends (only this transfer's keys).
struct HostedSeeds {
  std::mutex mu;
  bool closed = false;
  std::vector<std::pair<std::string, agent::Hash32>> keys;
};
struct SeedWithdrawal {
  std::shared_ptr<HostedSeeds> seeds;
  ~SeedWithdrawal() {
    std::lock_guard lock(seeds->mu);
    seeds->closed = true;
    agent::withdraw_web_seeds(seeds->keys);
    seeds->keys.clear();
  }
};

asio::awaitable<void> hash_then_advertise(agent::HostStatePtr host, std::vector<agent::HashJob> jobs,
                                          agent::WebSeedArgs requested, std::shared_ptr<HostedSeeds> seeds,
                                          LivePtr live, std::string id) {
  auto hashing = runtime::run_blocking([host, jobs = std::move(jobs)]() mutable { agent::hash_files(host, std::move(jobs)); });
  co_await std::move(hashing);
  if (requested.empty()) co_return;
  std::vector<std::string> notes;
  {
    std::lock_guard lock(seeds->mu);
    if (seeds->closed) co_return;
    notes = agent::advertise_web_seeds(*host, requested, seeds->keys);
  }
  publish_notices(*live, id, std::move(notes));
}

agent::SenderOptions link_sender_options(const agent::CompressSetting& c, const agent::SessionLink& link) {
  auto o = host_sender_options(c);
  o.hub = link.hub;
  return o;
}

// The sender over one link, its result sent on `done` (the link lives as long as the sender).
asio::awaitable<void> send_over(std::shared_ptr<const agent::SessionLink> link, std::string code,
                                agent::HostStatePtr host, agent::TransferProgressPtr progress,
                                agent::SenderOptions options, runtime::Sender<std::expected<void, std::string>> done) {
  auto sending = agent::run_sender(std::move(code), *link, std::move(host), std::move(progress), std::move(options));
  auto result = co_await std::move(sending);
  (void)done.try_send(std::move(result));
}

// The rates of one link between two ticks.
struct LinkMeter {
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point last_at;
  std::uint64_t last_bytes = 0;
  double rate = 0;
  bool had_progress = false;
  std::map<std::string, std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> subflows;
};

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One 250 ms tick: notices, then the counters when there are any (or once zeroed after them).
void host_tick(ProgressEvent& ev, LinkMeter& m, const agent::SessionLink& link, agent::TransferProgress& p,
               LiveSessions& live, const LivePtr& shared, const asio::any_io_executor& ex) {
  publish_notices(live, ev.transfer_id, agent::progress_take_list(p));
  const auto now = runtime::now();
  if (p.total_chunks.load() > 0) {
    m.had_progress = true;
    const std::uint64_t done = p.done_bytes.load();
    const double dt = seconds(now - m.last_at);
    if (dt > 0) {
      const double sample = done > m.last_bytes ? static_cast<double>(done - m.last_bytes) / dt : 0.0;
      m.rate = m.rate <= 0 ? sample : 0.7 * m.rate + 0.3 * sample;
      m.last_bytes = done;
      m.last_at = now;
    }
    ev.links.clear();
    if (const auto* lanes = transport::lanes_of(*link.link)) {
      for (const auto& sub : lanes->subflow_list()) {
        auto it = m.subflows.find(sub.label);
        const std::uint64_t prev_bytes = it == m.subflows.end() ? 0 : it->second.first;
        const auto prev_at = it == m.subflows.end() ? m.start : it->second.second;
        const double el = seconds(now - prev_at);
        const double r = el > 0 && sub.bytes > prev_bytes ? static_cast<double>(sub.bytes - prev_bytes) / el : 0.0;
        m.subflows[sub.label] = {sub.bytes, now};
        ev.links.push_back(LinkRate{sub.label, r});
      }
    }
    ev.state = "hosting";
    ev.file_name = agent::progress_text(p);
    ev.total_bytes = static_cast<std::int64_t>(p.total_bytes.load());
    ev.transfer_bytes = static_cast<std::int64_t>(done);
    ev.total_chunks = static_cast<std::int64_t>(p.total_chunks.load());
    ev.done_chunks = static_cast<std::int64_t>(p.done_chunks.load());
    ev.bytes_per_sec = m.rate;
    ev.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - m.start).count();
    ev.relay_limited = link.relay_limited->load();
    ev.peer_can_speedtest = p.peer_accepts_speedtest.load();
    auto verdict = agent::classify_bottleneck(p, m.rate, true);
    ev.bottleneck = verdict ? std::optional<std::string>(agent::bottleneck_name(*verdict)) : std::nullopt;
    publish_event_detached(ex, shared, ev);
  } else if (m.had_progress) {
    m.had_progress = false;
    m.last_bytes = 0;
    m.rate = 0;
    m.subflows.clear();
    ev.links.clear();
    ev.bottleneck.reset();
    ev.state = "hosting";
    ev.file_name.clear();
    ev.total_bytes = ev.transfer_bytes = ev.total_chunks = ev.done_chunks = 0;
    ev.bytes_per_sec = 0;
    ev.peer_can_speedtest = p.peer_accepts_speedtest.load();
    publish_event_detached(ex, shared, ev);
  }
}

// Serves the receiver of one link until its sender ends; the sender's outcome.
asio::awaitable<std::expected<void, std::string>> serve_link(HostLoopArgs& a, ProgressEvent& ev,
                                                             agent::SessionLink linked,
                                                             const agent::TransferProgressPtr& progress,
                                                             agent::LinkUsage& usage) {
  const auto ex = co_await asio::this_coro::executor;
  auto link = std::make_shared<const agent::SessionLink>(std::move(linked));
  agent::progress_reset(*progress);
  runtime::ScopedTask<void> presence;
  if (auto t = agent::start_session_signal_task(ex, *link, a.signal_url, a.code)) presence = runtime::ScopedTask<void>(*t);
  usage.start(ex, *link);
  LinkMeter meter;
  meter.start = meter.last_at = runtime::now();
  auto done = runtime::channel<std::expected<void, std::string>>(1);
  runtime::ScopedTask<void> sender(runtime::spawn(
      ex, send_over(link, a.code, a.host, progress, link_sender_options(a.compress, *link), std::move(done.first))));
  auto next_tick = runtime::now();
  for (;;) {
    auto tick = runtime::sleep_until(next_tick);
    auto got = co_await runtime::select(runtime::on_recv(done.second), runtime::on_await(std::move(tick)));
    if (got.index() == 0) {
      auto& outcome = std::get<0>(got);
      auto result = outcome ? std::move(*outcome) : std::unexpected(std::string("sender ended"));
      auto ending = usage.end(result.has_value());
      co_await std::move(ending);
      co_return result;
    }
    next_tick += kHostTick;
    host_tick(ev, meter, *link, *progress, *a.live, a.live, ex);
  }
}

}  // namespace

ProgressEvent host_event(const std::string& id, std::string state) {
  ProgressEvent e;
  e.transfer_id = id;
  e.role = "sender";
  e.state = std::move(state);
  return e;
}

agent::SenderOptions host_sender_options(const agent::CompressSetting& c) {
  agent::SenderOptions o;
  o.codec = static_cast<agent::Codec>(static_cast<std::uint8_t>(c.codec));
  o.preset = static_cast<std::uint8_t>(c.level);
  o.fec_lane = agent::fec_send;
  return o;
}

std::string host_path_label(bool https, bool relayed) {
  if (https) return relayed ? "https-relay" : "https";
  return relayed ? "relay" : "ice";
}

asio::awaitable<void> host_session_loop(HostLoopArgs a) {
  auto cert = transport::self_signed_cert();
  if (!cert) {
    auto e = host_event(a.transfer_id, "error");
    e.error = "identity: " + cert.error();
    auto publishing = publish_event(a.live, std::move(e));
    co_await std::move(publishing);
    co_return;
  }
  if (a.config.allow_fanout) {
    auto serving = run_peer_session(PeerSessionArgs{a.transfer_id, a.signal_url, a.code, a.config, *cert, a.live,
                                                    a.host, a.compress});
    co_await std::move(serving);
    co_return;
  }
  auto progress = agent::make_transfer_progress();
  agent::set_bandwidth_limit(*progress, a.config.bandwidth_cap);
  auto registering = register_progress(a.live, a.transfer_id, progress);
  co_await std::move(registering);
  agent::LinkUsage usage(a.signal_url, false, progress);
  for (;;) {
    auto ev = host_event(a.transfer_id, "connecting");
    ev.lan = a.config.lan;
    auto announcing = publish_event(a.live, ev);
    co_await std::move(announcing);
    auto connecting = agent::connect_session(a.config, a.signal_url, a.code, *cert, std::nullopt, 0);
    auto linked = co_await std::move(connecting);
    if (!linked) {
      ev.state = "error";
      set_error(ev, linked.error());
      auto failing = publish_event(a.live, ev);
      co_await std::move(failing);
      auto pausing = runtime::sleep_for(kRejoinPause);
      co_await std::move(pausing);
      continue;
    }
    ev.sas = linked->sas;
    ev.path = host_path_label(linked->transport == 2, linked->relayed);
    ev.ipv6 = linked->ipv6 == 1;
    ev.state = "hosting";
    auto hosting = publish_event(a.live, ev);
    co_await std::move(hosting);
    auto serving = serve_link(a, ev, std::move(*linked), progress, usage);
    auto sent = co_await std::move(serving);
    // A receiver that went away mid-transfer (its process gone, the link lost) ends this
    // transfer with an error, told before the room is joined again: never as a finished one.
    if (!sent) {
      auto failed = host_event(a.transfer_id, "error");
      set_error(failed, sent.error());
      auto failing = publish_event(a.live, std::move(failed));
      co_await std::move(failing);
    }
    // Back to the room for the next receiver; a failed send says why.
    ev.state = "connecting";
    ev.reconnecting = true;
    ev.reason.clear();
    ev.sas.clear();
    ev.links.clear();
    if (!sent) set_error(ev, sent.error());
    auto rejoining = publish_event(a.live, ev);
    co_await std::move(rejoining);
  }
}

asio::awaitable<void> run_host_session(HostTaskArgs args) {
  auto live = args.state->live;
  const auto ex = co_await asio::this_coro::executor;
  // The basket's own walk: the plan's per-file limit applies to a hosted folder as to an added one.
  auto walking = runtime::run_blocking([host = args.host, paths = args.paths] { return add_host_paths(*host, paths); });
  agent::BuildResult walk = co_await std::move(walking);
  const bool nothing = walk.jobs.empty() && agent::empty_dirs_snapshot(*args.host).empty();
  publish_notices(*live, args.transfer_id, std::move(walk.skipped));
  if (!args.paths.empty() && nothing) {
    auto e = host_event(args.transfer_id, "error");
    e.error = std::string(agent::kAllEntriesSkipped);
    auto failing = publish_event(live, std::move(e));
    co_await std::move(failing);
    auto releasing = release_session(live, args.transfer_id);
    co_await std::move(releasing);
    co_return;
  }

  auto seeds = std::make_shared<HostedSeeds>();
  SeedWithdrawal withdrawal{seeds};
  agent::WebSeedArgs requested(args.web_seeds.begin(), args.web_seeds.end());
  if (const auto mirror = core::trim_unicode_space(args.mirror_s3); !mirror.empty()) {
    // Receivers cannot reach this computer before the copies are in place: the room is joined
    // after the mirror, whatever its outcome.
    auto mirroring = blocking_step([name = std::string(mirror), paths = args.paths] {
      return mirror_web_seeds(name, paths);
    });
    auto mirrored = co_await std::move(mirroring);
    std::string text;
    if (mirrored) {
      text = "Web-seed: mirroring " + std::to_string(mirrored->size()) + " file(s) to " + std::string(mirror);
      for (auto& [name, url] : *mirrored) s3::put_web_seed(requested, std::move(name), std::move(url));
    } else {
      text = "Web-seed: S3 mirror failed (" + mirrored.error() + ") — receivers will pull from this computer instead";
    }
    publish_notices(*live, args.transfer_id, {std::move(text)});
  }
  // A seed names a file by its content, known once the file is hashed: with seeds to offer the
  // room is joined after the hashing, so the first catalog a receiver gets carries them.
  auto preparing = hash_then_advertise(args.host, std::move(walk.jobs), requested, seeds, live, args.transfer_id);
  if (requested.empty()) {
    runtime::spawn_detached(ex, std::move(preparing));
  } else {
    co_await std::move(preparing);
  }

  auto looping = host_session_loop(HostLoopArgs{args.transfer_id, std::move(args.signal_url), std::move(args.code),
                                                std::move(args.config), live, args.host, args.compress});
  co_await std::move(looping);
  // The loop gave up (no identity): the transfer keeps only its final event. An aborted task
  // is released by the route that aborted it.
  auto releasing = release_session(live, args.transfer_id);
  co_await std::move(releasing);
}

}  // namespace nilvo::webd
