/*
 * Carries out the `nilvo tag` commands, from directory lookups to transfers with a named peer.
 * run_tag_subcommand picks one coroutine, which talks to the service through the TagClient,
 * reports as a JSON event and as a text line, and returns a failure as a string. Both transfer
 * directions take the same path: compare the directory's key with the pinned one, install the
 * identity seed, agree on a room through an offer, set the tag peer context, transfer, then let
 * after_transfer clear that shared context and decide whether the offer is closed. The listener
 * repeats the receiving half for offers as they arrive.
 */
#include "cli/tag_commands.hpp"
#include "core/format_bytes.hpp"

#include "cli/file_selection.hpp"
#include "auth/access_token.hpp"
#include "cli/config_command.hpp"
#include "cli/console.hpp"
#include "cli/family_runners.hpp"
#include "cli/json_lines.hpp"
#include "cli/sanitize.hpp"
#include "cli/sas_prompt.hpp"
#include "cli/transfer_commands.hpp"
#include "cli/conn_args.hpp"
#include "settings/app_settings.hpp"
#include "runtime/timer.hpp"
#include "signal/tag_inbox.hpp"
#include "agent/sink/sink.hpp"
#include "core/crypto.hpp"
#include "core/env.hpp"
#include "core/tag.hpp"
#include "core/time_left.hpp"
#include "core/text.hpp"
#include "runtime/blocking_pool.hpp"
#include "tag/identity_seed.hpp"
#include "tag/pins.hpp"
#include "tag/sas_steps.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <set>
#include <filesystem>
#include <limits>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

