#include "agent/runner/host_road.hpp"

#include "agent/fec/fec_send.hpp"
#include "agent/recv/receiver_session.hpp"
#include "agent/progress/bandwidth_throttle.hpp"
#include "agent/progress/bottleneck.hpp"
#include "agent/runner/fanout_road.hpp"
#include "agent/runner/ledger_record.hpp"
#include "agent/runner/link_usage.hpp"
#include "agent/runner/transfer_notices.hpp"
#include "agent/send/send_list.hpp"
#include "agent/base/sas_gate.hpp"
#include "agent/session/connect.hpp"
#include "agent/session/session_signal_task.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/free_memory.hpp"
#include "runtime/scoped_task.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "transport/cert.hpp"
#include "transport/link.hpp"
#include "transport/live_links.hpp"
#include "transport/quic/connection.hpp"

#include <boost/asio/this_coro.hpp>

#include <mutex>

namespace nilvo::agent {

namespace asio = boost::asio;

namespace {

using SendResult = std::expected<void, std::string>;

HostConnect connector_of(const HostLoopInputs& in) {
  if (in.connect) return in.connect;
  return [hub = in.signal_url](ConnConfig config, std::string room, LinkCert cert) -> asio::awaitable<ConnectResult> {
    auto connecting = connect_session(std::move(config), hub, std::move(room), cert, std::nullopt, 0);
    co_return co_await std::move(connecting);
  };
}

SenderOptions link_sender_options(const SenderOptions& base, const SessionLink& link) {
  auto o = base;
  o.hub = link.hub;
  return o;
}

// The sender over one link, its result sent on `done` (the link lives as long as the sender).
asio::awaitable<void> send_over(std::shared_ptr<const SessionLink> link, std::string code, HostStatePtr host,
                                TransferProgressPtr progress, SenderOptions options,
                                runtime::Sender<SendResult> done) {
  ledger_record_connect(*link);
  // The files' chunk sizes and stream counts, as their Hellos go out, for the ledger row.
  auto files = std::make_shared<TransferShape>();
  options.on_hello = [files, outer = std::move(options.on_hello)](std::uint64_t chunk_size, std::uint64_t streams) {
    files->note(chunk_size, streams);
    if (outer) outer(chunk_size, streams);
  };
  const auto start = runtime::now();
  const std::uint64_t completed_before = progress->completed_transfers.load();
  auto sending = run_sender(std::move(code), *link, std::move(host), progress, std::move(options));
  auto result = co_await std::move(sending);
  // A transfer row when the receiver took every file (as the command line's sender keeps one).
  if (progress->completed_transfers.load() > completed_before && files->max_chunk_size.load() != 0) {
    const double secs = std::chrono::duration<double>(runtime::now() - start).count();
    finish_transfer(*link, *progress, secs, true, files->max_chunk_size.load(), files->data_streams.load());
  }
  (void)done.try_send(std::move(result));
}

// A link still up when the road is dropped (the front end stopped hosting) is closed with the
// reason its receiver reads as this sender's end.
struct CloseOnDrop {
  std::shared_ptr<const SessionLink> link;
  HostStatePtr host;
  bool armed = true;
  ~CloseOnDrop() {
    if (!armed || !link || !link->link) return;
    const bool new_code = host && host->new_code.load();
    const std::string reason = transport::stopped_reason(new_code ? kStoppedForNewCode : kStoppedBySender);
    link->link->close(0, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
  }
};

// Serves the receiver of one link until its sender ends, reporting every tick; the sender's
// outcome.
asio::awaitable<SendResult> serve_link(HostLoopInputs& in, std::shared_ptr<const SessionLink> link,
                                       const TransferProgressPtr& progress, LinkUsage& usage, const SendTallyPtr& tally) {
  const auto ex = co_await asio::this_coro::executor;
  progress_reset(*progress);
  runtime::ScopedTask<void> presence;
  if (auto t = start_session_signal_task(ex, *link, in.signal_url, in.code)) presence = runtime::ScopedTask<void>(*t);
  usage.start(ex, *link);
  HostMeter meter(runtime::now(), progress->usage_bytes.load());
  auto done = runtime::channel<SendResult>(1);
  auto options = link_sender_options(in.sender, *link);
  options.tally = tally;
  runtime::ScopedTask<void> sender(runtime::spawn(
      ex, send_over(link, in.code, in.host, progress, std::move(options), std::move(done.first))));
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
    next_tick += in.tick;
    if (auto notices = progress_take_list(*progress); !notices.empty()) {
      auto telling = report_host_event(in.report, HostNotices{std::move(notices)});
      co_await std::move(telling);
    }
    if (auto sample = meter.tick(*link, *progress, runtime::now(), tally.get())) {
      auto telling = report_host_event(in.report, HostTick{std::move(*sample)});
      co_await std::move(telling);
    }
  }
}

// One receiver after another, for as long as the road runs.
asio::awaitable<void> serve_one_at_a_time(HostLoopInputs in, LinkCert cert) {
  auto progress = in.progress ? in.progress : make_transfer_progress();
  set_bandwidth_limit(*progress, in.config.bandwidth_cap);
  auto starting = report_host_event(in.report, HostStarted{progress});
  co_await std::move(starting);
  LinkUsage usage(in.signal_url, false, progress);
  if (in.in_room) in.config.in_room = in.in_room;
  const auto connect = connector_of(in);
  RejoinBackoff rejoins(in.rejoin, in.jitter);
  for (;;) {
    auto joining = report_host_event(in.report, HostJoining{});
    co_await std::move(joining);
    const auto attempt_at = runtime::now();
    auto connecting = connect(in.config, in.code, cert);
    auto linked = co_await std::move(connecting);
    if (!linked) {
      // The hub refused this client itself: asking again cannot help, the road ends here.
      if (names_unauthorized(linked.error().text)) {
        auto ending = report_host_event(in.report, HostEnded{linked.error().text});
        co_await std::move(ending);
        co_return;
      }
      const auto wait = rejoins.refused(runtime::now() - attempt_at);
      auto refusing = report_host_event(in.report, HostJoinRefused{linked.error().text, wait, rejoins.refusals()});
      co_await std::move(refusing);
      auto pausing = runtime::sleep_for(wait);
      co_await std::move(pausing);
      continue;
    }
    rejoins.joined();
    auto link = std::make_shared<const SessionLink>(std::move(*linked));
    CloseOnDrop closing{link, in.host};
    auto up = report_host_event(
        in.report, HostLinkUp{link->sas, link->transport, link->relayed, link->ipv6 == 1, link->lan, link});
    co_await std::move(up);
    auto tally = std::make_shared<SendTally>();
    auto serving = serve_link(in, link, progress, usage, tally);
    auto sent = co_await std::move(serving);
    closing.armed = false;
    const Delivered delivered = delivered_of(*tally);
    const SendOutcome outcome = send_outcome(sent, delivered, peer_close_reason(*link));
    closing.link.reset();
    link.reset();
    // A receiver that went away mid-transfer (its process gone, the link lost) ends its session
    // with an error: never as a finished one.
    auto ending = report_host_event(
        in.report, HostSendEnded{sent ? std::nullopt : std::optional<std::string>(sent.error()), outcome, delivered});
    co_await std::move(ending);
    // The session's buffers are free now: the next receiver may be a while coming.
    runtime::return_free_memory_later();
  }
}

// The request's web seeds, advertised once the files they name are hashed and withdrawn when
// the hosting road ends (only this transfer's keys).
struct HostedSeeds {
  std::mutex mu;
  bool closed = false;
  std::vector<std::pair<std::string, Hash32>> keys;
};
struct SeedWithdrawal {
  std::shared_ptr<HostedSeeds> seeds;
  ~SeedWithdrawal() {
    std::lock_guard lock(seeds->mu);
    seeds->closed = true;
    withdraw_web_seeds(seeds->keys);
    seeds->keys.clear();
  }
};

asio::awaitable<void> hash_then_advertise(HostStatePtr host, std::vector<HashJob> jobs, WebSeedArgs requested,
                                          std::shared_ptr<HostedSeeds> seeds, HostReport report) {
  auto hashing = hash_pending_files(host, std::move(jobs));
  co_await std::move(hashing);
  if (requested.empty()) co_return;
  std::vector<std::string> notes;
  {
    std::lock_guard lock(seeds->mu);
    if (seeds->closed) co_return;
    notes = advertise_web_seeds(*host, requested, seeds->keys);
  }
  if (notes.empty()) co_return;
  auto telling = report_host_event(report, HostNotices{std::move(notes)});
  co_await std::move(telling);
}

}  // namespace

bool names_unauthorized(std::string_view error) {
  return error.find("unauthorized") != std::string_view::npos || error.find("not authorized") != std::string_view::npos;
}

asio::awaitable<void> report_host_event(const HostReport& report, HostEvent event) {
  if (!report) co_return;
  auto telling = report(std::move(event));
  co_await std::move(telling);
}

std::chrono::milliseconds RejoinBackoff::refused(std::chrono::steady_clock::duration held) {
  refusals_ = held >= policy_.max_delay ? 1 : refusals_ + 1;
  return backoff_delay(policy_, refusals_, jitter_ ? jitter_() : jitter_random());
}

SenderOptions host_sender_options(const CompressSetting& c) {
  SenderOptions o;
  o.codec = static_cast<Codec>(static_cast<std::uint8_t>(c.codec));
  o.preset = static_cast<std::uint8_t>(c.level);
  o.fec_lane = fec_send;
  return o;
}

std::vector<PathRate> PathMeter::sample(const std::vector<transport::SubflowEntry>& paths,
                                        std::chrono::steady_clock::time_point now, double whole) {
  std::vector<PathRate> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    auto [it, fresh] = paths_.try_emplace(path.label);
    if (fresh) it->second.restart(path.bytes, now);
    out.push_back(PathRate{path.label, std::min(it->second.sample(path.bytes, now), std::max(whole, 0.0))});
  }
  return out;
}

