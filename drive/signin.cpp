// The Drive sign-in through the loopback redirect.

#include "drive/signin.hpp"

#include <boost/url/parse.hpp>

#include <nlohmann/json.hpp>

#include <map>

#include "auth/signin.hpp"
#include "auth/signin_http.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "drive/settings.hpp"
#include "runtime/clock.hpp"

namespace nilvo::drive {

namespace asio = boost::asio;
using asio::ip::tcp;

// Serves for both random values of a sign-in: 32 bytes give a verifier of 43 characters, the
// shortest PKCE allows, and 16 bytes give a state of 22.
std::expected<std::string, std::string> pkce_verifier(std::size_t n) { return auth::random_b64(n); }
std::string pkce_challenge(std::string_view verifier) { return auth::pkce_challenge_s256(verifier); }

std::string drive_authorization_url(const OAuthConfig& config, std::string_view redirect_uri, std::string_view state,
                                    std::string_view challenge) {
  // access_type=offline asks for a refresh token, and prompt=consent makes Google issue one again
  // for an account that granted access before. Without them exchange_code can end in its "no
  // refresh token" error.
  const auth::Form params{{"response_type", "code"},
                          {"client_id", config.client_id},
                          {"redirect_uri", std::string(redirect_uri)},
                          {"scope", std::string(kDriveScope)},
                          {"state", std::string(state)},
                          {"code_challenge", std::string(challenge)},
                          {"code_challenge_method", "S256"},
                          {"access_type", "offline"},
                          {"prompt", "consent"}};
  return auth_url_setting() + "?" + auth::encode_form(params);
}

std::expected<SignInStart, std::string> begin_drive_sign_in(const asio::any_io_executor& executor,
                                                            const OAuthConfig& config) {
  // Bound first, because the port the system picks is part of redirect_uri, which the URL must
  // carry. If a later draw fails, the early return destroys the acceptor and frees the port.
  auto listening = auth::bind_loopback_listener(executor);
  if (!listening) return std::unexpected(listening.error());
  auto verifier = pkce_verifier(32);
  if (!verifier) return std::unexpected(verifier.error());
  auto state = pkce_verifier(16);
  if (!state) return std::unexpected(state.error());
  // Only the challenge goes into the URL; the verifier stays behind for the token request. The URL
  // has to be built before the return below moves redirect_uri and state away.
  std::string url = drive_authorization_url(config, listening->redirect_uri, *state, pkce_challenge(*verifier));
  return SignInStart{std::move(listening->acceptor), std::move(listening->redirect_uri), std::move(*state),
                     std::move(*verifier), std::move(url)};
}

namespace {

// The socket is held by reference, so the caller must keep it alive until this ends, while the
// message lives in the coroutine's own frame. Failures to write or close are dropped: the
// sign-in's outcome does not depend on the tab getting its page.
asio::awaitable<void> reply_page(tcp::socket& socket, std::string message) {
  const std::string page = auth::signin_done_page("nilvo", message);  // outlives the write
  auto replying = auth::loopback_reply(socket, "200 OK", page);
  (void)co_await std::move(replying);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// The code exchange and the account read, on the blocking pool.
asio::awaitable<std::expected<SignInResult, std::string>> exchange_code(std::string code, std::string redirect_uri,
                                                                         std::string verifier, OAuthConfig config) {
  using Result = std::expected<SignInResult, std::string>;
  auto http = net::make_curl_http_client();
  if (!http) co_return Result(std::unexpected(std::string("http client: could not be created")));
  // OAuth wants the same redirect_uri as in the authorization URL, port included. The server
  // hashes code_verifier and compares it with the challenge sent there.
  const Form form{{"grant_type", "authorization_code"}, {"code", code},
                  {"redirect_uri", redirect_uri},       {"client_id", config.client_id},
                  {"client_secret", config.client_secret}, {"code_verifier", verifier}};
  const std::string token_url = token_url_setting();
  // The endpoint can come from the environment, so it is checked before the form with the code,
  // client secret and verifier goes out.
  if (!auth::plain_http_allowed(token_url))
    co_return Result(std::unexpected(std::string("Google token exchange: plain http:// is only used with a loopback address")));
  auto request = token_http_request(form);
  request.url = token_url;
  auto fetching = net::async_fetch(http, std::move(request), token_http_options());
  auto reply = co_await std::move(fetching);
  core::secure_zero(code);
  if (!reply) co_return Result(std::unexpected("Google token exchange: " + reply.error().text));
  auto tokens = read_token_reply(*reply, "Google token exchange");
  if (!tokens) co_return Result(std::unexpected(tokens.error()));
  // A reply can decode well and still lack this token, the value the sign-in is for, so an empty
  // one counts as missing too.
  if (!tokens->refresh_token || tokens->refresh_token->empty())
    co_return Result(std::unexpected(
        std::string("Google returned no refresh token — expected with access_type=offline&prompt=consent")));

  const std::string about_url = api_url_setting() + "/about?fields=user(emailAddress)";
  // The API base is a setting of its own, so the check on the token URL does not cover it, and
  // this request carries the bearer token.
  if (!auth::plain_http_allowed(about_url))
    co_return Result(std::unexpected(std::string("about.get: plain http:// is only used with a loopback address")));
  net::HttpClientRequest about = make_request("GET", about_url, {{"Authorization", "Bearer " + tokens->access_token}});
  // Must stay after the request is built, which reads the token for its header.
  core::secure_zero(tokens->access_token);
  auto asking = net::async_fetch(http, std::move(about), drive_options());
  auto answer = co_await std::move(asking);
  if (!answer) co_return Result(std::unexpected("about.get: " + answer.error().text));
  auto body = checked_body(*answer, "about.get");
  if (!body) co_return Result(std::unexpected(body.error()));
  // With exceptions off, malformed JSON gives a discarded value that is no object, so it ends in
  // the same missing-field error as a reply without the address.
  const auto doc = nlohmann::json::parse(*body, nullptr, false);
  const nlohmann::json* email = nullptr;
  // On a const json, operator[] with an absent key is undefined, so each contains() must come
  // before its look-up.
  if (doc.is_object() && doc.contains("user") && doc["user"].is_object() && doc["user"].contains("emailAddress"))
    email = &doc["user"]["emailAddress"];
  if (email == nullptr || !email->is_string())
    co_return Result(std::unexpected("about.get parse: missing field `user.emailAddress` " + truncate_text(*body)));
  co_return Result(SignInResult{std::move(*tokens->refresh_token), email->get<std::string>()});
}

}  // namespace

asio::awaitable<std::expected<SignInResult, std::string>> drive_sign_in(SignInStart start, OAuthConfig config,
                                                                        std::chrono::steady_clock::duration limit) {
  using Result = std::expected<SignInResult, std::string>;
  // The limit covers the wait for the browser only; the exchange that follows is not measured
  // against this deadline.
  const auto deadline = runtime::now() + limit;
  tcp::acceptor acceptor = std::move(start.listener);
  auto waiting = auth::next_loopback_callback(acceptor, deadline, "timed out waiting for the browser sign-in", 16384);
  auto next = co_await std::move(waiting);
  if (!next) co_return Result(std::unexpected(next.error()));
  // Both references point into `next`, which must live until the last page is sent.
  tcp::socket& socket = next->socket;
  const std::string& target = next->target;
  boost::system::error_code ignored;
  acceptor.close(ignored);  // only this callback counts
  // The target is only a path and query, such as "/callback?code=a&state=b", and parse_uri needs a
  // scheme. The result is a view into `full`, so `full` must outlive it.
  const std::string full = "http://127.0.0.1" + target;
  auto parsed = boost::urls::parse_uri(full);
  if (!parsed) co_return Result(std::unexpected("bad redirect target: " + parsed.error().message()));
  // The query is passed on still encoded, so that a "%26" inside a value is not taken for a
  // separator between pairs.
  auto params = auth::decode_form(parsed->has_query() ? std::string(parsed->encoded_query()) : std::string());
  auto has = [&](const char* key) { return params.find(key) != params.end(); };
  // Tested first, since a refusal brings an error in place of a code and would otherwise be
  // reported as a missing code.
  if (has("error")) {
    auto showing = reply_page(socket, std::string(kDeniedMessage));
    co_await std::move(showing);
    const std::string description = has("error_description") ? params["error_description"] : std::string();
    co_return Result(std::unexpected(
        std::string(core::trim_unicode_space("Google authorization error: " + params["error"] + " " + description))));
  }
  if (!has("code") || !has("state")) {
    auto showing = reply_page(socket, std::string(kFailedMessage));
    co_await std::move(showing);
    co_return Result(std::unexpected(std::string("no authorization code in the redirect")));
  }
  // This has to pass before the exchange, so a code from a redirect that this sign-in did not
  // start is not redeemed. The constant-time comparison keeps its duration from telling how much
  // of the state matched.
  if (!core::constant_time_equal(core::as_bytes(params["state"]), core::as_bytes(start.state))) {
    auto showing = reply_page(socket, std::string(kFailedMessage));
    co_await std::move(showing);
    co_return Result(std::unexpected(std::string("state mismatch on the OAuth redirect (possible CSRF) — aborted")));
  }
  // The tab waits while the code is exchanged: it says "connected" only when that worked.
  auto exchanging = exchange_code(params["code"], start.redirect_uri, start.verifier, std::move(config));
  auto result = co_await std::move(exchanging);
  // exchange_code worked on copies, so clearing its own code left this one in place.
  core::secure_zero(params["code"]);
  core::secure_zero(start.verifier);
  auto showing = reply_page(socket, std::string(result ? kConnectedMessage : kFailedMessage));
  co_await std::move(showing);
  co_return result;
}

}  // namespace nilvo::drive
