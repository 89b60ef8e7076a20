// The account routes without a provider: who is signed in, sign-out and what it empties, a
// sign-in overtaken by a sign-out, and the reset of a locked profile.
#include "webd/shell/account_routes.hpp"

#include "auth/token_store.hpp"
#include "core/atomic_file.hpp"
#include "core/account_key_memory.hpp"
#include "core/profile_key.hpp"
#include "core/secrets_store.hpp"
#include "core/userdirs.hpp"
#include "platform/keychain.hpp"
#include "runtime/runtime.hpp"
#include "s3/profiles.hpp"
#include "signal/cells.hpp"
#include "tag/client.hpp"
#include "tag/profile_key_fetch.hpp"
#include "webd/tests/support/live_daemon.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace nilvo::webd {
namespace {

namespace fs = std::filesystem;
using testing::LiveDaemon;

// Gives each test its own configuration root and an in-memory keychain. The active account, the
// bearer cell and the plan cell are shared by the whole process, so they are cleared before and
// after each test; a value left behind would otherwise show up in the next one.
class AccountRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = core::make_private_temp_dir(fs::temp_directory_path(), "webd-account-");
    ASSERT_TRUE(made);
    tmp_ = *made;
    ::setenv("NILVO_CONFIG_ROOT", (tmp_ / "root").c_str(), 1);
    core::set_active_account(std::nullopt);
    signal::signal_cell_set(std::nullopt);
    signal::clear_plan_cell();
  }
  void TearDown() override {
    core::set_active_account(std::nullopt);
    signal::signal_cell_set(std::nullopt);
    signal::clear_plan_cell();
    ::unsetenv("NILVO_CONFIG_ROOT");
    fs::remove_all(tmp_);
  }
  // Writes the tokens straight into the keychain and leaves the signal cells alone, so a test can
  // pair a stored account with whatever cell state it needs.
  void store_account(std::optional<std::string> email) {
    auth::Stored s;
    s.refresh_token = "refresh-secret";
    s.subject = "user-1";
    s.username = "alice";
    s.email = std::move(email);
    s.plan = "premium";
    s.issuer = "http://127.0.0.1:1";
    s.client_id = "nilvo-native";
    keychain_->put("nilvo.auth", "tokens", auth::write_stored(s));
  }
  // Declared before scoped_, which is built from it, since members are initialised in order of
  // declaration. Keeping the handle lets the tests peek at what the routes stored or removed.
  std::shared_ptr<platform::MemoryKeychain> keychain_ = std::make_shared<platform::MemoryKeychain>();
  platform::ScopedKeychainBackend scoped_{keychain_};
  fs::path tmp_;
};

TEST_F(AccountRoutes, WhoamiReadsTheKeychainAndThePlanCell) {
  LiveDaemon d;
  auto out = d.get("/api/auth/whoami");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.header("cache-control"), "no-store");
  EXPECT_EQ(out.body,
            R"({"signedIn":false,"user":null,"subject":null,"email":null,"picture":null,"plan":null,"maxFileSize":0})");
  // No account is stored yet, and the plan is still reported: it comes from the cell,
  // independently of the tokens.
  signal::session_cell_set("basic", 1000);
  EXPECT_EQ(nlohmann::json::parse(d.get("/api/auth/whoami").body)["plan"], "basic");

  store_account("alice@example.test");
  auto in = nlohmann::json::parse(d.get("/api/auth/whoami").body);
  EXPECT_EQ(in["signedIn"], true);
  EXPECT_EQ(in["user"], "alice <alice@example.test>");
  EXPECT_EQ(in["subject"], "user-1");
  EXPECT_EQ(in["plan"], "basic");  // the cell wins over the stored plan
  EXPECT_EQ(in["maxFileSize"], 1000);
  signal::clear_plan_cell();
  // The email is now the same text as the username, and the expected display is the bare name, not
  // "alice <alice>". With the cell cleared, the plan falls back to the stored "premium".
  store_account("alice");
  in = nlohmann::json::parse(d.get("/api/auth/whoami").body);
  EXPECT_EQ(in["user"], "alice");
  EXPECT_EQ(in["plan"], "premium");
  // The stored refresh token must not appear anywhere in the reply.
  EXPECT_EQ(d.get("/api/auth/whoami").body.find("refresh-secret"), std::string::npos);
}

