#pragma once
// Answers to file offers as the window gives them: accepting or declining an incoming offer,
// canceling the user's own, and offering the send list to a tag. Each starts its tag task and
// leaves the offer where it is, marked as in progress (TagUiState::answering_offers), until the
// service replies: an accepted offer then hands its room to the transfer runner (offers.cpp),
// a failed answer lists the offer again with the error, an own offer whose cancel failed stays
// with a notice. New incoming offers reach the offer modal's queue (GuiApp::incoming_offers).

#include "gui/app/incoming_offer.hpp"
#include "signal/tag_event.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace nilvo::gui {

struct GuiApp;

// The offer modal's record of an offer event; `is_contact` when the sender is a trusted contact.
IncomingOffer incoming_offer_of(const signal::TagEvent& offer, bool is_contact);

// Whether `tag` is a trusted contact in the last contact list.
bool trusted_contact(const GuiApp& app, const std::string& tag);
// Whether the contacts list has the tag in any state (trusted, asked, asking).
bool in_contacts(const GuiApp& app, const std::string& tag);

// Starts the accept task; the offer leaves the modal's queue and stays listed as in progress. A
// second answer while one is in progress starts nothing. Without a receive folder the folder
// dialog comes first (tag_accept_folder.hpp) and the offer stays in the queue. False when no
// task or dialog could start.
bool accept_offer(GuiApp& app, const std::string& id, const std::string& from, bool also_trust);
// The same for a decline.
bool decline_offer(GuiApp& app, const std::string& id);
// Starts the cancel of the user's own waiting offer (kept until the service confirms).
bool cancel_offer(GuiApp& app);
// Offers the send list to `to` (a tag without "@"): nothing without a name, with an empty list,
// or while an offer is being created or waits unanswered.
bool create_tag_offer(GuiApp& app, const std::string& to);

// The tag step's part: new incoming offers go to the back of incoming_offers (the modal), and
// offers that were withdrawn or answered elsewhere leave it.
void take_offer_prompts(GuiApp& app);

// How long until the first listed incoming offer expires (the tag step wakes the window then).
std::optional<std::chrono::milliseconds> incoming_expiry_wake(const GuiApp& app);

// The offer modal's hooks (ModalHooks): contacts, the own waiting offer, accept and decline.
void install_offer_hooks(GuiApp& app);

}  // namespace nilvo::gui
