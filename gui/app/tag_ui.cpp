#include "gui/app/tag_ui.hpp"

#include "auth/access_token.hpp"
#include "gui/app/i18n.hpp"
#include "runtime/events.hpp"

#include <algorithm>

namespace nilvo::gui {

TagUiState::TagUiState() {
  auto [tx, rx] = runtime::unbounded_channel<TagResultMsg>();
  result_sender = std::move(tx);
  result_receiver = std::move(rx);
}

TagUiState::~TagUiState() {
  if (inbox_handle) inbox_handle->cancel();
}

void tag_state_reset(TagUiState& s) {
  ++s.generation;
  s.shared_generation->store(s.generation);
  if (s.inbox_handle) {
    s.inbox_handle->cancel();
    s.inbox_handle.reset();
  }
  s.inbox_online = false;
  s.inbox_error.clear();
  s.server_caps.reset();
  s.my_tag.reset();
  s.profile_known = false;
  s.service_missing = false;
  s.profile_in_flight = false;
  s.last_profile_attempt.reset();
  s.profile_error.reset();
  s.profile_enabled = true;
  s.enabled_update.reset();
  // pending_toast and pending_notices stay: what the drain left goes to the window this frame.
  s.claim_input.clear();
  s.suggestions.clear();
  s.check_state = {};
  s.last_edit.reset();
  s.dialog_requested = false;
  s.dialog_dismissed = false;
  s.suggestions_requested = false;
  s.clear_offers = true;
  s.create_outcome.reset();
  s.accepted_events.clear();
  s.ended_offers.clear();
  s.accept_outcome.reset();
  s.unseen_offers = 0;
  s.pending_offers.clear();
  s.offer_prompts.clear();
  s.dropped_prompts.clear();
  s.answering_offers.clear();
  s.offer_errors.clear();
  s.accept_after_folder.reset();
  s.contact_requests.clear();
  s.lookup.reset();
  s.lookup_loading = false;
  s.settings_in_flight = false;
  s.identity_wanted = false;
  s.identity_publish_key = false;
  s.identity_requested = false;
  s.identity_installed = false;
  s.identity_error.reset();
  s.contacts.clear();
  s.pin_list.clear();
  s.contacts_loading = false;
  s.contacts_loaded_at.reset();
  s.message_events.clear();
  s.send_outcomes.clear();
  s.history_pages.clear();
  s.delete_errors.clear();
  s.contact_errors.clear();
  s.notify_events.clear();
}

tag::TagClient cached_tag_client(TagUiState& s, const std::string& signal,
                                 const std::shared_ptr<net::HttpClient>& http) {
  if (!s.cached_client || s.client_url != signal) {
    s.cached_client = http ? tag::tag_client(signal, auth::access_token, http) : tag::tag_client(signal, auth::access_token);
    s.client_url = signal;
  }
  return *s.cached_client;
}

namespace {

std::string at_tag(std::string_view t) { return "@" + std::string(t); }

void apply(TagUiState& s, ProfileFetched&& r) {
  s.profile_in_flight = false;
  if (r.outcome) {
    s.profile_known = true;
    s.service_missing = false;
    s.profile_error.reset();
    // An unclaimed profile's switch means nothing: the settings keep theirs.
    if (!r.outcome->claimed) {
      s.my_tag.reset();
      return;
    }
    s.my_tag = r.outcome->tag;
    s.profile_enabled = r.outcome->enabled;
    s.enabled_update = r.outcome->enabled;
    s.identity_wanted = true;
    s.identity_publish_key = !r.outcome->has_key;
    return;
  }
  const auto kind = r.outcome.error().kind;
  if (kind == tag::TagError::Kind::NotFound || kind == tag::TagError::Kind::Unsupported) {
    // The service has no tags (a hub without them answers 404 or 503): an answer, not a
    // failure to retry.
    s.profile_known = true;
    s.service_missing = true;
    s.my_tag.reset();
    return;
  }
  s.profile_error = r.outcome.error().text();
  runtime::emit("tag", runtime::EventLevel::warning, "[tag] profile fetch failed: " + *s.profile_error);
}

void apply(TagUiState& s, TagSuggestResult&& r) {
  if (r.outcome) s.suggestions = std::move(*r.outcome);
}

// A check or claim the service refused: taken (with its suggestions), or its error text.
void check_failed(TagUiState& s, const std::string& name, const tag::TagError& e) {
  if (e.kind == tag::TagError::Kind::Taken) {
    s.check_state = {TagCheckState::Kind::Taken, name, e.suggestions};
  } else {
    s.check_state = {TagCheckState::Kind::Error, e.text()};
  }
}

void apply(TagUiState& s, TagCheckResult&& r) {
  // Only the answer for the name still being checked counts.
  if (s.check_state.kind != TagCheckState::Kind::Checking || s.check_state.text != r.name) return;
  if (!r.outcome) {
    check_failed(s, r.name, r.outcome.error());
    return;
  }
  // A taken name's own suggestions go with its state: the next name's answer does not show them.
  if (r.outcome->available) {
    s.check_state = {TagCheckState::Kind::Available, r.name};
  } else {
    s.check_state = {TagCheckState::Kind::Taken, r.name, std::move(r.outcome->suggestions)};
  }
}

void apply(TagUiState& s, TagClaimResult&& r) {
  if (r.outcome) {
    const std::string claimed = r.outcome->tag.value_or(r.name);
    s.my_tag = claimed;
    s.profile_enabled = r.outcome->enabled;
    s.enabled_update = r.outcome->enabled;
    // The claim carried the key: the seed is there, only to be installed.
    s.identity_wanted = true;
    s.identity_publish_key = false;
    // A success, not a notice (the notices frame heads what went wrong): the passing flash.
    s.pending_toast = fill_placeholder(tr("tag.claimed_toast"), "{tag}", at_tag(claimed));
    // The dialog back at its start (it no longer shows with a tag).
    s.claim_input.clear();
    s.check_state = {};
    s.suggestions.clear();
    s.last_edit.reset();
    s.dialog_requested = false;
    s.dialog_dismissed = false;
    s.suggestions_requested = false;
    return;
  }
  check_failed(s, r.name, r.outcome.error());
}

void apply(TagUiState& s, OfferCreated&& r) { s.create_outcome = std::move(r.outcome); }
bool has_offer(const std::vector<signal::TagEvent>& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&](const signal::TagEvent& o) { return o.id == id; });
}