TEST_F(AccountRoutes, SignOutEmptiesEverythingAndOvertakesAPendingSignIn) {
  LiveDaemon d;
  store_account("alice@example.test");
  signal::signal_cell_set("bearer");
  signal::session_cell_set("premium", 5);
  auto& account = *d.state().account;
  // Kept for the end of the test, where it plays the generation that an earlier sign-in read when
  // it began.
  const auto before = account.sign_in_generation.load();

  // This request is refused with 403, and the generation and tokens must be untouched afterwards:
  // the check has to come before any effect of the sign-out.
  auto refused = d.post("/api/auth/logout", "{}", false);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(account.sign_in_generation.load(), before);
  EXPECT_TRUE(keychain_->peek("nilvo.auth", "tokens"));

  auto out = d.post("/api/auth/logout", "{}");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "");
  EXPECT_EQ(account.sign_in_generation.load(), before + 1);
  EXPECT_FALSE(keychain_->peek("nilvo.auth", "tokens"));
  EXPECT_FALSE(signal::signal_cell_has_token());
  EXPECT_FALSE(signal::session_cell_get());
  // Shows that the sign-out notified account_changed, which is what wakes the profile-key loader.
  EXPECT_TRUE(account.account_changed.try_take());
  EXPECT_EQ(d.post("/api/auth/logout", "{}").status, 200);  // twice is fine

  // A sign-in that began before that sign-out: its freshly saved tokens are thrown away and
  // no bearer token is left behind.
  store_account("alice@example.test");
  signal::signal_cell_set("fresh");
  // The counter has moved past `before` by now, so finish_sign_in must report false and also undo
  // what the late sign-in left in the keychain and the cell.
  const bool stands = d.rt().block_on(finish_sign_in(d.state().account, before));
  EXPECT_FALSE(stands);
  EXPECT_FALSE(keychain_->peek("nilvo.auth", "tokens"));
  EXPECT_FALSE(signal::signal_cell_has_token());
}

TEST_F(AccountRoutes, LoginBodyIsReadBeforeTheCsrfCheck) {
  LiveDaemon d;
  // Both bodies are posted without passing the CSRF check. The duplicate field gives 422 and the
  // well-formed body 403, which together pin the order: parse first, then check.
  auto twice = d.post("/api/auth/login", R"({"google":true,"google":false})", false);
  EXPECT_EQ(twice.status, 422);
  EXPECT_TRUE(twice.body.starts_with("Failed to deserialize the JSON body into the target type: duplicate field `google`"));
  EXPECT_EQ(d.post("/api/auth/login", R"({"google":false})", false).status, 403);
}

// An embedded hub that trusts no sign-in service: signing in (and the two-factor set-up) is
// refused with why, and no sign-in service is dialed.
TEST_F(AccountRoutes, NoSignInOnAHubThatTrustsNone) {
  LiveDaemon d([](WebdState& s) {
    s.signal_url = "ws://127.0.0.1:4567/ws";
    s.hub_without_sign_in = true;
  });
  for (const char* route : {"/api/auth/login", "/api/auth/setup-2fa"}) {
    // Comparing through std::string compares the text; two plain char pointers would be compared
    // by address. Each route gets a body it can parse, so the 409 comes from the hub test and not
    // from the body.
    auto r = d.post(route, route == std::string("/api/auth/login") ? R"({"google":false})" : "{}");
    EXPECT_EQ(r.status, 409) << route;
    EXPECT_EQ(r.body, "the hub in use has no sign-in: ws://127.0.0.1:4567/ws trusts no sign-in service") << route;
  }
}

