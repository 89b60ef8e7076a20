/*
 * Keeps the state of the speed test window between the two ends of a session, and looks up both
 * ends' addresses and locations in a background coroutine. Opening the window resets its state,
 * copies what the lookup needs and spawns the task. The task answers through shared cells and asks
 * for a repaint, while the test's progress and result are copied over from the session's atomics.
 */
#include "gui/app/peer_speedtest.hpp"

#include "agent/progress/peer_endpoint.hpp"
#include "auth/access_token.hpp"
#include "runtime/timer.hpp"
#include "signal/trust.hpp"
#include "speedtest/hub_geo.hpp"
#include "speedtest/public_ip.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nilvo::gui {

namespace asio = boost::asio;

namespace {

using TextCell = std::shared_ptr<Shared<std::optional<std::string>>>;

void ask_repaint(const std::shared_ptr<RepaintSignal>& repaint) {
  if (repaint) repaint->request();
}

// The location of `ip` into `cell` (nothing without an address or an answer). The account's
// token goes only to a hub the signalling trust rule accepts.
asio::awaitable<void> place_into(const std::string& signal_url, const std::optional<std::string>& ip,
                                 const speedtest::TokenSource& token, TextCell cell) {
  if (!ip || !signal::is_trusted_signal_url(signal_url)) co_return;
  auto asking = speedtest::hub_geo_label(signal_url, *ip, token);
  cell->set(co_await std::move(asking));
}

}  // namespace

// New cells replace the old ones instead of being cleared. A lookup left from an earlier opening
// still holds its own cells, so its late answer can't appear in the new window. The returned cells
// are matched by position, so their order matters.
PeerLookupCells fresh_peer_cells(PeerSpeedtest& test) {
  for (auto& text : test.texts) text = std::make_shared<Shared<std::optional<std::string>>>();
  test.own_place = std::make_shared<Shared<std::optional<std::string>>>();
  return {test.texts[0], test.texts[1], test.texts[2], test.own_place};
}

namespace {

// This side's address: the session's, else a lookup of its own.
asio::awaitable<std::optional<std::string>> own_address_of(const PeerLookupInputs& in) {
  if (auto own = agent::progress_optional_text(*in.progress)) co_return own;
  if (!in.own_address) co_return std::nullopt;
  auto asking = in.own_address();
  auto own = co_await std::move(asking);
  co_return own;
}

// The far end's address, as soon as the session knows it (kPeerAddressWait at most).
asio::awaitable<std::optional<std::string>> far_address_of(const PeerLookupInputs& in) {
  // The session is asked every 200 ms. The deadline is tested after the query, so there is at
  // least one try, and an address found on the last one is still returned.
  runtime::Timer timer(co_await asio::this_coro::executor);
  const auto until = runtime::now() + kPeerAddressWait;
  for (;;) {
    auto far = agent::far_end_address(*in.progress, in.connection.get(), in.relayed, in.lan);
    if (far || runtime::now() >= until) co_return far;
    timer.expires_after(std::chrono::milliseconds(200));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

// The inputs are taken by value because the helpers hold references to them across suspensions;
// this coroutine's frame keeps them alive.
asio::awaitable<void> peer_locations_task(PeerLookupInputs in) {
  using namespace asio::experimental::awaitable_operators;
  // Both at once: the far end's address need not wait for this side's lookup.
  auto [own, far] = co_await (own_address_of(in) && far_address_of(in));
  in.cells.own_address->set(own);
  in.cells.far_address->set(far);
  // The addresses are shown before the slower location lookups begin. Those run one after the
  // other, with a single repaint request after both.
  ask_repaint(in.repaint);
  auto own_place = place_into(in.signal_url, own, in.token, in.cells.own_place);
  co_await std::move(own_place);
  auto far_place = place_into(in.signal_url, far, in.token, in.cells.far_place);
  co_await std::move(far_place);
  ask_repaint(in.repaint);
}

void open_peer_speedtest(GuiApp& app) {
  PeerSpeedtest& test = *app.peer_speedtest;
  // The sync must come before the baseline is read, so that the baseline is the session's latest
  // result and not an older copy. It also fills the modal text from the old cell, which is why
  // that text is reset afterwards.
  sync_peer_speedtest(app);
  app.speedtest_modal = 0;
  app.speedtest_opened_at = app.services.clock().now();
  app.speedtest_baseline = test.last_result.load();
  app.speedtest_seen_running = false;
  app.speedtest_modal_value = 0;
  app.speedtest_modal_text.reset();
  PeerLookupCells cells = fresh_peer_cells(test);
  // Clears a cancel left by an earlier stop.
  test.cancel.store(false);
  if (!app.services.runtime) return;
  PeerLookupInputs in{app.settings.signal, app.transfer_progress, nullptr, false, std::move(cells),
                      app.services.repaint, auth::access_token_or_none};
  // The lambda captures the HTTP handle rather than the app, so the task doesn't reach back into
  // the window's record.
  in.own_address = [http = app.services.http] { return speedtest::public_address_lookup(http, kPeerAddressWait); };
  {
    // The connection and both flags are read under one lock, so they describe the same moment of
    // the transfer.
    std::lock_guard lock(app.transfer_shared->mutex);
    in.connection = app.transfer_shared->value.quic_conn;
    in.relayed = app.transfer_shared->value.relayed != 0;
    in.lan = app.transfer_shared->value.lan != 0;
  }
  // Finished tasks are dropped first, so repeated openings don't make the list grow without end.
  std::erase_if(app.profile_tasks, [](const runtime::Task<void>& t) { return t.is_finished(); });
  app.profile_tasks.push_back(app.services.runtime->spawn(peer_locations_task(std::move(in))));
}

void sync_peer_speedtest(GuiApp& app) {
  PeerSpeedtest& test = *app.peer_speedtest;
  const agent::TransferProgress& progress = *app.transfer_progress;
  test.running.store(progress.speedtest_active.load());
  test.last_result.store(progress.speedtest_bps.load());
  // Empty until the lookup has stored this side's location.
  app.speedtest_modal_text = test.own_place->copy();
}

// Only raises the two flags and returns without waiting; running changes once a later sync finds
// the session's test inactive.
void stop_peer_speedtest(GuiApp& app) {
  app.peer_speedtest->cancel.store(true);
  app.transfer_progress->speedtest_cancel_requested.store(true);
}

std::optional<float> peer_link_rtt(GuiApp& app) {
  // The shared pointer is copied under the lock and keeps the connection alive while its
  // round-trip time is read without the lock.
  std::shared_ptr<transport::QuicConnection> connection;
  {
    std::lock_guard lock(app.transfer_shared->mutex);
    connection = app.transfer_shared->value.quic_conn;
  }
  const auto ms = agent::link_rtt_ms(connection.get());
  if (!ms) return std::nullopt;
  return static_cast<float>(*ms);
}

}  // namespace nilvo::gui
