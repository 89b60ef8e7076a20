// The profile's life in the frame: the switch and unlock at frame start (a table of account and
// key changes, with the unlock task counted), the unlock's hub URL, the reload, the account
// watcher in virtual time, the sign-in restore and the unlock outcome.
#include "gui/app/account_watch.hpp"
#include "gui/app/i18n.hpp"
#include "gui/app/profile_reload.hpp"
#include "gui/app/profile_switch.hpp"
#include "gui/app/settings_mirror.hpp"
#include "gui/app/tag_prefs.hpp"
#include "gui/app/tests/support/app_fixture.hpp"
#include "core/profile_key.hpp"
#include "core/userdirs.hpp"
#include "platform/keychain.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "settings/app_settings.hpp"
#include "signal/cells.hpp"
#include "tag/chat_prefs.hpp"
#include "tests/testkit/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace nilvo::gui {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessApp;
namespace fs = std::filesystem;

// A private configuration root and keychain, the profile cells reset around each test.
class ProfileTest : public ::testing::Test {
 protected:
  // The configuration root and the in-memory keychain are in place before the two profile cells
  // are reset, so nothing here touches the machine's own profile. The cells belong to the process,
  // not to the fixture, so an account or key left by an earlier test would otherwise show up in
  // this one.
  void SetUp() override {
    ::setenv("NILVO_CONFIG_ROOT", root_.path().c_str(), 1);
    keychain_.emplace(std::make_shared<platform::MemoryKeychain>());
    core::set_active_account(std::nullopt);
    core::derive_profile_key(core::AccountKey{});
  }
  // Undoes the set-up in reverse: the key and the account are dropped while the test's keychain
  // and root are still in force, and those two go last.
  void TearDown() override {
    core::derive_profile_key(core::AccountKey{});
    core::set_active_account(std::nullopt);
    keychain_.reset();
    ::unsetenv("NILVO_CONFIG_ROOT");
  }
  // The account active, with its key of generation `gen` when given.
  void sign_in(const std::string& account, std::optional<std::uint32_t> gen) {
    // The account comes first, then its key: tests with a generation need both cells to speak of
    // the same account.
    core::set_active_account(account);
    core::KeyBytes k{};
    // The same bytes on each call, so signing in again with the same account and generation can
    // open what was sealed earlier; the chat preferences test at the end relies on this.
    k.fill(7);
    if (gen) {
      core::derive_profile_key(core::AccountKey(k, *gen, account));
      // A fatal assertion in a helper returns from the helper alone; the calling test goes on with
      // the failure recorded.
      ASSERT_TRUE(core::held_profile_key().has_value());
    } else {
      // Deriving from an empty key drops the held one, which is how tests make a key go away.
      core::derive_profile_key(core::AccountKey{});
    }
  }
  // Marks the active account's profile as sealed by writing its marker file. The folder is
  // resolved at the time of the call, so this needs an active account and must come after a
  // HeadlessApp has been built, since that brings a configuration root of its own.
  void seal_profile() {
    auto dir = core::profile_dir();
    ASSERT_TRUE(dir.has_value());
    fs::create_directories(*dir);
    std::ofstream(*dir / ".sealed") << R"({"gen":1,"signal":"wss://hub.example/ws"})";
  }
  testkit::ScratchDir root_{"nilvo-gui-profile"};
  std::optional<platform::ScopedKeychainBackend> keychain_;
};

struct Counted {
  int unlocks = 0;
  std::vector<std::string> urls;
};

void count_unlocks(GuiApp& app, Counted& c) {
  app.start_profile_unlock = [&c](GuiApp&, std::string url) {
    ++c.unlocks;
    c.urls.push_back(std::move(url));
  };
}

// Changes the window's account record and nothing else. The active account in core is a separate
// cell set by `sign_in`, so a test of a switch sets both before the next frame. The lock is needed
// because the record is shared between threads.
void set_account(GuiApp& app, std::optional<std::string> id) {
  std::lock_guard lock(app.account_state->mutex);
  app.account_state->value.account_id = std::move(id);
}

