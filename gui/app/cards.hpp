#pragma once
// Transient notices over the panels: the notification cards stacked in the upper right corner
// (a chat message, a contact request, an offer, a connection request; each expires after 8 s and
// opens its page when clicked) and the flash notice near the bottom centre (a short confirmation
// that fades out after 1.8 s).

#include "gui/app/frame_types.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace nilvo::gui {

inline constexpr std::chrono::seconds kCardLife{8};

// Posts a card (the oldest goes first when four are shown already).
void notify(GuiApp& app, std::string title, std::string body, NotifyTarget target);
// Removes the cards 8 whole seconds old or older, keeping the order of the rest.
void expire_cards(std::vector<NotificationCard>& cards, runtime::SteadyTime now);
// What a click on a card's frame opens.
void open_card_target(GuiApp& app, const NotifyTarget& target);

// Sets the flash notice (a new text restarts it).
void flash(GuiApp& app, std::string text, runtime::SteadyTime now);
// The flash notice's opacity `seconds` after it was set: 1 for the first 1.4 s, then falling
// linearly to 0 at 1.8 s; none after 1.8 s (the notice is cleared).
std::optional<float> flash_opacity(double seconds);

// Step 4: the flash notice (fade and clearing), drawn on the foreground.
void flash_step(GuiApp& app, Frame& frame);
// Step 18: the notification cards.
void cards_step(GuiApp& app, Frame& frame);

}  // namespace nilvo::gui
