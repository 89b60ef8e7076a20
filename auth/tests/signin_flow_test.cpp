// The sign-in client against scripted HTTP servers on loopback and an in-memory keychain: the
// error texts of discovery and token requests, the token store, the refresh, and the browser
// sign-in's redirect listener (stray requests, a forged state, a good callback).

#include "auth/access_token.hpp"
#include "auth/oidc.hpp"
#include "auth/signin.hpp"
#include "auth/token_store.hpp"
#include "core/account_key_memory.hpp"
#include "core/crypto.hpp"
#include "core/identity.hpp"
#include "net/tests/local_http_server.hpp"
#include "platform/keychain.hpp"
#include "runtime/events.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

namespace nilvo::auth {
namespace {

using test::LocalHttpServer;
using test::LocalReply;

// The other LocalReply fields keep their defaults; a case that wants a broken-off body sets mode
// on the result, as `cut` does in the device test.
LocalReply reply(int status, std::string body) {
  LocalReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Joins a constant first part, the base64url payload and a constant last part with dots, so a test
// chooses only the claims. Nothing is signed here.
std::string jwt(std::string_view payload) {
  return "eyJhbGciOiJSUzI1NiJ9." + core::base64url_encode(core::as_bytes(payload)) + ".c2ln";
}

// An issuer whose token endpoint answers what the test sets.
struct ScriptedIssuer {
  // Guards token_reply, which answer() may replace while the handler is copying it for a request.
  std::mutex mu;
  LocalReply token_reply = reply(200, "{}");
  // Counts each POST to /token, refused ones included. Tests compare it before and after a step to
  // tell a cached token from a fresh request.
  std::atomic<int> token_requests{0};
  // Declared last because the handler uses the members above through `this`: members are destroyed
  // in reverse order, so the server goes first, while the mutex, the reply and the counter still
  // exist.
  LocalHttpServer server{[this](const std::string& method, const std::string& target) -> LocalReply {
    if (target == "/realm/.well-known/openid-configuration") {
      // The port is read at request time, since it is known only once the server exists. The base
      // leaves out /realm, so the token endpoint is /token, which is the target the next branch
      // matches.
      const std::string base = "http://127.0.0.1:" + std::to_string(server_port());
      return reply(200, R"({"authorization_endpoint":")" + base + R"(/auth","token_endpoint":")" + base +
                       R"(/token","device_authorization_endpoint":")" + base + R"(/device"})");
    }
    if (method == "POST" && target == "/token") {
      ++token_requests;
      std::lock_guard lock(mu);
      return token_reply;
    }
    return reply(404, "");
  }};
  unsigned short server_port() { return server.port(); }
  // Carries the /realm path, so discovery asks for /realm/.well-known/openid-configuration, the
  // one GET target the handler knows.
  std::string issuer() { return server.url("/realm"); }
  // The reply stays in force for every later token request until the next call; it is not used up
  // by one request.
  void answer(int status, std::string body) {
    std::lock_guard lock(mu);
    token_reply = reply(status, std::move(body));
  }
};

// Gives each test its own keychain, issuer and runtime. Member order matters: the runtime is
// destroyed before the issuer and the keychain backend, so work still on it does not outlive what
// it talks to.
class SigninFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    root_ = std::filesystem::temp_directory_path() / ("nilvo-auth-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    setenv("NILVO_CONFIG_ROOT", root_.c_str(), 1);
    setenv("NILVO_BROWSER_CMD", "none", 1);
    // login_device and login_browser are given no issuer, so the tests choose it through this
    // variable. The device test overrides it for each case.
    setenv("NILVO_OIDC_ISSUER", issuer_.issuer().c_str(), 1);
    // The access-token cache belongs to the process, not to the fixture, so a token left by an
    // earlier test in the same run would otherwise be served here.
    clear_access_token_cache();
  }
  // The sign-in is forgotten first, while the variables, the directory and the in-memory keychain
  // are still in place. This also resets the process-wide active account, which would leak into
  // the next test. The result is ignored because a test may have nothing stored.
  void TearDown() override {
    (void)forget_tokens();
    unsetenv("NILVO_OIDC_ISSUER");
    unsetenv("NILVO_BROWSER_CMD");
    unsetenv("NILVO_CONFIG_ROOT");
    std::filesystem::remove_all(root_);
  }
  // Looks at the raw text of the item without going through load_tokens, so a test can tell a
  // record that does not parse from one that is absent.
  std::optional<std::string> record() { return keychain_->peek("nilvo.auth", "tokens"); }