// An account change hides a key change: in the sign-out row the key went from generation 1 to
// none, yet `key` stays false, because the account's reload covers it. A key change is reported
// just for an unchanged account.
TEST(ProfileChange, DetectionTable) {
  using O = std::optional<std::string>;
  using G = std::optional<std::uint32_t>;
  // `account` and `held` are the state now; `profile`, `key_held` and `gen` are what the window
  // last loaded. For the rotated row, account "a" equals profile "a", but held generation 2
  // differs from loaded generation 1, so the key changed.
  struct Case {
    O account;
    G held;
    O profile;
    bool key_held;
    std::uint32_t gen;
    bool account_change, key_change;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false, 0, false, false},  // signed out, nothing loaded
      {"a", std::nullopt, std::nullopt, false, 0, true, false},            // sign-in
      {std::nullopt, std::nullopt, "a", true, 1, true, false},             // sign-out
      {"b", G(1), "a", true, 1, true, false},                              // switch
      {"a", G(1), "a", false, 0, false, true},                             // key arrived
      {"a", std::nullopt, "a", true, 1, false, true},                      // key went
      {"a", G(2), "a", true, 1, false, true},                              // key rotated
      {"a", G(1), "a", true, 1, false, false},                             // nothing
      {"A", G(1), "a", true, 1, true, false},                              // byte-wise
  };
  for (const auto& c : cases) {
    const auto got = detect_profile_change(c.account, c.held, c.profile, c.key_held, c.gen);
    EXPECT_EQ(got.account, c.account_change) << c.account.value_or("-") << " " << c.profile.value_or("-");
    EXPECT_EQ(got.key, c.key_change) << c.account.value_or("-") << " " << c.profile.value_or("-");
  }
}

TEST_F(ProfileTest, SignedOutWithNothingLoadedDoesNothingEveryFrame) {
  HeadlessApp h;
  Counted c;
  count_unlocks(*h.app, c);
  // A reload puts 8 back here, so a 9 that survives the frames proves that none took place. The
  // other tests use the same mark.
  h.app->storage_tab.parallelism = 9;
  for (int i = 0; i < 3; ++i) h.frame();
  EXPECT_EQ(c.unlocks, 0);
  EXPECT_EQ(h.app->storage_tab.parallelism, 9u);  // never reloaded
}

TEST_F(ProfileTest, SignInWithoutKeyReloadsAndStartsOneUnlockInTheSameFrame) {
  HeadlessApp h;
  Counted c;
  count_unlocks(*h.app, c);
  sign_in("acct-1", std::nullopt);
  set_account(*h.app, "acct-1");
  h.app->storage_tab.parallelism = 9;
  h.frame();
  EXPECT_EQ(h.app->settings_account, "acct-1");
  EXPECT_EQ(h.app->storage_tab.parallelism, 8u);
  EXPECT_EQ(c.unlocks, 1);
  EXPECT_EQ(h.app->profile_status->copy().kind, ProfileStatus::Kind::Checking);
  for (int i = 0; i < 3; ++i) h.frame();
  EXPECT_EQ(c.unlocks, 1);
  ASSERT_EQ(c.urls.size(), 1u);
  // No marker and no stored hub exist for this account, so the URL is the built-in default.
  EXPECT_EQ(c.urls[0], std::string(settings::kDefaultSignalUrl));
}

