// One pass of the tag sync loop without a hub: the signed-in account adopted (the page told),
// what the previous account left cleared on a change and on sign-out, the inbox hook started
// only for a usable tag and stopped when it no longer is.
#include "webd/tags/tag_sync.hpp"
#include "webd/daemon/daemon.hpp"

#include "auth/token_store.hpp"
#include "core/atomic_file.hpp"
#include "core/identity.hpp"
#include "core/userdirs.hpp"
#include "platform/keychain.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "webd/transfers/sas_confirm.hpp"
#include "webd/tags/tag_status.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

namespace nilvo::webd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TagSync : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = core::make_private_temp_dir(fs::temp_directory_path(), "webd-tag-sync-");
    ASSERT_TRUE(made);
    tmp_ = *made;
    ::setenv("NILVO_CONFIG_ROOT", (tmp_ / "root").c_str(), 1);
    ::unsetenv("NILVO_TAG_URL");
    core::set_active_account(std::nullopt);
    state_.signal_url = "ws://127.0.0.1:1/ws";
  }
  void TearDown() override {
    core::set_active_account(std::nullopt);
    ::unsetenv("NILVO_CONFIG_ROOT");
    fs::remove_all(tmp_);
  }
  void sign_in(const std::string& subject) {
    auth::Stored s;
    s.refresh_token = "refresh-secret";
    s.subject = subject;
    s.issuer = "http://127.0.0.1:1";
    s.client_id = "nilvo-native";
    keychain_->put("nilvo.auth", "tokens", auth::write_stored(s));
  }
  void sign_out() { (void)keychain_->remove("nilvo.auth", "tokens"); }
  void pass() { rt_.block_on(tag_sync_pass(state_, memory_)); }
  std::size_t profile_events() {
    std::size_t n = 0;
    while (auto e = events_.try_recv()) {
      if (const auto* t = std::get_if<WsTagEvent>(&*e); t && t->event == "profile") ++n;
    }
    return n;
  }
  TagStatusFields fields() {
    std::lock_guard lock(state_.tag_status->mu);
    return state_.tag_status->fields;
  }

  std::shared_ptr<platform::MemoryKeychain> keychain_ = std::make_shared<platform::MemoryKeychain>();
  platform::ScopedKeychainBackend scoped_{keychain_};
  fs::path tmp_;
  runtime::Runtime rt_{runtime::Runtime::Options{.worker_threads = 2}};
  WebdState state_ = make_webd_state();
  runtime::BroadcastReceiver<WsEvent> events_ = state_.live->subscribe();
  TagSyncMemory memory_;
};

TEST_F(TagSync, FollowsTheSignedInAccountAndClearsWhatThePreviousOneLeft) {
  pass();
  EXPECT_EQ(profile_events(), 0u) << "nobody signed in before or now: nothing to tell";
  EXPECT_FALSE(fields().account);

  sign_in("user-1");
  pass();
  EXPECT_EQ(fields().account, "user-1");
  EXPECT_FALSE(fields().loaded) << "the unreachable tag service is asked again next pass";
  EXPECT_EQ(profile_events(), 1u);

  // What the account left behind goes with it.
  {
    std::lock_guard lock(state_.tag_status->mu);
    auto& f = state_.tag_status->fields;
    f.tag = "alice";
    f.claimed = f.loaded = f.enabled = f.identity_ready = f.inbox_up = true;
    f.server_caps = std::vector<std::string>{"tag", "chat"};
    f.staged_offers["o1"] = StagedOffer{"bob", agent::new_host_state()};
  }
  // A tag-room transfer still running keeps its peer: only the transfer itself takes it out.
  auto running = tag::TagPeerTable::set_pending_tag_peer(state_.tag_peers, "t#room", "bob", "o1");
  core::set_identity_seed(core::IdentitySeed{});
  bool storage_reset = false;
  state_.account->reset_storage_connection = [&] { storage_reset = true; };
  const auto generation = state_.tag_status->inbox_generation.load();
  sign_out();
  pass();
  const auto cleared = fields();
  EXPECT_FALSE(cleared.account);
  EXPECT_FALSE(cleared.tag || cleared.server_caps || cleared.claimed || cleared.loaded || cleared.inbox_up);
  EXPECT_TRUE(cleared.staged_offers.empty());
  EXPECT_TRUE(state_.tag_peers->find("t#room"));
  EXPECT_FALSE(core::identity_seed());
  EXPECT_TRUE(storage_reset);
  EXPECT_GT(state_.tag_status->inbox_generation.load(), generation);
  EXPECT_EQ(profile_events(), 1u);
}