  std::shared_ptr<platform::MemoryKeychain> keychain_ = std::make_shared<platform::MemoryKeychain>();
  // Needs keychain_ already built, and goes before it on destruction.
  platform::ScopedKeychainBackend scoped_{keychain_};
  ScriptedIssuer issuer_;
  runtime::Runtime rt_{runtime::Runtime::Options{2}};
  std::filesystem::path root_;
};

TEST_F(SigninFlow, DiscoveryAndTokenEndpointErrorTexts) {
  auto http = signin_http_client();
  ASSERT_TRUE(http);
  // Each path plays one failure. Any other path gets a 500 with no body, which is what /t500 below
  // relies on.
  LocalHttpServer failing([](const std::string&, const std::string& target) -> LocalReply {
    // The body is there to be left out: the exact comparison below fails if any of it reaches the
    // error text.
    if (target == "/e500/.well-known/openid-configuration") return reply(500, "secret page");
    // Valid JSON with a field missing, so the failure comes from reading the document and not from
    // the HTTP status.
    if (target == "/bad/.well-known/openid-configuration") return reply(200, "{\"token_endpoint\":\"t\"}");
    if (target == "/t400") return reply(400, R"({"error":"invalid_grant","error_description":"Token is not active"})");
    if (target == "/t401") return reply(401, "<html>login</html>");
    if (target == "/t204") return reply(204, "");
    return reply(500, "");
  });
  auto discover = [&](const std::string& path) {
    return rt_.block_on(fetch_discovery(OidcConfig{failing.url(path), "c"}, *http));
  };
  const std::string url500 = failing.url("/e500") + "/.well-known/openid-configuration";
  EXPECT_EQ(discover("/e500").error(), "OIDC discovery (" + url500 + "): HTTP 500 Internal Server Error");
  EXPECT_TRUE(discover("/bad").error().starts_with("OIDC discovery parse: missing field `authorization_endpoint`"));
  // Expects nothing to listen on port 1. Only the prefix is compared, because what follows depends
  // on how the connection failed.
  auto unreachable = rt_.block_on(fetch_discovery(OidcConfig{"http://127.0.0.1:1/r", "c"}, *http));
  EXPECT_TRUE(unreachable.error().starts_with("OIDC discovery (http://127.0.0.1:1/r/.well-known/openid-configuration): "));

  auto token = [&](const std::string& path) {
    return rt_.block_on(post_token_request(failing.url(path), Form{{"grant_type", "x"}}, *http));
  };
  // A JSON error body adds its code and description ahead of the status, while the HTML body of
  // /t401 adds nothing and leaves the status alone.
  EXPECT_EQ(token("/t400").error(), "token endpoint: invalid_grant: Token is not active (HTTP 400 Bad Request)");
  EXPECT_EQ(token("/t401").error(), "token endpoint: HTTP 401 Unauthorized");
  EXPECT_EQ(token("/t500").error(), "token endpoint: HTTP 500 Internal Server Error");
  // 204 counts as success, so the request gets as far as parsing, and the empty body fails there.
  EXPECT_TRUE(token("/t204").error().starts_with("token parse: "));
}

// A token endpoint that takes the connection and never answers: the request gives up after its
// 30 s bound, under the token step's prefix.
TEST_F(SigninFlow, SilentTokenEndpointTimesOutAfterThirtySeconds) {
  auto http = signin_http_client();
  ASSERT_TRUE(http);
  boost::asio::io_context io;
  // Nobody calls accept. The system still completes the connection from the listen queue, so the
  // client connects, sends its request and then waits for an answer. Port 0 lets the system pick a
  // free port.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/token";
  const auto began = std::chrono::steady_clock::now();
  auto token = rt_.block_on(post_token_request(url, Form{{"grant_type", "x"}}, *http));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().starts_with("token endpoint: ")) << token.error();
  // The lower bound shows that the client really waited, with a second of slack. The upper bound
  // fails if it waits a second full 30 s, as a retry would. The test therefore takes about half a
  // minute of real time.
  EXPECT_GE(took, std::chrono::seconds(29)) << token.error();
  EXPECT_LT(took, std::chrono::seconds(40)) << token.error();
}

