// The sending road of a desktop session: the engine's hosting road (one receiver after another,
// or the fan-out lobby) with the desktop's waits, its events written into TransferShared.
#include "core/format_bytes.hpp"
#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/send_notices.hpp"
#include "gui/transfer/public_address.hpp"
#include "gui/transfer/roads.hpp"
#include "gui/transfer/status_lines.hpp"

#include "core/classify.hpp"

#include "agent/base/room.hpp"
#include "agent/session/connect.hpp"
#include "runtime/clock.hpp"
#include "runtime/scoped_task.hpp"
#include "runtime/task.hpp"
#include "transport/link.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace nilvo::gui {

namespace asio = boost::asio;

namespace {

std::string reconnecting_reason(const std::string& reason) {
  return fill_placeholder(tr("status.reconnecting_reason"), "{reason}", reason);
}

// A lost link or lobby: back to connecting, the link's fields cleared.
void back_to_connecting(TransferState& s, std::string line) {
  s.phase = kPhaseConnecting;
  s.status_line = std::move(line);
  s.sas_code.clear();
  s.path_rates.clear();
  s.receivers.clear();
  s.phase_since.reset();
}

std::string count_text(std::uint64_t n) { return std::to_string(n); }

// What reached one receiver, into the session's totals. Served: a receiver that got files; one
// that left or vanished with none is not.
void count_delivered(TransferState& s, const agent::Delivered& d) {
  s.delivered_files += d.files;
  s.delivered_bytes += d.bytes;
  if (d.files > 0) ++s.receivers_served;
}

}  // namespace

namespace {

std::string delivered_text(std::string text, const agent::Delivered& d) {
  return fill_placeholders(std::move(text), {{"{n}", count_text(d.files)},
                                             {"{size}", format_size(agent::signed_count(d.bytes))},
                                             {"{rate}", format_rate(d.bytes_per_sec)}});  // the page's one unit
}

}  // namespace

std::string receiver_lost_text(const agent::FanoutReceiverLost& lost) {
  // Named as its row was ("#" and its part of the sub-room); a link that went quiet or dropped
  // in words, any other end in its own.
  using core::FailureClass;
  const FailureClass why = core::classify_failure(lost.error);
  const bool silent = why == FailureClass::Timeout || why == FailureClass::ConnectionLost || why == FailureClass::PeerGone ||
                      why == FailureClass::Eof || why == FailureClass::ControlStream || why == FailureClass::Quic;
  const std::string name = "#" + receiver_name(lost.room.empty() ? lost.sas : lost.room);
  return fill_placeholders(tr("host.receiver_lost"), {{"{name}", name},
                                                      {"{n}", count_text(lost.delivered.files)},
                                                      {"{error}", silent ? tr("host.receiver_went_silent") : lost.error}});
}

std::string offer_delivered_text(const agent::HostSendEnded& end, const std::string& tag) {
  return delivered_text(fill_placeholder(tr("host.offer_delivered"), "{tag}", "@" + tag), end.delivered);
}

std::string send_end_text(const agent::HostSendEnded& end) {
  const auto& d = end.delivered;
  const std::string taken = count_text(d.files), asked = count_text(std::max(d.asked, d.files));
  switch (end.outcome) {
    case agent::SendOutcome::delivered: return delivered_text(tr("host.delivered"), d);
    case agent::SendOutcome::sas_rejected: return tr("host.receiver_rejected_sas");
    case agent::SendOutcome::code_refused: return tr("host.you_refused_code");
    case agent::SendOutcome::left:
      if (d.files == 0) return tr("host.receiver_left");
      return fill_placeholder(fill_placeholder(tr("host.receiver_left_partial"), "{n}", taken), "{m}", asked);
    case agent::SendOutcome::vanished:
      return fill_placeholder(fill_placeholder(tr("host.receiver_vanished"), "{n}", taken), "{m}", asked);
    case agent::SendOutcome::failed: break;
  }
  return end.error ? *end.error : tr("status.error");
}

