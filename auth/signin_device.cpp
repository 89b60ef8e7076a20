// The device-code sign-in.

#include "auth/oidc.hpp"
#include "auth/signin.hpp"
#include "auth/token_store.hpp"
#include "core/crypto.hpp"
#include "core/strict_json.hpp"
#include "core/text.hpp"
#include "runtime/events.hpp"
#include "runtime/timer.hpp"

#include <chrono>

namespace nilvo::auth {

namespace {

// The OAuth error code of token_error_body's text: what stands before the first ":", trimmed.
std::string error_code(std::string_view text) {
  // With no ":" in the text, find gives npos and substr takes the whole text, so a bare
  // "slow_down" and "slow_down: wait" both yield "slow_down".
  return std::string(core::trim_ascii(text.substr(0, text.find(':'))));
}

}  // namespace

// Unknown fields are skipped, and a missing required field fails the read. An optional field that
// is absent or null stays empty, which leaves login_device to pick its own default.
std::expected<DeviceAuth, std::string> parse_device_auth(std::string_view body) {
  DeviceAuth d;
  auto read = core::read_struct_text(
      body, core::JsonStructSpec{"DeviceAuth", false, core::UnknownFields::Skip},
      {core::required_field("device_code", d.device_code), core::required_field("user_code", d.user_code),
       core::required_field("verification_uri", d.verification_uri),
       core::optional_field("verification_uri_complete", d.verification_uri_complete),
       core::optional_field("interval", d.interval), core::optional_field("expires_in", d.expires_in)});
  if (!read) return std::unexpected(read.error().text());
  return d;
}

// Runs the grant in two phases: one request obtains the codes shown to the user, then a loop asks
// the token endpoint until it grants, refuses or the deadline passes. Failures come back as text,
// prefixed for several of the steps.
boost::asio::awaitable<std::expected<AccountInfo, std::string>> login_device() {
  using Result = std::expected<AccountInfo, std::string>;
  // The store is probed before anything goes over the network, so an unusable store ends the
  // sign-in before the user is asked to approve it.
  if (auto probed = probe_token_store(); !probed) co_return Result(std::unexpected(probed.error()));
  auto starting = start_signin();
  auto start = co_await std::move(starting);
  if (!start) co_return Result(std::unexpected(start.error()));
  const OidcConfig& config = start->config;
  if (!start->discovery.device_authorization_endpoint) {
    co_return Result(std::unexpected(std::string(
        "this realm has no device_authorization_endpoint (enable the OAuth 2.0 Device Grant on the client)")));
  }
  // Only the hash of the verifier goes out with the first request. The verifier itself must live
  // until the polls below, where it shows that the same client is asking.
  auto verifier = random_b64_32();
  if (!verifier) co_return Result(std::unexpected(verifier.error()));
  const Form request{{"client_id", config.client_id},
                     {"scope", std::string(kSigninScope)},
                     {"code_challenge", pkce_challenge_s256(*verifier)},
                     {"code_challenge_method", "S256"}};
  auto asking = signin_post_form(start->http, *start->discovery.device_authorization_endpoint, request);
  auto reply = co_await std::move(asking);
  if (!reply) {
    // A refusal whose body was cut short is a refusal with an empty body.
    if (refused_cut_short(reply.error()))
      co_return Result(std::unexpected("device authorization: HTTP " + status_text(reply.error().status)));
    // This test has to follow refused_cut_short, since both look at the Body stage. A 500 cut
    // short was reported above as an HTTP status; a 200 cut short lands here as an unreadable
    // answer.
    if (reply.error().stage == net::HttpClientError::Stage::Body)
      co_return Result(std::unexpected("device auth parse: " + reply.error().text));
    co_return Result(std::unexpected("device authorization: " + reply.error().text));
  }
  if (reply->status < 200 || reply->status > 299) {
    std::string text = "device authorization: HTTP " + status_text(reply->status);
    if (auto oauth = token_error_body(lossy_utf8(reply->body))) text += " (" + *oauth + ")";
    co_return Result(std::unexpected(std::move(text)));
  }
  auto device = parse_device_auth(reply->body);
  if (!device) co_return Result(std::unexpected("device auth parse: " + device.error()));

  runtime::emit("auth", runtime::EventLevel::notice, "To sign in, visit:\n  " + device->verification_uri);
  runtime::emit("auth", runtime::EventLevel::notice, "and enter the code:  " + device->user_code);
  if (device->verification_uri_complete) {
    runtime::emit("auth", runtime::EventLevel::notice,
                  "(or open directly: " + *device->verification_uri_complete + ")");
  }
  runtime::emit("auth", runtime::EventLevel::notice, "Waiting for approval\xE2\x80\xA6");

  std::uint64_t interval = 5;
  // An absent interval means 5 seconds. An explicit 0 becomes 1, because otherwise the loop would
  // poll without any pause.
  if (device->interval) interval = *device->interval == 0 ? 1 : *device->interval;
  // The deadline is fixed once, before the first wait, and slow_down answers do not move it. With
  // no expires_in the codes count as good for 600 seconds; with expires_in 0 the loop ends before
  // its first poll.
  const std::uint64_t deadline = runtime::unix_now() + device->expires_in.value_or(600);
  const Form poll{{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                  {"device_code", device->device_code},
                  {"client_id", config.client_id},
                  {"code_verifier", *verifier}};
  for (;;) {
    if (runtime::unix_now() >= deadline) co_return Result(std::unexpected(std::string("device code expired before approval")));
    // The wait comes before the request, so the first poll also leaves the user one interval to
    // act.
    auto waiting = runtime::sleep_for(std::chrono::seconds(interval));
    co_await std::move(waiting);
    auto polling = signin_post_form(start->http, start->discovery.token_endpoint, poll);
    auto answer = co_await std::move(polling);
    if (!answer) {
      // A cut-short refusal counts as having an empty body, so no error code can be read from it
      // and nothing follows the prefix.
      if (refused_cut_short(answer.error())) co_return Result(std::unexpected(std::string("device grant failed: ")));
      if (answer.error().stage == net::HttpClientError::Stage::Body)
        co_return Result(std::unexpected(answer.error().text));
      co_return Result(std::unexpected("device token poll: " + answer.error().text));
    }
    if (answer->status < 200 || answer->status > 299) {
      const std::string body = lossy_utf8(answer->body);
      auto oauth = token_error_body(body);
      // Without a readable OAuth error there is no code to judge, so the raw body, made valid
      // UTF-8, becomes the message.
      if (!oauth) co_return Result(std::unexpected("device grant failed: " + body));
      const std::string code = error_code(*oauth);
      if (code == "slow_down") {
        // The longer pause stays for the remaining polls: after two slow_down answers the default
        // 5 has grown to 15 seconds.
        interval += 5;
        continue;
      }
      if (code == "authorization_pending") continue;
      co_return Result(std::unexpected("device grant failed: " + *oauth));
    }
    auto tokens = parse_token_response(answer->body);
    // Wiped before the parse result is looked at, so the raw answer is cleared on the failure path
    // too.
    core::secure_zero(answer->body);
    if (!tokens) co_return Result(std::unexpected(tokens.error()));
    auto saved = save_tokens(*tokens, config, std::nullopt);
    core::secure_zero(tokens->access_token);
    co_return saved;
  }
}

}  // namespace nilvo::auth