TEST_F(AccountRoutes, ProfileResetOnlyOfALockedProfile) {
  LiveDaemon d;
  // No account is active at this point, so there is nothing locked and the reset is refused.
  auto signed_out = d.post("/api/profile/reset", "{}");
  EXPECT_EQ(signed_out.status, 409);
  EXPECT_EQ(signed_out.body, "the profile is not locked \xE2\x80\x94 nothing to reset");

  // Has to come before profile_dir(), whose result is dereferenced on the next line and depends on
  // the active account.
  core::set_active_account("bob");
  const fs::path dir = *core::profile_dir();
  fs::create_directories(dir / "diagnostics");
  // The .sealed file makes the profile count as locked. The others cover three outcomes: files
  // removed and reported, a leftover removed without being reported, and "tmp", which must
  // survive.
  for (const char* name : {".sealed", "secrets.json.enc", "gui_settings.json", "leftover.nvtmp", "tmp"}) {
    std::ofstream(dir / name) << "x";
  }
  EXPECT_EQ(d.post("/api/profile/reset", "{}", false).status, 403);
  EXPECT_TRUE(fs::exists(dir / ".sealed"));

  auto out = d.post("/api/profile/reset", "{}");
  EXPECT_EQ(out.status, 200);
  // Compared as exact text, so the order of the removed names matters as well as the names:
  // .sealed follows the settings and secrets files, and the diagnostics folder comes last.
  EXPECT_EQ(out.body, R"({"ok":true,"removed":["gui_settings.json","secrets.json.enc",".sealed","diagnostics"]})");
  EXPECT_FALSE(fs::exists(dir / "leftover.nvtmp"));
  EXPECT_TRUE(fs::exists(dir / "tmp"));
  EXPECT_TRUE(d.state().account->account_changed.try_take());
  EXPECT_EQ(d.post("/api/profile/reset", "{}").status, 409);  // no longer sealed
}

// The daemon's profile unlock moves the storage integrations' secrets from the keychain into the
// sealed store, as the other programs' unlock does. The account key comes from the session's
// keyring, where a fetch a moment ago kept it, so no hub is asked.
TEST_F(AccountRoutes, TheProfileKeyFetchMovesStorageSecretsIntoTheStore) {
  core::set_active_account("user-1");
  s3::Profile profile;
  profile.id = "id-1";
  profile.name = "backup";
  profile.provider_id = "custom";
  profile.region = "eu-central-1";
  profile.bucket = "photos";
  profile.endpoint = "https://s3.example.test:8443";
  profile.access_key = "AK";
  // The account is active but no profile key is held yet, so add_profile puts the secret into the
  // keychain. This is the starting state that the fetch has to change.
  ASSERT_TRUE(s3::add_profile(profile, "s3-secret"));
  ASSERT_TRUE(keychain_->peek(s3::kKeychainService, "id-1")) << "locked: the secret is in the keychain";

  const std::string url = "ws://127.0.0.1:9/ws";  // nothing listens there
  // The account key is kept under this service name, derived from the same url that is later given
  // to the fetch; under another name the fetch would not find it.
  const std::string service = tag::tag_base_url(url, std::nullopt);
  core::KeyBytes key{};
  key.fill(9);
  core::keep_account_key(core::AccountKey(key, 1, std::string("user-1")), service);
  if (!core::kept_account_key("user-1", service)) GTEST_SKIP() << "no kernel keyring to keep the account key in";
  // A guard rather than a call at the end: a failing ASSERT returns early, and the key would then
  // stay in the session's keyring after the test.
  struct Dropped {
    ~Dropped() { core::drop_account_key("user-1"); }
  } dropped;

  runtime::Runtime rt{runtime::Runtime::Options{1}};
  // Nothing answers at this url, so the expected default outcome can be reached only through the
  // kept key.
  const auto outcome = rt.block_on(fetch_daemon_profile_key(url));
  EXPECT_EQ(outcome, tag::ProfileKeyOutcome{}) << outcome.text;
  ASSERT_TRUE(core::held_profile_key());
  auto stored = core::secrets_get("s3:id-1");
  // Two layers: the outer result says the store could be read, the inner optional says the secret
  // is in it.
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->has_value()) << "the store holds it";
  // Read through the ordinary lookup as well, since a profile must still find its secret after the
  // move.
  EXPECT_EQ(s3::load_secret(profile).value_or(""), "s3-secret");
  EXPECT_FALSE(keychain_->peek(s3::kKeychainService, "id-1")) << "the keychain copy is dropped";
  core::derive_profile_key(core::AccountKey{});
}

}  // namespace
}  // namespace nilvo::webd