TEST_F(ProfileTest, UnlockedNextFrameReloadsOnTheKeyAndStartsNoTask) {
  HeadlessApp h;
  Counted c;
  count_unlocks(*h.app, c);
  sign_in("acct-1", std::nullopt);
  set_account(*h.app, "acct-1");
  h.frame();
  ASSERT_EQ(c.unlocks, 1);
  // The task installs the key and says so.
  sign_in("acct-1", 4);
  // The key is installed before the status says so; the next frame then finds both and has no
  // reason to start another unlock.
  h.app->profile_status->set(ProfileStatus{ProfileStatus::Kind::Unlocked, 4, {}});
  h.app->storage_tab.parallelism = 9;
  h.frame();
  EXPECT_TRUE(h.app->key_held);
  EXPECT_EQ(h.app->key_generation, 4u);
  EXPECT_EQ(h.app->storage_tab.parallelism, 8u);
  h.frame();
  EXPECT_EQ(c.unlocks, 1);
  // Rotated key: one reload, no task.
  sign_in("acct-1", 5);
  h.app->storage_tab.parallelism = 9;
  h.frame();
  EXPECT_EQ(h.app->key_generation, 5u);
  EXPECT_EQ(h.app->storage_tab.parallelism, 8u);
  // Marked again after the reload for generation 5: the frame must have remembered that
  // generation, or it would see a rotation, and reload, in each later frame.
  h.app->storage_tab.parallelism = 9;
  h.frame();
  EXPECT_EQ(h.app->storage_tab.parallelism, 9u);
  EXPECT_EQ(c.unlocks, 1);
}

// A new account's profile starts on the machine's hub (the one the window signed in with) and
// its unlock asks that hub at once; the chosen security level comes along, so no first-run
// question.
TEST_F(ProfileTest, ANewProfileUnlocksAgainstTheMachinesHub) {
  HeadlessApp h;  // its own configuration root from here on
  std::ofstream(h.config_root.path() / "gui_settings.json")
      << R"({"signal":"ws://127.0.0.1:9/ws","security_profile":"simple","speed_units":"mbs"})";
  // Lets the reload read the settings files; the tests that leave this alone get plain defaults.
  // It must be set before the frame that notices the account.
  h.app->load_profile_settings = true;
  Counted c;
  count_unlocks(*h.app, c);
  sign_in("acct-new", std::nullopt);
  set_account(*h.app, "acct-new");
  h.frame();
  ASSERT_EQ(c.urls.size(), 1u);
  EXPECT_EQ(c.urls[0], "ws://127.0.0.1:9/ws");
  EXPECT_EQ(h.app->settings.signal, "ws://127.0.0.1:9/ws");
  // The stored "simple" gives level 0, while a reload with nothing stored gives 3, so this value
  // can come from the machine's file alone.
  EXPECT_EQ(h.app->security_level, 0);
  EXPECT_EQ(speed_units_cell().load(), 1);
  // The speed units live in a cell of the whole process, so the default is put back for the tests
  // that follow.
  speed_units_cell().store(0);
}

// The key's arrival (the profile sealed) reloads the settings but keeps the pages' work; another
// account drops it. The families hear which.
TEST_F(ProfileTest, ANewKeyKeepsThePagesAndAnotherAccountDropsThem) {
  HeadlessApp h;
  Counted c;
  count_unlocks(*h.app, c);
  std::vector<ProfileReload> heard;
  h.app->modal_hooks.reload_family_state = [&](GuiApp&, ProfileReload kind) { heard.push_back(kind); };
  sign_in("acct-1", std::nullopt);
  set_account(*h.app, "acct-1");
  h.frame();
  h.app->speedtest_page.history_filter = "kept";
  h.app->recipient_text = "bob";
  // The pointer is compared later: the same job object shows that the page was left alone, not
  // rebuilt with equal values.
  auto job = h.app->speedtest_page.job;
  sign_in("acct-1", 3);
  h.app->profile_status->set(ProfileStatus{ProfileStatus::Kind::Unlocked, 3, {}});
  h.frame();
  EXPECT_TRUE(h.app->key_held);
  EXPECT_EQ(h.app->speedtest_page.history_filter, "kept");
  EXPECT_EQ(h.app->speedtest_page.job, job);
  EXPECT_EQ(h.app->recipient_text, "bob");
  // Signing out counts as a change to another account, so it drops the page state just as a switch
  // would.
  core::set_active_account(std::nullopt);
  set_account(*h.app, std::nullopt);
  h.frame();
  EXPECT_TRUE(h.app->speedtest_page.history_filter.empty());
  EXPECT_TRUE(h.app->recipient_text.empty());
  // One call for each of the three changes, in order: sign-in, key arrival, sign-out. A frame that
  // reloaded twice would add an entry.
  EXPECT_EQ(heard, (std::vector<ProfileReload>{ProfileReload::Account, ProfileReload::Key, ProfileReload::Account}));
}

