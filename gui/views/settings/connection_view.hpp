#pragma once
// The Connection section of the settings page: connection policy (from the three route flags),
// transport, cipher, signalling server, fan-out, S3 mirror, multiconnect with its interface list,
// speed limit and compression. The section edits the record's settings mirror in place; the
// settings store writes them, the transfer runner reads them when the next transfer starts.

#include "agent/lan/lan_addresses.hpp"
#include "gui/app/bondable_interfaces.hpp"
#include "gui/app/record.hpp"

#include <string>
#include <vector>

namespace nilvo::gui::views {

// The connection policy, derived from relay, no_fallback and force_turn.
enum class RoutePolicy : std::uint8_t { Automatic = 0, DirectOnly = 1, RelayOnly = 2, TurnOnly = 3 };

// TURN only when force_turn, else relay only when relay, else direct only when no_fallback, else
// automatic.
RoutePolicy route_policy(const SettingsMirror& s);
// The three flags written back from `policy` (at most one of them set).
void set_route_policy(SettingsMirror& s, RoutePolicy policy);
// The catalogue key of a policy's text.
const char* route_policy_key(RoutePolicy policy);

// The compression switch: on while the codec is zstd or lz4. Switching on restores the
// remembered codec, switching off sets off and keeps the remembered one.
bool compression_on(const SettingsMirror& s);
void set_compression(SettingsMirror& s, bool on);
// The codec the drop-down shows: lz4 (2) when the codec, or while off the remembered codec, is
// lz4, else zstd (1). Choosing one sets the codec and remembers it.
std::uint8_t shown_codec(const SettingsMirror& s);
void choose_codec(SettingsMirror& s, std::uint8_t codec);

// Multiconnect switched: turning it on with transport auto makes the transport quic; nothing
// else moves the transport.
void set_multiconnect(SettingsMirror& s, bool on);

// The hub address the user is done typing (Enter, or the field left): the white space at its
// ends dropped, an empty text the built-in hub. An address that cannot name a hub is refused
// with its reason and stays in the field; a new one is saved and, unless it is the built-in
// hub, dialled once to say what it answers (HubCheck).
void commit_hub_address(GuiApp& app, const std::string& typed);
// The speed limit the user is done typing: a whole number from 0 to 100000 Mbit/s is saved,
// anything else refused with its reason and left in the field.
void commit_speed_limit(GuiApp& app, const std::string& typed);
// The speed limit as its field shows it ("0", "50", "2.5").
std::string speed_limit_text(double mbps);

// The section's body, drawn disabled while `enabled` is false.
void connection_settings_view(GuiApp& app, bool enabled);
// The multiconnect check box and, while on, the interface list below it (indented).
void multiconnect_settings_ui(GuiApp& app);
void interface_choice_list(std::vector<std::string>& selected, const std::vector<agent::LocalInterface>& interfaces);

}  // namespace nilvo::gui::views
