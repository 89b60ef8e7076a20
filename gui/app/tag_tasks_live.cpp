// The tag tasks on the tag client: each one-shot task sends one result on the channel and asks
// for a repaint; the live inbox runs tag::live_inbox_task for the generation it was started
// for. Their handles are dropped at once (the runtime owns them), but the inbox's.

#include "gui/app/tag_ui.hpp"

#include "gui/app/chat_events.hpp"

#include "runtime/blocking_pool.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"
#include "tag/identity_seed.hpp"
#include "tag/live_inbox.hpp"

namespace nilvo::gui {

namespace {

using boost::asio::awaitable;

// Stamps the body with the generation the task was started for, so the receiving side can tell a
// late answer from one for its current tag state. The repaint is asked for even when the send
// failed; the one-shot tasks ignore the returned flag.
bool report(TagTaskArgs& a, TagResultBody body) {
  const bool sent = a.results.try_send(TagResultMsg{a.generation, std::move(body)}).has_value();
  if (a.repaint) a.repaint->request();
  return sent;
}

std::string error_text(const tag::TagError& e) { return e.text(); }

awaitable<void> profile_task(TagTaskArgs a) {
  auto me = tag::tag_me(a.client);
  auto outcome = co_await std::move(me);
  report(a, ProfileFetched{std::move(outcome)});
}

awaitable<void> suggest_task(TagTaskArgs a) {
  auto asking = tag::tag_suggest(a.client, std::nullopt);
  auto outcome = co_await std::move(asking);
  // A failure changes nothing the window shows: no result, no repaint.
  if (outcome) report(a, TagSuggestResult{std::move(outcome)});
}

// `name` is moved into the result only after the await, so the answer says which name it is about
// even if the field has been edited since.
awaitable<void> tag_check_task(TagTaskArgs a, std::string name) {
  auto checking = tag::tag_check(a.client, name);
  auto outcome = co_await std::move(checking);
  report(a, TagCheckResult{std::move(name), std::move(outcome)});
}

// The identity's public key (minted and stored when the account has none yet).
std::expected<std::string, std::string> claim_public_key() {
  auto seed = tag::ensure_tag_identity_seed();
  if (!seed) return std::unexpected(seed.error());
  return tag::identity_public_key(*seed);
}

// Two stages: the key is obtained on the blocking pool because the seed may have to be read or
// stored, then the claim is sent with it. Without a key no claim reaches the service, yet a result
// is still reported, so the claim never ends unanswered on that path.
awaitable<void> claim_task(TagTaskArgs a, std::string name) {
  auto keying = runtime::run_blocking([] { return claim_public_key(); });
  auto key = co_await std::move(keying);
  if (!key) {
    // The key's error is plain text, while this result carries a TagError, hence the wrapping as
    // kind Other.
    report(a, TagClaimResult{std::move(name),
                             std::unexpected(tag::TagError::of(tag::TagError::Kind::Other, "identity key: " + key.error()))});
    co_return;
  }
  auto claiming = tag::tag_claim(a.client, name, std::move(*key));
  auto outcome = co_await std::move(claiming);
  report(a, TagClaimResult{std::move(name), std::move(outcome)});
}

// An empty `before`, as load_chat_history passes it, asks for the newest page. The chat goes back
// with a failure as well as with a page, so the receiver knows which thread's request has ended.
awaitable<void> list_messages_task(TagTaskArgs a, std::string chat, std::optional<std::int64_t> before) {
  auto listing = tag::tag_list_messages(a.client, chat, before, static_cast<std::int64_t>(kHistoryPageSize));
  auto outcome = co_await std::move(listing);
  ChatHistoryPage page{std::move(chat), {}};
  if (outcome) {
    page.page = std::move(*outcome);
  } else {
    page.page = std::unexpected(error_text(outcome.error()));
  }
  report(a, std::move(page));
}

awaitable<void> contacts_task(TagTaskArgs a) {
  auto listing = tag::tag_list_contacts(a.client);
  auto outcome = co_await std::move(listing);
  ContactsResult result;
  if (outcome) {
    result.outcome = std::move(*outcome);
  } else {
    result.outcome = std::unexpected(error_text(outcome.error()));
  }
  report(a, std::move(result));
}

// The total, the count and the summary's file list are taken before the request, because `files`
// is moved into it and can't be read afterwards. Files of 1000 and 500 bytes give a total of 1500
// and a count of 2.
awaitable<void> create_offer_task(TagTaskArgs a, std::string to, std::vector<tag::OfferFile> files) {
  std::uint64_t total = 0;
  signal::TagEvent shown;  // the files as the offer's summary reads them
  for (const auto& f : files) {
    total += f.s;
    shown.files.push_back({f.n, f.s});
  }
  shown.total_bytes = total;
  const std::uint64_t count = files.size();
  auto creating = tag::tag_create_offer(a.client, to, std::move(files), total);
  auto outcome = co_await std::move(creating);
  OfferCreated result;
  if (outcome) {
    result.outcome =
        SentOffer{outcome->offer_id, std::move(to), offer_summary(shown), {}, count, outcome->expires_at, false, total};
  } else {
    result.outcome = std::unexpected(error_text(outcome.error()));
  }
  report(a, std::move(result));
}

awaitable<void> accept_offer_task(TagTaskArgs a, std::string id, std::string from, bool also_trust) {
  auto accepting = tag::tag_accept_offer(a.client, id, also_trust);
  auto outcome = co_await std::move(accepting);
  OfferAcceptResult result;
  // Copied here, before the success branch moves `id` away, so that a failed accept also names the
  // offer it belongs to.
  result.offer_id = id;
  if (outcome) {
    result.outcome = OfferAccepted{std::move(id), std::move(from), std::move(outcome->room)};
  } else {
    result.outcome = std::unexpected(error_text(outcome.error()));
  }
  report(a, std::move(result));
}

// Only Cancel selects the cancel call; any other kind is sent as a decline. An accept therefore
// has to go through accept_offer_task, which also brings back the room.
awaitable<void> answer_offer_task(TagTaskArgs a, OfferAnswer kind, std::string id) {
  auto answering = kind == OfferAnswer::Cancel ? tag::tag_cancel_offer(a.client, id) : tag::tag_decline_offer(a.client, id);
  auto outcome = co_await std::move(answering);
  // The outcome starts as a success and is replaced only when the call failed.
  OfferAnswerResult result{kind, std::move(id), {}};
  if (!outcome) result.outcome = std::unexpected(error_text(outcome.error()));
  report(a, std::move(result));
}

// Turns a tag client outcome into one whose error is display text, keeping the value.
template <class T>
std::expected<T, std::string> as_text_error(std::expected<T, tag::TagError>&& outcome) {
  if (!outcome) return std::unexpected(error_text(outcome.error()));
  // With a void T there is no value to move out, so `{}` builds the plain success.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*outcome);
  }
}

// The contact actions, one family that differs only in the tag client's call: the call's
// outcome for `tag` is one ContactActionResult.
using ContactCall = tag::TagResult<void> (*)(const tag::TagClient&, std::string);
// `a` lives in this coroutine's frame until the end, which keeps the client reference given to
// `call` valid across the await. The call takes its own copy of `tag`, so the original is still
// whole for the result.
awaitable<void> contact_action_task(TagTaskArgs a, std::string tag, ContactCall call) {
  auto acting = call(a.client, tag);
  auto outcome = co_await std::move(acting);
  report(a, ContactActionResult{std::move(tag), as_text_error(std::move(outcome))});
}
// This wrapper and the three after it are plain functions, not coroutines: they move their
// arguments into contact_action_task's frame and hand back its awaitable, so nothing refers to
// their own locals once they return.
awaitable<void> contact_request_task(TagTaskArgs a, std::string tag) {
  return contact_action_task(std::move(a), std::move(tag), &tag::tag_request_contact);
}
awaitable<void> contact_accept_task(TagTaskArgs a, std::string tag) {
  return contact_action_task(std::move(a), std::move(tag), &tag::tag_accept_contact);
}
awaitable<void> contact_decline_task(TagTaskArgs a, std::string tag) {
  return contact_action_task(std::move(a), std::move(tag), &tag::tag_decline_contact);
}
awaitable<void> contact_remove_task(TagTaskArgs a, std::string tag) {
  return contact_action_task(std::move(a), std::move(tag), &tag::tag_remove_contact);
}

// The text is given away to the request and does not come back; `local_id` returns with success
// and failure alike and identifies the message that was sent.
awaitable<void> send_message_task(TagTaskArgs a, std::string chat, std::string local_id, std::string text) {
  auto sending = tag::tag_send_message(a.client, chat, std::move(text));
  auto outcome = co_await std::move(sending);
  report(a, MessageSent{std::move(chat), std::move(local_id), as_text_error(std::move(outcome))});
}

// The request needs only the message id; `chat` is carried along for the result.
awaitable<void> delete_message_task(TagTaskArgs a, std::string chat, std::string id) {
  auto deleting = tag::tag_delete_message(a.client, id);
  auto outcome = co_await std::move(deleting);
  report(a, MessageDeleted{std::move(chat), std::move(id), as_text_error(std::move(outcome))});
}

awaitable<void> resolve_tag_task(TagTaskArgs a, std::string t) {
  auto resolving = tag::tag_resolve(a.client, t);
  auto outcome = co_await std::move(resolving);
  report(a, TagResolveResult{std::move(t), std::move(outcome)});
}

awaitable<void> tag_enabled_task(TagTaskArgs a, bool enabled) {
  auto setting = tag::tag_set_enabled(a.client, enabled);
  auto outcome = co_await std::move(setting);
  report(a, TagSettingsResult{as_text_error(std::move(outcome))});
}

// The stored seed (a new one minted and stored when `mint`); blocking.
std::expected<core::IdentitySeed, std::string> device_seed(bool mint) {
  if (mint) return tag::ensure_tag_identity_seed();
  auto stored = tag::load_tag_identity();
  // Two layers: a failed outer value means the store could not be read, an empty inner one that
  // nothing is stored. The second becomes an error too, since this path must not create a seed.
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(std::string("no identity seed on this device"));
  return tag::decode_identity_seed(**stored);
}

void warn(std::string line) { runtime::emit("tag", runtime::EventLevel::warning, std::move(line)); }

// `publish_key` decides both whether a missing seed may be minted and whether the public key is
// uploaded. Every path reaches the single report at the end, after any upload attempt: if the
// upload fails, a warning is emitted and the seed is still reported as a success; if the seed
// itself is missing, its error is reported.
awaitable<void> identity_task(TagTaskArgs a, bool publish_key) {
  auto reading = runtime::run_blocking([publish_key] { return device_seed(publish_key); });
  auto seed = co_await std::move(reading);
  if (!seed) {
    warn("[tag] identity key unavailable (" + seed.error() + ") \xE2\x80\x94 " +
         (publish_key ? "key not registered" : "transfers verify via SAS only"));
  } else if (publish_key) {
    // The upload's failure leaves the seed usable: transfers sign with it, and the next
    // profile answer that says the service has no key sends it again.
    auto key = tag::identity_public_key(*seed);
    if (!key) {
      warn("[tag] identity key unavailable (" + key.error() + ") \xE2\x80\x94 key not registered");
    } else {
      auto publishing = tag::tag_set_key(a.client, std::move(*key));
      if (auto sent = co_await std::move(publishing); !sent) warn("[tag] register_key failed: " + sent.error().text());
    }
  }
  report(a, TagIdentityResult{std::move(seed)});
}

// Lets the frame poll the inbox task and abort it without knowing the runtime's task type.
// keep_event_stream starts a new stream once finished() is true; stop_event_stream raises the
// generation before it calls cancel().
class StreamHandle final : public TagTaskHandle {
 public:
  explicit StreamHandle(runtime::Task<void> task) : task_(std::move(task)) {}
  bool finished() const override { return task_.is_finished(); }
  void cancel() override { task_.abort(); }