TEST_F(ProfileTest, LockedNoticeOnceAndOnlyForASealedProfile) {
  struct Case {
    bool sealed;
    ProfileStatus::Kind end;
    int notices;
  } cases[] = {
      {true, ProfileStatus::Kind::NoKeyOffered, 1},
      {true, ProfileStatus::Kind::Failed, 1},
      {false, ProfileStatus::Kind::NoKeyOffered, 0},
      {false, ProfileStatus::Kind::Failed, 0},
  };
  for (const auto& c : cases) {
    // A separate account for each case, built from its two inputs, so that no case finds the
    // profile folder of another.
    sign_in("acct-" + std::to_string(c.sealed) + std::to_string(static_cast<int>(c.end)), std::nullopt);
    HeadlessApp h;  // its own configuration root from here on
    // Sealed before the first frame, but after the window exists, so the marker lands below the
    // root that the frame reads.
    if (c.sealed) seal_profile();
    Counted counted;
    count_unlocks(*h.app, counted);
    set_account(*h.app, core::active_account());
    h.frame();
    // Plays the end of the task: the frame above left the status at Checking, and this overwrites
    // it with the outcome under test.
    h.app->profile_status->set(ProfileStatus{c.end, 0, "no"});
    // Several frames with the same failed status: a notice without a latch would be added once per
    // frame, giving 4 where 1 is expected.
    for (int i = 0; i < 4; ++i) h.frame();
    const auto n = std::count(h.app->notice_list.begin(), h.app->notice_list.end(), tr("account.profile_locked"));
    EXPECT_EQ(n, c.notices) << c.sealed;
    EXPECT_EQ(counted.unlocks, 1);  // not retried by the frame
  }
}

TEST_F(ProfileTest, SignOutReloadsOnceResetsTheUnlockAndStartsNothing) {
  sign_in("acct-1", std::nullopt);
  HeadlessApp h;
  Counted c;
  count_unlocks(*h.app, c);
  set_account(*h.app, "acct-1");
  h.frame();
  h.app->profile_status->set(ProfileStatus{ProfileStatus::Kind::Failed, 0, "boom"});
  // Set by hand so that the sign-out has something to clear; left set, it would silence the notice
  // for the next account.
  h.app->profile_locked_notice_shown = true;
  core::set_active_account(std::nullopt);
  set_account(*h.app, std::nullopt);
  h.frame();
  EXPECT_FALSE(h.app->settings_account.has_value());
  EXPECT_EQ(h.app->profile_status->copy().kind, ProfileStatus::Kind::NotChecked);
  EXPECT_FALSE(h.app->profile_locked_notice_shown);
  // The status is NotChecked again, which for a signed-in account starts an unlock. Without an
  // account this frame must start none, so the count stays at the first one.
  h.frame();
  EXPECT_EQ(c.unlocks, 1);
}

// The sources in order: the sealed marker's URL, the `signal` entry of the profile's meta file,
// then the fallback. The marker's URL is trimmed, and one of blanks alone counts as none; the meta
// file's is handed on as it stands.
TEST_F(ProfileTest, UnlockHubUrlSources) {
  const fs::path dir = root_.path() / "p";
  fs::create_directories(dir);
  const auto fallback = "wss://default.example/ws";
  EXPECT_EQ(unlock_signal_url(std::string("  wss://marker.example/ws \n"), dir, fallback), "wss://marker.example/ws");
  EXPECT_EQ(unlock_signal_url(std::string("   "), dir, fallback), fallback);
  std::ofstream(dir / "profile.meta.json") << R"({"signal":" wss://meta.example/ws","v":1})";
  EXPECT_EQ(unlock_signal_url(std::nullopt, dir, fallback), " wss://meta.example/ws");  // unchanged
  std::ofstream(dir / "profile.meta.json", std::ios::trunc) << R"({"signal":42})";
  // A value that is no string, text that is no JSON, a top level that is no object and an absent
  // folder all end at the fallback rather than in an error.
  EXPECT_EQ(unlock_signal_url(std::nullopt, dir, fallback), fallback);
  std::ofstream(dir / "profile.meta.json", std::ios::trunc) << "not json";
  EXPECT_EQ(unlock_signal_url(std::nullopt, dir, fallback), fallback);
  std::ofstream(dir / "profile.meta.json", std::ios::trunc) << R"(["wss://x/ws"])";
  EXPECT_EQ(unlock_signal_url(std::nullopt, dir, fallback), fallback);
  EXPECT_EQ(unlock_signal_url(std::nullopt, std::nullopt, fallback), fallback);
}

