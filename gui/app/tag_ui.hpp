#pragma once
// The tag pages' state held in the record (TagUiState, ChatState) and the one channel through
// which every tag task reports to the window.
//
//   task  --TagResultMsg{generation, body}-->  result_sender ... result_receiver  --drain_tag_results-->
//   TagUiState (profile flags, claim state, offer slots and queues, the six chat queues)
//
// Only the window's thread touches TagUiState. A task is given the generation of the tag state
// it was started for; drain_tag_results drops whatever carries another one, so a reset (new
// account, new service) silences the tasks of the old state without waiting for them.
//
// The tasks themselves are behind TagTasks (a small interface: the live form on the tag client
// in tag_tasks_live.cpp, a fake in the tests), so the frame steps run against the channel alone.

#include "gui/app/repaint.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "core/identity.hpp"
#include "runtime/runtime.hpp"
#include "signal/tag_event.hpp"
#include "tag/chat_prefs.hpp"
#include "tag/client.hpp"
#include "tag/pins.hpp"
#include "tag/records.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace nilvo::gui {

// --- what the tasks report ----------------------------------------------------------------------

struct ProfileFetched {
  std::expected<tag::TagProfile, tag::TagError> outcome;
};
struct TagSuggestResult {
  std::expected<std::vector<std::string>, tag::TagError> outcome;
};
struct TagCheckResult {
  std::string name;  // the normalised name that was checked
  std::expected<tag::Availability, tag::TagError> outcome;
};
struct TagClaimResult {
  std::string name;
  std::expected<tag::TagProfile, tag::TagError> outcome;
};
// The user's own outgoing offer as the send view shows it.
struct SentOffer {
  std::string id;
  std::string to;          // recipient tag
  std::string summary;     // the offered files as one line
  std::string note;        // a line the view adds (what the recipient sees about the sender)
  std::uint64_t files = 0; // how many files
  std::int64_t expires_at = 0;  // Unix seconds; 0 or less: no expiry
  bool accepted = false;
  std::uint64_t total_bytes = 0;  // the offered files' sizes together
  bool operator==(const SentOffer&) const = default;
};
struct OfferCreated {
  std::expected<SentOffer, std::string> outcome;
};
// The answer to accepting an incoming offer.
struct OfferAccepted {
  std::string offer_id;
  std::string from;  // the sender's tag
  std::string room;  // the tag room's token
  bool operator==(const OfferAccepted&) const = default;
};
struct OfferAcceptResult {
  std::expected<OfferAccepted, std::string> outcome;
  std::string offer_id{};  // the answered offer, failure or not
};
// What was asked of an offer: accept or decline an incoming one, cancel the user's own.
enum class OfferAnswer : std::uint8_t { Accept, Decline, Cancel };
// The answer to declining an incoming offer or canceling the user's own.
struct OfferAnswerResult {
  OfferAnswer kind = OfferAnswer::Decline;
  std::string offer_id;
  std::expected<void, std::string> outcome;
};
// One event of the live inbox.
struct InboxEvent {
  signal::TagEvent event;
};
// The inbox connection came up (true, with the hub's capability list) or went down (false, with
// the reason when an attempt failed).
struct TagStreamState {
  bool online = false;
  std::string error;
  std::vector<std::string> caps{};  // online: the hub's serverCaps
};
struct MessageSent {
  std::string chat;
  std::string local_id;
  std::expected<tag::SentMessage, std::string> outcome;
};
struct ChatHistoryPage {
  std::string chat;
  std::expected<std::vector<tag::ChatMessage>, std::string> page;
};
struct MessageDeleted {
  std::string chat;
  std::string id;
  std::expected<void, std::string> outcome;
};
struct ContactActionResult {
  std::string tag;
  std::expected<void, std::string> outcome;
};
struct ContactsResult {
  std::expected<std::vector<tag::ContactEntry>, std::string> outcome;
};
struct FlashText {
  std::string text;
};
// The tag lookup's answer (GET /resolve/{tag}) for the normalised `query`.
struct TagResolveResult {
  std::string query;
  std::expected<tag::ResolveReply, tag::TagError> outcome;
};
// The account's tag identity seed for this device, read (or minted and its key published) on the
// blocking pool; the drain installs it for the transfers.
struct TagIdentityResult {
  std::expected<core::IdentitySeed, std::string> seed;
};
// The answer to switching receiving by tag on or off (PUT /settings): the service's flag.
struct TagSettingsResult {
  std::expected<bool, std::string> outcome;
};

// The pins file read again on the blocking pool (reload_pin_list), newest verification first.
struct PinListRead {
  std::vector<std::pair<std::string, tag::Pin>> pins;
};

