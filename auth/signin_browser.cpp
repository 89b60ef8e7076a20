// The browser sign-in: authorization code with PKCE through a loopback redirect.

#include "auth/oidc.hpp"
#include "auth/signin.hpp"
#include "auth/token_store.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "platform/browser_launch.hpp"
#include "platform/descriptors.hpp"
#include "runtime/events.hpp"
#include "runtime/timer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include <array>

namespace nilvo::auth {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kCloseTab = "You can close this tab.";
constexpr std::string_view kReturnAndClose = "You can return to nilvo and close this tab.";

// Both members are views, so they must point at text that outlives the page. choose_page fills
// them from string literals only.
struct Page {
  std::string_view heading;
  std::string_view message;
};

// One value serves two moments: check_callback fills it from the redirect, and login_browser later
// copies it and adds a failure of the code exchange, so that choose_page sees the final result.
struct Callback {
  std::map<std::string, std::string> params;
  std::optional<std::string> failure;  // the text the sign-in ends with, when refused
};

// The checks of the redirect's parameters, in order.
Callback check_callback(std::map<std::string, std::string> params, const std::string& state) {
  // The order decides which text the user gets. A provider's refusal normally carries no code, so
  // "error" is looked at before the missing code. When failure stays empty, both "code" and
  // "state" are present, and login_browser relies on that.
  Callback cb;
  cb.params = std::move(params);
  const auto& p = cb.params;
  auto has = [&](const char* name) { return p.find(name) != p.end(); };
  if (p.empty()) {
    cb.failure = "no authorization code in the redirect";
  } else if (has("error")) {
    const std::string description = has("error_description") ? p.at("error_description") : std::string();
    // Without a description the joined text ends in a space, which the trim removes:
    // "access_denied" alone gives "authorization error: access_denied".
    cb.failure = std::string(core::trim_unicode_space("authorization error: " + p.at("error") + " " + description));
  } else if (!has("code") || !has("state")) {
    // The comparison takes a time that does not show where the two states first differ. It comes
    // after the presence check because at("state") throws on a missing key.
    cb.failure = "no authorization code in the redirect";
  } else if (!core::constant_time_equal(core::as_bytes(p.at("state")), core::as_bytes(state))) {
    cb.failure = "state mismatch on the OAuth redirect (possible CSRF) \xE2\x80\x94 aborted";
  }
  return cb;
}

// The page for the callback. A refused callback (an error parameter, no code, a state that is
// not ours) shows the failure page: the tab never says "Signed in" for a sign-in that failed.
Page choose_page(const Callback& cb, bool action) {
  const auto status = cb.params.find("kc_action_status");
  if (cb.failure) {
    if (action) return {"Setup failed", kCloseTab};
    return {"Sign-in failed", kCloseTab};
  }
  if (!action) return {"Signed in \xE2\x9C\x93", "nilvo has your sign-in. You can close this tab."};
  // A redirect without kc_action_status counts as done. The status chooses only the page here:
  // after "cancelled" the code is still exchanged, and the caller learns the status from
  // action_status.
  if (status == cb.params.end() || status->second == "success") return {"Done \xE2\x9C\x93", kReturnAndClose};
  if (status->second == "cancelled") return {"Setup cancelled", kReturnAndClose};
  return {"Setup failed", kReturnAndClose};
}

// Clamped at zero so that a passed deadline never gives a negative limit: with a deadline 300
// seconds ahead, 120 seconds later 180 are left, and after 301 seconds zero.
std::chrono::steady_clock::duration remaining(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - runtime::now();
  return left > std::chrono::steady_clock::duration::zero() ? left : std::chrono::steady_clock::duration::zero();
}

}  // namespace

// "GET /callback?code=a HTTP/1.1" gives "/callback?code=a". If there is no line break, the whole
// text is taken as the first line.
std::string request_target(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t i = 0;
  // Both calls advance the same i, so the first skips the method and the second gives the target.
  // At the end of the line start equals line.size(), which substr accepts, and the word is empty.
  auto next_word = [&]() -> std::string_view {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    return line.substr(start, i - start);
  };
  (void)next_word();
  return std::string(next_word());
}