HostMeter::HostMeter(std::chrono::steady_clock::time_point start, std::uint64_t moved_before)
    : start_(start), last_tick_(start) {
  rate_.restart(moved_before, start);
}

std::optional<HostSample> HostMeter::tick(const SessionLink& link, TransferProgress& p,
                                          std::chrono::steady_clock::time_point now, const SendTally* tally) {
  HostSample s;
  const auto since_last = now > last_tick_ ? now - last_tick_ : std::chrono::steady_clock::duration{};
  last_tick_ = std::max(now, last_tick_);
  s.peer_can_speedtest = p.peer_accepts_speedtest.load();
  if (tally) s.delivered = delivered_of(*tally);
  // Every byte sent over the link: the part of a resumed file its receiver held is not among them.
  const std::uint64_t moved = p.usage_bytes.load();
  if (p.total_chunks.load() == 0) {
    rate_.restart(moved, now);
    const bool more = s.delivered != told_;
    told_ = s.delivered;
    if (!had_progress_ && !more) return std::nullopt;
    // The selection ended: one zeroed sample; the next one starts its rate from nothing.
    had_progress_ = false;
    paths_.clear();
    return s;
  }
  sending_ += since_last;
  had_progress_ = true;
  told_ = s.delivered;
  const std::uint64_t done = p.done_bytes.load();
  s.active = true;
  s.bytes_per_sec = rate_.sample(moved, now);
  // The throttle holds the cap: what a reading shows above it is the measure's, not the link's.
  if (const double cap = bandwidth_limit(p); cap > 0) s.bytes_per_sec = std::min(s.bytes_per_sec, cap);
  s.paths = paths_.sample(link.link ? subflow_list(*link.link) : std::vector<transport::SubflowEntry>{}, now,
                          s.bytes_per_sec);
  s.file_name = progress_text(p);
  s.total_bytes = signed_count(p.total_bytes.load());
  s.transfer_bytes = signed_count(done);
  s.total_chunks = signed_count(p.total_chunks.load());
  s.done_chunks = signed_count(p.done_chunks.load());
  s.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(sending_).count();
  s.relay_limited = link.relay_limited->load();
  if (auto verdict = classify_bottleneck(p, s.bytes_per_sec, true)) s.bottleneck = std::string(bottleneck_name(*verdict));
  return s;
}