// A token endpoint that refuses and then breaks off its body: the refusal stands on its status
// alone, under the endpoint's prefix; an accepted answer broken off the same way is unreadable.
TEST_F(SigninFlow, AnAnswerCutShortIsJudgedByItsStatus) {
  auto http = signin_http_client();
  ASSERT_TRUE(http);
  // The same broken body is sent under both status lines, so the status alone accounts for the
  // different outcome.
  const std::pair<const char*, const char*> cases[] = {
      {"400 Bad Request", "token endpoint: HTTP 400 Bad Request"},
      {"200 OK", "token parse: "},
  };
  for (const auto& [status_line, expected] : cases) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/token";
    // Serves exactly one connection and uses the locals of this loop pass by reference, so it must
    // be joined before the pass ends.
    std::thread server([&] {
      boost::asio::ip::tcp::socket s(io);
      acceptor.accept(s);
      boost::asio::streambuf request;
      boost::system::error_code ec;
      boost::asio::read_until(s, request, "\r\n\r\n", ec);
      // Announces 400 bytes but sends 13 and closes, so the client sees the connection end in the
      // middle of the body.
      const std::string answer = std::string("HTTP/1.1 ") + status_line +
                                 "\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n{\"error\":\"inv";
      boost::asio::write(s, boost::asio::buffer(answer), ec);
      s.close(ec);
    });
    auto token = rt_.block_on(post_token_request(url, Form{{"grant_type", "x"}}, *http));
    // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the process.
    server.join();
    ASSERT_FALSE(token) << status_line;
    EXPECT_TRUE(token.error().starts_with(expected)) << token.error();
    // Picks the 400 case, whose whole text is known; equality shows that the fragment of the body
    // adds nothing. For the 200 case the parser's own words follow the prefix.
    if (std::string_view(expected).ends_with("Request")) {
      EXPECT_EQ(token.error(), expected);
    }
  }
}

// The device sign-in's failure texts, each from a device endpoint and a token endpoint that
// answer as the case says (the token endpoint only once the device code was given out).
TEST_F(SigninFlow, DeviceSignInFailureTexts) {
  // `text` is the whole expected error, unless prefix_only is set because the parser's own words
  // follow it.
  struct Case {
    LocalReply device, token;
    std::string text;
    bool prefix_only = false;
  };
  // An interval of 0 asks for no pause between token polls, so the cases do not sit waiting.
  const std::string granted = R"({"device_code":"dc","user_code":"UC","verification_uri":"http://v","interval":0})";
  // Sends 400 bytes of filler in CutBody mode; the expected texts show that none of it is quoted.
  auto cut = [](int status) {
    LocalReply r = reply(status, std::string(400, 'x'));
    r.mode = LocalReply::Mode::CutBody;
    return r;
  };
  // The first four cases fail at the device step and leave the token reply at its default. In the
  // rest the device code is granted and the token endpoint decides: a JSON error gives its code
  // and description, plain text is quoted as it stands, and an empty or broken-off body leaves
  // only the prefix.
  const Case cases[] = {
      {reply(502, "bad gateway"), {}, "device authorization: HTTP 502 Bad Gateway"},
      {reply(400, R"({"error":"invalid_client","error_description":"no such client"})"), {},
       "device authorization: HTTP 400 Bad Request (invalid_client: no such client)"},
      {cut(503), {}, "device authorization: HTTP 503 Service Unavailable"},
      {reply(200, "not json"), {}, "device auth parse: ", true},
      {reply(200, granted), reply(400, R"({"error":"access_denied","error_description":"the user said no"})"),
       "device grant failed: access_denied: the user said no"},
      {reply(200, granted), reply(400, R"({"error":"expired_token"})"), "device grant failed: expired_token"},
      {reply(200, granted), reply(502, "upstream down"), "device grant failed: upstream down"},
      {reply(200, granted), reply(502, ""), "device grant failed: "},
      {reply(200, granted), cut(400), "device grant failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Runs apart from the realm server below, so its port is already known when the discovery
    // document is put together.
    LocalHttpServer issuer([&](const std::string& method, const std::string& target) -> LocalReply {
      if (method == "POST" && target == "/device") return c.device;
      if (method == "POST" && target == "/token") return c.token;
      return reply(404, "");
    });
    LocalHttpServer realm([&](const std::string&, const std::string& target) -> LocalReply {
      if (target != "/realm/.well-known/openid-configuration") return reply(404, "");
      return reply(200, R"({"authorization_endpoint":")" + issuer.url("/auth") + R"(","token_endpoint":")" +
                            issuer.url("/token") + R"(","device_authorization_endpoint":")" + issuer.url("/device") +
                            R"("})");
    });
    // Replaces the fixture's issuer for this case; TearDown unsets the variable after the last
    // one.
    setenv("NILVO_OIDC_ISSUER", realm.url("/realm").c_str(), 1);
    auto signed_in = rt_.block_on(login_device());
    ASSERT_FALSE(signed_in);
    if (c.prefix_only) {
      EXPECT_TRUE(signed_in.error().starts_with(c.text)) << signed_in.error();
    } else {
      EXPECT_EQ(signed_in.error(), c.text);
    }
    EXPECT_FALSE(record()) << "nothing stored";
  }
}