std::expected<LoopbackListener, std::string> bind_loopback_listener(const asio::any_io_executor& executor) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  // Port 0 lets the system choose a free port, which is why the redirect URI can be built only
  // after the bind, from local_endpoint.
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(loopback.protocol(), ec);
  // Close-on-exec keeps the listening socket out of programs started later, such as the browser.
  // Each step below runs only while ec is clear, so ec keeps the first failure for the error text.
  if (!ec) (void)platform::close_on_exec(acceptor.native_handle());
  if (!ec) acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("bind loopback listener: " + ec.message());
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  std::string redirect_uri = "http://127.0.0.1:" + std::to_string(local.port()) + "/callback";
  return LoopbackListener{std::move(acceptor), std::move(redirect_uri)};
}

asio::awaitable<std::expected<LoopbackCallback, std::string>> next_loopback_callback(
    tcp::acceptor& acceptor, std::chrono::steady_clock::time_point deadline, std::string timeout_text,
    std::size_t max_request) {
  using Result = std::expected<LoopbackCallback, std::string>;
  for (;;) {
    auto accepting = acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // The time left is worked out anew for every wait, so stray requests such as "/favicon.ico"
    // use up the one deadline and do not extend it.
    auto accept_limited = runtime::within(std::move(accepting), remaining(deadline));
    auto accepted = co_await std::move(accept_limited);
    // There are two layers of result: an empty accepted means the time ran out, while accept_ec
    // inside it is the accept's own error. The read below follows the same pattern.
    if (!accepted) co_return Result(std::unexpected(timeout_text));
    auto& [accept_ec, socket] = *accepted;
    if (accept_ec) co_return Result(std::unexpected("accept: " + accept_ec.message()));
    (void)platform::close_on_exec(socket.native_handle());

    std::string buffer(max_request, '\0');
    auto reading = socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    auto read_limited = runtime::within(std::move(reading), remaining(deadline));
    auto read = co_await std::move(read_limited);
    if (!read) co_return Result(std::unexpected(timeout_text));
    auto [read_ec, n] = *read;
    // A peer that closes without sending anything is not an error: n is 0, the target comes out
    // empty, and the loop answers 404 and waits for the next connection.
    if (read_ec && read_ec != asio::error::eof) co_return Result(std::unexpected("read: " + read_ec.message()));
    std::string target = request_target(core::lossy_utf8(std::string_view(buffer.data(), n)));
    if (!target.starts_with("/callback")) {
      auto replying = loopback_reply(socket, "404 Not Found", "not found");
      (void)co_await std::move(replying);
      // The socket belongs to this pass of the loop, so going on destroys it and closes the
      // connection.
      continue;
    }
    // The socket goes to the caller still open and unanswered, because the page depends on how the
    // sign-in ends.
    co_return Result(LoopbackCallback{std::move(socket), std::move(target)});
  }
}

// Heading and message are inserted as they are, without HTML escaping, so a caller must pass text
// that is already valid HTML. choose_page supplies fixed texts.
std::string signin_done_page(std::string_view heading, std::string_view message) {
  std::string page = "<!doctype html><meta charset=utf-8><title>";
  page += heading;
  page += "</title><body style=\"font-family:system-ui,sans-serif;max-width:32rem;margin:4rem auto;text-align:center\"><h2>";
  page += heading;
  page += "</h2><p>";
  page += message;
  page += "</p></body>";
  return page;
}

asio::awaitable<std::expected<void, std::string>> loopback_reply(tcp::socket& socket, std::string_view status,
                                                                 std::string_view body) {
  // Content-Length counts bytes, not characters: the check mark in a heading is three bytes of
  // UTF-8. The reply string lives in the coroutine frame, as async_write needs its buffer until it
  // completes.
  std::string reply = "HTTP/1.1 " + std::string(status) +
                      "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n";
  reply += body;
  auto writing = asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  auto [ec, n] = co_await std::move(writing);
  if (ec) co_return std::unexpected(ec.message());
  if (n == 0) co_return std::unexpected(std::string("write returned zero bytes"));
  co_return std::expected<void, std::string>{};
}