namespace nilvo::cli {

namespace {

using Result = std::expected<void, std::string>;
using C = TagCommand;
// Three bytes but one character on screen, which is why the padding below counts code points and
// not bytes.
constexpr std::string_view kDash = "\xE2\x80\x94";

std::int64_t now_seconds() { return static_cast<std::int64_t>(runtime::unix_now()); }

// `text` padded with spaces on the right to `width` characters (UTF-8 code points).
std::string pad(std::string text, std::size_t width) {
  // A byte of the form 10xxxxxx continues a character, so the others are what is counted. kDash
  // counts as 1, and padding it to 8 adds 7 spaces. Text already at or over the width comes back
  // whole, so a long value pushes the later columns to the right instead of being cut.
  std::size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80 ? 1 : 0;
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

// Counts as pad does but puts the spaces in front, for a right-aligned column.
std::string pad_left(std::string text, std::size_t width) {
  std::size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80 ? 1 : 0;
  if (chars < width) text.insert(0, width - chars, ' ');
  return text;
}

// Prints nothing in JSON mode, so callers can place it beside emit_json_line without testing the
// mode. It adds a newline and nothing else: text that came from the service or a peer must be
// sanitized before it gets here.
void text_line(std::string_view line) {
  if (!json_mode()) print_stdout(std::string(line) + "\n");
}

std::unexpected<std::string> failed(const tag::TagError& e) { return std::unexpected(tag_error_text(e)); }

// --- directory --------------------------------------------------------------------------------

boost::asio::awaitable<Result> run_me(const tag::TagClient& client) {
  auto asking = tag::tag_me(client);
  auto me = co_await std::move(asking);
  if (!me) co_return failed(me.error());
  nlohmann::json event{{"claimed", me->claimed}, {"enabled", me->enabled}, {"event", "me"}, {"hasKey", me->has_key}};
  // A missing tag becomes JSON null, while an empty one stays an empty string in the event. The
  // text output below treats both as no tag.
  event["tag"] = me->tag ? nlohmann::json(*me->tag) : nlohmann::json(nullptr);
  emit_json_line(event);
  if (!me->tag || me->tag->empty()) {
    text_line("(no @tag yet \xE2\x80\x94 claim one with `nilvo tag claim <name>`)");
  } else {
    text_line("@" + sanitize_for_terminal(*me->tag));
  }
  // A tag can be present without being claimed. It is then shown alone, since the two lines below
  // describe a claimed one.
  if (me->claimed) {
    text_line(std::string("discoverable: ") +
              (me->enabled ? "yes" : "no \xE2\x80\x94 nobody can send to you (`nilvo tag enable`)"));
    text_line(std::string("identity key: ") +
              (me->has_key ? "registered"
                           : "NOT registered \xE2\x80\x94 peers cannot verify you (`nilvo tag enable` re-registers it)"));
  }
  co_return Result();
}

boost::asio::awaitable<Result> run_suggest(const tag::TagClient& client, std::optional<std::string> base) {
  auto asking = tag::tag_suggest(client, std::move(base));
  auto list = co_await std::move(asking);
  if (!list) co_return failed(list.error());
  // With no suggestions the text output gets a hint, but JSON mode gets no event at all.
  if (list->empty()) text_line("(no suggestions \xE2\x80\x94 try `nilvo tag check <name>`)");
  for (const auto& s : *list) {
    emit_json_line(nlohmann::json{{"event", "suggestion"}, {"tag", s}});
    text_line("@" + sanitize_for_terminal(s));
  }
  co_return Result();
}

// {"red", "blue"} becomes "@red, @blue"; an empty list gives an empty string.
std::string at_tags(const std::vector<std::string>& tags) {
  std::string out;
  for (std::size_t i = 0; i < tags.size(); ++i) out += (i ? ", @" : "@") + sanitize_for_terminal(tags[i]);
  return out;
}

boost::asio::awaitable<Result> run_check(const tag::TagClient& client, std::string name) {
  auto t = parse_tag_arg(name);
  if (!t) co_return std::unexpected(t.error());
  auto asking = tag::tag_check(client, *t);
  auto a = co_await std::move(asking);
  if (!a) co_return failed(a.error());
  // From here on the validated tag is used, not what was typed. The suggestions come from the
  // service, so at_tags sanitizes them for the text output, while the event carries them as they
  // are.
  emit_json_line(nlohmann::json{{"available", a->available}, {"event", "check"}, {"suggestions", a->suggestions}, {"tag", *t}});
  if (a->available) {
    text_line("@" + *t + " is free \xE2\x80\x94 claim it with `nilvo tag claim " + *t + "`");
  } else {
    text_line("@" + *t + " is taken");
    if (!a->suggestions.empty()) text_line("free instead: " + at_tags(a->suggestions));
  }
  co_return Result();
}

// run_claim compares this with the service's message for exact equality, so it must match that
// text to the letter. If the two differ, the user gets the general error text and not the longer
// explanation.
constexpr std::string_view kOwnTagConflict = "tag already claimed by this account";

// The service refuses a claim of a second tag before it looks at who holds the wanted one: the
// user is told which tag the account keeps and whether the wanted one belongs to someone else.
boost::asio::awaitable<std::string> own_tag_conflict_text(const tag::TagClient& client, std::string wanted) {
  // Both lookups only enrich the message, so their failures are absorbed: without a profile the
  // text says "a tag", and without an availability answer the clause about another account is left
  // out. With "red" held and "blue" taken it reads "@blue belongs to another account, and this
  // account already holds @red (an account keeps one tag)".
  auto asking = tag::tag_me(client);
  auto me = co_await std::move(asking);
  auto checking = tag::tag_check(client, wanted);
  auto availability = co_await std::move(checking);
  std::string held = me && me->tag && !me->tag->empty() ? "@" + sanitize_for_terminal(*me->tag) : "a tag";
  std::string text = "this account already holds " + held + " (an account keeps one tag)";
  if (availability && !availability->available) text = "@" + wanted + " belongs to another account, and " + text;
  co_return text;
}

boost::asio::awaitable<Result> run_claim(const tag::TagClient& client, std::string name) {
  auto t = parse_tag_arg(name);
  if (!t) co_return std::unexpected(t.error());
  // The public key first: keychain and key derivation on the blocking pool.
  auto deriving = runtime::run_blocking([]() -> std::expected<std::string, std::string> {
    auto seed = tag::ensure_tag_identity_seed();
    if (!seed) return std::unexpected("identity key unavailable: " + seed.error());
    auto key = tag::identity_public_key(*seed);
    // Wiped before the derivation's result is looked at, so the seed is cleared on the failure
    // path as well.
    core::secure_zero(*seed);
    if (!key) return std::unexpected("identity key: " + key.error());
    return key;
  });
  // A placeholder, because the await that fills it stands inside the try block. An exception from
  // the blocking task becomes this command's error text there and does not leave the coroutine.
  std::expected<std::string, std::string> pubkey = std::unexpected(std::string());
  try {
    pubkey = co_await std::move(deriving);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("identity key: ") + e.what());
  }
  if (!pubkey) co_return std::unexpected(pubkey.error());
  auto claiming = tag::tag_claim(client, *t, *pubkey);
  auto profile = co_await std::move(claiming);
  // Only this one refusal costs two further requests; other errors go straight to the general
  // text.
  if (!profile && profile.error().message == kOwnTagConflict) {
    auto explaining = own_tag_conflict_text(client, *t);
    co_return std::unexpected(co_await std::move(explaining));
  }
  if (!profile) co_return failed(profile.error());
  nlohmann::json event{{"enabled", profile->enabled}, {"event", "claimed"}, {"hasKey", profile->has_key}};
  event["tag"] = profile->tag ? nlohmann::json(*profile->tag) : nlohmann::json(nullptr);
  emit_json_line(event);
  text_line("claimed @" + *t + " \xE2\x80\x94 people can send to you by name now.");
  co_return Result();
}

// The service is asked first, and what it answers, not the value requested, goes into the settings
// record and the output. A refused request returns before the settings are touched.
boost::asio::awaitable<Result> run_set_enabled(const tag::TagClient& client, bool value) {
  auto asking = tag::tag_set_enabled(client, value);
  auto answered = co_await std::move(asking);
  if (!answered) co_return failed(answered.error());
  const bool e = *answered;
  auto saving = runtime::run_blocking([e]() -> Result {
    auto settings = settings_as_json();
    if (!settings) return std::unexpected(std::string("could not read the settings file"));
    (*settings)["tag_enabled"] = e;
    return check_settings_schema(*settings);
  });
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(saved.error());
  emit_json_line(nlohmann::json{{"enabled", e}, {"event", "enabled"}});
  text_line(std::string("nilvotag is ") + (e ? "ON" : "OFF") +
            " (this rewrote the shared settings file \xE2\x80\x94 see `nilvo config`)");
  co_return Result();
}

// --- contacts ---------------------------------------------------------------------------------

struct PinMark {
  bool pinned = false;
  bool verified = false;
};

// For display only: an unreadable pins file looks the same as no pin here. The transfers go
// through pinned_key_alarm instead, which stops on such a file.
PinMark pin_mark(std::string_view name) {
  auto pin = tag::lookup_pin(name);
  if (!pin || !*pin) return {};
  return {true, (*pin)->verified};
}

std::string contact_label(std::string_view state) {
  if (state == "trusted") return "trusted";
  if (state == "pendingOut") return "pending (you asked)";
  // Any state other than the two above ends up here, including one this function has no name for.
  return "pending (they asked)";
}

// Without a subcommand this lists the contacts; with one it performs that single operation and
// reports it once the service has agreed.
boost::asio::awaitable<Result> tag_contacts_view(const tag::TagClient& client, std::optional<ContactsCommand> command) {
  if (!command) {
    auto listing = tag::tag_list_contacts(client);
    auto contacts = co_await std::move(listing);
    if (!contacts) co_return failed(contacts.error());
    if (contacts->empty()) {
      text_line("(no contacts \xE2\x80\x94 ask for one with `nilvo tag contacts add @name`)");
      co_return Result();
    }
    text_line(pad("TAG", 24) + " " + pad("STATE", 20) + " " + pad("ONLINE", 8) + " " + pad("KEY", 10) + " SINCE");
    const auto now = now_seconds();
    for (const auto& c : *contacts) {
      // The pin comes from the local pins file and the rest of the row from the service, so a
      // contact can be trusted there and still have no pinned key here.
      const auto mark = pin_mark(c.tag);
      emit_json_line(nlohmann::json{{"event", "contact"}, {"online", c.online}, {"pinned", mark.pinned},
                                    {"since", c.since}, {"state", c.state}, {"tag", c.tag}, {"verified", mark.verified}});
      const std::string key = !mark.pinned ? std::string(kDash) : mark.verified ? "verified" : "pinned";
      // The "@" takes one column, so the name is padded to 23 to line up under a heading padded to
      // 24.
      text_line("@" + pad(sanitize_for_terminal(c.tag), 23) + " " + pad(contact_label(c.state), 20) + " " +
                pad(c.online ? "yes" : std::string(kDash), 8) + " " + pad(key, 10) + " " + relative_time(c.since, now));
    }
    co_return Result();
  }
  using K = ContactsCommand;
  // Works because the alternatives all have a `tag` member; one without it would not compile. The
  // reference points into `command`, which lives in this coroutine's frame.
  const std::string& typed = std::visit([](const auto& c) -> const std::string& { return c.tag; }, command->command);
  auto t = parse_tag_arg(typed);
  if (!t) co_return std::unexpected(t.error());
  std::string op;
  std::string line;
  // Picks the request and prepares its wording together; the wording is printed only after the
  // request has succeeded. The last branch has no test of its own, so a newly added alternative
  // needs its own branch above it, or it would be sent as a removal.
  tag::TagResult<void> sending = [&]() -> tag::TagResult<void> {
    if (std::holds_alternative<K::Add>(command->command)) {
      op = "add";
      line = "asked @" + *t + " to become a contact";
      return tag::tag_request_contact(client, *t);
    }
    if (std::holds_alternative<K::Accept>(command->command)) {
      op = "accept";
      line = "@" + *t + " is now a trusted contact";
      return tag::tag_accept_contact(client, *t);
    }
    if (std::holds_alternative<K::Decline>(command->command)) {
      op = "decline";
      line = "declined @" + *t;
      return tag::tag_decline_contact(client, *t);
    }
    op = "remove";
    line = "removed @" + *t + " (their pinned key is kept \xE2\x80\x94 `nilvo tag pins forget @" + *t + "` drops it)";
    return tag::tag_remove_contact(client, *t);
  }();
  auto done = co_await std::move(sending);
  if (!done) co_return failed(done.error());
  emit_json_line(nlohmann::json{{"event", "contactOp"}, {"op", op}, {"tag", *t}});
  text_line(line);
  co_return Result();
}

// --- offers -----------------------------------------------------------------------------------

std::string human_size(std::uint64_t n) { return core::format_bytes(n); }

// The JSON event lists all the files, the text line at most four names. An offer of six files
// shows four names followed by ", +2 more". An expiry of 0 or less counts as none, and its line is
// left out.
void show_incoming_offer(const tag::IncomingOffer& o, std::int64_t now) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& f : o.files) files.push_back({{"bytes", f.s}, {"name", f.n}});
  emit_json_line(nlohmann::json{{"dir", "in"}, {"event", "offer"}, {"expiresAt", o.expires_at}, {"files", files},
                                {"from", o.from}, {"id", o.id}, {"isContact", o.is_contact},
                                {"totalBytes", o.total_bytes}});
  if (json_mode()) return;
  std::string names;
  for (std::size_t i = 0; i < o.files.size() && i < 4; ++i) names += (i ? ", " : "") + sanitize_for_terminal(o.files[i].n);
  const std::string more = o.files.size() > 4 ? ", +" + std::to_string(o.files.size() - 4) + " more" : "";
  text_line("in   " + sanitize_for_terminal(o.id) + "  \xE2\x86\x90 @" + sanitize_for_terminal(o.from) +
            (o.is_contact ? "" : "  (STRANGER)") + "  " + human_size(o.total_bytes) + " in " +
            std::to_string(o.files.size()) + " file(s): " + names + more);
  if (o.expires_at > 0) text_line("     expires " + relative_time(o.expires_at, now));
}