std::size_t drop_offer(std::vector<signal::TagEvent>& list, const std::string& id) {
  return std::erase_if(list, [&](const signal::TagEvent& o) { return o.id == id; });
}

void lower_unseen(TagUiState& s, std::size_t by) { s.unseen_offers -= std::min<std::uint64_t>(s.unseen_offers, by); }

// The service has the answer: the offer leaves the list.
void answered(TagUiState& s, const std::string& id) {
  s.answering_offers.erase(id);
  s.offer_errors.erase(id);
  drop_offer(s.pending_offers, id);
}

// The answer failed: the offer stays listed with the error and is asked about again, unless the
// service no longer has it (expired, or withdrawn): then it goes, told once (true).
bool answer_failed(TagUiState& s, const std::string& id, const std::string& error) {
  s.answering_offers.erase(id);
  const auto it = std::find_if(s.pending_offers.begin(), s.pending_offers.end(),
                               [&](const signal::TagEvent& o) { return o.id == id; });
  if (it == s.pending_offers.end()) return false;  // withdrawn meanwhile
  if (error.find("offer not available") != std::string::npos) {
    s.pending_notices.push_back(fill_placeholder(tr("offer.gone"), "{tag}", "@" + it->from));
    s.dropped_prompts.push_back(id);
    answered(s, id);
    return true;
  }
  s.offer_errors[id] = error;
  if (!has_offer(s.offer_prompts, id)) s.offer_prompts.push_back(*it);
  return false;
}

void apply(TagUiState& s, OfferAcceptResult&& r) {
  const std::string id = r.outcome ? r.outcome->offer_id : r.offer_id;
  if (r.outcome) {
    answered(s, id);
  } else if (answer_failed(s, id, r.outcome.error())) {
    return;  // told as gone: nothing of it to start or to tell again
  }
  s.accept_outcome = std::move(r.outcome);
}

void apply(TagUiState& s, OfferAnswerResult&& r) {
  if (r.kind == OfferAnswer::Cancel) {
    s.answering_offers.erase(r.offer_id);
    if (r.outcome) {
      s.offer_errors.erase(r.offer_id);
      s.ended_offers.push_back(r.offer_id);
    } else {
      s.offer_errors[r.offer_id] = r.outcome.error();
      s.pending_notices.push_back(r.outcome.error());
    }
    return;
  }
  if (r.outcome) {
    answered(s, r.offer_id);
  } else {
    (void)answer_failed(s, r.offer_id, r.outcome.error());
    s.pending_notices.push_back(r.outcome.error());
  }
}