std::expected<std::string, std::string> authorization_url(std::string_view endpoint,
                                                          const AuthorizationRequest& r) {
  auto parsed = boost::urls::parse_absolute_uri(endpoint);
  if (!parsed) return std::unexpected("bad authorization_endpoint: " + parsed.error().message());
  Form params{{"response_type", "code"},
              {"client_id", r.client_id},
              {"redirect_uri", r.redirect_uri},
              {"scope", std::string(kSigninScope)},
              {"state", r.state},
              {"code_challenge", r.code_challenge},
              {"code_challenge_method", "S256"}};
  // A plain sign-in asks the provider for its account chooser. With an account action that prompt
  // is left out and kc_action names the action instead.
  if (!r.account_action) params.emplace_back("prompt", "select_account");
  if (r.google_hint) params.emplace_back("kc_idp_hint", "google");
  if (r.account_action) params.emplace_back("kc_action", *r.account_action);
  std::string url(parsed->buffer());
  std::string fragment;
  if (const auto hash = url.find('#'); hash != std::string::npos) {
    fragment = url.substr(hash);
    url.resize(hash);
  }
  if (!parsed->has_query()) url.push_back('?');
  else if (!parsed->encoded_query().empty()) url.push_back('&');
  url += encode_form(params);
  return url + fragment;
}