using TagResultBody = std::variant<ProfileFetched, TagSuggestResult, TagCheckResult, TagClaimResult,
                                   OfferCreated, OfferAcceptResult, InboxEvent, TagStreamState,
                                   MessageSent, ChatHistoryPage, MessageDeleted, ContactActionResult,
                                   ContactsResult, FlashText, OfferAnswerResult, TagResolveResult,
                                   TagSettingsResult, TagIdentityResult, PinListRead>;
struct TagResultMsg {
  std::uint64_t generation = 0;
  TagResultBody body;
};
using TagResultSender = runtime::Sender<TagResultMsg>;
using TagResultReceiver = runtime::Receiver<TagResultMsg>;

// --- the tasks ----------------------------------------------------------------------------------

// What a contact action asks of the service.
enum class ContactVerb : std::uint8_t { Request, Accept, Decline, Remove };

// A started task the frame keeps (the event stream): whether it ended, and the request to stop.
class TagTaskHandle {
 public:
  virtual ~TagTaskHandle() = default;
  virtual bool finished() const = 0;
  virtual void cancel() = 0;
};

// What every one-shot tag task is given: the client, a sender on the results channel, the
// generation it runs for, and the repaint it asks for when it has sent its result.
struct TagTaskArgs {
  tag::TagClient client;
  TagResultSender results;
  std::uint64_t generation = 0;
  std::shared_ptr<RepaintSignal> repaint;
};
struct TagStreamArgs {
  std::string signal_url;
  TagResultSender results;
  std::shared_ptr<std::atomic<std::uint64_t>> shared_generation;
  std::uint64_t generation = 0;
  std::shared_ptr<RepaintSignal> repaint;
};

class TagTasks {
 public:
  virtual ~TagTasks() = default;
  // GET /me: one ProfileFetched.
  virtual void fetch_tag_profile(TagTaskArgs args) = 0;
  // GET /suggest: one TagSuggestResult.
  virtual void fetch_tag_suggestions(TagTaskArgs args) = 0;
  // GET /check?tag=: one TagCheckResult for `name` (normalised).
  virtual void start_tag_check(TagTaskArgs args, std::string name) = 0;
  // POST /claim with the identity's public key: one TagClaimResult.
  virtual void claim_tag(TagTaskArgs args, std::string name) = 0;
  // The live inbox: TagStreamState and InboxEvent reports until it is cancelled or its
  // generation passes.
  virtual std::unique_ptr<TagTaskHandle> tag_event_stream_task(TagStreamArgs args) = 0;
  // One page of a chat's history (no cursor: the newest): one ChatHistoryPage.
  virtual void load_messages(TagTaskArgs args, std::string chat, std::optional<std::int64_t> before) = 0;
  // The contact list: one ContactsResult.
  virtual void refresh_contacts(TagTaskArgs args) = 0;
  // POST /offers to `to` with the files: one OfferCreated.
  virtual void create_offer(TagTaskArgs args, std::string to, std::vector<tag::OfferFile> files) = 0;
  // POST /offers/{id}/accept: one OfferAcceptResult (its room, or why not).
  virtual void accept_offer(TagTaskArgs args, std::string id, std::string from, bool also_trust) = 0;
  // POST /offers/{id}/decline or /cancel: one OfferAnswerResult.
  virtual void answer_offer(TagTaskArgs args, OfferAnswer kind, std::string id) = 0;
  // A request, acceptance, refusal or removal of the contact `tag`: one ContactActionResult.
  virtual void contact_action(TagTaskArgs args, ContactVerb verb, std::string tag) = 0;
  // POST /messages: one MessageSent for the local message `local_id`.
  virtual void send_message(TagTaskArgs args, std::string chat, std::string local_id, std::string text) = 0;
  // POST /messages/{id}/delete: one MessageDeleted.
  virtual void delete_message(TagTaskArgs args, std::string chat, std::string id) = 0;
  // GET /resolve/{tag}: one TagResolveResult.
  virtual void resolve(TagTaskArgs args, std::string tag) = 0;
  // PUT /settings: one TagSettingsResult.
  virtual void set_enabled(TagTaskArgs args, bool enabled) = 0;
  // The identity seed of this device (with `publish_key`: minted when missing and its public key
  // sent with POST /key): one TagIdentityResult.
  virtual void identity(TagTaskArgs args, bool publish_key) = 0;
};

// The live tasks on the runtime of the record (tag_tasks_live.cpp).
std::shared_ptr<TagTasks> live_tag_tasks(std::shared_ptr<runtime::Runtime> runtime);

// --- the state ----------------------------------------------------------------------------------

struct TagCheckState {
  enum class Kind : std::uint8_t { Idle, Invalid, Checking, Claiming, Available, Taken, Error };
  Kind kind = Kind::Idle;
  std::string text;  // the name (Checking, Available, Taken) or the error text (Error)
  std::vector<std::string> suggestions{};  // Taken: the names the service offers instead of it
  bool operator==(const TagCheckState&) const = default;
};

