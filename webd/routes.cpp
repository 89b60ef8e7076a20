/*
 * Joins a fixed table of paths to handlers that many modules supply, and yields the finished
 * router. The one-argument build_router wraps the state in a shared pointer, lets each module
 * write its entries into one RouteHandlers map, and hands both to the two-argument overload. That
 * one walks kRouteTable, looks up each row by handler name and method, and registers the rows it
 * finds, with the guards installed last. A new route therefore needs two things that agree: a row
 * in the table and a map entry under the same name and method.
 */
#include "webd/routes.hpp"

#include "webd/account_routes.hpp"
#include "webd/bench_routes.hpp"
#include "webd/chat_prefs_routes.hpp"
#include "webd/cloud_routes.hpp"
#include "webd/assets.hpp"
#include "webd/basket.hpp"
#include "webd/csrf.hpp"
#include "webd/drop_upload.hpp"
#include "webd/events_stream.hpp"
#include "webd/firewall_routes.hpp"
#include "webd/guards.hpp"
#include "webd/host_routes.hpp"
#include "webd/join_route.hpp"
#include "webd/machine_routes.hpp"
#include "webd/peer_speedtest_routes.hpp"
#include "webd/sas_confirm.hpp"
#include "webd/picker.hpp"
#include "webd/settings_routes.hpp"
#include "webd/speedtest_routes.hpp"
#include "webd/storage_routes.hpp"
#include "webd/tag_chat.hpp"
#include "webd/tag_frame.hpp"

#include <limits>

