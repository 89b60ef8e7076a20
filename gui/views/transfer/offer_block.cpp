/*
 * Shows, from top to bottom, the prompt to resume a stopped receive, the offers waiting for an
 * answer and the notice of an accepted one. The row functions draw and record clicks as indexes or
 * flags; the answers are carried out once the card is closed. Those indexes refer to the filtered
 * offers copied in receive_offer_blocks, so rows and offers must keep the same order and length.
 */
#include "gui/views/transfer/offer_block.hpp"

#include "gui/app/format.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/resume_on_start.hpp"
#include "gui/toolkit/context.hpp"
#include "gui/toolkit/widgets.hpp"
#include "gui/toolkit/view_parts.hpp"

#include <imgui.h>

#include <algorithm>

namespace nilvo::gui {

std::string offer_file_names(const std::vector<signal::TagFile>& files) {
  if (files.empty()) return tr("offer.files_unreadable");
  if (files.size() == 1) return files[0].n;
  // Two names are written out and the rest counted: files a, b, c and d give "a, b +2".
  std::string out = files[0].n + ", " + files[1].n;
  if (files.size() > 2) out += " +" + std::to_string(files.size() - 2);
  return out;
}

std::vector<PendingOfferRow> pending_offer_rows(const std::vector<signal::TagEvent>& offers,
                                                const std::function<bool(const std::string&)>& recognised) {
  std::vector<PendingOfferRow> rows;
  for (const auto& o : offers) {
    // receive_offer_blocks filters by the same kind beforehand, so this drops nothing there and
    // row i stays offer i. A further filter here alone would make a click answer the wrong offer.
    if (o.kind != "offer") continue;
    rows.push_back(PendingOfferRow{"@" + o.from, recognised(o.from), offer_file_names(o.files),
                                   format_size(static_cast<std::int64_t>(std::min<std::uint64_t>(o.total_bytes, INT64_MAX)))});
  }
  return rows;
}

std::optional<std::string> accepted_offer_text(const std::optional<PendingRoom>& accepted, bool busy) {
  // An accepted offer of the user's own (not incoming) gives no text here.
  if (busy || !accepted || !accepted->incoming) return std::nullopt;
  return fill_placeholder(tr("offer.accepted_ready"), "{tag}", "@" + accepted->peer_tag);
}

// Both refusals come before anything is built and leave the offer as it is, so the user can accept
// it later. The running session is checked first, so only one notice appears.
void accept_pending_offer(GuiApp& app, const signal::TagEvent& e, bool busy) {
  if (busy) {
    app.add_notice(tr("offer.busy_later"));
    return;
  }
  // When the hook is not set, no own offer counts as waiting and the accept goes on.
  if (auto own = app.modal_hooks.own_offer_waiting ? app.modal_hooks.own_offer_waiting(app) : std::nullopt) {
    app.add_notice(fill_placeholder(tr("offer.send_ready_first"), "{tag}", "@" + *own));
    return;
  }
  IncomingOffer offer;
  offer.id = e.id;
  offer.from = e.from;
  // from_key is left unset when the event carries no key, so a missing key does not look like an
  // empty one.
  if (!e.key.empty()) offer.from_key = e.key;
  for (const auto& f : e.files) offer.files.push_back(OfferedFile{f.n, f.s});
  offer.total_bytes = e.total_bytes;
  offer.created_at = e.ts;
  offer.expires_at = e.expires_at;
  // This asks is_trusted, while the colour of the row comes from is_known. A sender can therefore
  // appear without the amber warning and still not count as a contact here.
  offer.is_contact = app.modal_hooks.is_trusted && app.modal_hooks.is_trusted(app, e.from);
  if (app.modal_hooks.accept_offer) app.modal_hooks.accept_offer(app, offer, offer.is_contact);
}

namespace {

// One row of the block: the sender (amber with the warning when not recognised), the files and
// their size, Accept and Decline at the right end.
void pending_offer_row(const PendingOfferRow& r, std::size_t i, std::optional<std::size_t>& accept,
                       std::optional<std::size_t>& decline) {
  // The buttons have the same labels in each row; the index in the ID scope tells them apart.
  ImGui::PushID(static_cast<int>(i));
  if (r.recognised) {
    toolkit::label(r.sender, toolkit::kBodySize);
  } else {
    ImGui::PushStyleColor(ImGuiCol_Text, kNoticeAmber.vec4());
    toolkit::label(r.sender, toolkit::kBodySize);
    ImGui::PopStyleColor();
  }
  ImGui::SameLine();
  toolkit::label(r.names, toolkit::kBodySize);
  ImGui::SameLine();
  toolkit::label(r.size, toolkit::kBodySize, false);
  if (!r.recognised) {
    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Text, kNoticeAmber.vec4());
    toolkit::label(tr("offer.unknown_sender"), toolkit::kSmallSize);
    ImGui::PopStyleColor();
  }
  const std::string accept_text = tr("offer.accept"), decline_text = tr("offer.decline");
  ImGui::SameLine();
  // Reserves both button texts and the spacing between them, so the pair ends at the right edge. A
  // further button has to be added to this width.
  toolkit::align_right(toolkit::text_width(accept_text, true) + ImGui::GetStyle().ItemSpacing.x +
                       toolkit::text_width(decline_text, true));
  if (toolkit::button(accept_text)) accept = i;
  ImGui::SameLine();
  if (toolkit::button(decline_text)) decline = i;
  ImGui::PopID();
}

// The block in its card: the count line and one row per offer; a click writes the row's index
// into the accept or decline slot.
void pending_offers_block(const std::vector<PendingOfferRow>& rows, std::optional<std::size_t>& decline,
                          std::optional<std::size_t>& accept) {
  card("pending_offers", 6, [&] {
    toolkit::label(fill_placeholder(tr("offer.pending_notice"), "{n}", std::to_string(rows.size())), toolkit::kBodySize);
    vgap(4);
    for (std::size_t i = 0; i < rows.size(); ++i) pending_offer_row(rows[i], i, accept, decline);
  });
}

// The notice line of an accepted incoming offer, in its card.
void accepted_offer_notice(const std::string& text) {
  card("pending_room", 6, [&] { toolkit::label(text, toolkit::kBodySize); });
}

}  // namespace