namespace {

// The code exchanged for tokens at the provider, and the tokens saved: the signed-in account.
asio::awaitable<std::expected<AccountInfo, std::string>> exchange_and_save(std::string token_endpoint,
                                                                            OidcConfig config, std::string code,
                                                                            std::string redirect_uri,
                                                                            std::string verifier) {
  auto exchange_http = signin_http_client();
  if (!exchange_http) co_return std::unexpected(exchange_http.error());
  // The redirect URI must be the same one the authorization request carried, and the verifier must
  // be the one whose S256 challenge was sent there, or the provider refuses the code.
  const Form form{{"grant_type", "authorization_code"},
                  {"code", code},
                  {"redirect_uri", redirect_uri},
                  {"client_id", config.client_id},
                  {"code_verifier", verifier}};
  // This has to stay below the building of the form, which takes the verifier's value. The caller
  // wipes its own copy.
  core::secure_zero(verifier);
  auto exchanging = post_token_request(token_endpoint, form, *exchange_http);
  auto tokens = co_await std::move(exchanging);
  if (!tokens) co_return std::unexpected(tokens.error());
  // A new sign-in has no earlier refresh token to hand on, unlike refresh(), which passes the
  // recorded one.
  auto saved = save_tokens(*tokens, config, std::nullopt);
  core::secure_zero(tokens->access_token);
  if (!saved) co_return std::unexpected(saved.error());
  co_return std::move(*saved);
}

// The tab's page for the settled sign-in, written and the connection closed.
asio::awaitable<void> settle_page(tcp::socket& socket, const Callback& cb, bool action) {
  const Page page = choose_page(cb, action);
  const std::string body = signin_done_page(page.heading, page.message);
  // The status is "200 OK" for a failed sign-in too, as the page itself tells the result. The
  // reply's outcome is dropped: a tab closed early must not change how the sign-in ends.
  auto replying = loopback_reply(socket, "200 OK", body);
  (void)co_await std::move(replying);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

asio::awaitable<std::expected<BrowserSignInOutcome, std::string>> login_browser(BrowserSignInOptions options) {
  using Result = std::expected<BrowserSignInOutcome, std::string>;
  const bool action = options.account_action.has_value();
  // The store is probed first, so a store that does not work is reported before the user goes
  // through the browser.
  if (auto probed = probe_token_store(); !probed) co_return Result(std::unexpected(probed.error()));

  // The listener comes before the URL because the URL carries its port. It is already listening
  // when the browser starts, so a quick redirect waits in the queue until the first accept.
  auto listening = bind_loopback_listener(co_await asio::this_coro::executor);
  if (!listening) co_return Result(std::unexpected(listening.error()));
  tcp::acceptor acceptor = std::move(listening->acceptor);
  boost::system::error_code ec;
  const std::string redirect_uri = listening->redirect_uri;

  auto starting = start_signin();
  auto start = co_await std::move(starting);
  if (!start) co_return Result(std::unexpected(start.error()));
  const OidcConfig& config = start->config;
  // The verifier stays in this process until the exchange, and only its challenge goes into the
  // URL. The state does go out, and must come back unchanged in the redirect.
  auto verifier = random_b64_32();
  if (!verifier) co_return Result(std::unexpected(verifier.error()));
  auto state = random_b64(16);
  if (!state) co_return Result(std::unexpected(state.error()));
  auto url = authorization_url(start->discovery.authorization_endpoint,
                               AuthorizationRequest{config.client_id, redirect_uri, *state,
                                                    pkce_challenge_s256(*verifier), options.account_action,
                                                    options.google_hint});
  if (!url) co_return Result(std::unexpected(url.error()));

  runtime::emit("auth", runtime::EventLevel::notice,
                action ? "Opening your browser to continue in your account\xE2\x80\xA6"
                       : "Opening your browser to sign in\xE2\x80\xA6");
  runtime::emit("auth", runtime::EventLevel::notice, "If it doesn't open, visit:\n  " + *url);
  const auto launched = platform::open_browser(*url);  // a failed launch leaves the printed URL
  // opened is true only for a launch that reported Started; an error or another outcome gives
  // false. The callback runs inline, so the wait for the redirect starts after it returns.
  if (options.on_url) options.on_url(*url, launched.has_value() && *launched == platform::BrowserLaunch::Started);
  // The limit is counted from here, so the time spent on discovery and on launching the browser is
  // not taken from it.
  const auto deadline = runtime::now() + options.redirect_limit;

  // The tab's page is written once the sign-in is settled: "Signed in" only after the code
  // exchange and the saving of the tokens succeeded.
  auto next_waiting = next_loopback_callback(acceptor, deadline, "timed out waiting for the browser redirect", 8192);
  auto next = co_await std::move(next_waiting);
  if (!next) co_return Result(std::unexpected(next.error()));
  tcp::socket socket = std::move(next->socket);
  // One callback is enough, so the listener closes before the exchange, while the accepted socket
  // stays open for the page.
  acceptor.close(ec);
  // The target is only a path and query, and parse_uri needs a scheme, so a fixed prefix is added.
  // The port is left out because only the query is read.
  const std::string full = "http://127.0.0.1" + next->target;  // the parsed view points into it
  auto parsed = boost::urls::parse_uri(full);
  Callback callback;
  if (parsed) {
    // The query is passed on still percent-encoded, so that decode_form can split it first: an
    // encoded "%26" inside a value must not act as a separator.
    const std::string query = parsed->has_query() ? std::string(parsed->encoded_query()) : std::string();
    callback = check_callback(decode_form(query), *state);
  } else {
    callback.failure = "bad redirect target: " + parsed.error().message();
  }
  // A refused redirect ends here, before any request to the token endpoint. The failure text is
  // moved out only after settle_page has used it.
  if (callback.failure) {
    auto settling = settle_page(socket, callback, action);
    co_await std::move(settling);
    co_return Result(std::unexpected(std::move(*callback.failure)));
  }

  BrowserSignInOutcome outcome;
  if (auto it = callback.params.find("kc_action_status"); it != callback.params.end())
    outcome.action_status = it->second;
  // at("code") cannot throw here, because check_callback sets a failure when the code is absent.
  auto exchanged = exchange_and_save(start->discovery.token_endpoint, config, callback.params.at("code"),
                                     redirect_uri, *verifier);
  auto saved = co_await std::move(exchanged);
  // exchange_and_save took the verifier by value, so this string is still intact and is wiped
  // whether or not the exchange succeeded.
  core::secure_zero(*verifier);
  Callback settled = callback;
  // The error is copied, not moved, because it is returned once more after the page has been
  // written.
  if (!saved) settled.failure = saved.error();
  auto settling = settle_page(socket, settled, action);
  co_await std::move(settling);
  if (!saved) co_return Result(std::unexpected(saved.error()));
  outcome.account = std::move(*saved);
  co_return Result(std::move(outcome));
}

}  // namespace nilvo::auth
