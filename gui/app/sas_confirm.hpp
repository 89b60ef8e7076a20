#pragma once
// The desktop client's answer to the engine's SAS gate (confirm_sas_gui): in a tag room the
// peer's identity key is checked against its pin first, with the engine's tag-room steps
// (tag/sas_steps.hpp): the verified pinned key confirms without asking unless the local policy
// demands the comparison (the pin's last-verified time moves, the room's peer is marked
// confirmed); otherwise a SasRequest is queued for the frame's SAS modal, marked first_time,
// key_changed or key_missing as the check said, and the answer awaited for at most 300 s.
//
// A pins file that cannot be read is said (the "tag" warning) and its peer asked as unverified:
// no mark at all, never first_time (a changed key must not look like a first meeting), and the
// file is not rewritten. Every refusal, the time-out included, is false.

#include "agent/base/sas_gate.hpp"
#include "gui/app/record.hpp"
#include "tag/pins.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace nilvo::gui {

inline constexpr std::chrono::seconds kSasAnswerWait{300};

// What a request is marked with for a pin check (NoPin: first_time, Changed: key_changed,
// Missing: key_missing; the rest nothing).
void mark_request(SasRequest& request, tag::PinCheck check);

// One question; `repaint` may be null.
boost::asio::awaitable<bool> confirm_sas_gui(agent::SasPrompt prompt, SharedPtr<SasQueueValue> queue,
                                             std::shared_ptr<tag::TagPeerTable> tag_peers,
                                             std::shared_ptr<RepaintSignal> repaint);

// The handler gui_app_creator installs (agent::set_sas_confirm_handler).
agent::SasConfirmHandler desktop_sas_handler(SharedPtr<SasQueueValue> queue,
                                             std::shared_ptr<tag::TagPeerTable> tag_peers,
                                             std::shared_ptr<RepaintSignal> repaint);

}  // namespace nilvo::gui
