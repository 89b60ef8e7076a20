/*
 * Runs the fake Drive server as a node child process and talks to it over loopback HTTP. start()
 * spawns the process and reads the port from its output; the other methods build their URLs on
 * that port, so they need an object that start() returned. Switches and counters go through one
 * small GET helper that turns a failed request into an empty body. The refresh token comes from a
 * real authorization request followed by a code exchange, with the same client id and secret the
 * server was started with.
 */
#include "drive/tests/support/drive_fake.hpp"

#include <chrono>

#include "auth/signin_http.hpp"
#include "net/http_client.hpp"

namespace nilvo::drive::testing {

std::filesystem::path source_root() { return NILVO_SOURCE_ROOT_DIR; }

std::expected<std::unique_ptr<DriveFake>, std::string> DriveFake::start() {
  const auto script = source_root() / "tests/tools/drive-fake/server.mjs";
  // The constructor is private, so make_unique cannot be used here.
  std::unique_ptr<DriveFake> fake(new DriveFake());
  auto child = testkit::spawn_child({"node", script.string(), "--client-id", kClientId, "--client-secret", kClientSecret});
  if (!child) return std::unexpected("node or tests/tools/drive-fake missing: " + child.error());
  // The child belongs to the object before the polling starts, so the error returns below let go
  // of both together.
  fake->child_ = std::move(*child);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = fake->child_->out();
    const auto at = out.find("listening on 127.0.0.1:");
    // The line end must have arrived as well: output read halfway could show port 51234 as 51.
    if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
      // 23 is the length of the text searched for, so the number starts there, and stoi stops at
      // the line end.
      fake->port_ = static_cast<std::uint16_t>(std::stoi(out.substr(at + 23)));
      return fake;
    }
    // This wait is also the pause between two looks at the output. A status means that the process
    // has ended, and its error output goes into the message.
    if (auto status = fake->child_->wait(std::chrono::milliseconds(50)); status)
      return std::unexpected("node or tests/tools/drive-fake missing: " + fake->child_->err());
  }
  return std::unexpected(std::string("the fake Drive server did not start in time"));
}

testkit::EnvList DriveFake::env() const {
  return {{"NILVO_GDRIVE_CLIENT_ID", kClientId},
          {"NILVO_GDRIVE_CLIENT_SECRET", kClientSecret},
          {"NILVO_GDRIVE_AUTH_URL", base() + "/o/oauth2/v2/auth"},
          {"NILVO_GDRIVE_TOKEN_URL", base() + "/token"},
          {"NILVO_GDRIVE_API_URL", base() + "/drive/v3"},
          {"NILVO_GDRIVE_UPLOAD_URL", base() + "/upload/drive/v3/files"}};
}

namespace {

// The HTTP status is not looked at; only a transport failure gives the empty string.
std::string get(const std::string& url) {
  auto http = net::make_curl_http_client();
  net::HttpClientOptions options;
  options.timeout = std::chrono::seconds(10);
  options.follow_redirects = false;
  auto reply = http->fetch(make_request("GET", url), options);
  return reply ? reply->body : std::string();
}

}  // namespace

void DriveFake::control(const std::string& query) const { (void)get(base() + "/_control?" + query); }

// With exceptions turned off, a body that is not JSON, such as the empty one of a failed request,
// gives a discarded value instead of a throw.
nlohmann::json DriveFake::stats() const { return nlohmann::json::parse(get(base() + "/_stats"), nullptr, false); }

std::string DriveFake::refresh_token() const {
  // The authorization step by hand: the redirect's code, exchanged with a known verifier.
  const std::string verifier = "verifier-verifier-verifier-verifier-verifier";
  // The challenge is derived from the verifier, which is sent itself only in the exchange below.
  const std::string url = base() + "/o/oauth2/v2/auth?" +
                          auth::encode_form({{"response_type", "code"},
                                             {"client_id", kClientId},
                                             {"redirect_uri", "http://127.0.0.1:9/callback"},
                                             {"scope", "https://www.googleapis.com/auth/drive.file"},
                                             {"state", "s"},
                                             {"code_challenge", auth::pkce_challenge_s256(verifier)},
                                             {"code_challenge_method", "S256"},
                                             {"access_type", "offline"},
                                             {"prompt", "consent"}});
  auto http = net::make_curl_http_client();
  auto reply = http->fetch(make_request("GET", url), {});
  if (!reply) return {};
  std::string location;
  // Both spellings of the header name are accepted; the redirect itself is never visited, only
  // read for its code.
  for (const auto& [n, v] : reply->headers)
    if (n == "location" || n == "Location") location = v;
  const auto code_at = location.find("code=");
  if (code_at == std::string::npos) return {};
  auto params = auth::decode_form(location.substr(location.find('?') + 1));
  // The redirect URI and the verifier have to match the authorization request, or an OAuth server
  // with PKCE refuses the code.
  auto tokens = token_request_to(*http, base() + "/token",
                                 {{"grant_type", "authorization_code"},
                                  {"code", params["code"]},
                                  {"redirect_uri", "http://127.0.0.1:9/callback"},
                                  {"client_id", kClientId},
                                  {"client_secret", kClientSecret},
                                  {"code_verifier", verifier}},
                                 "exchange");
  // A failed exchange and a reply without a refresh token both end as an empty string.
  return tokens && tokens->refresh_token ? *tokens->refresh_token : std::string();
}

}  // namespace nilvo::drive::testing
