// The receiving road of a desktop session: the engine's reconnecting receive (the SAS gate on the
// first link, the pinned fingerprint on every later one, transient failures backed off) with the
// desktop's waits; its connection events go through reconnect_status, the sender's files into
// the record's receive rows through the engine's observers.
#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/transfer/public_address.hpp"
#include "gui/transfer/roads.hpp"

#include "agent/base/sas_gate.hpp"
#include "agent/recv/receive_view.hpp"
#include "agent/runner/link_usage.hpp"
#include "agent/runner/receive_road.hpp"
#include "agent/sink/sink.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "core/classify.hpp"
#include "transport/link.hpp"

#include <boost/asio/this_coro.hpp>

namespace nilvo::gui {

namespace asio = boost::asio;

void reconnect_status(TransferState& s, const agent::ConnectionEvent& event, bool lan, runtime::SteadyTime now) {
  if (const auto* attempt = std::get_if<agent::Connecting>(&event)) {
    s.phase = kPhaseConnecting;
    if (attempt->attempt >= 2 && !s.sender_gone_since) s.status_line = tr("status.reconnecting");
    // The wait for a sender: the status lines tell, after a few seconds, that none is there yet
    // and how long the wait goes on.
    if (attempt->wait_left) s.peer_wait_until = now + *attempt->wait_left;
    if (!s.waiting_since) s.waiting_since = now;
  } else if (const auto* lost = std::get_if<agent::ConnectionLost>(&event)) {
    s.phase = kPhaseConnecting;
    // A sender that fell silent is gone until it comes back; later attempts keep saying so.
    if (lost->peer_vanished) s.sender_gone_since = now - lost->heard_ago;
    s.status_line = s.sender_gone_since ? std::string()
                                        : fill_placeholder(tr("status.reconnecting_reason"), "{reason}", lost->error);
    s.receive_rate = 0.0;
    s.phase_since.reset();
    s.waiting_since = now;
  } else if (const auto* refused = std::get_if<agent::HubRefused>(&event)) {
    // Another receiver holds the code: said so, and that this window waits its turn (not "no
    // sender yet"); any other refusal in the hub's own words.
    s.status_line = core::classify_failure(refused->reason) == core::FailureClass::CodeInUse ? tr("status.code_in_use")
                                                                                            : refused->reason;
  } else if (const auto* up = std::get_if<agent::Connected>(&event)) {
    s.sender_gone_since.reset();
    s.waiting_since.reset();
    s.peer_wait_until.reset();
    s.phase = kPhaseRunning;
    s.sas_code = up->sas;
    s.relayed = up->relayed ? 1 : 0;
    s.link_kind = up->transport >= 2 ? 2 : 1;
    s.ipv6 = up->ipv6.value_or(false) ? 1 : 0;
    s.lan = lan || up->lan ? 1 : 0;
    s.quic_conn.reset();  // the link's own comes with it once it passed its checks
    s.status_line.clear();
    s.phase_since = now;
  }
}

std::string receive_end_text(const std::string& error, std::optional<runtime::SteadyTime> sender_gone_since,
                             runtime::SteadyTime now) {
  if (error == agent::peer_refused_code_error(true)) return tr("web.err_sender_refused_code");
  // Another receiver held the code for the whole wait.
  if (core::classify_failure(error) == core::FailureClass::CodeInUse) return tr("client.code_in_use_final");
  // The sender came back as another program (a new `nilvo send`, its window or daemon started
  // again): it is not handed the transfer without a new join that compares the code again.
  if (core::classify_failure(error) == core::FailureClass::FingerprintChanged) return tr("web.err_sender_identity_changed");
  // The destination could not take a file (full, read-only, no right to write): said in words.
  if (agent::disk_fault(error)) return fill_placeholder(tr("client.receive_stopped"), "{why}", disk_fault_words(error));
  // The wait for a sender that fell silent ran out: say that, not the last attempt's words. Any
  // other end (a refusal, a changed identity) keeps its own text.
  if (sender_gone_since && core::is_transient(core::classify_failure(error))) {
    return fill_placeholder(tr("client.sender_gone_final"), "{s}", std::to_string(silent_seconds(*sender_gone_since, now)));
  }
  return error;
}

void apply_receive_tick(TransferState& s, agent::ReceiveTick tick) {
  for (auto& n : tick.notices) s.session_notices.push_back(std::move(n));
  // A tick without counters: nothing moves (paused, everything saved, or between two links).
  if (!tick.sample) {
    if (s.receive_rate) s.receive_rate = 0.0;
    return;
  }
  switch (tick.sample->kind) {
    case agent::ReceiveSample::Kind::Downloading:
    case agent::ReceiveSample::Kind::SpeedTest: s.receive_rate = tick.sample->bytes_per_sec; break;
    case agent::ReceiveSample::Kind::SpeedTestResult: break;
  }
  if (tick.sample->kind != agent::ReceiveSample::Kind::Downloading) return;
  s.receive_totals = tick.sample->totals;
  const auto& d = *tick.sample;
  // Nothing came for a while (the sender went quiet, or is gone): the rate is nothing, not the
  // engine's average fading out over its window.
  if (d.stalled_ms >= kRateStopsAfter.count()) s.receive_rate = 0.0;
  s.resumed_percent.reset();
  if (d.resumed_bytes > 0 && d.total_bytes > 0) {
    s.resumed_percent = overall_percent(static_cast<std::uint64_t>(d.resumed_bytes), static_cast<std::uint64_t>(d.total_bytes));
  }
}

asio::awaitable<void> run_receiving_road(SessionInputs in, agent::LinkCert cert, ReceiveRoadSeams seams) {
  agent::ReceiveViewStatePtr files;
  {
    std::lock_guard lock(in.transfer->mutex);
    files = in.transfer->value.files;
  }
  const auto transfer = in.transfer;
  const auto session = in.session;
  const auto repaint = in.repaint;
  const bool lan = in.lan;

  agent::ReceiveRoadInputs road;
  road.reconnect.config = in.config;
  road.reconnect.config.peer_wait = in.settings.receive_peer_wait;
  road.reconnect.role = 1;
  road.reconnect.code = in.code;
  road.reconnect.policy = in.settings.receive_policy;
  road.reconnect.default_wait = in.settings.receive_retry_wait;
  road.reconnect.progress = in.progress;
  road.reconnect.events = [transfer, session, repaint, lan](const agent::ConnectionEvent& ev) {
    const auto now = runtime::now();
    write_transfer(*transfer, session, [&](TransferState& s) { reconnect_status(s, ev, lan, now); }, repaint);
  };
  // From the second attempt on, a join waits at most the retry wait for the sender (a mobile
  // sender's extension, which the engine applies to its own wait, still bounds it).
  auto attempt = seams.connect ? std::move(seams.connect)
                               : agent::route_policy_connector(in.signal_url, in.code, std::move(cert), 1);
  road.reconnect.connect = [attempt = std::move(attempt), attempts = std::make_shared<std::uint32_t>(0),
                            first_wait = in.settings.receive_peer_wait, retry_wait = in.settings.receive_retry_wait](
                               agent::ConnConfig config, std::optional<agent::LastRoute> hint,
                               std::optional<std::string> pinned) -> asio::awaitable<agent::ConnectResult> {
    if (++*attempts >= 2 && config.peer_wait && *config.peer_wait <= first_wait) {
      config.peer_wait = std::min(*config.peer_wait, retry_wait);
    }
    co_return co_await attempt(std::move(config), std::move(hint), std::move(pinned));
  };
  road.sink = agent::FolderSink::make(in.out_dir);
  // The road's own record of the files asked for: after a lost link the next link's session is
  // asked for the files still queued (the one being received first), so a cut resumes by itself.
  road.board = std::make_shared<agent::ReceiveBoard>();
  // A receive that holds every file the sender offers is done: its session ends by itself, and
  // the sender reads what was delivered.
  road.end_when_whole = true;
  road.observers = agent::receive_view_observers(files, in.progress, repaint);
  const auto ex = co_await asio::this_coro::executor;
  road.on_link = [transfer, session, ex, http = in.http, progress = in.progress,
                  timeout = in.settings.lookup_timeout](const agent::SessionLink& link) {
    auto conn = link.link ? transport::quic_connection(*link.link) : nullptr;
    write_transfer(*transfer, session, [&](TransferState& s) { s.quic_conn = std::move(conn); }, {});
    if (http) runtime::spawn_detached(ex, public_address_task(http, progress, timeout));
  };
  if (!seams.connect) road.usage = std::make_shared<agent::LinkUsage>(in.signal_url, true, in.progress);
  road.requests = std::move(in.requests);
  road.pauses = std::move(in.pauses);
  road.tick = in.settings.receive_tick;
  // Every tick repaints: the page's bar and counts move while bytes come, the status bar shows
  // the engine's rate (resumed bytes not counted), and the notices the tick took reach the window.
  road.on_tick = [transfer, session, repaint](agent::ReceiveTick tick) {
    write_transfer(*transfer, session, [&](TransferState& s) { apply_receive_tick(s, std::move(tick)); }, repaint);
  };

  auto receiving = agent::receive_with_reconnect(std::move(road));
  auto result = co_await std::move(receiving);
  if (result && in.offer) complete_pending_offer(*in.offer, in.report_offer, ex);
  const auto ended = runtime::now();
  write_transfer(*transfer, session, [&](TransferState& s) {
    s.ended_at = ended;
    s.peer_wait_until.reset();
    s.waiting_since.reset();
    if (result) {
      s.phase = kPhaseDone;
    } else {
      s.phase = kPhaseFailed;
      s.status_line = receive_end_text(result.error(), s.sender_gone_since, ended);
    }
    s.quic_conn.reset();
  }, repaint);
}

}  // namespace nilvo::gui
