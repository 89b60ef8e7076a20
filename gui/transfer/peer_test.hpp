#pragma once
// The peer test panel's record and its location lookup. When the user asks the connected peer
// for a speed test, start_peer_test_panel opens the peer speed-test modal on a fresh
// PeerSpeedtest record (new cells: an older panel's lookup writes only into its own) and spawns
// peer_locations_task, which finds this machine's public address and asks the hub's /geo for
// the place of both ends. The modal (speedtest_modal_step) reads the cells every frame and the
// run's state from the session's progress record.
//
// Only IP addresses travel: the peer's reported address and the echo's answer are parsed and
// printed again before they are shown or put into a query, and the bearer token goes only to a
// hub that signal/trust accepts (a loopback hub, or a wss:// hub of the built-in or listed
// hosts). Every failure is silent: the cell stays empty and the panel shows what it has.

#include "gui/app/record.hpp"
#include "net/http_client.hpp"
#include "speedtest/hub_geo.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nilvo::gui {

// The text as an IP address printed plainly (IPv6 without brackets), or none when it is not one.
std::optional<std::string> ip_address_text(std::string_view text);

// The address the panel looks up for the peer: its reported public address unless the session
// is a LAN one; otherwise the QUIC link's far end unless the link is relayed; otherwise none.
std::optional<std::string> peer_test_address(const std::optional<std::string>& reported,
                                             const std::optional<boost::asio::ip::address>& quic_remote, bool relayed,
                                             bool lan);

// What the lookup needs besides the cells.
struct PeerLocationsInput {
  std::string signal_url;
  std::optional<std::string> peer_address;
  std::shared_ptr<PeerSpeedtest> panel;
  std::shared_ptr<net::HttpClient> http;  // for the address echo
  speedtest::TokenSource token;           // the signed-in account's bearer token
  std::chrono::milliseconds timeout{6000};
};

// 1. Own address: the cell's, else the address echo's answer when it parses as an IP address.
// 2. With it: the cell, then the place of the own address. 3. The place of the peer's address.
// One after another; a failure skips only its own step.
boost::asio::awaitable<void> peer_locations_task(PeerLocationsInput in);

// The place of `ip` from the hub of `signal_url`: none unless `ip` is an IP address and the hub
// is one the token may go to.
boost::asio::awaitable<std::optional<std::string>> geo_lookup(std::string ip, std::string signal_url,
                                                              speedtest::TokenSource token);

// The smoothed round trip of the session's QUIC link in milliseconds; none on other links.
std::optional<float> link_rtt_ms(TransferShared& shared);

// Opens the panel for the session running now (on the window's thread, right after the
// speed test was asked for) and starts its lookup on the runtime.
void start_peer_test_panel(GuiApp& app);

}  // namespace nilvo::gui