TEST_F(TagSync, StartsTheInboxOnlyForAUsableTagAndStopsItWhenItIsNot) {
  int started = 0;
  {
    std::lock_guard lock(state_.tag_status->inbox_mu);
    state_.tag_status->start_inbox = [&](const WebdState&, std::string url, std::uint64_t) {
      ++started;
      EXPECT_EQ(url, state_.signal_url);
      return rt_.spawn([]() -> boost::asio::awaitable<void> { co_await runtime::sleep_for(1h); }());
    };
  }
  sign_in("user-1");
  pass();
  EXPECT_EQ(started, 0) << "no profile loaded";
  {
    std::lock_guard lock(state_.tag_status->mu);
    auto& f = state_.tag_status->fields;
    f.loaded = f.claimed = f.enabled = true;
    f.tag = "alice";
  }
  pass();
  EXPECT_EQ(started, 1);
  pass();
  EXPECT_EQ(started, 1) << "one inbox while it runs";
  {
    std::lock_guard lock(state_.tag_status->mu);
    state_.tag_status->fields.enabled = false;
  }
  pass();
  std::lock_guard lock(state_.tag_status->inbox_mu);
  EXPECT_FALSE(state_.tag_status->inbox) << "disabled at the service: stopped";
}

TEST_F(TagSync, TheLoopRunsEvery15SecondsAndOnceMoreForRingsDuringAPass) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  // A pass reads files on the blocking pool, where the runtime looks idle: time waits that
  // long before it moves by itself, so a pass is not overtaken by the next period.
  clock->set_settle(std::chrono::milliseconds(200));
  runtime::Runtime rt{runtime::Runtime::Options{.worker_threads = 2}, clock};
  sign_in("user-1");
  {
    std::lock_guard lock(state_.tag_status->mu);
    auto& f = state_.tag_status->fields;
    f.account = "user-1";
    f.loaded = f.claimed = f.enabled = f.identity_ready = true;
    f.tag = "alice";
  }
  // Every pass finds the inbox wanted and the last one ended: one start per pass.
  std::atomic<int> passes{0};
  std::atomic<bool> ring_twice{false};
  {
    std::lock_guard lock(state_.tag_status->inbox_mu);
    state_.tag_status->start_inbox = [&](const WebdState& s, std::string, std::uint64_t) {
      ++passes;
      if (ring_twice.exchange(false)) {
        s.account->account_changed.notify_one();
        s.account->account_changed.notify_one();
      }
      return rt.spawn([]() -> boost::asio::awaitable<void> { co_return; }());
    };
  }
  auto loop = rt.spawn(tag_sync_task(state_));
  // The counts are read on the runtime at the virtual instant the sleep ends: read after
  // block_on returns, time would already have moved on by itself (the runtime sits idle).
  auto passes_after = [&](std::chrono::seconds d) {
    return rt.block_on([](std::atomic<int>& n, std::chrono::seconds wait) -> boost::asio::awaitable<int> {
      co_await runtime::sleep_for(wait);
      co_return n.load();
    }(passes, d));
  };
  EXPECT_EQ(passes_after(46s), 4) << "at 0, 15, 30 and 45 s";
  ring_twice = true;
  state_.account->account_changed.notify_one();
  EXPECT_EQ(passes_after(5s), 6) << "the ring's pass, then one more for the two rings during it";
  loop.abort();
}

}  // namespace
}  // namespace nilvo::webd
