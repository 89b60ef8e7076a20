#pragma once
// What the receive tab shows of incoming tag offers beyond the offer modal: the pending-offers
// block (every offer not yet accepted or declined, one row each with Accept and Decline at its
// right end; a sender who is not recognised in amber with the warning) and the accepted-offer
// notice ("Ready to receive from @… — press Receive to start."). A pure model (pending_offer_rows,
// accepted_offer_text) and a thin draw (receive_offer_blocks); the answers go through the modal
// hooks as the modal's do, at most one Accept and one Decline per frame.

#include "gui/app/record.hpp"
#include "signal/tag_event.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nilvo::gui {

// The files of an offer as one line: nothing, "a", "a, b", or "a, b +n" for n more.
std::string offer_file_names(const std::vector<signal::TagFile>& files);

struct PendingOfferRow {
  std::string sender;  // "@" and the tag
  bool recognised = false;
  std::string names;
  std::string size;
};

// `recognised`: whether the sender is a trusted contact or has a pin.
std::vector<PendingOfferRow> pending_offer_rows(const std::vector<signal::TagEvent>& offers,
                                                const std::function<bool(const std::string&)>& recognised);

// The notice of an accepted incoming offer waiting for its receive; none otherwise.
std::optional<std::string> accepted_offer_text(const std::optional<PendingRoom>& accepted, bool busy);

// The row answers carried out: Accept (refused with a notice while a session runs or the user's
// own accepted offer waits to be sent), Decline.
void accept_pending_offer(GuiApp& app, const signal::TagEvent& offer, bool busy);

// Draws the block and the notice on the receive tab and carries out the answers.
void receive_offer_blocks(GuiApp& app, bool busy);

}  // namespace nilvo::gui