// Declared ahead because the offers view starts a transfer, while the definition stands with the
// other transfer code below.
boost::asio::awaitable<Result> accept_tag_offer(const tag::TagClient& client, tag::IncomingOffer offer,
                                                std::string out_dir, ConnArgs conn, agent::LinkCert cert);

boost::asio::awaitable<Result> tag_offers_view(const tag::TagClient& client, std::optional<OffersCommand> command,
                                          std::string signal, agent::LinkCert cert) {
  using K = OffersCommand;
  if (!command) {
    auto listing = tag::tag_list_offers(client);
    auto offers = co_await std::move(listing);
    if (!offers) co_return failed(offers.error());
    if (offers->incoming.empty() && offers->outgoing.empty()) text_line("(no pending offers)");
    const auto now = now_seconds();
    for (const auto& o : offers->incoming) show_incoming_offer(o, now);
    // These go to standard error in JSON mode too, which keeps standard output to events.
    for (const auto& id : offers->refused) {
      print_stderr("offer " + sanitize_for_terminal(id) + " not shown: its file names break the rules\n");
    }
    for (const auto& o : offers->outgoing) {
      emit_json_line(nlohmann::json{{"dir", "out"}, {"event", "offer"}, {"expiresAt", o.expires_at}, {"id", o.id},
                                    {"state", o.state}, {"to", o.to}, {"totalBytes", o.total_bytes}});
      text_line("out  " + sanitize_for_terminal(o.id) + "  \xE2\x86\x92 @" + sanitize_for_terminal(o.to) + "  " +
                human_size(o.total_bytes) + "  [" + sanitize_for_terminal(o.state) + "]");
    }
    co_return Result();
  }
  if (auto* accept = std::get_if<K::Accept>(&command->command)) {
    // The id alone is not enough to accept: the steps that follow need the sender's tag and key
    // from the list entry. Fetching the list again also catches an offer that is no longer pending
    // before anything is sent about it.
    auto listing = tag::tag_list_offers(client);
    auto offers = co_await std::move(listing);
    if (!offers) co_return failed(offers.error());
    const tag::IncomingOffer* found = nullptr;
    for (const auto& o : offers->incoming) {
      if (o.id == accept->id) {
        found = &o;
        break;
      }
    }
    if (found == nullptr) co_return std::unexpected(std::string("no such pending offer (see `nilvo tag offers`)"));
    const std::string out_dir = accept->out ? *accept->out : settings::default_download_dir();
    // Tested before accept_tag_offer answers the service, so a refused folder leaves the offer
    // pending and the user can accept it again with another one.
    if (auto refusal = agent::destination_folder_refusal(out_dir)) co_return std::unexpected(std::move(*refusal));
    // `found` points into the list held by this coroutine. The callee takes the offer by value and
    // so works on its own copy.
    auto receiving = accept_tag_offer(client, *found, out_dir, conn_args_from_tag(accept->conn, signal), std::move(cert));
    co_return co_await std::move(receiving);
  }
  // Accept has returned above, so what is not a decline must be a cancel. std::get would throw for
  // any further alternative, which therefore needs its own branch before this line.
  const bool decline = std::holds_alternative<K::Decline>(command->command);
  const std::string id = decline ? std::get<K::Decline>(command->command).id : std::get<K::Cancel>(command->command).id;
  auto sending = decline ? tag::tag_decline_offer(client, id) : tag::tag_cancel_offer(client, id);
  auto done = co_await std::move(sending);
  if (!done) co_return failed(done.error());
  emit_json_line(nlohmann::json{{"event", "offerOp"}, {"id", id}, {"op", decline ? "decline" : "cancel"}});
  text_line((decline ? "declined " : "canceled ") + sanitize_for_terminal(id));
  co_return Result();
}

// --- transfers with a tag ---------------------------------------------------------------------

namespace fs = std::filesystem;

// Builds the name and size entries of an offer, one for each path in the order typed. The first
// path that cannot be looked at or named ends it with an error, so an offer is made for the whole
// selection or not at all.
std::expected<std::vector<tag::OfferFile>, std::string> offer_files(const std::vector<std::string>& paths) {
  std::vector<tag::OfferFile> files;
  for (const auto& typed : paths) {
    std::error_code ec;
    const fs::path path(typed);
    const auto status = fs::status(path, ec);
    if (ec) return std::unexpected(typed + ": " + ec.message());
    // filename() is empty for a path that ends in a separator, hence the second try with the
    // parent. "." and ".." do have a filename and are turned away by the check below.
    fs::path name = path.filename();
    if (name.empty()) name = path.parent_path().filename();  // "photos/" offers "photos"
    const std::string n = name.string();
    // A name the recipient could not be shown as text is no name either.
    if (n.empty() || n == "." || n == ".." || !core::env::valid_utf8(n))
      return std::unexpected("cannot offer '" + typed + "': it has no file name");
    // status() follows a link, so symlink_status() is asked as well: a typed path that is itself a
    // link to a folder is not walked for its size.
    const bool folder = fs::is_directory(status) && !fs::is_symlink(fs::symlink_status(path, ec));
    std::uint64_t size = 0;
    if (folder) {
      size = folder_size(path);
    } else {
      size = fs::file_size(path, ec);
      // On failure file_size returns the largest possible number. Without this reset one
      // unreadable file would make the offer's total absurd.
      if (ec) size = 0;
    }
    files.push_back({n, size});
  }
  return files;
}