// "offerDeclined" (the recipient declined the user's offer) and "offerCanceled" (its sender
// withdrew an offer to the user): the offer leaves every list; a live one says so.
void withdraw(TagUiState& s, const signal::TagEvent& e, std::string_view notice) {
  if (e.id.empty()) return;
  s.ended_offers.push_back(e.id);
  std::erase_if(s.accepted_events, [&](const OfferAcceptance& a) { return a.offer_id == e.id; });
  lower_unseen(s, drop_offer(s.pending_offers, e.id));
  drop_offer(s.offer_prompts, e.id);
  s.answering_offers.erase(e.id);
  s.offer_errors.erase(e.id);
  if (!e.replay && !e.from.empty()) s.pending_notices.push_back(fill_placeholder(tr(notice), "{tag}", at_tag(e.from)));
}

// "offerAnswered": the user answered an offer in another window (or on another device) of the
// account: it leaves every list here, told, unless this window answers it itself (its own answer
// tells what became of it) or no longer lists it.
void answered_elsewhere(TagUiState& s, const signal::TagEvent& e) {
  if (e.id.empty() || s.answering_offers.contains(e.id)) return;
  const auto it = std::find_if(s.pending_offers.begin(), s.pending_offers.end(),
                               [&](const signal::TagEvent& o) { return o.id == e.id; });
  if (it == s.pending_offers.end()) return;
  const std::string from = it->from;
  lower_unseen(s, drop_offer(s.pending_offers, e.id));
  drop_offer(s.offer_prompts, e.id);
  s.offer_errors.erase(e.id);
  s.dropped_prompts.push_back(e.id);
  s.pending_notices.push_back(
      fill_placeholder(tr(e.body == "declined" ? "offer.declined_elsewhere" : "offer.taken_elsewhere"), "{tag}", at_tag(from)));
}

void apply_inbox_event(TagUiState& s, InboxEvent&& r) {
  signal::TagEvent& e = r.event;
  if (e.kind == "message" || e.kind == "messageDeleted") {
    s.message_events.push_back(std::move(e));
  } else if (e.kind == "offerAccepted") {
    const bool known = std::any_of(s.accepted_events.begin(), s.accepted_events.end(),
                                   [&](const OfferAcceptance& a) { return a.offer_id == e.id; });
    if (!known) s.accepted_events.push_back({e.id, e.room, e.from});
  } else if (e.kind == "offerDeclined") {
    withdraw(s, e, "offer.declined_by");
  } else if (e.kind == "offerCanceled") {
    withdraw(s, e, "offer.canceled_by");
  } else if (e.kind == "offerAnswered") {
    answered_elsewhere(s, e);
  } else if (e.kind == "offer") {
    // An offer from no one cannot be answered (its sender's key and room go by the tag).
    if (e.from.empty()) {
      ++s.ignored_events;
      return;
    }
    // A repeated offer (live, then replayed after a reconnection) changes nothing.
    if (e.id.empty() || has_offer(s.pending_offers, e.id)) return;
    if (!e.replay) {
      ++s.unseen_offers;
      s.offer_prompts.push_back(e);
      s.notify_events.push_back(e);
    }
    s.pending_offers.push_back(std::move(e));
  } else if (e.kind == "contactRequest") {
    // A request that names no one would list "@" with Accept and Decline.
    if (e.from.empty()) {
      ++s.ignored_events;
      return;
    }
    const bool known = std::any_of(s.contact_requests.begin(), s.contact_requests.end(),
                                   [&](const signal::TagEvent& r) { return r.from == e.from; });
    if (known) return;
    if (!e.replay) s.notify_events.push_back(e);
    s.contact_requests.push_back(std::move(e));
  } else if (e.kind == "contactAccepted") {
    s.contacts_loaded_at.reset();
    if (!e.replay) s.notify_events.push_back(std::move(e));
  } else {
    ++s.ignored_events;  // a kind this client does not know (compared byte for byte)
  }
}