TEST_F(SigninFlow, TokenStoreSaveLoadForgetAndProbe) {
  // Two layers: the call itself succeeds, and the optional inside is empty because nothing is
  // stored.
  EXPECT_FALSE(*load_tokens());
  ASSERT_TRUE(probe_token_store());
  // A successful probe leaves its item deleted.
  EXPECT_FALSE(keychain_->peek("nilvo.auth", "store-probe"));

  TokenResponse no_refresh{jwt(R"({"sub":"u1"})"), std::nullopt, std::nullopt, 300};
  // No refresh token in the answer and no previous one given, so the save fails before it reaches
  // the keychain.
  EXPECT_EQ(save_tokens(no_refresh, OidcConfig{"https://i", "c"}, std::nullopt).error(),
            "no refresh token returned (need the offline_access scope)");
  EXPECT_FALSE(record());
  EXPECT_TRUE(cached_access_token());  // the new token is cached all the same

  // The same answer saves once a previous refresh token is passed in, and that token is what goes
  // into the record.
  auto saved = save_tokens(no_refresh, OidcConfig{"https://i", "c"}, std::string("R0"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->subject, "u1");
  auto loaded = load_tokens();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->refresh_token, "R0");
  EXPECT_EQ((*loaded)->issuer, "https://i");

  // Only reads fail, so the probe's write goes through. The check on the item then shows that the
  // probe cleans up even when reading back fails.
  keychain_->set_fault(platform::MemoryKeychain::Op::Read, "locked");
  EXPECT_EQ(probe_token_store().error(), "keychain read: locked");
  EXPECT_FALSE(keychain_->peek("nilvo.auth", "store-probe"));
  keychain_->clear_faults();

  // Has a subject but lacks the other required fields, refresh_token among them.
  keychain_->put("nilvo.auth", "tokens", R"({"subject":"s"})");
  EXPECT_TRUE(load_tokens().error().starts_with("stored token parse: missing field"));
  EXPECT_TRUE(record());  // an unreadable record is left alone

  // The token saved above was cached for 300 - 30 = 270 s, so the empty cache below comes from
  // forget_tokens and not from expiry.
  keychain_->set_fault(platform::MemoryKeychain::Op::Remove, "busy");
  EXPECT_EQ(forget_tokens().error(), "keychain delete: busy");
  EXPECT_FALSE(cached_access_token());  // the cache is cleared even so
  keychain_->clear_faults();
  EXPECT_TRUE(forget_tokens());
  EXPECT_TRUE(forget_tokens());  // nothing to delete is success
}