// Appended to the error when the identity seed cannot be obtained; it starts with a newline so
// that it stands under the error itself.
constexpr std::string_view kKeychainHint =
    "\n  nilvotag needs your OS keychain (on a headless Linux box: install and unlock gnome-keyring). Without it the "
    "peer sees a transfer with no identity at all.";

// The key a tag's pin holds, when it differs from the key the directory gives for it: the
// identity alarm that ends the command.
std::optional<std::string> pinned_key_alarm(const std::string& tag, const std::optional<std::string>& key) {
  // No key from the directory means nothing to compare, and a tag without a pin passes too, as a
  // first contact. Only a pin with a different key raises the alarm. This reads the pins file, so
  // callers run it on the blocking pool.
  if (!key) return std::nullopt;
  auto pin = tag::lookup_pin(tag);
  if (!pin) return pin.error().text;  // an unreadable pins file stops the transfer too
  if (*pin && (*pin)->pubkey != *key) return format_identity_alarm(sanitize_for_terminal(tag), true);
  return std::nullopt;
}

// What the tag peer context and the SAS prompt left after a transfer: the error that ends the
// command, or the offer id to close (none after a failure).
struct AfterTransfer {
  std::optional<std::string> error;
  std::optional<std::string> offer_to_close;
};

// Runs after a failed transfer as well as a good one, because it also empties shared state: the
// offer id, the peer context and the pending alarm. Left in place, they would reach the next
// transfer of a listener that handles several in one process.
AfterTransfer after_transfer(const std::expected<void, std::string>& result) {
  AfterTransfer out;
  // Taken before the peer context that was set with this id is cleared.
  out.offer_to_close = take_tag_offer_id(result.has_value());
  set_tag_peer_context(std::nullopt);
  // A pending alarm outranks the transfer's own result. It replaces a plain error, and it turns
  // even a transfer that reported success into a failure whose offer is not closed.
  if (auto alarm = take_pending_slot()) {
    out.error = std::move(*alarm);
    out.offer_to_close.reset();
  } else if (!result) {
    out.error = result.error();
    out.offer_to_close.reset();
  }
  return out;
}

// Best effort: the transfer is over by now, so a failure to close is a note on standard error and
// does not change the command's result.
boost::asio::awaitable<void> close_offer(const tag::TagClient& client, std::string id) {
  auto closing = tag::tag_complete_offer(client, std::move(id));
  auto closed = co_await std::move(closing);
  if (!closed) print_stderr("note: could not close the offer: " + tag_error_text(closed.error()) + "\n");
}

// A room means the offer was accepted. Without one, `refusal` holds the text for the user.
struct WaitOutcome {
  std::optional<std::string> room;
  std::string refusal;
};

// What the offer list says of the offer: accepted (with a room), refused, or none yet.
std::optional<WaitOutcome> listed_answer(const tag::OfferList& offers, const std::string& id, const std::string& tag) {
  // An offer missing from the list is an answer too, since the wait could not end otherwise.
  // Nothing is returned, and the wait goes on, for an accepted offer that has no room yet, for a
  // pending one and for a state not named here.
  const tag::OutgoingOffer* mine = nullptr;
  for (const auto& o : offers.outgoing) {
    if (o.id == id) mine = &o;
  }
  if (mine == nullptr) return WaitOutcome{std::nullopt, "the offer is gone (expired, or canceled elsewhere)"};
  if (mine->state == "expired") return WaitOutcome{std::nullopt, "the offer expired before @" + tag + " answered"};
  if (mine->state == "declined") return WaitOutcome{std::nullopt, "@" + tag + " declined the offer"};
  if (mine->state == "canceled") return WaitOutcome{std::nullopt, "the offer was canceled"};
  if (mine->state == "accepted" && mine->room && !mine->room->empty()) return WaitOutcome{*mine->room, {}};
  return std::nullopt;
}

// Waits for the answer: the offer list is polled every 5 seconds without a live inbox, and at
// least every 15 seconds and after every inbox event with one.
boost::asio::awaitable<WaitOutcome> wait_for_answer(const tag::TagClient& client, const std::string& id,
                                                    const std::string& tag, std::optional<signal::TagInbox> inbox) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    // The list is read at the start of each round, before any waiting, so an answer given before
    // the inbox was connected is still found. A list that cannot be read ends the wait with its
    // error.
    auto polling = tag::tag_list_offers(client);
    auto offers = co_await std::move(polling);
    if (!offers) co_return WaitOutcome{std::nullopt, tag_error_text(offers.error())};
    if (auto answer = listed_answer(*offers, id, tag)) co_return std::move(*answer);
    runtime::Timer timer(executor, std::chrono::seconds(inbox ? 15 : 5));
    if (!inbox) {
      co_await timer.async_wait(boost::asio::use_awaitable);
      continue;
    }
    auto next = signal::tag_inbox_next(*inbox);
    auto timing = timer.async_wait(boost::asio::use_awaitable);
    // The || operator finishes with whichever comes first and cancels the other. Index 0 is the
    // inbox and index 1 the timer; when the timer wins, the next round polls the list again.
    auto first = co_await (std::move(next) || std::move(timing));
    if (first.index() == 1) continue;
    auto event = std::get<0>(std::move(first));
    if (!event) {
      // The empty optional also changes the timer above, from 15 seconds to 5 for the following
      // rounds.
      inbox.reset();  // gone: polling alone from now on
      continue;
    }
    // An event about another offer leads straight to a new poll. So does an acceptance that
    // arrives without a room: it matches none of the lines below, and the list is then asked for
    // the room.
    if (event->id != id) continue;
    if (event->kind == "offerAccepted" && !event->room.empty()) co_return WaitOutcome{event->room, {}};
    if (event->kind == "offerDeclined") co_return WaitOutcome{std::nullopt, "@" + tag + " declined the offer"};
    if (event->kind == "offerCanceled") co_return WaitOutcome{std::nullopt, "the offer was canceled"};
  }
}