asio::awaitable<void> host_session_loop(HostLoopInputs in) {
  auto cert = transport::self_signed_cert();
  if (!cert) {
    auto ending = report_host_event(in.report, HostEnded{"identity: " + cert.error(), cert.error()});
    co_await std::move(ending);
    co_return;
  }
  // A receiver that comes back on a new link (after a cut, its receive reconnecting) is the same
  // receiver: what reached it before counts, and it is counted complete once.
  if (!in.sender.delivered && !in.sender.delivered_by_peer) in.sender.delivered_by_peer = std::make_shared<DeliveredByPeer>();
  if (in.config.allow_fanout) {
    auto serving = run_peer_session(std::move(in), std::move(*cert));
    co_await std::move(serving);
    co_return;
  }
  auto serving = serve_one_at_a_time(std::move(in), std::move(*cert));
  co_await std::move(serving);
}

asio::awaitable<void> run_host_session(HostSessionInputs in) {
  const auto ex = co_await asio::this_coro::executor;
  const HostReport report = in.loop.report;
  // The list's own walk: the plan's per-file limit applies to a hosted folder as to an added one.
  auto walking = add_host_paths(in.loop.host, in.paths);
  auto added = co_await std::move(walking);
  const bool nothing = added.jobs.empty() && empty_dirs_snapshot(*in.loop.host).empty();
  if (auto notices = addition_notices(added); !notices.empty()) {
    auto telling = report_host_event(report, HostNotices{std::move(notices)});
    co_await std::move(telling);
  }
  if (!in.paths.empty() && nothing) {
    auto ending = report_host_event(report, HostEnded{std::string(kAllEntriesSkipped)});
    co_await std::move(ending);
    co_return;
  }

  auto seeds = std::make_shared<HostedSeeds>();
  SeedWithdrawal withdrawal{seeds};
  WebSeedArgs requested = std::move(in.web_seeds);
  if (in.mirror) {
    // Receivers cannot reach this computer before the copies are in place: the room is joined
    // after the mirror, whatever its outcome.
    auto mirroring = in.mirror(requested);
    auto notices = co_await std::move(mirroring);
    if (!notices.empty()) {
      auto telling = report_host_event(report, HostNotices{std::move(notices)});
      co_await std::move(telling);
    }
  }
  // A seed names a file by its content, known once the file is hashed: with seeds to offer the
  // room is joined after the hashing, so the first catalog a receiver gets carries them.
  const bool with_seeds = !requested.empty();
  auto preparing = hash_then_advertise(in.loop.host, std::move(added.jobs), std::move(requested), seeds, report);
  if (with_seeds) {
    co_await std::move(preparing);
  } else {
    runtime::spawn_detached(ex, std::move(preparing));
  }
  auto looping = host_session_loop(std::move(in.loop));
  co_await std::move(looping);
}

}  // namespace nilvo::agent