// The account key kept for the session goes when the account signs out, and when another
// account signs in; a refresh of the same account keeps it.
TEST_F(SigninFlow, SigningOutOrAnotherAccountDropsTheKeptAccountKey) {
  const OidcConfig config{"https://i", "c"};
  const std::string service = "http://127.0.0.1:1/tag";
  // An ASSERT inside a lambda returns only from the lambda; after a failed save the test goes on
  // to its own checks.
  auto sign_in = [&](const char* sub) {
    const std::string claims = std::string(R"({"sub":")") + sub + "\"}";
    ASSERT_TRUE(save_tokens(TokenResponse{jwt(claims), std::string("R"), std::nullopt, 300}, config, std::nullopt));
  };
  core::KeyBytes key{};
  key.fill(0x11);
  sign_in("u1");
  core::keep_account_key(core::AccountKey(key, 1, "u1"), service);
  // save_tokens drops a kept key only when the account active before differs from the new one, so
  // signing in as u1 twice leaves it.
  sign_in("u1");
  EXPECT_TRUE(core::kept_account_key("u1", service)) << "the same account again";
  sign_in("u2");
  EXPECT_FALSE(core::kept_account_key("u1", service)) << "another account signed in";

  // Keeps a key again, now for the active account, so that signing out has something to drop.
  core::keep_account_key(core::AccountKey(key, 1, "u2"), service);
  ASSERT_TRUE(forget_tokens());
  EXPECT_FALSE(core::kept_account_key("u2", service)) << "signed out";
}

TEST_F(SigninFlow, AccessTokenCacheAndRefresh) {
  EXPECT_EQ(rt_.block_on(access_token()).error(), "not signed in \xE2\x80\x94 run `nilvo login`");
  const OidcConfig config{issuer_.issuer(), "nilvo-native"};
  // The 10 s lifetime makes the token expired as soon as it is cached, so the next access_token()
  // has to refresh with R0.
  ASSERT_TRUE(save_tokens(TokenResponse{"A0", std::string("R0"), std::nullopt, 10}, config, std::nullopt));
  EXPECT_FALSE(cached_access_token());  // 10 s is inside the 30 s margin

  // A refused refresh leaves the record as it was.
  issuer_.answer(400, R"({"error":"invalid_grant","error_description":"Token is not active"})");
  EXPECT_EQ(rt_.block_on(access_token()).error(),
            "session expired (token endpoint: invalid_grant: Token is not active (HTTP 400 Bad Request)) "
            "\xE2\x80\x94 run `nilvo login`");
  EXPECT_NE(record()->find("\"R0\""), std::string::npos);

  // A refresh without a new refresh token keeps the old one; the token is then cached.
  issuer_.answer(200, R"({"access_token":"A1","expires_in":3600})");
  // The answer's 3600 s put the expiry 3570 s ahead, so the calls that follow can use the cache.
  EXPECT_EQ(*rt_.block_on(access_token()), "A1");
  EXPECT_NE(record()->find("\"R0\""), std::string::npos);
  // Taken as a baseline because the refused refresh above was counted too.
  const int after_first = issuer_.token_requests.load();
  EXPECT_EQ(*rt_.block_on(access_token()), "A1");
  EXPECT_EQ(issuer_.token_requests.load(), after_first);  // served from the cache

  // Rotation: callers that miss the cache together share one refresh.
  clear_access_token_cache();
  issuer_.answer(200, R"({"access_token":"A2","refresh_token":"R1","expires_in":3600})");
  auto both = rt_.block_on([]() -> boost::asio::awaitable<std::pair<std::string, std::string>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto a = boost::asio::co_spawn(ex, access_token(), boost::asio::use_awaitable);
    auto b = co_await access_token();
    auto first = co_await std::move(a);
    // A failed call comes back as "?", so it shows up as a mismatch in the checks below and not as
    // access to a missing value.
    co_return std::pair{first.value_or("?"), b.value_or("?")};
  }());
  EXPECT_EQ(both.first, "A2");
  EXPECT_EQ(both.second, "A2");
  EXPECT_EQ(issuer_.token_requests.load(), after_first + 1);
  // The answer carried a refresh token this time, so R1 has replaced R0 in the record.
  EXPECT_NE(record()->find("\"R1\""), std::string::npos);

  clear_access_token_cache();
  // With 30 s the expiry is now + (30 - 30) = now, and a cached token is served only while now is
  // below its expiry. The refresh succeeds, yet the token cannot be read back from the cache.
  issuer_.answer(200, R"({"access_token":"A3","expires_in":30})");
  EXPECT_EQ(rt_.block_on(access_token()).error(), "internal: access token not cached");
}