boost::asio::awaitable<Result> run_tag_send(const tag::TagClient& client, C::Send send, std::string signal,
                                        agent::LinkCert cert) {
  auto t = parse_tag_arg(send.to);
  if (!t) co_return std::unexpected(t.error());
  // Done before the first request, so a mistyped path fails without the service or the peer
  // hearing of it.
  auto files = offer_files(send.file);
  if (!files) co_return std::unexpected(files.error());
  std::uint64_t total = 0;
  for (const auto& f : *files) total += f.s;

  auto resolving = tag::tag_resolve(client, *t);
  auto resolved = co_await std::move(resolving);
  if (!resolved) {
    // The service gives one answer for several situations, so the message names them all and does
    // not claim that the tag is unknown.
    if (resolved.error().kind == tag::TagError::Kind::NotFound) {
      co_return std::unexpected("no @" + *t + " to send to (unknown, hidden, or without an identity key)");
    }
    co_return failed(resolved.error());
  }
  // From here the directory's form of the tag is used: raw for the pin lookup, the offer, the peer
  // context and the events, sanitized in `shown` for text on the terminal.
  const std::string peer = resolved->tag;
  const std::string shown = sanitize_for_terminal(peer);
  // The key check and the identity both come before the offer is created. A changed key or a
  // missing keychain therefore ends the command while the recipient has still been shown nothing.
  auto alarm_check = runtime::run_blocking([peer, key = resolved->pubkey] { return pinned_key_alarm(peer, key); });
  if (auto alarm = co_await std::move(alarm_check)) co_return std::unexpected(std::move(*alarm));
  auto installing = install_tag_identity();
  if (auto installed = co_await std::move(installing); !installed) co_return std::unexpected(installed.error());

  auto offering = tag::tag_create_offer(client, peer, *files, total);
  auto created = co_await std::move(offering);
  if (!created) co_return failed(created.error());
  const std::string id = created->offer_id;
  emit_json_line(nlohmann::json{{"dir", "out"}, {"event", "offer"}, {"expiresAt", created->expires_at}, {"id", id},
                                {"state", "pending"}, {"to", peer}, {"totalBytes", total}});
  if (!json_mode()) {
    print_stderr("offered " + std::to_string(send.file.size()) + " file(s) (" + human_size(total) + ") to @" + shown +
                 " \xE2\x80\x94 waiting for them to accept\xE2\x80\xA6\n");
    print_stderr("(offer " + sanitize_for_terminal(id) + "; Ctrl-C stops waiting and leaves it pending \xE2\x80\x94 `nilvo tag offers cancel " +
                 sanitize_for_terminal(id) + "` withdraws it)\n");
  }
  auto connecting = signal::tag_inbox_connect(signal);
  auto inbox = co_await std::move(connecting);
  if (!inbox && !json_mode()) {
    print_stderr("note: no live inbox on this server \xE2\x80\x94 polling for the answer instead\n");
  }
  std::optional<signal::TagInbox> live;
  // A failed connection leaves `live` empty, and the wait then relies on polling alone.
  if (inbox) live = std::move(*inbox);
  auto waiting = wait_for_answer(client, id, shown, std::move(live));
  auto answer = co_await std::move(waiting);
  if (!answer.room) {
    // Reached for a refusal, an expiry and a failed poll alike. The offer may already be gone in
    // some of these cases, so the result is ignored and the user is told the reason for the wait's
    // end, not the outcome of the withdrawal.
    auto withdrawing = tag::tag_cancel_offer(client, id);
    (void)co_await std::move(withdrawing);
    co_return std::unexpected(answer.refusal);
  }
  emit_json_line(nlohmann::json{{"event", "offerAccepted"}, {"id", id}, {"to", peer}});
  if (!json_mode()) print_stderr("@" + shown + " accepted \xE2\x80\x94 connecting\xE2\x80\xA6\n");

  // Set before the connection is made, so that the code check during it knows which tag, and so
  // which pin, the peer belongs to. after_transfer clears it again.
  set_tag_peer_context(TagPeerContext{peer, id, false});
  const ConnArgs conn = conn_args_from_tag(send.conn, signal);
  auto sending = send_in_room(conn, *answer.room, std::move(cert), send.file, "Sending to @" + shown);
  auto sent = co_await std::move(sending);
  // Must follow the transfer directly, before any return, or the context and a pending alarm would
  // stay behind.
  auto after = after_transfer(sent.result);
  // A transfer that ended without the files (a code not confirmed, a peer gone, an identity
  // alarm) leaves the offer accepted at the service, which lets it lapse.
  if (after.error) co_return std::unexpected(std::move(*after.error));
  if (after.offer_to_close) {
    auto closing = close_offer(client, *after.offer_to_close);
    co_await std::move(closing);
  }
  auto notices = print_transfer_notices(*sent.progress);
  // Left-out entries can still fail the command here, although the files that could be sent have
  // arrived and the offer is closed. The "done" event is then not emitted.
  if (auto refusal = unsendable_refusal(sent.skipped, send.skip_unsendable)) co_return std::unexpected(std::move(*refusal));
  const auto bytes = transferred_bytes(*sent.progress);
  nlohmann::json done{{"bytes", bytes}, {"event", "done"}, {"notices", notices},
                      {"paths", send.file.size()}, {"peer", peer}, {"role", "send"}};
  if (sent.skipped > 0) done["skipped"] = sent.skipped;
  note_left_out(sent.skipped);
  emit_json_line(done);
  text_line("sent to @" + shown + " (" + human_size(bytes) + ")");
  co_return Result();
}

// Accepts one incoming offer and receives its files into `out_dir`.
boost::asio::awaitable<Result> accept_tag_offer(const tag::TagClient& client, tag::IncomingOffer offer,
                                                std::string out_dir, ConnArgs conn, agent::LinkCert cert) {
  // As in sending, the pinned key and the identity are dealt with first. Once the service has been
  // told of the acceptance the sender may start connecting, so nothing that can fail locally
  // should be left until after it.
  auto alarm_check = runtime::run_blocking([from = offer.from, key = offer.from_key] { return pinned_key_alarm(from, key); });
  if (auto alarm = co_await std::move(alarm_check)) co_return std::unexpected(std::move(*alarm));
  auto installing = install_tag_identity();
  if (auto installed = co_await std::move(installing); !installed) co_return std::unexpected(installed.error());
  // The recipient's consent alone never makes the sender a contact.
  auto accepting = tag::tag_accept_offer(client, offer.id, false);
  auto accepted = co_await std::move(accepting);
  if (!accepted) co_return failed(accepted.error());
  const std::string shown = sanitize_for_terminal(offer.from);
  if (!accepted->sender_online) {
    print_stderr("@" + shown + " is offline \xE2\x80\x94 the transfer starts when they come back\n");
  }
  set_tag_peer_context(TagPeerContext{offer.from, offer.id, false});
  // Read out before `conn` is moved into the call below. Without a --wait the tag transfers use
  // their own waiting time.
  const auto wait = std::chrono::seconds(conn.wait.value_or(kTagTransferWaitSecs));
  auto receiving = receive_in_room(std::move(conn), accepted->room, std::move(cert), out_dir,
                                   "Receiving from @" + shown, agent::selection_request(false, {}), wait);
  auto got = co_await std::move(receiving);
  auto after = after_transfer(got.result);
  if (after.error) co_return std::unexpected(std::move(*after.error));
  if (after.offer_to_close) {
    auto closing = close_offer(client, *after.offer_to_close);
    co_await std::move(closing);
  }
  auto notices = print_transfer_notices(*got.progress);
  const auto bytes = transferred_bytes(*got.progress);
  nlohmann::json done{{"bytes", bytes}, {"event", "done"}, {"files", got.names}, {"notices", notices},
                      {"peer", offer.from}, {"role", "recv"}, {"savedAs", got.saved}};
  // The sender's catalog said how many entries its walk left out: the recipient is told too.
  if (got.skipped > 0) done["skipped"] = got.skipped;
  note_sender_left_out(got.skipped);
  emit_json_line(done);
  if (!json_mode()) {
    std::string text = "received " + std::to_string(got.names.size()) + " file(s) from @" + shown + " (" +
                       human_size(bytes) + ") \xE2\x86\x92 " + out_dir + "\n";
    // The two lists run in parallel: saved[i] is where names[i] ended up, so they must have the
    // same length.
    for (std::size_t i = 0; i < got.names.size(); ++i) text += received_file_line(got.names[i], got.saved[i]);
    print_stdout(text);
  }
  co_return Result();
}

