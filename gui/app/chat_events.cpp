#include "gui/app/chat_events.hpp"

#include "core/format_bytes.hpp"
#include "core/text.hpp"
#include "gui/app/frame_types.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/notify.hpp"
#include "gui/app/tag_prefs.hpp"
#include "gui/app/tag_service.hpp"
#include "runtime/blocking_pool.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace nilvo::gui {

namespace {
// The notice that a message was not sent because the hub could not be reached.
constexpr std::string_view kChatUnreachableTopic = "chat-unreachable";
}  // namespace

std::string notify_body(std::string_view text) {
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < text.size() && chars < kNotifyBodyChars) {
    (void)core::utf8_next_scalar(text, i);
    ++chars;
  }
  if (i >= text.size()) return std::string(text);
  return std::string(text.substr(0, i)) + "…";
}

bool offer_list_unreadable(const signal::TagEvent& offer) {
  return std::none_of(offer.files.begin(), offer.files.end(), [](const signal::TagFile& f) { return !f.n.empty(); });
}

std::string offer_summary(const signal::TagEvent& offer) {
  std::string out;
  if (offer.total_bytes != 0 && offer_list_unreadable(offer)) {
    // An offer whose list the hub could not read comes without names: said so, not a bare size.
    out = tr("offer.files_unreadable");
  } else {
    for (std::size_t i = 0; i < offer.files.size() && i < 3; ++i) {
      if (i > 0) out += ", ";
      out += offer.files[i].n;
    }
    if (offer.files.size() > 3) out += ", …";
  }
  if (offer.total_bytes != 0) out += "  (" + decimal_size_text(offer.total_bytes) + ")";
  return out;
}

std::string decimal_size_text(std::uint64_t bytes) { return core::format_bytes(bytes, core::StorageUnits::Decimal); }

namespace {

bool holds_id(const std::vector<HeldMessage>& messages, const std::string& id) {
  return std::any_of(messages.begin(), messages.end(), [&](const HeldMessage& m) { return m.message.id == id; });
}

bool locally_deleted(const tag::ChatPref& pref, const std::string& id) {
  return std::find(pref.deleted.begin(), pref.deleted.end(), id) != pref.deleted.end();
}

std::string at_tag(std::string_view t) { return "@" + std::string(t); }

NotifyTarget chat_target(const std::string& tag) { return NotifyTarget{NotifyTarget::Kind::Chat, tag}; }

bool muted(const GuiApp& app, const std::string& chat) {
  const auto it = app.chat.chats.find(chat);
  return it != app.chat.chats.end() && it->second.muted;
}

void message_deleted(GuiApp& app, const signal::TagEvent& e) {
  if (auto it = app.chat.threads.find(e.from); it != app.chat.threads.end()) {
    ChatThread& thread = it->second;
    std::erase_if(thread.messages, [&](const HeldMessage& m) { return m.message.id == e.id; });
    if (thread.quoted && thread.quoted->first == e.id) thread.quoted.reset();
  }
  if (e.id.empty()) return;
  const auto pin = app.chat.chats.find(e.from);
  if (pin == app.chat.chats.end() || pin->second.pinned_msg_id != e.id) return;
  pin->second.pinned_msg_id.clear();
  pin->second.pinned_msg_body.clear();
  save_chat_prefs_soon(app);
}

void message_arrived(GuiApp& app, Frame& frame, signal::TagEvent& e, bool focused) {
  const bool looked_at = focused && app.overlay_contacts && app.chat.current_chat == e.from;
  if (e.from.empty() || e.body.empty()) return;
  const tag::ChatPref pref = chat_pref(app.chat, e.from);
  if (locally_deleted(pref, e.id)) return;
  if (e.replay && e.ts >= 1 && e.ts <= pref.cleared_ts) return;
  ChatThread& thread = chat_thread(app.chat, e.from);
  if (holds_id(thread.messages, e.id)) return;
  thread.messages.push_back({tag::ChatMessage{e.id, e.body, 0, e.ts, false}, false, false});
  thread.last_ts = std::max(thread.last_ts, e.ts);
  if (looked_at) {
    app.chat.scroll_to_end = true;
  } else {
    ++thread.unread;
  }
  if (looked_at || e.replay || pref.muted) return;
  post_notification(app, frame, fill_placeholder(tr("chat.message_notif"), "{tag}", at_tag(e.from)), notify_body(e.body),
         chat_target(e.from));
}

void send_result(GuiApp& app, MessageSent& r) {
  ChatThread& thread = chat_thread(app.chat, r.chat);
  auto held = std::find_if(thread.messages.begin(), thread.messages.end(),
                           [&](const HeldMessage& m) { return m.message.id == r.local_id; });
  if (r.outcome) {
    if (held != thread.messages.end()) {
      held->message.id = r.outcome->id;
      held->message.ts = r.outcome->ts;
      held->pending = false;
    }
    thread.last_ts = std::max(thread.last_ts, r.outcome->ts);
    // The hub took this one: a notice that it could not be reached is no longer so.
    app.withdraw_notices(kChatUnreachableTopic);
    return;
  }
  if (held != thread.messages.end()) {
    held->failed = true;
    held->pending = false;
  }
  // A hub that did not answer is said in words (the bubble keeps its "!"), not as the network
  // library's text.
  const std::string& err = r.outcome.error();
  if (err.starts_with("network: ")) {
    app.add_notice(fill_placeholder(tr("chat.send_failed"), "{err}", tr("chat.send_unreachable")), std::string(kChatUnreachableTopic));
  } else {
    app.add_notice(fill_placeholder(tr("chat.send_failed"), "{err}", err));
  }
}

void notification_event(GuiApp& app, Frame& frame, const signal::TagEvent& e, bool focused) {
  if (e.kind == "contactRequest") {
    post_notification(app, frame, fill_placeholder(tr("chat.contact_request_notif"), "{tag}", at_tag(e.from)), {},
           chat_target(e.from));
  } else if (e.kind == "contactAccepted") {
    post_notification(app, frame, fill_placeholder(tr("chat.contact_accepted_notif"), "{tag}", at_tag(e.from)), {},
           chat_target(e.from));
  } else if (e.kind == "offer") {
    if (focused || muted(app, e.from)) return;
    post_notification(app, frame, fill_placeholder(tr("notif.offer"), "{tag}", at_tag(e.from)), offer_summary(e),
           NotifyTarget{NotifyTarget::Kind::Offers, {}});
  }
}

}  // namespace

