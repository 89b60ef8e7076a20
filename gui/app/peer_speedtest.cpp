#include "gui/app/peer_speedtest.hpp"

#include "agent/progress/peer_endpoint.hpp"
#include "auth/access_token.hpp"
#include "runtime/timer.hpp"
#include "signal/trust.hpp"
#include "speedtest/hub_geo.hpp"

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

asio::awaitable<void> peer_locations_task(PeerLookupInputs in) {
  runtime::Timer timer(co_await asio::this_coro::executor);
  const auto until = runtime::now() + kPeerAddressWait;
  std::optional<std::string> own, far;
  for (;;) {
    own = agent::progress_optional_text(*in.progress);
    far = agent::far_end_address(*in.progress, in.connection.get(), in.relayed, in.lan);
    in.test->texts[0]->set(own);
    in.test->texts[1]->set(far);
    if ((own && far) || runtime::now() >= until) break;
    timer.expires_after(std::chrono::milliseconds(200));
    co_await timer.async_wait(asio::use_awaitable);
  }
  ask_repaint(in.repaint);
  auto own_place = place_into(in.signal_url, own, in.token, in.test->own_place);
  co_await std::move(own_place);
  auto far_place = place_into(in.signal_url, far, in.token, in.test->texts[2]);
  co_await std::move(far_place);
  ask_repaint(in.repaint);
}

void open_peer_speedtest(GuiApp& app) {
  PeerSpeedtest& test = *app.peer_speedtest;
  sync_peer_speedtest(app);
  app.speedtest_modal = 0;
  app.speedtest_opened_at = app.services.clock().now();
  app.speedtest_baseline = test.last_result.load();
  app.speedtest_seen_running = false;
  app.speedtest_modal_value = 0;
  app.speedtest_modal_text.reset();
  for (auto& text : test.texts) text->set(std::nullopt);
  test.own_place->set(std::nullopt);
  test.cancel.store(false);
  if (!app.services.runtime) return;
  PeerLookupInputs in{app.settings.signal, app.transfer_progress, nullptr, false, app.peer_speedtest,
                      app.services.repaint, auth::access_token_or_none};
  {
    std::lock_guard lock(app.transfer_shared->mutex);
    in.connection = app.transfer_shared->value.quic_conn;
    in.relayed = app.transfer_shared->value.relayed != 0;
    in.lan = app.transfer_shared->value.lan != 0;
  }
  std::erase_if(app.profile_tasks, [](const runtime::Task<void>& t) { return t.is_finished(); });
  app.profile_tasks.push_back(app.services.runtime->spawn(peer_locations_task(std::move(in))));
}

void sync_peer_speedtest(GuiApp& app) {
  PeerSpeedtest& test = *app.peer_speedtest;
  const agent::TransferProgress& progress = *app.transfer_progress;
  test.running.store(progress.speedtest_active.load());
  test.last_result.store(progress.speedtest_bps.load());
  app.speedtest_modal_text = test.own_place->copy();
}

void stop_peer_speedtest(GuiApp& app) {
  app.peer_speedtest->cancel.store(true);
  app.transfer_progress->speedtest_cancel_requested.store(true);
}

std::optional<float> peer_link_rtt(GuiApp& app) {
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