// --- headless listener ------------------------------------------------------------------------

struct Listener {
  // A reference, so the client must outlive the listener. run_listen keeps the listener in its own
  // frame and is itself awaited while the client exists.
  const tag::TagClient& client;
  std::string out;
  bool auto_accept = false;
  ConnArgs conn;
  agent::LinkCert cert;
  // Ids already shown and dealt with. The first sweep and a later inbox event can name the same
  // offer, and this keeps it from being shown or accepted twice.
  std::set<std::string> handled;
};

// Receives an offer without asking when auto-accept is on and the sender is a trusted contact; one
// of the two is not enough. In the other cases the offer is shown once with the command that
// accepts it. The returned error ends the listener, so ordinary transfer failures are printed and
// reported as success.
boost::asio::awaitable<Result> handle_incoming_offer(Listener& l, const tag::IncomingOffer& offer) {
  if (l.handled.contains(offer.id)) co_return Result();
  show_incoming_offer(offer, now_seconds());
  if (!l.auto_accept || !offer.is_contact) {
    l.handled.insert(offer.id);
    text_line(std::string("     not accepted automatically") + (offer.is_contact ? "" : " (not a trusted contact)") +
              " \xE2\x80\x94 `nilvo tag offers accept " + sanitize_for_terminal(offer.id) + "`");
    co_return Result();
  }
  // The connection settings and certificate are copied, not moved, because later offers need them
  // again.
  auto receiving = accept_tag_offer(l.client, offer, l.out, l.conn, l.cert);
  auto received = co_await std::move(receiving);
  if (received) {
    // Recorded after success only: an offer whose transfer failed stays out of the set, so a later
    // event about it leads to a new attempt.
    l.handled.insert(offer.id);
    co_return Result();
  }
  // The alarm is recognised by its wording. The identity alarm text must keep this phrase, or a
  // changed key would be printed as an ordinary failure and listening would go on.
  if (received.error().find("nilvotag identity alarm") != std::string::npos) co_return received;
  print_stderr("transfer from @" + sanitize_for_terminal(offer.from) + " failed: " + received.error() + "\n");
  co_return Result();
}

boost::asio::awaitable<Result> handle_event(Listener& l, const signal::TagEvent& e) {
  // The event goes out before it is interpreted, so JSON readers see kinds that have no text line
  // below.
  emit_json_line(nlohmann::json{{"event", "tagEvent"}, {"from", e.from}, {"id", e.id}, {"kind", e.kind},
                                {"replay", e.replay}, {"ts", e.ts}});
  const std::string f = sanitize_for_terminal(e.from);
  const std::string i = sanitize_for_terminal(e.id);
  if (e.kind == "offer") {
    // The event serves only as a signal with an id. The files, sizes and sender key are taken from
    // the offer list, and a list that cannot be read is reported without ending the listener.
    auto listing = tag::tag_list_offers(l.client);
    auto offers = co_await std::move(listing);
    if (!offers) {
      print_stderr("could not read the offer list: " + tag_error_text(offers.error()) + "\n");
      co_return Result();
    }
    for (const auto& o : offers->incoming) {
      if (o.id == e.id) {
        auto handling = handle_incoming_offer(l, o);
        co_return co_await std::move(handling);
      }
    }
    // Silent for an offer already dealt with, since being gone from the list is then expected.
    if (!l.handled.contains(e.id)) text_line("offer " + i + " is no longer pending");
  } else if (e.kind == "message") {
    text_line("@" + f + ": " + sanitize_for_terminal(e.body));
  } else if (e.kind == "offerDeclined") {
    text_line("@" + f + " declined offer " + i);
  } else if (e.kind == "offerCanceled") {
    text_line("@" + f + " canceled offer " + i);
  } else if (e.kind == "contactRequest") {
    text_line("@" + f + " wants to be a contact \xE2\x80\x94 `nilvo tag contacts accept @" + f + "`");
  } else if (e.kind == "messageDeleted") {
    text_line("@" + f + " deleted a message");
  } else if (e.kind == "contactAccepted") {
    text_line("@" + f + " accepted your contact request");
  }
  co_return Result();
}

// Checks the tag, the folder and the identity key, goes through the offers already waiting, then
// follows the inbox. The endless loop at the end is left only through an error passed up by a
// handler.
boost::asio::awaitable<Result> run_listen(const tag::TagClient& client, C::Listen listen, std::string signal,
                                          agent::LinkCert cert) {
  auto asking = tag::tag_me(client);
  auto me = co_await std::move(asking);
  if (!me) co_return failed(me.error());
  if (!me->tag || me->tag->empty() || !me->claimed) {
    co_return std::unexpected(std::string("no @tag claimed \xE2\x80\x94 run `nilvo tag claim <name>` first"));
  }
  const std::string own = *me->tag;
  // Only a warning: offers already pending can still be handled, and the tag may be enabled while
  // this runs.
  if (!me->enabled) {
    print_stderr("warning: @" + sanitize_for_terminal(own) +
                 " is hidden \xE2\x80\x94 nobody can offer you files (`nilvo tag enable`)\n");
  }
  // create_directories reports no error for a folder that already exists, so an existing
  // destination is fine.
  std::error_code ec;
  fs::create_directories(listen.out, ec);
  if (ec) co_return std::unexpected("--out " + listen.out + ": " + ec.message());
  auto installing = install_tag_identity();
  if (auto installed = co_await std::move(installing); !installed) co_return std::unexpected(installed.error());
  emit_json_line(nlohmann::json{{"autoAccept", listen.auto_accept_contacts}, {"event", "listening"}, {"out", listen.out},
                                {"tag", own}});
  if (!json_mode()) {
    print_stderr("listening as @" + sanitize_for_terminal(own) + " \xE2\x80\x94 saving into " + listen.out +
                 (listen.auto_accept_contacts ? ", auto-accepting offers from trusted contacts" : "") + "\n");
  }
  Listener l{client, listen.out, listen.auto_accept_contacts, conn_args_from_tag(listen.conn, signal), std::move(cert), {}};
  // Picks up offers made while nothing was listening. This first list must succeed, whereas later
  // failures to read it are only printed.
  auto sweeping = tag::tag_list_offers(client);
  auto offers = co_await std::move(sweeping);
  if (!offers) co_return failed(offers.error());
  for (const auto& o : offers->incoming) {
    auto handling = handle_incoming_offer(l, o);
    if (auto handled = co_await std::move(handling); !handled) co_return handled;
  }
  // Seconds to wait before each new connection attempt. Failures in a row wait 1, 2, 5, 15 and
  // then 30 seconds each time.
  constexpr int kLadder[] = {1, 2, 5, 15, 30};
  int attempt = 0;
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto connecting = signal::tag_inbox_connect(signal);
    auto inbox = co_await std::move(connecting);
    if (!inbox) {
      print_stderr("inbox: " + sanitize_for_terminal(inbox.error()) + "\n");
    } else {
      // A connection that worked starts the ladder over, so a drop after it is followed by a wait
      // of 1 second.
      attempt = 0;
      if (!json_mode()) print_stderr("inbox connected\n");
      for (;;) {
        auto reading = signal::tag_inbox_next(*inbox);
        auto event = co_await std::move(reading);
        if (!event) break;
        auto handling = handle_event(l, *event);
        if (auto handled = co_await std::move(handling); !handled) co_return handled;
      }
      if (!json_mode()) print_stderr("inbox disconnected \xE2\x80\x94 reconnecting\xE2\x80\xA6\n");
    }
    runtime::Timer timer(executor, std::chrono::seconds(kLadder[attempt]));
    co_await timer.async_wait(boost::asio::use_awaitable);
    // 4 is the index of the last step; a change to the length of the ladder must change it too, or
    // the lookup would run past the end or stop short.
    attempt = std::min(attempt + 1, 4);
  }
}