// An accepted own offer the frame waits to start: offer id, room, accepting tag.
struct OfferAcceptance {
  std::string offer_id;
  std::string room;
  std::string tag;
  bool operator==(const OfferAcceptance&) const = default;
};

// The Send page's tag lookup: the normalised tag looked up and what the service said.
struct TagLookup {
  enum class LookupOutcome : std::uint8_t { Found, NoSuchTag, Failed };
  std::string query;
  LookupOutcome kind = LookupOutcome::Failed;
  std::string tag;                    // Found: the tag as the service spells it
  std::optional<std::string> pubkey;  // Found: its published identity key
  std::string error;                  // Failed
  bool operator==(const TagLookup&) const = default;
};

struct TagUiState {
  TagUiState();
  // The live inbox is asked to stop with the record.
  ~TagUiState();
  TagUiState(const TagUiState&) = delete;
  TagUiState& operator=(const TagUiState&) = delete;

  TagResultSender result_sender;
  TagResultReceiver result_receiver;

  std::string client_url;
  std::optional<tag::TagClient> cached_client;
  std::optional<std::string> account_key;
  bool setting_enabled = true;
  bool profile_known = false;
  bool service_missing = false;
  bool profile_in_flight = false;
  std::optional<runtime::SteadyTime> last_profile_attempt;
  // The last profile request's failure (not "unavailable"), for the settings page.
  std::optional<std::string> profile_error;
  bool profile_enabled = true;
  std::optional<std::string> my_tag;
  std::unique_ptr<TagTaskHandle> inbox_handle;
  bool inbox_online = false;
  // Why the inbox's last attempt failed while it is offline (the dial's text, for the words of
  // what the hub address answered, hub_answer.hpp); empty once it is subscribed, after a
  // subscribed connection ended, and after the reset.
  std::string inbox_error;
  // The hub's capabilities from the newest subscription (none before the first); kept while the
  // inbox is offline or stopped, dropped by the reset.
  std::optional<std::vector<std::string>> server_caps;
  std::uint64_t generation = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> shared_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<bool> enabled_update;
  std::optional<std::string> pending_toast;
  std::vector<std::string> pending_notices;

  // The claim modal.
  std::string claim_input;
  std::vector<std::string> suggestions;
  TagCheckState check_state;
  std::optional<runtime::SteadyTime> last_edit;
  bool dialog_requested = false;
  bool dialog_dismissed = false;
  bool suggestions_requested = false;

  // File offers.
  bool clear_offers = false;
  std::optional<std::expected<SentOffer, std::string>> create_outcome;
  std::deque<OfferAcceptance> accepted_events;
  std::vector<std::string> ended_offers;
  std::optional<std::expected<OfferAccepted, std::string>> accept_outcome;
  std::uint64_t unseen_offers = 0;
  // Incoming offers the live inbox announced, not yet answered (the receive tab lists them).
  std::vector<signal::TagEvent> pending_offers;
  // New incoming offers (not replays) for the offer modal: the tag step moves them into
  // GuiApp::incoming_offers in the frame they arrive.
  std::vector<signal::TagEvent> offer_prompts;
  // Offers let go without an answer (the live inbox stopped): they leave the modal's queue too.
  std::vector<std::string> dropped_prompts;
  // Offers answered and waiting for the service (id -> what was asked): an incoming one stays
  // in pending_offers, the own one in GuiApp::outgoing_offer, shown as in progress, until the reply.
  std::map<std::string, OfferAnswer> answering_offers;
  // Why the last answer to an offer failed, shown beside it until it is answered again.
  std::map<std::string, std::string> offer_errors;
  // An accept that waits for the user to choose the receive folder (none was set): the offer
  // stays listed while the folder dialog is open; a cancelled dialog answers nothing.
  struct AcceptAfterFolder {
    std::string id, from;
    bool also_trust = false;
  };
  std::optional<AcceptAfterFolder> accept_after_folder;

  // Contact requests of other tags waiting for an answer, one per sender, oldest first.
  std::vector<signal::TagEvent> contact_requests;
  // The Send page's tag lookup: the last answer, and whether one is running.
  std::optional<TagLookup> lookup;
  bool lookup_loading = false;
  // The switch of receiving by tag while its PUT runs.
  bool settings_in_flight = false;
  // The tag identity for transfers: wanted once a claimed profile is known (publish_key when the
  // service has no key yet), asked for once per generation, installed by the drain.
  bool identity_wanted = false;
  bool identity_publish_key = false;
  bool identity_requested = false;
  bool identity_installed = false;
  std::optional<std::string> identity_error;

  // Contacts.
  std::vector<tag::ContactEntry> contacts;
  // The identity-key pins stored on this computer, newest verification first: read again when a
  // contacts refresh starts and after a pin was written (reload_pin_list).
  std::vector<std::pair<std::string, tag::Pin>> pin_list;
  bool contacts_loading = false;
  std::optional<runtime::SteadyTime> contacts_loaded_at;

