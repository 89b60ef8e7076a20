/*
 * Serves the settings record as JSON and merges posted patches into it. A POST passes through body
 * parsing, the CSRF check and the profile write lock, then runs post_settings on the blocking
 * pool, which hands back the reply and, after a successful write, the record that was written. The
 * coroutine applies switches only from that record, so a refused or failed save leaves the running
 * switches as they were. A GET takes no lock here and goes straight to the pool.
 */
#include "webd/shell/settings_routes.hpp"

#include "agent/runner/engine_switches.hpp"
#include "core/hub_address.hpp"
#include "core/version.hpp"
#include "runtime/blocking_pool.hpp"
#include "webd/shell/csrf.hpp"
#include "webd/shell/json_body.hpp"
#include "webd/shell/post_route.hpp"

namespace nilvo::webd {

namespace asio = boost::asio;
namespace http = net::http;

namespace {

net::HttpResponse record_reply(const settings::AppSettings& settings, bool no_store) {
  auto reply = net::text_reply(http::status::ok, settings::settings_to_json(settings));
  reply.set(http::field::content_type, "application/json");
  if (no_store) reply.set(http::field::cache_control, "no-store");
  return reply;
}

net::HttpResponse locked_reply() {
  auto reply = net::text_reply(http::status::locked, "{\"locked\":true}");
  reply.set(http::field::content_type, "application/json");
  reply.set(http::field::cache_control, "no-store");
  return reply;
}

net::HttpResponse get_settings() {
  auto loaded = settings::load_settings();
  // Only the locked error gets its own reply. With any other load error the answer is 200 with
  // what load_settings_with_defaults yields, whereas a POST answers 409 and writes nothing.
  if (!loaded && loaded.error().is_locked()) return locked_reply();
  return record_reply(settings::load_settings_with_defaults(), true);
}

// `saved` is filled only after the write succeeded; settings_handler takes its presence as leave
// to apply the switches.
struct PostOutcome {
  net::HttpResponse reply;
  std::optional<settings::AppSettings> saved;
};

// Whether the patch gives `key` a value (a null member leaves the setting as it was).
bool patch_sets(const core::JsonNode& patch, std::string_view key) {
  for (const auto& m : patch.members) {
    if (m.key == key && !m.value.is_null()) return true;
  }
  return false;
}

// A hub address the transfers could never dial is refused here, not saved to be retried
// forever; one stored before is left alone while other settings change.
std::optional<std::string> patch_hub_problem(const core::JsonNode& patch, const settings::AppSettings& merged) {
  if (!patch_sets(patch, "signal")) return std::nullopt;
  auto problem = core::hub_address_problem(merged.signal.value_or(std::string()));
  if (!problem) return std::nullopt;
  return "settings: signal: " + *problem;
}

// The read, merge and save of one patch, under the settings file's lock.
PostOutcome post_settings(const core::JsonNode& patch) {
  // Held until the function returns, so no other holder of this lock can write between the load
  // and the save and have its change overwritten.
  const settings::SettingsLock file_lock = settings::lock_settings();
  auto loaded = settings::load_settings();
  if (!loaded) {
    if (loaded.error().is_locked()) return {net::text_reply(http::status::locked, kSettingsLockedText), {}};
    return {net::text_reply(http::status::conflict, "settings: could not read the stored settings: " + loaded.error().display()),
            {}};
  }
  // An empty optional inside a successful load means there is no stored record, so the patch is
  // laid over the defaults instead.
  const settings::AppSettings base = *loaded ? std::move(**loaded) : settings::load_settings_with_defaults();
  auto merged = settings::read_app_settings(base, patch);
  if (!merged) return {net::text_reply(http::status::bad_request, merged.error()), {}};
  if (auto hub = patch_hub_problem(patch, *merged)) return {net::text_reply(http::status::bad_request, *hub), {}};
  if (auto written = settings::write_settings(*merged); !written) {
    return {net::text_reply(http::status::internal_server_error, "settings: could not save: " + written.error()), {}};
  }
  // Runs after the write, so a failed save leaves the published units alone.
  settings::publish_storage_units(*merged);
  // Braced initialisers are evaluated left to right: the reply is built from *merged before the
  // record is moved out. Swapping the two members would break this.
  return {record_reply(*merged, false), std::move(*merged)};
}

bool patch_sets_tag_enabled(const core::JsonNode& patch) { return patch_sets(patch, "tag_enabled"); }

net::HttpResponse defaults_reply(const WebdState& state) {
  nlohmann::ordered_json body;
  body["signalUrl"] = state.signal_url;
  body["downloadDir"] = state.download_dir;
  body["version"] = core::kProgramVersion;
  auto reply = net::json_reply(http::status::ok, body);
  reply.set(http::field::cache_control, "no-store");
  return reply;
}

// GET answers the settings as stored; POST lays a patch over them (body, then CSRF header, under
// the profile's write lock).
asio::awaitable<net::Reply> settings_handler(std::shared_ptr<const WebdState> state, net::RequestContext& ctx) {
  if (ctx.request.method() != http::verb::post) {
    auto reading = runtime::run_blocking(get_settings);
    co_return co_await std::move(reading);
  }
  auto reading = read_json_value(ctx);
  auto patch = co_await std::move(reading);
  if (!patch) co_return std::move(patch.error());
  // Checked after the body has been read, so a malformed body gets its own error even when the
  // token is missing too.
  if (auto refusal = csrf_check(ctx.request, state->csrf_token)) co_return std::move(*refusal);
  auto locking = state->profile_write_lock->lock();
  auto guard = co_await std::move(locking);
  // The lambda holds `patch` by reference, which works because the coroutine frame keeps it alive
  // until the save has been awaited.
  auto saving = runtime::run_blocking([&patch] { return post_settings(*patch); });
  PostOutcome outcome = co_await std::move(saving);
  guard.unlock();
  if (outcome.saved) {
    agent::apply_saved_switches(*outcome.saved);
    // The test looks at the patch, not at a difference: sending tag_enabled with the value it
    // already has still wakes the loader, while a null does not.
    if (patch_sets_tag_enabled(*patch)) state->account->account_changed.notify_one();
  }
  co_return std::move(outcome.reply);
}

asio::awaitable<net::Reply> defaults_handler(std::shared_ptr<const WebdState> state) {
  co_return defaults_reply(*state);
}

}  // namespace

void add_settings_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  routes.add(http::verb::get, "/api/settings", {[state](net::RequestContext& ctx) { return settings_handler(state, ctx); }});
  routes.add(http::verb::post, "/api/settings", {[state](net::RequestContext& ctx) { return settings_handler(state, ctx); },
                                                  BodyKind::Json});
  routes.add(http::verb::get, "/api/defaults", state_route(state, defaults_handler));
}

}  // namespace nilvo::webd