namespace {

// A receive the user stopped that is not done, kept from before the window's start: offered to be
// resumed with its code, into its folder.
void resume_offer_block(GuiApp& app, bool busy) {
  auto& offer = app.transfer_views.resume_offer;
  if (busy || !offer) return;
  // The clicks are acted on after the card, because its text still reads the offer that resuming
  // moves away.
  bool resume = false, dismiss = false;
  card("resume_offer", 6, [&] {
    wrapped_label(fill_placeholders(tr("client.resume_offer"), {{"{n}", std::to_string(offer->files.size())},
                                                               {"{code}", offer->code},
                                                               {"{dir}", offer->folder}}),
                  toolkit::kBodySize, false);
    resume = toolkit::button(tr("client.resume_offer_go"));
    ImGui::SameLine();
    dismiss = toolkit::button(tr("common.dismiss"));
  });
  vgap(8);
  if (resume) {
    resume_interrupted_receive(app, std::move(*offer));
  } else if (dismiss) {
    forget_interrupted_receive(app);
  }
}

}  // namespace

void receive_offer_blocks(GuiApp& app, bool busy) {
  resume_offer_block(app, busy);
  // These are copies, so a hook that changes pending_offers cannot invalidate the rows or the
  // indexes used below.
  std::vector<signal::TagEvent> offers;
  for (const auto& e : app.tag_state.pending_offers) {
    if (e.kind == "offer") offers.push_back(e);
  }
  if (!offers.empty()) {
    if (app.modal_hooks.refresh_contacts) app.modal_hooks.refresh_contacts(app, 60);
    // Without the is_known hook each sender counts as not recognised and gets the warning.
    const auto rows = pending_offer_rows(
        offers, [&](const std::string& t) { return app.modal_hooks.is_known && app.modal_hooks.is_known(app, t); });
    std::optional<std::size_t> accept, decline;
    pending_offers_block(rows, decline, accept);
    vgap(8);
    if (accept) accept_pending_offer(app, offers[*accept], busy);
    if (decline && app.modal_hooks.decline_offer) app.modal_hooks.decline_offer(app, offers[*decline].id);
  }
  // Read after the answers, so a room set by an Accept above can already show in this frame.
  if (auto text = accepted_offer_text(app.pending_room, busy)) {
    accepted_offer_notice(*text);
    vgap(8);
  }
}

}  // namespace nilvo::gui