void apply(TagUiState& s, InboxEvent&& r) { apply_inbox_event(s, std::move(r)); }
void apply(TagUiState& s, TagStreamState&& r) {
  // Back after a time offline (a hub restart): who is online changed meanwhile, so the contact
  // list is asked again at once instead of an interval after its last answer.
  if (r.online && !s.inbox_online) s.contacts_loaded_at.reset();
  s.inbox_online = r.online;
  s.inbox_error = std::move(r.error);
  if (r.online) s.server_caps = std::move(r.caps);
}
void apply(TagUiState& s, MessageSent&& r) { s.send_outcomes.push_back(std::move(r)); }
void apply(TagUiState& s, ChatHistoryPage&& r) { s.history_pages.push_back(std::move(r)); }
void apply(TagUiState& s, MessageDeleted&& r) {
  if (!r.outcome) s.delete_errors.push_back(std::move(r));
}
void apply(TagUiState& s, ContactActionResult&& r) {
  if (r.outcome) {
    // The list changed at the service: the next refresh is not held back, and the sender's
    // requests are answered.
    s.contacts_loaded_at.reset();
    std::erase_if(s.contact_requests, [&](const signal::TagEvent& e) { return e.from == r.tag; });
    return;
  }
  s.contact_errors.push_back(std::move(r));
}
void apply(TagUiState& s, ContactsResult&& r, runtime::SteadyTime now) {
  s.contacts_loading = false;
  // The next refresh counts from the answer, whatever it was.
  s.contacts_loaded_at = now;
  // A failure keeps the list as it was; it is logged, not shown.
  if (r.outcome) s.contacts = std::move(*r.outcome);
  else runtime::emit("tag", runtime::EventLevel::warning, "[tag] contacts fetch failed: " + r.outcome.error());
}
void apply(TagUiState& s, FlashText&& r) { s.pending_toast = std::move(r.text); }

void apply(TagUiState& s, PinListRead&& r) { s.pin_list = std::move(r.pins); }

void apply(TagUiState& s, TagResolveResult&& r) {
  s.lookup_loading = false;
  TagLookup l;
  l.query = std::move(r.query);
  if (r.outcome) {
    l.kind = TagLookup::LookupOutcome::Found;
    l.tag = std::move(r.outcome->tag);
    l.pubkey = std::move(r.outcome->pubkey);
  } else if (r.outcome.error().kind == tag::TagError::Kind::NotFound) {
    l.kind = TagLookup::LookupOutcome::NoSuchTag;
  } else {
    l.error = r.outcome.error().text();
  }
  s.lookup = std::move(l);
}

void apply(TagUiState& s, TagIdentityResult&& r) {
  s.identity_requested = false;
  if (!r.seed) {
    // Transfers verify by the SAS alone; the next profile or claim answer tries again.
    s.identity_wanted = false;
    s.identity_error = std::move(r.seed.error());
    return;
  }
  // Installed here, on the window's thread after the generation check, so that the seed of an
  // account signed out meanwhile never reaches the transfers.
  core::set_identity_seed(*r.seed);
  s.identity_installed = true;
  s.identity_error.reset();
}

void apply(TagUiState& s, TagSettingsResult&& r) {
  s.settings_in_flight = false;
  if (r.outcome) {
    s.profile_enabled = *r.outcome;
  } else {
    s.pending_notices.push_back(std::move(r.outcome.error()));
  }
}

}  // namespace

void drain_tag_results(TagUiState& s, runtime::SteadyTime now) {
  while (true) {
    auto msg = s.result_receiver.try_recv();
    if (!msg) return;
    if (msg->generation != s.generation) continue;
    if (auto* contacts = std::get_if<ContactsResult>(&msg->body)) {
      apply(s, std::move(*contacts), now);
      continue;
    }
    std::visit([&](auto&& body) {
      if constexpr (!std::is_same_v<std::decay_t<decltype(body)>, ContactsResult>) apply(s, std::move(body));
    }, std::move(msg->body));
  }
}

ChatState read_chat_state() {
  ChatState chat;
  chat.chats = tag::chat_prefs_file();
  return chat;
}

void forget_add_status(ChatState& chat, const std::string& tag) {
  if (chat.add_sent_to != tag) return;
  chat.add_status.clear();
  chat.add_status_is_error = false;
  chat.add_sent_to.reset();
  chat.add_sent_listed = false;
}

tag::ChatPref chat_pref(const ChatState& chat, const std::string& t) {
  const auto it = chat.chats.find(t);
  return it == chat.chats.end() ? tag::ChatPref{} : it->second;
}

ChatThread& chat_thread(ChatState& chat, const std::string& t) { return chat.threads[t]; }

bool can_choose_tag(const TagUiState& tag, bool signed_in) {
  return signed_in && tag.profile_known && !tag.profile_in_flight && !tag.my_tag && tag.profile_enabled &&
         !tag.service_missing;
}

}  // namespace nilvo::gui
