#include "webd/transfers/host_session.hpp"

#include "agent/runner/host_road.hpp"
#include "core/text.hpp"
#include "s3/web_seed_mirror.hpp"
#include "webd/shell/blocking_step.hpp"
#include "webd/shell/console.hpp"
#include "webd/transfers/join_session.hpp"
#include "webd/transfers/web_seed_mirror.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <numeric>
#include <variant>

namespace nilvo::webd {

namespace asio = boost::asio;

namespace {

ProgressEvent sender_event(const std::string& id, std::string state) {
  ProgressEvent e;
  e.transfer_id = id;
  e.role = "sender";
  e.state = std::move(state);
  return e;
}

// What the hosting road tells, as the transfer's events. One per road; the road awaits each
// report, so the running event is only touched by one report at a time.
class HostEvents {
 public:
  HostEvents(std::string id, std::string code, LivePtr live, bool lan, agent::HostStatePtr host, asio::any_io_executor ex)
      : id_(std::move(id)),
        code_(std::move(code)),
        live_(live),
        lan_(lan),
        host_(std::move(host)),
        ex_(ex),
        events_(std::move(ex), std::move(live)) {}

  // The hub took the road into the room: its running "connecting" event says so, so that the
  // page shows the code as one to share. Called inside the road's connection attempt (no report
  // runs meanwhile); published without waiting.
  void in_room() {
    if (ev_.state != "connecting" || ev_.in_room) return;
    ev_.in_room = true;
    publish_event_detached(ex_, live_, ev_);
  }

  asio::awaitable<void> report(agent::HostEvent event) {
    if (auto* n = std::get_if<agent::HostNotices>(&event)) {
      for (const auto& text : n->notices) say("host " + id_ + ": " + text);
      send_notices(std::move(n->notices));
    } else if (auto* started = std::get_if<agent::HostStarted>(&event)) {
      auto registering = register_progress(live_, id_, started->progress);
      co_await std::move(registering);
    } else if (std::holds_alternative<agent::HostJoining>(event)) {
      // In the room for the next receiver, still telling how the last one's session went.
      auto last = std::move(ev_);
      ev_ = host_event(id_, "connecting");
      ev_.lan = lan_;
      copy_outcome(ev_, last);
      if (ev_.outcome == agent::send_outcome_name(agent::SendOutcome::failed)) {
        ev_.error = std::move(last.error);
        ev_.error_code = std::move(last.error_code);
      }
      auto publishing = publish(ev_);
      co_await std::move(publishing);
    } else if (auto* refused = std::get_if<agent::HostJoinRefused>(&event)) {
      ev_.state = "error";
      set_error(ev_, refused->error);
      ev_.retry_in_ms = refused->retry_in.count();
      auto publishing = publish(ev_);
      co_await std::move(publishing);
    } else if (auto* up = std::get_if<agent::HostLinkUp>(&event)) {
      ev_.sas = up->sas;
      ev_.path = std::string(path_label(up->transport, up->relayed));
      ev_.ipv6 = up->ipv6;
      ev_.lan = up->lan;  // the route the link took, not the one asked for
      ev_.state = "hosting";
      offer_done_bytes_ = 0;
      ev_.error.clear();
      ev_.error_code.clear();
      ev_.retry_in_ms = 0;
      set_outcome(ev_, {}, {});
      auto publishing = publish(ev_);
      co_await std::move(publishing);
    } else if (auto* tick = std::get_if<agent::HostTick>(&event)) {
      apply_sample(tick->sample);
      events_.post(ev_);
    } else if (auto* ended = std::get_if<agent::HostSendEnded>(&event)) {
      auto ending = send_ended(*ended);
      co_await std::move(ending);
    } else if (std::holds_alternative<agent::FanoutOpen>(event)) {
      auto publishing = publish(host_event(id_, "hostingFanout"));
      co_await std::move(publishing);
    } else if (auto* receiver = std::get_if<agent::FanoutReceiverUp>(&event)) {
      register_progress_detached(ex_, live_, id_, receiver->progress);
    } else if (auto* lost = std::get_if<agent::FanoutReceiverLost>(&event)) {
      send_notices({std::move(lost->notice)});
    } else if (auto* finished = std::get_if<agent::FanoutReceiverDone>(&event)) {
      // How the last receiver whose session ran to its end went, told beside the list.
      const auto outcome = finished->delivered.took_all() ? agent::SendOutcome::delivered : agent::SendOutcome::left;
      set_outcome(fanout_outcome_, agent::send_outcome_name(outcome), finished->delivered);
    } else if (auto* pass = std::get_if<agent::FanoutPass>(&event)) {
      send_notices(std::move(pass->notices));
      auto publishing = publish(fanout_event(*pass));
      co_await std::move(publishing);
    } else if (auto* gone = std::get_if<agent::FanoutLost>(&event)) {
      auto e = host_event(id_, "connecting");
      e.error = std::move(gone->error);
      e.retry_in_ms = gone->retry_in.count();
      auto publishing = publish(std::move(e));
      co_await std::move(publishing);
    } else if (auto* end = std::get_if<agent::HostEnded>(&event)) {
      auto e = host_event(id_, "error");
      e.error = std::move(end->error);
      auto publishing = publish(std::move(e));
      co_await std::move(publishing);
    }
  }