// --- chat -------------------------------------------------------------------------------------

boost::asio::awaitable<Result> run_msg(const tag::TagClient& client, C::Msg msg) {
  auto to = parse_tag_arg(msg.to);
  if (!to) co_return std::unexpected(to.error());
  std::string body;
  // The words of the command line are joined with one space each, so an unquoted message reads as
  // typed apart from repeated blanks that the shell has removed.
  for (std::size_t i = 0; i < msg.text.size(); ++i) body += (i ? " " : "") + msg.text[i];
  // Trimming is for the test only; the body is sent with its leading and trailing space intact.
  if (core::trim_unicode_space(body).empty()) co_return std::unexpected(std::string("nothing to send \xE2\x80\x94 the message is empty"));
  auto sending = tag::tag_send_message(client, *to, body);
  auto sent = co_await std::move(sending);
  if (!sent) co_return failed(sent.error());
  emit_json_line(nlohmann::json{{"event", "messageSent"}, {"id", sent->id}, {"to", *to}, {"ts", sent->ts}});
  text_line("sent to @" + *to);
  co_return Result();
}

// Splits at newlines and drops the carriage return in front of one: "a\r\nb" gives "a" and "b". A
// newline at the very end adds no empty line, so "a\n" gives one line, while "a\n\nb" keeps the
// empty one in the middle. An empty body gives none.
std::vector<std::string> body_lines(std::string_view body) {
  std::vector<std::string> lines;
  while (!body.empty()) {
    auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  return lines;
}

boost::asio::awaitable<Result> run_log(const tag::TagClient& client, C::Log log) {
  auto peer = parse_tag_arg(log.peer);
  if (!peer) co_return std::unexpected(peer.error());
  // A limit outside the range is adjusted without a message: 0 asks for 1 message, 500 for 200.
  const std::int64_t n = std::clamp<std::int64_t>(log.limit, 1, 200);
  auto fetching = tag::tag_list_messages(client, *peer, std::nullopt, n);
  auto messages = co_await std::move(fetching);
  if (!messages) co_return failed(messages.error());
  std::reverse(messages->begin(), messages->end());
  if (messages->empty()) text_line("(no messages with @" + *peer + ")");
  const auto now = now_seconds();
  for (const auto& m : *messages) {
    emit_json_line(nlohmann::json{{"body", m.body}, {"dir", m.outgoing ? "out" : "in"}, {"event", "message"},
                                  {"id", m.id}, {"peer", *peer}, {"ts", m.ts}});
    if (json_mode()) continue;
    text_line(pad_left(relative_time(m.ts, now), 12) + "  " + (m.outgoing ? std::string("you") : "@" + *peer) + ":");
    // Split first and sanitized afterwards, so line breaks become indented lines of their own and
    // a peer's text cannot pose as the heading of another message.
    for (const auto& line : body_lines(m.body)) text_line("      " + sanitize_for_terminal(line));
  }
  co_return Result();
}

// --- pins -------------------------------------------------------------------------------------

Result run_pins(std::optional<PinsCommand> command) {
  // Forget is the one subcommand; std::get would throw for any other. This function reads and
  // writes files without awaiting, so it belongs on the blocking pool, where run_tag_subcommand
  // puts it.
  if (command) {
    auto t = parse_tag_arg(std::get<PinsCommand::Forget>(command->command).tag);
    if (!t) return std::unexpected(t.error());
    // A pins file that cannot be read or written is reported, never overwritten.
    if (auto forgot = tag::forget_pin(*t); !forgot) return std::unexpected(forgot.error().text);
    emit_json_line(nlohmann::json{{"event", "pinForgotten"}, {"tag", *t}});
    text_line("forgot the pinned key for @" + *t + " \xE2\x80\x94 the next transfer with them stops for the code check again.");
    return {};
  }
  auto file = tag::load_pins();
  // An unreadable file is an error, while other load failures are shown as an empty list.
  if (!file && file.error().kind == tag::PinsError::Kind::Unreadable) return std::unexpected(file.error().text);
  const tag::PinFile pins = file ? *file : tag::PinFile{};
  if (pins.pins.empty()) {
    text_line("(no pinned identity keys yet)");
  } else {
    text_line(pad("TAG", 24) + " " + pad("STATE", 10) + " " + pad("VERIFIED", 14) + " KEY");
  }
  const auto now = now_seconds();
  for (const auto& [name, pin] : pins.pins) {
    emit_json_line(nlohmann::json{{"event", "pin"}, {"firstSeen", pin.first_seen}, {"lastVerified", pin.last_verified},
                                  {"pubkey", pin.pubkey}, {"tag", name}, {"verified", pin.verified}});
    std::string prefix;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < pin.pubkey.size(); ++i) {
      const auto c = static_cast<unsigned char>(pin.pubkey[i]);
      // Stops at the byte that would begin the 17th character. The continuation bytes of the 16th
      // are still copied, so a character is not cut in half. A key of 64 plain characters shows
      // its first 16 and an ellipsis.
      if ((c & 0xC0) != 0x80 && chars++ == 16) break;
      prefix += pin.pubkey[i];
    }
    text_line("@" + pad(sanitize_for_terminal(name), 23) + " " + pad(pin.verified ? "verified" : "seen", 10) + " " +
              pad(pin.verified ? relative_time(pin.last_verified, now) : std::string(kDash), 14) + " " +
              sanitize_for_terminal(prefix) + "\xE2\x80\xA6");
  }
  text_line("(" + tag::pins_path().string() + ")");
  return {};
}

}  // namespace

// Callers go on with the returned string and not with what was typed. The typed text is sanitized
// in the error, because at that point it may contain anything.
std::expected<std::string, std::string> parse_tag_arg(std::string_view typed) {
  auto valid = core::validate_tag(typed);
  if (valid) return valid;
  return std::unexpected("'" + sanitize_for_terminal(typed) + "' is not a valid @tag (" + valid.error() +
                         ") \xE2\x80\x94 3-32 characters, a-z 0-9 _, starting with a letter");
}