TEST_F(ProfileTest, ReloadResetsTheSettingsAndKeepsTheQueueAndTagPeers) {
  HeadlessApp h;
  GuiApp& app = *h.app;
  app.settings.language = "uk";
  app.settings.relay = true;
  app.security_level = 2;
  app.security_choice = 0;
  speed_units_cell().store(1);
  app.recipient_text = "bob";
  app.settings_page.ledger_status = LedgerCounts{1, 2, std::nullopt, {}};
  auto [tx, rx] = runtime::oneshot<std::uint8_t>();
  // The request owns the sending end of its reply. A reload that emptied the queue would destroy
  // it, and whoever waits on the other end would get no answer from the user.
  app.sas_queue->value.push_back(
      SasRequest{.code = "1", .role = "sending", .peer_tag = std::nullopt, .presented_key = std::nullopt, .reply = std::move(tx)});
  auto held = tag::TagPeerTable::set_pending_tag_peer(app.tag_peer_cell, "t#room", "alice", std::nullopt);
  app.notification_cards.push_back(NotificationCard{"New message from @bob", "hi", {}, {}});
  app.avatar_url->set("https://pictures.example/old.png");
  app.avatar_cell->set(AvatarPicture{1, 1, {0, 0, 0, 255}});
  // The milder kind runs first, while the cards and the picture are still there to be kept; the
  // account reload below then has to remove the same ones.
  reload_profile_state(app, std::string("acct-1"), ProfileReload::Key);  // the same account's new key
  EXPECT_EQ(app.notification_cards.size(), 1u);
  EXPECT_TRUE(app.avatar_cell->copy().has_value());
  // With no kind given the reload acts as for another account, which the emptied cards and picture
  // at the end show.
  reload_profile_state(app, std::string("acct-9"));
  EXPECT_EQ(app.settings_account, "acct-9");
  EXPECT_EQ(app.settings.language, "auto");
  EXPECT_FALSE(app.settings.relay);
  EXPECT_EQ(app.security_level, 3);
  EXPECT_EQ(app.security_choice, 1);
  EXPECT_EQ(speed_units_cell().load(), 0);
  EXPECT_TRUE(app.recipient_text.empty());
  EXPECT_FALSE(app.settings_page.ledger_status.has_value());
  EXPECT_EQ(app.sas_queue->value.size(), 1u);
  EXPECT_TRUE(app.tag_peer_cell->find("t#room").has_value());
  // The saved text is taken from the reloaded values, so the reload by itself does not look like a
  // change the user made.
  EXPECT_EQ(app.saved_settings_json, settings_json(app));
  // Another account: the old one's cards and picture go.
  EXPECT_TRUE(app.notification_cards.empty());
  EXPECT_FALSE(app.avatar_url->copy().has_value());
  EXPECT_FALSE(app.avatar_cell->copy().has_value());
}

