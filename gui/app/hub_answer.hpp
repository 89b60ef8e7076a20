#pragma once
// What a hub address answered when it was dialled, in the window's words: the line under the
// Connection section's hub field after a new address was saved, and the contacts pages' note
// while the live inbox cannot reach the hub in use (a typo in the address, a web server that is
// no hub, a hub that is down), so that an address that will never connect is not only
// "reconnecting".

#include "gui/app/record.hpp"
#include "signal/hub_check.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace nilvo::gui {

struct HubAnswerLine {
  std::string text;
  bool fault = false;  // no hub answers there (the address or the hub wants fixing)
};

// "{address} answers as a hub." (with a ✓), "… as a hub that asks for a sign-in.", "… answers,
// but not as a hub ({error}). …", "{address} does not answer ({error})."
HubAnswerLine hub_answer_line(const std::string& address, const signal::HubAnswer& answer);

// The answer behind the live inbox's last failed attempt, when that attempt failed to dial the
// hub (`error` a dial's text); none for a hub that answered (no tag capability, no limits) or
// for a connection that was subscribed and ended.
std::optional<signal::HubAnswer> inbox_dial_answer(std::string_view error);

// What the hub in use answered the live inbox while it is offline: the line for the settings'
// hub address, when its last attempt failed to dial.
std::optional<HubAnswerLine> inbox_offline_reason(const GuiApp& app);

}  // namespace nilvo::gui