void apply_host_event(TransferState& s, const agent::HostEvent& event, bool lan, std::uint32_t& completed,
                      runtime::SteadyTime now) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, agent::HostNotices>) {
          for (const auto& n : e.notices) s.session_notices.push_back(host_notice_text(n));
        } else if constexpr (std::is_same_v<E, agent::HostJoinRefused>) {
          s.phase = kPhaseConnecting;
          // Nobody came within the wait: the code is hosted again at once, nothing went wrong.
          s.status_line = e.error == agent::kPeerWaitTimedOut ? std::string() : reconnecting_reason(e.error);
        } else if constexpr (std::is_same_v<E, agent::HostLinkUp>) {
          s.phase = kPhaseRunning;
          s.status_line.clear();
          s.session_end.reset();
          s.session_end_good = false;
          s.sas_code = e.sas;
          s.relayed = e.relayed ? 1 : 0;
          s.link_kind = e.transport >= 2 ? 2 : 1;
          s.ipv6 = e.ipv6 ? 1 : 0;
          s.lan = lan || e.lan ? 1 : 0;
          s.relay_limited = std::make_shared<std::atomic<bool>>(false);
          s.quic_conn = e.link && e.link->link ? transport::quic_connection(*e.link->link) : nullptr;
          s.phase_since = now;
        } else if constexpr (std::is_same_v<E, agent::HostTick>) {
          s.path_rates = e.sample.paths;
          s.relay_limited->store(e.sample.relay_limited);
        } else if constexpr (std::is_same_v<E, agent::HostSendEnded>) {
          if (e.delivered.complete) ++completed;
          // How this receiver's session went, told while the road waits for the next one.
          back_to_connecting(s, std::string());
          s.session_end = e;
          s.session_end_good = e.outcome == agent::SendOutcome::delivered;
          count_delivered(s, e.delivered);
          s.quic_conn.reset();
        } else if constexpr (std::is_same_v<E, agent::FanoutOpen>) {
          s.phase = kPhaseRunning;
          s.fanout_lobby = true;
          s.sas_code.clear();
          s.receivers.clear();
          s.status_line = tr("status.waiting_receivers");
          s.phase_since = now;
        } else if constexpr (std::is_same_v<E, agent::FanoutReceiverUp>) {
          s.status_line.clear();
        } else if constexpr (std::is_same_v<E, agent::FanoutPass>) {
          s.receivers = e.receivers;
          for (const auto& n : e.notices) s.session_notices.push_back(host_notice_text(n));
          // The route of the receivers' links (there is no one link of the session): QUIC when any
          // goes over it, relayed when every one is.
          if (!e.receivers.empty()) {
            const bool quic = std::any_of(e.receivers.begin(), e.receivers.end(),
                                          [](const agent::FanoutReceiver& r) { return r.transport == 1; });
            s.link_kind = quic ? 1 : 2;
            s.relayed = std::all_of(e.receivers.begin(), e.receivers.end(),
                                    [](const agent::FanoutReceiver& r) { return r.relayed; })
                            ? 1
                            : 0;
          }
        } else if constexpr (std::is_same_v<E, agent::FanoutReceiverDone>) {
          count_delivered(s, e.delivered);
        } else if constexpr (std::is_same_v<E, agent::FanoutReceiverLost>) {
          count_delivered(s, e.delivered);
          s.session_notices.push_back(receiver_lost_text(e));
        } else if constexpr (std::is_same_v<E, agent::FanoutLost>) {
          back_to_connecting(s, e.error.empty() ? tr("status.reconnecting") : reconnecting_reason(e.error));
        } else if constexpr (std::is_same_v<E, agent::HostEnded>) {
          // The hub refused this client: after a receiver took everything that is the end of a
          // finished send, else the error.
          if (completed > 0 && names_unauthorized(e.error)) {
            s.phase = kPhaseDone;
            s.status_line.clear();
          } else {
            s.phase = kPhaseFailed;
            // No identity: told as the receive road tells it, in the window's language.
            s.status_line = e.identity_error
                                ? fill_placeholder(tr("status.identity_error"), "{error}", *e.identity_error)
                                : e.error;
          }
          s.sas_code.clear();
          s.path_rates.clear();
          s.receivers.clear();
        }
      },
      event);
}

