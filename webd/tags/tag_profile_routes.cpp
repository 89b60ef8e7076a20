/*
 * Serves the browser's tag requests: input is checked first, then the tag service is asked, and
 * what it confirms for a claim, a settings change or a key is written into the shared TagStatus
 * under its mu. The status request differs, reading just that record and the local settings file.
 * The handlers are coroutines, so disk and key work goes to the blocking pool and no TagStatus
 * lock is held across an await. Claim and settings also ring account_changed, which wakes the sync
 * loop to bring the inbox in line with the new state.
 */
#include "webd/tags/tag_profile_routes.hpp"

#include "core/text.hpp"
#include "runtime/blocking_pool.hpp"
#include "settings/app_settings.hpp"
#include "tag/pins.hpp"
#include "webd/shell/console.hpp"
#include "webd/shell/json_body.hpp"
#include "webd/shell/csrf.hpp"
#include "webd/tags/tag_frame.hpp"
#include "webd/tags/tag_status.hpp"
#include "webd/tags/tag_sync.hpp"

namespace nilvo::webd {

namespace asio = boost::asio;
namespace http = net::http;

namespace {

using Json = nlohmann::json;

struct EnabledReq {  // enabled: required
  bool enabled = false;
  static core::JsonResult<EnabledReq> read(const core::JsonNode& v) {
    EnabledReq r;
    // The field has to be required: with the false initialiser above, an accepted {} would read as
    // a request to switch the tag off.
    auto ok = core::read_struct(v, {"EnabledReq"}, {core::required_field("enabled", r.enabled)});
    if (!ok) return std::unexpected(ok.error());
    return r;
  }
};

// Keeps the key in the reply with a JSON null when there is no value, so the page can tell
// "absent" from an empty text.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The status snapshot: one locked view of the record. The settings file is read before the
// lock is taken, so no other holder waits on the disk.
net::HttpResponse me_reply(TagStatus& status) {
  // A settings file that says nothing about the tag counts as switched on, the same default
  // supervise_inbox applies.
  const bool local_enabled = settings::load_settings_with_defaults().tag_enabled.value_or(true);
  std::lock_guard lock(status.mu);
  const auto& f = status.fields;
  Json chat_capable = nullptr, caps = nullptr;
  // Until the inbox has learned the server's capabilities both members stay null, meaning unknown.
  // After that chatCapable is a plain yes or no: a list holding "chat" gives true, an empty list
  // gives false.
  if (f.server_caps) {
    chat_capable = std::find(f.server_caps->begin(), f.server_caps->end(), "chat") != f.server_caps->end();
    caps = *f.server_caps;
  }
  auto reply = tag_ok_reply({{"chatCapable", chat_capable},
                             {"claimed", f.claimed},
                             {"enabled", f.enabled},
                             {"hasKey", f.has_key},
                             {"identityReady", f.identity_ready},
                             {"inboxUp", f.inbox_up},
                             {"loaded", f.loaded},
                             {"localEnabled", local_enabled},
                             {"ok", true},
                             {"serverCaps", caps},
                             {"signedIn", f.account.has_value()},
                             {"supported", !f.unsupported},
                             {"tag", optional_text(f.tag)}});
  reply.set(http::field::cache_control, "no-store");
  return reply;
}

asio::awaitable<net::Reply> webd_tag_suggest_handler(std::shared_ptr<const WebdState> state, net::RequestContext& ctx) {
  auto query = tag_query(ctx);
  if (!query) co_return std::move(query.error());
  // Trimmed before the emptiness test, so a base of nothing but spaces asks for suggestions
  // without a base.
  const std::string base(core::trim_unicode_space((*query)["base"]));
  const auto client = request_tag_client(*state);
  auto asking = tag::tag_suggest(client, base.empty() ? std::nullopt : std::optional<std::string>(base));
  auto found = co_await std::move(asking);
  if (!found) co_return tag_failure_reply(std::move(found.error()));
  co_return tag_ok_reply({{"ok", true}, {"suggestions", std::move(*found)}});
}

asio::awaitable<net::Reply> webd_tag_check_handler(std::shared_ptr<const WebdState> state, net::RequestContext& ctx) {
  auto query = tag_query(ctx);
  if (!query) co_return std::move(query.error());
  // A tag that breaks the rules is answered here and costs no call to the service. From this point
  // the checked form is used, both in the question and in the reply's "tag".
  auto tag = checked_tag((*query)["tag"]);
  if (!tag) co_return std::move(tag.error());
  const auto client = request_tag_client(*state);
  auto asking = tag::tag_check(client, *tag);
  auto verdict = co_await std::move(asking);
  if (!verdict) co_return tag_failure_reply(std::move(verdict.error()));
  co_return tag_ok_reply(
      {{"available", verdict->available}, {"ok", true}, {"suggestions", std::move(verdict->suggestions)}, {"tag", *tag}});
}

asio::awaitable<net::Reply> webd_tag_resolve_handler(std::shared_ptr<const WebdState> state, net::RequestContext& ctx) {
  auto segment = tag_path_param(ctx, "tag");
  if (!segment) co_return std::move(segment.error());
  auto tag = checked_tag(*segment);
  if (!tag) co_return std::move(tag.error());
  const auto client = request_tag_client(*state);
  auto asking = tag::tag_resolve(client, *tag);
  auto found = co_await std::move(asking);
  if (!found) co_return tag_failure_reply(std::move(found.error()));
  // The pin is looked up under the name the service answered with, not the one in the URL, and on
  // the blocking pool so the lookup does not hold up the event loop.
  auto looking = runtime::run_blocking([t = found->tag] { return tag::lookup_pin(t); });
  auto pin = co_await std::move(looking);
  // Two layers are tested: the lookup itself may fail, or succeed and find no pin. Both read as
  // not pinned, so a failed lookup does not fail the request. With a verified pin of key A and a
  // service reporting key B, the reply has pinned true and verified false.
  const bool pinned = pin && *pin;
  // A pin of another key is no verification of this one: the page shows the changed key.
  const bool verified = pinned && (*pin)->verified && found->pubkey && (*pin)->pubkey == *found->pubkey;
  co_return tag_ok_reply({{"ok", true},
                          {"pinned", pinned},
                          {"pubkey", optional_text(found->pubkey)},
                          {"tag", found->tag},
                          {"verified", verified}});
}

asio::awaitable<net::Reply> webd_tag_claim_handler(std::shared_ptr<const WebdState> state, net::RequestContext& ctx) {
  auto reading = read_json_body<PeerReq>(ctx);
  auto req = co_await std::move(reading);
  if (!req) co_return std::move(req.error());
  // The body is read before the header is checked, so a malformed body gets its own refusal even
  // without the CSRF header. Nothing has been changed or sent by then, and both must pass before
  // the key is derived.
  if (!check_csrf(ctx.request, *state)) co_return csrf_refusal();
  auto tag = checked_tag(req->tag);
  if (!tag) co_return std::move(tag.error());
  // Derived before the service is called, because the claim carries the key; without one the claim
  // is not attempted.
  auto deriving = identity_public_key();
  auto key = co_await std::move(deriving);
  if (!key) co_return tag_error_reply("identity key: " + key.error());
  const auto client = request_tag_client(*state);
  auto claiming = tag::tag_claim(client, *tag, std::move(*key));
  auto profile = co_await std::move(claiming);
  if (!profile) co_return tag_failure_reply(std::move(profile.error()));
  {
    // Fills in what a profile fetch would have brought. With loaded set, load_profile returns
    // early and goes on using these values until the account changes.
    std::lock_guard lock(state->tag_status->mu);
    auto& f = state->tag_status->fields;
    f.loaded = true;
    f.unsupported = false;
    f.claimed = true;
    // Falls back to the name that was asked for when the service's answer carries none, so a
    // claimed record has a tag and supervise_inbox can start the inbox.
    f.tag = profile->tag.value_or(*tag);
    f.enabled = profile->enabled;
    f.has_key = true;
    f.key_registered = true;
  }
  // Returns nothing: a seed that cannot be loaded is printed and leaves identity_ready false,
  // while the claim, already made at the service, is still answered as a success.
  auto readying = ensure_identity_ready(*state);
  co_await std::move(readying);
  // Rung after the record is filled, so the pass it wakes finds a loaded, claimed tag and can
  // start the inbox without waiting out the sync period.
  state->account->account_changed.notify_one();
  co_return tag_ok_reply({{"enabled", profile->enabled}, {"ok", true}, {"tag", optional_text(profile->tag)}});
}

// The local half of the tag's reachability. A profile without a settings file gets one (the
// defaults with tag_enabled), so a local "off" stands; an unreadable file is left alone.
void store_local_enabled(bool enabled) {
  // Taken before the load and held through the write, so the read, change and write form one step
  // for everyone who uses this lock and another writer's settings are not overwritten with older
  // ones.
  const settings::SettingsLock file_lock = settings::lock_settings();
  auto loaded = settings::load_settings();
  if (!loaded) return;
  settings::AppSettings record = *loaded ? std::move(**loaded) : settings::load_settings_with_defaults();
  record.tag_enabled = enabled;
  if (auto written = settings::write_settings(record); !written) {
    say("nilvod: the tag setting was not saved: " + written.error());
  }
}

asio::awaitable<net::Reply> webd_tag_settings_handler(std::shared_ptr<const WebdState> state, net::RequestContext& ctx) {
  auto reading = read_json_body<EnabledReq>(ctx);
  auto req = co_await std::move(reading);
  if (!req) co_return std::move(req.error());
  if (!check_csrf(ctx.request, *state)) co_return csrf_refusal();
  // Called with no lock held, since stop_tag_inbox takes inbox_mu and mu itself. Switching on
  // starts nothing here; that is left to the sync loop.
  if (!req->enabled) stop_tag_inbox(*state->tag_status);
  {
    // This lock is awaited rather than blocking, so it may be held across the pool job. The scope
    // ends before the service is called, so other profile writers do not wait on the network.
    auto locking = state->profile_write_lock->lock();
    auto guard = co_await std::move(locking);
    auto storing = runtime::run_blocking([enabled = req->enabled] { store_local_enabled(enabled); });
    co_await std::move(storing);
  }
  const auto client = request_tag_client(*state);
  auto sending = tag::tag_set_enabled(client, req->enabled);
  auto enabled = co_await std::move(sending);
  // Rung before the result is looked at, because the local half has been handled either way. If
  // switching off fails at the service, fields.enabled keeps its old value, yet the woken pass
  // reads tag_enabled from the file and a stored false keeps the inbox down.
  state->account->account_changed.notify_one();
  if (!enabled) co_return tag_failure_reply(std::move(enabled.error()));
  {
    std::lock_guard lock(state->tag_status->mu);
    state->tag_status->fields.enabled = *enabled;
  }
  co_return tag_ok_reply({{"enabled", *enabled}, {"localEnabled", req->enabled}, {"ok", true}});
}

// There is no body to read, so the CSRF check comes first. Unlike register_identity this ignores
// key_registered, so each request sends the key again; the two flags are raised only once the
// service has accepted it.
asio::awaitable<net::Reply> tag_key_handler(std::shared_ptr<const WebdState> state, net::RequestContext& ctx) {
  if (!check_csrf(ctx.request, *state)) co_return csrf_refusal();
  auto deriving = identity_public_key();
  auto key = co_await std::move(deriving);
  if (!key) co_return tag_error_reply("identity key: " + key.error());
  const auto client = request_tag_client(*state);
  auto sending = tag::tag_set_key(client, std::move(*key));
  auto sent = co_await std::move(sending);
  if (!sent) co_return tag_failure_reply(std::move(sent.error()));
  {
    std::lock_guard lock(state->tag_status->mu);
    state->tag_status->fields.has_key = true;
    state->tag_status->fields.key_registered = true;
  }
  auto readying = ensure_identity_ready(*state);
  co_await std::move(readying);
  co_return tag_ok_reply({{"ok", true}});
}

asio::awaitable<net::Reply> webd_tag_me_handler(std::shared_ptr<const WebdState> state, net::RequestContext&) {
  // me_reply reads a file and takes a blocking mutex, so it runs on the pool. The job captures its
  // own copy of the tag_status handle instead of referring to this frame.
  auto snapshot = runtime::run_blocking([status = state->tag_status] { return me_reply(*status); });
  co_return co_await std::move(snapshot);
}

// Turns a handler function into a route's callable. The lambda is not a coroutine itself: it
// passes a copy of the state into Fn, whose frame then owns it for as long as the request runs.
// The context goes by reference and must outlive the returned awaitable.
template <auto Fn>
net::Handler bound(std::shared_ptr<const WebdState> state) {
  return [state](net::RequestContext& ctx) { return Fn(state, ctx); };
}

}  // namespace

void add_tag_profile_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  const auto get = http::verb::get;
  const auto post = http::verb::post;
  routes.add(get, "/api/tag/me", {bound<webd_tag_me_handler>(state)});
  routes.add(get, "/api/tag/suggest", {bound<webd_tag_suggest_handler>(state)});
  routes.add(get, "/api/tag/check", {bound<webd_tag_check_handler>(state)});
  routes.add(get, "/api/tag/resolve/{tag}", {bound<webd_tag_resolve_handler>(state)});
  // BodyKind::Json marks the two routes whose handlers call read_json_body; the key route takes no
  // body and is added without it.
  routes.add(post, "/api/tag/claim", {bound<webd_tag_claim_handler>(state), BodyKind::Json});
  routes.add(post, "/api/tag/settings", {bound<webd_tag_settings_handler>(state), BodyKind::Json});
  routes.add(post, "/api/tag/key", {bound<tag_key_handler>(state)});
}

}  // namespace nilvo::webd