  // The six chat queues, filled by drain_tag_results, taken whole by the chat-events step.
  std::vector<signal::TagEvent> message_events;
  std::vector<MessageSent> send_outcomes;
  std::vector<ChatHistoryPage> history_pages;
  std::vector<MessageDeleted> delete_errors;
  std::vector<ContactActionResult> contact_errors;
  std::vector<signal::TagEvent> notify_events;
  // Inbox events released without effect: a kind this client does not know, or an offer or
  // contact request that names no sender (the frame trace shows the count).
  std::uint64_t ignored_events = 0;
};

// A message the chat holds.
struct HeldMessage {
  tag::ChatMessage message;
  bool pending = false;
  bool failed = false;
};

// The chat pane's message list as last laid out (a view cache, no chat state): each message's
// row height at `wrap` by id (measured when drawn, estimated from its text before), and the
// rows' tops in thread order, rebuilt only when the thread or a height changed, so a frame
// draws the rows in view and no more.
struct MessageListLayout {
  float wrap = 0;
  std::size_t count = 0;
  std::string first_id, last_id;
  std::unordered_map<std::string, float> heights;
  std::vector<float> tops;  // count + 1 entries: each row's top below the list's start, then its end
  bool stale = true;
};

struct ChatThread {
  std::optional<std::int64_t> oldest_seq;
  std::vector<HeldMessage> messages;  // oldest first
  // The chat's input (kept when the user opens another chat, and when a send is refused, so
  // nothing typed is lost).
  std::string draft;
  std::optional<std::pair<std::string, std::string>> quoted;  // message id, text
  std::uint64_t unread = 0;
  std::int64_t last_ts = 0;
  bool loaded = false;
  bool loading = false;
  bool has_more = false;
  MessageListLayout layout;
};

// The delete-message window: the chat, the message's id (found by id when Delete is pressed, so
// older messages loaded meanwhile change nothing) and the "also for the peer" tick.
struct DeleteDialog {
  std::string peer;
  std::string message_id;
  bool also_for_peer = true;
  bool operator==(const DeleteDialog&) const = default;
};

struct ChatState {
  std::optional<std::string> current_chat;
  std::map<std::string, ChatThread> threads;
  tag::ChatPrefMap chats;
  bool scroll_to_end = true;
  // The counter of the "tmp-" ids of messages not yet accepted by the service.
  std::uint64_t local_counter = 0;
  // The contacts column's add row: the typed tag and what its last submit said; after a request,
  // the tag it went to and whether the contact list has shown it waiting (the status stands only
  // while the request is on its way or waits for an answer).
  std::string add_input;
  std::string add_status;
  bool add_status_is_error = false;
  std::optional<std::string> add_sent_to;
  bool add_sent_listed = false;
  // The delete-message window while it is open; the contact whose removal is asked about; the
  // contacts column's archived group.
  std::optional<DeleteDialog> delete_dialog;
  std::optional<std::string> remove_confirm;
  bool archived_expanded = false;
  // The chat's "Send files": the peer the picked files are offered to, and whether they were
  // handed to the send list and wait for its walk.
  std::optional<std::string> files_for;
  bool files_walking = false;
};

// --- the tag state's operations -----------------------------------------------------------------

// A new generation (published in shared_generation), the stream asked to stop and let go, and
// everything of the old account or service forgotten: profile, claim modal, queues, slots; the
// service's switch reads on, and the offers of the window are to be cleared (clear_offers).
void tag_state_reset(TagUiState& state);

// The cached client for `signal` (rebuilt when none is cached or the service changed).
tag::TagClient cached_tag_client(TagUiState& state, const std::string& signal,
                                 const std::shared_ptr<net::HttpClient>& http);

// Drains the channel and applies every message of the current generation (the others dropped);
// `now` stamps a contact list's answer.
void drain_tag_results(TagUiState& state, runtime::SteadyTime now);

// A fresh chat state with the stored preferences of chat_prefs.json (blocking: a small file).
ChatState read_chat_state();
// The add row's "Request sent to @tag." goes when it names `tag` (the request failed, or the
// contact was removed).
void forget_add_status(ChatState& chat, const std::string& tag);
// A copy of the chat's preferences, or the defaults.
tag::ChatPref chat_pref(const ChatState& chat, const std::string& tag);
// The chat's thread, inserted empty when missing.
ChatThread& chat_thread(ChatState& chat, const std::string& tag);

// Whether the account panel and the settings page offer "Choose your @tag…": signed in, the tag service's profile loaded,
// no tag yet and no profile request running.
bool can_choose_tag(const TagUiState& tag, bool signed_in);

}  // namespace nilvo::gui