asio::awaitable<void> run_sending_road(SessionInputs in, SendRoadSeams seams) {
  // What the road's joins and reports share: whether a receiver's session ended (later joins
  // wait the shorter time) and the completed sessions.
  struct RoadState {
    std::atomic<bool> served{false};
    std::uint32_t completed = 0;
  };
  auto road = std::make_shared<RoadState>();

  agent::HostLoopInputs loop;
  loop.signal_url = in.signal_url;
  loop.code = in.code;
  loop.config = in.config;
  loop.config.peer_wait = in.settings.send_peer_wait;
  loop.host = in.host;
  loop.sender = agent::host_sender_options(in.compress);
  loop.progress = in.progress;
  loop.tick = in.settings.path_rate_tick;
  loop.fanout_tick = in.settings.fanout_tick;
  loop.rejoin = in.settings.send_rejoin;
  loop.jitter = std::move(seams.jitter);
  loop.lobby = std::move(seams.lobby);
  loop.connect = [inner = std::move(seams.connect), hub = in.signal_url, road, later = in.settings.send_later_peer_wait](
                     agent::ConnConfig config, std::string room, agent::LinkCert cert) -> asio::awaitable<agent::ConnectResult> {
    if (road->served.load()) config.peer_wait = later;
    if (inner) co_return co_await inner(std::move(config), std::move(room), std::move(cert));
    auto connecting = agent::connect_session(std::move(config), hub, std::move(room), cert, std::nullopt, 0);
    co_return co_await std::move(connecting);
  };
  loop.report = [transfer = in.transfer, session = in.session, repaint = in.repaint, lan = in.lan, road,
                 http = in.http, progress = in.progress,
                 timeout = in.settings.lookup_timeout, offer = in.offer,
                 report_offer = in.report_offer](agent::HostEvent event) mutable -> asio::awaitable<void> {
    const auto now = runtime::now();
    if (http && std::holds_alternative<agent::HostLinkUp>(event)) {
      runtime::spawn_detached(co_await asio::this_coro::executor, public_address_task(http, progress, timeout));
    }
    if (std::holds_alternative<agent::HostSendEnded>(event)) {
      road->served.store(true);
      // A receiver took everything: the tag offer this send carries is complete.
      if (offer && progress->completed_transfers.load() > 0) {
        complete_pending_offer(*offer, report_offer, co_await asio::this_coro::executor);
      }
    }
    write_transfer(*transfer, session, [&](TransferState& s) { apply_host_event(s, event, lan, road->completed, now); },
                   repaint);
    co_return;
  };
  // The hosting road ends with this road: when it ends by itself (the hub's unauthorized among
  // its ends), and when this road is aborted (the user stopped the session).
  // The web seeds are mirrored before the room is joined; a failure is shown and the send goes on.
  agent::HostSessionInputs hosted;
  hosted.mirror = desktop_seed_mirror(
      in.web_seed_integration, in.send_paths, in.mirror,
      [transfer = in.transfer, session = in.session, repaint = in.repaint](const std::string& error) {
        write_transfer(*transfer, session, [&](TransferState& s) { s.status_line = mirror_failed_line(error); }, repaint);
      });
  hosted.loop = std::move(loop);
  const auto ex = co_await asio::this_coro::executor;
  runtime::ScopedTask<void> hosting(runtime::spawn(ex, agent::run_host_session(std::move(hosted))));
  auto ended = co_await hosting.get().join();
  (void)ended;
}

}  // namespace nilvo::gui
