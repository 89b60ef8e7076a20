/*
 * Turns JSON reply bodies into record structs. Each reader fills a local record through a list of
 * fields bound to its members and returns it only when the whole read succeeded; otherwise the
 * parse error is moved out to the caller. Object replies go to core::read_struct_text as raw text,
 * while records nested in lists, and the contact reply, which is a bare array, are read from
 * parsed nodes. Some readers then adjust what they read: contact states are normalised and
 * filtered, and offers with bad file names are split off.
 */
#include "tag/records.hpp"

#include "core/catalog_names.hpp"

namespace nilvo::tag {

namespace {

using core::custom_field;
using core::default_field;
using core::JsonNode;
using core::optional_field;
using core::required_field;
using Done = std::expected<void, core::JsonError>;

// Switches the array form off for each record read here, so `[]` where a chat message belongs is
// an error, not a message.
core::JsonStructSpec spec(std::string_view name) { return {.name = name, .allow_array_form = false}; }

// Serves a reply whose top level is not an object: the body is parsed strictly and `read` gets the
// root node, or never runs if parsing fails. Callers must name T, because it cannot be deduced
// from a lambda through std::function.
template <class T>
std::expected<T, core::JsonError> parse_then(std::string_view body,
                                             const std::function<std::expected<T, core::JsonError>(const JsonNode&)>& read) {
  auto node = core::parse_json_strict(body);
  if (!node) return std::unexpected(std::move(node.error()));
  return read(*node);
}

// Both members are required, and list_field passes the error on: one file without its size fails
// the whole offer list, not just that offer.
std::expected<OfferFile, core::JsonError> offer_file(const JsonNode& v) {
  OfferFile f;
  auto r = core::read_struct(v, spec("OfferFile"), {required_field("n", f.n), required_field("s", f.s)});
  if (!r) return std::unexpected(std::move(r.error()));
  return f;
}

// Builds a field that reads a JSON list through `item`. The closure owns `item` but holds `out` by
// reference, so the field must not outlive the vector it fills; the callers build it inside the
// read call, with a local as the target. An absent member is accepted and leaves `out` as it was,
// so `{}` reads as an offer list without offers.
template <class T>
core::JsonField list_field(std::string_view key, std::vector<T>& out,
                           std::function<std::expected<T, core::JsonError>(const JsonNode&)> item) {
  return custom_field(key, false, [&out, item = std::move(item)](const JsonNode& v) -> Done {
    auto list = core::json_list<T>(v, item);
    if (!list) return std::unexpected(std::move(list.error()));
    // Assigned only once the entire list has been read, so a bad element never leaves a partly
    // filled vector.
    out = std::move(*list);
    return {};
  });
}

std::expected<IncomingOffer, core::JsonError> incoming(const JsonNode& v) {
  IncomingOffer o;
  // The total is taken as declared and not compared with the file sizes: one file of 3 bytes with
  // `totalBytes` 9 keeps 9. Being unsigned, it refuses -1, whereas the signed times accept a
  // negative number.
  auto r = core::read_struct(
      v, spec("IncomingOffer"),
      {required_field("id", o.id), required_field("from", o.from), default_field("isContact", o.is_contact),
       optional_field("fromKey", o.from_key), list_field<OfferFile>("files", o.files, offer_file),
       default_field("totalBytes", o.total_bytes), default_field("createdAt", o.created_at),
       default_field("expiresAt", o.expires_at)});
  if (!r) return std::unexpected(std::move(r.error()));
  return o;
}

std::expected<OutgoingOffer, core::JsonError> outgoing(const JsonNode& v) {
  OutgoingOffer o;
  // An outgoing offer carries no file list here, so the name check in read_offer_list has nothing
  // to look at on this side. `state` is kept as the hub's text, empty when absent.
  auto r = core::read_struct(v, spec("OutgoingOffer"),
                             {required_field("id", o.id), required_field("to", o.to), optional_field("room", o.room),
                              default_field("totalBytes", o.total_bytes), default_field("expiresAt", o.expires_at),
                              default_field("state", o.state)});
  if (!r) return std::unexpected(std::move(r.error()));
  return o;
}

std::expected<ContactEntry, core::JsonError> contact(const JsonNode& v) {
  ContactEntry c;
  auto r = core::read_struct(v, spec("ContactEntry"),
                             {required_field("tag", c.tag), default_field("state", c.state),
                              optional_field("pubkey", c.pubkey), default_field("online", c.online),
                              default_field("since", c.since)});
  if (!r) return std::unexpected(std::move(r.error()));
  // Must happen before read_contacts filters, since the filter compares only with the camel-case
  // forms: an entry still saying `pending_out` would be dropped as unknown.
  if (c.state == "pending_out") c.state = "pendingOut";
  if (c.state == "pending_in") c.state = "pendingIn";
  return c;
}

}  // namespace

std::expected<ProfileKeyReply, JsonRead> read_profile_key_reply(std::string_view body) {
  ProfileKeyReply r;
  auto read = core::read_struct_text(body, spec("ProfileKeyReply"),
                                     {required_field("key", r.key), required_field("gen", r.gen)});
  if (!read) return std::unexpected(std::move(read.error()));
  return r;
}

std::expected<TagProfile, JsonRead> read_tag_profile(std::string_view body) {
  TagProfile p;
  // `claimed` is required so that a reply without it is an error and cannot pass for an account
  // that has no tag.
  auto read = core::read_struct_text(body, spec("TagProfile"),
                                     {optional_field("tag", p.tag), required_field("claimed", p.claimed),
                                      default_field("hasKey", p.has_key), default_field("enabled", p.enabled)});
  if (!read) return std::unexpected(std::move(read.error()));
  return p;
}

std::expected<Availability, JsonRead> read_availability(std::string_view body) {
  Availability a;
  auto read = core::read_struct_text(body, spec("Availability"),
                                     {required_field("available", a.available),
                                      default_field("suggestions", a.suggestions)});
  if (!read) return std::unexpected(std::move(read.error()));
  return a;
}

std::expected<std::vector<std::string>, JsonRead> read_suggestions(std::string_view body) {
  std::vector<std::string> out;
  // A reply without the member succeeds with an empty list.
  auto read = core::read_struct_text(body, spec("SuggestReply"), {default_field("suggestions", out)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<bool, JsonRead> read_enabled(std::string_view body) {
  bool enabled = false;
  // Required, so the initial false is never returned for a reply that lacks the flag.
  auto read = core::read_struct_text(body, spec("SettingsReply"), {required_field("enabled", enabled)});
  if (!read) return std::unexpected(std::move(read.error()));
  return enabled;
}

std::expected<ResolveReply, JsonRead> read_resolve(std::string_view body) {
  ResolveReply r;
  // A tag can resolve without a key, so callers have to test `pubkey` before using it.
  auto read = core::read_struct_text(body, spec("ResolveReply"),
                                     {required_field("tag", r.tag), optional_field("pubkey", r.pubkey)});
  if (!read) return std::unexpected(std::move(read.error()));
  return r;
}

std::expected<std::vector<ContactEntry>, JsonRead> read_contacts(std::string_view body) {
  // The two kinds of bad entry differ: a malformed one, such as one without `tag`, fails the whole
  // reply, while a well-formed one with an unknown state is left out. States `pending_out` and
  // `odd` thus give one contact, `pendingOut`.
  return parse_then<std::vector<ContactEntry>>(body, [](const JsonNode& v) -> std::expected<std::vector<ContactEntry>, core::JsonError> {
    auto all = core::json_list<ContactEntry>(v, contact);
    if (!all) return std::unexpected(std::move(all.error()));
    std::vector<ContactEntry> known;
    for (auto& c : *all) {
      if (c.state == "trusted" || c.state == "pendingOut" || c.state == "pendingIn") known.push_back(std::move(c));
    }
    return known;
  });
}

std::expected<OfferList, JsonRead> read_offer_list(std::string_view body) {
  OfferList l;
  auto read = core::read_struct_text(body, spec("OfferList"),
                                     {list_field<IncomingOffer>("incoming", l.incoming, incoming),
                                      list_field<OutgoingOffer>("outgoing", l.outgoing, outgoing)});
  if (!read) return std::unexpected(std::move(read.error()));
  // The hub checks these too; what reaches this side is checked again before anything shows it.
  std::erase_if(l.incoming, [&](const IncomingOffer& o) {
    // An empty result means no problem, and the offer stays; an offer without files passes too. A
    // bad name costs only its own offer, unlike a type fault, which has already failed the whole
    // reply above.
    if (!core::offer_files_problem_of(o.files)) return false;
    // The id is copied before the offer is erased. The predicate runs once per offer, so each
    // refused offer is recorded once, in the order received.
    l.refused.push_back(o.id);
    return true;
  });
  return l;
}

std::expected<Created, JsonRead> read_created(std::string_view body) {
  Created c;
  auto read = core::read_struct_text(body, spec("Created"),
                                     {required_field("offerId", c.offer_id), default_field("expiresAt", c.expires_at)});
  if (!read) return std::unexpected(std::move(read.error()));
  return c;
}

std::expected<AcceptResult, JsonRead> read_accept_result(std::string_view body) {
  AcceptResult a;
  auto read = core::read_struct_text(body, spec("AcceptResult"),
                                     {required_field("room", a.room), default_field("senderOnline", a.sender_online)});
  if (!read) return std::unexpected(std::move(read.error()));
  return a;
}

std::expected<SentMessage, JsonRead> read_sent_message(std::string_view body) {
  SentMessage m;
  auto read = core::read_struct_text(body, spec("SentMessage"), {required_field("id", m.id), default_field("ts", m.ts)});
  if (!read) return std::unexpected(std::move(read.error()));
  return m;
}

// Returns the same error type as the node readers above, which lets read_chat_messages use it as
// the item reader of list_field.
std::expected<ChatMessage, JsonRead> chat_message_json(const core::JsonNode& v) {
  ChatMessage m;
  std::string dir;
  auto r = core::read_struct(v, spec("ChatMessage"),
                             {required_field("id", m.id), required_field("body", m.body), default_field("seq", m.seq),
                              default_field("ts", m.ts), default_field("dir", dir)});
  if (!r) return std::unexpected(std::move(r.error()));
  // `dir` is read as text first, so a number there is still a type error; `OUT` or an absent
  // member simply gives false.
  m.outgoing = dir == "out";
  return m;
}

std::expected<std::vector<ChatMessage>, JsonRead> read_chat_messages(std::string_view body) {
  std::vector<ChatMessage> out;
  auto read = core::read_struct_text(body, spec("MessagesReply"),
                                     {list_field<ChatMessage>("messages", out, chat_message_json)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

}  // namespace nilvo::tag