void merge_history_page(ChatThread& thread, const tag::ChatPref& pref, const std::vector<tag::ChatMessage>& page) {
  thread.loaded = true;
  thread.loading = false;
  thread.has_more = page.size() >= kHistoryPageSize;
  std::vector<HeldMessage> kept;
  for (std::size_t i = page.size(); i-- > 0;) {
    const tag::ChatMessage& m = page[i];
    if (m.seq <= pref.cleared_seq) continue;
    if (m.ts != 0 && m.ts <= pref.cleared_ts) continue;
    if (locally_deleted(pref, m.id) || holds_id(thread.messages, m.id) || holds_id(kept, m.id)) continue;
    kept.push_back({m, false, false});
  }
  for (const auto& k : kept) thread.last_ts = std::max(thread.last_ts, k.message.ts);
  // Each message of the page goes before the first held one that is newer (by the hub's time):
  // one the thread did not hold yet (sent from another device, or while the chat was not open)
  // stands where it was sent, not above newer ones that came live. The held messages keep their
  // order; a page of older messages goes in front of them.
  std::size_t at = 0;
  for (auto& k : kept) {
    if (k.message.ts > 0) {
      while (at < thread.messages.size() && thread.messages[at].message.ts <= k.message.ts) ++at;
    }
    thread.messages.insert(thread.messages.begin() + static_cast<std::ptrdiff_t>(at), std::move(k));
    ++at;
  }
  // The page's messages count whether kept or not: a page wholly left out (cleared, deleted
  // here, already held) still moves the next request further back.
  std::optional<std::int64_t> oldest;
  const auto consider = [&oldest](std::int64_t seq) {
    if (seq >= 1 && (!oldest || seq < *oldest)) oldest = seq;
  };
  for (const auto& m : page) consider(m.seq);
  for (const auto& m : thread.messages) consider(m.message.seq);
  if (oldest) thread.oldest_seq = oldest;
  if (thread.oldest_seq && *thread.oldest_seq <= pref.cleared_seq + 1) thread.has_more = false;
}

std::vector<std::pair<std::string, tag::Pin>> load_pin_list() {
  std::vector<std::pair<std::string, tag::Pin>> out;
  auto file = tag::load_pins();
  if (!file) return out;
  for (auto& [name, pin] : file->pins) out.emplace_back(name, std::move(pin));
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second.last_verified > b.second.last_verified; });
  return out;
}

namespace {

boost::asio::awaitable<void> read_pin_list(TagResultSender results, std::uint64_t generation,
                                           std::shared_ptr<RepaintSignal> repaint) {
  auto reading = runtime::run_blocking([] { return load_pin_list(); });
  auto pins = co_await std::move(reading);
  (void)results.try_send(TagResultMsg{generation, PinListRead{std::move(pins)}});
  if (repaint) repaint->request();
}

}  // namespace

