/*
 * Fills the peer speed test panel in two stages. start_peer_test_panel takes what is already known
 * from the transfer state and shows it at once; peer_locations_task then looks up the own address,
 * if it is missing, and the places of both ends, writing each answer into the panel it shares with
 * the app.
 */
#include "gui/transfer/peer_test.hpp"

#include "auth/access_token.hpp"
#include "gui/transfer/runner_settings.hpp"
#include "signal/trust.hpp"
#include "speedtest/public_ip.hpp"
#include "transport/quic/connection.hpp"

#include <cmath>

namespace nilvo::gui {

namespace asio = boost::asio;

// Returns the address in its standard spelling, not the input's; a host name or other text gives
// none.
std::optional<std::string> ip_address_text(std::string_view text) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address.to_string();
}

std::optional<std::string> peer_test_address(const std::optional<std::string>& reported,
                                             const std::optional<asio::ip::address>& quic_remote, bool relayed,
                                             bool lan) {
  // On a LAN the reported public address is passed over for the QUIC remote. A reported text that
  // is no address also falls through to it, but on a relayed link the remote end is not the peer,
  // so the result is none.
  if (reported && !lan) {
    if (auto ip = ip_address_text(*reported)) return ip;
  }
  if (quic_remote && !relayed) return quic_remote->to_string();
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> geo_lookup(std::string ip, std::string signal_url,
                                                       speedtest::TokenSource token) {
  const auto address = ip_address_text(ip);
  // Checked before the request is built, so the token goes only to a hub that passes the trust
  // test.
  if (!address || !signal::is_trusted_signal_url(std::string_view(signal_url))) co_return std::nullopt;
  auto asking = speedtest::hub_geo_label(std::move(signal_url), *address, std::move(token));
  co_return co_await std::move(asking);
}

asio::awaitable<void> peer_locations_task(PeerLocationsInput in) {
  if (!in.panel) co_return;
  std::optional<std::string> own = in.panel->texts[0]->copy();
  if (!own && in.http) {
    net::HttpClientOptions options;
    options.timeout = in.timeout;
    options.connect_timeout = in.timeout;
    options.max_body = 4096;
    auto echo = speedtest::public_ip_lookup(in.http, options);
    if (auto answer = co_await std::move(echo)) own = ip_address_text(*answer);
  }
  if (own) {
    // Set before the place is asked for, so the address can show while that request runs.
    in.panel->texts[0]->set(own);
    auto placing = geo_lookup(*own, in.signal_url, in.token);
    if (auto place = co_await std::move(placing)) in.panel->own_location->set(std::move(place));
  }
  if (in.peer_address) {
    // Asked only after the own lookups have ended; a failed one leaves its text unset and does not
    // stop this one.
    auto placing = geo_lookup(*in.peer_address, in.signal_url, in.token);
    if (auto place = co_await std::move(placing)) in.panel->texts[2]->set(std::move(place));
  }
}

std::optional<float> link_rtt_ms(TransferShared& shared) {
  std::shared_ptr<transport::QuicConnection> conn;
  {
    std::lock_guard lock(shared.mutex);
    // The copied pointer keeps the connection alive after the lock is released, so stats() runs
    // without holding it.
    conn = shared.value.quic_conn;
  }
  if (!conn) return std::nullopt;
  const auto rtt = std::chrono::duration<float, std::milli>(conn->stats().smoothed_rtt).count();
  // A round trip of zero or less is treated as no measurement.
  if (!std::isfinite(rtt) || rtt <= 0) return std::nullopt;
  return rtt;
}

void start_peer_test_panel(GuiApp& app) {
  std::optional<asio::ip::address> remote;
  bool relayed = false, lan = false;
  {
    std::lock_guard lock(app.transfer_shared->mutex);
    const auto& s = app.transfer_shared->value;
    if (s.quic_conn) {
      const auto endpoint = s.quic_conn->remote_endpoint();
      // An unspecified (all zeros) address names no peer.
      if (!endpoint.address().is_unspecified()) remote = endpoint.address();
    }
    relayed = s.relayed != 0;
    lan = s.lan != 0;
  }
  auto& progress = *app.transfer_progress;
  const auto peer = peer_test_address(agent::progress_peer_public_ip(progress), remote, relayed, lan);
  auto panel = std::make_shared<PeerSpeedtest>();
  panel->texts[0]->set(agent::progress_optional_text(progress));
  panel->texts[1]->set(peer);
  app.peer_speedtest = panel;
  app.speedtest_opened_at = app.services.clock().now();
  app.speedtest_baseline = progress.speedtest_bps.load();
  app.speedtest_seen_running = false;
  app.speedtest_modal_value = 0;
  app.speedtest_modal = 0;
  // Without a runtime the panel still opens, with the known addresses and no lookups.
  if (!app.services.runtime) return;
  app.services.runtime->spawn_detached(peer_locations_task({
      .signal_url = app.settings.signal,
      .peer_address = peer,
      .panel = std::move(panel),
      .http = app.services.http,
      .token = auth::access_token_or_none,
      .timeout = kRunnerSettings.lookup_timeout,
  }));
}

}  // namespace nilvo::gui