 private:
  ProgressEvent host_event(const std::string& id, std::string state) const {
    ProgressEvent e = sender_event(id, std::move(state));
    e.code = code_;
    return e;
  }

  // A fan-out pass as the page shows it: the receivers (one that took everything is listed as
  // done, one whose session is over as gone), the route and the rates of the links still up, and
  // how the last receiver whose session ran to its end went.
  ProgressEvent fanout_event(agent::FanoutPass& pass) const {
    auto e = host_event(id_, "hostingFanout");
    bool quic = false;
    bool all_relayed = true;
    bool connected = false;
    for (auto& r : pass.receivers) {
      if (!r.ended) {
        connected = true;
        quic = quic || r.transport == 1;
        all_relayed = all_relayed && r.relayed;
        e.bytes_per_sec += r.bytes_per_sec;
      }
      e.receivers.push_back(
          ReceiverStatus{std::move(r.tag), std::move(r.sas), r.relayed, r.frac, r.bytes_per_sec, r.done, r.ended});
    }
    // The route of the links together (there is no one link): QUIC when any goes over it,
    // relayed when every one is.
    if (connected) e.path = std::string(path_label(quic ? 1 : 2, all_relayed));
    copy_outcome(e, fanout_outcome_);
    return e;
  }

  // An offer of several files: its whole, and what reached the receiver of this link (the files
  // it took whole, and the part sent of the selection under way). A receiver that takes a folder
  // asks for its files one at a time, so the selection's own counters tell only the file sent now.
  void apply_offer_totals(const agent::HostSample& s) {
    ev_.selected_files = ev_.selected_done_files = ev_.selected_bytes = ev_.selected_done_bytes = 0;
    if (!s.active || !host_) return;
    const auto offer = agent::selection_sizes(*host_, [](std::size_t n) {
      std::vector<std::size_t> all(n);
      std::iota(all.begin(), all.end(), std::size_t{0});
      return std::optional(std::move(all));
    });
    if (!offer || offer->indices.size() < 2) return;
    const auto files = static_cast<std::uint64_t>(offer->indices.size());
    // A selection whose counters are complete is taken into what reached the receiver (its end is
    // told there); one under way adds what was sent of it.
    const bool under_way = s.transfer_bytes < s.total_bytes;
    const std::uint64_t sending = under_way ? static_cast<std::uint64_t>(std::max<std::int64_t>(s.transfer_bytes, 0)) : 0;
    ev_.selected_files = agent::signed_count(files);
    ev_.selected_bytes = agent::signed_count(offer->bytes);
    ev_.selected_done_files = agent::signed_count(std::min(files, s.delivered.files));
    // Never going back: a file whose last chunk went out is counted once the receiver has it.
    offer_done_bytes_ = std::max(offer_done_bytes_, std::min(offer->bytes, s.delivered.bytes + sending));
    ev_.selected_done_bytes = agent::signed_count(std::min(offer_done_bytes_, offer->bytes));
  }

  // After every tick posted before it.
  asio::awaitable<void> publish(ProgressEvent e) {
    auto publishing = events_.publish(std::move(e));
    co_await std::move(publishing);
  }

  // Broadcast only, never recorded.
  void send_notices(std::vector<std::string> notices) {
    if (notices.empty()) return;
    auto e = host_event(id_, "notices");
    e.notices = std::move(notices);
    live_->send(std::move(e));
  }

  static void copy_outcome(ProgressEvent& to, const ProgressEvent& from) {
    to.outcome = from.outcome;
    to.outcome_files = from.outcome_files;
    to.outcome_bytes = from.outcome_bytes;
    to.outcome_bps = from.outcome_bps;
    to.outcome_asked = from.outcome_asked;
  }

  static void set_outcome(ProgressEvent& e, std::string_view outcome, const agent::Delivered& d) {
    e.outcome = std::string(outcome);
    e.outcome_files = agent::signed_count(d.files);
    e.outcome_bytes = agent::signed_count(d.bytes);
    e.outcome_bps = d.bytes_per_sec;
    e.outcome_asked = agent::signed_count(d.asked);
  }

  // A tick's counters on the running event; after a selection, the counters zeroed (the elapsed
  // time and the relay flag kept). What the receiver took so far is told as delivered.
  void apply_sample(agent::HostSample& s) {
    ev_.state = "hosting";
    ev_.links.clear();
    ev_.peer_can_speedtest = s.peer_can_speedtest;
    if (s.delivered.files > 0) set_outcome(ev_, agent::send_outcome_name(agent::SendOutcome::delivered), s.delivered);
    if (!s.active) {
      apply_offer_totals(s);
      ev_.bottleneck.reset();
      ev_.file_name.clear();
      ev_.total_bytes = ev_.transfer_bytes = ev_.total_chunks = ev_.done_chunks = 0;
      ev_.bytes_per_sec = 0;
      return;
    }
    for (auto& p : s.paths) ev_.links.push_back(LinkRate{std::move(p.name), p.bytes_per_sec});
    ev_.file_name = std::move(s.file_name);
    ev_.total_bytes = s.total_bytes;
    ev_.transfer_bytes = s.transfer_bytes;
    ev_.total_chunks = s.total_chunks;
    ev_.done_chunks = s.done_chunks;
    ev_.bytes_per_sec = s.bytes_per_sec;
    ev_.elapsed_ms = s.elapsed_ms;
    ev_.relay_limited = s.relay_limited;
    ev_.bottleneck = std::move(s.bottleneck);
    apply_offer_totals(s);
  }