void reload_pin_list(GuiApp& app) {
  if (!app.services.runtime) {
    app.tag_state.pin_list = load_pin_list();
    return;
  }
  app.services.runtime->spawn_detached(read_pin_list(app.tag_state.result_sender, app.tag_state.generation, app.services.repaint));
}

void refresh_contacts(GuiApp& app, runtime::SteadyTime now, std::chrono::seconds max_age) {
  TagUiState& t = app.tag_state;
  // Signed out, or a service without tags (its profile answer said so): nothing to ask.
  if (!t.account_key || t.service_missing) return;
  // The interval counts from the last answer (drain_tag_results stamps it), so a slow reply
  // is not followed by another request at once.
  if (t.contacts_loaded_at && now - *t.contacts_loaded_at < max_age) return;
  if (t.contacts_loading) return;
  TagTasks* tasks = tag_tasks(app);
  if (tasks == nullptr) return;
  t.contacts_loading = true;
  t.pin_list = load_pin_list();
  tasks->refresh_contacts(tag_task_args(app));
}

void chat_events_step(GuiApp& app, Frame& frame) {
  TagUiState& t = app.tag_state;
  // 1. The receive tab shows the offers, unless a send keeps it (its card about the other
  // transfer stands there instead): then the badge stays until they can be seen.
  const bool overlay = app.overlay_settings || app.overlay_activity || app.overlay_start || app.overlay_speedtest ||
                       app.overlay_contacts;
  const bool sending = transfer_busy(*app.transfer_shared) && app.session_role != static_cast<std::uint8_t>(Page::Receive);
  if (app.selected_tab == Page::Receive && !overlay && !sending) t.unseen_offers = 0;

  // 2. Signed out: the chats go. The stored preferences stay as held (the profile reload reads
  // them anew for another profile; the frame does not wait on the disk).
  bool signed_in;
  {
    std::lock_guard lock(app.account_state->mutex);
    signed_in = app.account_state->value.account_id.has_value();
  }
  if (!signed_in && (app.chat.current_chat || !app.chat.threads.empty())) {
    ChatState fresh;
    fresh.chats = std::move(app.chat.chats);
    app.chat = std::move(fresh);
  }

  // 3. The presence dots come from the list: an idle window is woken when the next one is due.
  if (app.overlay_contacts) {
    refresh_contacts(app, frame.input.now, kContactRefreshAge);
    if (t.contacts_loaded_at && !t.contacts_loading && t.account_key && !t.service_missing) {
      const auto due = *t.contacts_loaded_at + kContactRefreshAge - frame.input.now;
      frame.output.request_repaint(std::max(std::chrono::milliseconds(1),
                                            std::chrono::duration_cast<std::chrono::milliseconds>(due)));
    }
  }

  // 4.
  const bool focused = frame.input.focused;

  // 5 to 10: the queues, each taken whole.
  for (auto& e : std::exchange(t.message_events, {})) {
    if (e.kind == "messageDeleted") {
      message_deleted(app, e);
    } else {
      message_arrived(app, frame, e, focused);
    }
  }
  for (auto& r : std::exchange(t.send_outcomes, {})) send_result(app, r);
  for (auto& page : std::exchange(t.history_pages, {})) {
    ChatThread& thread = chat_thread(app.chat, page.chat);
    if (!page.page) {
      thread.loaded = false;
      thread.loading = false;
      app.add_notice(std::move(page.page.error()));
      continue;
    }
    merge_history_page(thread, chat_pref(app.chat, page.chat), *page.page);
  }
  for (auto& f : std::exchange(t.delete_errors, {})) {
    app.add_notice(fill_placeholder(tr("chat.delete_failed"), "{err}", f.outcome ? std::string() : f.outcome.error()));
    if (app.hooks.load_chat_history) app.hooks.load_chat_history(app, f.chat);
  }
  for (auto& f : std::exchange(t.contact_errors, {})) {
    app.add_notice(at_tag(f.tag) + ": " + (f.outcome ? std::string() : f.outcome.error()));
    forget_add_status(app.chat, f.tag);
  }
  for (auto& e : std::exchange(t.notify_events, {})) notification_event(app, frame, e, focused);

  // 11. The settings save follows as a step of its own (autosave_settings).
  if (!transfer_busy(*app.transfer_shared)) app.conflict_marker = kNoRole;

  // 12. Requests seen while the window has focus never notify later.
  std::uint64_t requests;
  {
    std::lock_guard lock(app.connection_requests->mutex);
    requests = app.connection_requests->value;
  }
  if (requests > app.seen_connection_requests && !frame.input.focused) {
    post_notification(app, frame, tr("notif.connection"), {}, NotifyTarget{NotifyTarget::Kind::Connections, {}});
  }
  app.seen_connection_requests = requests;
}

}  // namespace nilvo::gui