// An issuer that does not answer at all is not a sign-out: the refresh says the sign-in service
// cannot be reached (not that the session expired), and the record stays.
TEST_F(SigninFlow, UnreachableIssuerIsNotAnExpiredSession) {
  // NILVO_OIDC_ISSUER still names the fixture's working issuer. The URL in the expected error
  // shows that the refresh goes by the issuer stored in the record.
  const OidcConfig gone{"http://127.0.0.1:1/realm", "nilvo-native"};
  ASSERT_TRUE(save_tokens(TokenResponse{"A0", std::string("R0"), std::nullopt, 10}, gone, std::nullopt));
  auto token = rt_.block_on(access_token());
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().starts_with(std::string(core::kSignInUnreachableText) +
                                        ": OIDC discovery (http://127.0.0.1:1/realm/.well-known/openid-configuration): "))
      << token.error();
  EXPECT_NE(record()->find("\"R0\""), std::string::npos);

  // Discovery answers, the token endpoint does not.
  LocalHttpServer half([](const std::string&, const std::string& target) -> LocalReply {
    if (target == "/half/.well-known/openid-configuration")
      return reply(200, R"({"authorization_endpoint":"http://127.0.0.1:1/a","token_endpoint":"http://127.0.0.1:1/t"})");
    return reply(404, "");
  });
  // Saving again overwrites the record, so the next refresh discovers at this server and gets one
  // step further before it fails.
  ASSERT_TRUE(save_tokens(TokenResponse{"A0", std::string("R0"), std::nullopt, 10},
                          OidcConfig{half.url("/half"), "nilvo-native"}, std::nullopt));
  token = rt_.block_on(access_token());
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().starts_with(std::string(core::kSignInUnreachableText) + ": token endpoint: ")) << token.error();
  EXPECT_EQ(token.error().find("session expired"), std::string::npos) << token.error();
}

// Plays the browser: GET `target` on the loopback listener; returns the whole reply.
std::string browser_get(unsigned short port, const std::string& target) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  // Throws when nothing listens on the port; the last check of the listener test depends on that.
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  boost::asio::write(s, boost::asio::buffer(req));
  std::string reply;
  boost::system::error_code ec;
  // Reads until the listener closes the connection. The end of the stream arrives as an error
  // code, which is dropped since the text is complete by then. A listener that kept the connection
  // open would block this call.
  boost::asio::read(s, boost::asio::dynamic_buffer(reply), ec);
  return reply;
}