 private:
  runtime::Task<void> task_;
};

awaitable<void> tag_events_task(TagStreamArgs a) {
  tag::LiveInbox inbox;
  inbox.signal_url = a.signal_url;
  // Compares the shared cell with the generation fixed at the start: an inbox started for 4 stops
  // being current as soon as stop_event_stream stores 5, even before the abort takes effect.
  inbox.current = [cell = a.shared_generation, gen = a.generation] { return cell->load() == gen; };
  // The closure holds its own copy of `a`. As a coroutine lambda it reads its captures from the
  // closure, not from the frame, so the closure must stay alive until the returned awaitable has
  // finished.
  inbox.report = [a](tag::InboxReport r) mutable -> awaitable<bool> {
    TagResultBody body;
    if (auto* up = std::get_if<tag::InboxUp>(&r)) {
      body = TagStreamState{true, {}, std::move(up->caps)};
    } else if (auto* event = std::get_if<signal::TagEvent>(&r)) {
      body = InboxEvent{std::move(*event)};
    } else {
      // Whatever is neither up nor an event is taken as down; std::get throws if a further
      // alternative is added to the report without a branch here.
      body = TagStreamState{false, std::get<tag::InboxDown>(r).error};
    }
    // Unlike in the one-shot tasks, the send's outcome is returned, so the inbox learns when a
    // report could not be delivered.
    const bool sent = a.results.try_send(TagResultMsg{a.generation, std::move(body)}).has_value();
    if (a.repaint) a.repaint->request();
    co_return sent;
  };
  auto running = tag::live_inbox_task(std::move(inbox));
  co_await std::move(running);
}

// Each method only starts a coroutine and returns, so the frame never waits on the network.
// Arguments are moved in by value because the coroutine outlives the method's call; references to
// its parameters would dangle.
class LiveTagTasks final : public TagTasks {
 public:
  explicit LiveTagTasks(std::shared_ptr<runtime::Runtime> runtime) : runtime_(std::move(runtime)) {}

