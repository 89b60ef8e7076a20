// The account actions over a scripted sign-in client: one action at a time, the result kept
// only while no sign-out happened meanwhile (else the fresh tokens are forgotten again), the
// two-factor notices, the label rule and the sign-out.
#include <gtest/gtest.h>

#include "gui/app/account_tasks.hpp"
#include "gui/app/tests/support/app_fixture.hpp"
#include "runtime/timer.hpp"
#include "tests/testkit/eventually.hpp"

#include <atomic>
#include <mutex>

namespace nilvo::gui {
namespace {

// A sign-in client whose login waits until the test releases it with an outcome.
struct ScriptedSignIn {
  std::mutex mutex;
  std::optional<std::expected<auth::BrowserSignInOutcome, std::string>> outcome;
  std::atomic<int> logins{0}, forgets{0};
  std::vector<std::optional<std::string>> bearers;
  std::optional<std::string> last_action;
  std::atomic<bool> released{false};

  AccountSteps steps() {
    AccountSteps s;
    s.login = [this](auth::BrowserSignInOptions o) -> boost::asio::awaitable<std::expected<auth::BrowserSignInOutcome, std::string>> {
      ++logins;
      {
        std::lock_guard lock(mutex);
        last_action = o.account_action;
      }
      if (o.on_url) o.on_url("http://127.0.0.1:1/authorize?x", false);
      while (!released.load()) co_await runtime::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard lock(mutex);
      co_return *outcome;
    };
    s.token = []() -> boost::asio::awaitable<std::expected<std::string, std::string>> { co_return std::string("tok"); };
    s.forget = [this] { ++forgets; };
    s.bearer = [this](std::optional<std::string> t) {
      std::lock_guard lock(mutex);
      bearers.push_back(std::move(t));
    };
    s.forget_identity_seed = [] {};
    return s;
  }
  void release(std::expected<auth::BrowserSignInOutcome, std::string> o) {
    {
      std::lock_guard lock(mutex);
      outcome = std::move(o);
    }
    released = true;
  }
};

auth::BrowserSignInOutcome alice(std::optional<std::string> email, std::optional<std::string> status = std::nullopt) {
  auth::BrowserSignInOutcome o;
  o.account = {"sub-1", "alice", std::move(email), std::string("https://pics.test/a.png"), std::string("premium")};
  o.action_status = std::move(status);
  return o;
}

struct Harness {
  testing::HeadlessApp h;
  ScriptedSignIn script;
  std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>(runtime::Runtime::Options{2});
  Harness() {
    rt->start();
    h.app->services.runtime = rt;
    h.app->account_steps = std::make_shared<AccountSteps>(script.steps());
  }
  ~Harness() {
    h.app->profile_tasks.clear();
    h.app->sign_in_job.reset();
    rt->stop();
    rt->join();
  }
  AccountRecord account() { return h.app->account_state->copy(); }
  bool settled() { return !account().busy; }
};

TEST(AccountTasks, OneActionAtATimeAndTheLabelRule) {
  struct Case {
    std::optional<std::string> email;
    std::string label;
  };
  const Case cases[] = {{std::string("a@x.test"), "alice <a@x.test>"}, {std::string("alice"), "alice"},
                        {std::string(""), "alice"}, {std::nullopt, "alice"}};
  for (const auto& c : cases) {
    Harness t;
    start_sign_in(*t.h.app);
    start_sign_in(*t.h.app);  // busy: nothing more
    start_twofa(*t.h.app);
    ASSERT_TRUE(testkit::eventually([&] { return t.h.app->sign_in_url_cell->copy().has_value(); }));
    EXPECT_EQ(t.script.logins.load(), 1);
    EXPECT_FALSE(t.h.app->sign_in_url_cell->copy()->opened);  // the views offer the URL to copy
    t.script.release(alice(c.email));
    ASSERT_TRUE(testkit::eventually([&] { return t.settled(); }));
    const AccountRecord a = t.account();
    EXPECT_EQ(a.display, c.label);
    EXPECT_EQ(a.account_id, "sub-1");
    EXPECT_EQ(a.plan, "premium");
    EXPECT_FALSE(a.notice);  // a plain sign-in leaves no notice
    EXPECT_FALSE(t.h.app->sign_in_url_cell->copy());
    std::lock_guard lock(t.script.mutex);
    EXPECT_EQ(t.script.bearers, std::vector<std::optional<std::string>>{std::string("tok")});
  }
}

// Cancel while the browser is awaited: the wait stops, the account is free for a new start,
// nothing of the stopped sign-in is stored; a set-up's cancel keeps the signed-in account.
TEST(AccountTasks, CancelStopsTheWaitForTheBrowser) {
  for (const bool twofa : {false, true}) {
    Harness t;
    if (twofa) {
      std::lock_guard lock(t.h.app->account_state->mutex);
      t.h.app->account_state->value.display = "alice";
      t.h.app->account_state->value.account_id = "sub-1";
    }
    twofa ? start_twofa(*t.h.app) : start_sign_in(*t.h.app);
    ASSERT_TRUE(testkit::eventually([&] { return t.h.app->sign_in_url_cell->copy().has_value(); }));
    cancel_sign_in(*t.h.app);
    EXPECT_FALSE(t.account().busy);
    EXPECT_FALSE(t.h.app->sign_in_url_cell->copy());
    // The stopped task writes nothing even once its login would have ended.
    t.script.release(alice(std::string("a@x.test")));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const AccountRecord a = t.account();
    EXPECT_EQ(a.display, twofa ? std::optional<std::string>("alice") : std::nullopt);
    EXPECT_FALSE(a.error);
    EXPECT_EQ(t.script.forgets.load(), 0);
    {
      std::lock_guard lock(t.script.mutex);
      EXPECT_TRUE(t.script.bearers.empty());
    }
    // A new start runs again.
    start_sign_in(*t.h.app);
    ASSERT_TRUE(testkit::eventually([&] { return t.settled(); }));
    EXPECT_EQ(t.script.logins.load(), 2);
  }
}

TEST(AccountTasks, TwoFactorNoticesAndFailures) {
  struct Case {
    std::optional<std::string> status;
    const char* notice;
  };
  const Case cases[] = {{std::string("success"), "Two-factor authentication is set up."},
                        {std::string("cancelled"), "Two-factor setup was cancelled — nothing changed."},
                        {std::string("Success"), "Two-factor setup finished — check your account."},
                        {std::nullopt, "Two-factor setup finished — check your account."}};
  for (const auto& c : cases) {
    Harness t;
    start_twofa(*t.h.app);
    t.script.release(alice(std::nullopt, c.status));
    ASSERT_TRUE(testkit::eventually([&] { return t.script.logins.load() == 1 && t.settled(); }));
    EXPECT_EQ(t.account().notice, std::string(c.notice));
    std::lock_guard lock(t.script.mutex);
    EXPECT_EQ(t.script.last_action, std::string("CONFIGURE_TOTP"));
  }
  // A failure keeps the account as it was and shows the error; a new start clears it.
  Harness t;
  AccountRecord bob;
  bob.display = "bob";
  bob.notice = "old";
  t.h.app->account_state->set(bob);
  start_sign_in(*t.h.app);
  EXPECT_FALSE(t.account().notice);
  t.script.release(std::unexpected(std::string("timed out waiting for the browser redirect")));
  ASSERT_TRUE(testkit::eventually([&] { return t.script.logins.load() == 1 && t.settled(); }));
  EXPECT_EQ(t.account().display, "bob");
  EXPECT_EQ(t.account().error, "timed out waiting for the browser redirect");
}

TEST(AccountTasks, ASignOutDuringTheBrowserPageDiscardsTheSignIn) {
  Harness t;
  start_sign_in(*t.h.app);
  ASSERT_TRUE(testkit::eventually([&] { return t.script.logins.load() == 1; }));
  sign_out(*t.h.app, SignOutFrom::Panel);
  EXPECT_EQ(t.script.forgets.load(), 1);
  EXPECT_TRUE(t.account().busy);  // the sign-out keeps busy: the task still runs
  t.script.release(alice(std::string("a@x.test")));
  ASSERT_TRUE(testkit::eventually([&] { return t.settled(); }));
  const AccountRecord a = t.account();
  EXPECT_FALSE(a.display);
  EXPECT_FALSE(a.picture);
  EXPECT_EQ(a.generation, 1u);
  EXPECT_EQ(t.script.forgets.load(), 2);  // the fresh tokens forgotten again
  std::lock_guard lock(t.script.mutex);
  // The sign-out's clearing and the task's: never the fresh token.
  EXPECT_EQ(t.script.bearers, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace nilvo::gui
