#pragma once
// The peer speed test of a running session as the desktop shows it. The session panel's
// Speedtest button asks the session for the test and opens the dialog (open_peer_speedtest);
// the dialog's frame step mirrors the session's test flags into the dialog's record
// (sync_peer_speedtest) and stops a running test when the dialog closes (stop_peer_speedtest).
//
// The endpoint texts of the dialog come from a lookup task the opener starts, into cells made
// anew for each opening (a lookup of an earlier opening fills only its own): this side's public
// address (what the session's echo lookup left, else a lookup of its own on the address echo,
// kPeerAddressWait at most, not kept in the session's record), the far end's (the address it
// reported, else the remote address of a direct QUIC link) as soon as the session knows it (for up
// to kPeerAddressWait), then each one's location from the hub's /geo with the signed-in account's
// token, asked only of a hub that signal/trust accepts (a loopback hub, or a wss:// hub of the
// built-in or listed hosts) and that speedtest::hub_geo_label asks (https, or http on loopback).

#include "gui/app/record.hpp"
#include "speedtest/hub_geo.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>

namespace nilvo::gui {

inline constexpr std::chrono::seconds kPeerAddressWait{6};

// The dialog opens waiting: state 0, opened now, the session's current result as the baseline,
// not seen running, new empty text cells; then the lookups start (without a runtime: none).
void open_peer_speedtest(GuiApp& app);

// The session's running flag and last result into the dialog's record.
void sync_peer_speedtest(GuiApp& app);

// Asks the session to stop its peer test.
void stop_peer_speedtest(GuiApp& app);

// The cells of one opening: PeerSpeedtest's texts (this side's address, the far end's, the far
// end's place) and this side's place.
struct PeerLookupCells {
  std::shared_ptr<Shared<std::optional<std::string>>> own_address, far_address, far_place, own_place;
};
// Gives `test` new empty cells and returns them.
PeerLookupCells fresh_peer_cells(PeerSpeedtest& test);

// This side's public address when the session has none (speedtest::public_address_lookup).
using OwnAddressLookup = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

// What the lookup task reads and fills: the session's progress record and link, the opening's
// cells, the repaint, the source of the account's token (auth::access_token_or_none) and the
// address lookup.
struct PeerLookupInputs {
  std::string signal_url;
  agent::TransferProgressPtr progress;
  std::shared_ptr<transport::QuicConnection> connection;
  bool relayed = false;
  PeerLookupCells cells;
  std::shared_ptr<RepaintSignal> repaint;
  speedtest::TokenSource token;
  bool lan = false;  // a LAN session: the peer is the link's own remote end
  OwnAddressLookup own_address = {};
};
// The addresses as they come (for up to kPeerAddressWait), then the places of those known.
boost::asio::awaitable<void> peer_locations_task(PeerLookupInputs in);

// The round-trip time of the session's link in milliseconds; none without a QUIC connection.
std::optional<float> peer_link_rtt(GuiApp& app);

}  // namespace nilvo::gui
