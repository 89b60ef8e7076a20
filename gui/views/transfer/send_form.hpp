#pragma once
// The send and receive form: a grid of two columns, a label on the left and its control on the
// right, two rows deep. The first row names the other end: the peer of a running tag session,
// the recipient of a tag offer (the waiting card, or the contact picker), or the pairing code.
// The second row holds what is sent (the send list panel) or where received files go (the
// folder chooser over out_dir). The form edits the record and carries out its controls'
// requests; the action bar starts the sessions. A pure model (form_first_row) and a thin draw
// (send_receive_form).

#include "gui/app/record.hpp"

#include <optional>
#include <string>

namespace nilvo::gui {

inline constexpr float kSaveToMinWidth = 300;
inline constexpr float kSaveToMaxWidth = 560;

struct FormFirstRow {
  enum class Kind : std::uint8_t { PeerHeading, OfferCard, Picker, Code };
  Kind kind = Kind::Code;
  std::string heading;      // PeerHeading: "Sending to @…" / "Receiving from @…"
  std::string card_tag;     // OfferCard: the recipient
  bool card_cancel = false; // OfferCard: the offer exists, so it can be cancelled
};

// `peer_tag`: the running session's tag peer, if any.
FormFirstRow form_first_row(const GuiApp& app, bool busy, bool tag_target, const std::optional<std::string>& peer_tag);

// The save-to strip's width: the available width less 20 points, limited to 300..560.
float save_to_width(float available);

void send_receive_form(GuiApp& app, bool busy, bool tag_target, float width, float list_height);

}  // namespace nilvo::gui