TEST_F(ProfileTest, ReloadReadsTheNewProfilesSettings) {
  sign_in("acct-2", 1);
  auto dir = core::profile_dir();
  ASSERT_TRUE(dir.has_value());
  HeadlessApp h;
  h.app->load_profile_settings = true;
  // Written after the window is built and with "acct-2" active, so the file goes where the reload
  // will look for it.
  ASSERT_TRUE(settings::write_settings([] {
                settings::AppSettings s;
                s.language = "de";
                s.security_profile = "paranoid";
                return s;
              }())
                  .has_value());
  reload_profile_state(*h.app, std::string("acct-2"));
  EXPECT_EQ(h.app->settings.language, "de");
  EXPECT_EQ(h.app->security_level, 2);
  // No frame ran here: the reload itself takes over whether a key is held, so the next frame sees
  // no key change.
  EXPECT_TRUE(h.app->key_held);
}

// --- account watcher ------------------------------------------------------------------------

core::AccountDetails identity(std::string subject, std::string user, std::optional<std::string> email) {
  // Picture and plan are the same for each identity, so a test that wants a difference sets it
  // afterwards.
  core::AccountDetails d;
  d.subject = std::move(subject);
  d.username = std::move(user);
  d.email = std::move(email);
  d.picture = "https://pic.example/p.png";
  d.plan = "premium";
  return d;
}

// The subject decides whether the account is the same. The display text is "name <email>", but
// just the name when the email is empty or equal to it: "bo" with email "bo" shows as "bo". No
// account on an empty record is Unchanged, on a filled one SignedOut, which clears all four
// fields.
TEST(AccountWatch, WhatATickDoesToTheRecord) {
  AccountRecord r;
  EXPECT_EQ(apply_account_result(r, std::nullopt), AccountTick::Unchanged);
  EXPECT_EQ(apply_account_result(r, identity("s1", "ann", "ann@x")), AccountTick::NewAccount);
  EXPECT_EQ(r.display, "ann <ann@x>");
  EXPECT_EQ(r.plan, "premium");
  // Same account, changed email and picture: the record keeps its values.
  auto changed = identity("s1", "ann", "new@x");
  changed.picture = "other";
  EXPECT_EQ(apply_account_result(r, changed), AccountTick::SameAccount);
  EXPECT_EQ(r.display, "ann <ann@x>");
  EXPECT_EQ(r.picture, "https://pic.example/p.png");
  EXPECT_EQ(apply_account_result(r, identity("s2", "bo", "bo")), AccountTick::NewAccount);
  EXPECT_EQ(r.display, "bo");
  EXPECT_EQ(apply_account_result(r, identity("s3", "cy", "")), AccountTick::NewAccount);
  EXPECT_EQ(r.display, "cy");
  EXPECT_EQ(apply_account_result(r, std::nullopt), AccountTick::SignedOut);
  EXPECT_FALSE(r.account_id || r.display || r.picture || r.plan);
}

// Rearming puts the status back to NotChecked in place and drops the error, and the next frame
// then starts the unlock again. A profile that is not sealed has nothing to open, so an answer of
// no key is final for it.
TEST(AccountWatch, FailedUnlocksAreRearmedNoKeyOfferedOnlyWhenSealed) {
  using K = ProfileStatus::Kind;
  struct Case {
    K kind;
    bool sealed;
    bool rearmed;
  } cases[] = {{K::Failed, false, true},       {K::Failed, true, true},     {K::NoKeyOffered, true, true},
               {K::NoKeyOffered, false, false}, {K::Checking, true, false},   {K::Unlocked, true, false},
               {K::NotChecked, true, false}};
  for (const auto& c : cases) {
    ProfileStatus s{c.kind, 3, "why"};
    EXPECT_EQ(rearm_unlock(s, c.sealed), c.rearmed);
    EXPECT_EQ(s.kind, c.rearmed ? K::NotChecked : c.kind);
    if (c.rearmed) {
      EXPECT_TRUE(s.error.empty());
    }
  }
}

// The clock is declared before the runtime because members are initialized in that order and the
// runtime's initializer takes the clock.
struct VirtualRuntime {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  runtime::Runtime rt{runtime::Runtime::Options{}, clock};
};

