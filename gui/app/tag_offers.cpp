#include "gui/app/tag_offers.hpp"

#include "gui/app/chat_events.hpp"
#include "gui/app/offers.hpp"
#include "gui/app/record.hpp"
#include "gui/app/tag_accept_folder.hpp"
#include "gui/app/tag_service.hpp"

#include <algorithm>

namespace nilvo::gui {

IncomingOffer incoming_offer_of(const signal::TagEvent& e, bool is_contact) {
  IncomingOffer o;
  o.id = e.id;
  o.from = e.from;
  o.is_contact = is_contact;
  if (!e.key.empty()) o.from_key = e.key;
  for (const auto& f : e.files) o.files.push_back({f.n, f.s});
  o.total_bytes = e.total_bytes;
  o.created_at = e.ts;
  o.expires_at = e.expires_at;
  return o;
}

bool trusted_contact(const GuiApp& app, const std::string& tag) {
  return std::any_of(app.tag_state.contacts.begin(), app.tag_state.contacts.end(),
                     [&](const tag::ContactEntry& c) { return c.tag == tag && c.state == "trusted"; });
}

bool in_contacts(const GuiApp& app, const std::string& tag) {
  return std::any_of(app.tag_state.contacts.begin(), app.tag_state.contacts.end(),
                     [&](const tag::ContactEntry& c) { return c.tag == tag; });
}

namespace {

void drop_prompt(GuiApp& app, const std::string& id) {
  std::erase_if(app.incoming_offers, [&](const IncomingOffer& o) { return o.id == id; });
}

bool listed(const TagUiState& t, const std::string& id) {
  return std::any_of(t.pending_offers.begin(), t.pending_offers.end(),
                     [&](const signal::TagEvent& o) { return o.id == id; });
}

// Common to accept and decline: refuses a second answer, marks the offer, lowers the badge
// once (the user has seen it) and takes it out of the modal's queue.
bool begin_answer(GuiApp& app, const std::string& id, OfferAnswer kind) {
  TagUiState& t = app.tag_state;
  if (id.empty() || t.answering_offers.contains(id) || tag_tasks(app) == nullptr) return false;
  if (listed(t, id) && t.unseen_offers > 0) --t.unseen_offers;
  t.answering_offers[id] = kind;
  t.offer_errors.erase(id);
  std::erase_if(t.offer_prompts, [&](const signal::TagEvent& o) { return o.id == id; });
  drop_prompt(app, id);
  return true;
}

}  // namespace

bool accept_offer(GuiApp& app, const std::string& id, const std::string& from, bool also_trust) {
  if (app.settings.out_dir.empty()) return ask_receive_folder(app, id, from, also_trust);
  if (!begin_answer(app, id, OfferAnswer::Accept)) return false;
  tag_tasks(app)->accept_offer(tag_task_args(app), id, from, also_trust);
  return true;
}

bool decline_offer(GuiApp& app, const std::string& id) {
  if (!begin_answer(app, id, OfferAnswer::Decline)) return false;
  tag_tasks(app)->answer_offer(tag_task_args(app), OfferAnswer::Decline, id);
  return true;
}

bool cancel_offer(GuiApp& app) {
  if (!app.outgoing_offer || app.outgoing_offer->accepted || tag_tasks(app) == nullptr) return false;
  const std::string id = app.outgoing_offer->id;
  if (app.tag_state.answering_offers.contains(id)) return false;
  app.tag_state.answering_offers[id] = OfferAnswer::Cancel;
  app.tag_state.offer_errors.erase(id);
  tag_tasks(app)->answer_offer(tag_task_args(app), OfferAnswer::Cancel, id);
  return true;
}

bool create_tag_offer(GuiApp& app, const std::string& to) {
  if (to.empty() || !app.send_list || tag_tasks(app) == nullptr) return false;
  if (app.offer_creating || (app.outgoing_offer && !app.outgoing_offer->accepted)) return false;
  std::vector<tag::OfferFile> files;
  {
    std::lock_guard lock(app.send_list->entries_mutex);
    for (const auto& entry : app.send_list->entries) {
      const std::string& name = std::visit(
          [](const auto& e) -> const std::string& {
            if constexpr (std::is_same_v<std::decay_t<decltype(e)>, agent::PendingEntry>) {
              return e.name;
            } else {
              return e.manifest.name;
            }
          },
          entry);
      files.push_back({name, static_cast<std::uint64_t>(std::max<std::int64_t>(0, agent::entry_size(entry)))});
    }
  }
  if (files.empty()) return false;
  app.offer_creating = true;
  tag_tasks(app)->create_offer(tag_task_args(app), to, std::move(files));
  return true;
}

namespace {

// Incoming offers at their expiry leave every list, told: the service takes no answer to them
// from then on and sends no event when they expire. One being answered stays until its answer
// comes.
void expire_incoming_offers(GuiApp& app) {
  TagUiState& t = app.tag_state;
  const auto since = app.services.clock().wall_now().time_since_epoch();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  std::vector<std::string> gone;
  for (const auto& e : t.pending_offers) {
    if (!incoming_offer_expired(e.expires_at, now) || t.answering_offers.contains(e.id)) continue;
    gone.push_back(e.id);
    app.add_notice(fill_placeholder(tr("offer.expired_incoming"), "{tag}", "@" + e.from));
  }
  for (const auto& id : gone) {
    std::erase_if(t.pending_offers, [&](const signal::TagEvent& o) { return o.id == id; });
    std::erase_if(t.offer_prompts, [&](const signal::TagEvent& o) { return o.id == id; });
    t.offer_errors.erase(id);
    if (t.unseen_offers > 0) --t.unseen_offers;
    drop_prompt(app, id);
  }
}

}  // namespace

std::optional<std::chrono::milliseconds> incoming_expiry_wake(const GuiApp& app) {
  const auto since = app.services.clock().wall_now().time_since_epoch();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  std::optional<std::chrono::milliseconds> first;
  for (const auto& e : app.tag_state.pending_offers) {
    if (e.expires_at < 1 || incoming_offer_expired(e.expires_at, now)) continue;
    const auto due = std::chrono::milliseconds(std::chrono::seconds(std::clamp<std::int64_t>(e.expires_at - now, 1, 3600)));
    if (!first || due < *first) first = due;
  }
  return first;
}

void take_offer_prompts(GuiApp& app) {
  TagUiState& t = app.tag_state;
  expire_incoming_offers(app);
  for (auto& e : std::exchange(t.offer_prompts, {})) {
    const bool queued = std::any_of(app.incoming_offers.begin(), app.incoming_offers.end(),
                                    [&](const IncomingOffer& o) { return o.id == e.id; });
    if (!queued) app.incoming_offers.push_back(incoming_offer_of(e, trusted_contact(app, e.from)));
  }
  // Withdrawn offers (their ids wait in ended_offers for the offer step), and those the stop of
  // the live inbox let go, leave the modal's queue; a reset empties it.
  if (t.clear_offers) app.incoming_offers.clear();
  auto gone = std::exchange(t.dropped_prompts, {});
  gone.insert(gone.end(), t.ended_offers.begin(), t.ended_offers.end());
  for (const auto& id : gone) drop_prompt(app, id);
  // The contact list may come after the offer: the dialog follows what it says now (a trusted
  // sender is not offered "Add as trusted contact").
  for (auto& o : app.incoming_offers) o.is_contact = trusted_contact(app, o.from);
}

void install_offer_hooks(GuiApp& app) {
  ModalHooks& h = app.modal_hooks;
  h.refresh_contacts = [](GuiApp& a, int max_age_s) {
    refresh_contacts(a, a.services.clock().now(), std::chrono::seconds(max_age_s));
  };
  // The dialog's "Add as trusted contact" starts ticked for a sender in the contacts in any
  // state; a sender is recognised (no warning) as a trusted contact or with a pin here.
  h.is_trusted = [](GuiApp& a, const std::string& tag) { return in_contacts(a, tag); };
  h.is_known = [](GuiApp& a, const std::string& tag) {
    if (trusted_contact(a, tag)) return true;
    const std::string key = tag::parse_tag(tag);
    return std::any_of(a.tag_state.pin_list.begin(), a.tag_state.pin_list.end(), [&](const auto& p) { return p.first == key; });
  };
  h.own_offer_waiting = [](GuiApp& a) -> std::optional<std::string> {
    if (a.pending_room && !a.pending_room->incoming) return a.pending_room->peer_tag;
    return std::nullopt;
  };
  h.accept_offer = [](GuiApp& a, const IncomingOffer& offer, bool trust) {
    if (!accept_offer(a, offer.id, offer.from, trust)) drop_prompt(a, offer.id);
  };
  h.decline_offer = [](GuiApp& a, const std::string& id) {
    if (!decline_offer(a, id)) drop_prompt(a, id);
  };
}

}  // namespace nilvo::gui
