// The Drive sign-in through its loopback listener, the browser played by curl against the fake
// Drive server's authorization endpoint.
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/signin.hpp"
#include "auth/signin_http.hpp"
#include "drive/signin.hpp"
#include "drive/tests/support/drive_fake.hpp"
#include "runtime/runtime.hpp"
#include "tests/testkit/ci_skip.hpp"

namespace nilvo::drive {
namespace {

// SetUp runs in a fixed order: the server starts, its variables go into the environment, and only
// then is the config read. The tests share the flow in sign_in and differ mostly in the URL they
// send the browser to.
class DriveSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = testing::DriveFake::start();
    if (!fake) {
      NILVO_SKIP_UNLESS_CI() << fake.error();
    }
    fake_ = std::move(*fake);
    for (const auto& [name, value] : fake_->env()) ::setenv(name.c_str(), value.c_str(), 1);
    // drive_oauth_config takes no arguments, so the variables have to be set before this call for
    // config_ to point at the fake server.
    auto config = drive_oauth_config();
    ASSERT_TRUE(config) << config.error();
    config_ = *config;
  }
  void TearDown() override {
    // gtest runs TearDown even after SetUp skipped or failed, and fake_ is still null when the
    // server did not start.
    if (fake_)
      for (const auto& [name, value] : fake_->env()) ::unsetenv(name.c_str());
  }

  struct Outcome {
    std::expected<SignInResult, std::string> result;
    std::string page;  // what the "browser" showed
  };

  // Starts a sign-in, points a browser (curl) at `url_of(start)` and waits for both.
  Outcome sign_in(const std::function<std::string(const SignInStart&)>& url_of,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // The sign-in begins before the browser, because url_of builds on the redirect URI and the
    // state that this start holds.
    auto start = begin_drive_sign_in(rt_.executor(), config_);
    EXPECT_TRUE(start) << start.error();
    if (!start) return {std::unexpected(start.error()), {}};
    std::unique_ptr<testkit::Child> browser;
    const std::string url = url_of(*start);
    // An empty URL launches no browser and leaves the page empty.
    if (!url.empty()) {
      // With -L curl follows the authorization endpoint's redirect to the loopback callback, as a
      // browser would.
      auto child = testkit::spawn_child({"curl", "-sS", "-L", "--max-redirs", "3", "--max-time", "20", url});
      EXPECT_TRUE(child) << child.error();
      if (child) browser = std::move(*child);
    }
    // curl has to be running by now, because block_on holds this thread until the sign-in ends or
    // the limit passes.
    auto result = rt_.block_on(drive_sign_in(std::move(*start), config_, limit));
    std::string page;
    if (browser) {
      (void)browser->wait(std::chrono::seconds(20));
      // The output is read after the wait so that it holds the whole page.
      page = browser->out();
    }
    return {std::move(result), std::move(page)};
  }

  // Tests compare the full page with this one, not just the message in it.
  static std::string page_of(std::string_view message) { return auth::signin_done_page("nilvo", message); }

  std::unique_ptr<testing::DriveFake> fake_;
  OAuthConfig config_;
  runtime::Runtime rt_{runtime::Runtime::Options{2}};
};

TEST_F(DriveSignIn, UrlCarriesThePkceValuesAndTheSignInYieldsARefreshToken) {
  auto start = begin_drive_sign_in(rt_.executor(), config_);
  ASSERT_TRUE(start);
  // At six bits a character, 43 base64url characters have room for 256 bits and 22 have room for
  // 128.
  EXPECT_EQ(start->verifier.size(), 43u);
  EXPECT_EQ(start->state.size(), 22u);
  EXPECT_EQ(start->verifier.find_first_of("+/="), std::string::npos);
  EXPECT_TRUE(start->redirect_uri.starts_with("http://127.0.0.1:") && start->redirect_uri.ends_with("/callback"));
  const auto query = auth::decode_form(start->url.substr(start->url.find('?') + 1));
  EXPECT_EQ(query.at("redirect_uri"), start->redirect_uri);
  EXPECT_EQ(query.at("code_challenge"), pkce_challenge(start->verifier));
  EXPECT_EQ(query.at("scope"), "https://www.googleapis.com/auth/drive.file");
  // This looks at the raw URL, so the order of these parameters is checked too.
  EXPECT_NE(start->url.find("&code_challenge_method=S256&access_type=offline&prompt=consent"), std::string::npos);

  // sign_in makes a start of its own; the one inspected above is never completed.
  auto done = sign_in([](const SignInStart& s) { return s.url; });
  ASSERT_TRUE(done.result) << done.result.error();
  EXPECT_EQ(done.result->email, "drive-user@example.test");
  EXPECT_FALSE(done.result->refresh_token.empty());
  EXPECT_EQ(done.page, page_of(kConnectedMessage));
  // The refresh token works.
  DriveClient client(config_, done.result->refresh_token, nullptr, fake_->endpoints());
  EXPECT_EQ(*drive_about(client), "drive-user@example.test");
}

TEST_F(DriveSignIn, RefusedRedirectsAndFailedExchangesNeverShowConnected) {
  // A switch stays on at the server until another control call changes it, which is why the next
  // call sends wrongState=0 along with failToken=1.
  fake_->control("wrongState=1");
  auto mismatch = sign_in([](const SignInStart& s) { return s.url; });
  EXPECT_EQ(mismatch.result.error(), "state mismatch on the OAuth redirect (possible CSRF) — aborted");
  EXPECT_EQ(mismatch.page, page_of(kFailedMessage));
  // No exchange was counted, so the state is checked before the code is spent.
  EXPECT_EQ(fake_->stats()["tokenExchange"], 0);

  fake_->control("wrongState=0&failToken=1");
  auto refused = sign_in([](const SignInStart& s) { return s.url; });
  ASSERT_FALSE(refused.result);
  EXPECT_TRUE(refused.result.error().starts_with("Google token exchange: HTTP 400 Bad Request ")) << refused.result.error();
  EXPECT_EQ(refused.page, page_of(kFailedMessage));
  fake_->control("failToken=0");

  // From here on curl goes straight to the listener with a handmade redirect. The state is the
  // right one, so what gets reported is the denial and not a mismatch.
  auto denied = sign_in([](const SignInStart& s) { return s.redirect_uri + "?error=access_denied&state=" + s.state; });
  EXPECT_EQ(denied.result.error(), "Google authorization error: access_denied");
  EXPECT_EQ(denied.page, page_of(kDeniedMessage));

  auto no_code = sign_in([](const SignInStart& s) { return s.redirect_uri + "?state=" + s.state; });
  EXPECT_EQ(no_code.result.error(), "no authorization code in the redirect");
  EXPECT_EQ(no_code.page, page_of(kFailedMessage));

  auto stray = sign_in(
      [](const SignInStart& s) {
        // The "/callback" ending is cut off and another path put in its place. Such a request gets
        // an answer but does not end the wait, so the limit is 1.5 seconds instead of the default
        // 20.
        return s.redirect_uri.substr(0, s.redirect_uri.size() - std::string_view("/callback").size()) + "/favicon.ico";
      },
      std::chrono::milliseconds(1500));
  EXPECT_EQ(stray.result.error(), "timed out waiting for the browser sign-in");
  EXPECT_EQ(stray.page, "not found");
}

}  // namespace
}  // namespace nilvo::drive
