#pragma once
// The offer cards of the open chat: one per unanswered offer from the peer (Accept, Decline;
// while its answer runs, a waiting line instead of the buttons; after a failed answer, the
// error), and the user's own offer to the peer (its state and Cancel until it is accepted).

#include "gui/views/tags/chat_actions.hpp"

#include <imgui.h>

#include <optional>
#include <string>
#include <vector>

namespace nilvo::gui {
struct GuiApp;
}

namespace nilvo::gui::views {

struct OfferCard {
  bool incoming = true;
  std::string id;
  std::string title;   // translated
  std::string detail;  // the offer's summary (incoming) or its state (own)
  std::optional<std::string> error;  // why the last answer failed
  bool in_progress = false;          // an answer runs: no buttons
  bool can_cancel = false;           // own offer, not accepted
  signal::TagEvent offer{};          // incoming: the event Accept carries
};

// The cards of the chat with `chat`; with none, the unanswered incoming offers of every peer,
// each titled with its sender (the activity page's).
std::vector<OfferCard> offer_cards(const GuiApp& app, const std::optional<std::string>& chat);

// Draws the cards, each followed by 4 points; a click appends its action.
void offer_cards_view(GuiApp& app, const std::optional<std::string>& chat, std::vector<ChatAction>& actions);

// The activity page's "File offers" card, while an incoming offer waits for an answer: the
// offers of every peer with Accept and Decline, reachable while a transfer keeps the Receive
// tab from listing them (an offer put off with Later included). Added by register_tag_pages.
void register_offer_activity(GuiApp& app);

// A card's frame around what is drawn between the two calls: 6 points inside, the outline and
// corner radius of the theme's non-interactive widgets, no fill. Between them, align_right with
// `card_right_inset` added keeps a row's right-hand part inside the frame.
struct CardFrame {
  ImVec2 start;
  float width = 0;
};
CardFrame begin_card();
void end_card(const CardFrame& frame);
inline constexpr float card_right_inset = 6;

}  // namespace nilvo::gui::views