// Runs a browser sign-in; `browser` gets the printed authorization URL and plays the browser.
std::expected<BrowserSignInOutcome, std::string> run_browser_signin(
    runtime::Runtime& rt, BrowserSignInOptions options,
    const std::function<void(unsigned short port, const std::map<std::string, std::string>& query)>& browser) {
  runtime::EventRecorder events;
  // The browser needs its own thread because block_on below holds the calling thread until the
  // sign-in has ended.
  std::thread player([&] {
    constexpr std::string_view marker = "visit:\n  ";
    // Polls the recorded output for up to 500 x 10 ms, about 5 s. If the URL never shows up, the
    // thread ends without calling `browser`.
    for (int i = 0; i < 500; ++i) {
      const std::string text = events.text();
      if (const auto at = text.find(marker); at != std::string::npos) {
        const auto start = at + marker.size();
        // The URL runs up to the next space or line break, or to the end of the text if there is
        // none.
        const std::string url = text.substr(start, text.find_first_of(" \n", start) - start);
        auto query = decode_form(url.substr(url.find('?') + 1));
        const std::string redirect = query["redirect_uri"];
        // Takes the number after the last colon; stoi stops at the first character that is not a
        // digit, so a redirect ending in ":49152/callback" gives 49152.
        const auto port = static_cast<unsigned short>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
        browser(port, query);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto result = rt.block_on(login_browser(std::move(options)));
  // The thread uses `events` and `browser` by reference, so it must end before this function
  // returns.
  player.join();
  return result;
}

TEST_F(SigninFlow, BrowserRedirectListener) {
  // A stray request gets 404, a forged state fails the sign-in with a failure page and no token request.
  std::string stray, forged;
  auto refused = run_browser_signin(rt_, {}, [&](unsigned short port, const std::map<std::string, std::string>&) {
    // Sent first on purpose: the listener must answer it and go on waiting, or the callback that
    // follows would find nobody.
    stray = browser_get(port, "/favicon.ico");
    forged = browser_get(port, "/callback?code=c&state=forged");
  });
  EXPECT_EQ(refused.error(), "state mismatch on the OAuth redirect (possible CSRF) \xE2\x80\x94 aborted");
  EXPECT_NE(stray.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos);
  EXPECT_TRUE(stray.ends_with("\r\n\r\nnot found"));
  EXPECT_NE(forged.find("<h2>Sign-in failed</h2>"), std::string::npos);
  // The forged state is refused before the code is exchanged, so the issuer has seen no token
  // request.
  EXPECT_EQ(issuer_.token_requests.load(), 0);

  // The provider's error, with an account action: the setup-failed page and the error text.
  auto provider_error = run_browser_signin(
      rt_, BrowserSignInOptions{std::string(kTotpAction)},
      [&](unsigned short port, const std::map<std::string, std::string>&) {
        forged = browser_get(port, "/callback?error=access_denied");
      });
  EXPECT_EQ(provider_error.error(), "authorization error: access_denied");
  EXPECT_NE(forged.find("<h2>Setup failed</h2>"), std::string::npos);

  // A good callback whose code exchange the provider refuses: the tab says the sign-in failed
  // (it is written after the exchange), never "Signed in".
  issuer_.answer(400, R"({"error":"invalid_grant"})");
  auto refused_exchange = run_browser_signin(rt_, {}, [&](unsigned short port, const std::map<std::string, std::string>& query) {
    // Echoes the state from the printed URL, so this callback passes the state check and the
    // sign-in reaches the token endpoint.
    forged = browser_get(port, "/callback?code=c0&state=" + query.at("state"));
  });
  EXPECT_FALSE(refused_exchange);
  EXPECT_NE(forged.find("<h2>Sign-in failed</h2>"), std::string::npos) << forged;
  EXPECT_EQ(forged.find("Signed in"), std::string::npos) << forged;

  // A good callback: the page, the exchange, the record; the listener is gone afterwards.
  issuer_.answer(200, "{\"access_token\":\"" + jwt(R"({"sub":"u7","preferred_username":"ann"})") +
                          R"(","refresh_token":"R7","expires_in":300})");
  std::string page;
  unsigned short used_port = 0;
  auto ok = run_browser_signin(rt_, BrowserSignInOptions{std::string(kTotpAction)},
                               [&](unsigned short port, const std::map<std::string, std::string>& query) {
                                 // Kept for the last check, which connects to the same port once
                                 // the sign-in is over.
                                 used_port = port;
                                 EXPECT_EQ(query.at("kc_action"), "CONFIGURE_TOTP");
                                 EXPECT_EQ(query.count("prompt"), 0u);
                                 // The action was cancelled but the sign-in carries a valid code,
                                 // so the account is still signed in and the status is passed on
                                 // in action_status.
                                 page = browser_get(port, "/callback?code=c1&state=" + query.at("state") +
                                                              "&kc_action_status=cancelled");
                               });
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->account.subject, "u7");
  EXPECT_EQ(ok->action_status, "cancelled");
  EXPECT_NE(page.find("<h2>Setup cancelled</h2>"), std::string::npos);
  // Skips the four characters of the blank line that ends the headers; what remains must be as
  // long as Content-Length says.
  const auto body = page.substr(page.find("\r\n\r\n") + 4);
  EXPECT_NE(page.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_NE(record()->find("\"R7\""), std::string::npos);
  EXPECT_THROW(browser_get(used_port, "/callback"), boost::system::system_error);
}

}  // namespace
}  // namespace nilvo::auth