  // The receiver's session is over: how it went, kept on the running event for the rejoin that
  // follows (HostJoining publishes it); a send that broke off says why, first as an error of its
  // own.
  asio::awaitable<void> send_ended(const agent::HostSendEnded& end) {
    const bool failed = end.outcome == agent::SendOutcome::failed;
    if (failed && end.error) {
      auto error = host_event(id_, "error");
      set_error(error, *end.error);
      auto publishing = publish(std::move(error));
      co_await std::move(publishing);
    }
    set_outcome(ev_, agent::send_outcome_name(end.outcome), end.delivered);
    ev_.error.clear();
    ev_.error_code.clear();
    if (failed && end.error) set_error(ev_, *end.error);
  }

  std::string id_;
  std::string code_;
  LivePtr live_;
  bool lan_ = false;
  agent::HostStatePtr host_;  // the offer
  asio::any_io_executor ex_;
  OrderedPublisher events_;  // the transfer's events, in order
  ProgressEvent ev_;  // the one-receiver road's running event
  std::uint64_t offer_done_bytes_ = 0;  // the offer's bytes shown as reached on this link
  ProgressEvent fanout_outcome_;  // the fan-out road: how the last receiver that finished went
};

agent::HostLoopInputs loop_inputs(std::string id, std::string signal_url, std::string code, agent::ConnConfig config,
                                  LivePtr live, agent::HostStatePtr host, const agent::CompressSetting& compress,
                                  asio::any_io_executor ex) {
  auto events = std::make_shared<HostEvents>(std::move(id), code, std::move(live), config.lan, host, std::move(ex));
  return agent::HostLoopInputs{
      .signal_url = std::move(signal_url),
      .code = std::move(code),
      .config = std::move(config),
      .host = std::move(host),
      .sender = agent::host_sender_options(compress),
      .report = [events](agent::HostEvent e) { return events->report(std::move(e)); },
      .in_room = [events] { events->in_room(); }};
}

// The request's S3 mirror: the seeds it made join the request's own, and one notice says how it went.
agent::SeedMirror s3_mirror(std::string name, std::vector<std::string> paths) {
  return [name = std::move(name), paths = std::move(paths)](agent::WebSeedArgs& seeds)
             -> asio::awaitable<std::vector<std::string>> {
    auto mirroring = blocking_step([name, paths] { return mirror_web_seeds(name, paths); });
    auto mirrored = co_await std::move(mirroring);
    if (!mirrored) {
      co_return std::vector<std::string>{"Web-seed: S3 mirror failed (" + mirrored.error() +
                                         ") — receivers will pull from this computer instead"};
    }
    std::string text = "Web-seed: mirroring " + std::to_string(mirrored->size()) + " file(s) to " + name;
    for (auto& [file, url] : *mirrored) s3::put_web_seed(seeds, std::move(file), std::move(url));
    co_return std::vector<std::string>{std::move(text)};
  };
}

}  // namespace

asio::awaitable<void> run_hosted_transfer(HostTaskArgs args) {
  auto live = args.state->live;
  const std::string id = args.transfer_id;
  agent::HostSessionInputs in;
  in.web_seeds = agent::WebSeedArgs(args.web_seeds.begin(), args.web_seeds.end());
  if (const auto mirror = core::trim_unicode_space(args.mirror_s3); !mirror.empty()) {
    in.mirror = s3_mirror(std::string(mirror), args.paths);
  }
  in.paths = std::move(args.paths);
  const auto ex = co_await asio::this_coro::executor;
  in.loop = loop_inputs(id, std::move(args.signal_url), std::move(args.code), std::move(args.config), live,
                        std::move(args.host), args.compress, ex);
  auto hosting = agent::run_host_session(std::move(in));
  co_await std::move(hosting);
  // The road gave up (nothing to host, no identity, the hub's unauthorized): the transfer keeps
  // only its final event. An aborted task is released by the route that aborted it.
  auto releasing = release_session(live, id);
  co_await std::move(releasing);
}

asio::awaitable<void> run_hosted_loop(HostLoopArgs args) {
  const auto ex = co_await asio::this_coro::executor;
  auto in = loop_inputs(std::move(args.transfer_id), std::move(args.signal_url), std::move(args.code),
                        std::move(args.config), std::move(args.live), std::move(args.host), args.compress, ex);
  auto hosting = agent::host_session_loop(std::move(in));
  co_await std::move(hosting);
}

}  // namespace nilvo::webd