TEST(AccountWatch, ASignOutElsewhereReachesTheRecordWithinFifteenSecondsAndBusyHoldsIt) {
  VirtualRuntime v;
  auto account = std::make_shared<Shared<AccountRecord>>();
  auto unlock = std::make_shared<Shared<ProfileStatus>>();
  // Atomic because the job may run on a thread of the runtime other than the scenario's.
  std::atomic<int> reads{0};
  std::atomic<bool> signed_in{true};
  AccountJob job = [&]() -> std::expected<std::optional<core::AccountDetails>, std::string> {
    ++reads;
    if (!signed_in) return std::optional<core::AccountDetails>();
    return std::optional<core::AccountDetails>(identity("s1", "ann", std::nullopt));
  };
  unlock->set(ProfileStatus{ProfileStatus::Kind::Failed, 0, "offline"});
  // The whole scenario runs on the runtime: its virtual time moves only while the scenario
  // waits, and each look falls between two ticks.
  auto scenario = [&]() -> boost::asio::awaitable<void> {
    auto task = runtime::spawn(co_await boost::asio::this_coro::executor,
                               account_watch_task(account, nullptr, unlock, job));
    // The looks come at 7, 22, 52 and 67 seconds. With a tick every 15 seconds, one falls before
    // the first look, one before the second, two in the busy stretch and one after it.
    co_await runtime::sleep_for(7s);
    EXPECT_EQ(account->copy().account_id, "s1");
    EXPECT_EQ(unlock->copy().kind, ProfileStatus::Kind::NotChecked);  // retried by the frame
    unlock->set(ProfileStatus{ProfileStatus::Kind::Failed, 0, "offline"});
    co_await runtime::sleep_for(15s);
    EXPECT_EQ(unlock->copy().kind, ProfileStatus::Kind::NotChecked);  // again about 15 s later
    {
      // Locked in a block of its own, so the mutex is free before the wait below; held across it,
      // it would block the watcher.
      std::lock_guard lock(account->mutex);
      account->value.busy = true;
    }
    signed_in = false;
    // Taken after busy is set. No virtual time passes between the two, so no tick slips in, and an
    // equal count later means the job was not called at all.
    const int before = reads.load();
    co_await runtime::sleep_for(30s);
    EXPECT_EQ(reads.load(), before);  // not even read while busy
    EXPECT_EQ(account->copy().account_id, "s1");
    {
      std::lock_guard lock(account->mutex);
      account->value.busy = false;
    }
    co_await runtime::sleep_for(15s);
    EXPECT_FALSE(account->copy().account_id.has_value());
    // The watcher would go on ticking, and its job refers to locals of this test, so it is stopped
    // before they go.
    task.abort();
  };
  v.rt.block_on(scenario());
}

TEST(RestoreSignIn, TheTokenGoesToTheHubAndThePlanToTheRecord) {
  VirtualRuntime v;
  auto account = std::make_shared<Shared<AccountRecord>>();
  account->value.plan = "free";
  signal::signal_cell_set(std::string());
  TokenSource token = []() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    co_return std::string("tok-1");
  };
  core::TokenLoader load = []() -> std::expected<std::optional<core::AccountDetails>, std::string> {
    return std::optional<core::AccountDetails>(identity("s1", "ann", std::nullopt));
  };
  v.rt.block_on(restore_sign_in(account, token, load));
  EXPECT_EQ(account->copy().plan, "premium");
  TokenSource refused = []() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    co_return std::unexpected(std::string("not signed in"));
  };
  // Set back to "free" so that the second run shows its own effect: the loader would still give
  // "premium", but without a token the record stays untouched.
  account->value.plan = "free";
  v.rt.block_on(restore_sign_in(account, refused, load));
  EXPECT_EQ(account->copy().plan, "free");
}