  void fetch_tag_profile(TagTaskArgs a) override { runtime_->spawn_detached(profile_task(std::move(a))); }
  void fetch_tag_suggestions(TagTaskArgs a) override { runtime_->spawn_detached(suggest_task(std::move(a))); }
  void start_tag_check(TagTaskArgs a, std::string name) override {
    runtime_->spawn_detached(tag_check_task(std::move(a), std::move(name)));
  }
  void claim_tag(TagTaskArgs a, std::string name) override {
    runtime_->spawn_detached(claim_task(std::move(a), std::move(name)));
  }
  std::unique_ptr<TagTaskHandle> tag_event_stream_task(TagStreamArgs a) override {
    // The one task started with a handle, because the frame has to see it end and be able to stop
    // it.
    return std::make_unique<StreamHandle>(runtime_->spawn(tag_events_task(std::move(a))));
  }
  void load_messages(TagTaskArgs a, std::string chat, std::optional<std::int64_t> before) override {
    runtime_->spawn_detached(list_messages_task(std::move(a), std::move(chat), before));
  }
  void refresh_contacts(TagTaskArgs a) override { runtime_->spawn_detached(contacts_task(std::move(a))); }
  void create_offer(TagTaskArgs a, std::string to, std::vector<tag::OfferFile> files) override {
    runtime_->spawn_detached(create_offer_task(std::move(a), std::move(to), std::move(files)));
  }
  void accept_offer(TagTaskArgs a, std::string id, std::string from, bool also_trust) override {
    runtime_->spawn_detached(accept_offer_task(std::move(a), std::move(id), std::move(from), also_trust));
  }
  void answer_offer(TagTaskArgs a, OfferAnswer kind, std::string id) override {
    runtime_->spawn_detached(answer_offer_task(std::move(a), kind, std::move(id)));
  }
  void contact_action(TagTaskArgs a, ContactVerb verb, std::string tag) override {
    switch (verb) {
      case ContactVerb::Request:
        return runtime_->spawn_detached(contact_request_task(std::move(a), std::move(tag)));
      case ContactVerb::Accept:
        return runtime_->spawn_detached(contact_accept_task(std::move(a), std::move(tag)));
      case ContactVerb::Decline:
        return runtime_->spawn_detached(contact_decline_task(std::move(a), std::move(tag)));
      // Remove leaves the switch for the call below it, and so would a verb without a case: a new
      // verb needs its own case, or it would remove the contact.
      case ContactVerb::Remove:
        break;
    }
    runtime_->spawn_detached(contact_remove_task(std::move(a), std::move(tag)));
  }
  void send_message(TagTaskArgs a, std::string chat, std::string local_id, std::string text) override {
    runtime_->spawn_detached(send_message_task(std::move(a), std::move(chat), std::move(local_id), std::move(text)));
  }
  void delete_message(TagTaskArgs a, std::string chat, std::string id) override {
    runtime_->spawn_detached(delete_message_task(std::move(a), std::move(chat), std::move(id)));
  }
  void resolve(TagTaskArgs a, std::string tag) override { runtime_->spawn_detached(resolve_tag_task(std::move(a), std::move(tag))); }
  void set_enabled(TagTaskArgs a, bool enabled) override { runtime_->spawn_detached(tag_enabled_task(std::move(a), enabled)); }
  void identity(TagTaskArgs a, bool publish_key) override {
    runtime_->spawn_detached(identity_task(std::move(a), publish_key));
  }

 private:
  std::shared_ptr<runtime::Runtime> runtime_;
};

}  // namespace

// `runtime` must not be null, as the methods use it unchecked. The shared pointer keeps the
// runtime alive as long as the tasks object.
std::shared_ptr<TagTasks> live_tag_tasks(std::shared_ptr<runtime::Runtime> runtime) {
  return std::make_shared<LiveTagTasks>(std::move(runtime));
}

}  // namespace nilvo::gui
