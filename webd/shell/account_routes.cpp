/*
 * Serves the sign-in state, login, two-factor setup, logout and profile reset routes, and keeps
 * the process-wide bearer cell in step with the stored tokens. Each sign-in notes
 * sign_in_generation before its flow begins and passes it to finish_sign_in, which publishes the
 * token only if the number still stands. sign_out raises the number first and then clears tokens
 * and cells, so a sign-out wins over a sign-in that was pending. The routes that change something
 * read the body, check the CSRF token, do their work and, on success, call account_changed.
 */
#include "webd/shell/account_routes.hpp"

#include "auth/access_token.hpp"
#include "auth/claims.hpp"
#include "auth/signin.hpp"
#include "auth/token_store.hpp"
#include "core/identity.hpp"
#include "core/profile_reset.hpp"
#include "runtime/blocking_pool.hpp"
#include "s3/profiles.hpp"
#include "signal/cells.hpp"
#include "tag/profile_key_fetch.hpp"
#include "webd/shell/console.hpp"
#include "webd/shell/csrf.hpp"
#include "webd/shell/json_body.hpp"

#include <array>

namespace nilvo::webd {

namespace asio = boost::asio;
namespace http = net::http;

namespace {

net::HttpResponse json_ok(const nlohmann::ordered_json& body) { return net::json_reply(http::status::ok, body); }

nlohmann::ordered_json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// The serialisation point of the bearer cell against sign-outs.
std::mutex& bearer_mutex() {
  static std::mutex m;
  return m;
}

net::HttpResponse auth_whoami_handler() {
  auto stored = auth::load_tokens();
  // Stored tokens come as an optional inside a result, so a failed load and an empty store both
  // give no account, and the reply says signed out.
  const std::optional<auth::Stored> account = stored && *stored ? std::optional<auth::Stored>(**stored) : std::nullopt;
  const auto cell = signal::session_cell_get();
  nlohmann::ordered_json body;
  body["signedIn"] = account.has_value();
  body["user"] = account ? nlohmann::ordered_json(auth::account_display_name(account->username, account->email))
                         : nlohmann::ordered_json(nullptr);
  body["subject"] = account ? nlohmann::ordered_json(account->subject) : nlohmann::ordered_json(nullptr);
  body["email"] = account ? text_or_null(account->email) : nullptr;
  body["picture"] = account ? text_or_null(account->picture) : nullptr;
  // The live session's plan is preferred to the one stored with the account; without a session the
  // size limit below is reported as 0.
  if (cell) {
    body["plan"] = cell->plan;
  } else {
    body["plan"] = account ? text_or_null(account->plan) : nullptr;
  }
  body["maxFileSize"] = cell ? cell->max_bytes : 0;
  auto reply = json_ok(body);
  reply.set(http::field::cache_control, "no-store");
  return reply;
}

// Takes in whatever body a route that reads none was sent, so the connection stays usable.
asio::awaitable<void> discard_body(net::RequestContext& ctx) {
  if (ctx.body == nullptr) co_return;
  std::array<char, 16 * 1024> chunk;
  // A read that fails or returns 0 ends the loop. Otherwise it stops once the total passes
  // kJsonBodyLimit, so at most that limit plus one 16 KiB chunk is taken in.
  for (std::size_t total = 0; total <= kJsonBodyLimit;) {
    auto reading = ctx.body->read(chunk);
    auto got = co_await std::move(reading);
    if (!got || *got == 0) co_return;
    total += *got;
  }
}

// A failure is only logged: the sign-in already stands by then, and the login reply does not
// depend on the key.
asio::awaitable<void> fetch_key_after_login(std::string signal_url) {
  auto fetching = fetch_daemon_profile_key(std::move(signal_url));
  const auto outcome = co_await std::move(fetching);
  if (outcome.kind == tag::ProfileKeyOutcome::Kind::Failed) {
    say("nilvod: profile key fetch after login failed: " + outcome.text);
  }
}

// A hook that is not set is skipped. The notification goes out after both resets have been called.
void account_changed(const WebdState& state, bool reset_storage) {
  if (reset_storage && state.account->reset_storage_connection) state.account->reset_storage_connection();
  if (reset_storage && state.account->reset_cloud) state.account->reset_cloud();
  state.account->account_changed.notify_one();
}

std::string no_sign_in_text(const WebdState& state) {
  return "the hub in use has no sign-in: " + state.signal_url + " trusts no sign-in service";
}

asio::awaitable<net::Reply> login_handler(std::shared_ptr<const WebdState> state, net::RequestContext& ctx) {
  auto reading = read_json_body<AuthLoginReq>(ctx);
  auto req = co_await std::move(reading);
  if (!req) co_return std::move(req.error());
  // Checked after the body has been read and before anything is changed, so a refused request
  // starts no sign-in.
  if (auto refusal = csrf_check(ctx.request, state->csrf_token)) co_return std::move(*refusal);
  // A hub that trusts no sign-in service has no account to sign in to: said, instead of dialing
  // the service's own sign-in, whose accounts that hub would not know.
  if (state->hub_without_sign_in) co_return net::text_reply(http::status::conflict, no_sign_in_text(*state));
  // Taken before the flow starts, since that can wait on the user: with 4 here and one sign-out
  // meanwhile, finish_sign_in finds 5 and the login answers 409.
  const std::uint64_t generation = state->account->sign_in_generation.load();
  std::expected<auth::AccountInfo, std::string> account;
  if (req->device) {
    auto flow = auth::login_device();
    account = co_await std::move(flow);
  } else {
    auth::BrowserSignInOptions options;
    options.google_hint = req->google;
    auto flow = auth::login_browser(options);
    auto outcome = co_await std::move(flow);
    if (outcome) account = std::move(outcome->account);
    else account = std::unexpected(std::move(outcome.error()));
  }
  if (!account) co_return net::text_reply(http::status::bad_request, account.error());
  auto finishing = finish_sign_in(state->account, generation);
  if (!co_await std::move(finishing)) co_return net::text_reply(http::status::conflict, "signed out while the sign-in was pending");
  // Follows finish_sign_in, because the fetch uses auth::access_token and has no purpose once a
  // sign-out has won.
  auto fetching = fetch_key_after_login(state->signal_url);
  co_await std::move(fetching);
  account_changed(*state, true);
  nlohmann::ordered_json body;
  body["user"] = auth::account_display_name(account->username, account->email);
  body["subject"] = account->subject;
  co_return json_ok(body);
}

asio::awaitable<net::Reply> auth_setup_2fa_handler(std::shared_ptr<const WebdState> state, net::RequestContext& ctx) {
  auto draining = discard_body(ctx);
  co_await std::move(draining);
  if (auto refusal = csrf_check(ctx.request, state->csrf_token)) co_return std::move(*refusal);
  if (state->hub_without_sign_in) co_return net::text_reply(http::status::conflict, no_sign_in_text(*state));
  const std::uint64_t generation = state->account->sign_in_generation.load();
  auth::BrowserSignInOptions options;
  options.account_action = std::string(auth::kTotpAction);
  auto flow = auth::login_browser(options);
  auto outcome = co_await std::move(flow);
  if (!outcome) co_return net::text_reply(http::status::bad_request, outcome.error());
  auto finishing = finish_sign_in(state->account, generation);
  if (!co_await std::move(finishing)) co_return net::text_reply(http::status::conflict, "signed out while the setup was pending");
  // False leaves the storage and cloud connections alone; login, logout and profile reset pass
  // true.
  account_changed(*state, false);
  nlohmann::ordered_json body;
  body["user"] = auth::account_display_name(outcome->account.username, outcome->account.email);
  body["action_status"] = text_or_null(outcome->action_status);
  co_return json_ok(body);
}

asio::awaitable<net::Reply> auth_logout_handler(std::shared_ptr<const WebdState> state, net::RequestContext& ctx) {
  auto draining = discard_body(ctx);
  co_await std::move(draining);
  if (auto refusal = csrf_check(ctx.request, state->csrf_token)) co_return std::move(*refusal);
  auto signing_out = sign_out(state->account);
  co_await std::move(signing_out);
  account_changed(*state, true);
  co_return net::empty_reply(http::status::ok);
}

net::HttpResponse reset_reply() {
  auto removed = core::reset_local_profile();
  if (!removed) return net::text_reply(http::status::conflict, removed.error().text);
  nlohmann::ordered_json body;
  body["ok"] = true;
  body["removed"] = *removed;
  return json_ok(body);
}

asio::awaitable<net::Reply> profile_reset_handler(std::shared_ptr<const WebdState> state, net::RequestContext& ctx) {
  auto draining = discard_body(ctx);
  co_await std::move(draining);
  if (auto refusal = csrf_check(ctx.request, state->csrf_token)) co_return std::move(*refusal);
  // The reset is synchronous, so it runs on the blocking pool. Its reply carries the outcome: a
  // failed reset comes back as 409, and then the account is not reported as changed.
  auto resetting = runtime::run_blocking(reset_reply);
  auto reply = co_await std::move(resetting);
  if (reply.result() == http::status::ok) account_changed(*state, true);
  co_return reply;
}

}  // namespace

asio::awaitable<tag::ProfileKeyOutcome> fetch_daemon_profile_key(std::string signal_url,
                                                                  std::optional<std::chrono::milliseconds> request_limit) {
  core::UnlockServices services;
  services.prefix = "nilvod: ";
  // The storage integrations' secrets move from the keychain into the sealed store.
  services.load_profile_ids = [] { return s3::profile_ids(); };
  // The token getter is passed as a function, so the fetch can ask for a token itself.
  auto fetching = tag::fetch_profile_key(std::move(signal_url), auth::access_token, std::move(services),
                                         net::make_curl_http_client(), request_limit);
  co_return co_await std::move(fetching);
}

asio::awaitable<bool> finish_sign_in(std::shared_ptr<AccountState> account, std::uint64_t generation) {
  bool stands = account->sign_in_generation.load() == generation;
  if (stands) {
    // Awaited before the lock is taken: a std::mutex must be unlocked by the thread that locked
    // it, and a coroutine may resume on another.
    auto fetching = auth::access_token();
    auto token = co_await std::move(fetching);
    std::lock_guard lock(bearer_mutex());
    // Compared again, since a sign-out may have come during the await. Under the lock, a sign-out
    // raises the number either before this check, and no token is set, or after the cell is set,
    // and sign_out then clears it.
    stands = account->sign_in_generation.load() == generation;
    // A missing token does not fail the sign-in: the cell stays as it was and the result is still
    // true.
    if (stands && token) signal::signal_cell_set(std::move(*token));
  }
  if (stands) co_return true;
  // A sign-out came first: the stored tokens are dropped and the cell is emptied, so that the late
  // sign-in does not undo it.
  auto forgetting = runtime::run_blocking([] { return auth::forget_tokens(); });
  (void)co_await std::move(forgetting);
  signal::signal_cell_set(std::nullopt);
  co_return false;
}

asio::awaitable<void> sign_out(std::shared_ptr<AccountState> account) {
  {
    std::lock_guard lock(bearer_mutex());
    // Raised before the tokens are forgotten: a sign-in that finishes during that await sees the
    // new number and does not put its token into the cell cleared below.
    account->sign_in_generation.fetch_add(1);
  }
  auto forgetting = runtime::run_blocking([] { return auth::forget_tokens(); });
  (void)co_await std::move(forgetting);
  signal::signal_cell_set(std::nullopt);
  signal::clear_plan_cell();
  signal::reset_session_cells();
  core::set_identity_seed(std::nullopt);
}

void add_account_routes(RouteSet& routes, std::shared_ptr<const WebdState> state) {
  const auto post = http::verb::post;
  // Loading the tokens is synchronous, so the whole reply is built on the blocking pool.
  routes.add(http::verb::get, "/api/auth/whoami", {[](net::RequestContext&) -> asio::awaitable<net::Reply> {
    auto asking = runtime::run_blocking(auth_whoami_handler);
    co_return co_await std::move(asking);
  }});
  // The lambda is no coroutine itself; it copies the pointer into the handler's parameter, which
  // lives in the coroutine frame until the reply is done.
  routes.add(post, "/api/auth/login", {[state](net::RequestContext& ctx) { return login_handler(state, ctx); }, BodyKind::Json});
  // Two-factor setup, logout and reset parse no JSON, yet are marked Json: discard_body reads the
  // body itself through ctx.body.
  routes.add(post, "/api/auth/setup-2fa", {[state](net::RequestContext& ctx) { return auth_setup_2fa_handler(state, ctx); },
                                                BodyKind::Json});
  routes.add(post, "/api/auth/logout", {[state](net::RequestContext& ctx) { return auth_logout_handler(state, ctx); },
                                             BodyKind::Json});
  routes.add(post, "/api/profile/reset", {
      [state](net::RequestContext& ctx) { return profile_reset_handler(state, ctx); }, BodyKind::Json});
}

}  // namespace nilvo::webd