TEST_F(ProfileTest, UnlockTaskOutcomes) {
  using K = ProfileStatus::Kind;
  EXPECT_EQ(unlock_outcome(false, true, "").kind, K::NoKeyOffered);
  const auto failed = unlock_outcome(false, false, "hub said no");
  EXPECT_EQ(failed.kind, K::Failed);
  EXPECT_EQ(failed.error, "hub said no");
  // The fixture leaves no account and no key, so even a reported success ends as NotChecked:
  // Unlocked requires a key that is really held.
  EXPECT_EQ(unlock_outcome(true, false, "").kind, K::NotChecked);  // no account: no key
  sign_in("acct-3", 7);
  const auto done = unlock_outcome(true, false, "");
  EXPECT_EQ(done.kind, K::Unlocked);
  // The generation is not among the arguments; it is read from the held key, here 7.
  EXPECT_EQ(done.generation, 7u);
}

TEST_F(ProfileTest, TheUnlockTaskSendsNoTokenToAnUntrustedHub) {
  sign_in("acct-4", std::nullopt);
  ::unsetenv("NILVO_SIGNAL_TRUSTED_HOSTS");
  VirtualRuntime v;
  auto unlock = std::make_shared<Shared<ProfileStatus>>();
  // The refusal comes from the hub's URL alone and ends as Failed, with the URL in the text so
  // that the user can see which hub was meant.
  v.rt.block_on(profile_key_task("wss://evil.example/ws", unlock, nullptr));
  const auto s = unlock->copy();
  EXPECT_EQ(s.kind, ProfileStatus::Kind::Failed);
  EXPECT_NE(s.error.find("untrusted hub (wss://evil.example/ws)"), std::string::npos) << s.error;
  core::set_active_account(std::nullopt);
  // The same URL without an account gives NotChecked, not Failed, so the account is looked at
  // before the hub. The cell still held Failed, which shows that the task wrote it.
  v.rt.block_on(profile_key_task("wss://evil.example/ws", unlock, nullptr));
  EXPECT_EQ(unlock->copy().kind, ProfileStatus::Kind::NotChecked);
}


// A sealed profile whose key arrives after the window started: the chat preferences are read
// with the key (none before it), and a change then keeps the stored chats.
TEST_F(ProfileTest, TheChatPreferencesOfASealedProfileAreReadOnceItsKeyArrives) {
  sign_in("acct-3", 1);
  HeadlessApp h;  // the record's own configuration root
  Counted c;
  count_unlocks(*h.app, c);
  h.app->load_profile_settings = true;
  set_account(*h.app, "acct-3");
  sign_in("acct-3", 1);  // the key derived under the record's own keychain
  seal_profile();
  tag::ChatPref muted;
  muted.muted = true;
  ASSERT_TRUE(tag::save_chat_prefs({{"bob", muted}, {"cy", muted}}).chats);
  const auto path = tag::chat_prefs_path();
  ASSERT_TRUE(path);
  std::string bytes;
  {
    std::ifstream in(*path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Guards the steps below: if the file were stored in a form readable without the key, the empty
  // list after the key goes would mean something else.
  ASSERT_TRUE(bytes.starts_with("NVP1"));

  sign_in("acct-3", std::nullopt);  // the key goes: the reload reads nothing
  h.frame();
  ASSERT_FALSE(h.app->key_held);
  EXPECT_TRUE(h.app->chat.chats.empty()) << "nothing can be read without the key";
  sign_in("acct-3", 1);  // the unlock installs it again
  h.app->profile_status->set(ProfileStatus{ProfileStatus::Kind::Unlocked, 1, {}});
  h.frame();
  ASSERT_TRUE(h.app->key_held);
  EXPECT_TRUE(chat_pref(h.app->chat, "bob").muted);
  EXPECT_TRUE(chat_pref(h.app->chat, "cy").muted);
  // The change writes the whole set from memory. Had the frame not read the file when the key
  // came, memory would hold "bob" alone, and this write would lose "cy" and the muted flag of
  // "bob".
  set_chat_flag(*h.app, "bob", ChatFlag::Pinned, true);
  const auto stored = tag::chat_prefs_file();
  ASSERT_TRUE(stored.contains("cy")) << "a change after the key came wrote over the stored chats";
  EXPECT_TRUE(stored.at("bob").pinned && stored.at("bob").muted);
}

}  // namespace
}  // namespace nilvo::gui