// Two kinds get fixed advice in place of the service's own words. The remaining text may come from
// the server, so it is sanitized here and callers can print the result directly.
std::string tag_error_text(const tag::TagError& error) {
  using K = tag::TagError::Kind;
  if (error.kind == K::NotSignedIn) return "not signed in \xE2\x80\x94 run `nilvo login` first";
  if (error.kind == K::Unsupported) {
    return "this signaling server has no nilvotag directory (self-hosted without it, or an older build)";
  }
  return sanitize_for_terminal(error.text());
}

std::string relative_time(std::int64_t t, std::int64_t now) {
  // A time of 0 or less stands for "not known" and shows as a dash, not as an age of decades.
  if (t <= 0) return std::string(kDash);
  const std::int64_t d = now - t;
  // The distance without its sign. Adding 1 before negating avoids overflow for the smallest
  // 64-bit number, whose positive does not fit: for d = -5 it takes -(-4) = 4 and adds 1, which
  // gives 5.
  const std::uint64_t e = d < 0 ? static_cast<std::uint64_t>(-(d + 1)) + 1 : static_cast<std::uint64_t>(d);
  // What is past, in whole units elapsed ("1m ago" from 60 to 119 s); what is to come (an
  // offer's expiry), to the nearest unit ("7d from now" for a week less a few seconds).
  if (d < 0) return core::time_left_text(e) + " from now";
  std::string n;
  // Division cuts off the remainder, so 3599 s is "59m", 86399 s is "23h" and 90000 s is "1d".
  if (e < 60) n = std::to_string(e) + "s";
  else if (e < 3600) n = std::to_string(e / 60) + "m";
  else if (e < 86400) n = std::to_string(e / 3600) + "h";
  else n = std::to_string(e / 86400) + "d";
  return n + " ago";
}

std::string relative_time(std::int64_t t) { return relative_time(t, now_seconds()); }

// Loads the identity seed, creating it if need be, and hands it to the core for the connections
// that follow. Must succeed before a tag transfer begins.
boost::asio::awaitable<std::expected<void, std::string>> install_tag_identity() {
  auto loading = runtime::run_blocking([]() { return tag::ensure_tag_identity_seed(); });
  std::expected<core::IdentitySeed, std::string> seed = std::unexpected(std::string());
  try {
    seed = co_await std::move(loading);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("identity key: ") + e.what());
  }
  if (!seed) co_return std::unexpected("identity key unavailable: " + seed.error() + std::string(kKeychainHint));
  core::set_identity_seed(*seed);
  // Clears the local copy, which must come after the hand-over on the line above.
  core::secure_zero(*seed);
  co_return std::expected<void, std::string>();
}

void install_tag_pin_access() {
  PinAccess access;
  access.lookup = [](const std::string& tag) { return tag::read_stored_pin(tag); };
  access.record = [](const std::string& tag, const std::string& key, bool verified) {
    // Failing to record a pin is a note, not an error: the user has already confirmed the peer or
    // the pin check has passed, and the transfer goes on.
    if (auto recorded = tag::record_pin(tag, key, verified); !recorded) {
      print_stderr("note: the identity key of @" + sanitize_for_terminal(tag) + " was not pinned: " +
                   sanitize_for_terminal(recorded.error().text) + "\n");
    }
  };
  set_pin_access(std::move(access));
}

tag::TagClient cli_tag_client(std::string_view signal) {
  // The client is given a function and not a token, so building it here does not itself fetch one.
  return tag::tag_client(signal, []() { return auth::access_token(); });
}

// Hands the command to its coroutine and moves the matching part out of it. The operations take
// the client by reference, which holds because each is awaited here before this coroutine returns;
// a caller must likewise keep the client alive until then.
boost::asio::awaitable<std::expected<void, std::string>> run_tag_subcommand(TagCommand command,
                                                                            const tag::TagClient& client,
                                                                            std::string signal, agent::LinkCert cert) {
  auto& v = command.command;
  if (std::holds_alternative<C::Me>(v)) {
    auto op = run_me(client);
    co_return co_await std::move(op);
  }
  if (auto* s = std::get_if<C::Suggest>(&v)) {
    auto op = run_suggest(client, std::move(s->base));
    co_return co_await std::move(op);
  }
  if (auto* c = std::get_if<C::Check>(&v)) {
    auto op = run_check(client, std::move(c->name));
    co_return co_await std::move(op);
  }
  if (auto* c = std::get_if<C::Claim>(&v)) {
    auto op = run_claim(client, std::move(c->name));
    co_return co_await std::move(op);
  }
  if (std::holds_alternative<C::Enable>(v) || std::holds_alternative<C::Disable>(v)) {
    auto op = run_set_enabled(client, std::holds_alternative<C::Enable>(v));
    co_return co_await std::move(op);
  }
  if (auto* c = std::get_if<C::Contacts>(&v)) {
    auto op = tag_contacts_view(client, std::move(c->command));
    co_return co_await std::move(op);
  }
  if (auto* o = std::get_if<C::Offers>(&v)) {
    auto op = tag_offers_view(client, std::move(o->command), std::move(signal), std::move(cert));
    co_return co_await std::move(op);
  }
  if (auto* m = std::get_if<C::Msg>(&v)) {
    auto op = run_msg(client, std::move(*m));
    co_return co_await std::move(op);
  }
  if (auto* l = std::get_if<C::Log>(&v)) {
    auto op = run_log(client, std::move(*l));
    co_return co_await std::move(op);
  }
  if (auto* send = std::get_if<C::Send>(&v)) {
    auto op = run_tag_send(client, std::move(*send), std::move(signal), std::move(cert));
    co_return co_await std::move(op);
  }
  if (auto* listen = std::get_if<C::Listen>(&v)) {
    auto op = run_listen(client, std::move(*listen), std::move(signal), std::move(cert));
    co_return co_await std::move(op);
  }
  if (auto* p = std::get_if<C::Pins>(&v)) {
    // The command is moved into the closure, since the work runs on another thread.
    auto listing = runtime::run_blocking([cmd = std::move(p->command)]() { return run_pins(cmd); });
    co_return co_await std::move(listing);
  }
  // Nothing has been moved out of `command` when no branch matched, so its words can still be read
  // for the message.
  co_return std::unexpected(not_available_text(command_words(command)));
}

// Adds up the files below a folder, as an estimate for the offer. Links are not entered, so a link
// back to a parent cannot make the recursion endless. A folder that cannot be opened counts 0, and
// one that fails part way counts what was read until then.
std::uint64_t folder_size(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::uint64_t total = 0;
  const auto add = [&total](std::uint64_t n) {
    // Tests the room left before adding, so the sum sticks at the maximum instead of wrapping to a
    // small number: with a total 3 below the limit, adding 10 gives the limit.
    total = n > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                  : total + n;
  };
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // The error code form of increment ends the loop on a failure, where the plain ++ would throw.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    const auto status = it->symlink_status(e2);
    if (e2 || fs::is_symlink(status)) continue;  // unreadable, or a link: adds nothing, not entered
    if (fs::is_directory(status)) {
      add(folder_size(it->path()));
      continue;
    }
    const auto n = it->file_size(e2);
    if (!e2) add(n);
  }
  return total;
}

}  // namespace nilvo::cli