namespace nilvo::webd {

namespace asio = boost::asio;
namespace http = net::http;

// Rows are matched to handlers by name and method together, so index_page serves two paths from
// one entry, while settings_handler needs one entry for GET and one for POST. The array size is
// kRouteCount, now 112: a row too many does not compile, but a row too few leaves a
// value-initialised last row whose empty name finds no handler, so the count has to change with
// the table. The literal DELETE paths under /api/tag/contacts stand before the {tag} row, whose
// pattern fits them too.
const std::array<RouteRow, kRouteCount> kRouteTable{{
    RouteRow{http::verb::get, "/", "index_page"},
    RouteRow{http::verb::get, "/index.html", "index_page"},
    RouteRow{http::verb::get, "/app.js", "app_js_asset"},
    RouteRow{http::verb::get, "/style.css", "style_css_asset"},
    RouteRow{http::verb::get, "/nilvo-icon.png", "icon_asset"},
    RouteRow{http::verb::get, "/locales/{code}", "locale_catalog"},
    RouteRow{http::verb::get, "/api/csrf", "csrf_token_handler"},
    RouteRow{http::verb::get, "/api/defaults", "defaults_handler"},
    RouteRow{http::verb::get, "/api/settings", "settings_handler"},
    RouteRow{http::verb::post, "/api/settings", "settings_handler"},
    RouteRow{http::verb::get, "/api/auth/whoami", "auth_whoami_handler"},
    RouteRow{http::verb::post, "/api/auth/login", "login_handler"},
    RouteRow{http::verb::post, "/api/auth/setup-2fa", "auth_setup_2fa_handler"},
    RouteRow{http::verb::post, "/api/auth/logout", "auth_logout_handler"},
    RouteRow{http::verb::post, "/api/profile/reset", "profile_reset_handler"},
    RouteRow{http::verb::get, "/api/diagnostics", "diagnostics_handler"},
    RouteRow{http::verb::post, "/api/diagnostics/clear", "diagnostics_clear_handler"},
    RouteRow{http::verb::get, "/api/interfaces", "interfaces_handler"},
    RouteRow{http::verb::get, "/api/firewall", "firewall_handler"},
    RouteRow{http::verb::post, "/api/firewall/add", "firewall_add_handler"},
    RouteRow{http::verb::post, "/api/firewall/remove", "firewall_remove_handler"},
    RouteRow{http::verb::get, "/api/gencode", "gencode_handler"},
    RouteRow{http::verb::post, "/api/pick", "pick_handler"},
    RouteRow{http::verb::post, "/api/host", "host_handler"},
    RouteRow{http::verb::post, "/api/host/add", "host_add_handler"},
    RouteRow{http::verb::post, "/api/host/upload", "host_upload_handler"},
    RouteRow{http::verb::post, "/api/host/remove", "host_remove_handler"},
    RouteRow{http::verb::post, "/api/host/clear", "host_clear_handler"},
    RouteRow{http::verb::post, "/api/host/files", "host_files_handler"},
    RouteRow{http::verb::post, "/api/join", "join_handler"},
    RouteRow{http::verb::post, "/api/download", "download_handler"},
    RouteRow{http::verb::post, "/api/pause", "pause_handler"},
    RouteRow{http::verb::post, "/api/speedtest", "speedtest_handler"},
    RouteRow{http::verb::post, "/api/host/speedtest", "host_speedtest_handler"},
    RouteRow{http::verb::post, "/api/speedtest/cancel", "speedtest_cancel_handler"},
    RouteRow{http::verb::post, "/api/speedtest/info", "webd_speedtest_info_handler"},
    RouteRow{http::verb::post, "/api/st/start", "st_start_handler"},
    RouteRow{http::verb::get, "/api/st/status", "st_status_handler"},
    RouteRow{http::verb::post, "/api/st/cancel", "st_cancel_handler"},
    RouteRow{http::verb::post, "/api/bench/start", "bench_start_handler"},
    RouteRow{http::verb::get, "/api/bench/status", "bench_status_handler"},
    RouteRow{http::verb::post, "/api/bench/cancel", "bench_cancel_handler"},
    RouteRow{http::verb::post, "/api/disconnect", "disconnect_handler"},
    RouteRow{http::verb::post, "/api/confirm-sas", "confirm_sas_handler"},
    RouteRow{http::verb::get, "/api/events", "events_handler"},
    RouteRow{http::verb::get, "/api/cloud/status", "cloud_status_handler"},
    RouteRow{http::verb::post, "/api/cloud/list", "cloud_list_handler"},
    RouteRow{http::verb::post, "/api/cloud/upload", "cloud_upload_handler"},
    RouteRow{http::verb::post, "/api/cloud/upload-confirm", "cloud_upload_confirm_handler"},
    RouteRow{http::verb::post, "/api/cloud/download", "cloud_download_handler"},
    RouteRow{http::verb::post, "/api/cloud/rm", "cloud_rm_handler"},
    RouteRow{http::verb::post, "/api/cloud/mkdir", "cloud_mkdir_handler"},
    RouteRow{http::verb::post, "/api/cloud/rename", "cloud_rename_handler"},
    RouteRow{http::verb::post, "/api/cloud/share", "cloud_share_handler"},
    RouteRow{http::verb::get, "/api/cloud/shares", "cloud_shares_handler"},
    RouteRow{http::verb::post, "/api/cloud/share-revoke", "cloud_share_revoke_handler"},
    RouteRow{http::verb::post, "/api/cloud/share-update", "cloud_share_update_handler"},
    RouteRow{http::verb::post, "/api/cloud/cancel", "cloud_cancel_handler"},
    RouteRow{http::verb::post, "/api/cloud/cancel-all", "cloud_cancel_all_handler"},
    RouteRow{http::verb::post, "/api/cloud/speedtest", "cloud_speedtest_handler"},
    RouteRow{http::verb::post, "/api/cloud/speedtest-forget", "cloud_speedtest_forget_handler"},
    RouteRow{http::verb::get, "/api/cloud/progress", "cloud_progress_handler"},
    RouteRow{http::verb::get, "/api/s3/providers", "s3_providers_handler"},
    RouteRow{http::verb::get, "/api/s3/profiles", "s3_profiles_handler"},
    RouteRow{http::verb::post, "/api/s3/save", "s3_save_handler"},
    RouteRow{http::verb::post, "/api/s3/delete", "s3_delete_handler"},
    RouteRow{http::verb::post, "/api/s3/test", "s3_test_handler"},
    RouteRow{http::verb::post, "/api/s3/connect", "s3_connect_handler"},
    RouteRow{http::verb::post, "/api/s3/connect-cancel", "s3_connect_cancel_handler"},
    RouteRow{http::verb::get, "/api/s3/state", "s3_state_handler"},
    RouteRow{http::verb::post, "/api/s3/gdrive-start", "gdrive_oauth_start"},
    RouteRow{http::verb::get, "/api/s3/gdrive-status", "s3_gdrive_status_handler"},
    RouteRow{http::verb::post, "/api/s3/create-bucket", "create_bucket_handler"},
    RouteRow{http::verb::post, "/api/s3/disconnect", "s3_disconnect_handler"},
    RouteRow{http::verb::post, "/api/s3/list", "s3_list_handler"},
    RouteRow{http::verb::post, "/api/s3/rm", "s3_rm_handler"},
    RouteRow{http::verb::post, "/api/s3/rename", "s3_rename_handler"},
    RouteRow{http::verb::post, "/api/s3/mkdir", "s3_mkdir_handler"},
    RouteRow{http::verb::post, "/api/s3/upload", "s3_upload_handler"},
    RouteRow{http::verb::post, "/api/s3/download", "s3_download_handler"},
    RouteRow{http::verb::post, "/api/s3/cancel", "s3_cancel_handler"},
    RouteRow{http::verb::post, "/api/s3/cancel-all", "s3_cancel_all_handler"},
    RouteRow{http::verb::post, "/api/s3/speedtest", "s3_speedtest_handler"},
    RouteRow{http::verb::post, "/api/s3/autotune", "s3_autotune_handler"},
    RouteRow{http::verb::get, "/api/s3/progress", "s3_progress_handler"},
    RouteRow{http::verb::get, "/api/tag/me", "webd_tag_me_handler"},
    RouteRow{http::verb::get, "/api/tag/suggest", "webd_tag_suggest_handler"},
    RouteRow{http::verb::get, "/api/tag/check", "webd_tag_check_handler"},
    RouteRow{http::verb::get, "/api/tag/resolve/{tag}", "webd_tag_resolve_handler"},
    RouteRow{http::verb::post, "/api/tag/claim", "webd_tag_claim_handler"},
    RouteRow{http::verb::post, "/api/tag/settings", "webd_tag_settings_handler"},
    RouteRow{http::verb::post, "/api/tag/key", "tag_key_handler"},
    RouteRow{http::verb::get, "/api/tag/pins", "tag_pins_handler"},
    RouteRow{http::verb::delete_, "/api/tag/pins/{tag}", "tag_pins_handler"},
    RouteRow{http::verb::get, "/api/tag/contacts", "tag_contacts_handler"},
    RouteRow{http::verb::post, "/api/tag/contacts/request", "tag_contacts_request_handler"},
    RouteRow{http::verb::delete_, "/api/tag/contacts/request", "tag_contacts_request_handler"},
    RouteRow{http::verb::post, "/api/tag/contacts/accept", "tag_contacts_accept_handler"},
    RouteRow{http::verb::delete_, "/api/tag/contacts/accept", "tag_contacts_accept_handler"},
    RouteRow{http::verb::post, "/api/tag/contacts/decline", "tag_contacts_decline_handler"},
    RouteRow{http::verb::delete_, "/api/tag/contacts/decline", "tag_contacts_decline_handler"},
    RouteRow{http::verb::delete_, "/api/tag/contacts/{tag}", "tag_contacts_handler"},
    RouteRow{http::verb::get, "/api/tag/offers", "tag_offers_handler"},
    RouteRow{http::verb::post, "/api/tag/offers", "tag_offers_handler"},
    RouteRow{http::verb::post, "/api/tag/offers/{id}/accept", "tag_offers_accept_handler"},
    RouteRow{http::verb::post, "/api/tag/offers/{id}/decline", "tag_offers_decline_handler"},
    RouteRow{http::verb::post, "/api/tag/offers/{id}/cancel", "offer_cancel_handler"},
    RouteRow{http::verb::get, "/api/tag/messages", "tag_messages_handler"},
    RouteRow{http::verb::post, "/api/tag/messages", "tag_messages_handler"},
    RouteRow{http::verb::post, "/api/tag/messages/{id}/delete", "tag_messages_delete_handler"},
    RouteRow{http::verb::get, "/api/tag/chat-prefs", "tag_chat_prefs_handler"},
    RouteRow{http::verb::post, "/api/tag/chat-prefs", "tag_chat_prefs_handler"},
}};

namespace {

// Adapts a callable that takes no arguments and returns a finished reply into a Handler, for
// routes that need nothing from the request. The closure that stores it is not mutable, so it must
// be callable as const.
template <class Make>
net::Handler plain(Make make) {
  // Captures of a coroutine lambda live in the closure, not in the coroutine frame, so the stored
  // Handler has to outlive the awaitable it returned. An asio awaitable starts lazily: make runs
  // when the reply is awaited, not when the handler is called.
  return [make](net::RequestContext&) -> asio::awaitable<net::Reply> { co_return make(); };
}

}  // namespace

// The names must be spelled as in kRouteTable. The entries written directly here leave the body
// kind at its default, None, and a second call would replace the same keys rather than add to
// them.
void add_shell_handlers(RouteHandlers& handlers, std::shared_ptr<const WebdState> state) {
  const auto get = http::verb::get;
  // The lambda holds the shared pointer, not a copy of the token, and index_page is called anew
  // for each request.
  const auto page = plain([state] { return index_page(state->csrf_token); });
  handlers[{"index_page", get}] = {page};
  handlers[{"app_js_asset", get}] = {plain([] { return app_js_asset(); })};
  handlers[{"style_css_asset", get}] = {plain([] { return style_css_asset(); })};
  handlers[{"icon_asset", get}] = {plain([] { return icon_asset(); })};
  handlers[{"locale_catalog", get}] = {[](net::RequestContext& ctx) -> asio::awaitable<net::Reply> {
    // The key must equal the placeholder in the table's path /locales/{code}: a request for
    // /locales/de asks for the catalog "de".
    co_return locale_catalog(ctx.params["code"]);
  }};
  handlers[{"csrf_token_handler", get}] = {plain([state] { return csrf_token_reply(state->csrf_token); })};
  handlers[{"events_handler", get}] = {[state](net::RequestContext& ctx) -> asio::awaitable<net::Reply> {
    // events_handler is given the object itself, not the pointer, so it is the closure's shared
    // pointer that keeps the state alive while the reply is produced. The awaitable is move-only,
    // hence the std::move below.
    auto handling = events_handler(*state, ctx);
    co_return co_await std::move(handling);
  }};
  add_settings_handlers(handlers, state);
  add_account_handlers(handlers, state);
}

// Walks the table rather than the map, so registration follows the order of the rows, and a map
// entry that no row names is never registered.
std::shared_ptr<const net::Router> build_router(std::shared_ptr<const WebdState> state,
                                                const RouteHandlers& handlers) {
  auto router = std::make_shared<net::Router>();
  for (const auto& row : kRouteTable) {
    auto it = handlers.find({row.handler, row.method});
    // A row without a handler is not an error: nothing is registered for it. A name misspelled on
    // either side ends here too, without a message.
    if (it == handlers.end()) continue;
    const auto& [handler, body] = it->second;
    // Routes such as GET /api/csrf take the first branch. Json and Unbounded both take the second,
    // with no difference made between them here: the handler reads the body itself, and a limit,
    // where one applies, is the reader's task.
    if (body == BodyKind::None) {
      router->route(row.method, row.path, handler);
    } else {
      // The JSON reader enforces its own limit after the guards; the server's is lifted.
      router->route_streamed(row.method, row.path, handler, std::numeric_limits<std::uint64_t>::max());
    }
  }
  // This is the last use of state in the function, so the pointer is moved into the guards. They
  // go in before the router is returned as const, after which no route can be added through the
  // result.
  install_guards(*router, std::move(state));
  return router;
}

std::shared_ptr<const net::Router> build_router(WebdState state) {
  // Const covers the members of WebdState itself; objects it points to, such as the account state,
  // can still change while the handlers share them.
  auto shared = std::make_shared<const WebdState>(std::move(state));
  // One map collects the entries of all modules, and a key assigned twice with operator[] keeps
  // the later value. The keys are string views, so a name must outlive the map; string literals
  // do.
  RouteHandlers handlers;
  // Registration order comes from the table, not from the order of these calls, which just fill
  // the map.
  add_shell_handlers(handlers, shared);
  add_machine_handlers(handlers, shared);
  add_speedtest_handlers(handlers, shared);
  add_bench_handlers(handlers, shared);
  add_firewall_handlers(handlers, shared);
  add_sas_handlers(handlers, shared);
  add_peer_speedtest_handlers(handlers, shared);
  add_join_handlers(handlers, shared);
  add_host_handlers(handlers, shared);
  add_picker_handlers(handlers, shared);
  add_basket_handlers(handlers, shared);
  add_drop_upload_handlers(handlers, shared);
  add_storage_handlers(handlers, shared);
  // The /api/tag group: its frame and the handlers built on it.
  add_tag_handlers(handlers, shared);
  // The tag chat's messages and preferences (after the group, whose placeholders they replace).
  add_tag_chat_handlers(handlers, shared);
  add_chat_prefs_handlers(handlers, shared);
  add_cloud_handlers(handlers, shared);
  // Two arguments select the other overload, so this is not recursion. The map is local and is
  // destroyed on return; the state lives on through the shared pointers that the handlers hold.
  return build_router(shared, handlers);
}

}  // namespace nilvo::webd
